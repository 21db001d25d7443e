# Stand-in for the engine core's `qlcore.environment`: the environment of the current run.


class Environment(object):
    """The environment of a run; `_env` holds the current one, None outside a run."""

    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = config

    @classmethod
    def get_instance(cls):
        return Environment._env
