# Stand-in for the outside module `orvana.mod.stock.data.dividend_store`: dividends and splits on disk.
"""Cash dividends, stock dividends and splits, kept in one bcolz record table.

<INFO_PATH>/stock/dividends.bcolz is a `ctable`, one row per event: "order_book_id"
(text), "ex_date", "book_date", "payable_date" (int64 nanoseconds of the day's
midnight), then the float64 columns of `VALUE_FIELDS`. A zero means "not part of this
event": "amount" is the cash per share, "dividend_ratio" the bonus shares per share,
"split_ratio" old shares per new share (0.5 for a two-for-one split).
"""
import datetime
import os

import numpy as np
import pandas as pd

from orvana.mod.quillon import setting
from orvana.mod.quillon.data.extra_bcolz_store import read_table

DAY_NS = 86400 * 10 ** 9
DATE_FIELDS = ("ex_date", "book_date", "payable_date")
VALUE_FIELDS = ("amount", "dividend_ratio", "split_ratio", "allotment_price", "allotment_num",
                "consideration_cash", "consideration_num", "share_split_num")


class DividendRow(dict):
    """One event: a dictionary whose entries are also attributes (`row.amount`)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)


EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()


def _day_ns(value):
    """The midnight of `value`'s day, in nanoseconds: integers are nanoseconds already; a
    naive date or date-time (a Timestamp too) is read from its calendar date."""
    if isinstance(value, (int, np.integer)):
        ns = int(value)
        return ns - ns % DAY_NS
    if isinstance(value, datetime.date) and getattr(value, "tzinfo", None) is None:
        return (value.toordinal() - EPOCH_ORDINAL) * DAY_NS
    ns = pd.Timestamp(value).value
    return ns - ns % DAY_NS


class DividendStore(object):
    """The table is read on first use; the day look-ups answer from an index made then: per
    order book id, day -> the first row of that day holding a value of the field asked."""

    def __init__(self):
        self._path = os.path.join(setting.INFO_PATH, "stock", "dividends.bcolz")
        self._rows = None
        self._index = {}        # (date field, value field) -> {order book id: {day ns: row position}}
        self._by_symbol = None  # order book id -> that id's rows, in ex-date order

    def _table(self):
        if self._rows is None:
            rows = read_table(self._path)
            if rows is None:
                dtype = [("order_book_id", "<U16")] + [(f, "i8") for f in DATE_FIELDS] + [(f, "f8") for f in VALUE_FIELDS]
                rows = np.empty(0, dtype=dtype)
            self._rows = rows
        return self._rows

    def _day_index(self, date_field, value_field):
        index = self._index.get((date_field, value_field))
        if index is None:
            rows = self._table()
            index = {}
            for k in np.flatnonzero(rows[value_field] != 0).tolist():
                index.setdefault(str(rows["order_book_id"][k]), {}).setdefault(int(rows[date_field][k]), k)
            self._index[(date_field, value_field)] = index
        return index

    def _find(self, order_book_id, date_field, dt, value_field):
        index = self._index.get((date_field, value_field))
        if index is None:
            index = self._day_index(date_field, value_field)
        days = index.get(order_book_id)
        if days is None:
            if not isinstance(dt, (datetime.date, int)):
                _day_ns(dt)                     # a time that cannot be read fails all the same
            return None
        k = days.get(_day_ns(dt))
        if k is None:
            return None
        rows = self._rows
        row = rows[k]
        record = DividendRow((f, row[f].item()) for f in rows.dtype.names)
        for f in DATE_FIELDS:
            record[f] = pd.Timestamp(record[f])
        return record

    def get_dividends_with_ex_date(self, order_book_id, dt):
        """The cash dividend whose ex-date is the day of `dt`, or None."""
        return self._find(order_book_id, "ex_date", dt, "amount")

    def get_dividends_with_book_date(self, order_book_id, dt):
        """The cash dividend whose book-closure date is the day of `dt`, or None."""
        return self._find(order_book_id, "book_date", dt, "amount")

    def get_splits_with_ex_date(self, order_book_id, dt):
        """The split whose ex-date is the day of `dt`, or None."""
        return self._find(order_book_id, "ex_date", dt, "split_ratio")

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        """The stock dividend whose ex-date is the day of `dt`, or None."""
        return self._find(order_book_id, "ex_date", dt, "dividend_ratio")

    def get_pre_with_symbol(self, order_book_id, start, end):
        """The events with an ex-date from `start` to `end` (nanoseconds, inclusive), in
        date order, each as (ex_date, amount, dividend_ratio, split_ratio, allotment_price,
        allotment_num, consideration_cash, consideration_num, share_split_num)."""
        if self._by_symbol is None:
            rows = self._table()
            self._by_symbol = {symbol: np.sort(rows[rows["order_book_id"] == symbol], order="ex_date")
                               for symbol in np.unique(rows["order_book_id"]).tolist()}
        rows = self._by_symbol.get(order_book_id)
        if rows is None:
            return []
        hits = rows[(rows["ex_date"] >= int(start)) & (rows["ex_date"] <= int(end))]
        return [(pd.Timestamp(int(r["ex_date"])),) + tuple(r[f].item() for f in VALUE_FIELDS) for r in hits]
