"""Fixtures of the account API tests: the peers of tests/tradeapi_peers.py, the process's
terminal client pointed at the fake terminal, a logged-in futures account, the root
package's loggers, and a clock of the rate limiter that only the tests move."""
import os
import sys
import types

import pytest

from orvana.mod.quillon.utils import ratelimit
from orvana.utils import logger as root_logger
from tradeapi_peers import broker_directory, futures_env, gateway, pivora_client, terminal  # noqa: F401

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from account_cases import ACCOUNTS, LOOKUP  # noqa: E402


@pytest.fixture
def logs():
    """The root package's loggers, emptied before and after the test."""
    for item in (root_logger.system_log, root_logger.user_log):
        item.clear()
    yield root_logger
    for item in (root_logger.system_log, root_logger.user_log):
        item.clear()


@pytest.fixture
def rpc(terminal, monkeypatch):
    """The fake terminal, listing ACCOUNTS, as the process's terminal: `TraderRPC` makes its
    one client anew, on the terminal's port."""
    from orvana.mod.tradeapi.api import dealport
    from orvana.mod.tradeapi.sdk.tethercall import PivoraClient

    monkeypatch.setattr(dealport, "PivoraClient", lambda: PivoraClient(port=terminal.port))
    monkeypatch.setattr(dealport.TraderRPC, "_instance", None)
    terminal.on(LOOKUP, {"result": {"Accounts": ACCOUNTS}})
    yield terminal
    if dealport.TraderRPC._instance is not None:
        dealport.TraderRPC._instance.close()


class LimiterClock(object):
    """The rate limiter's clock: it moves when a test sleeps through the limiter or calls
    `advance`. Every test starts well after the last one ended, so each limiter's window
    is open again."""

    latest = 1e9

    def __init__(self):
        self.now = LimiterClock.latest + 1000.0
        self.sleeps = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds

    def advance(self, seconds):
        self.now += seconds


@pytest.fixture(autouse=True)
def limiter_clock(monkeypatch):
    clock = LimiterClock()
    monkeypatch.setattr(ratelimit, "clock", clock)
    monkeypatch.setattr(ratelimit, "sleep", clock.sleep)
    yield clock
    LimiterClock.latest = clock.now


@pytest.fixture
def securities(monkeypatch):
    """The platform's security records that the futures account reads: "RB2410" quoted as
    "rb2410"; the codes asked for, in `securities.asked`."""
    from orvana.mod.tradeapi.api import pitport

    known = {"RB2410": types.SimpleNamespace(symbol_hq="rb2410"), "IF2409": types.SimpleNamespace(symbol_hq=""),
             "AU2412": types.SimpleNamespace()}
    asked = []

    def get_security_info(symbol):
        asked.append(symbol)
        return known.get(symbol)

    monkeypatch.setattr(pitport, "get_security_info", get_security_info)
    return types.SimpleNamespace(known=known, asked=asked)


@pytest.fixture
def futures(futures_env, securities, logs):
    """A futures account logged in to the fake gateway, the loggers emptied after the login."""
    from orvana.mod.tradeapi.api.pitport import Pitport

    account = Pitport("示例期货", "8001", "pw")
    logs.user_log.clear()
    logs.system_log.clear()
    futures_env.account = account
    return futures_env
