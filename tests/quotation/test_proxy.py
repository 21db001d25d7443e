"""`quotation_get_remote` and its getters end to end: the local platform service answers
the quotation requests, and the history bar array comes back extended or as it was."""
import datetime

import numpy as np
import pandas as pd
import pytest

from orvana.mod.stock.data import quoteshim
from orvana.mod.stock.data.quoteshim import quotation_get_remote
from orvana.mod.stock.data.swiftfeed import Swiftfeed
from orvana.mod.stock.model import INSTRUMENT_TYPE, Instrument
from platform_server import quote_json, quote_xml
from quote_cases import FUTURE, OPTION, STOCK, stock_bar

TS = pd.Timestamp
MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor",
                 "is_paused"]
DAY_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
              "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"]
TODAY = "2019-08-21"


def history(fields, time="2019-08-20 15:00", dtype=np.float64, **values):
    base = {"trade_date": TS(time).value, "open": 10.0, "high": 10.2, "low": 9.8, "close": 10.0, "volume": 1000.0,
            "turnover": 10000.0, "turnover_rate": 0.5, "factor": 1.1, "is_paused": 0.0, "high_limit": 11.0,
            "low_limit": 9.0, "settle": 10.0, "date": TS(time).value}
    base.update(values)
    return np.array([[base.get(f, 0.0) for f in fields]] * 2, dtype=dtype)


def day_text(time):
    return pd.Timestamp(time).strftime("%Y%m%d")


@pytest.fixture
def factors(monkeypatch):
    """Today (2019-08-21) has its factors loaded: 600000.SH has 1.25."""
    monkeypatch.setattr(quoteshim, "datetime",
                        type("Clock", (), {"datetime": type("d", (), {"now": staticmethod(
                            lambda: datetime.datetime(2019, 8, 21, 10, 15))})}))
    cache = quoteshim.TTLCache(maxsize=10240, ttl=72000)
    cache["%s-600000.SH" % TODAY] = 1.25
    cache.date = TODAY
    monkeypatch.setattr(quoteshim, "real_factor_cache", cache)
    monkeypatch.setattr(Swiftfeed, "_instance", type("Feed", (), {"_dividends": type("Store", (), {
        "get_pre_with_symbol": staticmethod(lambda *args: [])})()})(), raising=False)


def stock_reply(*bars):
    return quote_xml([("SH(600000)", [stock_bar(t, c) for t, c in bars])])


# ---- routing -------------------------------------------------------------------------------------

@pytest.mark.parametrize("instrument, fre, service, kind", [
    (STOCK, "1d", "quotation-level2.quota", "16384"),
    (STOCK, "1m", "quotation-level2.quota", "12289"),
    (STOCK, "5m", "quotation-level2.quota", "12289"),
    (STOCK, "1D", "quotation-level2.quota", "12289"),
    (STOCK, "", "quotation-level2.quota", "12289"),
    (FUTURE, "1d", "cnfutures.quota", "16384"),
    (FUTURE, "1m", "cnfutures.quota", "12289"),
    (OPTION, "1d", "serv-shoptions.quota", "16384"),
    (OPTION, "15m", "serv-shoptions.quota", "12289"),
    (Instrument(order_book_id="510300.SH", type="ETF"), "1d", "quotation-level2.quota", "16384"),
])
def test_the_getter_is_chosen_by_type_and_frequency(quotes, factors, logs, instrument, fre, service, kind):
    quotes.arsenal(lambda s, *rest: quote_json("x", []) if s == "cnfutures.quota" else b"<Q/>")
    stored = history(["trade_date", "close"])
    assert quotation_get_remote(instrument, "2019-08-21 09:30", "2019-08-21 15:00", stored, fre,
                                ["trade_date", "close"]) is stored
    (call,) = quotes.arsenal_calls()
    assert call["service"] == service and call["data"]["datetime"].startswith(kind + "(")
    assert logs("quotation_get_remote_fail") == []


def test_a_type_of_no_account_is_handed_back(quotes, logs):
    stored = history(["trade_date", "close"])
    index = Instrument(order_book_id="X", enum_type="SOMETHING")
    assert quotation_get_remote(index, "2019-08-21", "2019-08-21", stored, "1d", ["trade_date", "close"]) is stored
    assert quotes.arsenal_calls() == [] and logs() == []


