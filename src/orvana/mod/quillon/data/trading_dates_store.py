# Stand-in for the outside module `orvana.mod.quillon.data.trading_dates_store`: the trading calendar on disk.
"""The trading calendar of a market, kept in one bcolz table.

"trading_dates.bcolz" is a one-dimensional int64 `carray` of the trading dates as
%Y%m%d numbers (20240102), ascending. The table is read on the first call and kept.
"""
import os

import bcolz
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
            days = table[:].astype(str)
            self._calendar = pd.DatetimeIndex(pd.to_datetime(days, format="%Y%m%d"))
        return self._calendar
