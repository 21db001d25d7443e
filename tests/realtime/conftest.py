"""Fixtures of the simulation base, paper account view, trade statistics and real-time service tests."""
import os
import sys

import pandas as pd
import pytest

from orvana.mod.quillon.research import studydesk
from orvana.mod.quillon.utils import paths
from orvana.mod.realtime import realtime
from qlcore.utils import logger as engine_logger

# March 2024 as the research calendar: weekdays.
TRADING_DAYS = pd.bdate_range("2024-03-01", "2024-03-29")


@pytest.fixture
def calendar():
    studydesk.set_trade_days(TRADING_DAYS)
    yield TRADING_DAYS
    studydesk.set_trade_days(None)


@pytest.fixture
def user(tmp_path, monkeypatch):
    """User 7 with a directory of its own in a fresh users root; answers that directory."""
    root = tmp_path / "users"
    (root / "7").mkdir(parents=True)
    monkeypatch.setattr(paths, "USERS_DIR", str(root))
    monkeypatch.setattr(paths.User, "user_id", 7)
    cwd, search_path = os.getcwd(), list(sys.path)
    yield root / "7"
    os.chdir(cwd)
    sys.path[:] = search_path


@pytest.fixture
def service_log():
    """The engine's service logger, keeping its records for the test, emptied before and after it."""
    log = engine_logger.basic_system_log
    log.clear()
    log.keep = True
    yield log
    log.keep = False
    log.clear()


class Clock(object):
    """A virtual wall clock: `sleep` moves it on at once; every sleep is kept in `sleeps`."""

    def __init__(self, start):
        self.now = pd.Timestamp(start)
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now = self.now + pd.Timedelta(seconds=seconds)

    def advance(self, **span):
        self.now = self.now + pd.Timedelta(**span)


@pytest.fixture
def clock(monkeypatch):
    """The real-time module's clock and sleep on a virtual clock; `clock(start)` sets it."""
    state = Clock("2024-03-15 08:00")

    class VirtualTimestamp(pd.Timestamp):
        @classmethod
        def now(cls, tz=None):
            return state.now

    class VirtualTime(object):
        sleep = staticmethod(state.sleep)

    monkeypatch.setattr(realtime, "Timestamp", VirtualTimestamp)
    monkeypatch.setattr(realtime, "time", VirtualTime)

    def set_to(start):
        state.now = pd.Timestamp(start)
        return state

    set_to.state = state
    return set_to


class EngineRuns(object):
    """The engine's run entry, as the real-time module reaches it: keeps each run's
    configuration and the clock time it ran at; a run may take time or fail."""

    def __init__(self, clock=None):
        self.runs = []
        self.clock = clock
        self.duration = {}      # trigger -> minutes the run lasts
        self.fail_at = set()    # triggers whose run raises

    def run(self, config, source_code=None):
        when = config["base"]["current_dt"]
        self.runs.append({"dt": when, "config": config, "source_code": source_code,
                          "clock": self.clock.now if self.clock else None})
        if self.clock and when in self.duration:
            self.clock.advance(minutes=self.duration[when])
        if when in self.fail_at:
            raise RuntimeError("run failed at {}".format(when))

    @property
    def times(self):
        return [str(r["dt"].time())[:5] for r in self.runs]


@pytest.fixture
def engine(monkeypatch, clock):
    """The engine's run entry replaced by EngineRuns and its configuration parser by the
    identity, so a test reads the configuration the service built."""
    from orvana.mod.quillon import simulate
    runs = EngineRuns(clock.state)
    monkeypatch.setattr(realtime, "main", runs)
    monkeypatch.setattr(simulate, "parse_config", lambda config, **kwargs: config)
    return runs


@pytest.fixture
def platform_mod(tmp_path, monkeypatch):
    """The platform mod "quillon" the market rows switch on: the engine's own when it has
    one, else a stand-in that takes part in the run and does nothing."""
    from qlcore.utils import config
    if "quillon" in config.DEFAULT_CONFIG["mod"]:
        return
    (tmp_path / "platform_mod_stand_in.py").write_text(
        "from qlcore.interface import AbstractMod\n\n\n"
        "class PlatformMod(AbstractMod):\n"
        "    def start_up(self, env, mod_config):\n"
        "        pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setitem(config.DEFAULT_CONFIG["mod"], "quillon",
                        {"enabled": False, "lib": "platform_mod_stand_in:PlatformMod", "priority": 200})