def test_the_futures_group_is_asked_first(quotes, monkeypatch):
    monkeypatch.setattr(quoteshim, "INST_TYPE_IN_STOCK_ACCOUNT", frozenset([INSTRUMENT_TYPE.FUTURE]))
    quotes.arsenal(lambda *args: quote_json("x", []))
    quotation_get_remote(FUTURE, "2019-08-21", "2019-08-21", history(["trade_date"]), "1d", ["trade_date"])
    assert quotes.arsenal_calls()[0]["service"] == "cnfutures.quota"


def test_getters_by_keyword(quotes):
    quotes.arsenal(lambda *args: b"<Q/>")
    stored = history(["trade_date"])
    assert quoteshim.option_minute_quotation_get(instrument=OPTION, start_dt="2019-08-21", end_dt="2019-08-21",
                                                 field=["trade_date"], last_data=stored) is stored


# ---- stock --------------------------------------------------------------------------------------

def test_stock_minute_bars_are_appended(quotes, factors, logs):
    quotes.arsenal(lambda *args: stock_reply(("2019-08-21 09:30", 10.1), ("2019-08-21 09:31", 10.2),
                                             ("2019-08-21 09:32", 10.0)))
    fields = list(MINUTE_FIELDS)
    stored = history(fields)
    kept = stored.copy()
    result = quotation_get_remote(STOCK, "2019-08-21 09:30", "2019-08-21 15:00", stored, "1m", fields)
    assert fields == MINUTE_FIELDS and len(stored) == 2 and (stored == kept).all()
    assert result.dtype == np.float64 and result.shape == (4, len(fields))
    assert (result[:2] == stored).all()                                          # the 09:30 bar is dropped
    new = [dict(zip(fields, row)) for row in result[2:]]
    assert [r["trade_date"] for r in new] == [TS("2019-08-21 09:31").value, TS("2019-08-21 09:32").value]
    assert [r["close"] for r in new] == [10.2, 10.0]
    assert [r["factor"] for r in new] == [1.25, 1.25]                             # today's factor
    assert [r["is_paused"] for r in new] == [0.0, 0.0]
    assert new[0]["turnover_rate"] == pytest.approx(1000.0 * 0.5 / 1000.0)
    assert [m for _, m, _ in logs()] == ["get_data_real_start", "get_livefetch_end"]


def test_stock_day_bars_are_at_midnight(quotes, factors):
    quotes.arsenal(lambda *args: quote_xml([("SH(600000)", [stock_bar("2019-08-21 15:00", 10.2, code_form=str),
                                                            stock_bar("2019-08-22 15:00", 10.4, code_form=str)])]))
    stored = history(["trade_date"])
    result = quotation_get_remote(STOCK, "2019-08-21", "2019-08-22", stored, "1d", ["trade_date"])
    assert result.shape == (4, 1)
    assert list(result[2:, 0]) == [TS("2019-08-21").value, TS("2019-08-22").value]


def test_stock_day_bars_take_todays_previous_close(quotes, factors, monkeypatch):
    event = (TS(TODAY), 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)
    monkeypatch.setattr(Swiftfeed._instance._dividends, "get_pre_with_symbol", lambda *args: [event])
    quotes.arsenal(lambda *args: quote_xml([("SH(600000)", [stock_bar("2019-08-21", 10.2, code_form=day_text)])]))
    stored = history(DAY_FIELDS)
    result = quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", stored, "1d", DAY_FIELDS)
    row = dict(zip(DAY_FIELDS, result[-1]))
    assert (row["prev_close"], row["high_limit"], row["low_limit"], row["factor"]) == (9.5, 11.0, 9.0, 1.25)
    assert row["is_st"] == 0.0


@pytest.mark.parametrize("answer, expected", [(None, 1.1), (0.0, 1.1), (1.25, 1.25)])
def test_the_factor_of_the_last_bar_stays_without_one_for_today(quotes, monkeypatch, answer, expected):
    asked = []
    monkeypatch.setattr(quoteshim, "_real_factor", lambda symbol: asked.append(symbol) or answer)
    quotes.arsenal(lambda *args: stock_reply(("2019-08-21 10:00", 10.0)))
    result = quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", history(MINUTE_FIELDS), "1m", MINUTE_FIELDS)
    assert result[-1][MINUTE_FIELDS.index("factor")] == expected and asked == ["600000.SH"]
    asked.clear()
    quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", history(["trade_date", "close"]), "1m",
                         ["trade_date", "close"])
    assert asked == []


