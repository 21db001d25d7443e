"""The transaction cost rules: stock, fund, futures and option commissions and the taxes."""
import collections
import types
from decimal import Decimal
from fractions import Fraction

import pytest

from qlcore.const import COMMISSION_TYPE, HEDGE_TYPE, POSITION_EFFECT as ENGINE_EFFECT, SIDE
from orvana.mod.stock.decider.commission import BaseCommission, FutureCommission, OptionCommission, StockCommission
from orvana.mod.stock.decider.tax import BaseTax, FutureTax, OptionTax, StockTax
from orvana.mod.stock.model import PerShare, PerTrade
from orvana.mod.stock.trade import Trade
from orvana.mod.stock.utils.const import POSITION_EFFECT


@pytest.fixture
def env(make_env):
    env = make_env()
    proxy = env.data_proxy
    proxy.add_instrument(order_book_id="000001.XSHE", type="stock")
    proxy.add_instrument(order_book_id="510050.XSHG", type="ETF")
    proxy.add_instrument(order_book_id="000311.OF", type="PublicFund")
    proxy.fund_rates = {True: 0.015, False: 0.005}
    proxy.public_fund_commission = lambda order_book_id, is_buy: proxy.fund_rates[is_buy]
    return env


def fill(order_book_id, side, price, amount, effect=None, close_today=0):
    return Trade.__from_create__(1, price, amount, side, effect, order_book_id, close_today_amount=close_today)


def test_abstract_bases():
    for base in (BaseCommission, BaseTax):
        with pytest.raises(TypeError, match="abstract"):
            base()

    class Partial(BaseCommission):
        pass

    with pytest.raises(TypeError, match="get_commission"):
        Partial()

    class Reaching(BaseCommission):
        def get_commission(self, trade):
            return super().get_commission(trade)

    with pytest.raises(NotImplementedError):
        Reaching().get_commission(None)


def test_cost_styles_per_symbol():
    decider = StockCommission(1)
    assert (decider.rate, decider.multiplier, decider.min_commission) == (0.00025, 1, 5)
    fresh = decider.get_symbol_cal_style("IF")
    assert isinstance(fresh, PerShare) and fresh.values == {} and decider.cal_styles["IF"] is fresh
    style = PerTrade("default", "STOCK", {"cost": 3})
    decider.set_symbol_cal_style(style)
    assert decider.get_symbol_cal_style() is style


@pytest.mark.parametrize("multiplier, price, amount, expected", [
    (1, 10.0, 100, 5), (1, 20.0, 1000, 5.0), (1, 100.0, 1000, 25.0), (2, 100.0, 1000, 50.0), (1, 10.0, 100.0, 5)])
def test_stock_commission(env, multiplier, price, amount, expected):
    for side in (SIDE.BUY, SIDE.SELL):
        answer = StockCommission(multiplier).get_commission(fill("000001.XSHE", side, price, amount))
        assert answer == pytest.approx(expected) and type(answer) is type(expected)


def test_each_fill_pays_the_minimum(env):
    decider = StockCommission(1, min_commission=5)
    assert [decider.get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 100)) for _ in range(2)] == [5, 5]


@pytest.mark.parametrize("side, expected", [(SIDE.BUY, 10000 * 0.015 / 1.015), (SIDE.SELL, 50.0)])
def test_fund_commission(env, side, expected):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerTrade("default", "STOCK", {"cost": 3}))
    assert decider.get_commission(fill("000311.OF", side, 1.0, 10000)) == pytest.approx(expected)


@pytest.mark.parametrize("values, multiplier, expected", [({"cost": 3}, 2, 6.0), ({"other": 1}, 2, 10.0)])
def test_per_trade_style(env, values, multiplier, expected):
    decider = StockCommission(multiplier)
    decider.set_symbol_cal_style(PerTrade("default", "STOCK", values))
    for amount in (1, 1000000):
        answer = decider.get_commission(fill("510050.XSHG", SIDE.BUY, 3.0, amount))
        assert answer == expected and type(answer) is float


def test_per_share_style_sets_the_decider(env):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerShare("default", "STOCK", {"cost": 0.0003, "min_trade_cost": 1}))
    assert decider.get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 1000)) == pytest.approx(3.0)
    assert decider.get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 100)) == 1
    assert (decider.rate, decider.min_commission) == (0.0003, 1)
    decider.set_symbol_cal_style(PerShare("default", "STOCK", {}))
    assert decider.get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 100)) == 1
    decider.set_symbol_cal_style(PerShare("default", "STOCK", {"cost": 0.001}))   # the minimum stays at 1
    assert decider.get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 50)) == 1
    assert decider.get_per_trade_cost() == 1 and decider.get_rate() == 0.001


def test_styles_of_other_symbols_do_nothing(env):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerTrade("000001.XSHE", "STOCK", {"cost": 3}))
    assert decider.get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 100)) == 5


