"""Trading-day helpers on a 7,500-day calendar, against the plain-Python algorithm.

Run: .venv/bin/python bench/bench_daybook.py
Times are CPU time of this process, so other work on the machine does not count.

The plain way takes its own copy of the day texts, scans it for the date, appends and
sorts; daybook bisects the cached texts and answers a slice.
"""
import random
import time

import pandas as pd

from orvana.mod.quillon.modules.vxcelery_utils import daybook
from orvana.mod.quillon.research import studydesk

CALLS = 2000


def plain_last_trade_day(my_time, market="A"):
    s = my_time.strftime("%Y%m%d")
    days = daybook.getAllTradeDays(market)
    first = days[0]
    if s not in days:
        days.append(s)
    days.sort()
    p = days.index(s)
    return first if p == 0 else days[p - 1]


def plain_date_range(start, end, market="A"):
    days = daybook.getAllTradeDays(market)
    s = start.strftime("%Y%m%d")
    soff = 0
    if s not in days:
        days.append(s)
        soff = 1
    e = end.strftime("%Y%m%d")
    eoff = 1
    if e not in days:
        days.append(e)
        eoff = 0
    days.sort()
    return days[days.index(s) + soff:days.index(e) + eoff]


def plain_date_count(start, count, market="A"):
    days = daybook.getAllTradeDays(market)
    s = start.strftime("%Y%m%d")
    offset = 1 if count < 0 else 0
    if s not in days:
        days.append(s)
        offset += -1 if count < 0 else (1 if count > 0 else 0)
    days.sort()
    ix = days.index(s) + offset
    return days[ix + count:ix] if count < 0 else days[ix:ix + count]


def timed(fn, cases):
    start = time.process_time()
    out = [fn(*case) for case in cases]
    return (time.process_time() - start) / len(cases), out


def main():
    # 7,500 weekdays, with a few holiday weeks taken out
    days = pd.bdate_range("1995-01-02", periods=7700)
    holidays = set()
    for year in range(1995, 2025):
        holidays.update(pd.bdate_range("%d-02-05" % year, periods=5))
        holidays.update(pd.bdate_range("%d-10-01" % year, periods=5))
    days = [d for d in days if d not in holidays][:7500]
    studydesk.set_trade_days(days)
    daybook.getAllTradeDays.__wrapped__.cache_clear()

    rnd = random.Random(5)
    span = pd.date_range(days[0] - pd.Timedelta(days=10), days[-1] + pd.Timedelta(days=10))
    dates = [span[rnd.randrange(len(span))] for _ in range(CALLS)]
    counts = [rnd.choice([1, -1, 5, -5, 20, -20, 250, -250]) for _ in range(CALLS)]
    ends = [d + pd.Timedelta(days=rnd.randrange(0, 60)) for d in dates]
    # Going back past the first trading day is left open by the rule; keep to defined cases.
    first = days[0]
    count_cases = [(d, c) for d, c in zip(dates, counts) if c > 0 or d > first + pd.Timedelta(days=400)]

    cases = [
        ("getDateCount", daybook.getDateCount, plain_date_count, count_cases),
        ("getDateRange", daybook.getDateRange, plain_date_range, list(zip(dates, ends))),
        ("getLastTradeDay", daybook.getLastTradeDay, plain_last_trade_day, [(d,) for d in dates]),
    ]
    print("%-18s %12s %12s %8s" % ("case", "ours (us)", "plain (us)", "ratio"))
    for name, ours_fn, plain_fn, args in cases:
        best_ours = best_plain = float("inf")
        for _ in range(3):
            ours, got = timed(ours_fn, args)
            plain, want = timed(plain_fn, args)
            assert got == want, name + ": different answers"
            best_ours, best_plain = min(best_ours, ours), min(best_plain, plain)
        print("%-18s %12.2f %12.2f %7.0fx" % (name, best_ours * 1e6, best_plain * 1e6, best_plain / best_ours))


if __name__ == "__main__":
    main()
