# Stand-in for the engine core's `qlcore.interface`: the interfaces the engine's extension points implement.
import abc


class AbstractMod(abc.ABC):
    """An engine mod: the mod handler constructs it without arguments, calls `start_up`
    with the run's environment and the mod's settings before the run, and `tear_down`
    with the exit code (and the exception of a failed run) once at its end."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    def tear_down(self, code, exception=None):
        pass
