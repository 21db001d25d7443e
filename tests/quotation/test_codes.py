"""Minute codes, remote codes and trading-session windows of the quotation client."""
import random

import pandas as pd
import pytest

from orvana.mod.stock.data import livefetch
from orvana.mod.stock.data.livefetch import _convert_dt, is_valid_future_date, is_valid_stock_date, \
    trans_quillon_code
from orvana.mod.stock.model import Instrument

TS = pd.Timestamp


@pytest.mark.parametrize("args, expected", [
    (("20190821093000",), 125348446),
    (("20190821093059",), 125348446),                  # seconds are not carried
    (("19000101000000",), 67584),
    (("21551231235900",), 268238331),                  # the last minute within 28 bits
    (("21560101000000",), 268503040),                  # 2**28 or more after 2155
    (("2019-08-21 09:30",), 125348446),                # any text pandas reads
    (("20190821093000", 1), 125348446),                # text is encoded whatever `binary` says
    ((125348446, 1), TS("2019-08-21 09:30")),
    ((0x778AA5E, True), TS("2019-08-21 09:30")),
    ((67584, 1), TS("1900-01-01 00:00")),
    ((2908211500,), TS("2019-08-21 15:00")),
    ((2908211500, None), TS("2019-08-21 15:00")),
    ((2908211500, False), TS("2019-08-21 15:00")),
    ((908211500,), TS("1999-08-21 15:00")),            # one year digit
    ((2901010000,), TS("2019-01-01 00:00")),
])
def test_convert_dt_pairs(args, expected):
    got = _convert_dt(*args)
    assert got == expected
    if isinstance(expected, TS):
        assert got.unit == expected.unit == "s"        # the resolution pandas gives a parsed text


def test_convert_dt_by_keyword():
    assert _convert_dt(date_obj=125348446, binary=1) == TS("2019-08-21 09:30")


@pytest.mark.parametrize("args, error", [
    (("18991231235900",), ValueError),                 # before 1900
    (("not a time",), ValueError),
    ((82115000,), ValueError),                         # eight digits: no year left
    ((0, 1), ValueError),                              # month 0, day 0
    ((125348446.0, 1), TypeError),                     # packed codes are integers
    ((2908211599,), ValueError),                       # minute 99
    ((2913211500,), ValueError),                       # month 13
    ((2902301500,), ValueError),                       # 30 February
    ((2 ** 28, 1), ValueError),                        # beyond the packed range
    ((-1, 1), ValueError),
])
def test_convert_dt_errors(args, error):
    with pytest.raises(error):
        _convert_dt(*args)


def transcribed(date_obj, binary=0):
    """The codec's steps as written, in Python with pandas."""
    if isinstance(date_obj, str):
        t = pd.Timestamp(date_obj)
        text = "0000" + "{:08b}{:04b}{:05b}{:05b}{:06b}".format(t.year - 1900, t.month, t.day, t.hour, t.minute)
        return int(text, 2)
    if binary:
        bits = bin(date_obj)[2:].zfill(28)
        year, month, day = int(bits[:8], 2) + 1900, int(bits[8:12], 2), int(bits[12:17], 2)
        hour, minute = int(bits[17:22], 2), int(bits[22:28], 2)
        return pd.Timestamp("{}-{}-{} {}:{}".format(year, month, day, hour, minute))
    text = str(date_obj)
    return pd.Timestamp("{}{} {}".format(int(text[:-8]) + 1990, text[-8:-4], text[-4:]))


def outcome(fn, *args):
    """The value (a timestamp with its resolution), or the kind of failure."""
    try:
        value = fn(*args)
        return (value, value.unit) if isinstance(value, TS) else value
    except ValueError:
        return ValueError
    except TypeError:
        return TypeError


def test_convert_dt_agrees_with_its_steps_on_random_input():
    rng = random.Random(11)
    cases = []
    for _ in range(3000):
        year, month, day = rng.randint(1890, 2300), rng.randint(0, 13), rng.randint(0, 32)
        hour, minute = rng.randint(0, 25), rng.randint(0, 61)
        cases.append(("%04d%02d%02d%02d%02d%02d" % (year, month, day, hour, minute, rng.randint(0, 59)),))
        if 1900 <= year <= 2155 and month < 16 and day < 32 and hour < 32:
            cases.append(((year - 1900) * 2 ** 20 + month * 2 ** 16 + day * 2 ** 11 + hour * 2 ** 6 + minute, 1))
        cases.append((int("%d%02d%02d%02d%02d" % (max(year - 1990, 0), month, day, hour, minute)),))
    cases += [(-908211500,), (10 ** 18 + 821150,), (123,), (True, 1), (" 20190821093000",)]
    for args in cases:
        assert outcome(_convert_dt, *args) == outcome(transcribed, *args), args


