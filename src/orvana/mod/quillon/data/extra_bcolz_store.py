# Stand-in for the outside module `orvana.mod.quillon.data.extra_bcolz_store`: reference datasets on disk.
"""Reference datasets indexed by date ("index_stocks", "mtss", "fund_net_value", ...).

One bcolz table per order book id at <INFO_PATH>/stock/<dataset>/<order book id>, laid
out as the column store's catalogue says: a record `ctable` for the datasets with text
columns (column k holds field k of the catalogue's field list), a two-dimensional
float64 `carray` for the others. "date" holds nanoseconds since the epoch, ascending.

Answers are column dictionaries: field name to a one-dimensional array, "date" as
int64 nanoseconds. Records are inclusive of both bounds of a range.
"""
import os

import bcolz
import numpy as np

from orvana.mod.quillon import setting
from orvana.mod.quillon.utils.colshelf import Colshelf


def read_table(rootdir):
    """The whole bcolz table at `rootdir` as a numpy array, or None when there is none.

    Tables holding Python objects are refused: reading them would unpickle stored bytes.
    """
    if not os.path.isdir(rootdir):
        return None
    table = bcolz.open(rootdir, mode="r")
    if table.dtype.hasobject:
        raise ValueError("{}: tables of Python objects are not read".format(rootdir))
    return table[:]


class ExtraBcolzStore(object):
    def __init__(self, name):
        self._name = name
        self.fields = list(Colshelf.name_config[name]["fields"])
        self._root = os.path.join(setting.INFO_PATH, "stock", name)
        self._columns = {}

    def _table(self, order_book_id):
        """field -> column of the whole table of `order_book_id` (empty columns when it has none)."""
        columns = self._columns.get(order_book_id)
        if columns is None:
            data = read_table(os.path.join(self._root, order_book_id))
            if data is None:
                columns = {f: np.empty(0) for f in self.fields}
            elif data.dtype.names:
                columns = {f: data[name] for f, name in zip(self.fields, data.dtype.names)}
            else:
                columns = {f: data[:, k] for k, f in enumerate(self.fields)}
            columns["date"] = columns["date"].astype(np.int64)
            self._columns[order_book_id] = columns
        return columns

    def _select(self, order_book_id, fields, rows):
        columns = self._table(order_book_id)
        unknown = [f for f in fields if f not in columns]
        if unknown:
            raise KeyError("{} has no fields {}".format(self._name, unknown))
        return {f: columns[f][rows] for f in fields}

    def get_bar(self, order_book_id, dt):
        """The latest record at or before `dt` (nanoseconds) as a dictionary, or None."""
        dates = self._table(order_book_id)["date"]
        i = int(np.searchsorted(dates, dt, side="right")) - 1
        if i < 0:
            return None
        return {f: v[0] for f, v in self._select(order_book_id, self.fields, slice(i, i + 1)).items()}

    def get_bars(self, order_book_id, fields):
        return self._select(order_book_id, fields, slice(None))

    def history_bars(self, order_book_id, fields, length, end):
        dates = self._table(order_book_id)["date"]
        stop = int(np.searchsorted(dates, end, side="right"))
        return self._select(order_book_id, fields, slice(max(stop - int(length), 0), stop))

    def date_range_bars(self, order_book_id, fields, start, end):
        dates = self._table(order_book_id)["date"]
        first = int(np.searchsorted(dates, start, side="left"))
        stop = int(np.searchsorted(dates, end, side="right"))
        return self._select(order_book_id, fields, slice(first, max(stop, first)))
