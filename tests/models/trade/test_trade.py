"""The fill record: the factory and its ids, the saved state and the display record."""
import datetime as dt
import itertools

import numpy as np
import pytest

from qlcore.const import POSITION_EFFECT, SIDE
from qlcore.utils import repr as engine_repr
from orvana.mod.stock.trade import Trade
from orvana.mod.stock.utils import const as stock_const

FIELDS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
          "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price"]


@pytest.fixture
def env(make_env):
    for name in ("_trade_id_gen", "_trade_id_floor"):
        if name in vars(Trade):
            delattr(Trade, name)
    env = make_env()
    env.calendar_dt = dt.datetime(2021, 3, 1, 21, 5)
    env.trading_dt = dt.datetime(2021, 3, 2, 21, 5)
    proxy = env.data_proxy
    proxy.add_instrument(order_book_id="000001.SZ", type="stock")
    proxy.add_instrument(order_book_id="IF2103", type="FUTURE")
    proxy.add_instrument(order_book_id="10002791", type="OPTION", contract_multiplier=10000)
    yield env
    for name in ("_trade_id_gen", "_trade_id_floor"):
        if name in vars(Trade):
            delattr(Trade, name)


def test_bare_fill():
    fill = Trade()
    assert [getattr(fill, name) for name in FIELDS] == [None] * 13
    fill.note = "kept"  # attributes of others have their place beside the fields
    assert vars(fill) == {"note": "kept"}
    with pytest.raises(AttributeError):
        fill.get_state()
    with pytest.raises(TypeError):
        fill.transaction_cost
    with pytest.raises(AttributeError, match="has no setter"):
        fill.last_price = 1.0


def test_factory_defaults(env):
    fill = Trade.__from_create__(1, 10.5, 100, SIDE.BUY, None, "000001.SZ")
    assert (fill.datetime, fill.trading_datetime) == (env.calendar_dt, env.trading_dt)
    assert (fill.order_id, fill.last_price, fill.last_quantity, fill.side, fill.position_effect,
            fill.order_book_id) == (1, 10.5, 100, SIDE.BUY, None, "000001.SZ")
    assert (fill.commission, fill.tax, fill.close_today_amount, fill.frozen_price) == (0.0, 0.0, 0, 0)
    assert fill.transaction_cost == 0.0 and fill.exec_id == 1
    fill = Trade.__from_create__(order_id=2, price=1.0, amount=1, side=SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE,
                                 order_book_id="IF2103", commission=5, tax=1.05, close_today_amount=1, frozen_price=4000)
    assert (fill.commission, fill.tax, fill.close_today_amount, fill.frozen_price) == (5, 1.05, 1, 4000)
    assert fill.transaction_cost == 6.05 and fill.exec_id == 2
    with pytest.raises(TypeError, match=r"^Trade.__from_create__\(\) got an unexpected keyword argument 'x'$"):
        Trade.__from_create__(1, 1, 1, SIDE.BUY, None, "A", x=1)


