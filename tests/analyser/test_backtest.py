"""The sample backtest end to end: the example's strategy and configuration over the generated sample."""
import math
import os
import pickle

import pandas as pd
import pytest

from qlcore.environment import Environment
from sample_roots import load_example

MEASURES = {"alpha": "alpha", "beta": "beta", "sharpe": "sharpe_ratio", "information_ratio": "information_ratio",
            "downside_risk": "downside_risk", "tracking_error": "tracking_error", "sortino": "sortino",
            "volatility": "volatility", "max_drawdown": "max_drawdown", "annualized_returns": "annual_yield",
            "benchmark_total_returns": "benchmark_yield", "benchmark_annualized_returns": "benchmark_annual_yield"}


@pytest.fixture
def example(sample_data, engine_logs):
    yield load_example("backtest_example")
    Environment._env = None


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


def test_the_sample_roots(example, sample_data, tmp_path):
    from orvana.mod.quillon.modules.vxcelery_utils.gaugetools import get_gaugebook
    result, paths = example.run_backtest(str(tmp_path / "out"))
    mod = Environment.get_instance().mod_dict["analyser"]

    with open(paths["result"], "rb") as handle:
        saved = pickle.load(handle)
    assert list(saved) == list(result) == ["summary", "trades", "portfolio", "benchmark_portfolio", "plots",
                                           "stock_account", "stock_positions"]
    summary = result["summary"]
    assert list(summary) == ["strategy_name", "start_date", "end_date", "strategy_file", "run_type", "benchmark",
                             "stock"] + list(MEASURES) + ["total_value", "cash", "total_returns", "unit_net_value",
                                                          "units"]
    assert (summary["strategy_name"], summary["start_date"], summary["end_date"], summary["benchmark"]) == (
        "ma_crossover", "2024-01-02", "2025-06-30", "000300.SH")

    # the measures are the calculator's for the curve the analyser recorded
    value_list = [(r["date"].strftime("%Y%m%d"), r["total_value"]) for r in mod._total_portfolios]
    measure = get_gaugebook("STOCK")
    measure.load(value_list[0][0], value_list[-1][0], "000300.SH")
    flag, measures = measure.batchMeasure(value_list, white_list=list(MEASURES.values()))
    assert flag
    for key, source in MEASURES.items():
        expected = measures["000300.SH"].get(source)
        assert same(summary[key], float("nan") if expected is None else round(expected, 4)), key
    assert not math.isnan(summary["max_drawdown"]) and not math.isnan(summary["benchmark_total_returns"])

    portfolio = result["portfolio"]
    days = Environment.get_instance().trading_days
    assert portfolio.index[0] == pd.Timestamp("2023-12-29") and len(portfolio) == len(days) + 1
    assert summary["total_value"] == portfolio["total_value"].iloc[-1]
    # annualised over the data root's trading days (not every weekday): the curve, aligned with
    # the index's days, runs from the first day of the run (the index has no bar before it)
    growth = portfolio["unit_net_value"].iloc[-1]
    assert summary["annualized_returns"] == pytest.approx(growth ** (250 / (len(days) - 1)) - 1, abs=1e-4)
    assert summary["total_returns"] == round(portfolio["unit_net_value"].iloc[-1] - 1, 4)
    trades = result["trades"]
    assert len(trades) == len(mod._trades) > 2 and len(mod._orders) >= len(trades)
    assert set(trades["side"]) == {"BUY", "SELL"} and trades.index.is_monotonic_increasing
    positions = result["stock_positions"]
    assert (positions["pos_amount"] > 0).all() and set(positions.index) <= set(portfolio.index)
    benchmark = result["benchmark_portfolio"]
    assert benchmark["unit_net_value"].iloc[0] == 1.0 and benchmark.index[0] == pd.Timestamp("2024-01-02")
    assert list(result["plots"].columns) == ["fast MA", "slow MA"]

    assert sorted(os.listdir(paths["report"])) == sorted("{}.csv".format(k) for k in result)
    report = pd.read_csv(os.path.join(paths["report"], "summary.csv"))
    assert report["key"].tolist() == list(summary)
    with open(paths["plot"], "rb") as handle:
        assert handle.read(8) == b"\x89PNG\r\n\x1a\n"


def test_the_sample_roots_at_minute_bars(example, sample_data, tmp_path):
    start = sample_data["minute_from"].strftime("%Y-%m-%d")
    result, _ = example.run_backtest(str(tmp_path / "out"), frequency="1m", start=start)
    trades = result["trades"]
    assert len(trades) > 0 and all(not time.endswith("15:00:00") for time in trades.index[:1])
    assert len(result["portfolio"]) == 6 and result["summary"]["start_date"] == start
