# Stand-in for the outside module `orvana.mod.quillon.data.trading_dates_store`: the trading calendar on disk.
"""The trading calendar of a market, kept in one bcolz table.

"trading_dates.bcolz" is a one-dimensional int64 `carray` of the trading dates as
%Y%m%d numbers (20240102), ascending. The table is read on the first call and kept.
"""
import os

import bcolz
import numpy as np
import pandas as pd


class TradingDatesStore(object):
    def __init__(self, f, market="stock"):
        self._path = f
        self._market = market
        self._calendar = None

    def get_trading_calendar(self):
        """The trading dates as a `DatetimeIndex` of midnights, ascending."""
        if self._calendar is None:
            if not os.path.isdir(self._path):
                raise FileNotFoundError("no trading calendar at {}".format(self._path))
            table = bcolz.open(self._path, mode="r")
            if table.dtype.kind not in "iu":
                raise ValueError("{}: trading dates are %Y%m%d integers, found {}".format(self._path, table.dtype))
            self._calendar = pd.DatetimeIndex(_midnights(table[:]))
        return self._calendar


def _midnights(numbers):
    """%Y%m%d numbers as datetime64[ns] midnights, by calendar arithmetic; numbers that are no
    dates go to pandas' parser, which says which one is wrong."""
    numbers = np.asarray(numbers, dtype=np.int64)
    years, rest = np.divmod(numbers, 10000)
    months, days = np.divmod(rest, 100)
    firsts = (years - 1970).astype("datetime64[Y]").astype("datetime64[M]") + (months - 1).astype("timedelta64[M]")
    found = firsts.astype("datetime64[D]") + (days - 1).astype("timedelta64[D]")
    back = found.astype("datetime64[M]")
    if not ((months >= 1) & (months <= 12) & (days >= 1) & (back == firsts)).all():
        return pd.to_datetime(numbers.astype(str), format="%Y%m%d")
    return found.astype("datetime64[ns]")
