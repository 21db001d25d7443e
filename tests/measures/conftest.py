"""Fixtures of the measure calculator tests: a trading calendar of weekdays, and index
closes served by a price function of the tests in place of the research module's."""
import types

import pandas as pd
import pytest

from orvana.mod.quillon.modules.vxcelery_utils import Gaugebook as module
from orvana.mod.quillon.modules.vxcelery_utils import daybook
from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook
from orvana.mod.quillon.research import studydesk

# 2023 and 2024: weekdays, without the spring festival week of 2024.
HOLIDAYS = pd.date_range("2024-02-09", "2024-02-16")
DAYS = [d for d in pd.bdate_range("2023-01-02", "2024-12-31") if d not in HOLIDAYS]
TEXTS = [d.strftime("%Y%m%d") for d in DAYS]
INDEX = "000300.SH"


def day(i):
    """The i-th trading day of the calendar as text."""
    return TEXTS[i]


def curve(values, start=0):
    """An asset curve over consecutive trading days from the start-th on."""
    return [(day(start + i), value) for i, value in enumerate(values)]


def clear_caches():
    daybook.getAllTradeDays.__wrapped__.cache_clear()
    daybook.getRawTradeDays.__wrapped__.cache_clear()


@pytest.fixture(autouse=True)
def calendar():
    studydesk.set_trade_days(DAYS)
    clear_caches()
    yield TEXTS
    studydesk.set_trade_days(None)
    clear_caches()


CLOSES = {}


def price(security, start_date=None, end_date=None, fields=None, fq=None):
    """Day closes of one security from start_date to end_date, as the research module's
    price function answers them: a frame of the fields asked ("close" only)."""
    closes = CLOSES.get(security, pd.Series(dtype="float64", index=pd.DatetimeIndex([])))
    window = closes.loc[pd.Timestamp(start_date) if start_date else None:
                        pd.Timestamp(end_date) if end_date else None]
    return pd.DataFrame({"close": window})[list(fields or ["close"])]


@pytest.fixture(autouse=True)
def prices(monkeypatch):
    """New calculators take their closes from `price`."""
    monkeypatch.setattr(module, "get_price", price)
    yield CLOSES
    CLOSES.clear()


def set_closes(closes, code=INDEX, start=0, days=None):
    """Index closes on consecutive trading days from the start-th on (or on the given days)."""
    index = pd.DatetimeIndex(days if days is not None else DAYS[start:start + len(closes)])
    CLOSES[code] = pd.Series(list(closes), index=index, dtype="float64")


def loaded(closes, code=INDEX, start=0, calculator=Gaugebook):
    """A calculator loaded with index closes on consecutive trading days from the start-th on."""
    set_closes(closes, code, start)
    gauge = calculator()
    flag, message = gauge.load(day(start), day(start + len(closes) - 1), code)
    assert (flag, message) == (True, "load ok")
    return gauge


@pytest.fixture
def kit():
    """The helpers above, for the tests."""
    return types.SimpleNamespace(day=day, curve=curve, set_closes=set_closes, loaded=loaded, days=DAYS,
                                 texts=TEXTS, index=INDEX)


@pytest.fixture
def warnings(engine_logs):
    """The texts the calculator warned, in order."""
    def texts(level="WARNING"):
        return [message for lvl, message in engine_logs.system_log.records if lvl == level]
    return texts
