# Stand-in for the outside module `orvana.mod.stock.data.dividend_store`: dividends and splits on disk.
"""Cash dividends, stock dividends and splits, kept in one bcolz record table.

<INFO_PATH>/stock/dividends.bcolz is a `ctable`, one row per event: "order_book_id"
(text), "ex_date", "book_date", "payable_date" (int64 nanoseconds of the day's
midnight), then the float64 columns of `VALUE_FIELDS`. A zero means "not part of this
event": "amount" is the cash per share, "dividend_ratio" the bonus shares per share,
"split_ratio" old shares per new share (0.5 for a two-for-one split).
"""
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


def _day_ns(value):
    ns = int(value) if isinstance(value, (int, np.integer)) else pd.Timestamp(value).value
    return ns - ns % DAY_NS


class DividendStore(object):
    def __init__(self):
        self._path = os.path.join(setting.INFO_PATH, "stock", "dividends.bcolz")
        self._rows = None

    def _table(self):
        if self._rows is None:
            rows = read_table(self._path)
            if rows is None:
                dtype = [("order_book_id", "<U16")] + [(f, "i8") for f in DATE_FIELDS] + [(f, "f8") for f in VALUE_FIELDS]
                rows = np.empty(0, dtype=dtype)
            self._rows = rows
        return self._rows

    def _find(self, order_book_id, date_field, dt, value_field):
        rows = self._table()
        hits = rows[(rows["order_book_id"] == order_book_id) & (rows[date_field] == _day_ns(dt)) & (rows[value_field] != 0)]
        if not len(hits):
            return None
        row = hits[0]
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
        rows = self._table()
        mask = (rows["order_book_id"] == order_book_id) & (rows["ex_date"] >= int(start)) & (rows["ex_date"] <= int(end))
        hits = np.sort(rows[mask], order="ex_date")
        return [(pd.Timestamp(int(r["ex_date"])),) + tuple(r[f].item() for f in VALUE_FIELDS) for r in hits]
