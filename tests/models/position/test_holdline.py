"""The stock position: fields, fills under T+1, order events, corporate actions, valuation and saved state."""
import datetime as dt
import math
import types

import pytest

from qlcore.const import SIDE
from qlcore.events import EVENT, Event
from qlcore.model.base_position import BasePosition
from orvana.mod.stock.position_model.holdline import Holdline
from orvana.mod.stock.trade import Trade

ID = "000001.XSHE"
NOW = dt.datetime(2021, 3, 1, 15, 0)
FIELDS = ["_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost", "_position_days",
          "_max_profit_rate"]


class Board(object):
    """The price board's two answers the position asks for."""

    def __init__(self, last=float("nan"), close=float("nan")):
        self.last, self.close = last, close
        self.calls = []

    def get_last_price(self, order_book_id):
        self.calls.append(("last", order_book_id))
        return self.last

    def get_close_price(self, order_book_id):
        self.calls.append(("close", order_book_id))
        return self.close


class Source(object):
    def __init__(self, prev_close):
        self.prev_close = prev_close

    def get_pre_close_price(self, instrument, dt):
        return self.prev_close


@pytest.fixture
def env(make_env):
    env = make_env("1d", price_board=Board(), data_source=Source(10.0))
    env.calendar_dt = NOW
    proxy = env.data_proxy
    proxy.add_instrument(order_book_id=ID, symbol="平安银行", type="stock")
    proxy.add_instrument(order_book_id="113050.XSHG", symbol="南银转债", type="CBOND")
    proxy.dividends, proxy.splits = {}, {}
    proxy.get_dividend_by_book_date = lambda order_book_id, date: proxy.dividends.get((order_book_id, date))
    proxy.get_split_by_ex_date = lambda order_book_id, date: proxy.splits.get((order_book_id, date))
    env.portfolio = types.SimpleNamespace(accounts={})
    return env


def fill(side, amount, price, cost=0, order_book_id=ID):
    return Trade.__from_create__(1, price, amount, side, None, order_book_id, commission=cost, tax=0)


def order(side, quantity, unfilled=None):
    return types.SimpleNamespace(side=side, quantity=quantity, unfilled_quantity=quantity if unfilled is None else unfilled)


def test_shape(env):
    position = Holdline(ID)
    assert isinstance(position, BasePosition) and position.order_book_id == ID
    assert list(vars(position))[-7:] == FIELDS
    assert [getattr(position, f) for f in FIELDS] == [0, 0, 0, 0, 0, None, 0]
    assert position._instrument.type == "stock" and position._env is env and math.isnan(position._last_price)
    assert Holdline.__abandon_properties__ == ["bought_quantity", "sold_quantity", "bought_value", "sold_value",
                                               "average_cost"]
    assert Holdline.stock_t1 is True and Holdline.cash_return_by_stock_delisted is True
    for name in ("avg_price", "pnl", "market_value", "markup", "last_price"):
        assert isinstance(Holdline.__dict__[name], property)
    assert (position.amount, position.cost, position.profit_rate, position.position_days, position.max_profit_rate,
            position.draw_down) == (0, 0, 0, 0, 0, 0)
    assert position.type == "STOCK" and position.cal_close_today_amount(1, 2, 3) == 0
    with pytest.raises(AttributeError):
        position.quantity = 5


def test_fills_under_t_plus_one(env):
    position = Holdline(ID)
    position.apply_trade(fill(SIDE.BUY, 100, 10.0, 5))
    assert (position._quantity, position._avg_price, position._transaction_cost, position._non_closable,
            position._position_days) == (100, 10.05, 5, 100, NOW)
    position.apply_trade(fill(SIDE.BUY, 100, 12.0, 6))
    assert position._avg_price == pytest.approx(11.055) and position._non_closable == 200
    assert position.sellable == 0
    position.on_order_pending_new_(order(SIDE.SELL, 50))
    position.apply_trade(fill(SIDE.SELL, 50, 12.0, 3))
    assert (position._quantity, position._frozen, position._non_closable) == (150, 0, 200)
    assert position._avg_price == pytest.approx(11.075) and position._transaction_cost == 14
    env.calendar_dt = NOW + dt.timedelta(days=3)
    position.apply_trade(fill(SIDE.SELL, 150, 12.0, 3))
    assert position._quantity == 0 and position._avg_price == 0 and type(position._avg_price) is int
    assert position._position_days == NOW and position.position_days == 3


def test_convertible_bonds_are_sellable_at_once(env):
    position = Holdline("113050.XSHG")
    position.apply_trade(fill(SIDE.BUY, 10, 100.0, 0, "113050.XSHG"))
    assert position._non_closable == 0 and position.sellable == 10


