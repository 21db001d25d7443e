# Stand-in for the platform research module `orvana.mod.quillon.research.studydesk`: its trading calendar.
"""The trading calendar of the platform research module.

`get_all_trade_days()` answers the trading days, ascending, as a `DatetimeIndex` of
midnights. Without a calendar of its own (`set_trade_days`) it answers every weekday
from 2005-01-04 to 2030-12-31.
"""
import pandas as pd

_calendar = None


def set_trade_days(days):
    """Use `days` (dates, texts or timestamps) as the trading calendar; None restores the weekdays."""
    global _calendar
    if days is None:
        _calendar = None
    else:
        _calendar = pd.DatetimeIndex(pd.to_datetime(list(days))).normalize().unique().sort_values()


def get_all_trade_days():
    if _calendar is None:
        return pd.bdate_range("2005-01-04", "2030-12-31")
    return _calendar
