"""Backtests over the generated sample and over small crafted data roots."""
import pytest

from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from sample_backtest import crafted_root, sample_root, use_data_root


@pytest.fixture
def sample_data(tmp_path_factory, monkeypatch):
    """The session's generated sample, read by the data source of this test's runs."""
    sample = sample_root(tmp_path_factory)
    use_data_root(monkeypatch, sample["root"])
    return sample


@pytest.fixture
def crafted(tmp_path, monkeypatch):
    """crafted(days, bars): a crafted data root (sample_backtest.crafted_root), read by this test's runs."""
    def make(days, bars, index_closes=None):
        root = crafted_root(tmp_path / "crafted", days, bars, index_closes)
        use_data_root(monkeypatch, root)
        return root
    return make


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
