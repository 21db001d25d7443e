"""The analyser's record builders: portfolio, account, position and trade records."""
import datetime as dt
import enum
import math
import types

import numpy as np
import pytest

from qlcore.const import POSITION_EFFECT, SIDE
from orvana.mod.stock.position_model.holdline import Holdline
from orvana.mod.stock.trade import Trade

DAY = dt.date(2024, 1, 3)


class Color(enum.Enum):
    RED = 1


class Rate(float, enum.Enum):
    HALF = 0.123456


class Precise(float):
    def __round__(self, ndigits=None):
        return "rounded to {}".format(ndigits)


@pytest.mark.parametrize("value, ndigits, expected", [
    (1.23456789, 4, 1.2346), (1.23456789, 6, 1.234568), (2.675, 2, 2.67), (-0.00005, 4, -0.0001),
    (1e300, 4, 1e300), (123456.789, -2, 123500.0),
    (np.float64(1.23456789), 4, np.float64(1.2346)), (np.float32(1.23456789), 4, np.float32(1.2346)),
    (np.float16(1.5), 0, np.float16(2.0)),
    (3, 4, 3), (True, 4, True), (None, 4, None), ("text", 4, "text"), (DAY, 4, DAY), (np.int64(7), 4, np.int64(7)),
    (SIDE.BUY, 4, "BUY"), (Color.RED, 4, "RED"), (Rate.HALF, 4, "HALF"), (Precise(1.5), 3, "rounded to 3"),
])
def test_safe_convert(value, ndigits, expected):
    from orvana.mod.analyser.mod import AnalyserMod
    answer = AnalyserMod._safe_convert(value, ndigits)
    assert answer == expected and type(answer) is type(expected)
    if ndigits == 4:
        assert AnalyserMod._safe_convert(value) == expected


def test_safe_convert_passes_nan_and_infinities():
    from orvana.mod.analyser.mod import AnalyserMod
    assert math.isnan(AnalyserMod._safe_convert(float("nan"))) and AnalyserMod._safe_convert(-math.inf) == -math.inf


def test_portfolio_record(analyser):
    mod = analyser()
    portfolio = types.SimpleNamespace(cash=1.23456789, total_value=2.0, market_value=0.76543211,
                                      unit_net_value=1.23456789, units=12.3456789, static_unit_net_value=0.99999)
    record = mod._to_portfolio_record(DAY, portfolio)
    assert list(record.items()) == [("date", DAY), ("cash", 1.2346), ("total_value", 2.0), ("market_value", 0.7654),
                                    ("unit_net_value", 1.234568), ("units", 12.3456789),
                                    ("static_unit_net_value", 1.0)]


def account(type_, **extra):
    return types.SimpleNamespace(type=type_, cash=100.123456, transaction_cost=5.000049, market_value=0.0,
                                 total_value=100.123456, positions={}, **extra)


@pytest.mark.parametrize("stub, keys", [
    (account("STOCK", dividend_receivable=3.14159), ["dividend_receivable"]),
    (account("FUTURE", holding_pnl=1.23456, realized_pnl=-2.5, daily_pnl=0.00001, margin=7),
     ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]),
    (account("OPTION", margin=1.0), []),
])
def test_account_record(analyser, stub, keys):
    record = analyser()._to_account_record(DAY, stub)
    assert list(record) == ["date", "cash", "transaction_cost", "market_value", "total_value"] + keys
    assert (record["cash"], record["transaction_cost"]) == (100.1235, 5.0)
    for key in keys:
        assert record[key] == round(getattr(stub, key), 4)


class Position(object):
    def __init__(self, answer, calls=None):
        self.answer, self.calls = answer, calls

    def output_json(self):
        if self.calls is not None:
            self.calls.append("output_json")
        return self.answer


class Mapping(object):
    """A mapping that is not a dictionary."""

    def __init__(self, items):
        self._items = dict(items)

    def keys(self):
        return self._items.keys()

    def __getitem__(self, key):
        return self._items[key]


ADDED = {"order_book_id": "600000.SH", "symbol": "浦发银行", "date": DAY}


