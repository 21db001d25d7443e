"""Index loading, switching the current index, aligning curves, reading a backtest result's
curve and the simulated benchmark curve."""
import datetime

import pandas as pd
import pytest

from orvana.mod.quillon.modules.vxcelery_utils import Gaugebook as module
from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook


class Recorder(object):
    """A price function that answers given frames and keeps its calls."""

    def __init__(self, frames):
        self.frames, self.calls = frames, []

    def __call__(self, symbol, **kwargs):
        self.calls.append((symbol, kwargs))
        return self.frames[symbol]


def frame(closes, days):
    return pd.DataFrame({"close": closes}, index=pd.DatetimeIndex(days))


def test_load_builds_the_current_index(kit):
    gauge = kit.loaded([10.0, 11.0, 9.9])
    d1, d2, d3 = kit.day(0), kit.day(1), kit.day(2)
    assert gauge.index_code_list == [kit.index]
    assert gauge.date_list == [d1, d2, d3]
    assert gauge.market_price_list == [(d1, 10.0), (d2, 11.0), (d3, 9.9)]
    assert gauge.market_price_dict == {d1: 10.0, d2: 11.0, d3: 9.9}
    assert [d for d, _ in gauge.market_ratio_list] == [d2, d3]
    assert [r for _, r in gauge.market_ratio_list] == pytest.approx([0.1, -0.1])
    assert gauge.market_ratio_dict == dict(gauge.market_ratio_list)
    assert gauge.market_value_list == []
    # the current objects are the stored ones
    assert gauge.date_list is gauge.date_list_dict[kit.index]
    assert gauge.market_ratio_list is gauge.market_ratio_list_dict[kit.index]
    assert gauge.getBenchMarkPriceList() is gauge.market_price_list
    assert gauge.getBenchMarkRatioList() is gauge.market_ratio_list
    assert gauge.getRiskFreeRate("x", "y") == (True, 0.0325)


@pytest.mark.parametrize("code", [None, "", []])
def test_load_without_code_takes_the_default_index(kit, code):
    kit.set_closes([1.0, 2.0])
    gauge = Gaugebook()
    assert gauge.load(kit.day(0), kit.day(1), code) == (True, "load ok")
    assert gauge.index_code_list == ["000300.SH"]


def test_load_of_two_codes_keeps_the_callers_list(kit):
    kit.set_closes([1.0, 2.0, 4.0], code="A")
    kit.set_closes([5.0, 4.0, 2.0], code="B")
    gauge = Gaugebook()
    codes = ["A", "B"]
    assert gauge.load(kit.day(0), kit.day(2), codes) == (True, "load ok")
    assert gauge.index_code_list is codes
    assert gauge.market_price_list[0] == (kit.day(0), 5.0)
    assert gauge.checkAndPreIndexOk("A") is True
    assert gauge.getBenchMarkPriceList() is gauge.market_price_list_dict["A"]
    assert gauge.market_price_list[0] == (kit.day(0), 1.0)
    # a second load drops the stores of the first
    assert gauge.load(kit.day(0), kit.day(2), "B") == (True, "load ok")
    assert list(gauge.date_list_dict) == ["B"] and gauge.checkAndPreIndexOk("A") is False


def test_days_that_do_not_trade_are_dropped(kit):
    saturday = pd.Timestamp(kit.days[2]) + pd.Timedelta(days=(5 - kit.days[2].weekday()) % 7)
    days = [kit.days[0], kit.days[1], saturday, kit.days[10]]
    kit.set_closes([10.0, 12.0, 99.0, 6.0], days=sorted(days))
    gauge = Gaugebook()
    assert gauge.load(kit.day(0), kit.day(10), kit.index)[0] is True
    assert gauge.date_list == [kit.day(0), kit.day(1), kit.day(10)]
    assert saturday.strftime("%Y%m%d") not in gauge.market_price_dict
    assert gauge.market_ratio_list == [(kit.day(1), 0.2), (kit.day(10), -0.5)]


def test_single_close(kit):
    gauge = kit.loaded([3000.0])
    assert gauge.date_list == [kit.day(0)] and gauge.market_price_list == [(kit.day(0), 3000.0)]
    assert gauge.market_ratio_list == [] and gauge.market_ratio_dict == {}


def test_second_code_without_closes_ends_the_load(kit):
    kit.set_closes([1.0, 2.0], code="A")
    gauge = Gaugebook()
    gauge.risk_free_rate = 0.01
    assert gauge.load(kit.day(0), kit.day(1), ["A", "B"]) == (False, "getTargetIndexDateData wrong code:B")
    assert gauge.checkAndPreIndexOk("A") is True and gauge.checkAndPreIndexOk("B") is False
    assert gauge.risk_free_rate == 0.01


def test_close_series_with_error_label(kit):
    gauge = Gaugebook()
    gauge.get_index_price = lambda *a, **k: pd.Series({"error_msg": 1.0})
    assert gauge.load(kit.day(0), kit.day(1), "X") == (False, "getTargetIndexDateData wrong code:X")


