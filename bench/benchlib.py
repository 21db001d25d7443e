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


def per_statements(statements, setup_globals, number=500_000, repeat=5):
    """Best time of one execution of each statement (source text) in nanoseconds, in the
    order given. Each statement runs inside a compiled loop, so what is measured is the
    statement itself plus the loop, not a Python-level call wrapping it; the statements
    are timed in turns, so that a busy moment of the machine weighs on all of them alike."""
    import timeit
    # CPU time of this process: other work on the machine does not count against us.
    timers = [timeit.Timer(s, globals=setup_globals, timer=time.process_time) for s in statements]
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for k, timer in enumerate(timers):
            best[k] = min(best[k], timer.timeit(number))
    return [b / number * 1e9 for b in best]


def report(title, rows):
    """rows: (case, ours_ns, baseline_ns, baseline_name); prints baseline/ours as the speed-up."""
    print(title)
    print("  {:<44} {:>10} {:>12} {:>8}".format("case", "ours ns", "baseline ns", "ratio"))
    for case, ours, base, base_name in rows:
        print("  {:<44} {:>10.1f} {:>12.1f} {:>7.2f}x  (vs {})".format(case, ours, base, base / ours, base_name))
