"""Week, month and year intervals up to a reference day."""
import datetime

import pytest


def rows(*triples):
    return [tuple(t) for t in triples]


@pytest.mark.parametrize("function, day, n, expected", [
    ("get_wek_interval", "20180105", 3, rows(("2017-12-18 00:00:00", "2017-12-24 23:59:59", 6),
                                              ("2017-12-25 00:00:00", "2017-12-31 23:59:59", 6),
                                              ("2018-01-01 00:00:00", "2018-01-05 23:59:59", 4))),
    ("get_wek_interval", "20180101", 2, rows(("2017-12-25 00:00:00", "2017-12-31 23:59:59", 6),
                                              ("2018-01-01 00:00:00", "2018-01-01 23:59:59", 0))),
    ("get_wek_interval", "20180107", 2, rows(("2017-12-25 00:00:00", "2017-12-31 23:59:59", 6),
                                              ("2018-01-01 00:00:00", "2018-01-07 23:59:59", 6))),
    ("get_wek_interval", "20180105", 0, rows(("2018-01-01 00:00:00", "2018-01-05 23:59:59", 4))),
    ("get_mon_interval", "20180315", 3, rows(("2018-01-01 00:00:00", "2018-01-31 23:59:59", 30),
                                              ("2018-02-01 00:00:00", "2018-02-28 23:59:59", 27),
                                              ("2018-03-01 00:00:00", "2018-03-15 23:59:59", 14))),
    ("get_mon_interval", "20200215", 4, rows(("2019-11-01 00:00:00", "2019-11-30 23:59:59", 29),
                                              ("2019-12-01 00:00:00", "2019-12-31 23:59:59", 30),
                                              ("2020-01-01 00:00:00", "2020-01-31 23:59:59", 30),
                                              ("2020-02-01 00:00:00", "2020-02-15 23:59:59", 14))),
    ("get_mon_interval", "20200310", 2, rows(("2020-02-01 00:00:00", "2020-02-29 23:59:59", 28),
                                              ("2020-03-01 00:00:00", "2020-03-10 23:59:59", 9))),
    ("get_yea_interval", "20200301", 3, rows(("2018-01-01 00:00:00", "2018-12-31 23:59:59", 364),
                                              ("2019-01-01 00:00:00", "2019-12-31 23:59:59", 364),
                                              ("2020-01-01 00:00:00", "2020-03-01 23:59:59", 60))),
    ("get_yea_interval", "20170620", 2, rows(("2016-01-01 00:00:00", "2016-12-31 23:59:59", 365),
                                              ("2017-01-01 00:00:00", "2017-06-20 23:59:59", 170))),
    # 31 December 2016, a Saturday, alone
    ("get_wek_interval", "20161231", 1, rows(("2016-12-26 00:00:00", "2016-12-31 23:59:59", 5))),
    ("get_mon_interval", "20161231", 1, rows(("2016-12-01 00:00:00", "2016-12-31 23:59:59", 30))),
    ("get_yea_interval", "20161231", 1, rows(("2016-01-01 00:00:00", "2016-12-31 23:59:59", 365))),
    ("get_yea_interval", "20170101", -4, rows(("2017-01-01 00:00:00", "2017-01-01 23:59:59", 0))),
    # February of a century year is a leap month only every 400 years
    ("get_mon_interval", "21000310", 2, rows(("2100-02-01 00:00:00", "2100-02-28 23:59:59", 27),
                                              ("2100-03-01 00:00:00", "2100-03-10 23:59:59", 9))),
    ("get_mon_interval", "19000301", 2, rows(("1900-02-01 00:00:00", "1900-02-28 23:59:59", 27),
                                              ("1900-03-01 00:00:00", "1900-03-01 23:59:59", 0))),
    ("get_mon_interval", "20000310", 2, rows(("2000-02-01 00:00:00", "2000-02-29 23:59:59", 28),
                                              ("2000-03-01 00:00:00", "2000-03-10 23:59:59", 9))),
])
def test_worked_intervals(desk, function, day, n, expected):
    answer = getattr(desk, function)(day, n)
    assert answer == expected
    assert all(type(start) is str and type(count) is int for start, _, count in answer)
    # the time of day after the date plays no part
    assert getattr(desk, function)(day + " 14:35:00", n) == expected


def test_long_month_list(desk):
    months = desk.get_mon_interval("20180115", 14)
    assert len(months) == 14
    assert months[0] == ("2016-12-01 00:00:00", "2016-12-31 23:59:59", 30)
    assert months[-2:] == [("2017-12-01 00:00:00", "2017-12-31 23:59:59", 30),
                           ("2018-01-01 00:00:00", "2018-01-15 23:59:59", 14)]
    # consecutive intervals touch, with no gap and no overlap
    day = datetime.date.fromisoformat
    for intervals in (desk.get_wek_interval("20240110", 60), desk.get_mon_interval("20240110", 30)):
        for (_, end, _), (start, _, _) in zip(intervals, intervals[1:]):
            assert (day(start[:10]) - day(end[:10])).days == 1


def test_early_years_as_the_date_module_writes_them(desk):
    assert desk.get_yea_interval("09990615", 2)[0] == (
        datetime.datetime(998, 1, 1).strftime("%Y-%m-%d %H:%M:%S"),
        datetime.datetime(998, 12, 31, 23, 59, 59).strftime("%Y-%m-%d %H:%M:%S"), 364)


@pytest.mark.parametrize("function, day, n, error, text", [
    ("get_wek_interval", "2018-01-05", 2, ValueError, "does not match format"),
    ("get_mon_interval", "20181335", 2, ValueError, None),
    ("get_yea_interval", 20180105, 2, TypeError, None),
    ("get_wek_interval", "20180105", 2.0, TypeError, None),
    ("get_mon_interval", "20180105", "2", TypeError, None),
    ("get_wek_interval", "00010110", 3, OverflowError, "date value out of range"),
    ("get_mon_interval", "00010215", 3, ValueError, "year 0 is out of range"),
    ("get_yea_interval", "00020615", 3, ValueError, "year 0 is out of range"),
])
def test_errors_are_the_date_modules(desk, function, day, n, error, text):
    with pytest.raises(error) as raised:
        getattr(desk, function)(day, n)
    if text:
        assert text in str(raised.value)


def test_arguments_are_required(desk):
    for function in (desk.get_wek_interval, desk.get_mon_interval, desk.get_yea_interval):
        with pytest.raises(TypeError):
            function("20180105")
