"""The research functions of `orvana.mod.stock.studydesk` over the local stores.

    python examples/research_calls.py

reads the local stores of the configured data root ("data.path" in ~/.qlcore/config.yml;
examples/make_sample_data.py writes a sample there) and prints, for the last trading
day of the bars: a futures price history with the trading date of each bar, week and
month candles, the dominant and second contracts of the variety, a dividend table and
the option codes that traded on the trading day before.
"""
import os
import sys

import pandas as pd

from orvana.mod.quillon import setting

CONTRACT = "RB2510"
CANDLE_FIELDS = ["open", "high", "low", "close", "volume"]


def section(title):
    print()
    print(title)
    print("-" * len(title))


def main():
    stores = os.path.join(setting.INFO_PATH, "stock")
    if not os.path.exists(os.path.join(stores, "trading_dates.bcolz")):
        sys.exit("No local stores in {}: run examples/make_sample_data.py --root <data root> and set "
                 "data.path to that root in ~/.qlcore/config.yml".format(stores))
    from orvana.mod.stock import studydesk   # builds its data proxy over the local stores
    pd.set_option("display.width", 120)

    last = studydesk.get_price_future(CONTRACT, None, None, "1d", ["close"], bar_count=1).index[-1]
    day = last.strftime("%Y%m%d")

    section("get_price_future: {} over the last week of the bars, to {:%Y-%m-%d}".format(CONTRACT, last))
    week = studydesk.get_price_future(CONTRACT, last - pd.Timedelta(days=6), last, "1d",
                                      ["open", "close", "volume", "calendar_date"])
    print(week.to_string())
    night = studydesk.get_price_future(CONTRACT, None, last + pd.Timedelta(hours=15), "1m",
                                       ["close", "calendar_date"], bar_count=241)
    print("the first of the last 241 minute bars, {:%Y-%m-%d %H:%M}, belongs to the trading date {}".format(
        night.index[0], night["calendar_date"].iloc[0]))

    section("get_candle_stick_future: {} week and month candles".format(CONTRACT))
    print(studydesk.get_candle_stick_future(CONTRACT, day, "week", CANDLE_FIELDS, bar_count=4).to_string())
    print(studydesk.get_candle_stick_future(CONTRACT, day, "month", CANDLE_FIELDS, bar_count=3).to_string())

    section("get_futures_dominate: RB on {:%Y-%m-%d}".format(last))
    print("dominant {}, second {}, of {}".format(studydesk.get_futures_dominate("RB", day),
                                                 studydesk.get_futures_dominate("RB", day, 1),
                                                 ", ".join(studydesk.get_future_code("RB", day))))

    section("get_dividend_information: 600000.SH and 000001.SZ in 2024")
    print(studydesk.get_dividend_information(["600000.SH", "000001.SZ"], "20240101", "20241231").to_string())

    section("get_option_code: options traded on the trading day before {:%Y-%m-%d}".format(last))
    print(studydesk.get_option_code(day).to_string(index=False))


if __name__ == "__main__":
    main()
