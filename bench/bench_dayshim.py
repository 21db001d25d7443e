"""A million bar lookups through the divider adapter, against numpy.searchsorted from Python.

Run: .venv/bin/python bench/bench_dayshim.py
Times are CPU time of this process, so other work on the machine does not count.

Each call finds, in column 0 of a (600000, 10) float64 bar array, the bar at an offset
from a time (`ensure_divider_fdx`), as the historical data source does for every
offset bar it reads. Two orders of times: ascending, as a backtest walks its bars, and
at random over the whole array, where most probes of either search miss the caches.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no idle BLAS threads competing for the cores

import time  # noqa: E402

import numpy as np  # noqa: E402

from orvana.mod.quillon.data import _dayshim  # noqa: E402

ROWS = 600000
CALLS = 1000000


def ensure_divider_fdx(dividers, minute_val, offset, match_plus):
    """The same rule, the plain way: numpy's searchsorted on the column view."""
    d = dividers[:, 0]
    i = int(d.searchsorted(minute_val, side="right")) - 1
    e = d[i if i >= 0 else 0]
    if e == float(minute_val):
        r = i + match_plus
    else:
        r = i + offset + (1 if offset < 0 else 0)
    return r if r > 0 else 0


def run(fn, bars, times, steps):
    start = time.process_time()
    out = [fn(bars, t, s, s) for t, s in zip(times, steps)]
    return time.process_time() - start, out


def race(ours, theirs, bars, times, steps, blocks=10):
    """Both over the same calls in alternating blocks (the machine is shared); best block each."""
    size = len(times) // blocks
    best_ours = best_theirs = float("inf")
    for b in range(blocks):
        part = slice(b * size, (b + 1) * size)
        t_ours, got = run(ours, bars, times[part], steps[part])
        t_theirs, want = run(theirs, bars, times[part], steps[part])
        assert got == want, "different answers"
        best_ours, best_theirs = min(best_ours, t_ours), min(best_theirs, t_theirs)
    return best_ours / size, best_theirs / size


def main():
    rng = np.random.default_rng(3)
    bars = rng.random((ROWS, 10))
    stamps = np.int64(1514764800) * 10 ** 9 + np.arange(ROWS, dtype=np.int64) * 60 * 10 ** 9
    bars[:, 0] = stamps.astype(np.float64)
    # Half the times are bar times themselves, half fall between bars; a few lie outside.
    picks = rng.integers(0, ROWS, CALLS)
    between = np.where(rng.random(CALLS) < 0.5, 0, 30 * 10 ** 9)
    steps = rng.integers(-2, 3, CALLS).tolist()
    random_times = (stamps[picks] + between).tolist()
    random_times[:10] = [int(stamps[0]) - 1] * 5 + [int(stamps[-1]) + 1] * 5
    ascending_times = (stamps[np.sort(picks)] + between).tolist()

    print("%-40s %10s %10s %8s" % ("case (1e6 calls)", "ours (ns)", "plain (ns)", "ratio"))
    for name, times in (("ensure_divider_fdx, ascending times", ascending_times),
                        ("ensure_divider_fdx, random times", random_times)):
        ours, plain = race(_dayshim.ensure_divider_fdx, ensure_divider_fdx, bars, times, steps)
        print("%-40s %10.0f %10.0f %7.1fx" % (name, ours * 1e9, plain * 1e9, plain / ours))


if __name__ == "__main__":
    main()
