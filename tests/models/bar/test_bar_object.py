"""The bar view: record fields, limits, reference prices, derived values and the text form."""
import datetime as dt
import math

import numpy as np
import pytest

from qlcore.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE, CustomEnum
from qlcore.execution_context import ExecutionContext
from orvana.mod.stock import bar
from orvana.mod.stock.bar import NANDict, BarObject
from orvana.mod.stock.model import INSTRUMENT_TYPE

DAY = dt.datetime(2021, 3, 1)
DAY_NS = 1614556800000000000  # 2021-03-01 00:00


def isnan(value):
    return isinstance(value, float) and math.isnan(value)


@pytest.fixture
def stock(make_env):
    """A stock and its day-bar record in a day run."""
    env = make_env("1d")
    inst = env.data_proxy.add_instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    record = {"trade_date": DAY_NS, "open": 10.0, "high": 11.0, "low": 9.5, "close": 10.5, "volume": 1000.0,
              "turnover": 10500.0, "is_st": 0, "is_paused": 0}
    return env, inst, record


def structured(record):
    dtype = [(k, np.int64 if k == "trade_date" else np.float64) for k in record]
    return np.array([tuple(record.values())], dtype=dtype)[0]


def test_module_tables():
    assert bar.NAMES == ["open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover",
                         "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
                         "prev_settle", "datetime"]
    assert list(NANDict) == bar.NAMES and all(isnan(v) for v in NANDict.values())
    assert NANDict.get("is_st", 0) == 0
    for missing in ("prev_close", "trade_date", "date"):
        with pytest.raises(KeyError):
            NANDict[missing]
    assert BarObject.INDEX_MAP == {"IF": "000300.XSHG", "IH": "000016.XSHG", "IC": "000905.XSHG"}
    assert BarObject(None, None)._data is NANDict and BarObject(None, None, DAY)._data is NANDict
    for name in ("string_types", "iteritems", "np", "pd", "ExecutionContext", "Environment", "RUN_TYPE", "_",
                 "system_log", "patch_user_exc", "EXECUTION_PHASE", "BAR_STATUS", "INST_TYPE_IN_FUTURE_ACCOUNT",
                 "INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"):
        assert hasattr(bar, name), name


def test_class_shape():
    b = BarObject("inst", {"close": 1.0})
    fields = {"_dt": None, "_data": {"close": 1.0}, "_prev_close": None, "_prev_settlement": None,
              "_basis_spread": None, "_instrument": "inst"}
    assert dict((name, b[name]) for name in fields) == fields
    b.note = "set by others"          # other attributes keep their place beside the fields
    assert b["note"] == "set by others" and vars(b) == {"note": "set by others"}
    for missing in ("close", "__dict__", 1):
        with pytest.raises(KeyError):
            b[missing]
    assert isinstance(BarObject.close, property)
    with pytest.raises(AttributeError, match="has no setter"):
        b.close = 2.0
    assert BarObject.open.__doc__ == "[float] 当日开盘价" and BarObject.close.__doc__ is None
    assert BarObject.last.__doc__ == "[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close"
    assert BarObject._bar_status.__doc__.startswith("WARNING: 获取 bar_status")
    with pytest.raises(TypeError, match=r"^BarObject.__init__\(\) missing 2 required positional arguments: "
                                        r"'instrument' and 'data'$"):
        BarObject()
    with pytest.raises(TypeError, match=r"^BarObject.mavg\(\) takes from 2 to 3 positional arguments but 4 were"):
        b.mavg(1, "1d", 3)


PLAIN = ["open", "close", "low", "high", "volume", "turnover", "settle", "open_interest", "discount_rate",
         "acc_net_value", "unit_net_value"]


@pytest.mark.parametrize("kind", ["dict", "structured"])
def test_plain_fields_read_the_record(stock, kind):
    env, inst, _ = stock
    record = dict((name, float(i) + 0.5) for i, name in enumerate(PLAIN))
    view = BarObject(inst, record if kind == "dict" else structured(record))
    assert [getattr(view, name) for name in PLAIN] == [float(i) + 0.5 for i in range(len(PLAIN))]
    assert view.is_trading
    sparse = {"close": 1.0}
    view = BarObject(inst, sparse if kind == "dict" else structured(sparse))
    with pytest.raises(KeyError if kind == "dict" else ValueError):
        view.open
    assert env.data_proxy.calls == []


