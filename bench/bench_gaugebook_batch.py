"""batchMeasure against the same measures written in plain Python (bench/plain_gaugebook.py).

Run: .venv/bin/python bench/bench_gaugebook_batch.py
Times are CPU time of this process, so other work on the machine does not count.

One index with a close on every trading day and a random-walk asset curve on the same
days, over 2,500 and over 10,000 trading days; all 38 measures, and the twelve that the
analyser asks for. Each run starts with no trading-day count on the calculator, as the
first batch of a calculator does. Both calculators must report the same results.
"""
import os
import sys

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from benchlib import best_time  # noqa: E402
from plain_gaugebook import PlainGaugebook, plain_frame  # noqa: E402

from orvana.mod.quillon.modules.vxcelery_utils import daybook  # noqa: E402
from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook  # noqa: E402
from orvana.mod.quillon.research import studydesk  # noqa: E402

ANALYSER_KEYS = ["alpha", "beta", "sharpe_ratio", "information_ratio", "max_drawdown", "sortino", "tracking_error",
                 "downside_risk", "volatility", "annual_yield", "benchmark_yield", "benchmark_annual_yield"]


def case(days, n, seed):
    rnd = np.random.default_rng(seed)
    window = days[100:100 + n]
    closes = pd.Series(3000.0 * np.cumprod(1 + rnd.normal(0.0002, 0.012, n)), index=window)
    values = 1e6 * np.cumprod(1 + rnd.normal(0.0004, 0.015, n))
    curve = [(d.strftime("%Y%m%d"), float(v)) for d, v in zip(window, values)]
    return closes, curve


def timed_batch(gauge, curve, keys):
    def run():
        gauge.calendarDays = None
        return gauge.batchMeasure(curve, keys)
    return best_time(run, repeat=7), run()


def main():
    days = pd.bdate_range("1980-01-01", periods=10500)
    studydesk.set_trade_days(days)
    daybook.getAllTradeDays.__wrapped__.cache_clear()
    print("%-28s %12s %12s %8s" % ("case", "ours (ms)", "plain (ms)", "ratio"))
    for n in (2500, 10000):
        closes, curve = case(days, n, n)
        ours, plain = Gaugebook(), PlainGaugebook(plain_frame(closes))
        ours.hq_api = plain_frame(closes)
        for gauge in (ours, plain):
            gauge.load(curve[0][0], curve[-1][0], "000300.SH")
        for label, keys in (("all 38", []), ("analyser's 12", ANALYSER_KEYS)):
            ours_time, got = timed_batch(ours, curve, keys)
            plain_time, want = timed_batch(plain, curve, keys)
            assert got == want, "different results"
            assert len(got[1][None]) == (38 if not keys else 12)
            print("%-28s %12.2f %12.2f %7.1fx" % ("%s, %d days" % (label, n), ours_time * 1e3, plain_time * 1e3,
                                                  plain_time / ours_time))


if __name__ == "__main__":
    main()
