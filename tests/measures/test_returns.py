"""Yields, benchmark and excess returns, win rates, drawdown, Calmar, Kelly, top-percent
income and the trade statistics."""
import math

import pytest

from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook

nan = float("nan")


def same(a, b):
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return a == pytest.approx(b)


# ---- yield and annualised return -------------------------------------------------------------

def test_yield_and_annual_yield(kit):
    gauge = Gaugebook()
    values = kit.curve([100, 110, 99, 99])
    memo = {}
    assert gauge.calculateAnnualizedReturns(values, measure_dict=memo)[1] == pytest.approx(0.99 ** (250 / 3) - 1)
    assert memo["yield"] == pytest.approx(-0.01) and gauge.calendarDays == 3
    assert gauge.calculateYield(values) == (True, memo["yield"])
    # the count stays 3 for any later curve
    long = kit.curve([100.0] * 250 + [99.0])
    assert gauge.calculateAnnualizedReturns(long)[1] == pytest.approx(0.99 ** (250 / 3) - 1)


def test_a_year_of_trading_days(kit):
    values = kit.curve([1.0] * 250 + [1.1])
    gauge = Gaugebook()
    assert gauge.calculateYield(values)[1] == pytest.approx(0.1)
    assert gauge.calculateAnnualizedReturns(values)[1] == pytest.approx(0.1)


@pytest.mark.parametrize("values, total, annual", [
    ([100], (True, 0.0), (True, 0.0)),
    ([0], None, (True, 0.0)),
    ([], None, (True, 0.0)),
    ([0, 1, 2], None, (False, "getcalculateYield error")),
])
def test_short_or_zero_curves(kit, values, total, annual, warnings):
    gauge = Gaugebook()
    flag, value = gauge.calculateYield(kit.curve(values))
    if total is None:
        assert flag is False and "Error" in value
    else:
        assert (flag, value) == total
    memo = {}
    assert gauge.calculateAnnualizedReturns(kit.curve(values), memo) == annual
    assert ("yield" in memo) is (len(values) > 1 and total is not None)
    assert warnings() == (["getcalculateYield error"] if annual[0] is False else [])


def test_annual_yield_without_a_day_count(kit, warnings):
    memo = {}
    values = [(kit.day(0), 100.0), (kit.day(0), 101.0)]
    assert Gaugebook().calculateAnnualizedReturns(values, memo) == (False, "getTradeDays error")
    assert "yield" in memo and "annual_yield" not in memo
    assert warnings() == ["getTradeDays error"]


def test_annual_yield_from_a_stored_yield(kit):
    gauge = Gaugebook()
    gauge.calendarDays = 250
    assert gauge.calculateAnnualizedReturns(kit.curve([1, 5, 3]), {"yield": 0.2})[1] == pytest.approx(0.2)


@pytest.mark.parametrize("days, expected", [(3, nan), (125, (1 - 2.0) ** 2 - 1)])
def test_losing_more_than_everything(kit, days, expected):
    gauge = Gaugebook()
    gauge.calendarDays = days
    flag, value = gauge.calculateAnnualizedReturns(kit.curve([100.0, -100.0]))
    assert flag is True and same(value, expected)
    assert gauge.batchMeasure(kit.curve([100.0, -100.0]), ["annual_yield"])[1] == {}  # nothing loaded


def test_power_too_large_fails(kit):
    gauge = Gaugebook()
    gauge.calendarDays = 1
    flag, text = gauge.calculateAnnualizedReturns(kit.curve([1.0, 100.0]))
    assert flag is False and "OverflowError" in text


def test_without_memo_nothing_is_kept(kit):
    gauge = Gaugebook()
    values = kit.curve([100, 110, 99, 99])
    assert gauge.calculateAnnualizedReturns(values) == gauge.calculateAnnualizedReturns(values, {})


# ---- benchmark, average and excess returns ---------------------------------------------------------

def test_benchmark_yields(kit):
    gauge = kit.loaded([3000.0, 3150.0, 3300.0])
    gauge.calendarDays = 125
    memo = {}
    assert gauge.calculateBenchAnnuaReturns([], memo)[1] == pytest.approx(1.1 ** 2 - 1)
    assert memo["benchmark_yield"] == pytest.approx(0.1)
    assert gauge.calculateBenchAnnuaReturns([], {"benchmark_yield": 0.05})[1] == pytest.approx(0.1025)


