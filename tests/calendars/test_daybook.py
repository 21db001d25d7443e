"""Trading-day helpers over one calendar with weekends and holidays."""
import datetime
import types

import numpy as np
import pandas as pd
import pytest

from orvana.mod.quillon.modules.vxcelery_utils import daybook
from orvana.mod.quillon.research import studydesk

T = pd.Timestamp


def reference(days, start, count=None, end=None, last=False):
    """The helpers the plain way: copy, linear scan, sort."""
    first, days = days[0], list(days)
    s = start.strftime("%Y%m%d")
    if last:
        if s not in days:
            days.append(s)
        days.sort()
        p = days.index(s)
        return first if p == 0 else days[p - 1]
    if end is not None:
        soff = 0
        if s not in days:
            days.append(s)
            soff = 1
        e = end.strftime("%Y%m%d")
        eoff = 1
        if e not in days:
            days.append(e)
            eoff = 0
        days.sort()
        return days[days.index(s) + soff:days.index(e) + eoff]
    offset = 1 if count < 0 else 0
    if s not in days:
        days.append(s)
        offset += -1 if count < 0 else (1 if count > 0 else 0)
    days.sort()
    ix = days.index(s) + offset
    return days[ix + count:ix] if count < 0 else days[ix:ix + count]


def test_all_trade_days_are_a_fresh_list_each_time(calendar):
    first = daybook.getAllTradeDays()
    second = daybook.getAllTradeDays()
    assert first == second == calendar and first is not second
    first.append("29991231")
    assert daybook.getAllTradeDays() == calendar


@pytest.mark.parametrize("call", [
    lambda: daybook.getAllTradeDays(), lambda: daybook.getAllTradeDays("A"),
    lambda: daybook.getAllTradeDays(market="A"), lambda: daybook.getAllTradeDays("FUND"),
    lambda: daybook.getAllTradeDays(None), lambda: daybook.getAllTradeDays("STKFUS"),
])
def test_every_market_shares_the_calendar(calendar, call):
    assert call() == calendar


def test_market_table():
    assert list(daybook.Market_Calendar_API) == [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]
    assert set(map(id, daybook.Market_Calendar_API.values())) == {id(studydesk.get_all_trade_days)}
    with pytest.raises(KeyError):
        daybook.getAllTradeDays("a")
    with pytest.raises(KeyError):
        daybook.judgeTradeDay(T("2024-01-03"), "stock")


def test_the_calendar_is_fetched_once_per_argument_list(calendar, monkeypatch):
    fetched = []

    def counting():
        fetched.append(1)
        return studydesk.get_all_trade_days()

    monkeypatch.setitem(daybook.Market_Calendar_API, "A", counting)
    for _ in range(3):
        daybook.getAllTradeDays()
        daybook.getAllTradeDays("A")
        daybook.getAllTradeDays(market="A")
        daybook.getDateCount(T("2024-01-05"), 3)
    assert len(fetched) == 3
    raw = daybook.getRawTradeDays()
    assert isinstance(raw, pd.DatetimeIndex) and list(raw) == list(studydesk.get_all_trade_days())
    assert raw is not daybook.getRawTradeDays()
    assert len(fetched) == 4


def test_failing_calendar_caches_nothing(calendar, monkeypatch):
    answers = [RuntimeError("down"), studydesk.get_all_trade_days()]

    def flaky():
        answer = answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setitem(daybook.Market_Calendar_API, "METAL", flaky)
    with pytest.raises(RuntimeError):
        daybook.getAllTradeDays("METAL")
    assert daybook.getAllTradeDays("METAL") == calendar


