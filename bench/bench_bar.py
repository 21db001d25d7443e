"""Reads of the bar view, the bar dictionary and the tick view against plain-Python classes
with the same behaviour, on the same records.

    .venv/bin/python bench/bench_bar.py

Prints, per case, the time per read of ours and of the plain-Python class (loop included,
ten reads per loop step) and their ratio (baseline time / our time; above 1 is faster).
Times are CPU time of this process, so other work on the machine does not count.

The data proxy's `instruments` is a plain dictionary read and `get_bar` a one-line
method, the same for both sides; the engine stand-ins' own Python code (the environment's
`get_instance`, the instrument-type enumeration's hashing) is part of both times.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's idle worker threads would skew the timings

import sys
import types

import numpy as np
from six import string_types

from qlcore.const import RUN_TYPE
from qlcore.environment import Environment
from qlcore.utils.exception import patch_user_exc
from qlcore.utils.logger import system_log
from orvana.mod.stock import bar as native_bar
from orvana.mod.stock.model import INST_TYPE_IN_OPTION_ACCOUNT, Instrument
from orvana.mod.stock.tick import TickObject
from orvana.mod.stock.utils.i18n import gettext as _

from benchlib import best_time

NANDict = native_bar.NANDict


# ---- the plain-Python twins -------------------------------------------------------------------

class PyBarObject(object):
    def __init__(self, instrument, data, dt=None):
        self._dt = dt
        self._data = NANDict if data is None else data
        self._prev_close = None
        self._prev_settlement = None
        self._basis_spread = None
        self._instrument = instrument

    @property
    def daily_bar(self):
        env = Environment.get_instance()
        if env.config.base.frequency == "1d":
            return self
        return env.data_proxy.get_bar(self.symbol, Environment.get_instance().calendar_dt, "1d")

    @property
    def open(self):
        return self._data["open"]

    @property
    def close(self):
        return self._data["close"]

    @property
    def high_limit(self):
        try:
            value = self._data["high_limit"]
        except (KeyError, ValueError):
            value = self.daily_bar._data.get("high_limit", 0)
        return np.nan if value == 0 else value

    @property
    def prev_close(self):
        try:
            return self._data["prev_close"]
        except (KeyError, ValueError):
            if self._prev_close is None:
                env = Environment.get_instance()
                dt = env.calendar_dt
                self._prev_close = Environment.get_instance().data_proxy.get_prev_close(
                    self._instrument.order_book_id, dt, env.config.base.frequency)
            return self._prev_close

    @property
    def last(self):
        if self._instrument.enum_type in INST_TYPE_IN_OPTION_ACCOUNT:
            return self.open
        if Environment.get_instance().config.base.frequency == "1d":
            return self.open
        return self.close

    @property
    def volume(self):
        return self._data["volume"]

    @property
    def turnover(self):
        return self._data["turnover"]

    @property
    def symbol(self):
        return self._instrument.order_book_id

    @property
    def avg_price(self):
        if self.volume == 0:
            return 0
        return float(self.turnover) / self.volume


class PyBarMap(object):
    def __init__(self, data_proxy, frequency):
        self._dt = None
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._cache = {}

    def update_dt(self, dt):
        self._dt = dt
        self._cache = {}

    def __getitem__(self, key):
        if not isinstance(key, string_types):
            raise patch_user_exc(ValueError("invalid key {} (use order_book_id please)".format(key)))
        instrument = self._data_proxy.instruments(key)
        if instrument is None:
            raise patch_user_exc(ValueError("invalid order book id or symbol: {}".format(key)))
        order_book_id = instrument.order_book_id
        if order_book_id in self._cache:
            return self._cache[order_book_id]
        try:
            bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
        except Exception as error:
            system_log.exception(error)
            raise patch_user_exc(KeyError(_("id_or_symbols {} does not exist").format(key)))
        if bar is None:
            return PyBarObject(instrument, NANDict, self._dt)
        self._cache[order_book_id] = bar
        return bar


class PyTickObject(object):
    def __init__(self, order_book_id, tick):
        self._order_book_id = order_book_id
        self._tick = tick

    @property
    def last(self):
        return self._tick["close"]

    @property
    def a1(self):
        return self._tick["a1_p"]


# ---- the run ------------------------------------------------------------------------------------

class DataProxy(object):
    """Answers the lookups the reads make; `instruments` is a plain dictionary read, as a
    production proxy's instrument table would be."""

    def __init__(self, instruments, day_bars):
        self.instruments = instruments.get
        self.day_bars = day_bars

    def get_bar(self, order_book_id, dt, frequency):
        return self.day_bars.get(order_book_id)

    def get_prev_close(self, order_book_id, dt, frequency):
        return 9.87


