"""An analyser over a small stand-in of the engine's environment, and backtests over data roots."""
import types

import pytest

from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from orvana.mod.stock.model import Instrument
from sample_roots import crafted, sample_data  # noqa: F401  (fixtures)


class Proxy(object):
    """The data proxy's two answers the analyser asks for; it records its calls."""

    def __init__(self, previous_day=None):
        self.instrument_map = {}
        self.previous_day = previous_day
        self.calls = []

    def add(self, order_book_id, symbol, **fields):
        self.instrument_map[order_book_id] = Instrument(order_book_id=order_book_id, symbol=symbol, **fields)

    def instruments(self, order_book_id):
        self.calls.append(("instruments", order_book_id))
        return self.instrument_map.get(order_book_id)

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return self.previous_day


@pytest.fixture
def analyser():
    """analyser(**settings): a new AnalyserMod started on an environment with a Proxy, whose
    `config.base.start_date` is 2024-01-03; settings default to record=True."""
    from orvana.mod.analyser.mod import AnalyserMod

    def make(cls=AnalyserMod, **settings):
        env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(start_date="2024-01-03")))
        env.data_proxy = Proxy()
        env.data_proxy.add("600000.SH", "浦发银行", type="stock")
        env.data_proxy.add("RB2505", "螺纹钢2505", type="FUTURE")
        mod = cls()
        settings.setdefault("record", True)
        mod.start_up(env, types.SimpleNamespace(**settings))
        return mod

    yield make
    Environment._env = None


@pytest.fixture
def backtest(engine_logs, tmp_path):
    """backtest(funcs, analyser settings, **base): one engine run with the analyser enabled
    (its outputs in tmp_path unless given); answers (the analyser's result, the environment,
    the analyser)."""
    from qlcore import main
    from qlcore.utils.config import parse_config

    def start(funcs, settings=None, **base):
        base.setdefault("accounts", {"stock": 1000000})
        base.setdefault("benchmark", "000300.SH")
        base.setdefault("strategy_file", "strategies/ma.cross.py")
        mod = dict({"enabled": True}, **(settings or {}))
        result = main.run(parse_config({"base": base, "mod": {"analyser": mod}}), user_funcs=funcs)
        env = Environment.get_instance()
        return result.get("analyser"), env, env.mod_dict["analyser"]

    yield start
    Environment._env = None
    ExecutionContext._phase = None