@pytest.mark.parametrize("when, prev, nxt", [
    (T("2023-12-29"), T("2024-01-02"), T("2024-01-02")),      # before the first entry
    (T("2024-01-02"), T("2024-01-02"), T("2024-01-03")),
    (T("2024-01-03"), T("2024-01-02"), T("2024-01-04")),      # an entry itself: the one before
    (T("2024-01-03 14:00"), T("2024-01-03"), T("2024-01-04")),  # later that day: the day itself
    (T("2024-01-06"), T("2024-01-05"), T("2024-01-08")),      # a Saturday
    (T("2024-02-12"), T("2024-02-08"), T("2024-02-19")),      # inside the holiday
])
def test_prev_and_next_trade_day(calendar, when, prev, nxt):
    entries = studydesk.get_all_trade_days()
    for got, expected in ((daybook.prev_trade_day(when), prev),
                          (daybook.next_trade_day(myTime=when, market="FUTURES"), nxt)):
        entry = entries[entries.get_loc(expected)]                  # the calendar's own entry
        assert got == entry and type(got) is type(entry) and got.unit == entry.unit


def test_next_trade_day_after_the_last_entry(calendar):
    with pytest.raises(IndexError):
        daybook.next_trade_day(T("2024-02-29"))


@pytest.fixture
def now(monkeypatch):
    """The current local time of the helpers, set by hand."""
    clock = types.SimpleNamespace(value=datetime.datetime(2024, 1, 3, 10, 0))

    class FixedNow(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return clock.value

    monkeypatch.setattr(daybook, "datetime", types.SimpleNamespace(datetime=FixedNow))
    return clock


@pytest.mark.parametrize("when, trades", [
    (T("2024-01-03"), True), (T("2024-01-06"), False), (T("2024-01-01"), False), (T("2024-02-14"), False),
    (datetime.date(2024, 2, 19), True), (T("2025-01-02"), False),
])
def test_judge_trade_day(calendar, when, trades):
    assert daybook.judgeTradeDay(when) is trades


def test_judge_and_open_use_the_current_time(calendar, now):
    assert daybook.judgeTradeDay() is True and daybook.judgeTradeDay(None) is True
    assert daybook.isMarketOpen() is True
    now.value = datetime.datetime(2024, 1, 3, 9, 0)
    assert daybook.isMarketOpen() is False
    now.value = datetime.datetime(2024, 1, 6, 10, 0)
    assert daybook.judgeTradeDay() is False and daybook.isMarketOpen(None) is False
    assert daybook.getLastTradeDay() == "20240105"


@pytest.mark.parametrize("when, is_open", [
    (datetime.datetime(2024, 1, 3, 9, 29), False), (datetime.datetime(2024, 1, 3, 9, 30), True),
    (datetime.datetime(2024, 1, 3, 23, 59), True), (datetime.datetime(2024, 1, 6, 10, 0), False),
    (datetime.date(2024, 1, 3), False),                 # no time of day: "0000"
])
def test_is_market_open(calendar, when, is_open):
    assert daybook.isMarketOpen(when) is is_open


@pytest.mark.parametrize("when, answer", [
    (T("2024-01-04"), "20240103"), (T("2024-01-08"), "20240105"), (T("2024-01-06"), "20240105"),
    (T("2024-02-19"), "20240208"), (T("2024-02-12"), "20240208"),
    (T("2024-01-02"), "20240102"), (T("2023-06-01"), "20240102"),      # on or before the first day
    (T("2024-06-01"), "20240229"),                                      # after the last day
])
def test_last_trade_day(calendar, when, answer):
    assert daybook.getLastTradeDay(when) == answer


@pytest.mark.parametrize("start, end, answer", [
    (T("2024-01-03"), T("2024-01-05"), ["20240103", "20240104", "20240105"]),
    (T("2024-01-06"), T("2024-01-14"), ["20240108", "20240109", "20240110", "20240111", "20240112"]),
    (T("2024-02-08"), T("2024-02-19"), ["20240208", "20240219"]),
    (T("2024-01-05"), T("2024-01-03"), []),
    (T("2024-01-06"), T("2024-01-06"), []),
    (T("2024-01-03"), T("2024-01-03"), ["20240103"]),
    (T("2023-12-30"), T("2024-01-03"), ["20240102", "20240103"]),
    (T("2024-02-28"), T("2024-03-31"), ["20240228", "20240229"]),
])
def test_date_range(calendar, start, end, answer):
    assert daybook.getDateRange(start, end) == answer


@pytest.mark.parametrize("start, count, answer", [
    (T("2024-01-03"), 1, ["20240103"]), (T("2024-01-03"), -1, ["20240103"]),
    (T("2024-01-06"), 1, ["20240108"]), (T("2024-01-06"), -1, ["20240105"]),
    (T("2024-01-03"), 0, []), (T("2024-01-06"), 0, []),
    (T("2024-02-07"), 3, ["20240207", "20240208", "20240219"]),
    (T("2024-02-12"), -2, ["20240207", "20240208"]),
    (T("2024-02-27"), 5, ["20240227", "20240228", "20240229"]),          # only the days that exist
    (T("2024-01-03"), -5, ["20240102", "20240103"]),                     # going back past the first day
])
def test_date_count(calendar, start, count, answer):
    got = daybook.getDateCount(start, count)
    assert got == answer and type(got) is list and all(type(day) is str for day in got)


@pytest.mark.parametrize("count", [0.0, 2.0, "1"])
def test_date_count_is_an_integer(calendar, count):
    with pytest.raises(TypeError):
        daybook.getDateCount(T("2024-01-03"), count)


def test_the_helpers_agree_with_the_plain_algorithm(calendar):
    dates = pd.date_range("2023-12-25", "2024-03-08")
    for start in dates:
        assert daybook.getLastTradeDay(start) == reference(calendar, start, last=True)
        for count in (-7, -3, -1, 1, 2, 9, 40):
            before = sum(d <= start.strftime("%Y%m%d") for d in calendar)
            if count < 0 and before < -count:
                continue                                # going back past the first day: not defined
            assert daybook.getDateCount(start, count) == reference(calendar, start, count=count), (start, count)
        for end in dates[::6]:
            assert daybook.getDateRange(start, end) == reference(calendar, start, end=end), (start, end)


@pytest.mark.parametrize("call", [
    lambda: daybook.judgeTradeDay("20240103"), lambda: daybook.isMarketOpen("20240103"),
    lambda: daybook.getLastTradeDay("20240103"), lambda: daybook.getDateRange("20240103", T("2024-01-05")),
    lambda: daybook.getDateCount("20240103", 2),
])
def test_texts_are_not_times(calendar, call):
    with pytest.raises(AttributeError):
        call()


def test_wrong_arguments(calendar):
    with pytest.raises(TypeError):
        daybook.getDateCount(T("2024-01-03"))
    with pytest.raises(TypeError):
        daybook.getDateRange(T("2024-01-03"), T("2024-01-04"), "A", "B")
    with pytest.raises(TypeError):
        daybook.getAllTradeDays(markets="A")


def test_default_calendar_of_the_research_module():
    days = studydesk.get_all_trade_days()
    assert days[0] == T("2005-01-04") and all(d.dayofweek < 5 for d in days[:30])


@pytest.mark.parametrize("calendar_of", [
    lambda: pd.DatetimeIndex(["1999-12-31", "2024-02-29 10:30", "2030-01-02"]),      # times of day are dropped
    lambda: pd.DatetimeIndex(["2024-01-02", "2024-01-03"]).as_unit("s"),
    lambda: pd.DatetimeIndex(np.array(["0999-12-31", "2024-01-02"], dtype="datetime64[s]")),  # a three-digit year
    lambda: pd.DatetimeIndex(["2024-01-02", "2024-01-03"], tz="Asia/Shanghai"),
    lambda: pd.DatetimeIndex(["2024-01-02", None]),
    lambda: pd.Series(pd.to_datetime(["2024-01-02", "2024-01-03"])).dt,
])
def test_day_texts_are_those_strftime_writes(calendar, monkeypatch, calendar_of):
    monkeypatch.setitem(daybook.Market_Calendar_API, "FUND", calendar_of)
    assert daybook.getAllTradeDays("FUND") == list(calendar_of().strftime("%Y%m%d"))
