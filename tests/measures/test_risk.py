"""Deviation, information ratio and tracking error; downside risk and Sortino; beta, alpha
and Treynor with their up- and down-market forms; volatilities, Sharpe and the scores."""
import math

import numpy as np
import pytest

from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook

SQRT_YEAR = 15.811388300841896


def with_index(kit, ratios, start=1):
    """A calculator whose current index has the given daily ratios from the start-th day on."""
    gauge = Gaugebook()
    gauge.market_ratio_list = [(kit.day(start + i), r) for i, r in enumerate(ratios)]
    gauge.market_ratio_dict = dict(gauge.market_ratio_list)
    return gauge


# ---- deviation, information ratio, tracking error ----------------------------------------------

def test_deviation_measures(kit):
    gauge = with_index(kit, [0.05, -0.02, 0.01])
    values = kit.curve([100, 110, 99, 99])
    excess = np.array([0.05, -0.08, -0.01])
    memo = {}
    assert gauge.calculateStandard(values, memo)[1] == pytest.approx(np.std(excess))
    assert list(memo) == ["RatioList", "DeltaShouyiList", "standard"]
    gauge.calendarDays = 3
    ratio = gauge.calculateInformationRatio(values)[1]
    assert ratio == pytest.approx(excess.mean() * 250 / (excess.std() * SQRT_YEAR))
    assert gauge.calculateTrackingError(values)[1] == pytest.approx(excess.std() * SQRT_YEAR)


def test_one_step_and_equal_returns(kit):
    gauge = with_index(kit, [0.01, 0.02])
    assert gauge.calculateTrackingError(kit.curve([100.0, 102.0])) == (True, 0.0)
    assert gauge.calculateInformationRatio(kit.curve([100.0, 102.0]))[1] == float("inf")
    alike = kit.curve([100.0, 101.0])
    assert gauge.calculateTrackingError(alike) == (True, 0.0)
    assert math.isnan(gauge.calculateInformationRatio(alike)[1])


def test_deviation_window_guard(kit):
    gauge = with_index(kit, [0.01])
    one = kit.curve([100.0])
    assert gauge.calculateInformationRatio(one) == (False, "no trading days")
    assert gauge.calculateTrackingError(one) == (False, "no trading days")
    gauge.calendarDays = 5
    assert math.isnan(gauge.calculateInformationRatio(one)[1]) and math.isnan(gauge.calculateTrackingError(one)[1])
    assert gauge.calculateTrackingError([])[0] is False
    assert gauge.calculateTrackingError([], {"tracking_error": 1.5}) == (True, 1.5)


def test_deviation_failures(kit):
    gauge = with_index(kit, [0.01, 0.02])
    zero = kit.curve([100.0, 0.0, 5.0])
    assert gauge.calculateStandard(zero) == (False, "get getDeltaShouyiList error")
    assert gauge.calculateInformationRatio(zero)[0] is False
    elsewhere = kit.curve([100.0, 101.0], start=30)
    flag, text = gauge.calculateTrackingError(elsewhere)
    assert flag is False and "KeyError" in text


# ---- downside risk and Sortino -----------------------------------------------------------------

def test_downside_risk(kit):
    gauge = with_index(kit, [0.03, 0.0])
    values = kit.curve([100.0, 101.0, 102.0])  # 0.02 below the index, then above it
    assert gauge.calculateDownsideRisk(values)[1] == pytest.approx(math.sqrt(250 * 0.0004 / 2))
    gauge = with_index(kit, [0.01, 0.0])
    assert gauge.calculateDownsideRisk(kit.curve([100.0, 101.0, 101.0])) == (True, 0.0)


def test_sortino(kit):
    gauge = with_index(kit, [0.03, 0.0])
    values = kit.curve([100.0, 101.0, 102.0])
    memo = {}
    flag, value = gauge.calculateSortino(values, memo)
    assert value == pytest.approx((memo["annual_yield"] - 0.0325) / memo["downside_risk"])
    memo = {"annual_yield": 0.5, "downside_risk": 0.25}
    assert gauge.calculateSortino(values, memo)[1] == pytest.approx((0.5 - 0.0325) / 0.25)


def test_sortino_failures(kit):
    never_below = with_index(kit, [0.0, 0.0])
    flag, text = never_below.calculateSortino(kit.curve([100.0, 101.0, 102.0]))
    assert flag is False and "ZeroDivisionError" in text
    assert Gaugebook().calculateSortino(kit.curve([100.0])) == (False, "getdownside_risk error")
    memo = {}
    flag, text = Gaugebook().calculateSortino([], memo)
    assert flag is False and "IndexError" in text and memo == {"annual_yield": 0.0}
    assert Gaugebook().calculateSortino(kit.curve([0.0, 1.0])) == (False, "getAnnualYield error")


