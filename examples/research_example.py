"""A first look at market data through the historical data source `Swiftfeed`.

    python examples/research_example.py

reads the local stores of the configured data root ("data.path" in ~/.qlcore/config.yml;
examples/make_sample_data.py writes a sample there) and prints what a research user
looks at first: the instruments, the trading calendar, a history window of the
benchmark index, minute bars, a dividend with its adjusted prices, a suspension and
the terms of a futures variety with its dominant contract.
"""
import os
import sys

import pandas as pd

from orvana.mod.quillon import setting
from orvana.mod.stock.data.data_proxy import DataProxy
from orvana.mod.stock.data.swiftfeed import Swiftfeed

BENCHMARK = "000300.SH"


def section(title):
    print()
    print(title)
    print("-" * len(title))


def window(feed, order_book_id, end, count, frequency, fields, fq=None):
    """The last `count` bars up to `end`, as a frame without the time column."""
    frame = feed.history_window(order_book_id, pd.Timestamp(end).value, count, frequency, ["trade_date"] + fields,
                                False, fq)
    return frame[fields]


def main():
    stores = os.path.join(setting.INFO_PATH, "stock")
    if not os.path.exists(os.path.join(stores, "trading_dates.bcolz")):
        sys.exit("No local stores in {}: run examples/make_sample_data.py --root <data root> and set "
                 "data.path to that root in ~/.qlcore/config.yml".format(stores))
    feed = Swiftfeed()
    proxy = DataProxy(feed)
    pd.set_option("display.width", 120)

    section("Instruments")
    table = feed.instruments_df
    print(table[["order_book_id", "symbol", "type", "exchange", "listed_date"]].to_string(index=False))

    closes = feed.history_window(BENCHMARK, None, 0, "1d", ["trade_date", "close"], False, None)
    last = closes.index[-1]
    section("Trading calendar")
    calendar = feed.get_trading_calendar()
    print("{} trading days from {:%Y-%m-%d} to {:%Y-%m-%d}".format(len(calendar), calendar[0], calendar[-1]))
    for day in ("2024-10-08", "2025-02-05"):
        print("the trading date before {} is {:%Y-%m-%d}".format(day, feed.get_pre_trade_date(pd.Timestamp(day))))
    night = pd.Timestamp("2024-09-30 21:30")
    print("a futures trade at {:%Y-%m-%d %H:%M} belongs to the trading date {}".format(
        night, feed.get_trading_date(night)))

    section("Benchmark {}: the last 10 day bars".format(BENCHMARK))
    print(window(feed, BENCHMARK, last, 10, "1d", ["open", "high", "low", "close", "volume"]).to_string())
    print("return over the sample: {:.2%}".format(closes["close"].iloc[-1] / closes["close"].iloc[0] - 1))

    section("600000.SH: the last 5 minute bars and the 5-minute bars of the last half hour")
    print(window(feed, "600000.SH", last + pd.Timedelta(hours=15), 5, "1m", ["open", "close", "volume"]).to_string())
    print(window(feed, "600000.SH", last + pd.Timedelta(hours=15), 6, "5m", ["open", "high", "low", "close"]).to_string())

    section("Dividend of 600000.SH")
    ex_date = pd.Timestamp("2024-07-15")
    dividend = feed.get_dividend("600000.SH", ex_date)
    print("ex-date {:%Y-%m-%d}: cash {:.2f} and {:.1f} bonus shares per share; share ratio {}".format(
        dividend.ex_date, dividend.amount, dividend.dividend_ratio, feed.get_split("600000.SH", ex_date)))
    raw = window(feed, "600000.SH", ex_date + pd.Timedelta(days=2), 4, "1d", ["close", "prev_close"])
    adjusted = window(feed, "600000.SH", ex_date + pd.Timedelta(days=2), 4, "1d", ["close"], fq="pre")
    print(raw.join(adjusted.rename(columns={"close": "close (pre-adjusted)"})).to_string())
    print("split of 000001.SZ on 2024-10-15: share ratio {}".format(feed.get_split("000001.SZ", "2024-10-15")))

    section("Suspension of 600519.SH")
    days = calendar[(calendar >= "2024-09-06") & (calendar <= "2024-09-13")]
    moutai = feed.instrument_dict["600519.SH"]
    for day, paused in zip(days, feed.is_suspended("600519.SH", days)):
        print("{:%Y-%m-%d}  {:<10} close {:.2f}".format(day, "suspended" if paused else "trading",
                                                         feed.get_close_price(moutai, day)))

    section("Futures variety RB")
    info = feed.get_futures_info("RB", last)
    print(", ".join("{} {}".format(k, v) for k, v in info.items()))
    contracts = proxy.get_future_contracts("RB", last)
    flags = [(c, feed.get_bar(feed.instrument_dict[c], last, "1d")) for c in contracts]
    print("contracts on {:%Y-%m-%d}: {}".format(last, ", ".join(
        "{}{} (volume {:.0f})".format(c, " *dominant*" if bar["main_contract"] > 0 else "", bar["volume"])
        for c, bar in flags if bar is not None)))


if __name__ == "__main__":
    main()