def test_nan_bar(make_env):
    env = make_env("1m")
    inst = env.data_proxy.add_instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    env.data_proxy.prev_close["000001.XSHE"] = 9.9
    view = BarObject(inst, None, DAY)
    assert all(isnan(getattr(view, name)) for name in PLAIN + ["high_limit", "low_limit", "prev_settle",
                                                              "basis_spread", "avg_price", "last"])
    assert env.data_proxy.calls == []
    assert view.prev_close == 9.9 and env.data_proxy.count("get_prev_close") == 1
    assert view.is_trading is False
    assert view.datetime is DAY
    with pytest.raises(KeyError, match="trade_date"):
        BarObject(inst, None).datetime


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_nan_bar_has_error_status_and_no_flags(make_env, frequency):
    env = make_env(frequency)
    inst = env.data_proxy.add_instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    view = BarObject(inst, None, DAY)
    assert view.is_st is False and view.is_paused is False
    assert view._bar_status == BAR_STATUS.ERROR
    assert env.data_proxy._data_source.calls == []


@pytest.mark.parametrize("key", ["high_limit", "low_limit"])
@pytest.mark.parametrize("frequency, record, day_record, expected", [
    ("1d", {"L": 11.0}, None, 11.0),
    ("1d", {"L": 0}, None, "nan"),
    ("1d", {"L": 0.0}, None, "nan"),
    ("1d", {"L": float("nan")}, None, "nan"),
    ("1d", {}, None, "nan"),                     # the day bar is the view itself
    ("1m", {}, {"L": 12.1}, 12.1),               # from the day bar
    ("1m", {}, {"close": 1.0}, "nan"),           # the day bar lacks it too
    ("1m", {"L": 11.0}, {"L": 12.1}, 11.0),      # the record wins
])
def test_limits(make_env, key, frequency, record, day_record, expected):
    env = make_env(frequency)
    inst = env.data_proxy.add_instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    named = lambda rec: dict((key if k == "L" else k, v) for k, v in rec.items())
    if day_record is not None:
        env.data_proxy.bars[("000001.XSHE", env.calendar_dt, "1d")] = named(day_record)
    answer = getattr(BarObject(inst, named(record)), key)
    assert isnan(answer) if expected == "nan" else answer == expected


def test_day_bar_and_its_fetches(make_env):
    env = make_env("1d")
    inst = env.data_proxy.add_instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    view = BarObject(inst, {"close": 1.0})
    assert view.daily_bar is view and env.data_proxy.calls == []
    env.config.base.frequency = "1m"
    env.data_proxy.bars[("000001.XSHE", env.calendar_dt, "1d")] = {"high_limit": 12.1}
    view.high_limit
    day = view.daily_bar
    assert day.high_limit == 12.1
    assert env.data_proxy.calls == [("get_bar", "000001.XSHE", env.calendar_dt, "1d")] * 2


def test_previous_close_and_settlement(make_env):
    env = make_env("1m")
    proxy = env.data_proxy
    inst = proxy.add_instrument(order_book_id="IF2103", symbol="IF2103", type="FUTURE")
    assert BarObject(inst, {"prev_close": 0, "prev_settle": 0}).prev_close == 0  # no zero test, no fetch
    assert proxy.calls == []
    view = BarObject(inst, {})
    assert view.prev_close is None and view.prev_close is None  # None is asked again
    proxy.prev_close["IF2103"] = float("nan")
    assert isnan(view.prev_close) and isnan(view.prev_close)  # NaN is kept
    assert proxy.calls == [("get_prev_close", "IF2103", env.calendar_dt, "1m")] * 3
    proxy.prev_settlement["IF2103"] = 4000.0
    assert view.prev_settle == 4000.0 and view.prev_settle == 4000.0
    assert proxy.calls[3:] == [("get_prev_settlement", "IF2103", env.calendar_dt)]
    assert view["_prev_settlement"] == 4000.0