def test_frozen_quantity_never_falls_below_zero(env):
    position = Holdline(ID)
    position.set_holdline({"order_book_id": ID, "quantity": 500, "avg_price": 10.0})
    position.apply_trade(fill(SIDE.SELL, 100, 10.0))   # a sell no order froze
    assert position._frozen == 0 and position.sellable == 400 == position._quantity
    position.on_order_pending_new_(order(SIDE.SELL, 300))
    position.apply_trade(fill(SIDE.SELL, 100, 10.0))
    position.on_order_cancel_(order(SIDE.SELL, 300, unfilled=200))
    assert position._frozen == 0 and position.sellable == 300
    position.on_order_pending_new_(order(SIDE.SELL, 100))
    position.on_order_creation_reject_(order(SIDE.SELL, 150))
    position.on_order_cancel_(order(SIDE.SELL, 100))
    assert position._frozen == 0


def test_order_events(env):
    position = Holdline(ID)
    for event in ("on_order_pending_new_", "on_order_creation_reject_", "on_order_cancel_"):
        getattr(position, event)(order(SIDE.BUY, 300))
    assert position._frozen == 0
    position.on_order_pending_new_(order(SIDE.SELL, 300))
    assert position._frozen == 300
    position.on_order_creation_reject_(order(SIDE.SELL, 100))
    position.on_order_cancel_(order(SIDE.SELL, 300, unfilled=150))
    assert position._frozen == 50
    position.reset_frozen(-7)
    assert position._frozen == -7


@pytest.mark.parametrize("best, last, expected", [(0.2, 11.0, 0.2), (0.0, 13.0, 0.3), (0.3, 13.0, 0.3)])
def test_settlement(env, best, last, expected):
    position = Holdline(ID)
    position.apply_trade(fill(SIDE.BUY, 100, 10.0))
    position._max_profit_rate = best
    position._last_price = last
    position.apply_settlement()
    assert position._non_closable == 0 and position._max_profit_rate == pytest.approx(expected)


@pytest.mark.parametrize("opened, days", [(dt.timedelta(hours=47), 1), (dt.timedelta(hours=24), 1),
                                          (dt.timedelta(hours=23), 0), (dt.timedelta(hours=-1), -1)])
def test_position_days(env, opened, days):
    position = Holdline(ID)
    position._position_days = NOW - opened
    assert position.position_days == days


def test_split_and_dividend(env):
    position = Holdline(ID)
    position.set_holdline({"quantity": 101, "avg_price": 15.0, "last_price": 16.5, "forzen": 3, "non_closable": 5})
    position.split_(1.5)
    assert position._quantity == 152 and type(position._quantity) is int
    assert (position._frozen, position._non_closable, position._avg_price, position._last_price) == (
        4.5, 7.5, 10.0, 11.0)
    position._quantity = 103
    position.split_(1.5)
    assert position._quantity == 154
    position.dividend_(0.3)
    assert position._avg_price == pytest.approx(10 / 1.5 - 0.3) and position._last_price == pytest.approx(11 / 1.5 - 0.3)


def test_valuation(env):
    position = Holdline(ID)
    position.set_holdline({"order_book_id": ID, "quantity": 500, "avg_price": 10.0, "non_closable": 200,
                           "forzen": 100, "last_price": 12.5})
    assert position.last_price == 12.5 and env.price_board.calls == []
    assert (position.quantity, position.sellable, position.market_value, position.pnl) == (500, 200, 6250.0, 1250.0)
    assert position.cost == 5000.0 and position.profit_rate == 0.25
    assert position.markup == pytest.approx(0.25)
    position._avg_price = float("nan")
    assert position.avg_price == 0 and position.pnl == 0
    position._avg_price = float("inf")
    assert position.avg_price == 0
    position._last_price = float("nan")
    env.price_board.last = 11.0
    assert position.last_price == 11.0 and env.price_board.calls == [("last", ID)]


def test_previous_close_and_markup(env):
    position = Holdline(ID)
    assert position.prev_close_price == 10.0
    env.data_proxy.dividends[(ID, NOW.date())] = types.SimpleNamespace(amount=0.5)
    env.data_proxy.splits[(ID, NOW.date())] = 2
    assert position.prev_close_price == 4.75
    env.data_proxy.dividends[(ID, NOW.date())] = object()   # no amount: nothing is subtracted
    env.data_proxy.splits[(ID, NOW.date())] = 0             # a false ratio divides by 1
    assert position.prev_close_price == 10.0
    position._last_price = 11.0
    assert position.markup == pytest.approx(0.1)
    env.data_source.prev_close = float("nan")
    assert position.markup == 0          # NaN through update_invalid_nan


