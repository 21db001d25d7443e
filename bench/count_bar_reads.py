"""Instruction counts per read of the bar and tick views against their plain-Python twins
(bench_bar.py's cases), for callgrind: the reading loop runs between two calls of
zlib.crc32, at which callgrind starts a new part of its counts.

    PYTHONHASHSEED=0 valgrind --tool=callgrind --dump-before=zlib_crc32 \\
        --callgrind-out-file=/tmp/reads.out .venv/bin/python bench/count_bar_reads.py CASE SIDE
    grep ^summary /tmp/reads.out.2      # instructions of the loop; divide by READS

CASE: close, high_limit (in the record), avg_price, tick.last, tick.a1; SIDE: ours or plain.
"""
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench_bar as b  # noqa: E402
from orvana.mod.stock.bar import BarObject  # noqa: E402
from orvana.mod.stock.model import Instrument  # noqa: E402
from orvana.mod.stock.tick import TickObject  # noqa: E402

READS = 200000


def main(case, side):
    inst = Instrument(order_book_id="000001.XSHE", symbol="x", type="stock")
    record = {"trade_date": 1614562260000000000, "open": 10.0, "high": 10.6, "low": 9.9, "close": 10.5,
              "volume": 1000.0, "turnover": 10500.0, "high_limit": 11.0, "low_limit": 9.0, "prev_close": 10.1}
    b.make_env("1m", b.DataProxy({"000001.XSHE": inst}, {}))
    if case.startswith("tick."):
        attribute, tick = case[len("tick."):], {"close": 10.5, "a1_p": 10.51}
        obj = TickObject("000001.XSHE", tick) if side == "ours" else b.PyTickObject("000001.XSHE", tick)
    else:
        attribute = case
        obj = BarObject(inst, record) if side == "ours" else b.PyBarObject(inst, record)
    read = b.reader(attribute)
    read(obj, 2000)  # the interpreter specialises the loop first
    zlib.crc32(b"")
    read(obj, READS // 10)
    zlib.crc32(b"")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
