"""The quotation client's minute codec `_convert_dt`, 100,000 calls each way, against the
codec's steps written in Python with pandas.

Run: .venv/bin/python bench/bench_convert_dt.py
Times are CPU time of this process, so other work on the machine does not count.

The inputs are what quotation replies hold: the same trading day's minutes (every minute
from 09:30 to 15:00) for one symbol after another, about 300 symbols; as "%Y%m%d%H%M%S"
texts to encode, and as packed and decimal minute codes to decode into timestamps. The Python form reads a text with `pandas.Timestamp`
and writes the fields in binary; it decodes by slicing the code's binary or decimal
digits and reading the date text with `pandas.Timestamp`.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no idle BLAS threads competing for the cores

import sys  # noqa: E402

import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import best_time, report  # noqa: E402

from orvana.mod.stock.data.livefetch import _convert_dt  # noqa: E402

N = 100_000


def python_convert_dt(date_obj, binary=0):
    if isinstance(date_obj, str):
        t = pd.Timestamp(date_obj)
        return int("0000" + "{:08b}{:04b}{:05b}{:05b}{:06b}".format(t.year - 1900, t.month, t.day, t.hour,
                                                                   t.minute), 2)
    if binary:
        bits = bin(date_obj)[2:].zfill(28)
        return pd.Timestamp("{}-{}-{} {}:{}".format(int(bits[:8], 2) + 1900, int(bits[8:12], 2), int(bits[12:17], 2),
                                                    int(bits[17:22], 2), int(bits[22:28], 2)))
    text = str(date_obj)
    return pd.Timestamp("{}{} {}".format(int(text[:-8]) + 1990, text[-8:-4], text[-4:]))


def minutes():
    """One reply after another, each with the day's minutes of one symbol."""
    day = pd.Timestamp("2019-08-21 09:30")
    reply = [day + pd.Timedelta(minutes=m) for m in range(331)]
    out = []
    while len(out) < N:
        out.extend(reply)
    return out[:N]


def run(fn, items, binary):
    if binary is None:
        for item in items:
            fn(item)
    else:
        for item in items:
            fn(item, binary)


def main():
    times = minutes()
    texts = [t.strftime("%Y%m%d%H%M%S") for t in times]
    packed = [_convert_dt(text) for text in texts]
    decimal = [int("%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)) for t in times]
    cases = [("text to packed code", texts, None), ("packed code to timestamp", packed, 1),
             ("decimal code to timestamp", decimal, None)]
    rows = []
    for name, items, binary in cases:
        sample = items[::997]
        extra = () if binary is None else (binary,)
        assert [_convert_dt(x, *extra) for x in sample] == [python_convert_dt(x, *extra) for x in sample]
        ours = best_time(run, _convert_dt, items, binary)
        base = best_time(run, python_convert_dt, items, binary)
        rows.append(("{} ({:,} calls), per call".format(name, N), ours / N * 1e9, base / N * 1e9, "Python + pandas"))
    report("_convert_dt", rows)


if __name__ == "__main__":
    main()
