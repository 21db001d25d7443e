"""Members replaced after the views and deciders have been used: on the class, on a subclass and
on the instance, the next use answers as the Python forms of these classes would."""
import pytest

from qlcore.const import SIDE
from qlcore.environment import Environment
from orvana.mod.stock.bar import BarObject
from orvana.mod.stock.decider.commission import BaseCommission, StockCommission
from orvana.mod.stock.decider.tax import StockTax
from orvana.mod.stock.model import PerTrade
from orvana.mod.stock.position_model.holdline import Holdline
from orvana.mod.stock.tick import TickObject
from orvana.mod.stock.trade import Trade

ID = "000001.XSHE"
RECORD = {"open": 10.0, "close": 10.5, "volume": 100.0, "turnover": 1050.0}


@pytest.fixture
def env(make_env):
    env = make_env("1d")
    env.data_proxy.add_instrument(order_book_id=ID, symbol="平安银行", type="stock")
    return env


def fill(side=SIDE.BUY, price=10.0, amount=1000):
    return Trade.__from_create__(1, price, amount, side, None, ID, commission=5, tax=0)


def warm(read, times=3):
    for _ in range(times):
        value = read()
    return value


@pytest.fixture
def restore():
    """Puts class attributes a test replaces back afterwards."""
    saved = []

    def replace(cls, name, value):
        saved.append((cls, name, cls.__dict__[name]))
        setattr(cls, name, value)

    yield replace
    for cls, name, value in reversed(saved):
        setattr(cls, name, value)


def test_bar_properties(env, restore):
    bar = BarObject(env.data_proxy.instruments(ID), dict(RECORD))
    assert warm(lambda: (bar.close, bar.avg_price)) == (10.5, 10.5)

    class Shifted(BarObject):
        close = property(lambda self: 99.0)
        volume = property(lambda self: 10.0)

    shifted = Shifted(bar.instrument, dict(RECORD))
    assert (shifted.close, shifted.avg_price, shifted.last) == (99.0, 105.0, 10.0)
    bar.__dict__["close"] = 1.0          # an instance entry never hides a property
    assert bar.close == 10.5 and bar["close"] == 1.0
    restore(BarObject, "close", property(lambda self: 7.0))
    assert (bar.close, shifted.close) == (7.0, 99.0)
    restore(BarObject, "_data", property(lambda self: {"close": 3.0, "volume": 2.0, "turnover": 4.0}))
    assert bar.avg_price == 2.0


def test_bar_view_with_its_own_attribute_hooks(env):
    class Traced(BarObject):
        def __getattr__(self, name):
            return "missing " + name

    traced = Traced(env.data_proxy.instruments(ID), dict(RECORD))
    assert warm(lambda: (traced.close, traced.nothing)) == (10.5, "missing nothing")


def test_tick_record_replaced(env):
    tick = TickObject(ID, {"close": 1.0})
    assert warm(lambda: tick.last) == 1.0
    tick._tick = {"close": 2.0}
    assert tick.last == 2.0
    tick.__dict__["_tick"] = {"close": 3.0}
    assert tick.last == 3.0
    tick._tick["close"] = 4.0           # the record is read on every read
    assert (tick.last, tick.close) == (4.0, 4.0)
    del tick.__dict__["_tick"]
    with pytest.raises(AttributeError):
        tick.last

    class Fixed(TickObject):
        _tick = property(lambda self: {"close": 5.0}, lambda self, value: None)

    assert Fixed(ID, {"close": 6.0}).last == 5.0


def test_commission_readers(env, restore):
    decider = StockCommission(1)
    assert warm(lambda: decider.get_commission(fill())) == 5
    decider.get_symbol_cal_style = lambda symbol="default": PerTrade(symbol, "STOCK", {"cost": 2})
    assert decider.get_commission(fill()) == 2.0
    del decider.get_symbol_cal_style
    assert decider.get_commission(fill()) == 5

    class Richer(StockCommission):
        rate = property(lambda self: 0.01, lambda self, value: None)

    assert Richer(1).get_commission(fill()) == pytest.approx(100.0)
    restore(BaseCommission, "get_symbol_cal_style",
            lambda self, symbol="default": PerTrade(symbol, "STOCK", {"cost": 4}))
    assert decider.get_commission(fill()) == 4.0


def test_tax_reader_and_environment(env, restore):
    tax = StockTax()
    assert warm(lambda: tax.get_tax(fill(SIDE.SELL))) == pytest.approx(10.0)
    tax.cal_tax = lambda symbol, price, amount, side: -1
    assert tax.get_tax(fill(SIDE.SELL)) == -1
    del tax.cal_tax
    tax.rate = 0.002
    assert tax.get_tax(fill(SIDE.SELL)) == pytest.approx(20.0)

    other = type(env)(env.config)           # becomes the current environment
    other.get_instrument = lambda order_book_id: type("Bond", (), {"type": "bond"})()
    assert tax.get_tax(fill(SIDE.SELL)) == 0
    restore(Environment, "get_instance", classmethod(lambda cls: env))
    assert tax.get_tax(fill(SIDE.SELL)) == pytest.approx(20.0)


