"""The tick view: record fields, book levels, the day-bar fallbacks and the text form."""
import datetime as dt
import math

import pytest

from orvana.mod.stock.tick import TickObject

BOOK = ["a1", "a1_v", "a2", "a2_v", "a3", "a3_v", "a4", "a4_v", "a5", "a5_v",
        "b1", "b1_v", "b2", "b2_v", "b3", "b3_v", "b4", "b4_v", "b5", "b5_v"]


def full_record():
    record = {"trade_date": "2021-03-01 09:31:00", "open": 10.0, "high": 10.8, "low": 9.9, "close": 10.5,
              "prev_close": 10.1, "volume": 1200.0, "turnover": 12600.0, "open_interest": 0.0,
              "prev_settlement": 0.0, "high_limit": 11.11, "low_limit": 9.09}
    for i, name in enumerate(BOOK):
        key = name if name.endswith("_v") else name + "_p"
        record[key] = float(i)
    return record


@pytest.fixture
def env(make_env):
    env = make_env("tick")
    env.data_proxy.add_instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    return env


def test_fields_and_book(env):
    record = full_record()
    tick = TickObject("000001.XSHE", record)
    assert tick.__dict__ == {"_order_book_id": "000001.XSHE", "_tick": record}
    assert (tick.order_book_id, tick.open, tick.high, tick.low, tick.close, tick.last) == (
        "000001.XSHE", 10.0, 10.8, 9.9, 10.5, 10.5)
    assert (tick.volume, tick.turnover, tick.open_interest, tick.prev_settlement) == (1200.0, 12600.0, 0.0, 0.0)
    assert [getattr(tick, name) for name in BOOK] == [float(i) for i in range(20)]
    assert tick.datetime == dt.datetime(2021, 3, 1, 9, 31) and type(tick.datetime) is dt.datetime
    assert tick["b1"] == tick.b1 and tick["last"] == 10.5 and tick["_tick"] is record
    with pytest.raises(AttributeError):
        tick["b1_p"]
    with pytest.raises(TypeError):
        tick[1]
    record["close"] = 11.0  # the view reads the record it was given
    assert tick.last == 11.0
    assert env.data_proxy.calls == []


@pytest.mark.parametrize("missing", ["open", "prev_settlement", "a1_p", "b5_v", "trade_date"])
def test_fields_without_fallback_raise(env, missing):
    record = full_record()
    del record[missing]
    name = {"a1_p": "a1", "trade_date": "datetime"}.get(missing, missing)
    with pytest.raises(KeyError, match=missing):
        getattr(TickObject("000001.XSHE", record), name)


@pytest.mark.parametrize("key", ["prev_close", "high_limit", "low_limit"])
@pytest.mark.parametrize("tick_value, day_value, expected, asks", [
    (9.8, 1.0, 9.8, False),
    (0, 1.0, "nan", False),
    (None, 1.0, "nan", False),
    (float("nan"), 1.0, "nan", False),
    ("absent", 9.8, 9.8, True),
    ("absent", "absent", "nan", True),
])
def test_fallbacks(env, key, tick_value, day_value, expected, asks):
    record = full_record()
    if tick_value == "absent":
        del record[key]
    else:
        record[key] = tick_value
    env.data_proxy.bars[("000001.XSHE", env.calendar_dt, "1d")] = {} if day_value == "absent" else {key: day_value}
    answer = getattr(TickObject("000001.XSHE", record), key)
    assert math.isnan(answer) if expected == "nan" else answer == expected
    assert env.data_proxy.calls == ([("get_bar", "000001.XSHE", env.calendar_dt, "1d")] if asks else [])


def test_day_bar_is_asked_on_every_read(env):
    env.data_proxy.bars[("000001.XSHE", env.calendar_dt, "1d")] = {"close": 10.0}
    tick = TickObject("000001.XSHE", full_record())
    assert tick.daily_bar.close == 10.0 and tick.daily_bar.close == 10.0
    assert env.data_proxy.count("get_bar") == 2


def test_text_form(env):
    env.data_proxy.bars[("000001.XSHE", env.calendar_dt, "1d")] = {
        "trade_date": 1614556800000000000, "close": 10.0, "volume": 0.0, "turnover": 0.0}
    tick = TickObject("000001.XSHE", full_record())
    names = BOOK + ["close", "daily_bar", "datetime", "high", "high_limit", "last", "low", "low_limit", "open",
                    "open_interest", "order_book_id", "prev_close", "prev_settlement", "turnover", "volume"]
    assert repr(tick) == "Tick({})".format(", ".join("{}: {}".format(n, getattr(tick, n)) for n in names))
    assert repr(tick).startswith("Tick(a1: 0.0, a1_v: 1.0, a2: 2.0, ")
    assert "daily_bar: Bar(symbol: '000001.XSHE'" in repr(tick)
    tick.extra = 1
    assert ", datetime: 2021-03-01 09:31:00, extra: 1, high: 10.8" in repr(tick)
    with pytest.raises(TypeError):
        TickObject("000001.XSHE")