def test_an_overlapping_range_brings_stored_bars_again(quotes, factors):
    quotes.arsenal(lambda *args: stock_reply(("2019-08-20 15:00", 10.0), ("2019-08-21 09:31", 10.1)))
    stored = history(["trade_date", "close"])
    result = quotation_get_remote(STOCK, "2019-08-20 15:00", "2019-08-21", stored, "1m", ["trade_date", "close"])
    assert list(result[:, 0]) == [stored[0, 0], stored[1, 0], stored[1, 0], TS("2019-08-21 09:31").value]


def test_an_integer_array_comes_back_in_floating_point(quotes, factors):
    quotes.arsenal(lambda *args: stock_reply(("2019-08-21 09:31", 10.25)))
    stored = history(["trade_date", "close"], dtype=np.int64)
    result = quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", stored, "1m", ["trade_date", "close"])
    assert result.dtype == np.float64 and result[-1, 1] == 10.25


# ---- futures and options --------------------------------------------------------------------------

def test_futures_minute_times_alone(quotes):
    quotes.arsenal(lambda *args: quote_json("RB2410", [
        {"1": "2019-08-20 21:00", "7": 1, "8": 1, "9": 1, "11": 1, "65": 1},          # dropped: the opening bar
        {"1": "2019-08-20 21:01", "7": 1, "8": 1, "9": 1, "11": 1, "65": 1},
        {"1": "2019-08-21 09:00", "7": 1, "8": 1, "9": 1, "11": 1, "65": 1}]))
    stored = history(["trade_date"])
    result = quotation_get_remote(FUTURE, "2019-08-20 21:00", "2019-08-21", stored, "1m", ["trade_date"])
    assert list(result[2:, 0]) == [TS("2019-08-20 21:01").value, TS("2019-08-21 09:00").value]


def test_futures_day_bars(quotes):
    quotes.arsenal(lambda *args: quote_json("RB2410", [{"1": "2019-08-21 15:00", "7": 3700, "8": 3710, "9": 3690,
                                                        "11": 3705, "65": 1200, "72": 3702}]))
    fields = ["trade_date", "close", "settle", "prev_settle", "change", "high_limit"]
    stored = history(fields, settle=3700.0)
    result = quotation_get_remote(FUTURE, "2019-08-21", "2019-08-21", stored, "1d", fields)
    row = dict(zip(fields, result[-1]))
    assert (row["trade_date"], row["close"], row["settle"]) == (TS("2019-08-21").value, 3705.0, 3702.0)
    assert (row["prev_settle"], row["change"]) == (3700.0, 5.0) and np.isnan(row["high_limit"])


@pytest.mark.parametrize("fre, fields, expected", [
    ("1d", ["date"], [TS("2019-08-21").value]),
    ("1d", ["date", "close", "quote_rate"], [TS("2019-08-21").value, 0.375, 50.0]),
    ("1m", ["trade_date", "close"], [TS("2019-08-21 15:01").value, 0.375]),
])
def test_option_bars(quotes, fre, fields, expected):
    quotes.arsenal(lambda *args: quote_xml([("SH(10001234)", [
        [("1", "2908211501" if fre == "1m" else "20190821"), ("11", "0.375")]])]))
    stored = history(fields, close=0.25, settle=0.25)
    result = quotation_get_remote(OPTION, "2019-08-21", "2019-08-21", stored, fre, fields)
    assert result.shape == (3, len(fields)) and list(result[-1]) == pytest.approx(expected)


def test_option_minute_bars_leave_the_date_column_as_it_is(quotes):
    quotes.arsenal(lambda *args: quote_xml([("SH(10001234)", [[("1", "2908211501"), ("11", "0.375")]])]))
    result = quotation_get_remote(OPTION, "2019-08-21", "2019-08-21", history(["trade_date", "date"]), "1m",
                                  ["trade_date", "date"])
    assert result.dtype == object and result[-1, 0] == TS("2019-08-21 15:01").value
    assert result[-1, 1] == TS("2019-08-21 15:01")


# ---- failures ---------------------------------------------------------------------------------------

def test_no_bars_hands_the_array_back(quotes, factors, logs):
    quotes.arsenal(lambda *args: stock_reply(("2019-08-21 09:30", 10.0)))        # its only bar is dropped
    stored = history(MINUTE_FIELDS)
    assert quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", stored, "1m", MINUTE_FIELDS) is stored
    assert logs("quotation_get_remote_fail") == [] and logs("get_livefetch_rows_dropped") == []