def test_adjustment_follows_the_end_date(kit, monkeypatch):
    recorder = Recorder({"A": frame([1.0, 2.0], kit.days[:2])})
    gauge = Gaugebook()
    gauge.hq_api = recorder
    gauge.load(kit.day(0), kit.day(1), "A")
    assert recorder.calls == [("A", {"start_date": kit.day(0), "end_date": kit.day(1), "fields": ["close"],
                                     "fq": "post"})]

    class Today(datetime.date):
        @classmethod
        def today(cls):
            return datetime.date(2024, 1, 3)

    monkeypatch.setattr(module, "datetime", type("clock", (), {"date": Today}))
    gauge.load(kit.day(0), "20240103", "A")
    gauge.load(kit.day(0), kit.day(1), "A")
    assert [kwargs["fq"] for _, kwargs in recorder.calls[1:]] == [None, None]


def test_failures_are_logged_and_returned(kit, warnings):
    gauge = Gaugebook()

    def broken(*args, **kwargs):
        raise RuntimeError("price source down")

    gauge.hq_api = broken
    flag, text = gauge.load(kit.day(0), kit.day(1), "A")
    assert flag is False and "RuntimeError: price source down" in text
    assert warnings() == [text]
    flag, text = gauge.load(kit.day(0), "not a date", "A")
    assert flag is False and text in warnings()


def test_risk_free_rate_failure_is_warned(kit, warnings):
    class Failing(Gaugebook):
        def getRiskFreeRate(self, start_date, end_date):
            return False, "down"

    kit.set_closes([1.0, 2.0])
    gauge = Failing()
    gauge.risk_free_rate = 0.02
    assert gauge.load(kit.day(0), kit.day(1)) == (True, "load ok")
    assert warnings() == ["getRiskFreeRate error"] and gauge.risk_free_rate == 0.02


def test_hooks_of_a_subclass_are_used(kit):
    class Local(Gaugebook):
        def get_index_price(self, symbol, start_date, end_date):
            self.asked = (symbol, start_date, end_date)
            return pd.Series([1.0, 2.0, 3.0], index=pd.DatetimeIndex(kit.days[:3]))

        def get_all_trade_days(self):
            return [kit.day(0), kit.day(2)]

    gauge = Local()
    assert gauge.load("s", kit.day(2), "Z") == (True, "load ok")
    assert gauge.asked == ("Z", "s", kit.day(2))
    assert gauge.date_list == [kit.day(0), kit.day(2)] and gauge.market_ratio_list == [(kit.day(2), 2.0)]
    assert gauge.countCalendarDays(kit.day(0), kit.day(2)) == (True, 1)


def test_base_hooks(kit):
    gauge = Gaugebook()
    days = gauge.get_all_trade_days()
    assert days == kit.texts and days is not gauge.get_all_trade_days()
    gauge.hq_api = Recorder({"E": pd.DataFrame({"close": []})})
    empty = gauge.get_index_price("E", "a", "b")
    assert isinstance(empty, pd.Series) and len(empty) == 0


def test_closes_on_an_index_of_other_kinds(kit):
    """Closes labelled by dates of another kind, or integers, are walked through items()."""
    gauge = Gaugebook()
    gauge.get_index_price = lambda *a, **k: pd.Series([10, 20], index=[kit.days[0].date(), kit.days[1].date()])
    assert gauge.load(kit.day(0), kit.day(1), "I")[0] is True
    assert gauge.market_price_list == [(kit.day(0), 10), (kit.day(1), 20)]
    assert gauge.market_ratio_list == [(kit.day(1), 1.0)]


def test_zero_close_fails_the_load(kit):
    kit.set_closes([0.0, 2.0])
    flag, text = Gaugebook().load(kit.day(0), kit.day(1))
    assert flag is False and "ZeroDivisionError" in text


def test_raw_load(kit):
    gauge = Gaugebook()
    assert gauge.raw_load("X") == (True, "load ok")
    assert gauge.calculate_no_index is True and gauge.index_code_list == ["X"]
    assert gauge.checkAndPreIndexOk("X") is True and gauge.date_list == [] and gauge.market_price_list == []
    loaded = kit.loaded([1.0, 2.0])
    assert loaded.raw_load() == (True, "load ok")
    assert loaded.date_list_dict["000300.SH"] is loaded.date_list


# ---- aligning a curve ----------------------------------------------------------------------------

def test_curve_on_the_index_days_is_used_as_it_is(kit):
    gauge = kit.loaded([1.0, 2.0, 3.0])
    values = [(kit.day(2), 5.0), (kit.day(0), 3.0), (kit.day(1), 4.0)]
    before = gauge.market_price_list
    assert gauge.modValueList(values) is values and gauge.market_price_list is before


