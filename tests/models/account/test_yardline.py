"""The benchmark account: all its cash into the benchmark at the first valid bar or tick price."""
import datetime as dt

import pytest

from qlcore.events import EVENT, Event
from orvana.mod.stock.account_model.stock_account import StockAccount
from orvana.mod.stock.account_model.yardline import Yardline
from orvana.mod.stock.bar import BarMap
from orvana.mod.stock.data.tapeview import Tapeview
from orvana.mod.stock.position_model.holdline import Holdline
from orvana.mod.stock.tick import TickObject

BENCHMARK = "000300.XSHG"
T1, T2 = dt.datetime(2021, 3, 1, 15), dt.datetime(2021, 3, 2, 15)


@pytest.fixture
def env(make_env):
    env = make_env("1d", benchmark=BENCHMARK)
    proxy = env.data_proxy
    proxy.add_instrument(order_book_id=BENCHMARK, symbol="沪深300", type="INDX")
    proxy.add_instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    env.bar_dict = BarMap(proxy, "1d")
    env.price_board = Tapeview()
    return env


def bar_event(env, when, close=None):
    env.bar_dict.update_dt(when)
    if close is not None:
        env.data_proxy.bars[(BENCHMARK, when, "1d")] = {"open": close, "close": close}
    return Event(EVENT.PRE_BAR, bar_dict=env.bar_dict)


def test_buys_at_the_first_valid_close_and_then_holds(env):
    account = Yardline(1000000, {})
    assert isinstance(account, StockAccount) and account.benchmark == BENCHMARK
    account._on_bar(bar_event(env, T1))                 # no bar: a NaN close buys nothing
    assert len(account._positions) == 0 and account._total_cash == 1000000
    account._on_bar(bar_event(env, T2, 3.50))
    position = account._positions[BENCHMARK]
    assert isinstance(position, Holdline)
    assert (position._quantity, position._avg_price, account._total_cash) == (285714, 3.50, pytest.approx(1.0))
    assert type(position._quantity) is int
    account._on_bar(bar_event(env, T2 + dt.timedelta(days=1), 2.0))
    account._on_tick(Event(EVENT.TICK, tick=TickObject(BENCHMARK, {"close": 1.0})))
    assert (position._quantity, account._total_cash) == (285714, pytest.approx(1.0))


def test_small_cash_holds_nothing_but_stops_waiting(env):
    account = Yardline(100, {})
    account._on_bar(bar_event(env, T1, 150.0))
    position = account._positions[BENCHMARK]
    assert (position._quantity, position._avg_price, account._total_cash) == (0, 150.0, 100)
    account._on_bar(bar_event(env, T2, 50.0))
    assert position._quantity == 0


def test_given_positions_never_buy(env):
    account = Yardline(1000, {"000001.XSHE": Holdline("000001.XSHE")})
    account._on_bar(bar_event(env, T1, 10.0))
    assert list(account._positions) == ["000001.XSHE"] and account._total_cash == 1000


def test_ticks(env):
    account = Yardline(1000, {})
    account._on_tick(Event(EVENT.TICK, tick=TickObject("000001.XSHE", {"close": 10.0})))
    account._on_tick(Event(EVENT.TICK, tick=TickObject(BENCHMARK, {"close": 0})))
    account._on_tick(Event(EVENT.TICK, tick=TickObject(BENCHMARK, {"close": float("nan")})))
    assert len(account._positions) == 0
    account._on_tick(Event(EVENT.TICK, tick=TickObject(BENCHMARK, {"close": 4.0})))
    assert (account._positions[BENCHMARK]._quantity, account._total_cash) == (250, 0.0)


def test_handlers_run_ahead_of_earlier_listeners(env):
    seen = []
    bus = env.event_bus
    for event in (EVENT.SETTLEMENT, EVENT.PRE_BEFORE_TRADING, EVENT.PRE_BAR, EVENT.TICK):
        bus.add_listener(event, lambda e: seen.append(("earlier", e.event_type)))
    account = Yardline(1000, {})
    account.register_event()
    bus.publish_event(bar_event(env, T1, 10.0))
    assert account._positions[BENCHMARK]._quantity == 100 and seen == [("earlier", EVENT.PRE_BAR)]
    bus.publish_event(Event(EVENT.SETTLEMENT))
    bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert (account.settled, account.prepared) == (1, 1)
    position = account._positions[BENCHMARK]
    assert position.last_price == 10.0 and position.market_value == 1000.0  # valued through the price board
    assert {type_: [h.__name__ for h in handlers] for type_, handlers in bus._listeners.items()} == {
        EVENT.SETTLEMENT: ["_update_last_prices", "_on_settlement", "<lambda>"],
        EVENT.PRE_BEFORE_TRADING: ["_before_trading", "<lambda>"], EVENT.PRE_BAR: ["_on_bar", "<lambda>"],
        EVENT.TICK: ["_on_tick", "<lambda>"], EVENT.POST_BEFORE_TRADING: ["_update_last_prices"]}


def test_a_day_without_a_benchmark_bar_keeps_the_close_before_it(env):
    bus = env.event_bus
    account = Yardline(1005, {})
    account.register_event()
    values = []
    for when, close in ((T1, 10.0), (T2, None), (T2 + dt.timedelta(days=1), 11.0)):
        bus.publish_event(Event(EVENT.POST_BEFORE_TRADING))
        bus.publish_event(bar_event(env, when, close))
        values.append(account.total_value)
        bus.publish_event(Event(EVENT.SETTLEMENT))
        values.append(account.total_value)
    assert values == [1005.0, 1005.0, 1005.0, 1005.0, 1105.0, 1105.0]


def test_each_account_gets_its_own_trade_set(env):
    first, second = Yardline(1, {}), Yardline(1, {})
    first._backward_trade_set.add("x")
    assert second._backward_trade_set == set() and first._backward_trade_set is not second._backward_trade_set
    mine = {"y"}
    assert Yardline(1, {}, mine)._backward_trade_set is mine


def test_the_benchmark_is_fixed_at_construction(env):
    account = Yardline(1000, {})
    env.config.base.benchmark = "000001.XSHE"
    account._on_bar(bar_event(env, T1, 10.0))
    assert list(account._positions) == [BENCHMARK]
