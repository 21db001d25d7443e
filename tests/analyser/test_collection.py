"""The analyser's life cycle: its shape, the enabling test, its listeners and the snapshots."""
import datetime as dt
import types
from collections import defaultdict

import pytest

from qlcore.events import EVENT, Event
from qlcore.interface import AbstractMod

DAY = dt.date(2024, 1, 3)
PREVIOUS = dt.date(2024, 1, 2)


def test_module_and_class_shape():
    from orvana.mod.analyser import mod as module
    from orvana.mod.analyser.mod import AnalyserMod
    assert [name for name in vars(module) if not name.startswith("__")] == [
        "six", "os", "pickle", "np", "pd", "defaultdict", "Enum", "EXIT_CODE", "DEFAULT_ACCOUNT_TYPE", "EVENT",
        "AbstractMod", "get_gaugebook", "AnalyserMod"]
    assert issubclass(AnalyserMod, AbstractMod) and not AnalyserMod.__abstractmethods__
    assert [name for name in vars(AnalyserMod) if (not name.startswith("__") or name == "__init__") and name != "_abc_impl"] == [
        "__init__", "start_up", "_process_init", "_collect_trade", "_collect_order", "_collect_daily", "_symbol",
        "_safe_convert", "_to_portfolio_record", "ACCOUNT_FIELDS_MAP", "_to_account_record", "_to_position_record",
        "_to_trade_record", "tear_down"]
    assert AnalyserMod.ACCOUNT_FIELDS_MAP == {"STOCK": ["dividend_receivable"],
                                              "FUTURE": ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]}
    mod = AnalyserMod()
    assert list(vars(mod).items()) == [("_env", None), ("_mod_config", None), ("_enabled", False), ("_orders", []),
                                       ("_trades", []), ("_total_portfolios", []), ("_sub_accounts", {}),
                                       ("_positions", {})]
    assert type(mod._positions) is defaultdict and mod._positions.default_factory is list
    with pytest.raises(TypeError, match="positional argument"):
        mod.start_up(None)
    assert mod._env is None


class Settings(object):
    """Settings given as attributes; reading one that is not given fails."""

    def __init__(self, **values):
        self.__dict__.update(values)
        self.read = []

    def __getattribute__(self, name):
        if name not in ("__dict__", "read"):
            self.read.append(name)
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("values, enabled, read", [
    (dict(record=False, plot=False, output_file=None, plot_save_file=None, report_save_path=None), None,
     ["record", "plot", "output_file", "plot_save_file", "report_save_path"]),
    (dict(record=False, plot=0, output_file="", plot_save_file=None, report_save_path="out/report"), "out/report",
     ["record", "plot", "output_file", "plot_save_file", "report_save_path"]),
    (dict(record=False, plot=False, output_file="result.pkl"), "result.pkl", ["record", "plot", "output_file"]),
    (dict(record=True), True, ["record"]),                                   # the later settings need not exist
])
def test_the_enabling_test(analyser, values, enabled, read):
    from orvana.mod.analyser.mod import AnalyserMod
    env = analyser()._env
    mod = AnalyserMod()
    settings = Settings(**values)
    mod.start_up(env, settings)
    assert mod._enabled == enabled and type(mod._enabled) is type(enabled)
    assert settings.read == read and mod._env is env and mod._mod_config is settings
    listeners = {k: [h for h in v if getattr(h, "__self__", None) is mod] for k, v in env.event_bus._listeners.items()}
    listeners = {k: v for k, v in listeners.items() if v}
    if enabled:
        assert list(listeners) == [EVENT.POST_USER_INIT, EVENT.POST_SETTLEMENT, EVENT.TRADE, EVENT.ORDER_CREATION_PASS]
        assert [handler.__name__ for (handler,) in listeners.values()] == [
            "_process_init", "_collect_daily", "_collect_trade", "_collect_order"]
    else:
        assert not listeners


def test_a_missing_setting_fails_after_falsy_ones(analyser):
    from orvana.mod.analyser.mod import AnalyserMod
    env = analyser()._env
    mod = AnalyserMod()
    before = {k: list(v) for k, v in env.event_bus._listeners.items()}
    with pytest.raises(AttributeError):
        mod.start_up(env, Settings(record=False))
    assert mod._env is env and mod._enabled is False and env.event_bus._listeners == before