def test_markup_reads_an_overriding_previous_close(env):
    class Answers(Holdline):
        """A previous close that moves on each read: markup divides by the second."""
        reads = []

        @property
        def prev_close_price(self):
            self.reads.append(1)
            return 10.0 if len(self.reads) == 1 else 20.0

    position = Answers(ID)
    position._last_price = 11.0
    assert position.markup == pytest.approx((11.0 - 10.0) / 20.0) and len(Answers.reads) == 2
    plain = Holdline(ID)
    plain._last_price = 11.0
    assert plain.markup == pytest.approx(0.1)


def test_value_percent(env):
    position = Holdline(ID)
    position.set_holdline({"quantity": 250, "last_price": 10.0})
    assert position.value_percent == 0
    env.portfolio.accounts["STOCK"] = types.SimpleNamespace(total_value=10000)
    assert position.value_percent == 0.25
    env.portfolio.accounts["STOCK"].total_value = 0
    assert position.value_percent == 0


@pytest.mark.parametrize("event, last, close, stored", [
    (None, 10.2, 9.0, 10.2),
    (None, float("nan"), 9.0, 7.0),
    (Event(EVENT.SETTLEMENT), 10.2, 9.0, 9.0),
    (Event(EVENT.BEFORE_TRADING), 10.2, 9.0, 9.0),
    (Event(EVENT.BAR), 10.2, 9.0, 10.2),
    (Event(EVENT.POST_BEFORE_TRADING), 10.2, 9.0, "nan"),
])
def test_update_last_price(env, event, last, close, stored):
    position = Holdline(ID)
    position._last_price = 7.0
    env.price_board.last, env.price_board.close = last, close
    position.update_last_price(event)
    assert math.isnan(position._last_price) if stored == "nan" else position._last_price == stored


def test_a_day_without_a_price_keeps_the_close_before_it(env):
    """A held stock that does not trade for some days (the board has no price) is worth its
    last close all along; splits of those days adjust it; the first real price replaces it."""
    board = env.price_board
    position = Holdline(ID)
    position._quantity, position._avg_price = 100, 9.0

    def day(last, close, split=None):
        if split:
            position.split_(split)
        position.update_last_price(Event(EVENT.POST_BEFORE_TRADING))
        board.last, board.close = last, close
        seen = (position.last_price, position.market_value, position.pnl, position.output_json()[0]["close_price"],
                position.output_json()[0]["pos_value"])
        position.update_last_price(Event(EVENT.SETTLEMENT))
        return seen

    position.update_last_price(Event(EVENT.SETTLEMENT))
    assert math.isnan(position._last_price) and position.last_price == 0     # never priced: as before
    board.close = 10.0
    position.update_last_price(Event(EVENT.SETTLEMENT))
    assert day(float("nan"), float("nan")) == (10.0, 1000.0, 100.0, 10.0, 1000.0)
    assert position._last_price == 10.0 and position.get_state()["last_price"] == 10.0
    assert day(float("nan"), float("nan"), split=2) == (5.0, 1000.0, 100.0, 5.0, 1000.0)
    assert day(5.5, 5.8) == (5.5, 1100.0, 200.0, 5.5, 1100.0)                 # the board is asked first
    assert position._last_price == 5.8
    board.last = board.close = float("nan")
    position.update_last_price()                                              # no event: nothing stored
    assert position._last_price == 5.8


def test_display_record(env):
    position = Holdline(ID)
    assert position.output_json() == []
    position.set_holdline({"order_book_id": ID, "quantity": 100, "avg_price": 10.0, "last_price": 11.0})
    [record] = position.output_json()
    assert list(record.items()) == [("symbol_ty", "CUSTOM"), ("asset_code", ID), ("profit_and_loss", 100.0),
                                    ("avg_price", 10.0), ("close_price", 11.0), ("pos_amount", 100),
                                    ("pos_value", 1100.0), ("pos_type", "STOCK"),
                                    ("markup", pytest.approx(0.1))]


def test_deprecated_properties_warn(env, engine_logs):
    position = Holdline(ID)
    position.set_holdline({"quantity": 100, "avg_price": 10.5})
    values = [getattr(position, name) for name in Holdline.__abandon_properties__]
    assert values == [100, 0, 1050.0, 0, 10.5]
    assert engine_logs.user_system_log.records == [
        ("WARNING", "[abandon] holdline.{} is no longer valid.".format(name)) for name in Holdline.__abandon_properties__]


def test_import_record(env):
    position = Holdline(ID)
    position.set_holdline({})
    assert position._order_book_id is None and [position._transaction_cost, position._last_price, position._quantity,
                                                 position._frozen, position._non_closable, position._avg_price] == [0] * 6
    position.set_holdline({"order_book_id": ID, "frozen": 10})
    assert position._frozen == 0 and position._position_days is None


