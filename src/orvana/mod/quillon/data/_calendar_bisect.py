# Stand-in for the outside module `orvana.mod.quillon.data._calendar_bisect`: divider searches over on-disk tables.
"""The float divider searches over the time column of an on-disk bcolz table.

The time column is the table's first column: column 0 of a two-dimensional `carray`, a
one-dimensional `carray` itself, or the first named column of a `ctable`. Each search
answers what the array search of the same name answers for that column, a row index.
"""
import numpy as np

from orvana.mod.quillon.data import _dayslots


def _times(table):
    names = getattr(table, "names", None)
    if names is not None:
        column = table.cols[names[0]][:]
    else:
        column = np.asarray(table[:])
        if column.ndim == 2:
            column = column[:, 0]
    return np.ascontiguousarray(column, dtype=np.float64)


def get_divider_fdx(dividers, minute_val):
    return _dayslots.get_divider_fdx(_times(dividers), minute_val)


def next_divider_fdx(dividers, minute_val):
    return _dayslots.next_divider_fdx(_times(dividers), minute_val)


def previous_divider_fdx(dividers, minute_val):
    return _dayslots.previous_divider_fdx(_times(dividers), minute_val)


def ensure_divider_fdx(dividers, minute_val, offset, match_plus):
    return _dayslots.ensure_divider_fdx(_times(dividers), minute_val, offset, match_plus)
