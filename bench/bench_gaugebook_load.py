"""Gaugebook.load against the plain-Python loading (bench/plain_gaugebook.py), which asks
`day in trade_days` of the calendar list for every close.

Run: .venv/bin/python bench/bench_gaugebook_load.py
Times are CPU time of this process, so other work on the machine does not count.

An 8,000-day calendar and 5,000 closes of one index on its days, a few of them on days
that do not trade; the calendar comes from the calendar module's cache, as in a run. Both
loads must leave the same current index.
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


def main():
    days = pd.bdate_range("1990-01-01", periods=8000)
    studydesk.set_trade_days(days)
    daybook.getAllTradeDays.__wrapped__.cache_clear()
    rnd = np.random.default_rng(3)
    stamps = days[2000:7000]
    # every 250th close on a Saturday, which the calendar does not hold
    stamps = pd.DatetimeIndex([d + pd.Timedelta(days=5 - d.weekday()) if i % 250 == 0 else d
                               for i, d in enumerate(stamps)])
    closes = pd.Series(3000.0 * np.cumprod(1 + rnd.normal(0.0002, 0.012, len(stamps))), index=stamps)
    start, end = days[2000].strftime("%Y%m%d"), days[6999].strftime("%Y%m%d")

    ours = Gaugebook()
    ours.hq_api = plain_frame(closes)
    plain = PlainGaugebook(plain_frame(closes))
    ours_time = best_time(ours.load, start, end, "000300.SH", repeat=5)
    plain_time = best_time(plain.load, start, end, "000300.SH", repeat=3)
    assert ours.market_price_list == plain.market_price_list and ours.market_ratio_list == plain.market_ratio_list
    assert len(ours.date_list) == 4980
    print("%-36s %12s %12s %8s" % ("case", "ours (ms)", "plain (ms)", "ratio"))
    print("%-36s %12.2f %12.2f %7.0fx" % ("load, 5,000 closes, 8,000 days", ours_time * 1e3, plain_time * 1e3,
                                          plain_time / ours_time))


if __name__ == "__main__":
    main()
