"""The record mapper reads the common cases in C++: the market patterns, the fill times,
the rounding of figures and the records themselves. Each agrees with the Python form it
stands for, on whole replies from the fake terminal."""
import math
import re

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvana.mod.tradeapi.api import dealport
from orvana.mod.tradeapi.api.dealport import MARKET, TradeAPI
from orvana.mod.tradeapi.sdk.utils import NameDict

pytestmark = pytest.mark.timeout(60)

SETTINGS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def python_revert(table, symbol):
    for pattern, result in table.items():
        if re.match(pattern, symbol):
            return result
    return None


codes = st.text(alphabet="0123456789\n .SH６٠a", max_size=9)


@settings(max_examples=3000, deadline=None)
@given(codes)
def test_market_revert_agrees_with_the_patterns(symbol):
    assert MARKET.revert(symbol) == python_revert(MARKET.re_revert, symbol)


def test_patterns_the_mapper_does_not_read_go_to_re():
    class Odd(MARKET):
        re_revert = {r"^(6.)\d+$": "DOT", r"^(00|30)\d+$": "SZ", re.compile(r"^9\d+$"): "NINE"}
    for symbol in ("6x1", "600000", "000001", "9", "91", "300001\n"):
        assert Odd.revert(symbol) == python_revert(Odd.re_revert, symbol)


texts = st.one_of(
    st.builds(lambda y, m, d, h, mi, s, f, dash: ("%04d-%02d-%02d" if dash else "%04d%02d%02d") % (y, m, d) +
              " %02d:%02d:%02d" % (h, mi, s) + f,
              st.integers(1890, 2210), st.integers(0, 13), st.integers(0, 32), st.integers(0, 24),
              st.integers(0, 60), st.integers(0, 60), st.sampled_from(["", ".5", ".25", ".123", ".1234", ".123456",
                                                                       ".1234567", ".123456789", "."]),
              st.booleans()),
    st.text(alphabet="0123456789-:. ", min_size=8, max_size=24))


def pandas_time(text):
    try:
        return pd.Timestamp(text)
    except (ValueError, OverflowError):
        return None


@SETTINGS
@given(st.lists(texts, min_size=1, max_size=40))
def test_fill_times_agree_with_pandas(rpc, stamps):
    readable = [text for text in stamps if pandas_time(text) is not None and pandas_time(text).tz is None]
    rows = [{"SecurityID": "600000", "SecurityName": "n", "OrderID": str(i), "TradeVolume": 1, "Side": 0,
             "AvgPx": 1.0, "SettleDate": "", "TransactTime": text, "Commission": 0} for i, text in enumerate(readable)]
    rpc.on(1203, {"result": {"Array": rows}})
    records = TradeAPI("1001").get_tradelogs()
    for record, text in zip(records, readable):
        expected = pd.Timestamp(text)
        assert record.datetime == expected and record.datetime.unit == expected.unit, text
        assert type(record.datetime) is pd.Timestamp


def test_the_first_bad_row_names_the_failure(rpc):
    rows = [{"SecurityID": "600000", "SecurityName": "n", "OrderID": "1", "TradeVolume": 1, "Side": 0, "AvgPx": 1.0,
             "SettleDate": "20240305", "TransactTime": "09:30:00", "Commission": 0},
            {"SecurityID": "600000", "SecurityName": "n", "OrderID": "2", "TradeVolume": 1, "Side": 0, "AvgPx": 1.0,
             "SettleDate": "20240305", "TransactTime": "9:61:00", "Commission": 0},
            {"SecurityID": "600000"}]
    rpc.on(1203, {"result": {"Array": rows}})
    with pytest.raises(Exception) as error:
        TradeAPI("1001").get_tradelogs()
    assert "KeyError" not in str(error.value) and "9:61:00" in str(error.value)


finite = st.floats(allow_nan=False, allow_infinity=False, width=64).filter(lambda x: x != 0)
nice = st.builds(lambda n, p, tie: n / 10 ** p + tie, st.integers(-10 ** 9, 10 ** 9), st.integers(0, 8),
                 st.sampled_from([0, 5e-5, -5e-5, 4.9999999e-5, 5.0000001e-5])).filter(lambda x: x != 0)


@SETTINGS
@given(st.lists(st.one_of(finite, nice), min_size=1, max_size=300))
def test_figures_round_as_python_rounds(rpc, values):
    rows = [{"SecurityID": "%06d" % i, "SecurityName": "n", "ActualAmt": 1, "FrozenQty": 0,
             "AvailableStockBalance": 1, "MarketValue": 1, "CostPrice": 3, "MarketPrice": 3 + value,
             "NetMoney": value} for i, value in enumerate(values)]
    rpc.on(1202, {"result": {"Array": rows}})
    records = list(TradeAPI("1001").positions.values())
    for record, value in zip(records, values):
        expected = round(value, 4)
        assert record.pnl == expected and math.copysign(1, record.pnl) == math.copysign(1, expected), value
        assert record.profit_rate == round((3 + value - 3) / 3, 4)


def test_records_of_a_name_dict_that_builds_its_own_way(rpc, monkeypatch):
    class Built(NameDict):
        seen = []

        def __init__(self, *args, **kwargs):
            Built.seen.append(dict(*args, **kwargs))
            super(Built, self).__init__(*args, **kwargs)

    monkeypatch.setattr(dealport, "NameDict", Built)
    row = {"SecurityID": "600000", "SecurityName": "n", "OrderID": "1", "TradeVolume": 1, "Side": 1, "AvgPx": 1.0,
           "SettleDate": "20240305", "TransactTime": "09:30:00", "Commission": 0}
    rpc.on(1203, {"result": {"Array": [row]}})
    (record,) = TradeAPI("1001").get_tradelogs()
    assert type(record) is Built and Built.seen == [dict(record)]
    assert list(record.items())[4:7] == [("side", "SALE"), ("trade_price", 1.0),
                                         ("datetime", pd.Timestamp("2024-03-05 09:30:00"))]
