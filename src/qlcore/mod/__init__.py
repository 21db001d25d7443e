# Stand-in for the engine core's `qlcore.mod`: the mod handler, which loads, starts and ends the run's mods.
import importlib


def load_mod(name, mod_config):
    """A new instance of the mod named by the setting "lib": "module:attribute" calls that
    class or factory without arguments; a plain module name calls the module's `load_mod()`."""
    lib = mod_config.get("lib")
    if not lib:
        raise ValueError("mod {!r} names no lib".format(name))
    module_name, _, attribute = lib.partition(":")
    module = importlib.import_module(module_name)
    return getattr(module, attribute or "load_mod")()


class ModHandler(object):
    """The enabled mods of a run, in ascending "priority" (then configuration order)."""

    def __init__(self):
        self._env = None
        self._mod_list = []       # (name, settings), in start order
        self._mod_dict = {}
        self._started = []

    def set_env(self, environment):
        self._env = environment
        enabled = [(name, settings) for name, settings in environment.config.mod.items() if settings.get("enabled")]
        self._mod_list = sorted(enabled, key=lambda item: item[1].get("priority", 100))
        self._mod_dict = {name: load_mod(name, settings) for name, settings in self._mod_list}
        environment.mod_dict = self._mod_dict

    def start_up(self):
        for name, settings in self._mod_list:
            self._mod_dict[name].start_up(self._env, settings)
            self._started.append(name)

    def tear_down(self, code, exception=None):
        """Ends the started mods, last started first; answers {mod name: result} for the mods
        that answered something. Every mod is ended: the first error is raised afterwards."""
        result = {}
        error = None
        for name in reversed(self._started):
            try:
                answer = self._mod_dict[name].tear_down(code, exception)
            except Exception as exc:
                error = error or exc
                continue
            if answer is not None:
                result[name] = answer
        self._started = []
        if error is not None:
            raise error
        return result
