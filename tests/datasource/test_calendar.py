"""The trading calendar over the Shanghai trading days of the sample, and trading minutes."""
import datetime

import numpy as np
import pandas as pd
import pytest

T = pd.Timestamp


def test_calendar(feed):
    calendar = feed.get_trading_calendar()
    assert isinstance(calendar, pd.DatetimeIndex) and calendar.is_monotonic_increasing
    assert calendar[0] == T("2005-01-04")
    assert T("2024-02-08") in calendar and T("2024-02-09") not in calendar     # spring festival
    assert T("2024-10-01") not in calendar and T("2024-10-08") in calendar     # national day
    nano = feed.trading_calendar_nano
    assert nano.dtype == np.int64 and nano.tolist() == calendar.asi8.tolist()
    assert vars(feed)["trading_calendar_nano"] is nano is feed.trading_calendar_nano


@pytest.mark.parametrize("day, before, after", [
    ("2024-02-19", "2024-02-08", "2024-02-20"),          # the holiday week is stepped over
    ("2024-02-12 23:00", "2024-02-08", "2024-02-19"),    # a non-trading day; the time plays no part
    (datetime.date(2024, 6, 3), "2024-05-31", "2024-06-04"),
    (datetime.datetime(2024, 6, 3, 23, 0), "2024-05-31", "2024-06-04"),
    ("2005-01-04", None, "2005-01-05"),                  # the first calendar date
    ("1999-01-01", None, "2005-01-04"),
    ("2026-12-31", "2026-12-30", None),                  # the last one
    ("2200-01-01", "2026-12-31", None),
])
def test_trading_dates_before_and_after(feed, day, before, after):
    found = feed.get_pre_trade_date(T(day) if isinstance(day, str) else day)
    assert found == (before and T(before))
    later = feed.get_after_trade_date(trading_dt=T(day) if isinstance(day, str) else day)
    assert later == (after and T(after))
    # the dates the day-by-day walk from midnight finds: Timestamps of microseconds
    assert all(d.unit == "us" for d in (found, later) if d is not None)


@pytest.mark.parametrize("moment, day", [
    ("2024-06-03 10:00", "2024-06-03"),
    ("2024-06-03 20:00:59.999", "2024-06-03"),
    ("2024-06-03 20:01:00", "2024-06-04"),
    ("2024-05-31 21:00", "2024-06-03"),                  # Friday night trades for Monday
    ("2024-06-01 10:00", "2024-06-01"),                  # a Saturday keeps its own date
    ("2024-09-30 21:30", "2024-10-08"),
])
def test_trading_date(feed, moment, day):
    assert feed.get_trading_date(T(moment)) == T(day).date()
    assert feed.get_trading_date(T(moment).to_pydatetime()) == T(day).date()


def test_trading_date_past_the_calendar(feed):
    with pytest.raises(ValueError, match="no trading date after"):
        feed.get_trading_date(T("2026-12-31 21:00"))


def test_available_data_range(feed):
    end = datetime.date(datetime.date.today().year, 12, 31)
    assert feed.available_data_range("1d") == feed.available_data_range("1m") == (datetime.date(2005, 1, 1), end)


@pytest.fixture
def minutes_store(feed, monkeypatch, recorder):
    """minutes_store(times): the stock minute store answers these bar times."""
    def install(times):
        store = recorder(answer=lambda *a: np.array([T(t).value for t in times], dtype=np.int64))
        monkeypatch.setitem(feed._frequncy_bars, "stock_m", store)
        return store
    return install


def minutes_for(feed, day, fill_miss=False):
    return sorted(feed.get_trading_minutes_for(feed.instrument_dict["600000.SH"], day, fill_miss))


def test_trading_minutes_of_the_sample(feed, sample, stored):
    last = sample["days"][1]
    fields, minutes = stored("minute", "600000.SH")
    got = sorted(feed.get_trading_minutes_for(feed.instrument_dict["600000.SH"], last.date()))
    assert len(got) == 240 and got[0] == last + pd.Timedelta("09:31:00") and got[-1] == last + pd.Timedelta("15:00:00")
    fields, minutes = stored("minute_futures", "RB2510")
    got = sorted(feed.get_trading_minutes_for(feed.instrument_dict["RB2510"], last))
    previous = feed.get_pre_trade_date(last)
    assert len(got) == 345 and got[0] == previous + pd.Timedelta("21:01:00")    # the night session before


def test_trading_minute_window(feed, minutes_store):
    store = minutes_store(["2024-06-03 19:59", "2024-06-03 20:00", "2024-06-04 09:31", "2024-06-04 15:30",
                           "2024-06-04 15:31", "2024-06-04 21:01"])
    assert minutes_for(feed, "2024-06-04") == [T("2024-06-03 20:00"), T("2024-06-04 09:31"), T("2024-06-04 15:30")]
    assert store.calls[-1] == ("get_bars", ("600000.SH", T("2024-06-04").value, ["trade_date"]), {})
    minutes_store(["2005-01-03 21:00", "2005-01-04 08:59", "2005-01-04 09:00", "2005-01-04 15:00"])
    assert minutes_for(feed, "2005-01-04") == [T("2005-01-04 09:00"), T("2005-01-04 15:00")]
    minutes_store([])
    assert minutes_for(feed, "2024-06-04") == minutes_for(feed, "2024-06-04", fill_miss=True) == []


def test_missing_minutes_are_filled_from_the_day_before(feed, minutes_store):
    before = ["2024-06-03 09:31", "2024-06-03 10:14", "2024-06-03 10:15", "2024-06-03 15:00", "2024-06-03 15:31"]
    minutes_store(before + ["2024-06-04 09:31", "2024-06-04 10:15"])
    # the day before's minutes from 10:15 (the last stored one) to 15:30, a day later; 10:15 once
    assert minutes_for(feed, "2024-06-04", fill_miss=True) == [
        T("2024-06-04 09:31"), T("2024-06-04 10:15"), T("2024-06-04 15:00")]
    # nothing stored in the window: from 20:00 of the calendar day before the previous trading date
    minutes_store(["2024-06-02 19:59", "2024-06-02 20:00", "2024-06-03 09:31", "2024-06-03 15:30"])
    assert minutes_for(feed, "2024-06-04", fill_miss=True) == [
        T("2024-06-03 20:00"), T("2024-06-04 09:31"), T("2024-06-04 15:30")]
    minutes_store(["2024-06-04 14:00"])
    assert minutes_for(feed, "2024-06-04", True) == minutes_for(feed, "2024-06-04") == [T("2024-06-04 14:00")]
    # the first calendar date has no day before to fill from
    minutes_store(["2005-01-04 09:31"])
    assert minutes_for(feed, "2005-01-04", True) == [T("2005-01-04 09:31")]
    # seconds of the asked time carry into the window's end
    minutes_store(["2024-06-04 15:30:20", "2024-06-04 15:30:40"])
    assert minutes_for(feed, T("2024-06-04 00:00:30")) == [T("2024-06-04 15:30:20")]