def test_position_fields(env):
    position = Holdline(ID)
    for _ in range(3):
        position.apply_trade(fill())
    assert (position._quantity, position._non_closable) == (3000, 3000)
    position.stock_t1 = False                 # an instance flag comes before the class's
    position.apply_trade(fill())
    assert (position._quantity, position._non_closable) == (4000, 3000)

    class Logged(Holdline):
        writes = []
        _quantity = property(lambda self: self.__dict__.get("q", 0),
                             lambda self, value: (self.writes.append(value), self.__dict__.__setitem__("q", value)))

    logged = Logged(ID)
    logged.apply_trade(fill())
    assert logged.writes == [0, 1000] and logged._quantity == 1000 and logged.q == 1000


def test_fill_read_through_data_descriptors(env):
    """A fill's fields read by the deciders and the position: a data descriptor of the
    fill's class answers before its instance dictionary, and an AttributeError it raises
    names the attribute and the fill, as the interpreter's own read does."""
    class Repriced(Trade):
        last_price = property(lambda self: 20.0)

    class Sideless(Trade):
        @property
        def side(self):
            raise AttributeError("no side yet")

    def make(cls, side=SIDE.SELL):
        return cls.__from_create__(1, 10.0, 1000, side, None, ID, commission=5, tax=0)

    tax, commission = StockTax(), StockCommission(1)
    repriced = make(Repriced)
    repriced.__dict__["last_price"] = 1.0     # never hides the property
    assert warm(lambda: tax.get_tax(repriced)) == pytest.approx(20.0)
    assert commission.get_commission(repriced) == pytest.approx(5.0)
    position = Holdline(ID)
    position.apply_trade(make(Repriced, SIDE.BUY))
    assert position._avg_price == pytest.approx(20.005)

    sideless = make(Sideless)
    for _ in range(3):
        with pytest.raises(AttributeError, match="no side yet") as caught:
            tax.get_tax(sideless)
        assert (caught.value.name, caught.value.obj) == ("side", sideless)
    with pytest.raises(AttributeError, match="no side yet"):
        position.apply_trade(sideless)


@pytest.mark.parametrize("name, value, cost, expected_avg", [
    ("last_price", property(lambda self: 30.0), 5, 30.005),
    ("last_quantity", property(lambda self: 500), 5, 10.01),
    ("transaction_cost", property(lambda self: 1000), 5, 11.0),
    ("_commission", property(lambda self: 995, lambda self, value: None), 0, 10.995),
])
def test_fill_fields_replaced_on_the_class_after_use(env, restore, name, value, cost, expected_avg):
    """A fill's field replaced on the fill class itself once fills have been priced and applied:
    the deciders and the position read the replacement from then on."""
    position, commission = Holdline(ID), StockCommission(1)
    warm(lambda: (position.apply_trade(fill()), commission.get_commission(fill())))
    restore(Trade, name, value)
    position = Holdline(ID)
    trade = Trade.__from_create__(1, 10.0, 1000, SIDE.BUY, None, ID, commission=cost, tax=0)
    position.apply_trade(trade)
    assert position._avg_price == pytest.approx(expected_avg)
    assert position._transaction_cost == trade.transaction_cost
    assert commission.get_commission(trade) == pytest.approx(max(5, trade.last_price * trade.last_quantity * 0.00025))


def test_position_dictionary_replaced_or_emptied(env):
    """The position's fields are its attribute dictionary's: a dictionary put in its place is the one
    the next fill reads and writes, and a field taken out fails the fill at the step that reads it,
    after the steps before it, as the Python form would."""
    position = Holdline(ID)
    warm(lambda: position.apply_trade(fill()))
    position.__dict__ = dict(position.__dict__, _quantity=10, _avg_price=1.0)
    position.apply_trade(fill(SIDE.SELL, amount=4))
    assert (position._quantity, position._avg_price) == (6, pytest.approx(1.0 + 5 / 6))

    del position.__dict__["_frozen"]
    cost = position._transaction_cost
    with pytest.raises(AttributeError, match="_frozen"):
        position.apply_trade(fill(SIDE.SELL, amount=1))
    assert (position._quantity, position._transaction_cost, "_frozen" in vars(position)) == (5, cost + 5, False)
    position._frozen = 0
    position.apply_trade(fill(SIDE.SELL, amount=5))
    assert (position._quantity, position._avg_price, position._frozen) == (0, 0, 0)
    assert type(position._frozen) is int and type(position._avg_price) is int