class Account(object):
    def __init__(self, type_, positions, **extra):
        self.type, self.positions = type_, positions
        self.cash, self.transaction_cost, self.market_value, self.total_value = 10.0, 0.0, 5.0, 15.0
        self.__dict__.update(extra)


class Rows(object):
    def __init__(self, *rows):
        self.rows = list(rows)

    def output_json(self):
        return [dict(row) for row in self.rows]


def portfolio(accounts):
    return types.SimpleNamespace(cash=20.0, total_value=30.0, market_value=10.0, unit_net_value=1.0, units=30.0,
                                 static_unit_net_value=1.0, accounts=accounts)


def test_snapshots(analyser):
    mod = analyser()
    env = mod._env
    env.data_proxy.previous_day = PREVIOUS
    stock = Account("STOCK", {"600000.SH": Rows({"pos_amount": 100}), "000001.SZ": Rows()}, dividend_receivable=0.0)
    future = Account("FUTURE", {"RB2505": Rows({"pos_amount": 2}, {"pos_amount": 1})}, holding_pnl=1.0,
                     realized_pnl=2.0, daily_pnl=3.0, margin=4.0)
    idle = Account("OPTION", {})
    env.portfolio = portfolio({"STOCK": stock, "FUTURE": future, "OPTION": idle})
    env.data_proxy.add("000001.SZ", "平安银行")
    env.calendar_dt = dt.datetime(2024, 1, 3, 15)

    env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
    assert ("get_previous_trading_date", "2024-01-03") in env.data_proxy.calls
    env.event_bus.publish_event(Event(EVENT.POST_SETTLEMENT))
    env.event_bus.publish_event(Event(EVENT.POST_SETTLEMENT))          # the same date twice: both kept
    assert [r["date"] for r in mod._total_portfolios] == [PREVIOUS, DAY, DAY]
    assert list(mod._sub_accounts) == ["STOCK", "FUTURE", "OPTION"]
    assert [len(v) for v in mod._sub_accounts.values()] == [3, 3, 3]
    assert list(mod._sub_accounts["FUTURE"][0])[-4:] == ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]
    assert list(mod._positions) == ["STOCK", "FUTURE"]                     # no key for an account never walked
    assert [(r["order_book_id"], r["pos_amount"], r["date"]) for r in mod._positions["STOCK"]] == [
        ("600000.SH", 100, PREVIOUS), ("600000.SH", 100, DAY), ("600000.SH", 100, DAY)]
    assert [(r["symbol"], r["pos_amount"]) for r in mod._positions["FUTURE"][:2]] == [("螺纹钢2505", 2), ("螺纹钢2505", 1)]

    del env.calendar_dt                                                  # an explicit date reads no calendar
    mod._collect_daily(None, DAY)
    assert len(mod._total_portfolios) == 4


def test_a_failing_snapshot_keeps_what_it_recorded(analyser):
    mod = analyser()
    env = mod._env
    env.portfolio = portfolio({"STOCK": Account("STOCK", {}, dividend_receivable=0.0), "FUTURE": Account("FUTURE", {})})
    with pytest.raises(AttributeError):
        mod._collect_daily(None, DAY)
    assert len(mod._total_portfolios) == 1 and list(mod._sub_accounts) == ["STOCK"]


def test_fills_and_orders(analyser):
    from orvana.mod.analyser.mod import AnalyserMod

    class Keeping(AnalyserMod):
        def _to_trade_record(self, trade):
            return {"trade": trade}

    mod = analyser(Keeping)
    order = object()
    mod._env.event_bus.publish_event(Event(EVENT.TRADE, trade="fill"))
    mod._env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, order=order))
    assert mod._trades == [{"trade": "fill"}] and mod._orders == [order]


def test_a_position_whose_rows_cannot_be_made_adds_none(analyser):
    mod = analyser()
    mod._env.data_proxy.add("000001.SZ", "平安银行")
    held = {"600000.SH": Rows({"pos_amount": 100}), "000001.SZ": Position([{"pos_amount": 1}, None])}
    mod._env.portfolio = portfolio({"STOCK": Account("STOCK", held, dividend_receivable=0.0)})
    with pytest.raises(TypeError):
        mod._collect_daily(None, DAY)
    assert [row["order_book_id"] for row in mod._positions["STOCK"]] == ["600000.SH"]


class Position(object):
    def __init__(self, records):
        self.records = records

    def output_json(self):
        return self.records