def test_benchmark_of_one_close_or_none(kit, warnings):
    gauge = kit.loaded([3000.0])
    memo = {}
    assert gauge.calculateBenchYield([], memo) == (True, 0.0)
    assert gauge.calculateBenchAnnuaReturns([], memo) == (True, 0.0)
    assert memo == {"benchmark_yield": 0.0, "benchmark_annual_yield": 0.0}
    gauge = Gaugebook()
    flag, text = gauge.calculateBenchYield([])
    assert flag is False and "IndexError" in text
    assert gauge.calculateBenchAnnuaReturns([]) == (True, 0.0)
    assert gauge.calcExceedAnnualYield(kit.curve([1.0, 2.0])) == (False, "getBenchYield error")
    assert warnings() == []


def test_benchmark_starting_at_zero(kit, warnings):
    gauge = Gaugebook()
    gauge.market_price_list = [(kit.day(0), 0.0), (kit.day(1), 10.0)]
    assert gauge.calculateBenchYield([])[0] is False
    assert gauge.calculateBenchAnnuaReturns([]) == (False, "getBenchYield error")
    assert warnings() == ["getBenchYield error"]


@pytest.mark.parametrize("own, bench, days, expected", [
    (0.2, 0.1, 250, 0.1), (0.2, 0.1, 125, 1.1 ** 2 - 1), (-0.5, 0.6, 125, -0.99), (-0.5, 0.6, 100, nan),
])
def test_excess_annual_yield(kit, own, bench, days, expected):
    gauge = Gaugebook()
    gauge.calendarDays = days
    memo = {"yield": own, "benchmark_yield": bench}
    flag, value = gauge.calcExceedAnnualYield(kit.curve([1.0, 2.0]), memo)
    assert flag is True and same(value, expected)


def test_excess_annual_yield_of_one_pair():
    assert Gaugebook().calcExceedAnnualYield([("20240102", 5.0)]) == (True, 0.0)


def test_day_count_failures_of_the_annualising_measures(kit, warnings):
    gauge = kit.loaded([1.0, 2.0])
    gauge.get_all_trade_days = lambda: 1 / 0
    assert gauge.calculateBenchAnnuaReturns([]) == (False, "getTradeDays error")
    assert gauge.calcExceedAnnualYield(kit.curve([1.0, 2.0])) == (False, "getTradeDays error")
    assert warnings() == ["getTradeDays error"]


def test_average_yields(kit):
    gauge = Gaugebook()
    assert gauge.calculateAverageYield(kit.curve([100, 110, 99]))[1] == pytest.approx(0.0)
    flag, value = gauge.calculateAverageYield(kit.curve([5.0]))
    assert flag is True and math.isnan(value)
    assert gauge.calculateAverageYield(kit.curve([0, 1])) == (False, "getShouyiList error")
    gauge.market_ratio_list = [("a", 0.05), ("b", -0.02), ("c", 0.01)]
    assert gauge.calculateAverage_Extra_Yield(kit.curve([100, 110, 99, 99]))[1] == pytest.approx(-0.04 / 3)
    assert gauge.calculateAverage_Extra_Yield(kit.curve([0, 1])) == (False, "get getDeltaShouyiList error")


# ---- win rates ---------------------------------------------------------------------------------

def test_win_rates(kit):
    gauge = Gaugebook()
    assert gauge.calculateWinRate(kit.curve([100, 110, 99, 99, 120]))[1] == pytest.approx(2 / 4.001)
    assert gauge.calculateWinRate(kit.curve([1, 2, 3, 4, 5, 6]))[1] == pytest.approx(5 / 5.001)
    assert gauge.calculateWinRate(kit.curve([1])) == (False, "no shouyi list")
    assert gauge.calculateWinRate([]) == (False, "no shouyi list")
    assert gauge.calculateWinRate(kit.curve([0, 1])) == (False, "getShouyiList error")
    assert gauge.calculateWinRate([], {"win_rate": 0.6}) == (True, 0.6)
    assert gauge.calculateWinRate([], {"RatioList": [1.0, -1.0]})[1] == pytest.approx(1 / 2.001)
    memo = {"DeltaShouyiList": [0.01, -0.02, 0.0, 0.03]}
    assert gauge.calculateBenchmarkWinRate([], memo) == (True, 0.5) and memo["benchmark_win_rate"] == 0.5
    assert gauge.calculateBenchmarkWinRate([], {"DeltaShouyiList": []}) == (False, "no delta shouyi list")
    memo = {}
    assert gauge.calculateBenchmarkWinRate(kit.curve([0, 1]), memo) == (False, "getDeltaShouyiList error")
    assert memo == {}


