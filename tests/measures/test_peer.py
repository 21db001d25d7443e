"""The measures against a well-known library of performance statistics, on the same curves.

Set to match (250 periods a year, no risk-free rate inside the library's own statistics),
these coincide with the library's definitions: maximum drawdown (the library reports it as a
negative number), annual volatility (sample deviation of the daily returns), annual return
(compounded over the number of daily returns), downside risk (with the index's daily return
as the required return), beta and the Calmar ratio.

These differ, and the tests compare the parts that coincide:
- alpha: the library annualises the mean daily excess over beta times the index return;
  this calculator takes the annualised returns of the curve and the index,
  Ra - (rf + (Rm - rf) * beta);
- Sharpe and Sortino: the library annualises the mean daily return; this calculator uses
  the annualised return, (Ra - rf) / volatility and (Ra - rf) / downside risk.
"""
import empyrical
import numpy as np
import pytest

YEAR = 250
RF = 0.0325


def random_walk(n, seed, drift=0.0003, scale=0.012):
    rnd = np.random.default_rng(seed)
    return list(100.0 * np.cumprod(1 + rnd.normal(drift, scale, n)))


def deep_drawdown(n):
    down = np.linspace(100.0, 40.0, n // 2)
    up = np.linspace(40.0, 70.0, n - n // 2 + 1)[1:]
    wobble = 1 + 0.01 * np.sin(np.arange(n))
    return list(np.concatenate([down, up]) * wobble)


CURVES = {
    "random walk": random_walk(400, 1),
    "flat": [250.0] * 400,
    "deep drawdown": deep_drawdown(400),
}


def close(value):
    return pytest.approx(value, rel=1e-9, abs=1e-9)


@pytest.fixture(params=list(CURVES))
def case(request, kit):
    values = CURVES[request.param]
    closes = random_walk(len(values), 7, drift=0.0002, scale=0.01)
    gauge = kit.loaded(closes, start=5)
    curve = kit.curve(values, start=5)
    returns = np.diff(values) / np.array(values[:-1])
    index_returns = np.diff(closes) / np.array(closes[:-1])
    return request.param, gauge, curve, returns, index_returns


def test_coinciding_measures(case):
    name, gauge, curve, r, m = case
    assert gauge.calculateMaxDrawdown(curve)[1] == close(-empyrical.max_drawdown(r))
    assert gauge.calculateVolatility(curve)[1] == close(empyrical.annual_volatility(r, annualization=YEAR))
    assert gauge.calculateBenchmarkVolatility(curve)[1] == close(empyrical.annual_volatility(m, annualization=YEAR))
    assert gauge.calculateAnnualizedReturns(curve)[1] == close(empyrical.annual_return(r, annualization=YEAR))
    assert gauge.calculateBenchAnnuaReturns(curve)[1] == close(empyrical.annual_return(m, annualization=YEAR))
    assert gauge.calculateDownsideRisk(curve)[1] == close(
        empyrical.downside_risk(r, required_return=m, annualization=YEAR))
    assert gauge.calculateBeta(curve)[1] == close(empyrical.beta(r, m))
    if name != "flat":
        assert gauge.calculateCalmarRatio(curve)[1] == close(empyrical.calmar_ratio(r, annualization=YEAR))


def test_measures_built_from_coinciding_parts(case):
    name, gauge, curve, r, m = case
    ra = empyrical.annual_return(r, annualization=YEAR)
    rm = empyrical.annual_return(m, annualization=YEAR)
    beta = empyrical.beta(r, m)
    assert gauge.calculateAlpha(curve)[1] == close(ra - (RF + (rm - RF) * beta))
    if name == "flat":
        # no volatility and no shortfall below a rising index day: the ratios fail
        assert gauge.calculateSharpeRatio(curve)[0] is False
        return
    assert gauge.calculateSharpeRatio(curve)[1] == close((ra - RF) / empyrical.annual_volatility(r, annualization=YEAR))
    assert gauge.calculateSortino(curve)[1] == close(
        (ra - RF) / empyrical.downside_risk(r, required_return=m, annualization=YEAR))


def test_batch_reports_the_same(case):
    name, gauge, curve, r, m = case
    keys = ["max_drawdown", "volatility", "annual_yield", "downside_risk", "beta"]
    result = gauge.batchMeasure(curve, keys)[1][None]
    assert result["max_drawdown"] == round(-empyrical.max_drawdown(r) + 0.0, 4)
    assert result["volatility"] == pytest.approx(empyrical.annual_volatility(r, annualization=YEAR), abs=5e-5)
    assert result["beta"] == pytest.approx(empyrical.beta(r, m), abs=5e-5)
