"""Timing helpers shared by the benchmark scripts (not part of the package)."""
import gc
import time

import pandas as pd

# The test extra brings bottleneck, which pandas would then use for its statistics; the
# system runs without it, so the pandas baselines compute as they do there.
pd.set_option("compute.use_bottleneck", False)


def per_call(fn, number=200_000, repeat=5):
    """Best time of one call of `fn()` in nanoseconds, loop overhead included."""
    best = float("inf")
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.process_time()
            for _ in range(number):
                fn()
            best = min(best, time.process_time() - start)
    finally:
        gc.enable()
    return best / number * 1e9


def best_time(function, *args, repeat=3):
    """Best CPU time of one call of function(*args), in seconds, with the collector paused."""
    best = float("inf")
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.process_time()
            function(*args)
            best = min(best, time.process_time() - start)
    finally:
        gc.enable()
    return best


def per_statement(statement, setup_globals, number=500_000, repeat=5):
    """Best time of one execution of `statement` (source text) in nanoseconds.

    The statement runs inside a compiled loop, so what is measured is the statement
    itself plus the loop, not a Python-level call wrapping it.
    """
    import timeit
    # CPU time of this process: other work on the machine does not count against us.
    timer = timeit.Timer(statement, globals=setup_globals, timer=time.process_time)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def report(title, rows):
    """rows: (case, ours_ns, baseline_ns, baseline_name); prints baseline/ours as the speed-up."""
    print(title)
    print("  {:<44} {:>10} {:>12} {:>8}".format("case", "ours ns", "baseline ns", "ratio"))
    for case, ours, base, base_name in rows:
        print("  {:<44} {:>10.1f} {:>12.1f} {:>7.2f}x  (vs {})".format(case, ours, base, base / ours, base_name))