# ---- drawdown, Calmar, Kelly, top-percent income ------------------------------------------------

@pytest.mark.parametrize("values, expected", [
    ([100, 120, 90, 130, 117], 0.25), ([100], 0.0), ([1, 2, 3], 0.0), ([5.0, nan, 4.0], nan),
])
def test_max_drawdown(kit, values, expected):
    flag, value = Gaugebook().calculateMaxDrawdown(kit.curve(values))
    assert flag is True and same(float(value), expected)


def test_max_drawdown_failures(kit):
    gauge = Gaugebook()
    assert gauge.calculateMaxDrawdown([])[0] is False
    assert gauge.calculateMaxDrawdown(kit.curve([0.0, 1.0]))[0] is False  # a peak of zero
    assert gauge.calculateMaxDrawdown(kit.curve([1]), {"max_drawdown": "kept"}) == (True, "kept")


def test_calmar_ratio(kit, warnings):
    gauge = Gaugebook()
    rising = kit.curve([1.0, 2.0, 3.0])
    flag, value = gauge.calculateCalmarRatio(rising)
    assert flag is True and value == float("inf")
    flat = kit.curve([1.0, 1.0, 1.0])
    assert math.isnan(gauge.calculateCalmarRatio(flat)[1])
    memo = {"max_drawdown": 0.5, "annual_yield": 0.2}
    assert gauge.calculateCalmarRatio([], memo)[1] == pytest.approx(0.4)
    assert gauge.calculateCalmarRatio(kit.curve([0, 1])) == (False, "calculateAnnualizedReturns error")
    memo = {"annual_yield": 0.1}
    assert gauge.calculateCalmarRatio([], memo) == (False, "calculateMaxDrawdown error")
    assert warnings() == ["getcalculateYield error", "calculateAnnualizedReturns error", "calculateMaxDrawdown error"]


def test_kelly_score(kit, warnings):
    gauge = Gaugebook()
    memo = {"win_rate": 0.55, "average_win_loss_ratio": 1.2}
    assert gauge.calculateKellyScore([], memo)[1] == pytest.approx(0.55 - 0.45 / 1.2)
    memo = {"win_rate": 0.55, "average_win_loss_ratio": 0}
    assert gauge.calculateKellyScore([], memo) == (False, None) and "kelly_score" not in memo
    assert gauge.calculateKellyScore(kit.curve([1])) == (False, "calculateWinRate error")
    assert warnings() == ["calculateWinRate error"]


DAILY = [0.02, -0.01, 0.03, 0.0, -0.04, 0.01, 0.05, -0.02]


@pytest.mark.parametrize("ratios, percent, expected", [
    (DAILY, 0.05, 0.05 * 100 / 0.11), (DAILY, -0.5, 100.0), (DAILY, 0, 0.04 * 100 / 0.07),
    ([0.01] * 19 + [0.02], 0.05, 0.03 * 100 / 0.21), ([0.01, 0.02], 1.5, 100.0),
])
def test_top_percent_income(ratios, percent, expected):
    flag, value = Gaugebook().calculateTopPercentIncomeRatio([], percent, {"RatioList": ratios})
    assert flag is True and value == pytest.approx(expected)