def test_state_round_trip(env):
    position = Holdline(ID)
    position.apply_trade(fill(SIDE.BUY, 100, 10.0, 5))
    position.on_order_pending_new_(order(SIDE.SELL, 40))
    position._max_profit_rate = 0.1
    env.price_board.last = 10.8               # the stored price is NaN: the board's goes into the state
    state = position.get_state()
    assert list(state.items()) == [("order_book_id", ID), ("quantity", 100), ("avg_price", 10.05),
                                   ("non_closable", 100), ("frozen", 40), ("transaction_cost", 5),
                                   ("positions_days", NOW), ("max_profit_rate", 0.1), ("last_price", 10.8)]
    restored = Holdline(ID)
    restored.set_state(state)
    assert [getattr(restored, f) for f in FIELDS] == [getattr(position, f) for f in FIELDS]
    assert restored._last_price == 10.8
    partial = Holdline(ID)
    partial._last_price = 3.0
    partial.set_state(dict((k, v) for k, v in state.items() if k not in ("positions_days", "max_profit_rate",
                                                                         "last_price")))
    assert (partial._position_days, partial._max_profit_rate, partial._last_price) == (None, 0, 3.0)


def test_failed_restores(env):
    position = Holdline(ID)
    with pytest.raises(AssertionError):
        position.set_state({"order_book_id": "600000.XSHG", "quantity": 1, "avg_price": 1, "non_closable": 0,
                            "frozen": 0, "transaction_cost": 0})
    assert position._quantity == 0
    with pytest.raises(KeyError, match="frozen"):
        position.set_state({"order_book_id": ID, "quantity": 5, "avg_price": 2.0, "non_closable": 1})
    assert (position._quantity, position._avg_price, position._non_closable, position._frozen) == (5, 2.0, 1, 0)


def test_assertions_off_skip_the_check(fresh_python):
    code = """
        import json, types
        from qlcore.environment import Environment
        env = Environment()
        env.data_proxy = types.SimpleNamespace(instruments=lambda order_book_id: None)
        from orvana.mod.stock.position_model.holdline import Holdline
        position = Holdline("A")
        position.set_state({"quantity": 5, "avg_price": 1.0, "non_closable": 0, "frozen": 0, "transaction_cost": 0})
        print(json.dumps(position._quantity))
    """
    assert fresh_python(code, env={"PYTHONOPTIMIZE": "1"}) == 5


def test_text_form(env):
    position = Holdline(ID)
    position.set_holdline({"order_book_id": ID, "quantity": 100, "avg_price": 10.0, "last_price": 11.0})
    text = repr(position)
    assert text.startswith("Holdline({'symbol': '000001.XSHE', 'amount': 100, 'available_amount': 100, "
                           "'pnl': 100.0, 'market_value': 1100.0, 'cost_basis': 10.0, 'last_price': 11.0, "
                           "'datetime': datetime.datetime(2021, 3, 1, 15, 0), 'position_days': 0, ")
    assert text.endswith("'pre_price': 10.0})")


def test_fill_arithmetic_as_python(env):
    """Exact, big and other numbers in a fill come out as the Python form computes them."""
    position = Holdline(ID)
    position.apply_trade(fill(SIDE.BUY, 2 ** 62, 4, 2 ** 62))       # ints past a machine word
    assert position._quantity == 2 ** 62 and type(position._avg_price) is float
    assert position._avg_price == (0 * 0 + 2 ** 62 * 4 + 2 ** 62) / (0 + 2 ** 62)
    assert position._non_closable == 2 ** 62 and position._transaction_cost == 2 ** 62
    position.apply_trade(fill(SIDE.SELL, 2 ** 62, 4, 0))
    assert (position._quantity, position._avg_price, position._frozen) == (0, 0, 0)

    empty = Holdline(ID)
    with pytest.raises(ZeroDivisionError):                        # nothing held, nothing bought
        empty.apply_trade(fill(SIDE.BUY, 0, 10.0, 5))


def test_fields_follow_the_instance_dictionary(env):
    """Fills write where a read finds the fields: before the attribute dictionary exists,
    into the dictionary once something has asked for it, and into a replacing one."""
    position = Holdline(ID)
    position.apply_trade(fill(SIDE.BUY, 100, 10.0, 5))
    state = vars(position)                         # the dictionary is made here
    assert (state["_quantity"], state["_avg_price"]) == (100, (100 * 10.0 + 5) / 100)
    position.apply_trade(fill(SIDE.BUY, 100, 12.0, 5))
    assert state is vars(position) and state["_quantity"] == 200 and position._quantity == 200
    assert state["_transaction_cost"] == 10 and state["_non_closable"] == 200
    position.__dict__ = dict(state, _quantity=1000)
    position.apply_trade(fill(SIDE.SELL, 100, 12.0, 0))
    assert position._quantity == 900 and state["_quantity"] == 200
    assert vars(position)["_frozen"] == 0