@pytest.mark.parametrize("frequency, kind, field", [
    ("1d", "CS", "open"), ("1m", "CS", "close"), ("tick", "CS", "close"),
    ("1d", "OPTION", "open"), ("1m", "OPTION", "open"),
])
def test_last(make_env, frequency, kind, field):
    env = make_env(frequency)
    inst = env.data_proxy.add_instrument(order_book_id="X", symbol="X", type=kind)
    assert BarObject(inst, {"open": 1.0, "close": 2.0}).last == {"open": 1.0, "close": 2.0}[field]


class OTHER_TYPES(CustomEnum):  # another enumeration with a member of the same name
    OPTION = "Option"
    CS = "CS"


@pytest.mark.parametrize("group", [
    frozenset([OTHER_TYPES.OPTION]), [OTHER_TYPES.CS, OTHER_TYPES.OPTION], (INSTRUMENT_TYPE.CS, OTHER_TYPES.OPTION),
    {INSTRUMENT_TYPE.CS, "Option", INSTRUMENT_TYPE.OPTION},
])
def test_option_group_as_the_engine_may_give_it(make_env, monkeypatch, group):
    # members of the group's own enumeration and of others meet by name, as `in` finds them
    monkeypatch.setattr(bar, "INST_TYPE_IN_OPTION_ACCOUNT", group)
    env = make_env("1m")
    option = env.data_proxy.add_instrument(order_book_id="O", symbol="O", type="OPTION")
    stock = env.data_proxy.add_instrument(order_book_id="S", symbol="S", type="FUTURE")
    record = {"open": 1.0, "close": 2.0}
    assert BarObject(option, record).last == 1.0 and BarObject(stock, record).last == 2.0


@pytest.mark.parametrize("frequency, kind, expected", [
    ("1d", "CS", dt.datetime(2021, 3, 1, 9, 31)),
    ("1m", "OPTION", dt.datetime(2021, 3, 1, 9, 31)),
    ("1d", "OPTION", dt.datetime(2021, 3, 1)),
])
def test_datetime(make_env, frequency, kind, expected):
    env = make_env(frequency)
    inst = env.data_proxy.add_instrument(order_book_id="X", symbol="X", type=kind)
    view = BarObject(inst, {"trade_date": DAY_NS + 571 * 60 * 10 ** 9, "date": DAY_NS})
    answer = view.datetime
    assert answer == expected and type(answer) is dt.datetime
    assert BarObject(inst, {}, "given").datetime == "given"


def test_identity(stock):
    env, inst, record = stock
    view = BarObject(inst, record)
    assert (view.instrument, view.symbol, view.symbol_alias) == (inst, "000001.XSHE", "平安银行")
    assert view["_data"] is record
    with pytest.raises(KeyError, match="close"):
        view["close"]
    assert BarObject(inst, dict(record, volume=0.0)).is_trading is False


@pytest.mark.parametrize("close, high, low, st, status", [
    (10.0, 11.0, 9.0, 0, BAR_STATUS.NORMAL),
    (11.0, 11.0, 9.0, 0, BAR_STATUS.LIMIT_UP),
    (9.0, 11.0, 9.0, 0, BAR_STATUS.LIMIT_DOWN),
    (9.0, 9.0, 9.0, 0, BAR_STATUS.LIMIT_UP),
    (10.0, 11.0, 9.0, 1, BAR_STATUS.ERROR),
    (10.0, 0.0, 9.0, 0, BAR_STATUS.ERROR),
    (float("nan"), 11.0, 9.0, 0, BAR_STATUS.NORMAL),
])
def test_bar_status(stock, close, high, low, st, status):
    env, inst, record = stock
    record = dict(record, close=close, high_limit=high, low_limit=low, is_st=st)
    assert BarObject(inst, record)._bar_status is status


