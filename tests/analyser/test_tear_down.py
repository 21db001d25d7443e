"""The analyser's tear-down: when it answers nothing, the summary and the tables, and the outputs."""
import datetime as dt
import decimal
import math
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from qlcore.api import order_shares, plot
from qlcore.const import EXIT_CODE

DAYS = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"]
MEASURES = ["alpha", "beta", "sharpe", "information_ratio", "downside_risk", "tracking_error", "sortino", "volatility",
            "max_drawdown", "annualized_returns", "benchmark_total_returns", "benchmark_annualized_returns"]
SUMMARY_KEYS = ["strategy_name", "start_date", "end_date", "strategy_file", "run_type", "benchmark", "stock"] + \
    MEASURES + ["total_value", "cash", "total_returns", "unit_net_value", "units"]


def buy_once(context, bar_dict):
    if not context.portfolio.accounts["STOCK"].positions:
        order_shares("600000.SH", 1000)


@pytest.mark.parametrize("case", ["failure", "passive", "no snapshot"])
def test_early_returns(analyser, monkeypatch, tmp_path, case):
    from orvana.mod.analyser import mod as module
    monkeypatch.setattr(module, "get_gaugebook", lambda market="STOCK": pytest.fail("no calculator wanted"))
    output = tmp_path / "result.pkl"
    mod = analyser(record=case != "passive", plot=False, output_file=str(output) if case != "passive" else None,
                   plot_save_file=None, report_save_path=None)
    if case != "no snapshot":
        mod._total_portfolios.append({"date": dt.date(2024, 1, 2), "total_value": 1.0})
    code = EXIT_CODE.EXIT_USER_ERROR if case == "failure" else EXIT_CODE.EXIT_SUCCESS
    assert mod.tear_down(code, RuntimeError("x") if case == "failure" else None) is None
    assert not output.exists()


def test_the_summary_and_the_tables_of_a_short_run(crafted, backtest, tmp_path):
    crafted(DAYS, [{}, {"close": 10.5}, {"close": 11.0}, {"close": 10.8}])
    result, env, mod = backtest({"handle_bar": buy_once}, start_date="2024-01-03", end_date="2024-01-05",
                                strategy_file="strategies/ma.cross.v2.py")
    summary = result["summary"]
    assert list(summary) == SUMMARY_KEYS
    assert summary["strategy_name"] == "ma" and summary["strategy_file"] == "strategies/ma.cross.v2.py"
    assert (summary["start_date"], summary["end_date"], summary["run_type"], summary["stock"]) == (
        "2024-01-03", "2024-01-05", "BACKTEST", 1000000)
    portfolio = env.portfolio
    assert summary["total_value"] == round(portfolio.total_value, 4) and summary["units"] == portfolio.units
    assert summary["unit_net_value"] == round(portfolio.unit_net_value, 4)
    assert list(result) == ["summary", "trades", "portfolio", "benchmark_portfolio", "stock_account", "stock_positions"]
    table = result["portfolio"]
    assert list(table.index) == [pd.Timestamp(d) for d in DAYS] and table.index.name == "date"
    assert list(table.columns) == ["cash", "total_value", "market_value", "unit_net_value", "units",
                                   "static_unit_net_value"]
    assert table["total_value"].tolist() == [r["total_value"] for r in mod._total_portfolios]
    (trade,) = result["trades"].itertuples()
    assert trade.Index == "2024-01-03 15:00:00" and trade.last_quantity == 1000 and trade.side == "BUY"
    benchmark = result["benchmark_portfolio"]
    assert benchmark["unit_net_value"].iloc[0] == 1.0 and benchmark.index[0] == pd.Timestamp(DAYS[0])
    positions = result["stock_positions"]
    assert list(positions.index) == [pd.Timestamp(d) for d in DAYS[1:]] and set(positions["pos_amount"]) == {1000}
    assert result["stock_account"].shape[0] == 4