def test_sortino_goes_on_with_a_failing_rate(kit, warnings):
    class Unrated(Gaugebook):
        def getRiskFreeRate(self, start_date, end_date):
            return False, 0.01

    gauge = Unrated()
    memo = {"annual_yield": 0.11, "downside_risk": 0.5}
    assert gauge.calculateSortino(kit.curve([1.0]), memo)[1] == pytest.approx(0.2)
    assert warnings() == ["getRiskFreeRate error"]


# ---- beta, alpha, Treynor ------------------------------------------------------------------------

def test_beta(kit, warnings):
    gauge = with_index(kit, [0.05, -0.02])
    memo = {}
    flag, beta = gauge.calculateBeta(kit.curve([100.0, 110.0, 99.0]), memo)
    assert beta == pytest.approx(20 / 7) and memo == {"beta": beta}
    assert gauge._Gaugebook__calculateBetaMeta([0.05, -0.02], [0.1, -0.1])[1] == pytest.approx(20 / 7)
    flat = with_index(kit, [0.0, 0.0])
    assert math.isnan(flat.calculateBeta(kit.curve([1.0, 2.0, 3.0]))[1])
    assert math.isnan(gauge.calculateBeta(kit.curve([100.0]))[1])
    assert gauge._Gaugebook__calculateBetaMeta([1.0], [1.0, 2.0]) == (False, None)
    assert gauge.calculateBeta(kit.curve([1.0, 2.0], start=40)) == (False, None)
    assert warnings() == []


def test_beta_meta_failure_is_warned(kit, warnings):
    class Broken(Gaugebook):
        def _Gaugebook__calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list):
            return False, None

    gauge = Broken()
    gauge.market_ratio_dict = {kit.day(1): 0.1}
    assert gauge.calculateBeta(kit.curve([1.0, 2.0])) == (False, "__calculateBetaMeta error")
    assert warnings() == ["__calculateBetaMeta error"]


def test_alpha_and_treynor(kit):
    gauge = Gaugebook()
    memo = {"annual_yield": 0.12, "beta": 2.0}
    gauge.calendarDays = 250
    market = [(kit.day(0), 1.0), (kit.day(250), 1.08)]
    assert gauge.calculateAlpha(kit.curve([1.0]), market, memo)[1] == pytest.approx(0.12 - (0.0325 + 0.0475 * 2))
    assert gauge.calculateTreynorRatio([], {"annual_yield": 0.12, "beta": 2.0})[1] == pytest.approx(0.04375)
    # a beta computed as a numpy scalar divides as numpy does; a Python zero fails
    assert gauge.calculateTreynorRatio([], {"annual_yield": 0.12, "beta": np.float64(0.0)})[1] == float("inf")
    assert gauge.calculateTreynorRatio([], {"annual_yield": 0.12, "beta": 0.0}) == (False, None)
    assert gauge.calculateAlpha([], market, {"alpha": "stored"}) == (True, "stored")


def test_alpha_uses_the_current_index_without_a_market_list(kit):
    gauge = kit.loaded([100.0, 110.0, 99.0])
    values = kit.curve([1.0, 1.2, 1.1])
    memo = {}
    alpha = gauge.calculateAlpha(values, measure_dict=memo)[1]
    rm = gauge.calculateAnnualizedReturns(gauge.market_price_list)[1]
    assert alpha == pytest.approx(memo["annual_yield"] - (0.0325 + (rm - 0.0325) * memo["beta"]))
    assert list(memo) == ["yield", "annual_yield", "beta", "alpha"]


def test_alpha_and_treynor_failures(kit, warnings):
    gauge = with_index(kit, [0.01])
    elsewhere = kit.curve([1.0, 2.0], start=50)
    assert gauge.calculateAlpha(elsewhere, [(kit.day(0), 1.0)]) == (False, "calculateBeta error")
    assert gauge.calculateTreynorRatio(elsewhere) == (False, None)
    assert gauge.calculateAlpha(kit.curve([0.0, 1.0]), []) == (False, "calculateAnnualizedReturns error")
    assert gauge.calculateTreynorRatio(kit.curve([0.0, 1.0])) == (False, "calculateAnnualizedReturns error")
    assert warnings() == ["getcalculateYield error", "calculateAnnualizedReturns error"] * 2


