# Stand-in for the outside module `orvana.mod.stock.data.stock_bar_data_store`: bar and tick tables on disk.
"""Bars and ticks of one dataset ("daily", "minute", "tick", ...), one bcolz table per
order book id at <INFO_PATH>/stock/<dataset>/<order book id>.

Each table is a two-dimensional float64 `carray` whose columns are the dataset's fields
in the column store's catalogue order; column 0 ("trade_date", for option days "date")
holds the bar time in nanoseconds since the epoch (naive exchange time, day bars at
midnight), ascending. A table is read whole on first use and kept, read-only.
"""
import os
from array import array

import numpy as np
import pandas as pd

from orvana.mod.quillon import setting
from orvana.mod.quillon.data._dayslots import get_divider_idx
from orvana.mod.quillon.data.extra_bcolz_store import read_table
from orvana.mod.quillon.utils.colshelf import Colshelf

DAY_NS = 86400 * 10 ** 9


def to_ns(value):
    """A time as int64 nanoseconds: integers are taken as nanoseconds already."""
    if isinstance(value, (int, np.integer)):
        return int(value)
    return pd.Timestamp(value).value


class StockBarBcolzStore(object):
    def __init__(self, name, instruments):
        self._name = name
        self._instruments = instruments
        self.fields = list(Colshelf.name_config[name]["fields"])
        self._root = os.path.join(setting.INFO_PATH, "stock", name)
        self._daily = name.startswith("daily")
        self._time_field = self.fields[0]
        self._bars = {}
        self._times = {}
        self._time_lists = {}   # order book id -> the bar times as an array of int64, read without boxing by numpy
        self._recent = {}       # order book id -> [(bar time, record)] of its last two records made, the last first

    def _load(self, order_book_id):
        data = read_table(os.path.join(self._root, order_book_id))
        if data is None:
            data = np.empty((0, len(self.fields)))
        elif data.ndim != 2 or data.shape[1] != len(self.fields):
            raise ValueError("{}/{}: expected {} columns, found shape {}".format(
                self._name, order_book_id, len(self.fields), data.shape))
        data = np.ascontiguousarray(data, dtype=np.float64)
        data.flags.writeable = False
        times = data[:, 0].astype(np.int64)
        times.flags.writeable = False
        self._bars[order_book_id], self._times[order_book_id] = data, times
        return data

    def get_bars(self, order_book_id, dt, fields=None):
        """Every stored bar of `order_book_id`, whatever `dt`: the (bars, fields) float64 array.

        With `fields` ["trade_date"] (or the option days' ["date"]): the bar times as int64 nanoseconds.
        """
        bars = self._bars.get(order_book_id)
        if bars is None:
            bars = self._load(order_book_id)
        if fields is None:
            return bars
        if len(fields) == 1 and fields[0] == self._time_field:
            return self._times[order_book_id]
        return bars[:, [self._column(f) for f in fields]]

    def _column(self, field):
        try:
            return self.fields.index(field)
        except ValueError:
            raise KeyError("{} has no field {!r}".format(self._name, field))

    def get_bar(self, order_book_id, dt):
        """The bar at `dt` (nanoseconds; for day bars any time of that day) as a dictionary, or None."""
        # A day's bar and the one before are asked for again and again (the bar itself, its
        # close, the previous close): the last two records made are kept by their time, and
        # each caller gets a copy of its own.
        recent = self._recent.get(order_book_id)
        if recent is None:
            if order_book_id not in self._bars:
                self._load(order_book_id)
            recent = self._recent[order_book_id] = [(None, None), (None, None)]
        if self._daily:
            dt = dt - dt % DAY_NS
        at, record = recent[0]
        if at == dt:
            return record.copy()
        at, record = recent[1]
        if at == dt:
            return record.copy()
        times = self._time_lists.get(order_book_id)
        if times is None:
            times = self._time_lists[order_book_id] = array("q", self._times[order_book_id].tobytes())
        i = get_divider_idx(self._times[order_book_id], dt)     # the last bar at or before dt (times are unique)
        if i < 0 or times[i] != dt:
            return None
        record = dict(zip(self.fields, self._bars[order_book_id][i].tolist()))
        recent[1] = recent[0]
        recent[0] = (dt, record)
        return record.copy()


class StockTickBcolzStore(StockBarBcolzStore):
    def get_ticks(self, order_book_id, start_dt, end_dt, fields=None, bar_count=None):
        """The ticks from `start_dt` to `end_dt` (both inclusive; None leaves that end open), the
        last `bar_count` of them when it is given and positive, as a frame: "trade_date"
        (datetime64[ns]) and `fields` (every tick field when None)."""
        bars = self.get_bars(order_book_id, end_dt)
        times = bars[:, 0]
        first = 0 if start_dt is None else int(np.searchsorted(times, to_ns(start_dt), side="left"))
        stop = len(times) if end_dt is None else int(np.searchsorted(times, to_ns(end_dt), side="right"))
        if bar_count:
            first = max(first, stop - int(bar_count))
        rows = bars[first:max(first, stop)]
        names = [f for f in (self.fields[1:] if fields is None else fields) if f != "trade_date"]
        columns = {"trade_date": rows[:, 0].astype(np.int64).astype("datetime64[ns]")}
        for name in names:
            columns[name] = rows[:, self._column(name)]
        return pd.DataFrame(columns)