def test_no_benchmark_bars_leave_an_empty_table_and_nan_measures(crafted, backtest, tmp_path):
    crafted(DAYS, [{}] * 4, index_closes=[])
    output = tmp_path / "result.pkl"
    result, env, mod = backtest({"handle_bar": buy_once}, {"output_file": str(output)}, start_date="2024-01-03",
                                end_date="2024-01-05")
    benchmark = result["benchmark_portfolio"]
    assert benchmark.empty and list(benchmark.columns) == ["close", "unit_net_value"]
    for key in ("alpha", "beta", "benchmark_total_returns", "benchmark_annualized_returns"):
        assert math.isnan(result["summary"][key])
    assert list(pickle.loads(output.read_bytes())) == list(result)


def test_a_benchmark_missing_from_the_answer(crafted, backtest, monkeypatch):
    from orvana.mod.analyser import mod as module
    real = module.get_gaugebook

    def calculator(market="STOCK"):
        measure = real(market)
        measure.hq_api = lambda codes, **window: {}
        return measure

    monkeypatch.setattr(module, "get_gaugebook", calculator)
    crafted(DAYS, [{}] * 4)
    result, _, _ = backtest({}, start_date="2024-01-03", end_date="2024-01-05")
    assert result["benchmark_portfolio"].empty


def test_a_failed_batch_leaves_the_measures_nan(crafted, backtest, monkeypatch):
    from orvana.mod.analyser import mod as module
    real = module.get_gaugebook

    def calculator(market="STOCK"):
        measure = real(market)
        measure.batchMeasure = lambda value_list, **kwargs: (False, "Traceback: failed")
        return measure

    monkeypatch.setattr(module, "get_gaugebook", calculator)
    crafted(DAYS, [{}] * 4)
    result, _, _ = backtest({}, start_date="2024-01-03", end_date="2024-01-05")
    summary = result["summary"]
    assert list(summary) == SUMMARY_KEYS and all(math.isnan(summary[key]) for key in MEASURES)
    assert summary["total_value"] == 1000000


@pytest.mark.parametrize("points", [False, True])
def test_plots(crafted, backtest, points):
    crafted(DAYS, [{}] * 4)

    def after_trading(context):
        from qlcore.environment import Environment
        if points:
            plot("close", 10.0)
            if context.now.day == 4:
                plot("extra", 1.0)
        else:
            Environment.get_instance().get_plot_store()       # a store without a point

    result, _, _ = backtest({"after_trading": after_trading}, start_date="2024-01-03", end_date="2024-01-05")
    plots = result["plots"]
    assert list(result)[4] == "plots" and plots.index.name == "date"
    if points:
        assert list(plots.columns) == ["close", "extra"] and len(plots) == 3
        assert plots["extra"].isna().tolist() == [True, False, True]
    else:
        assert plots.empty and isinstance(plots.index, pd.DatetimeIndex)


def test_outputs(crafted, backtest, tmp_path):
    crafted(DAYS, [{}] * 4)
    output, report, figure = tmp_path / "out" / "result.pkl", tmp_path / "report", tmp_path / "plot.png"
    output.parent.mkdir()
    output.write_bytes(b"an earlier result")
    result, _, _ = backtest({"handle_bar": buy_once}, {"output_file": str(output), "report_save_path": str(report),
                                                       "plot": False, "plot_save_file": str(figure)},
                            start_date="2024-01-03", end_date="2024-01-05")
    saved = pickle.loads(output.read_bytes())
    assert list(saved) == list(result) and list(saved["summary"]) == list(result["summary"])
    assert pd.Series(saved["summary"], dtype=object).equals(pd.Series(result["summary"], dtype=object))
    for key, table in result.items():
        if key != "summary":
            pd.testing.assert_frame_equal(saved[key], table)
    assert sorted(os.listdir(report)) == sorted(["summary.csv"] + ["{}.csv".format(k) for k in result if k != "summary"])
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert os.listdir(output.parent) == ["result.pkl"]


@pytest.mark.parametrize("value, error", [(10 ** 400, OverflowError), ("10.5", TypeError), (None, TypeError),
                                          (lambda: None, TypeError)], ids=["huge int", "text", "None", "function"])
