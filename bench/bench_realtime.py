"""A real-time strategy's trade statistics, against a plain-Python transcription of the same rules.

    .venv/bin/python bench/bench_realtime.py

Cases:
- a 100,000-row trade-log file read by RealtimeService.get_tradelogs and folded by
  calcu_symbol_profit into the profit table (_ProfitProxy), against the same steps written
  in Python: json.loads and pandas.Timestamp per line, a sort by time, the fold over
  dictionaries and a DataFrame of the rows;
- _ProfitProxy._calcu_max_drawdown over a million floats, against its loop in Python.

Prints the time of each side and their ratio (plain time / our time; above 1 is faster).
Times are CPU time of this process, so other work on the machine does not count.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's idle worker threads would skew the timings

import collections
import json
import random
import tempfile

import numpy as np
import pandas as pd

from orvana.mod.quillon.utils import paths
from orvana.mod.realtime.realtime import realtime_trade
from orvana.mod.realtime.statistics import _ProfitProxy

from benchlib import best_time

ROWS = 100_000
POINTS = 1_000_000


# ---- the plain-Python twins ---------------------------------------------------------------------

COLUMNS = collections.OrderedDict([("asset_code", "代码"), ("dt", "时间"), ("operation_type", "操作"),
                                   ("trade_amount", "数量"), ("trade_price", "价格"), ("commissions", "手续费"),
                                   ("cost", "税费"), ("day_profit", "盈亏"), ("total_profit", "总盈亏")])


def plain_get_tradelogs(persist_path, start_time=None, end_time=None):
    result = []
    if start_time:
        start_time = pd.Timestamp(start_time)
    if end_time:
        end_time = pd.Timestamp(end_time)
    with open(os.path.join(persist_path, "trade_logs")) as handle:
        for line in handle:
            row = json.loads(line)
            row["dt"] = pd.Timestamp(row["dt"])
            if start_time and row["dt"] < start_time:
                continue
            if end_time and row["dt"] > end_time:
                continue
            result.append(row)
    return sorted(result, key=lambda r: r["dt"])


class PlainProfitProxy(object):
    def __init__(self, data, capital_asset):
        self._columns = collections.OrderedDict(COLUMNS)
        rows = [row for rows in data.values() for row in rows]
        self._data = pd.DataFrame(rows, columns=list(self._columns)).rename(columns=self._columns)
        self.capital_asset = capital_asset

    def _calcu_max_drawdown(self, df_cum):
        if len(df_cum) == 0:
            return np.nan
        v = df_cum + self.capital_asset
        max_value = v[0]
        down_list = []
        for i in range(len(df_cum)):
            if v[i] > max_value:
                max_value = v[i]
            down_list.append(1 - v[i] * 1.0 / max_value)
        return round(np.max(down_list), 4)


def plain_calcu_symbol_profit(orders, capital_base, with_init_position=True):
    symbol_profits = collections.defaultdict(list)
    init_asset = 0
    for row in orders:
        if not with_init_position and row["symbol_ty"] == "INIT":
            init_asset += row["trade_value"]
            continue
        history = symbol_profits[row["asset_code"]]
        last = history[-1] if history else {"net_position": 0, "last_value": 0, "day_profit": 0, "total_profit": 0}
        row["net_position"] = last["net_position"] + row["trade_amount"]
        row["last_value"] = last["last_value"] - row["trade_value"] - row["commissions"] - (row["cost"] or 0)
        if history and row["net_position"] == 0:
            row["day_profit"] = row["last_value"]
            row["last_value"] = 0
        else:
            row["day_profit"] = 0
        row["total_profit"] = last["total_profit"] + row["day_profit"]
        history.append(row)
    return PlainProfitProxy(symbol_profits, capital_base + init_asset)


# ---- the data -------------------------------------------------------------------------------------

def write_trade_log(path, count):
    """`count` fills of 50 stocks, one to four per minute of the trading sessions, in time
    order, each bought and sold back in lots, as the engine appends them."""
    rng = random.Random(7)
    codes = ["{:06d}.XSHE".format(i) for i in range(1, 51)]
    held = dict((code, 0) for code in codes)
    minutes = [t for t in pd.date_range("09:31", "11:30", freq="min").time] + \
              [t for t in pd.date_range("13:01", "15:00", freq="min").time]
    day = pd.Timestamp("2020-01-02")
    with open(path, "w") as handle:
        written = 0
        while written < count:
            for minute in minutes:
                dt = str(pd.Timestamp.combine(day.date(), minute))
                for _ in range(rng.randint(1, 4)):
                    code = rng.choice(codes)
                    amount = 100 * rng.randint(1, 5) if held[code] == 0 or rng.random() < 0.5 else -held[code]
                    held[code] += amount
                    price = round(rng.uniform(5, 50), 2)
                    row = {"symbol_ty": "CUSTOM", "dt": dt, "order_id": written, "asset_code": code,
                           "trade_price": price, "commissions": round(max(5.0, abs(amount) * price * 0.00025), 2),
                           "trade_amount": amount, "trade_value": round(amount * price, 2),
                           "operation_type": "BUY" if amount > 0 else "SALE",
                           "cost": None if amount > 0 else round(-amount * price * 0.001, 2)}
                    handle.write(json.dumps(row) + "\n")
                    written += 1
                    if written == count:
                        return
            day = day + pd.offsets.BDay()


def ours_case(service):
    return service.calcu_symbol_profit()


def plain_case(service):
    return plain_calcu_symbol_profit(plain_get_tradelogs(service.persist_path), service.capital_base)


def main():
    with tempfile.TemporaryDirectory() as root:
        paths.USERS_DIR = root
        paths.User.user_id = "bench"
        os.makedirs(os.path.join(root, "bench"))
        service = realtime_trade("STOCK", "DAILY", True, name="bench", source_code="", capital_base=1_000_000,
                                 benchmark=None)
        write_trade_log(os.path.join(service.persist_path, "trade_logs"), ROWS)

        # Both sides make the same table.
        ours, plain = ours_case(service), plain_case(service)
        pd.testing.assert_frame_equal(ours._data, plain._data)
        pd.testing.assert_frame_equal(ours.df(), plain_df(plain))

        rows = [("get_tradelogs + calcu_symbol_profit, {:,} rows".format(ROWS),
                 best_time(ours_case, service, repeat=5), best_time(plain_case, service, repeat=5))]

    curve = np.cumsum(np.random.default_rng(7).normal(0, 1000, POINTS))
    ours_proxy, plain_proxy = _ProfitProxy({}, 1_000_000), PlainProfitProxy({}, 1_000_000)
    assert ours_proxy._calcu_max_drawdown(curve) == plain_proxy._calcu_max_drawdown(curve)
    rows.append(("_calcu_max_drawdown, {:,} floats".format(POINTS),
                 best_time(ours_proxy._calcu_max_drawdown, curve), best_time(plain_proxy._calcu_max_drawdown, curve)))

    print("  {:<54} {:>10} {:>12} {:>8}".format("case", "ours ms", "plain ms", "ratio"))
    for case, ours_time, plain_time in rows:
        print("  {:<54} {:>10.1f} {:>12.1f} {:>7.2f}x".format(case, ours_time * 1e3, plain_time * 1e3,
                                                               plain_time / ours_time))


def plain_df(proxy):
    curve = proxy._data.groupby("时间")["盈亏"].sum().reset_index()
    curve["总盈亏"] = curve["盈亏"].cumsum()
    return curve


if __name__ == "__main__":
    main()