def test_top_percent_income_failures_and_keys(kit, warnings):
    gauge = Gaugebook()
    assert gauge.calculateTopPercentIncomeRatio([], measure_dict={"RatioList": [-0.1, 0.0]}) == (
        False, "No Trade list")
    memo = {"RatioList": DAILY, "top5Win_ratio": 7.0}
    assert gauge.calculateTopPercentIncomeRatio([], 0.05, memo) == (True, 7.0)
    gauge.calculateTopPercentIncomeRatio([], -0.5, memo)
    assert memo["Low5WinRatio"] == 100.0 and memo["top5Win_ratio"] == 7.0 and memo["RatioList"] == DAILY
    assert gauge.calculateTopPercentIncomeRatio(kit.curve([0, 1])) == (False, "getShouyiList error")
    assert warnings() == ["getShouyiList error"]


@pytest.mark.parametrize("backtest, expected", [
    ({"maxIncome": 0.05, "averageProfitYield": 0.01, "profitTimes": 10}, (True, 50.0)),
    ({"maxIncome": 0.05, "averageProfitYield": 0.01, "profitTimes": 0}, (False, None)),
    ({"averageProfitYield": 0.01, "profitTimes": 3}, (False, None)),
    ({"maxIncome": "x", "averageProfitYield": 0.01, "profitTimes": 3}, (False, None)),
])
def test_largest_gain_ratio(backtest, expected):
    flag, value = Gaugebook().maxIncomeRatio(backtest)
    assert (flag, value if value is None else pytest.approx(value)) == expected


def test_largest_loss_ratio():
    backtest = {"minIncome": -0.04, "averageLoseYield": -0.02, "lossesTimes": 4}
    assert Gaugebook().minIncomeRatio(backtest)[1] == pytest.approx(50.0)
    assert Gaugebook().minIncomeRatio({}) == (False, None)


# ---- trade statistics --------------------------------------------------------------------------

STATISTICS = ["calculateWinTimes", "calculateLossTimes", "calculateTradeTimes", "calculateAssetWinLossRatio",
              "calculateAverageWinYield", "calculateAverageLossYield", "calculateAverageWinLossRatio"]


@pytest.mark.parametrize("values, expected", [
    ([100, 110, 99, 99], [1, 2, 3, 10 / 11.001, 0.1, -0.05, 0.1 / 0.050001]),
    ([5.0] * 4, [0, 3, 3, 0.0, nan, 0.0, nan]),
    ([1.0, 2.0, 4.0], [2, 0, 2, 3000.0, 1.0, nan, nan]),
    ([7.0], [0, 0, 0, 0.0, nan, nan, nan]),
    ([], [0, 0, -1, 0.0, nan, nan, nan]),
    ([1.0, nan, 2.0], [0, 0, 2, 0.0, nan, nan, nan]),
])
def test_trade_statistics(kit, values, expected):
    gauge = Gaugebook()
    memo = {}
    for name, want in zip(STATISTICS, expected):
        flag, value = getattr(gauge, name)(kit.curve(values), measure_dict=memo)
        assert flag is True and same(value, want), name
        if name in ("calculateWinTimes", "calculateLossTimes", "calculateTradeTimes"):
            assert type(value) is int
        assert getattr(gauge, name)(kit.curve(values)) == (flag, value) or math.isnan(value)


def test_trade_statistics_from_the_memo(kit):
    gauge = Gaugebook()
    assert gauge.calculateWinTimes(kit.curve([1, 2]), {"win_times": 7}) == (True, 7)
    memo = {"average_win_yield": 0.02, "average_loss_yield": -0.01}
    assert gauge.calculateAverageWinLossRatio(kit.curve([0, 1]), memo)[1] == pytest.approx(0.02 / 0.010001)


def test_trade_statistics_of_a_failing_series(kit, warnings):
    gauge = Gaugebook()
    for name in ["calculateAverageWinYield", "calculateAverageLossYield"]:
        assert getattr(gauge, name)(kit.curve([0, 1])) == (False, "getShouyiList error")
    assert gauge.calculateAverageWinLossRatio(kit.curve([0, 1])) == (False, "calculateAverageWinYield error")
    assert gauge.calculateTradeTimes(kit.curve([0, 1])) == (True, 1)
    assert gauge.calculateWinTimes([("a", 1), ("b", "x")]) == (False, "getShouyiList error")
    assert warnings() == ["getShouyiList error"] * 3 + ["calculateAverageWinYield error", "getShouyiList error"]