def test_ids(env):
    assert "_trade_id_gen" not in vars(Trade)
    ids = [Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").exec_id for _ in range(3)]
    assert ids == [1, 2, 3]
    assert Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A", trade_id=0).exec_id == 0
    assert Trade.trade_id_gen() == 4
    Trade._trade_id_gen = iter([])          # exhausted: a fresh iterator starts again
    assert Trade.trade_id_gen() == 1
    Trade._trade_id_gen = "not an iterator"
    assert Trade.trade_id_gen() == 1

    class Own(Trade):
        pass

    Own._trade_id_gen = iter([7])
    assert Own.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").exec_id == 7  # drawn through the fill's class
    assert Trade.trade_id_gen() == 2


def test_state_round_trip(env):
    fill = Trade.__from_create__("o-1", 10.5, 100, SIDE.SELL, stock_const.POSITION_EFFECT.CLOSE_TODAY, "IF2103",
                                 commission=5, tax=1.05, close_today_amount=100, frozen_price=4000)
    state = fill.get_state()
    assert list(state.items()) == [
        ("order_id", "o-1"), ("calendar_dt", env.calendar_dt), ("trading_dt", env.trading_dt),
        ("order_book_id", "IF2103"), ("price", 10.5), ("amount", 100), ("side", "SELL"),
        ("position_effect", "CLOSE_TODAY"), ("frozen_price", 4000), ("commission", 5), ("tax", 1.05),
        ("trade_id", fill.exec_id), ("close_today_amount", 100)]
    restored = Trade()
    assert restored.set_state(state) is None
    assert [getattr(restored, f) for f in FIELDS] == [getattr(fill, f) for f in FIELDS]
    assert restored.side is SIDE.SELL and restored.position_effect is POSITION_EFFECT.CLOSE_TODAY
    state["position_effect"] = None
    restored.set_state(state)
    assert restored.position_effect is None and restored.get_state()["position_effect"] is None


def test_failed_restore_keeps_what_it_restored(env):
    fill = Trade.__from_create__(1, 10.5, 100, SIDE.BUY, None, "000001.SZ")
    state = dict(fill.get_state(), side="BOTH", order_id=9)
    target = Trade()
    with pytest.raises(KeyError, match="BOTH"):
        target.set_state(state)
    assert target.order_id == 9 and target.last_quantity == 100 and target.side is None
    with pytest.raises(KeyError, match="order_id"):
        Trade().set_state({})


def test_new_ids_go_past_restored_ones(env):
    made = [Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A") for _ in range(2)]
    saved = [fill.get_state() for fill in made]
    del Trade._trade_id_gen                  # a new process: the iterator starts again
    restored = []
    for state in saved:
        restored.append(Trade())
        restored[-1].set_state(state)
    fresh = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A")
    assert fresh.exec_id == 3 and fresh.exec_id not in {fill.exec_id for fill in restored}
    assert Trade.trade_id_gen() == 4
    Trade().set_state(dict(saved[0], trade_id="text-id"))  # ids that are no numbers set no floor
    assert Trade.trade_id_gen() == 5


@pytest.mark.timeout(60)
@pytest.mark.parametrize("restored", [20250630000001, 10 ** 30, 2 ** 63, np.uint64(2 ** 64 - 1)],
                         ids=["date and sequence", "10**30", "2**63", "uint64 max"])
def test_new_ids_go_past_a_restored_id_of_any_size_at_once(env, restored):
    state = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").get_state()
    Trade().set_state(dict(state, trade_id=restored))
    made = [Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").exec_id for _ in range(2)]
    assert made == [int(restored) + 1, int(restored) + 2] and Trade.trade_id_gen() == int(restored) + 3


@pytest.mark.timeout(60)
@pytest.mark.parametrize("generator, restored, message", [
    (lambda start=1: itertools.count(1), 10 ** 30, "does not count past the highest restored fill id"),
    (lambda start=1: (np.uint64(i) for i in itertools.count(start)), np.uint64(2 ** 64 - 1), "int too large"),
], ids=["counts from 1 whatever it is told", "a 64-bit counter"])
def test_a_generator_that_cannot_count_past_a_restored_id(env, monkeypatch, generator, restored, message):
    from orvana.mod.stock import trade as module
    state = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").get_state()
    Trade().set_state(dict(state, trade_id=restored))
    monkeypatch.setattr(module, "id_gen", generator)
    with pytest.raises(OverflowError, match=message):
        Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A")


def test_enum_helpers_repr_and_plain_form(env):
    assert Trade._enum_to_str(SIDE.BUY) == "BUY"
    assert Trade._str_to_enum(SIDE, "SELL") is SIDE.SELL
    assert Trade.__dict__["__repr__"] is engine_repr.property_repr
    fill = Trade.__from_create__(3, 10.5, 100, SIDE.BUY, None, "000001.SZ")
    plain = fill.__simple_object__()
    assert plain["last_price"] == 10.5 and plain["exec_id"] == fill.exec_id and plain["transaction_cost"] == 0.0
    assert repr(fill).startswith("Trade(close_today_amount=0, commission=0.0, datetime=")


@pytest.mark.parametrize("side, amount, price, tax, expected", [
    (SIDE.BUY, 100, 10.5, 0, {"trade_amount": 100, "trade_value": 1050.0, "operation_type": "BUY", "cost": None}),
    (SIDE.BUY, 100, 10.5, 3.0, {"cost": None}),
    (SIDE.SELL, 100, 10.5, 1.05, {"trade_amount": -100, "trade_value": -1050.0, "operation_type": "SALE",
                                   "cost": 1.05}),
    (SIDE.SELL, 100, 10.5, -1.05, {"cost": 1.05}),
    (SIDE.SELL, 0.125, 10.0, 0.0, {"trade_amount": -0.12, "trade_value": -1.25}),
    (SIDE.BUY, 12.345, 1.0, 0.0, {"trade_amount": 12.35}),
])
def test_stock_display_record(env, side, amount, price, tax, expected):
    fill = Trade.__from_create__(7, price, amount, side, None, "000001.SZ", commission=5, tax=tax)
    record = fill.output_json()
    assert list(record) == ["symbol_ty", "dt", "order_id", "asset_code", "trade_price", "commissions",
                            "trade_amount", "trade_value", "operation_type", "cost"]
    assert (record["symbol_ty"], record["dt"], record["order_id"], record["asset_code"], record["trade_price"],
            record["commissions"]) == ("CUSTOM", env.trading_dt, fill.exec_id, "000001.SZ", price, 5)
    for key, value in expected.items():
        assert record[key] == value and type(record[key]) is type(value), key


@pytest.mark.parametrize("side, word, value", [(SIDE.SELL, "short", -2 * 4010.0), (SIDE.BUY, "long", 2 * 4010.0)])
def test_futures_display_record(env, side, word, value):
    env.broker.rates = {("IF2103", "short"): 0.12, ("IF2103", "long"): 0.12}
    fill = Trade.__from_create__(7, 4010.0, 2, side, POSITION_EFFECT.OPEN, "IF2103", frozen_price=4000)
    record = fill.output_json()
    assert list(record)[-1] == "margin" and len(record) == 11
    assert record["margin"] == 960.0 and record["trade_value"] == value
    assert env.broker.calls == [("IF2103", word)]


@pytest.mark.parametrize("side, value", [(SIDE.BUY, 15000.0), (SIDE.SELL, -15000.0)])
def test_option_display_record(env, side, value):
    record = Trade.__from_create__(7, 0.5, 3, side, None, "10002791").output_json()
    assert "margin" not in record and record["trade_value"] == value
    assert list(record)[7] == "trade_value"


def test_display_record_failures(env):
    with pytest.raises(AttributeError):
        Trade.__from_create__(7, 0.5, 3, SIDE.BUY, None, "UNKNOWN").output_json()
    with pytest.raises(TypeError):
        Trade().output_json()
