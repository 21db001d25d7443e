"""Decoding a 10 MB platform reply: the client against plain pickle + zlib + msgpack.

Run: .venv/bin/python bench/bench_callwire.py
Times are CPU time of this process, so other work on the machine does not count.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no idle BLAS threads competing for the cores

import gc  # noqa: E402
import pickle  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402
import types  # noqa: E402
import zlib  # noqa: E402

import msgpack  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from orvana.mod.quillon.utils.callwire import APIClient  # noqa: E402

SIZE = 10 * 1024 * 1024


def timed(fn):
    """Seconds to decode, including the young-generation collection the new objects owe."""
    gc.collect()
    start = time.process_time()
    value = fn()
    gc.collect(1)
    elapsed = time.process_time() - start
    del value
    return elapsed


def race(ours, theirs, repeat=7):
    """Best times of the two, run alternately so both see the same machine load."""
    a, b = [], []
    for _ in range(repeat):
        a.append(timed(ours))
        b.append(timed(theirs))
    return min(a), min(b)


def quote_rows():
    """A quotation answer: rows of mixed values, about 10 MB as MessagePack."""
    rnd = random.Random(7)
    rows, size = [], 0
    while size < SIZE:
        chunk = [{"code": "%06d.XSHE" % rnd.randrange(10 ** 6), "datetime": 20240102093100000 + i,
                  "open": rnd.random() * 100, "close": rnd.random() * 100, "volume": rnd.randrange(10 ** 9),
                  "bid": [rnd.random() for _ in range(5)]} for i in range(10000)]
        rows.extend(chunk)
        size += len(msgpack.packb(chunk))
    return rows


def xml_text():
    """A stock quotation answer: one byte string of XML, about 10 MB."""
    row = b'<row code="600000" dt="20240102093100" open="10.01" close="10.02" volume="123456"/>\n'
    return row * (SIZE // len(row))


def frame():
    """A query answer: a pickled data frame, about 10 MB."""
    n = SIZE // 24
    return pd.DataFrame({"symbol": np.repeat(["000001.XSHE"], n).astype(object)[:n // 8].tolist() * 8,
                         "factor": np.random.rand(n // 8 * 8), "n": np.arange(n // 8 * 8)})


def main():
    client = APIClient(base_url="http://127.0.0.1:1/sdk/")
    cases = [
        ("MessagePack rows", pickle.dumps(zlib.compress(msgpack.packb(quote_rows()))),
         lambda body: msgpack.unpackb(zlib.decompress(pickle.loads(body)), raw=False)),
        ("MessagePack bytes", pickle.dumps(zlib.compress(msgpack.packb(xml_text()))),
         lambda body: msgpack.unpackb(zlib.decompress(pickle.loads(body)), raw=False)),
        ("pickled data frame", pickle.dumps(zlib.compress(pickle.dumps(frame()))),
         lambda body: pickle.loads(zlib.decompress(pickle.loads(body)))),
    ]
    print("%-20s %12s %12s %8s" % ("case", "ours (ms)", "plain (ms)", "ratio"))
    for name, body, plain in cases:
        response = types.SimpleNamespace(status_code=200, content=body)
        ours, theirs = race(lambda: client._handle_response(response), lambda: plain(body))
        print("%-20s %12.2f %12.2f %7.2fx" % (name, ours * 1e3, theirs * 1e3, theirs / ours))


if __name__ == "__main__":
    main()
