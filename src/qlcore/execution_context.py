# Stand-in for the engine core's `qlcore.execution_context`: the execution phase of the run.


class ExecutionContext(object):
    """`phase()` answers the phase the engine is running in; the engine (or a test) sets `_phase`."""

    _phase = None

    @classmethod
    def phase(cls):
        return cls._phase