def test_overridden_readers_are_used(env):
    class Cheap(StockCommission):
        def get_symbol_cal_style(self, symbol="default"):
            return PerTrade(symbol, "STOCK", {"cost": 1})

    assert Cheap(2).get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 100)) == 2.0


@pytest.fixture
def futures(env):
    proxy = env.data_proxy
    proxy.add_instrument(order_book_id="IF2103", type="FUTURE", futures_variety_code="IF", account_type="按成交额",
                         contract_multiplier=10, open_position_fee=0.0001, close_position_fee="0.0001",
                         close_today_position_fee=0.0002)
    proxy.add_instrument(order_book_id="RB2105", type="FUTURE", futures_variety_code="RB",
                         account_type=COMMISSION_TYPE.BY_VOLUME, contract_multiplier=10, open_position_fee=2.5,
                         close_position_fee=3, close_today_position_fee=6)
    proxy.add_instrument(order_book_id="AU2106", type="FUTURE", futures_variety_code="AU",
                         account_type=COMMISSION_TYPE.BY_MONEY, contract_multiplier=1000, open_position_fee=0.0001,
                         close_position_fee=0.0001, close_today_position_fee=0.0)
    return env


@pytest.mark.parametrize("order_book_id, effect, price, amount, today, expected", [
    ("IF2103", POSITION_EFFECT.OPEN, 4000.0, 2, 0, 8.0),
    ("IF2103", ENGINE_EFFECT.OPEN, 4000.0, 2, 0, 8.0),
    ("IF2103", POSITION_EFFECT.CLOSE, 4000.0, 3, 1, 16.0),
    ("IF2103", POSITION_EFFECT.CLOSE_ONLY_TODAY, 4000.0, 3, 0, 0.0),
    ("IF2103", None, 4000.0, 3, 1, 16.0),
    ("AU2106", POSITION_EFFECT.OPEN, 400.0, 1, 0, 40.0),
    ("RB2105", POSITION_EFFECT.CLOSE, 4000.0, 5, 2, 21.0),
    ("RB2105", POSITION_EFFECT.OPEN, 4000.0, 4, 0, 10.0),
    ("RB2105", POSITION_EFFECT.CLOSE_ONLY_TODAY, 4000.0, 2, 2, 12.0),
    ("RB2105", ENGINE_EFFECT.CLOSE_TODAY, 4000.0, 2, 2, 12.0),
])
def test_futures_commission(futures, order_book_id, effect, price, amount, today, expected):
    decider = FutureCommission(1)
    answer = decider.get_commission(fill(order_book_id, SIDE.SELL, price, amount, effect, today))
    assert answer == pytest.approx(expected) and type(answer) is float
    assert decider.hedge_type is HEDGE_TYPE.SPECULATION


@pytest.mark.parametrize("values, kind, applies", [
    ({"symbol": "IF", "open_cost": 0.0002}, "future", True),
    ({"symbol": "IF", "open_cost": 0.0002}, "FUTURE", True),
    ({"open_cost": 0.0002}, "FUTURE", False),
    ({"symbol": "IF", "open_cost": 0.0002}, "STOCK", False),
])
def test_futures_style(futures, values, kind, applies):
    decider = FutureCommission(1)
    style = PerShare("IF", kind, values)
    decider.set_symbol_cal_style(style)
    answer = decider.get_commission(fill("IF2103", SIDE.BUY, 3500.0, 3, POSITION_EFFECT.OPEN))
    assert answer == pytest.approx(21.0 if applies else 10.5)
    assert style.values["open_position_fee"] == 0.0002                 # copied into the style itself
    assert futures.data_proxy.instrument_map["IF2103"].open_position_fee == 0.0001   # the record keeps its own


def test_futures_style_switches_the_fee_kind(futures):
    decider = FutureCommission(1)
    decider.set_symbol_cal_style(PerShare("RB", "FUTURE", {"symbol": "RB", "account_type": "按成交额",
                                                           "open_cost": 0.0001}))
    assert decider.get_commission(fill("RB2105", SIDE.BUY, 4000.0, 2, POSITION_EFFECT.OPEN)) == pytest.approx(8.0)
    assert "RB" in decider.cal_styles and "IF" not in decider.cal_styles
    decider.get_commission(fill("IF2103", SIDE.BUY, 4000.0, 2, POSITION_EFFECT.OPEN))
    assert isinstance(decider.cal_styles["IF"], PerShare)


@pytest.mark.parametrize("side, effect, expected", [
    (SIDE.SELL, POSITION_EFFECT.OPEN, 0), (SIDE.SELL, ENGINE_EFFECT.OPEN, 0), (SIDE.BUY, POSITION_EFFECT.OPEN, 50),
    (SIDE.SELL, POSITION_EFFECT.CLOSE, 50)])