@pytest.mark.parametrize("stored, fields, reason", [
    (np.empty((0, 2)), ["trade_date", "close"], "index -1 is out of bounds"),
    (history(["trade_date", "margin"]), ["trade_date", "margin"], "margin"),
    (history(["trade_date", "close"]), ["trade_date", "close", "open"], ""),
])
def test_a_failing_getter_hands_the_array_back(quotes, factors, logs, stored, fields, reason):
    quotes.arsenal(lambda *args: stock_reply(("2019-08-21 09:31", 10.0)))
    given = list(fields)
    assert quotation_get_remote(STOCK, "2019-08-21", TS("2019-08-21 15:00"), stored, "1m", fields) is stored
    assert fields == given
    ((level, _, extra),) = logs("quotation_get_remote_fail")
    assert level == "ERROR" and list(extra) == ["symbol", "start_date", "end_date", "reason"]
    assert extra["symbol"] == "600000.SH" and extra["start_date"] == "2019-08-21"
    assert extra["end_date"] == "2019-08-21 15:00:00" and reason in extra["reason"]


def test_a_service_failing_three_times(quotes, logs):
    quotes.on("api/sdk_arsenal_request", status=503, body=("维护中 " * 300).encode("utf-8"))
    stored = history(["trade_date"])
    assert quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", stored, "1m", ["trade_date"]) is stored
    assert [m for _, m, _ in logs()] == ["get_data_real_start"] + ["get_livefetch_retry"] * 3 + \
        ["quotation_get_remote_fail"]
    reason = logs("quotation_get_remote_fail")[0][2]["reason"]
    assert reason.startswith("维护中") and len(reason) == 512


def test_a_futures_service_failing_is_retried_and_logged(quotes, logs):
    # its failures used to be answered as "no bars", with no retry and no record
    quotes.on("api/sdk_arsenal_request", status=502, body=b"bad gateway")
    stored = history(["trade_date"])
    assert quotation_get_remote(FUTURE, "2019-08-21", "2019-08-21", stored, "1m", ["trade_date"]) is stored
    assert len(quotes.arsenal_calls()) == 3
    assert [e["times"] for _, _, e in logs("get_livefetch_retry")] == [1, 2, 3]
    assert logs("quotation_get_remote_fail")[0][2]["reason"] == "bad gateway"


def test_rows_all_dropped_by_failing_fix_ups_are_reported(quotes, factors, logs):
    # every row used to vanish without a word
    bars = [stock_bar("2019-08-21 09:3%d" % i, 10.0) for i in (1, 2, 3)]
    for bar in bars:
        bar[5] = ("11", "n/a")                                                      # close: None
    quotes.arsenal(lambda *args: quote_xml([("SH(600000)", [stock_bar("2019-08-21 09:30", 10.0)] + bars)]))
    stored = history(MINUTE_FIELDS)
    assert quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", stored, "1m", MINUTE_FIELDS) is stored
    ((level, _, extra),) = logs("get_livefetch_rows_dropped")
    assert level == "WARNING" and extra["symbol"] == "SH(600000)" and extra["count"] == 3
    assert "close" in extra["reason"] and extra["tradeType"] == "stock"
    assert logs("quotation_get_remote_fail") == []


def test_an_interrupt_reaches_the_caller(quotes, monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt
    monkeypatch.setattr(quoteshim, "stock_minute_quotation_get", interrupted)
    with pytest.raises(KeyboardInterrupt):
        quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", history(["trade_date"]), "1m", ["trade_date"])


def test_through_the_process_wide_platform_client(process_client, platform_server, factors, logs):
    platform_server.arsenal(lambda *args: stock_reply(("2019-08-21 09:31", 10.2)))
    stored = history(["trade_date", "close"])
    result = quotation_get_remote(STOCK, "2019-08-21", "2019-08-21", stored, "1m", ["trade_date", "close"])
    assert list(result[-1]) == [TS("2019-08-21 09:31").value, 10.2]
    (call,) = platform_server.arsenal_calls()
    assert call["service"] == "quotation-level2.quota" and call["data"]["codelist"] == "SH(600000)"
    assert platform_server.calls("api/sdk_arsenal_request")[0].header["Authorization"].startswith("Bearer R")
