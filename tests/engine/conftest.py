"""Backtests over the generated sample and over small crafted data roots."""
import pytest

from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from sample_roots import crafted, sample_data  # noqa: F401  (fixtures)


@pytest.fixture
def run(engine_logs):
    """run(funcs, **base): one engine run of the strategy functions `funcs` (a dictionary) with
    the base settings given (a stock account of 1,000,000 by default) and `mod=` settings;
    answers (the run's result, its environment)."""
    from qlcore import main
    from qlcore.utils.config import parse_config

    def start(funcs, mod=None, **base):
        base.setdefault("accounts", {"stock": 1000000})
        config = parse_config({"base": base, "mod": mod or {}})
        result = main.run(config, user_funcs=funcs)
        return result, Environment.get_instance()

    yield start
    Environment._env = None
    ExecutionContext._phase = None