def test_curve_starting_before_the_index(kit):
    gauge = kit.loaded([1.0, 2.0, 3.0], start=1)
    values = kit.curve([9.0, 10.0, 11.0, 12.0])
    stored = gauge.market_price_list
    aligned = gauge.modValueList(values)
    assert aligned == values[1:]
    assert gauge.market_price_list == stored and gauge.market_price_list is not stored
    assert gauge.date_list == [kit.day(1), kit.day(2), kit.day(3)]


def test_index_day_missing_from_the_curve(kit):
    gauge = kit.loaded([1.0, 2.0, 4.0])
    aligned = gauge.modValueList([(kit.day(0), 5.0), (kit.day(2), 6.0)])
    assert aligned == [(kit.day(0), 5.0), (kit.day(2), 6.0)]
    assert gauge.date_list == [kit.day(0), kit.day(2)]
    assert gauge.market_ratio_list == [(kit.day(2), 1.0)]  # the ratio against the day filtered out
    assert kit.day(1) in gauge.market_price_dict and kit.day(1) in gauge.market_ratio_dict
    # the next check brings the full lists back
    gauge.checkAndPreIndexOk(kit.index)
    assert len(gauge.date_list) == 3


def test_repeated_day_is_kept(kit):
    gauge = kit.loaded([1.0, 2.0])
    values = [(kit.day(0), 1.0), (kit.day(1), 2.0), (kit.day(1), 3.0)]
    aligned = gauge.modValueList(values)
    assert aligned == values and aligned is not values


@pytest.mark.parametrize("values, index_days, same", [
    ([], [], True),
    ([], ["20240102"], False),
])
def test_empty_curves(kit, values, index_days, same):
    gauge = Gaugebook()
    gauge.date_list = list(index_days)
    aligned = gauge.modValueList(values)
    assert (aligned is values) is same
    assert aligned == [] and gauge.date_list == []


def test_no_index_mode_never_aligns(kit):
    gauge = kit.loaded([1.0, 2.0])
    gauge.calculate_no_index = True
    values = [("x", 1.0)]
    assert gauge.modValueList(values) is values and len(gauge.date_list) == 2


def test_filter_item_list():
    gauge = Gaugebook()
    assert gauge.filterItemList([("a", 1), ["b", 2], ("a", 3)], {"a"}) == [("a", 1), ("a", 3)]
    with pytest.raises(ValueError):
        gauge.filterItemList([("a", 1, 2)], {"a"})


# ---- curves from a backtest result -----------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("20240102;100.5,20240103;101", [("20240102", 100.5), ("20240103", 101.0)]),
    ("", []),
    ("20240102;100.5,", [("20240102", 100.5)]),
    (",,20240102; 7 ,", [("20240102", 7.0)]),
])
def test_value_list_from_backtest_json(text, expected):
    assert Gaugebook().getValueListFromBackTestJson({"everydayIncomeStr": text}) == (True, expected)


@pytest.mark.parametrize("backtest", [
    {"everydayIncomeStr": "20240102;1;2"}, {"everydayIncomeStr": "20240102"}, {"everydayIncomeStr": "d;x"},
    {"everydayIncomeStr": " "}, {}, "everydayIncomeStr",
])
def test_value_list_from_bad_backtest_json(backtest, warnings):
    flag, text = Gaugebook().getValueListFromBackTestJson(backtest)
    assert flag is False and "Error" in text and warnings() == []


# ---- simulated benchmark curve ------------------------------------------------------------------

def test_simulated_benchmark(kit, warnings):
    gauge = kit.loaded([100.0, 150.0, 75.0])
    flag, curves = gauge.simulateBenchMark(200.0, buy_commission=0.01, sell_commission=0.02)
    assert flag is True and list(curves) == [kit.index]
    curve = curves[kit.index]
    assert [d for d, _ in curve] == [kit.day(0), kit.day(1), kit.day(2)]
    assert [v for _, v in curve] == pytest.approx([200.0, 297.0, 145.53])
    assert gauge.getAllBenchMarkValueList() is curves and gauge.getBenchMarkValueList() is curve
    again = gauge.simulateBenchMark(100.0, 0, 0)[1]
    assert again is not curves and curves[kit.index][-1][1] == pytest.approx(145.53)
    assert again[kit.index][-1][1] == pytest.approx(75.0)


def test_simulated_benchmark_edges(kit, warnings):
    gauge = kit.loaded([100.0])
    assert gauge.simulateBenchMark(sell_commission=0.5)[1][kit.index] == [(kit.day(0), 50000.0)]
    gauge.index_code_list = ["missing"]
    previous = gauge.market_value_list
    assert gauge.simulateBenchMark() == (True, {})
    assert gauge.market_value_list is previous
    assert warnings("INFO") == ["prepare index not ok,code:missing"]
    gauge = kit.loaded([100.0, 101.0])
    flag, text = gauge.simulateBenchMark(buy_commission="x")
    assert flag is False and "TypeError" in text
    assert gauge.market_value_list == [(kit.day(0), 100000.0)]
