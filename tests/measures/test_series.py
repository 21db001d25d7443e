"""The daily series, the date text helper and the trading-day count."""
import pandas as pd
import pytest

from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook

VALUES = [100, 110, 99, 99]


def test_daily_ratios_and_amounts(kit):
    gauge = Gaugebook()
    memo = {}
    flag, ratios = gauge.getShouyiList(kit.curve(VALUES), measure_dict=memo)
    assert flag is True and ratios == pytest.approx([0.1, -0.1, 0.0])
    flag, amounts = gauge.getShouyiList(kit.curve(VALUES), ratio=False, measure_dict=memo)
    assert amounts == [10, -11, 0] and all(type(a) is int for a in amounts)
    assert memo["RatioList"] is ratios and memo["DetaList"] is amounts
    assert gauge.getShouyiList(kit.curve([1.5, 2.0]), ratio=False)[1] == [0.5]


@pytest.mark.parametrize("values", [[], [100.0]])
def test_short_curves_give_empty_series(kit, values):
    memo = {}
    assert Gaugebook().getShouyiList(kit.curve(values), measure_dict=memo) == (True, [])
    assert memo == {"RatioList": []}


def test_zero_previous_value(kit):
    gauge = Gaugebook()
    memo = {}
    flag, text = gauge.getShouyiList(kit.curve([0, 5]), measure_dict=memo)
    assert flag is False and "ZeroDivisionError" in text and memo == {}
    assert gauge.getShouyiList(kit.curve([0, 5]), ratio=False) == (True, [5])


def test_nan_value_gives_nan_ratios(kit):
    ratios = Gaugebook().getShouyiList(kit.curve([1.0, float("nan"), 2.0]))[1]
    assert all(r != r for r in ratios)


def test_memo_answers_by_its_own_key(kit):
    gauge = Gaugebook()
    memo = {"RatioList": "stored"}
    assert gauge.getShouyiList([("x", "not a number")], measure_dict=memo) == (True, "stored")
    assert gauge.getShouyiList(kit.curve(VALUES), ratio=False, measure_dict=memo) == (True, [10, -11, 0])
    assert list(memo) == ["RatioList", "DetaList"]


def test_entries_must_be_pairs(kit):
    flag, text = Gaugebook().getShouyiList([("a", 1.0, 2.0), ("b", 2.0, 3.0)])
    assert flag is False and "ValueError" in text


def test_excess_ratios_and_curve(kit):
    gauge = Gaugebook()
    gauge.market_ratio_list = [(kit.day(1), 0.05), (kit.day(2), -0.02), (kit.day(3), 0.01)]
    memo = {}
    flag, excess = gauge.getDeltaShouyiList(kit.curve(VALUES), measure_dict=memo)
    assert excess == pytest.approx([0.05, -0.08, -0.01])
    flag, rebuilt = gauge.getDeltaValueList(kit.curve(VALUES), measure_dict=memo)
    values = kit.curve(VALUES)
    assert rebuilt[0] == values[0]
    assert [d for d, _ in rebuilt] == [d for d, _ in values]
    assert [v for _, v in rebuilt] == pytest.approx([100, 105.0, 96.6, 95.634])
    assert list(memo) == ["RatioList", "DeltaShouyiList", "DeltaValueList"]


@pytest.mark.parametrize("index, expected", [
    ([("d", 0.01)], [0.09, -0.11, -0.01]),  # one index ratio applies to every day
    ([("d", 0.01), ("e", 0.02)], None),      # lengths that do not match
])
def test_excess_ratios_by_position(kit, index, expected):
    gauge = Gaugebook()
    gauge.market_ratio_list = index
    flag, value = gauge.getDeltaShouyiList(kit.curve(VALUES))
    if expected is None:
        assert flag is False and "broadcast" in value
    else:
        assert value == pytest.approx(expected)


def test_excess_of_failing_ratios(kit):
    gauge = Gaugebook()
    assert gauge.getDeltaShouyiList(kit.curve([0, 1])) == (False, "getShouyiList error")
    assert gauge.getDeltaValueList(kit.curve([0, 1])) == (False, "get getDeltaShouyiList error")
    # an empty curve against no index ratio finds no first pair
    flag, text = gauge.getDeltaValueList([])
    assert flag is False and "IndexError" in text
    gauge.market_ratio_list = [("d", 1.0), ("e", 1.0)]
    assert gauge.getDeltaValueList([]) == (False, "get getDeltaShouyiList error")


@pytest.mark.parametrize("text, expected", [
    ("20240105", "2024-01-05 00:00:00"),
    ("20240105,anything", "2024-01-05 00:00:00"),
    ("2024", "2024-- 00:00:00"),
    ("2024010599", "2024-01-05 00:00:00"),
])
def test_norm2standar(text, expected):
    assert Gaugebook().norm2standar(text) == expected


def test_norm2standar_needs_text():
    with pytest.raises(AttributeError):
        Gaugebook().norm2standar(20240105)


def test_day_count(kit):
    d = kit.day
    saturday = (pd.Timestamp(kit.days[3]) + pd.Timedelta(days=1)).strftime("%Y%m%d")  # 2023-01-07
    sunday_before = "20230101"
    cases = [((d(0), d(3)), (True, 3)), ((sunday_before, d(0)), (True, 1)), ((d(0), saturday), (True, 4)),
             ((d(1), d(1)), (False, "no trading days")), ((d(3), d(0)), (False, "no trading days"))]
    for dates, expected in cases:
        gauge = Gaugebook()
        assert gauge.countCalendarDays(*dates) == expected
        assert gauge.calendarDays == (expected[1] if expected[0] else None)


def test_day_count_is_kept(kit):
    gauge = Gaugebook()
    assert gauge.countCalendarDays(kit.day(0), kit.day(3)) == (True, 3)
    assert gauge.countCalendarDays(kit.day(0), kit.day(300)) == (True, 3)
    gauge.calendarDays = None  # callers may reset it
    assert gauge.countCalendarDays(kit.day(0), kit.day(300)) == (True, 300)


def test_day_count_over_another_calendar(kit):
    class Odd(Gaugebook):
        def get_all_trade_days(self):
            return [3, 1, 2]

    assert Odd().countCalendarDays(1, 3) == (True, 2)
    flag, text = Odd().countCalendarDays("1", "3")
    assert flag is False and "TypeError" in text
