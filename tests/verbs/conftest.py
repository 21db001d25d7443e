"""A run environment for the strategy verbs, event hooks and record output, and a view of
what they hand to the record log."""
import datetime as dt
import types

import pytest

from orvana.mod.quillon.utils.recorder import BacktestLog
from qlcore.const import EXECUTION_PHASE
from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from qlcore.utils import logger as engine_logger


class DataProxy(object):
    """The run's data proxy: the instruments it knows and the trading day before a date."""

    def __init__(self, known=("000300.SH", "000001.XSHE")):
        self.known = set(known)

    def instruments(self, order_book_id):
        return types.SimpleNamespace(order_book_id=order_book_id) if order_book_id in self.known else None

    def get_previous_trading_date(self, date):
        day = date - dt.timedelta(days=1)
        while day.weekday() >= 5:
            day -= dt.timedelta(days=1)
        return dt.datetime(day.year, day.month, day.day)


@pytest.fixture
def make_env():
    """make_env(resume_mode=False, **base): a fresh current Environment with sections base and extra."""
    def make(resume_mode=False, **base):
        fields = dict(resume_mode=resume_mode, benchmark=None, start_date=dt.date(2024, 1, 2),
                      trading_calendar=[])
        fields.update(base)
        config = types.SimpleNamespace(base=types.SimpleNamespace(**fields), extra=types.SimpleNamespace())
        env = Environment(config)
        env.data_proxy = DataProxy()
        env.calendar_dt = dt.datetime(2024, 1, 2, 15, 0)
        env.trading_dt = dt.datetime(2024, 1, 2, 15, 0)
        return env

    yield make
    Environment._env = None
    ExecutionContext._phase = None


@pytest.fixture
def env(make_env):
    return make_env()


@pytest.fixture
def on_init():
    ExecutionContext._phase = EXECUTION_PHASE.ON_INIT
    yield
    ExecutionContext._phase = None


class HandOffs(BacktestLog):
    """The record log, remembering every hand-off (message and keywords) before writing it as usual."""

    def __init__(self):
        super(HandOffs, self).__init__()
        self.calls = []

    def info(self, message, *args, **kwargs):
        self.calls.append((message, kwargs))
        return BacktestLog.info(self, message, *args, **kwargs)


@pytest.fixture
def handed(monkeypatch, engine_logs):
    """The record log of the verbs and the record output, as a HandOffs."""
    from orvana.mod.quillon import streamsink
    from orvana.mod.quillon.api import verbshelf

    log = HandOffs()
    monkeypatch.setattr(streamsink, "in_log", log)
    monkeypatch.setattr(verbshelf, "in_log", log)
    return log


@pytest.fixture(autouse=True)
def user_loggers():
    """The engine's user loggers exactly as they were, whatever a test rebinds."""
    loggers = [engine_logger.user_log, engine_logger.user_system_log]
    kept = [dict(vars(item)) for item in loggers]
    yield
    for item, state in zip(loggers, kept):
        vars(item).clear()
        vars(item).update(state)