def test_dual_beta(kit):
    gauge = with_index(kit, [0.5, 0.25, 0.0, 0.4])
    values = kit.curve([1.0, 1.2, 1.3, 1.3, 1.5])
    memo = {}
    flag, (plus, minus) = gauge.calculateDualBeta(values, memo)
    own = [0.2, 0.1 / 1.2, 0.0, 0.2 / 1.3]
    up_market, up_own = [0.5, 0.4], [own[0], own[3]]
    down_market, down_own = [0.25, 0.0], [own[1], own[2]]
    assert plus == pytest.approx(np.cov(up_market, up_own)[0][1] / np.var(up_market, ddof=1))
    assert minus == pytest.approx(np.cov(down_market, down_own)[0][1] / np.var(down_market, ddof=1))
    assert list(memo) == ["beta+", "beta-"]
    assert gauge.calculateDualBeta([], {"beta+": 1, "beta-": 2}) == (True, (1, 2))


def test_dual_measures_of_short_curves(kit):
    gauge = with_index(kit, [0.01])
    memo = {}
    flag, pair = gauge.calculateDualBeta(kit.curve([1.0]), memo)
    assert flag is True and all(math.isnan(x) for x in pair) and list(memo) == ["beta+", "beta-"]
    flag, pair = gauge.calculateDualAlpha(kit.curve([1.0]), {})
    assert flag is True and all(math.isnan(x) for x in pair)


def test_dual_alpha_measures_each_side_as_a_curve(kit):
    gauge = kit.loaded([100.0, 110.0, 99.0, 100.0, 120.0, 108.0, 109.0, 125.0, 124.0])
    gauge.calendarDays = 8
    values = kit.curve([1.0, 1.1, 1.05, 1.2, 1.3, 1.2, 1.25, 1.1, 1.15])
    ratios = [r for _, r in gauge.market_ratio_list]
    mean = np.mean(ratios)
    up = [i + 1 for i, r in enumerate(ratios) if r > mean]
    down = [i + 1 for i, r in enumerate(ratios) if r <= mean]
    expected = []
    for side in (up, down):
        own = [values[i] for i in side]
        index = [(values[i][0], gauge.market_price_dict[values[i][0]]) for i in side]
        expected.append(gauge.calculateAlpha(own, index)[1])
    memo = {"alpha+": 9.0}
    flag, pair = gauge.calculateDualAlpha(values, memo)
    assert pair == pytest.approx(tuple(expected)) and not any(map(math.isnan, pair))
    assert (memo["alpha+"], memo["alpha-"]) == pair


def test_dual_measures_failures(kit, warnings):
    gauge = with_index(kit, [0.01, 0.02])
    elsewhere = kit.curve([1.0, 2.0], start=60)
    assert gauge.calculateDualBeta(elsewhere) == (False, None)
    flag, text = gauge.calculateDualAlpha(elsewhere)
    assert flag is False and "KeyError" in text
    assert warnings() == []

    class Broken(Gaugebook):
        def _Gaugebook__calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list):
            return False, None

        def calculateAlpha(self, value_list, market_value_list=None, measure_dict=None):
            return False, "no"

    broken = Broken()
    broken.market_ratio_dict = {kit.day(1): 0.01, kit.day(2): 0.02}
    broken.market_price_dict = {kit.day(1): 1.0, kit.day(2): 1.1}
    memo = {}
    assert broken.calculateDualBeta(kit.curve([1.0, 2.0, 3.0]), memo) == (False, None)
    assert broken.calculateDualAlpha(kit.curve([1.0, 2.0, 3.0]), memo) == (False, None)
    assert memo == {}
    assert warnings() == ["calculateBetaMeta error", "calculateAlpha plus error"]


# ---- volatilities and Sharpe -------------------------------------------------------------------

def test_volatilities(kit):
    gauge = with_index(kit, [0.01, -0.01, 0.03])
    values = kit.curve([100, 110, 99, 108.9])
    assert gauge.calculateVolatility(values)[1] == pytest.approx(np.std([0.1, -0.1, 0.1], ddof=1) * SQRT_YEAR)
    assert gauge.calculateMaxVolatility(values)[1] == pytest.approx(11 / 99)
    assert gauge.calculateBenchmarkVolatility([])[1] == pytest.approx(np.std([0.01, -0.01, 0.03], ddof=1) * SQRT_YEAR)
    assert Gaugebook().calculateBenchmarkVolatility(values) == (True, 0.0)


@pytest.mark.parametrize("values", [[], [100.0], [100.0, 101.0], [5.0, 5.0, 5.0]])
def test_curves_too_short_to_vary(kit, values):
    gauge = Gaugebook()
    memo = {}
    assert gauge.calculateVolatility(kit.curve(values), memo) == (True, 0.0) and memo["volatility"] == 0.0
    flag, text = gauge.calculateSharpeRatio(kit.curve(values))
    assert flag is False and "ZeroDivisionError" in text