def test_repeated_minutes_over_many_days():
    # replies one after another, each over the minutes of several days, visited back and forth
    days = [TS("2019-08-%02d" % d) for d in range(19, 27)]
    codes = [(d + pd.Timedelta(minutes=m)) for m in (570, 571, 900) for d in days + days[::-1]]
    for t in codes * 2:
        packed = _convert_dt(t.strftime("%Y%m%d%H%M%S"))
        decimal = int("%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute))
        for got in (_convert_dt(packed, 1), _convert_dt(decimal)):
            assert got == t and got.unit == "s"
    assert _convert_dt(2908211500) is _convert_dt(2908211500)      # a repeated minute: the same value


def test_a_replaced_timestamp_class_is_asked_every_time(monkeypatch):
    made = []

    class Stamp(pd.Timestamp):
        def __new__(cls, *args):
            made.append(args)
            return pd.Timestamp(*args)
    monkeypatch.setattr(livefetch, "pd", type("Pandas", (), {"Timestamp": Stamp}))
    assert _convert_dt(2908211500) == _convert_dt(2908211500) == TS("2019-08-21 15:00")
    assert made == [("2019-08-21 15:00",)] * 2


@pytest.mark.parametrize("fields, with_market, expected", [
    ({"market_hq": "SH", "symbol_hq": "600000", "order_book_id": "600000.SH"}, True, "SH(600000)"),
    ({"market_hq": "SH", "symbol_hq": "600000", "order_book_id": "600000.SH"}, False, "600000"),
    ({"order_book_id": "600000.SH"}, True, "600000"),                          # no quote code at all
    ({"order_book_id": "600000.SH"}, False, "600000"),
    ({"symbol_hq": "600000", "order_book_id": "600001.SH"}, True, "600001"),    # no market: fallback
    ({"symbol_hq": "600000", "order_book_id": "600001.SH"}, False, "600000"),
    ({"market_hq": 17, "symbol_hq": 600000, "order_book_id": "x.SH"}, True, "17(600000)"),
    ({"market_hq": 17, "symbol_hq": 600000, "order_book_id": "x.SH"}, False, 600000),
    ({"order_book_id": "IF1909"}, True, "IF1909"),                             # no "." in the id
])
def test_remote_codes(fields, with_market, expected):
    instrument = type("Record", (), {})()
    vars(instrument).update(fields)
    assert trans_quillon_code(instrument, with_market) == expected


def test_remote_code_of_a_with_market_flag_that_cannot_be_tested():
    class Unsure(object):
        def __bool__(self):
            raise RuntimeError("no truth value")
    instrument = Instrument(order_book_id="600000.SH", market_hq="SH")
    assert trans_quillon_code(instrument, with_market=Unsure()) == "600000"
    with pytest.raises(AttributeError):
        trans_quillon_code(object(), True)


def test_the_instrument_model_gives_quote_codes():
    assert trans_quillon_code(Instrument(order_book_id="600000.SH", type="stock"), True) == "SH(600000)"
    futures = Instrument(order_book_id="RB2410", type="FUTURE", exchange="上海期货交易所")
    assert trans_quillon_code(futures, True) == "SHFE(RB2410)"
    assert trans_quillon_code(Instrument(order_book_id="RB2410"), True) == "RB2410"


# Monday 2024-01-08 to Sunday 2024-01-14
@pytest.mark.parametrize("when, futures, stocks", [
    ("2024-01-08 09:00", True, False),
    ("2024-01-08 09:29", True, False),
    ("2024-01-08 09:30", True, True),
    ("2024-01-08 11:30", True, True),
    ("2024-01-08 11:31", False, False),
    ("2024-01-08 12:00", False, False),
    ("2024-01-08 15:30", True, True),
    ("2024-01-08 15:31", False, False),
    ("2024-01-08 20:59", False, False),
    ("2024-01-08 21:00", True, False),
    ("2024-01-08 23:59", True, False),
    ("2024-01-08 08:59", False, False),
    ("2024-01-13 10:15", True, True),       # Saturday
    ("2024-01-14 10:15", False, False),     # Sunday
    ("2024-01-14 11:10", True, True),
    ("2024-01-14 15:05", True, True),
    ("2024-01-14 09:40", False, True),
    ("2024-01-14 21:30", False, False),
])
def test_trading_session_windows(when, futures, stocks):
    assert is_valid_future_date(TS(when)) is futures
    assert is_valid_stock_date(now=TS(when)) is stocks


def test_a_clock_without_its_fields_fails():
    with pytest.raises(AttributeError):
        is_valid_stock_date("09:30")


def test_field_tables():
    assert livefetch.STOCK_FIELDS_REMOTE == ["ticker", "trade_date", "open", "high", "low", "close", "volume",
                                            "turnover"]
    assert livefetch.STOCK_FIELDS_REMOTE_ID == ["5", "1", "7", "8", "9", "11", "13", "19"]
    minute = dict(zip(livefetch.FUTURE_FIELDS_ID, livefetch.FUTURE_FIELDS_REMOTE))
    option = dict(zip(livefetch.OPTION_FIELDS_REMOTE_ID, livefetch.OPTION_FIELDS_REMOTE))
    assert (minute["18"], option["18"]) == ("deal_cnt", "volume_num")
    assert dict(zip(livefetch.FUTURE_DAILY_REMOTE_ID, livefetch.FUTURE_DAILY_REMOTE))["54"] == "avg_price"
    assert (livefetch.FIXED_YEAR, livefetch.FIXED_YEAR_OLD) == (1900, 1990)
