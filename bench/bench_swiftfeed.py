"""The data source's hot paths against the same lookups written directly with numpy.

Run: .venv/bin/python bench/bench_swiftfeed.py
Times are CPU time of this process, so other work on the machine does not count.

The sample-data generator writes 60 trading days of minute bars (14,400 a stock) into a
temporary data root; the data source is built over it. Then, on six stocks and funds:

- a million `get_offset_bars` calls at ascending minute times (as a backtest walks its
  bars), offsets -1, 0 and 1, half the times on a bar and half between two;
- ten thousand `history_bars` calls for the last 240 minute closes and volumes;
- a hundred thousand `get_bar` calls at stored minute times.

The direct forms take the same bar arrays from a dictionary by order book id and do the
lookup with numpy as a script would: `searchsorted` on the array's time column, the row
or the window sliced out. "column view" searches `bars[:, 0]`; "times kept" searches a
contiguous copy of the time column made once beforehand (a faster direct form); "pandas
.loc" slices a frame of the bars indexed by time. The history windows of the data source
come from the history loader (a plain-Python component over the same arrays), whose own
work is counted in "ours".
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no idle BLAS threads competing for the cores

import importlib.util  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SYMBOLS = ["600000.SH", "600519.SH", "000001.SZ", "300750.SZ", "510300.SH", "159915.SZ"]


def load_generator():
    module_spec = importlib.util.spec_from_file_location("make_sample_data",
                                                  os.path.join(HERE, os.pardir, "examples", "make_sample_data.py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


# ---- the direct forms -----------------------------------------------------------------------

def offset_bar_column_view(arrays, fields, order_book_id, index_dt, offset):
    bars = arrays[order_book_id]
    times = bars[:, 0]
    p = int(times.searchsorted(index_dt, "right")) - 1
    if times[max(p, 0)] == index_dt:
        i = p + offset
    else:
        i = p + offset + (1 if offset < 0 else 0)
    i = min(max(i, 0), len(bars) - 1)
    return dict(zip(fields, bars[i].tolist()))


def offset_bar_times_kept(arrays, times_of, fields, order_book_id, index_dt, offset):
    bars = arrays[order_book_id]
    times = times_of[order_book_id]
    p = int(times.searchsorted(index_dt, "right")) - 1
    if times[max(p, 0)] == index_dt:
        i = p + offset
    else:
        i = p + offset + (1 if offset < 0 else 0)
    i = min(max(i, 0), len(bars) - 1)
    return dict(zip(fields, bars[i].tolist()))


def history_column_view(arrays, columns, order_book_id, count, dt):
    bars = arrays[order_book_id]
    stop = int(bars[:, 0].searchsorted(dt, "right"))
    rows = bars[max(stop - count, 0):stop]
    index = rows[:, 0].astype(np.int64)
    return {"index": index, "data": {f: index if k == 0 else rows[:, k] for f, k in columns}}


def history_times_kept(arrays, times_of, columns, order_book_id, count, dt):
    bars, times = arrays[order_book_id], times_of[order_book_id]
    stop = int(times.searchsorted(dt, "right"))
    first = max(stop - count, 0)
    rows = bars[first:stop]
    index = times[first:stop]
    return {"index": index, "data": {f: index if k == 0 else rows[:, k] for f, k in columns}}


def history_pandas(frames, wanted, order_book_id, count, dt):
    return frames[order_book_id].loc[:dt].tail(count)[wanted]


def bar_column_view(arrays, fields, order_book_id, dt):
    bars = arrays[order_book_id]
    i = int(bars[:, 0].searchsorted(dt))
    if i == len(bars) or bars[i, 0] != dt:
        return None
    return dict(zip(fields, bars[i].tolist()))


# ---- timing ------------------------------------------------------------------------------------

def race(ours, theirs, calls, blocks=10):
    """Both over the same calls in alternating blocks (the machine is shared); best block each, ns a call."""
    size = len(calls) // blocks
    best = [float("inf"), float("inf")]
    for b in range(blocks):
        part = calls[b * size:(b + 1) * size]
        for k, fn in enumerate((ours, theirs)):
            start = time.process_time()
            for args in part:
                fn(*args)
            best[k] = min(best[k], time.process_time() - start)
    return best[0] / size * 1e9, best[1] / size * 1e9


def report(rows):
    print("%-52s %10s %10s %8s" % ("case", "ours (ns)", "direct (ns)", "ratio"))
    for name, ours, theirs in rows:
        print("%-52s %10.0f %10.0f %7.2fx" % (name, ours, theirs, theirs / ours))


def main():
    with tempfile.TemporaryDirectory(prefix="orvana-bench-") as root:
        print("writing sample data with 60 days of minute bars to", root)
        load_generator().make_sample_data(root, minute_days=60, tick_days=0)
        run(root)


def run(root):
    from orvana.mod.quillon import setting
    setting.INFO_PATH = os.path.join(root, "qlcore")
    from orvana.mod.stock.data.swiftfeed import Swiftfeed
    feed = Swiftfeed()
    store = feed._frequncy_bars["stock_m"]
    fields = store.fields
    arrays = {s: np.array(store.get_bars(s, 0)) for s in SYMBOLS}       # the same bars, copied out
    times_of = {s: np.ascontiguousarray(a[:, 0]) for s, a in arrays.items()}
    instruments = {s: feed.instrument_dict[s] for s in SYMBOLS}

    rng = np.random.default_rng(5)
    n = 1_000_000
    ids = rng.choice(SYMBOLS, n).tolist()
    rows = np.sort(rng.integers(0, len(arrays[SYMBOLS[0]]), n))
    between = np.where(rng.random(n) < 0.5, 0, 30 * 10 ** 9)
    offsets = rng.integers(-1, 2, n).tolist()
    stamps = [int(times_of[s][r]) + int(d) for s, r, d in zip(ids, rows, between)]

    # same answers first
    for args in list(zip(ids, stamps, offsets))[:2000]:
        ours = feed.get_offset_bars(args[0], args[1], "1m", args[2])
        assert ours == offset_bar_column_view(arrays, fields, *args), args

    results = []
    calls = list(zip(ids, stamps, offsets))
    ours, theirs = race(lambda i, t, o: feed.get_offset_bars(i, t, "1m", o),
                        lambda i, t, o: offset_bar_column_view(arrays, fields, i, t, o), calls)
    results.append(("get_offset_bars, 1e6 calls (column view)", ours, theirs))
    ours, theirs = race(lambda i, t, o: feed.get_offset_bars(i, t, "1m", o),
                        lambda i, t, o: offset_bar_times_kept(arrays, times_of, fields, i, t, o), calls)
    results.append(("get_offset_bars, 1e6 calls (times kept)", ours, theirs))

    wanted = ["trade_date", "close", "volume"]
    columns = [(f, fields.index(f)) for f in wanted]
    picks = rng.integers(0, n, 10_000)
    hist_calls = [(ids[k], stamps[k]) for k in np.sort(picks)]
    for i, t in hist_calls[:200]:
        got = feed.history_bars(instruments[i], 240, "1m", wanted, t)
        want = history_column_view(arrays, columns, i, 240, t)
        assert (got["index"] == want["index"]).all() and (got["data"]["close"] == want["data"]["close"]).all()
    ours, theirs = race(lambda i, t: feed.history_bars(instruments[i], 240, "1m", wanted, t),
                        lambda i, t: history_column_view(arrays, columns, i, 240, t), hist_calls)
    results.append(("history_bars, 240 bars, 1e4 calls (column view)", ours, theirs))
    ours, theirs = race(lambda i, t: feed.history_bars(instruments[i], 240, "1m", wanted, t),
                        lambda i, t: history_times_kept(arrays, times_of, columns, i, 240, t), hist_calls)
    results.append(("history_bars, 240 bars, 1e4 calls (times kept)", ours, theirs))
    stamp_of = {t: pd.Timestamp(t) for _, t in hist_calls}
    ours, theirs = race(lambda i, t: feed.history_bars(instruments[i], 240, "1m", wanted, stamp_of[t]),
                        lambda i, t: history_times_kept(arrays, times_of, columns, i, 240, stamp_of[t].value),
                        hist_calls)
    results.append(("history_bars, dt a Timestamp (times kept)", ours, theirs))
    frames = {s: pd.DataFrame(a, columns=fields, index=times_of[s]) for s, a in arrays.items()}
    ours, theirs = race(lambda i, t: feed.history_bars(instruments[i], 240, "1m", wanted, t),
                        lambda i, t: history_pandas(frames, wanted, i, 240, t), hist_calls)
    results.append(("history_bars, 240 bars, 1e4 calls (pandas .loc)", ours, theirs))

    bar_calls = [(ids[k], int(times_of[ids[k]][rows[k]])) for k in range(0, n, 10)]
    assert feed.get_bar(instruments[bar_calls[0][0]], bar_calls[0][1], "1m") == \
        bar_column_view(arrays, fields, *bar_calls[0])
    ours, theirs = race(lambda i, t: feed.get_bar(instruments[i], t, "1m"),
                        lambda i, t: bar_column_view(arrays, fields, i, t), bar_calls)
    results.append(("get_bar, 1e5 calls (column view)", ours, theirs))
    report(results)


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(HERE, os.pardir, "src"))
    main()
