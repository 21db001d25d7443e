# Stand-in for the platform research module `orvana.mod.quillon.research.studydesk`: calendar, prices, securities.
"""The platform's research functions over the local stores.

`get_all_trade_days()` answers the trading days, ascending, as a `DatetimeIndex` of
midnights: a calendar given with `set_trade_days`, else the data root's own trading
calendar (its "trading_dates.bcolz", the store the data source reads), else, where the
data root has none, every weekday from 2005-01-04 to 2030-12-31.

`get_price`, `get_trade_days` and `get_security_info` read the local stores of the data
root through the stock side's data proxy over the process's `Swiftfeed`, made on each
call (the data source is built once per process).
"""
import datetime
import os

import pandas as pd

_calendar = None
_stores = {}        # the data root's calendar store, by path and the table's identity on disk


def set_trade_days(days):
    """Use `days` (dates, texts or timestamps) as the trading calendar; None restores the data root's (or the weekdays)."""
    global _calendar
    if days is None:
        _calendar = None
    else:
        _calendar = pd.DatetimeIndex(pd.to_datetime(list(days))).normalize().unique().sort_values()


def _data_root_calendar():
    """The trading calendar of the configured data root, or None when it has none."""
    from orvana.mod.quillon import setting
    from orvana.mod.quillon.data.trading_dates_store import TradingDatesStore
    path = os.path.join(setting.INFO_PATH, "stock", "trading_dates.bcolz")
    try:
        found = os.stat(path)
    except OSError:
        return None
    key = (path, found.st_ino, found.st_mtime_ns)     # a table written anew is read anew
    store = _stores.get(key)
    if store is None:
        _stores.clear()
        store = _stores[key] = TradingDatesStore(path)
    return store.get_trading_calendar()


def get_all_trade_days():
    if _calendar is not None:
        return _calendar
    days = _data_root_calendar()
    if days is None:
        return pd.bdate_range("2005-01-04", "2030-12-31")
    return days


def _data_proxy():
    from orvana.mod.stock.data.data_proxy import DataProxy
    from orvana.mod.stock.data.swiftfeed import Swiftfeed
    return DataProxy(Swiftfeed())


def _is_day(value):
    """Whether `value` names a whole day: a date, or date text without a time of day."""
    if isinstance(value, str):
        return ":" not in value
    return isinstance(value, datetime.date) and not isinstance(value, datetime.datetime)


def _ns(value, end=False):
    """A bound as int64 nanoseconds; an end given as a day reaches to that day's last instant."""
    stamp = pd.Timestamp(value)
    if end and _is_day(value):
        stamp = stamp.normalize() + pd.Timedelta(days=1) - pd.Timedelta(1, "ns")
    return stamp.value


def _frequency(frequency):
    """Check a frequency text: 1 to 60 minutes ("5m") or a number of days ("1d")."""
    unit, count = frequency[-1:], frequency[:-1]
    if unit in ("m", "d") and count.isdigit() and int(count) >= 1 and (unit == "d" or int(count) <= 60):
        return
    raise ValueError("frequency must be 1m to 60m or a number of days such as 1d, got {!r}".format(frequency))


def _bars(proxy, code, start_date, end_date, frequency, fields, skip_paused, fq, bar_count):
    """One code's bars as a frame indexed by bar time, one column per field."""
    instrument = proxy.instruments(code)
    if instrument is None:
        raise ValueError("unknown security {!r}".format(code))
    start = None if start_date is None else _ns(start_date)
    end = None if end_date is None else _ns(end_date, end=True)
    frame = proxy._data_source.history_window(instrument.order_book_id, end, bar_count or 0, frequency,
                                              None if fields is None else list(fields), skip_paused, fq, start)
    if fields is None:
        frame = frame.iloc[:, 1:]       # the store's first field is the bar time
    return frame


def get_price(security, start_date=None, end_date=None, frequency="1d", fields=None, skip_paused=False, fq="pre",
              bar_count=0, is_panel=False):
    """Bars of one code (a frame) or of a list of codes (a dict of frames, or a panel with
    `is_panel`), indexed by bar time. The window runs from `start_date` to `end_date`, both
    included (an end given as a day includes all of that day); with no start, the last
    `bar_count` bars up to the end. `fields` None gives every field of the store; `fq` is
    the price adjustment ("pre", "post" or None)."""
    _frequency(frequency)
    proxy = _data_proxy()
    codes = [security] if isinstance(security, str) else list(security)
    frames = {}
    for code in codes:
        frames[code] = _bars(proxy, code, start_date, end_date, frequency, fields, skip_paused, fq, bar_count)
    if isinstance(security, str):
        return frames[security]
    if is_panel:
        from orvana.mod.quillon.utils.compat import pd_Panel
        return pd_Panel.from_dict(frames, orient="minor")
    return frames


def get_trade_days(start_date=None, end_date=None, count=None):
    """The trading days from `start_date` to `end_date` (days, both included), or the `count`
    days ending at `end_date`, as a `DatetimeIndex` of midnights, ascending; no end means
    the calendar's last day."""
    calendar = _data_proxy()._data_source.get_trading_calendar()
    stop = len(calendar) if end_date is None else calendar.searchsorted(pd.Timestamp(end_date).normalize(), "right")
    if count is not None:
        return calendar[max(stop - int(count), 0):stop]
    first = 0 if start_date is None else calendar.searchsorted(pd.Timestamp(start_date).normalize(), "left")
    return calendar[first:max(first, stop)]


class SecurityInfo(object):
    """A security's record: the attributes of its instrument, and `symbol_hq`, the code
    its quotes and orders go by at its exchange."""

    def __init__(self, fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return "SecurityInfo({!r})".format(self.__dict__)


# Exchanges that write futures contracts in lower case, and the one that writes three digits.
_LOWER_CASE_EXCHANGES = {"上海期货交易所", "大连商品交易所", "上海国际能源交易中心", "广州期货交易所"}
_THREE_DIGIT_EXCHANGE = "郑州商品交易所"


def _quote_code(instrument):
    code = instrument.order_book_id
    if getattr(instrument, "type", None) != "FUTURE":
        return code.split(".")[0]
    exchange = getattr(instrument, "exchange", None)
    if exchange in _LOWER_CASE_EXCHANGES:
        return code.lower()
    if exchange == _THREE_DIGIT_EXCHANGE:
        letters = code.rstrip("0123456789")
        return letters.upper() + code[len(letters):][-3:]
    return code.upper()


def get_security_info(symbol):
    """The record of a security by order book id or name, or None when it is unknown."""
    instrument = _data_proxy().instruments(symbol)
    if instrument is None:
        return None
    fields = dict(vars(instrument))
    fields["symbol_hq"] = _quote_code(instrument)
    return SecurityInfo(fields)
