# Stand-in for the platform research module `orvana.mod.quillon.research.studydesk`: its trading calendar and day closes.
"""The trading calendar and the day closes of the platform research module.

`get_all_trade_days()` answers the trading days, ascending, as a `DatetimeIndex` of
midnights. Without a calendar of its own (`set_trade_days`) it answers every weekday
from 2005-01-04 to 2030-12-31. `get_price` answers the closes given to `set_price`.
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


_closes = {}


def set_price(security, closes):
    """Answer `closes` (a series of closes indexed by day) for `security` in get_price; None drops it."""
    if closes is None:
        _closes.pop(security, None)
    else:
        closes = pd.Series(closes, dtype="float64")
        closes.index = pd.DatetimeIndex(pd.to_datetime(closes.index))
        _closes[security] = closes.sort_index()


def get_price(security, start_date=None, end_date=None, fields=None, fq="pre", **kwargs):
    """The day bars of one security from start_date to end_date: a frame of the fields asked
    ("close" only), indexed by day; empty for a security without closes."""
    closes = _closes.get(security, pd.Series(dtype="float64", index=pd.DatetimeIndex([])))
    window = closes.loc[pd.Timestamp(start_date) if start_date else None:
                        pd.Timestamp(end_date) if end_date else None]
    return pd.DataFrame({"close": window})[list(fields or ["close"])]