def test_option_commission(env, side, effect, expected):
    env.data_proxy.add_instrument(order_book_id="10002791", type="OPTION")
    decider = OptionCommission()
    assert decider.cost == 5
    answer = decider.get_commission(fill("10002791", side, 0.5, 10, effect))
    assert answer == expected and type(answer) is int


@pytest.mark.parametrize("rate, side, order_book_id, price, amount, expected", [
    (None, SIDE.SELL, "000001.XSHE", 10.0, 1000, 10.0),
    (None, SIDE.BUY, "000001.XSHE", 10.0, 1000, 0),
    (0.0005, SIDE.SELL, "000001.XSHE", 10.0, 1000, 5.0),
    (0, SIDE.SELL, "000001.XSHE", 10.0, 1000, 0.0),
    (None, SIDE.SELL, "000001.XSHE", 3.33, 333, 3.33 * 333 * 0.001),
    (None, SIDE.SELL, "510050.XSHG", 3.0, 1000, 0),
])
def test_stock_tax(env, rate, side, order_book_id, price, amount, expected):
    decider = StockTax(rate)
    assert decider.rate == (0.001 if rate is None else rate)
    assert decider.get_tax(fill(order_book_id, side, price, amount)) == expected
    assert decider.cal_tax(order_book_id, price, amount, side) == expected


def test_futures_and_option_tax_is_nothing(env):
    for decider in (FutureTax(0.01), OptionTax(0.01), FutureTax(), OptionTax()):
        assert decider.get_tax(None) == 0 and decider.rate in (0, 0.01)


@pytest.mark.parametrize("price, amount, rate", [
    (10.25, 300, 0.001),
    (7, 2 ** 62, 3),                       # an int product past a machine word
    (2 ** 53 + 1, 1, 1.0),                 # an int a double cannot hold, beside a float
    (Fraction(1, 3), 300, Fraction(1, 1000)),
    (float("nan"), 100, 0.001),
    (float("inf"), 100, 0),
])
def test_stock_tax_computes_as_python(env, price, amount, rate):
    decider = StockTax(rate)
    answer = decider.cal_tax("000001.XSHE", price, amount, SIDE.SELL)
    expected = price * amount * rate
    assert type(answer) is type(expected)
    assert answer == expected or (answer != answer and expected != expected)


def test_stock_tax_keeps_python_errors(env):
    decider = StockTax(0.001)
    with pytest.raises(TypeError):
        decider.cal_tax("000001.XSHE", Decimal("10.5"), 100, SIDE.SELL)
    with pytest.raises(OverflowError):
        decider.cal_tax("000001.XSHE", 10 ** 400, 1, SIDE.SELL)


def test_module_globals_are_read_afresh(env, monkeypatch):
    """The deciders' engine names are their module's globals: a replacement is seen at the
    next fill, and the original again once it is put back."""
    import orvana.mod.stock.decider.tax as tax_module
    decider = StockTax()
    sale = fill("000001.XSHE", SIDE.SELL, 10.0, 1000)
    assert decider.get_tax(sale) == 10.0
    monkeypatch.setattr(tax_module, "SIDE", types.SimpleNamespace(SELL=object(), BUY=object()))
    assert decider.get_tax(sale) == 0           # no longer the module's SELL
    monkeypatch.undo()
    assert decider.get_tax(sale) == 10.0


def test_instrument_types_compare_by_content(env):
    """A type text made at run time (not the interned literal) and one of the same length
    but other letters are told apart by content."""
    proxy = env.data_proxy
    proxy.add_instrument(order_book_id="000002.XSHE", type="".join(["st", "ock"]))
    proxy.add_instrument(order_book_id="000003.XSHE", type="stocK")
    proxy.add_instrument(order_book_id="000004.XSHE", type="股票")
    decider = StockTax()
    taxed = [decider.get_tax(fill(i, SIDE.SELL, 10.0, 100)) for i in ("000002.XSHE", "000003.XSHE", "000004.XSHE")]
    assert taxed == [1.0, 0, 0]


def test_cost_styles_read_through_the_mapping(env):
    """The styles mapping is asked as `styles[symbol]` asks it: a dictionary subclass with
    its own item read is called, a defaultdict fills a missing symbol."""
    class Counting(dict):
        reads = 0

        def __getitem__(self, key):
            Counting.reads += 1
            return dict.__getitem__(self, key)

    decider = StockCommission(1)
    decider.cal_styles = Counting(default=PerShare())
    assert decider.get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 1000)) == 5
    assert Counting.reads == 1
    decider.cal_styles = collections.defaultdict(PerTrade)
    assert decider.get_commission(fill("000001.XSHE", SIDE.BUY, 10.0, 1000)) == 5
    assert isinstance(decider.cal_styles["default"], PerTrade)
