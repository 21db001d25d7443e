"""Numbers follow the rules of the Python arithmetic the measures are written in: Python
floats raise on a division by zero or a power too large, numpy scalars give infinities
and NaN, and numpy's reductions give numpy's own results."""
import math

import numpy as np
import pytest

from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook


def test_zero_value_in_a_curve(kit):
    gauge = Gaugebook()
    flag, text = gauge.getShouyiList(kit.curve([0.0, 5.0, 6.0]))
    assert flag is False and "ZeroDivisionError" in text
    flag, ratios = gauge.getShouyiList(kit.curve([np.float64(0.0), np.float64(5.0), np.float64(6.0)]))
    assert flag is True and ratios[0] == float("inf") and ratios[1] == pytest.approx(0.2)
    flag, value = gauge.calculateMaxDrawdown(kit.curve([np.float64(0.0), np.float64(0.0)]))
    assert flag is True and math.isnan(value)
    assert gauge.calculateMaxDrawdown(kit.curve([0.0, 0.0]))[0] is False


def test_drawdown_of_zero_divides_as_numpy_does(kit):
    gauge = Gaugebook()
    rising = kit.curve([1.0, 2.0])
    memo = {}
    assert gauge.calculateCalmarRatio(rising, memo)[1] == float("inf")
    assert type(memo["max_drawdown"]) is np.float64
    flag, text = gauge.calculateCalmarRatio(rising, {"max_drawdown": 0.0})
    assert flag is False and "ZeroDivisionError" in text


def test_stored_yield_of_numpy_kind(kit):
    gauge = Gaugebook()
    gauge.calendarDays = 1
    assert gauge.calculateAnnualizedReturns(kit.curve([1, 2]), {"yield": 1e300})[0] is False
    flag, value = gauge.calculateAnnualizedReturns(kit.curve([1, 2]), {"yield": np.float64(1e300)})
    assert flag is True and value == float("inf")
    gauge.calendarDays = 3
    flag, value = gauge.calculateAnnualizedReturns(kit.curve([1, 2]), {"yield": np.float64(-2.0)})
    assert flag is True and math.isnan(value)


def test_result_kinds(kit):
    gauge = kit.loaded([100.0, 101.0, 99.0, 102.0])
    values = kit.curve([10.0, 10.5, 10.2, 10.8])
    kinds = {"calculateMaxDrawdown": np.float64, "calculateBeta": np.float64, "calculateStandard": np.float64,
             "calculateAverageYield": np.float64, "calculateMaxVolatility": np.float64,
             "calculateInformationRatio": np.float64, "calculateVolatility": float, "calculateSharpeRatio": float,
             "calculateWinRate": float, "calculateDownsideRisk": float, "calculateYield": float,
             "calculateWinTimes": int, "calculateTradeTimes": int}
    for name, kind in kinds.items():
        flag, value = getattr(gauge, name)(values)
        assert flag is True and type(value) is kind, name


@pytest.mark.parametrize("kind", [float, np.float64])
def test_daily_changes_keep_the_kind_of_the_values(kit, kind):
    gauge = kit.loaded([100.0, 101.0, 99.0, 102.0])
    values = kit.curve([kind(v) for v in (10.0, 10.5, 10.2, 10.8)])
    for ratio in (True, False):
        flag, changes = gauge.getShouyiList(values, ratio)
        assert flag is True and [type(x) for x in changes] == [kind] * 3
    flag, rebuilt = gauge.getDeltaValueList(values)
    assert flag is True and [type(value) for _, value in rebuilt] == [kind] * 4
    for name in ("calculateAssetWinLossRatio", "calculateTopPercentIncomeRatio"):
        flag, value = getattr(gauge, name)(values)
        assert flag is True and type(value) is kind, name
    assert type(gauge.calculateTopPercentIncomeRatio(values, -0.5)[1]) is kind


@pytest.mark.parametrize("n", [1, 7, 8, 100, 129, 1000, 8193, 20000])
def test_reductions_agree_with_numpy_to_the_bit(n):
    rnd = np.random.default_rng(n)
    excess = list(rnd.normal(0, 0.01, n) * 10.0 ** rnd.integers(-3, 3, n))
    memo = {"DeltaShouyiList": excess, "RatioList": excess}
    gauge = Gaugebook()
    assert gauge.calculateStandard([], dict(memo))[1] == np.std(excess)
    assert gauge.calculateAverageYield([], dict(memo))[1] == np.mean(excess)
    gains = [x for x in excess if x > 0]
    if gains:
        assert gauge.calculateAverageWinYield([], dict(memo))[1] == np.mean(gains)