def make_env(frequency, proxy):
    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(frequency=frequency,
                                                                       run_type=RUN_TYPE.BACKTEST)))
    env.data_proxy = proxy
    return env




def per_read(function, obj, reads):
    return best_time(function, obj, reads // 10, repeat=7) / reads


def compare(function, ours, theirs, reads, rounds=3):
    """Best time per read of each side, the two measured in alternating rounds."""
    best_ours = best_theirs = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, per_read(function, ours, reads))
        best_theirs = min(best_theirs, per_read(function, theirs, reads))
    return best_ours, best_theirs


def reader(attribute):
    """A function that reads `obj.<attribute>` ten times per loop step."""
    source = "def read(obj, steps):\n    for _ in range(steps):\n" + "".join(
        "        obj.{}\n".format(attribute) for _ in range(10))
    namespace = {}
    exec(source, namespace)
    return namespace["read"]


def report(case, ours, theirs):
    print("  {:<46} {:>10.1f} {:>12.1f} {:>7.2f}x".format(case, ours * 1e9, theirs * 1e9, theirs / ours))
    sys.stdout.flush()


def bench_reads(reads):
    inst = Instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    minute = {"trade_date": 1614562260000000000, "open": 10.0, "high": 10.6, "low": 9.9, "close": 10.5,
              "volume": 1000.0, "turnover": 10500.0}
    limited = dict(minute, high_limit=11.0, low_limit=9.0, prev_close=10.1)
    day = {"open": 10.0, "close": 10.5, "high_limit": 11.11, "low_limit": 9.09, "prev_close": 10.1}
    instruments = {"000001.XSHE": inst}

    cases = [
        ("close", "1m", minute, "close"),
        ("last (minute run)", "1m", minute, "last"),
        ("last (day run)", "1d", minute, "last"),
        ("high_limit (in the record)", "1m", limited, "high_limit"),
        ("high_limit (fallback, day run)", "1d", minute, "high_limit"),
        ("high_limit (fallback to the day bar)", "1m", minute, "high_limit"),
        ("avg_price", "1m", minute, "avg_price"),
        ("prev_close (in the record)", "1m", limited, "prev_close"),
        ("prev_close (cached)", "1m", minute, "prev_close"),
    ]
    for case, frequency, record, attribute in cases:
        ours = native_bar.BarObject(inst, record)
        theirs = PyBarObject(inst, record)
        day_bars = {"000001.XSHE": native_bar.BarObject(inst, day)}
        make_env(frequency, DataProxy(instruments, day_bars))
        answer, expected = getattr(ours, attribute), getattr(theirs, attribute)
        assert answer == expected or (answer != answer and expected != expected), (case, answer, expected)
        report("BarObject." + case, *compare(reader(attribute), ours, theirs, reads))


def bench_bar_map(lookups):
    ids = ["{:06d}.XSHE".format(i) for i in range(lookups)]
    instruments = dict((i, Instrument(order_book_id=i, symbol=i, type="stock")) for i in ids)
    day_bars = dict((i, native_bar.BarObject(instruments[i], {"close": 1.0})) for i in ids)
    proxy = DataProxy(instruments, day_bars)
    make_env("1m", proxy)

    def lookup_all(bar_map):
        for key in ids:
            bar_map[key]

    def cold(bar_map):
        bar_map.update_dt(None)
        lookup_all(bar_map)

    maps = {"ours": native_bar.BarMap(proxy, "1m"), "theirs": PyBarMap(proxy, "1m")}
    warm = dict((name, float("inf")) for name in maps)
    cold_times = dict(warm)
    for _ in range(3):
        for name, bar_map in maps.items():
            lookup_all(bar_map)
            warm[name] = min(warm[name], best_time(lookup_all, bar_map, repeat=9) / lookups)
            cold_times[name] = min(cold_times[name], best_time(cold, bar_map, repeat=9) / lookups)
    report("BarMap lookup, warm ({} ids)".format(lookups), warm["ours"], warm["theirs"])
    report("BarMap lookup, cold ({} ids)".format(lookups), cold_times["ours"], cold_times["theirs"])


def bench_tick(reads):
    record = {"close": 10.5, "a1_p": 10.51}
    ours, theirs = TickObject("000001.XSHE", record), PyTickObject("000001.XSHE", record)
    for attribute in ("last", "a1"):
        assert getattr(ours, attribute) == getattr(theirs, attribute)
        report("TickObject." + attribute, *compare(reader(attribute), ours, theirs, reads))


def main():
    print("  {:<46} {:>10} {:>12} {:>8}".format("case", "ours ns", "plain ns", "ratio"))
    reads = 1000000
    bench_reads(reads)
    bench_bar_map(5000)
    bench_tick(reads)


if __name__ == "__main__":
    main()