def test_basis_spread(make_env):
    env = make_env("1m", RUN_TYPE.PAPER_TRADING)
    proxy = env.data_proxy
    stock = proxy.add_instrument(order_book_id="000001.XSHE", symbol="S", type="stock")
    index_future = proxy.add_instrument(order_book_id="IF2103", type="futures", underlying_symbol="IF",
                                        enum_type=INSTRUMENT_TYPE.FUTURE)
    other = proxy.add_instrument(order_book_id="RB2105", type="futures", underlying_symbol="RB",
                                 enum_type=INSTRUMENT_TYPE.FUTURE)
    proxy.add_instrument(order_book_id="000300.XSHG", symbol="沪深300", type="INDX")
    proxy.bars[("000300.XSHG", None, "1m")] = {"close": 390.0}
    with pytest.raises(KeyError, match="basis_spread"):
        BarObject(stock, {"close": 1.0}).basis_spread
    with pytest.raises(ValueError):
        BarObject(stock, structured({"close": 1.0})).basis_spread
    view = BarObject(index_future, {"close": 400.0})
    assert view.basis_spread == 10.0 and view.basis_spread == 10.0
    assert proxy.count("get_bar") == 1
    rebar = BarObject(other, {"close": 400.0})
    assert isnan(rebar.basis_spread) and isnan(rebar.basis_spread)
    assert isnan(BarObject(stock, {"basis_spread": float("nan")}).basis_spread)
    env.config.base.run_type = RUN_TYPE.BACKTEST
    with pytest.raises(KeyError):
        BarObject(index_future, {"close": 400.0}).basis_spread


@pytest.mark.parametrize("volume, turnover, expected", [
    (0, 5.0, 0), (0.0, 5.0, 0), (10, 105.0, 10.5), (10.0, "105", 10.5), (float("nan"), 1.0, "nan")])
def test_avg_price(stock, volume, turnover, expected):
    env, inst, _ = stock
    answer = BarObject(inst, {"volume": volume, "turnover": turnover}).avg_price
    if expected == "nan":
        assert isnan(answer)
    else:
        assert answer == expected and type(answer) is type(expected)


@pytest.mark.parametrize("value, expected", [(1, True), (1.0, True), (2, False), (0, False)])
def test_flags_at_day_frequency(stock, value, expected):
    env, inst, _ = stock
    view = BarObject(inst, {"is_st": value, "is_paused": value})
    assert (view.is_st, view.is_paused) == (expected, expected)
    with pytest.raises(ValueError):
        BarObject(inst, {"is_st": float("nan")}).is_st


def test_flags_of_futures_and_minute_runs(make_env):
    env = make_env("1m")
    proxy = env.data_proxy
    future = proxy.add_instrument(order_book_id="IF2103", type="FUTURE")
    assert BarObject(future, {"is_st": 1, "is_paused": 1}).is_st is False
    assert BarObject(future, {"is_st": 1, "is_paused": 1}).is_paused is False
    stock = proxy.add_instrument(order_book_id="000001.XSHE", type="stock")
    minute = DAY_NS + 571 * 60 * 10 ** 9
    view = BarObject(stock, {"trade_date": minute, "is_st": 0, "is_paused": 1})
    source = proxy._data_source
    assert view.is_st is False  # the data source has no flag: None
    source.st[("000001.XSHE", DAY_NS)] = 1
    assert view.is_st is True and view.is_paused is True
    assert source.calls == [("is_st", "000001.XSHE", minute)] * 2
    with pytest.raises(KeyError):
        BarObject(stock, {"is_st": 0}).is_st


@pytest.fixture
def history(make_env):
    env = make_env("1m")
    proxy = env.data_proxy
    inst = proxy.add_instrument(order_book_id="000001.XSHE", type="stock")
    rows = np.array([(10.0, 100.0), (12.0, 300.0)], dtype=[("close", float), ("volume", float)])
    for frequency in ("1d", "1m"):
        proxy.history[("000001.XSHE", frequency)] = rows
    return env, BarObject(inst, {"close": 1.0})