@pytest.mark.parametrize("answer, rows", [
    ([], []),
    ([{"pos_amount": 100, "pnl": 1.23456789}], [[("pos_amount", 100), ("pnl", 1.23456789)]]),
    ({"date": "old", "x": 1}, [[("date", DAY), ("x", 1)]]),           # the snapshot date takes the old place
    (Mapping([("x", 1)]), [[("x", 1)]]),
    ([{"a": 1}, Mapping([("b", 2)])], [[("a", 1)], [("b", 2)]]),
])
def test_position_record(analyser, answer, rows):
    made = analyser()._to_position_record(DAY, "600000.SH", Position(answer))
    assert [list(row.items()) for row in made] == [
        own + [(key, value) for key, value in ADDED.items() if key not in dict(own)] for own in rows]
    if isinstance(answer, list) and answer and isinstance(answer[0], dict):
        assert made[0] is not answer[0] and "symbol" not in answer[0]     # new rows; the position's own stay


def test_the_symbol_is_looked_up_before_the_position_is_asked(analyser):
    mod = analyser()
    calls = mod._env.data_proxy.calls
    mod._to_position_record(DAY, "600000.SH", Position([], calls))
    assert calls == [("instruments", "600000.SH"), "output_json"]


def test_stock_position_rows(analyser):
    mod = analyser()

    class Source(object):
        def get_pre_close_price(self, instrument, when):
            return 10.0

    env = mod._env
    env.data_source, env.calendar_dt = Source(), dt.datetime(2024, 1, 3, 15)
    env.price_board = types.SimpleNamespace(get_last_price=lambda order_book_id: 10.5)
    env.data_proxy.get_dividend_by_book_date = lambda order_book_id, date: None
    env.data_proxy.get_split_by_ex_date = lambda order_book_id, date: None
    position = Holdline("600000.SH")
    assert mod._to_position_record(DAY, "600000.SH", position) == []
    position._quantity, position._avg_price = 300, 10.0
    (row,) = mod._to_position_record(DAY, "600000.SH", position)
    assert list(row) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount",
                         "pos_value", "pos_type", "markup", "order_book_id", "symbol", "date"]
    assert (row["pos_amount"], row["pos_value"], row["symbol"], row["date"]) == (300, 3150.0, "浦发银行", DAY)


def test_trade_record(analyser):
    mod = analyser()
    env = mod._env
    env.calendar_dt, env.trading_dt = dt.datetime(2024, 1, 3, 21, 5, 7, 999), dt.datetime(2024, 1, 4, 9, 0)
    trade = Trade.__from_create__(17, 10.123456789, 300, SIDE.SELL, POSITION_EFFECT.CLOSE, "600000.SH",
                                  commission=5.123456789, tax=3.03703703, trade_id=42)
    record = mod._to_trade_record(trade)
    assert list(record.items()) == [
        ("datetime", "2024-01-03 21:05:07"), ("trading_datetime", "2024-01-04 09:00:00"),
        ("order_book_id", "600000.SH"), ("symbol", "浦发银行"), ("side", "SELL"), ("position_effect", "CLOSE"),
        ("exec_id", 42), ("tax", 3.03703703), ("commission", 5.123456789), ("last_quantity", 300),
        ("last_price", 10.1235), ("order_id", 17), ("transaction_cost", 5.123456789 + 3.03703703)]
    assert [call for call in env.data_proxy.calls if call[0] == "instruments"] == [("instruments", "600000.SH")]


def test_the_builders_convert_through_the_instance(analyser):
    from orvana.mod.analyser.mod import AnalyserMod

    class Marking(AnalyserMod):
        @staticmethod
        def _safe_convert(value, ndigits=4):
            return ("converted", value, ndigits)

    mod = analyser(Marking)
    portfolio = types.SimpleNamespace(cash=1.0, total_value=2.0, market_value=3.0, unit_net_value=4.0, units=5,
                                      static_unit_net_value=6.0)
    record = mod._to_portfolio_record(DAY, portfolio)
    assert record["cash"] == ("converted", 1.0, 4) and record["unit_net_value"] == ("converted", 4.0, 6)
    assert record["units"] == 5
