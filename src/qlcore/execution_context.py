# Stand-in for the engine core's `qlcore.execution_context`: the execution phase of the run.
from functools import wraps

from qlcore.utils.exception import patch_user_exc


class ExecutionContext(object):
    """`phase()` answers the phase the engine is running in; the engine (or a test) sets `_phase`."""

    _phase = None

    @classmethod
    def phase(cls):
        return cls._phase

    @classmethod
    def enforce_phase(cls, *phases):
        """A decorator letting calls through only while the engine runs in one of `phases`."""
        def decorator(func):
            @wraps(func)
            def wrapper(*args, **kwargs):
                phase = cls.phase()
                if phase not in phases:
                    raise patch_user_exc(RuntimeError("function {} cannot be called in phase {}".format(
                        func.__name__, phase)))
                return func(*args, **kwargs)
            return wrapper
        return decorator
