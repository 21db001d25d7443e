"""The live account sync verb of real-time runs."""
import pytest

from orvana.mod.realtime import syncdesk
from orvana.mod.realtime.syncdesk import sync_trade_api

UNBOUND = "暂未绑定trade_api接口, 同步不生效."
NO_SIGNAL_MODE = "非signal_mode时, 同步不生效."
FAILED = "同步资金和持仓失败,请检查绑定trade_api是否正常."


class TradeProxy(object):
    """The real-time mod's trade proxy: the bound account API, the signal mode and the sync."""

    def __init__(self, trade_api=None, signal_mode=True, synced=None, failure=None):
        self.trade_api = trade_api
        self.signal_mode = signal_mode
        self.synced = synced
        self.failure = failure
        self.calls = []

    def sync_to_portfolio(self, portfolio):
        self.calls.append(portfolio)
        if self.failure is not None:
            raise self.failure
        return self.synced


@pytest.fixture
def warnings(engine_logs):
    def read():
        return ([m for level, m in engine_logs.user_system_log.records if level == "WARNING"],
                [m for level, m in engine_logs.system_log.records if level == "WARNING"])
    return read


def test_module_listing():
    assert syncdesk.__all__ == ["sync_trade_api"]
    assert callable(syncdesk.export_as_api)
    assert sync_trade_api.__name__ == "sync_trade_api"
    assert sync_trade_api.__doc__ == "\n    作用：同步真实账号资金、持仓信息\n    "


@pytest.mark.parametrize("trade_api, signal_mode, user_warning", [
    (None, False, UNBOUND),           # an unbound account is reported first
    (None, True, UNBOUND),
    (0, False, NO_SIGNAL_MODE),       # any value but None counts as bound
    ("api", "", NO_SIGNAL_MODE),
])
def test_nothing_to_sync(env, warnings, trade_api, signal_mode, user_warning):
    env.portfolio = old = object()
    env._trade_proxy = proxy = TradeProxy(trade_api, signal_mode)
    assert sync_trade_api() is False
    assert warnings() == ([user_warning], [])
    assert env.portfolio is old and proxy.calls == []


def test_failed_sync_keeps_the_portfolio(env, warnings):
    env.portfolio = old = object()
    env._trade_proxy = TradeProxy("api", failure=ConnectionError("terminal gone"))
    assert sync_trade_api() is False
    assert warnings() == ([FAILED], ["同步资金和持仓失败,失败原因: terminal gone"])
    assert env.portfolio is old


def test_successful_sync_puts_the_new_portfolio_in_place(env, warnings):
    env.portfolio = old = object()
    env._trade_proxy = proxy = TradeProxy("api", synced=[])
    assert sync_trade_api() is True
    assert env.portfolio is proxy.synced and proxy.calls == [old]
    assert warnings() == ([], [])


def test_interrupts_and_unguarded_reads_pass(env, warnings):
    env._trade_proxy = TradeProxy("api", failure=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        sync_trade_api()
    env._trade_proxy = None                  # no real-time mod in this run
    with pytest.raises(AttributeError) as caught:
        sync_trade_api()
    assert caught.value.user_exc is True
    assert warnings() == ([], [])


def test_takes_no_arguments(env):
    with pytest.raises(TypeError, match=r"^sync_trade_api\(\) takes 0 positional arguments but 1 was given$"):
        sync_trade_api(True)