def test_a_value_the_plots_cannot_hold_is_refused_when_plotted(crafted, backtest, tmp_path, value, error):
    crafted(DAYS, [{}] * 4)
    refused = []

    def after_trading(context):
        plot("close", 10.0)
        try:
            plot("bad", value)
        except error as exc:
            refused.append(str(exc))

    output = tmp_path / "result.pkl"
    result, _, _ = backtest({"after_trading": after_trading}, {"output_file": str(output)}, start_date="2024-01-03",
                            end_date="2024-01-05")
    assert len(refused) == 3 and all(text.startswith("plot() ") and "'bad'" in text for text in refused)
    assert list(result["plots"].columns) == ["close"]
    pd.testing.assert_frame_equal(pickle.loads(output.read_bytes())["plots"], result["plots"])


@pytest.mark.parametrize("case", ["a directory", "no directory"])
def test_an_output_file_that_cannot_be_written_is_named_in_the_error(crafted, backtest, tmp_path, case):
    crafted(DAYS, [{}] * 4)
    output = tmp_path / "result.pkl"
    if case == "a directory":
        output.mkdir()
    else:
        output = tmp_path / "missing" / "result.pkl"
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(OSError) as raised:
        backtest({"handle_bar": buy_once}, {"output_file": str(output)}, start_date="2024-01-03",
                 end_date="2024-01-03")
    assert raised.value.filename == str(output) and ".tmp" not in str(raised.value)
    assert sorted(os.listdir(tmp_path)) == before and (case != "a directory" or os.listdir(output) == [])


class Odd(object):
    def __repr__(self):
        return "Odd()"


ROWS = {
    "ints": [{"a": 1}, {"a": 2}],
    "ints and a missing one": [{"a": 1}, {"b": 2}],
    "ints and floats": [{"a": 1}, {"a": 2.5}, {"a": -3}],
    "floats and NaN": [{"a": float("nan")}, {"a": 1.5}],
    "beyond int64": [{"a": 2 ** 63}, {"a": 1}],
    "booleans": [{"a": True}, {"a": False}],
    "booleans and a missing one": [{"a": True}, {"b": 1}],
    "None": [{"a": None}, {"a": 1.0}],
    "texts and numbers": [{"a": "x"}, {"a": 1.0}],
    "texts and a missing one": [{"a": "x"}, {"b": 1}],
    "numpy floats": [{"a": np.float64(1.25)}, {"a": np.float32(2.5)}],
    "dates and timestamps": [{"a": dt.date(2024, 1, 2)}, {"a": pd.Timestamp("2024-01-03")}],
    "timestamps": [{"a": pd.Timestamp("2024-01-03")}, {"a": dt.datetime(2024, 1, 4, 9)}],
    "other objects": [{"a": decimal.Decimal("1.5")}, {"a": [1, 2]}, {"a": Odd()}],
    "keys in another order": [{"a": 1, "b": 2.0}, {"c": "z", "b": 3.0, "a": 4}],
    "keys that are no texts": [{1: 1.0, (2, 3): "t"}, {1: 2.0}],
}


def test_tables_are_the_frames_pandas_builds_of_the_rows(crafted, backtest):
    crafted(DAYS, [{}] * 4)
    _, _, mod = backtest({}, start_date="2024-01-03", end_date="2024-01-03")
    for label, rows in ROWS.items():
        mod._trades[:] = [dict(row, datetime="2024-01-03 15:00:00") for row in rows]
        mod._positions["STOCK"] = [dict(row) for row in rows]
        result = mod.tear_down(EXIT_CODE.EXIT_SUCCESS)
        expected = pd.DataFrame([dict(row, datetime="2024-01-03 15:00:00") for row in rows]).set_index("datetime")
        pd.testing.assert_frame_equal(result["trades"], expected, obj=label)
        pd.testing.assert_frame_equal(result["stock_positions"], pd.DataFrame(rows), obj=label)
