"""The project's side of the cross-check: the crossover of examples/ma_crossover.py over N
stocks with equal weights, as a strategy text for the engine, and a run's fills and daily
values in the shape the peer answers them (backtrader_peer.Fill, {day: total value}).

The process's data source must read the data root already (the configured "data.path",
or setting.INFO_PATH pointed at it, with Swiftfeed built anew).
"""
import os
import sys

import pandas as pd
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))     # the peer, beside this file, by name
from backtrader_peer import Costs, Fill  # noqa: E402

STRATEGY = '''\
STOCKS = {stocks!r}
FAST, SLOW, PERCENT = {fast}, {slow}, {percent!r}


def init(context):
    set_benchmark({benchmark!r})
    update_universe(STOCKS)


def handle_bar(context, bar_dict):
    for stock in STOCKS:
        closes = history_bars(stock, SLOW, context.frequency, "close")
        if len(closes) < SLOW:
            continue
        fast, slow = closes[-FAST:].mean(), closes.mean()
        position = context.stock_account.positions.get(stock)
        held = position.quantity if position is not None else 0
        if fast > slow and held == 0:
            order_target_percent(stock, PERCENT / len(STOCKS))
        elif fast < slow and held > 0:
            order_target_percent(stock, 0)
'''


def strategy_source(order_book_ids, fast=5, slow=20, percent=0.95, benchmark="000300.SH"):
    """The crossover over `order_book_ids`, in that order, each with `percent` / N of the portfolio."""
    return STRATEGY.format(stocks=list(order_book_ids), fast=fast, slow=slow, percent=percent, benchmark=benchmark)


def run_config(directory, order_book_ids, start, end, frequency="1d", cash=1000000, costs=Costs(),
               benchmark="000300.SH", **strategy):
    """Write the strategy and its run configuration (with the analyser) into `directory`;
    answer the configuration's path."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "universe.py"), "w", encoding="utf-8") as handle:
        handle.write(strategy_source(order_book_ids, benchmark=benchmark, **strategy))
    config = {"base": {"strategy_file": "universe.py", "start_date": str(start), "end_date": str(end),
                       "frequency": frequency, "benchmark": benchmark, "accounts": {"stock": cash}},
              "mod": {"stock": {"commission_multiplier": costs.multiplier, "min_commission": costs.min_commission,
                                "tax_rate": costs.tax_rate},
                      "analyser": {"enabled": True}}}
    path = os.path.join(directory, "universe.yml")
    with open(path, "w", encoding="utf-8") as handle:
        yaml.safe_dump(config, handle)
    return path


def fills_and_values(result):
    """(fills, {day: total value}) of the analyser's result of a run; the day before the
    run (the analyser's first record) is left out."""
    trades = result["trades"]
    fills = [Fill(pd.Timestamp(row.trading_datetime).date(), row.side, int(row.last_quantity), row.last_price,
                  row.commission, row.tax, row.order_book_id) for row in trades.itertuples()] if len(trades) else []
    curve = result["portfolio"]["total_value"].iloc[1:]
    return fills, {day.date(): value for day, value in curve.items()}
