"""A run environment and a data proxy over in-memory bars, for the bar, trade, position and account models."""
import datetime as dt
import types

import numpy as np
import pandas as pd
import pytest

from qlcore.const import RUN_TYPE
from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from orvana.mod.stock.model import Instrument


def ns(when):
    """A date-time as int64 nanoseconds since the epoch (naive)."""
    return pd.Timestamp(when).value


class DataSource(object):
    """The historical data source's offset-bar and ST reads over in-memory bar rows."""

    def __init__(self):
        self.bars = {}      # (order_book_id, unit letter) -> (times, rows)
        self.st = {}        # (order_book_id, day in ns) -> flag
        self.calls = []

    def add_bars(self, order_book_id, unit, rows):
        rows = sorted(rows, key=lambda r: ns(r["datetime"]))
        self.bars[(order_book_id, unit)] = (np.array([ns(r["datetime"]) for r in rows], dtype=np.int64), rows)

    def get_offset_bars(self, order_book_id, index_dt, frequency, offset=0):
        self.calls.append(("get_offset_bars", order_book_id, index_dt, frequency, offset))
        times, rows = self.bars[(order_book_id, frequency[-1])]
        p = int(np.searchsorted(times, index_dt, side="right")) - 1
        if times[max(p, 0)] == index_dt:
            i = max(p + offset, 0)
        else:
            i = max(p + offset + 1, 0) if offset < 0 else max(p + offset, 0)
        row = rows[i] if i < len(rows) else rows[-1]
        return dict((k, v) for k, v in row.items() if k != "datetime")

    def is_st(self, order_book_id, trading_dates):
        self.calls.append(("is_st", order_book_id, trading_dates))
        day = pd.Timestamp(trading_dates).normalize().value
        return self.st.get((order_book_id, day))


class DataProxy(object):
    """The run's data proxy, answering from dictionaries that a test fills in; it records its calls."""

    def __init__(self):
        self.instrument_map = {}    # order book id or symbol -> instrument
        self.bars = {}              # (order_book_id, dt, frequency) -> bar record
        self.prev_close = {}
        self.prev_settlement = {}
        self.history = {}           # (order_book_id, frequency) -> structured array with close, volume
        self.previous_days = {}
        self.calls = []
        self._data_source = DataSource()

    def add_instrument(self, **fields):
        inst = Instrument(**fields)
        self.instrument_map[inst.order_book_id] = inst
        if getattr(inst, "symbol", None):
            self.instrument_map[inst.symbol] = inst
        return inst

    def instruments(self, order_book_id):
        self.calls.append(("instruments", order_book_id))
        return self.instrument_map.get(order_book_id)

    def get_bar(self, order_book_id, dt, frequency):
        from orvana.mod.stock.bar import BarObject
        self.calls.append(("get_bar", order_book_id, dt, frequency))
        record = self.bars.get((order_book_id, dt, frequency))
        if isinstance(record, BaseException):
            raise record
        if record is None:
            return None
        return BarObject(self.instrument_map[order_book_id], record)

    def get_prev_close(self, order_book_id, dt, frequency):
        self.calls.append(("get_prev_close", order_book_id, dt, frequency))
        return self.prev_close.get(order_book_id)

    def get_prev_settlement(self, order_book_id, dt):
        self.calls.append(("get_prev_settlement", order_book_id, dt))
        return self.prev_settlement.get(order_book_id)

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return self.previous_days.get(date, date - dt.timedelta(days=1))

    def fast_history(self, order_book_id, intervals, frequency, fields, dt):
        self.calls.append(("fast_history", order_book_id, intervals, frequency, fields, dt))
        bars = self.history[(order_book_id, frequency)][-intervals:]
        return bars[fields]

    def count(self, name):
        return sum(1 for call in self.calls if call[0] == name)


class Broker(object):
    def __init__(self, rates=None):
        self.rates = rates or {}
        self.calls = []

    def get_margin_rate(self, order_book_id, side):
        self.calls.append((order_book_id, side))
        return self.rates[(order_book_id, side)]


@pytest.fixture
def make_env():
    """make_env(frequency="1d", run_type=RUN_TYPE.BACKTEST, **members): a fresh current Environment
    with a DataProxy and a Broker; the calendar and trading times default to 2021-03-01 09:31."""
    def make(frequency="1d", run_type=RUN_TYPE.BACKTEST, benchmark=None, **members):
        base = types.SimpleNamespace(frequency=frequency, run_type=run_type, benchmark=benchmark)
        env = Environment(types.SimpleNamespace(base=base))
        env.calendar_dt = dt.datetime(2021, 3, 1, 9, 31)
        env.trading_dt = dt.datetime(2021, 3, 1, 9, 31)
        env.data_proxy = DataProxy()
        env.broker = Broker()
        for name, value in members.items():
            setattr(env, name, value)
        return env

    yield make
    Environment._env = None
    ExecutionContext._phase = None