@pytest.mark.parametrize("frequency, phase, asked, previous_day", [
    ("day", None, "1d", True),
    (None, None, "1d", True),
    ("minute", None, "1m", False),
    ("minute", EXECUTION_PHASE.BEFORE_TRADING, "1m", True),
    ("5m", None, "5m", False),
])
def test_history_requests(history, frequency, phase, asked, previous_day):
    env, view = history
    env.data_proxy.history[("000001.XSHE", "5m")] = env.data_proxy.history[("000001.XSHE", "1m")]
    ExecutionContext._phase = phase
    args = (2,) if frequency is None else (2, frequency)
    assert view.mavg(*args) == 11.0
    assert view.vwap(*args) == 11.5
    end = dt.date(2021, 2, 28) if previous_day else env.calendar_dt
    fast = [call for call in env.data_proxy.calls if call[0] == "fast_history"]
    assert fast == [("fast_history", "000001.XSHE", 2, asked, "close", end),
                    ("fast_history", "000001.XSHE", 2, asked, ["close", "volume"], end)]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the mean of an empty window
def test_history_edges(history):
    env, view = history
    zero = np.array([(10.0, 0.0)], dtype=[("close", float), ("volume", float)])
    env.data_proxy.history[("000001.XSHE", "1m")] = zero
    answer = view.vwap(1, frequency="minute")
    assert answer == 0 and type(answer) is int
    env.data_proxy.history[("000001.XSHE", "1m")] = zero[:0]
    assert view.vwap(intervals=1, frequency="minute") == 0
    assert np.isnan(view.mavg(1, "minute"))
    with pytest.raises(TypeError):
        view.vwap()


def test_text_form_of_a_stock_day_bar(stock):
    env, inst, record = stock
    env.data_proxy.prev_close["000001.XSHE"] = 9.5
    assert repr(BarObject(inst, record)) == (
        "Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2021, 3, 1, 0, 0), high_limit: nan, "
        "low_limit: nan, prev_close: 9.5, avg_price: 10.5, is_st: False, is_paused: False, open: 10.0, "
        "close: 10.5, volume: 1000.0, turnover: 10500.0, is_st: False, is_paused: False)")


@pytest.mark.parametrize("frequency, settled", [("1d", True), ("1m", False)])
def test_text_form_of_a_futures_bar(make_env, frequency, settled):
    env = make_env(frequency)
    inst = env.data_proxy.add_instrument(order_book_id="IF2103", type="FUTURE")
    record = {"trade_date": DAY_NS, "close": 4000.0, "settle": 4001.0, "prev_settle": 3990.0, "prev_close": 3995.0,
              "high_limit": 4400.0, "low_limit": 3600.0, "volume": 2.0, "turnover": 8000.0}
    text = repr(BarObject(inst, record))
    head = ("Bar(symbol: 'IF2103', datetime: datetime.datetime(2021, 3, 1, 0, 0), high_limit: 4400.0, "
            "low_limit: 3600.0, prev_close: 3995.0, avg_price: 4000.0, ")
    settle = "settle: 4001.0, prev_settle: 3990.0, " if settled else ""
    assert text == head + settle + ("close: 4000.0, prev_close: 3995.0, high_limit: 4400.0, low_limit: 3600.0, "
                                    "volume: 2.0, turnover: 8000.0)")


def test_text_form_of_a_nan_bar_and_of_an_st_stock(stock):
    env, inst, record = stock
    env.data_proxy.prev_close["000001.XSHE"] = 9.5
    assert repr(BarObject(inst, None, DAY)) == (
        "Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2021, 3, 1, 0, 0), high_limit: nan, "
        "low_limit: nan, prev_close: 9.5, avg_price: nan, is_st: False, is_paused: False, "
        "error: 'DATA UNAVAILABLE' NaN BAR)")
    text = repr(BarObject(inst, dict(record, is_st=1)))
    assert "NaN BAR" not in text and text.endswith("is_st: True, is_paused: False)")


def test_subclass_properties_are_honoured(stock):
    env, inst, record = stock

    class Doubled(BarObject):
        @property
        def open(self):
            return 2 * super().open

        @property
        def high_limit(self):
            return 21.0

        @property
        def volume(self):
            return 2 * super().volume

    view = Doubled(inst, record)
    assert view.last == 20.0 and view.avg_price == 5.25
    assert view._bar_status == BAR_STATUS.NORMAL
    assert BarObject(inst, record)._bar_status == BAR_STATUS.ERROR
