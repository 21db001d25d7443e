"""Fixtures of the calendar and query cache tests."""
import pandas as pd
import pytest

from orvana.mod.quillon.modules.vxcelery_utils import daybook
from orvana.mod.quillon.research import studydesk

# January and February 2024: weekdays, without New Year's Day and the spring festival week.
HOLIDAYS = pd.date_range("2024-02-09", "2024-02-16")
DAYS = [d for d in pd.bdate_range("2024-01-02", "2024-02-29") if d not in HOLIDAYS]


def clear_caches():
    # beneath each copying wrapper, its least-recently-used cache
    daybook.getAllTradeDays.__wrapped__.cache_clear()
    daybook.getRawTradeDays.__wrapped__.cache_clear()


@pytest.fixture
def calendar():
    """The calendar above as the research module's trading days; answers its texts."""
    studydesk.set_trade_days(DAYS)
    clear_caches()
    yield [d.strftime("%Y%m%d") for d in DAYS]
    studydesk.set_trade_days(None)
    clear_caches()