def test_max_volatility_edges(kit):
    assert Gaugebook().calculateMaxVolatility(kit.curve([100.0])) == (True, 0.0)
    assert Gaugebook().calculateMaxVolatility([])[0] is False
    assert Gaugebook().calculateMaxVolatility(kit.curve([0.0, 5.0]))[1] == float("inf")


def test_sharpe_ratio(kit, warnings):
    gauge = Gaugebook()
    values = kit.curve([100, 110, 99, 108.9])
    memo = {"volatility": "ignored", "annual_yield": 7.0}
    flag, sharpe = gauge.calculateSharpeRatio(values, memo)
    vol = gauge.calculateVolatility(values)[1]
    annual = gauge.calculateAnnualizedReturns(values)[1]
    assert sharpe == pytest.approx((annual - 0.0325) / vol) and memo["sharpe_ratio"] == sharpe
    assert gauge.calculateSharpeRatio(kit.curve([0, 1])) == (False, "calculateVolatility error")
    gauge = Gaugebook()
    same_day = [(kit.day(0), 1.0), (kit.day(0), 2.0), (kit.day(0), 1.5)]
    assert gauge.calculateSharpeRatio(same_day) == (False, "calculateAnnualizedReturns error")
    assert warnings() == ["getTradeDays error", "calculateAnnualizedReturns error"]


# ---- composite scores ----------------------------------------------------------------------------

class Fixed(Gaugebook):
    """Component measures with fixed values."""
    values = {"calculateSharpeRatio": 2.0, "calculateYield": 0.5, "calculateBenchYield": 0.1,
              "calculateVolatility": 0.2, "calculateMaxDrawdown": 0.4, "calculateAnnualizedReturns": 0.5}

    def calculateSharpeRatio(self, value_list, measure_dict=None):
        return self.answer("calculateSharpeRatio")

    def calculateYield(self, value_list, measure_dict=None):
        return self.answer("calculateYield")

    def calculateBenchYield(self, value_list, measure_dict=None):
        return self.answer("calculateBenchYield")

    def calculateVolatility(self, value_list, measure_dict=None):
        return self.answer("calculateVolatility")

    def calculateMaxDrawdown(self, value_list, measure_dict=None):
        return self.answer("calculateMaxDrawdown")

    def calculateAnnualizedReturns(self, value_list, measure_dict=None):
        return self.answer("calculateAnnualizedReturns")

    def answer(self, name):
        value = self.values[name]
        return (False, "x") if value is None else (True, value)


def test_scores_add_every_term():
    gauge = Fixed()
    memo = {"sharpe_ratio": 100.0, "volatility": 100.0}
    assert gauge.calculateStockScore([], memo)[1] == pytest.approx(0.85)
    assert gauge.calculateFuturesScore([], memo)[1] == pytest.approx(1.08)
    assert memo["stock_score"] == pytest.approx(0.85) and memo["sharpe_ratio"] == 100.0
    assert gauge.calculateStockScore([], {"stock_score": "kept"}) == (True, "kept")


@pytest.mark.parametrize("failing, stock, futures", [
    ("calculateSharpeRatio", "calculateSharpeRatio error", "calculateSharpeRatio error"),
    ("calculateYield", "calculateYield error", None),
    ("calculateBenchYield", "calculateBenchYield error", None),
    ("calculateVolatility", "calculateVolatility error", None),
    ("calculateMaxDrawdown", "calculateMaxDrawdown error", "calculateMaxDrawdown error"),
    ("calculateAnnualizedReturns", None, "calculateAnnualizedReturns error"),
])
def test_score_failures(failing, stock, futures):
    gauge = Fixed()
    gauge.values = dict(Fixed.values, **{failing: None})
    assert gauge.calculateStockScore([]) == ((False, stock) if stock else (True, pytest.approx(0.85)))
    assert gauge.calculateFuturesScore([]) == ((False, futures) if futures else (True, pytest.approx(1.08)))


def test_scores_of_real_curves(kit):
    gauge = kit.loaded([100.0, 101.0, 99.0, 102.0])
    values = kit.curve([10.0, 10.5, 10.2, 10.8])
    parts = {name: getattr(gauge, name)(values)[1] for name in Fixed.values}
    stock = (parts["calculateSharpeRatio"] * 0.3 + (parts["calculateYield"] - parts["calculateBenchYield"]) * 0.3
             + parts["calculateVolatility"] * 0.15 + parts["calculateMaxDrawdown"] * 0.25)
    assert gauge.calculateStockScore(values)[1] == pytest.approx(stock)
    assert Gaugebook().calculateStockScore(values) == (False, "calculateBenchYield error")
    assert Gaugebook().calculateStockScore(kit.curve([1.0, 2.0])) == (False, "calculateSharpeRatio error")
