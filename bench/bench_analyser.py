"""The analyser mod against a plain-Python transcription of the same behaviour, and the
whole sample backtest.

    .venv/bin/python bench/bench_analyser.py

1. `_collect_daily`: one snapshot of a portfolio whose stock account holds 500 positions.
2. `tear_down`: 2,500 snapshots of two accounts of 100 positions each (500,000 position
   rows), with the risk summary of the real calculator (its closes answered from memory)
   and no files written.
3. The sample backtest (examples/ma_crossover.yml over a freshly generated sample) at day
   frequency over its 18 months and at minute frequency over its 20 minute days: the time
   of the run with the analyser, and the share of it spent in the analyser's listeners and
   tear-down (no files written).

Times are CPU time of this process, the best of a few runs; the ratio is baseline time /
our time (above 1 is faster).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's idle worker threads would skew the timings

import datetime as dt
import gc
import time
import tempfile
import types
from collections import defaultdict
from enum import Enum

import numpy as np
import pandas as pd

from benchlib import best_time
from qlcore.const import EXIT_CODE
from qlcore.environment import Environment
from orvana.mod.analyser.mod import AnalyserMod


# ---- the plain-Python transcription -----------------------------------------------------------------

class PyAnalyserMod(object):
    ACCOUNT_FIELDS_MAP = {"STOCK": ["dividend_receivable"],
                          "FUTURE": ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]}

    def __init__(self):
        self._env = None
        self._mod_config = None
        self._enabled = False
        self._orders = []
        self._trades = []
        self._total_portfolios = []
        self._sub_accounts = defaultdict(list)
        self._positions = defaultdict(list)

    def _collect_daily(self, event, date=None):
        date = date or self._env.calendar_dt.date()
        self._total_portfolios.append(self._to_portfolio_record(date, self._env.portfolio))
        for account_type, account in self._env.portfolio.accounts.items():
            self._sub_accounts[account_type].append(self._to_account_record(date, account))
            for order_book_id, position in account.positions.items():
                self._positions[account_type] += self._to_position_record(date, order_book_id, position)

    def _symbol(self, order_book_id):
        return self._env.data_proxy.instruments(order_book_id).symbol

    @staticmethod
    def _safe_convert(value, ndigits=4):
        if isinstance(value, Enum):
            return value.name
        if isinstance(value, (float, np.float32, np.float16)):
            return round(value, ndigits)
        return value

    def _to_portfolio_record(self, date, portfolio):
        return {"date": date, "cash": self._safe_convert(portfolio.cash),
                "total_value": self._safe_convert(portfolio.total_value),
                "market_value": self._safe_convert(portfolio.market_value),
                "unit_net_value": self._safe_convert(portfolio.unit_net_value, 6), "units": portfolio.units,
                "static_unit_net_value": self._safe_convert(portfolio.static_unit_net_value)}

    def _to_account_record(self, date, account):
        record = {"date": date, "cash": self._safe_convert(account.cash),
                  "transaction_cost": self._safe_convert(account.transaction_cost),
                  "market_value": self._safe_convert(account.market_value),
                  "total_value": self._safe_convert(account.total_value)}
        for name in self.ACCOUNT_FIELDS_MAP.get(account.type, []):
            record[name] = self._safe_convert(getattr(account, name))
        return record

    def _to_position_record(self, date, order_book_id, position):
        added = {"order_book_id": order_book_id, "symbol": self._symbol(order_book_id), "date": date}
        records = position.output_json()
        if isinstance(records, list):
            rows = []
            for record in records:
                row = dict(record)
                row.update(added)
                rows.append(row)
            return rows
        row = dict(records)
        row.update(added)
        return [row]

    def tear_down(self, code, exception=None):
        if code != EXIT_CODE.EXIT_SUCCESS or not self._enabled or len(self._total_portfolios) == 0:
            return None
        base = self._env.config.base
        summary = {"strategy_name": os.path.basename(base.strategy_file).split(".")[0],
                   "start_date": base.start_date.strftime("%Y-%m-%d"), "end_date": base.end_date.strftime("%Y-%m-%d"),
                   "strategy_file": base.strategy_file, "run_type": base.run_type.value, "benchmark": base.benchmark}
        for account_type, starting_cash in base.accounts.items():
            summary[account_type] = starting_cash
        measure = self._env.get_gaugebook(base.stock_market)
        benchmark = base.benchmark or measure.default_index
        value_list = [(r["date"].strftime("%Y%m%d"), r["total_value"]) for r in self._total_portfolios]
        measure.load(value_list[0][0], value_list[-1][0], base.benchmark)
        flag, code_measure = measure.batchMeasure(value_list, white_list=[
            "alpha", "beta", "sharpe_ratio", "information_ratio", "max_drawdown", "sortino", "tracking_error",
            "downside_risk", "volatility", "annual_yield", "benchmark_yield", "benchmark_annual_yield"])
        risk = code_measure.get(benchmark, {}) if flag else {}
        risk = defaultdict(lambda: np.nan, {k: v for k, v in risk.items() if v is not None})
        for key, source in (("alpha", "alpha"), ("beta", "beta"), ("sharpe", "sharpe_ratio"),
                            ("information_ratio", "information_ratio"), ("downside_risk", "downside_risk"),
                            ("tracking_error", "tracking_error"), ("sortino", "sortino"),
                            ("volatility", "volatility"), ("max_drawdown", "max_drawdown"),
                            ("annualized_returns", "annual_yield"), ("benchmark_total_returns", "benchmark_yield"),
                            ("benchmark_annualized_returns", "benchmark_annual_yield")):
            summary[key] = self._safe_convert(risk[source], 4)
        portfolio = self._env.portfolio
        for key in ("total_value", "cash", "total_returns", "unit_net_value"):
            summary[key] = self._safe_convert(getattr(portfolio, key))
        summary["units"] = portfolio.units

        def dated(frame):
            frame["date"] = pd.to_datetime(frame["date"])
            return frame.set_index("date").sort_index()

        trades = pd.DataFrame(self._trades)
        if "datetime" in trades.columns:
            trades = trades.set_index("datetime")
        result = {"summary": summary, "trades": trades, "portfolio": dated(pd.DataFrame(self._total_portfolios))}
        frame = measure.hq_api([benchmark], start_date=value_list[0][0], end_date=value_list[-1][0],
                               fields=["close"])[benchmark]
        frame["unit_net_value"] = frame["close"] / frame["close"].iloc[0]
        result["benchmark_portfolio"] = frame
        for account_type in self._env.portfolio.accounts:
            name = account_type.lower()
            result["{}_account".format(name)] = dated(pd.DataFrame(self._sub_accounts[account_type]))
            positions = pd.DataFrame(self._positions[account_type])
            if "date" in positions.columns:
                positions = dated(positions)
            result["{}_positions".format(name)] = positions
        return result


# ---- the engine as the analyser sees it ----------------------------------------------------------

class Position(object):
    """A position whose display records are ready-made (so the snapshot itself is timed)."""

    def __init__(self, order_book_id, k):
        self._record = {"symbol_ty": "CUSTOM", "asset_code": order_book_id, "profit_and_loss": 12.5 * k,
                        "avg_price": 10.0 + k / 100.0, "close_price": 10.5 + k / 100.0, "pos_amount": 100 * (k + 1),
                        "pos_value": 1050.0 * (k + 1), "pos_type": "STOCK", "markup": 0.0123}

    def output_json(self):
        return [dict(self._record)]


class Proxy(object):
    def __init__(self, symbols):
        self._instruments = {k: types.SimpleNamespace(order_book_id=k, symbol="S" + k[:6]) for k in symbols}

    def instruments(self, order_book_id):
        return self._instruments[order_book_id]


def account(kind, ids):
    return types.SimpleNamespace(type=kind, cash=123456.789123, transaction_cost=12.345678, market_value=9876.54321,
                                 total_value=133333.333333, dividend_receivable=0.0, holding_pnl=1.5,
                                 realized_pnl=2.25, daily_pnl=-0.125, margin=1000.0,
                                 positions={i: Position(i, k) for k, i in enumerate(ids)})


def environment(accounts, ids):
    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(
        strategy_file="bench.py", start_date=dt.date(2015, 1, 5), end_date=dt.date(2024, 12, 31),
        run_type=types.SimpleNamespace(value="BACKTEST"), benchmark="000300.SH", accounts={"stock": 1e6},
        stock_market="STOCK")))
    env.data_proxy = Proxy(ids)
    env.portfolio = types.SimpleNamespace(cash=246913.578246, total_value=266666.666666, market_value=19753.08642,
                                          unit_net_value=1.0123456789, units=1e6, static_unit_net_value=1.0,
                                          total_returns=0.0123456789, accounts=accounts)
    env.calendar_dt = dt.datetime(2024, 1, 3, 15)
    return env


def started(cls, env):
    mod = cls()
    mod._env = env
    mod._mod_config = types.SimpleNamespace(record=True, output_file=None, report_save_path=None, plot=False,
                                            plot_save_file=None)
    mod._enabled = True
    return mod


def bench_collect(snapshots=200, repeat=7):
    """Per snapshot: the best of `repeat` runs of `snapshots` snapshots, each run on empty collections."""
    ids = ["{:06d}.SH".format(600000 + k) for k in range(500)]
    env = environment({"STOCK": account("STOCK", ids)}, ids)
    best = {}
    for _ in range(repeat):
        for cls in (AnalyserMod, PyAnalyserMod):
            mod = started(cls, env)
            gc.disable()
            start = time.process_time()
            for _ in range(snapshots):
                mod._collect_daily(None)
            elapsed = time.process_time() - start
            gc.enable()
            best[cls] = min(best.get(cls, elapsed), elapsed)
    check = [started(cls, env) for cls in (AnalyserMod, PyAnalyserMod)]
    for mod in check:
        mod._collect_daily(None)
    assert check[0]._positions == check[1]._positions and check[0]._total_portfolios == check[1]._total_portfolios
    return best[AnalyserMod] / snapshots, best[PyAnalyserMod] / snapshots


def calculator(dates, closes):
    """The real stock calculator, its price query answered from memory."""
    from orvana.mod.quillon.modules.vxcelery_utils.gaugetools import get_gaugebook
    frame = pd.DataFrame({"close": closes}, index=pd.DatetimeIndex(dates))

    def closes_between(codes, start_date, end_date, fields=None, fq="pre"):
        return {code: frame.loc[pd.Timestamp(start_date):pd.Timestamp(end_date), ["close"]].copy() for code in codes}

    def make(market="STOCK"):
        measure = get_gaugebook(market)
        measure.hq_api = closes_between
        return measure
    return make


def bench_tear_down():
    from orvana.mod.analyser import mod as module
    ids = ["{:06d}.SH".format(600000 + k) for k in range(200)]
    accounts = {"STOCK": account("STOCK", ids[:100]), "FUTURE": account("FUTURE", ids[100:])}
    env = environment(accounts, ids)
    dates = pd.bdate_range("2015-01-05", periods=2500)
    rng = np.random.default_rng(3)
    env.get_gaugebook = calculator(dates, 3500.0 * np.exp(np.cumsum(rng.normal(0, 0.01, len(dates)))))
    ours, plain = started(AnalyserMod, env), started(PyAnalyserMod, env)
    values = 1e6 * np.exp(np.cumsum(rng.normal(0, 0.01, len(dates))))
    for mod in (ours, plain):
        for day, value in zip(dates, values):
            env.portfolio.total_value = float(value)
            mod._collect_daily(None, day.date())
    original = module.get_gaugebook
    module.get_gaugebook = env.get_gaugebook
    try:
        a = best_time(ours.tear_down, EXIT_CODE.EXIT_SUCCESS, repeat=3)
        b = best_time(plain.tear_down, EXIT_CODE.EXIT_SUCCESS, repeat=3)
        mine, theirs = ours.tear_down(EXIT_CODE.EXIT_SUCCESS), plain.tear_down(EXIT_CODE.EXIT_SUCCESS)
    finally:
        module.get_gaugebook = original
    for key in theirs:
        if key != "summary":
            pd.testing.assert_frame_equal(mine[key], theirs[key])
    return a, b


class TimedAnalyser(AnalyserMod):
    """The analyser, with the CPU time of its listeners and its tear-down added up."""

    spent = 0.0
    _depth = 0

    def _timed(self, method, *args):
        TimedAnalyser._depth += 1
        start = time.process_time()
        try:
            return method(self, *args)
        finally:
            TimedAnalyser._depth -= 1
            if TimedAnalyser._depth == 0:
                TimedAnalyser.spent += time.process_time() - start

    def _process_init(self, event):
        return self._timed(AnalyserMod._process_init, event)

    def _collect_daily(self, event, date=None):
        return self._timed(AnalyserMod._collect_daily, event, date)

    def _collect_trade(self, event):
        return self._timed(AnalyserMod._collect_trade, event)

    def _collect_order(self, event):
        return self._timed(AnalyserMod._collect_order, event)

    def tear_down(self, code, exception=None):
        return self._timed(AnalyserMod.tear_down, code, exception)


def bench_sample(repeat=3):
    import contextlib
    import io
    import sys
    from orvana.mod.quillon import setting
    from orvana.mod.stock import studydesk
    from orvana.mod.stock.data.data_proxy import DataProxy
    from orvana.mod.stock.data.swiftfeed import Swiftfeed
    from qlcore import main as engine
    from qlcore.utils.config import parse_config
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
    from sample_roots import load_example
    root = tempfile.mkdtemp(prefix="bench-sample-")
    summary = load_example("make_sample_data").make_sample_data(root)
    setting.INFO_PATH = os.path.join(root, "qlcore")
    if "_instance" in vars(Swiftfeed):
        del Swiftfeed._instance
    studydesk.data_proxy = DataProxy(Swiftfeed())     # the research module's proxy reads the new sample too
    example = load_example("backtest_example")
    rows = []
    for frequency, start in (("1d", None), ("1m", summary["minute_from"].strftime("%Y-%m-%d"))):
        request = {"base": {"frequency": frequency},
                   "mod": {"analyser": {"enabled": True, "lib": "__main__:TimedAnalyser"}}}
        if start:
            request["base"]["start_date"] = start
        config = parse_config(request, config_path=example.CONFIG)
        config.base.strategy_file = os.path.join(os.path.dirname(example.CONFIG), config.base.strategy_file)
        best = None
        for _ in range(repeat):
            TimedAnalyser.spent = 0.0
            gc.collect()
            begin = time.process_time()
            with contextlib.redirect_stderr(io.StringIO()):
                engine.run(config)
            elapsed = time.process_time() - begin
            if best is None or elapsed < best[0]:
                best = (elapsed, TimedAnalyser.spent)
        days = len(Environment.get_instance().trading_days)
        rows.append((frequency, days, best[0], best[1] / best[0]))
    return rows


def main():
    collect = bench_collect()
    tear_down = bench_tear_down()
    print("Analyser against the plain-Python transcription (CPU time, best of runs)")
    print("  {:<58} {:>10} {:>10} {:>8}".format("case", "ours ms", "plain ms", "ratio"))
    for case, (ours, plain) in (("_collect_daily, 500 positions", collect),
                                ("tear_down, 2,500 snapshots x 100 positions x 2 accounts", tear_down)):
        print("  {:<58} {:>10.3f} {:>10.3f} {:>7.2f}x".format(case, ours * 1e3, plain * 1e3, plain / ours))
    print("The sample backtest (examples/ma_crossover.yml)")
    print("  {:<10} {:>12} {:>10} {:>16}".format("frequency", "trading days", "run s", "analyser share"))
    for frequency, days, seconds, share in bench_sample():
        print("  {:<10} {:>12} {:>10.3f} {:>15.1%}".format(frequency, days, seconds, share))


if __name__ == "__main__":
    main()
