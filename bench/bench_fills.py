"""Pricing fills with StockCommission and StockTax and applying them to a Holdline, against a
plain-Python implementation of the same rules, on the same fills.

    .venv/bin/python bench/bench_fills.py

Prints, per case, the time per fill of ours and of the plain-Python classes and their
ratio (baseline time / our time; above 1 is faster). Times are CPU time of this process,
so other work on the machine does not count. A million fills are priced: a thousand
fills of a stock, alternately bought and sold, a thousand times over.

The engine stand-ins are the same for both sides: the environment's `get_instance` and
`get_instrument` are Python methods, the data proxy's `instruments` a dictionary read.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's idle worker threads would skew the timings

import datetime
import math
import types

from qlcore.const import SIDE
from qlcore.environment import Environment
from qlcore.model.base_position import BasePosition
from orvana.mod.stock.decider.commission import StockCommission
from orvana.mod.stock.decider.tax import StockTax
from orvana.mod.stock.model import INSTRUMENT_TYPE, Instrument, PerShare, PerTrade
from orvana.mod.stock.position_model.holdline import Holdline
from orvana.mod.stock.trade import Trade

from benchlib import best_time


# ---- the plain-Python twins -------------------------------------------------------------------

class PyStockCommission(object):
    def __init__(self, multiplier, min_commission=5):
        from collections import defaultdict
        self.cal_styles = defaultdict(PerShare)
        self.rate = 0.00025
        self.multiplier = multiplier
        self.min_commission = min_commission

    def get_symbol_cal_style(self, symbol="default"):
        return self.cal_styles[symbol]

    def get_per_trade_cost(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerTrade):
            return float(style.values.get("cost", self.min_commission)) * self.multiplier
        return self.min_commission

    def get_rate(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerShare):
            return style.values.get("cost", self.rate)
        return self.rate

    def get_min_commission(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerShare):
            return style.values.get("min_trade_cost", self.min_commission)
        return self.min_commission

    def get_commission(self, trade):
        order_book_id = trade.order_book_id
        env = Environment.get_instance()
        style = self.get_symbol_cal_style()
        instrument = env.data_proxy.instruments(order_book_id)
        if instrument.type == "PublicFund":
            if trade.side == SIDE.BUY:
                r = env.data_proxy.public_fund_commission(order_book_id, True)
                rate = r / (1 + r)
            else:
                rate = env.data_proxy.public_fund_commission(order_book_id, False)
            return trade.last_price * trade.last_quantity * rate * self.multiplier
        if style.values:
            if isinstance(style, PerTrade):
                return self.get_per_trade_cost()
            elif isinstance(style, PerShare):
                self.min_commission = self.get_min_commission()
                self.rate = self.get_rate()
        commission = trade.last_price * trade.last_quantity * self.rate * self.multiplier
        if commission < self.min_commission:
            return self.min_commission
        return commission


class PyStockTax(object):
    def __init__(self, rate=None):
        self.rate = 0.001 if rate is None else rate

    def get_tax(self, trade):
        return self.cal_tax(trade.order_book_id, trade.last_price, side=trade.side, amount=trade.last_quantity)

    def cal_tax(self, symbol, price, amount, side):
        instrument = Environment.get_instance().get_instrument(symbol)
        if instrument.type != "stock":
            return 0
        value = price * amount
        if side == SIDE.SELL:
            return value * self.rate
        return 0


class PyHoldline(BasePosition):
    stock_t1 = True

    def __init__(self, order_book_id):
        super(PyHoldline, self).__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0
        self._non_closable = 0
        self._frozen = 0
        self._transaction_cost = 0
        self._position_days = None
        self._max_profit_rate = 0

    @property
    def datetime(self):
        return Environment.get_instance().calendar_dt

    def apply_trade(self, trade):
        if self._position_days is None:
            self._position_days = self.datetime
        self._transaction_cost += trade.transaction_cost
        if trade.side == SIDE.BUY:
            self._avg_price = (self._avg_price * self._quantity + trade.last_quantity * trade.last_price +
                               trade.transaction_cost) / (self._quantity + trade.last_quantity)
            self._quantity += trade.last_quantity
            if self.stock_t1 and self._instrument.type != INSTRUMENT_TYPE.CBOND.value:
                self._non_closable += trade.last_quantity
        else:
            self._quantity -= trade.last_quantity
            if self._quantity:
                self._avg_price += trade.transaction_cost / self._quantity
            else:
                self._avg_price = 0
            self._frozen = max(self._frozen - trade.last_quantity, 0)


# ---- the run ----------------------------------------------------------------------------------

def make_fills(count):
    fills = []
    for i in range(count):
        side = SIDE.BUY if i % 2 == 0 else SIDE.SELL
        price = 10.0 + (i % 7) * 0.01
        amount = 100 * (1 + i % 5)
        fills.append(Trade.__from_create__(i, price, amount, side, None, "000001.XSHE", commission=5,
                                           tax=0.0 if side == SIDE.BUY else price * amount * 0.001))
    return fills


def run(commission, tax, position, fills, rounds):
    get_commission, get_tax, apply_trade = commission.get_commission, tax.get_tax, position.apply_trade
    for _ in range(rounds):
        for trade in fills:
            get_commission(trade)
            get_tax(trade)
            apply_trade(trade)




def main():
    inst = Instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    env = Environment(types.SimpleNamespace(base=types.SimpleNamespace(frequency="1d")))
    env.data_proxy = types.SimpleNamespace(instruments={"000001.XSHE": inst}.get)
    env.calendar_dt = env.trading_dt = datetime.datetime(2021, 3, 1, 9, 31)
    fills = make_fills(1000)
    rounds = 1000

    sides = {"ours": (StockCommission, StockTax, Holdline), "theirs": (PyStockCommission, PyStockTax, PyHoldline)}
    # Both sides price the same fills alike.
    answers = {}
    for name, (commission_cls, tax_cls, position_cls) in sides.items():
        commission, tax, position = commission_cls(1), tax_cls(), position_cls("000001.XSHE")
        answers[name] = [(commission.get_commission(t), tax.get_tax(t)) for t in fills[:50]]
        for t in fills[:50]:
            position.apply_trade(t)
        answers[name].append((position._quantity, position._avg_price, position._frozen, position._transaction_cost))
    assert all(math.isclose(a, b) for x, y in zip(answers["ours"], answers["theirs"]) for a, b in zip(x, y))

    times = dict((name, float("inf")) for name in sides)
    for _ in range(2):
        for name, (commission_cls, tax_cls, position_cls) in sides.items():
            objects = commission_cls(1), tax_cls(), position_cls("000001.XSHE")
            times[name] = min(times[name], best_time(run, *objects, fills, rounds) / (len(fills) * rounds))
    print("  {:<54} {:>10} {:>12} {:>8}".format("case", "ours ns", "plain ns", "ratio"))
    print("  {:<54} {:>10.1f} {:>12.1f} {:>7.2f}x".format(
        "fill: StockCommission + StockTax + Holdline.apply_trade", times["ours"] * 1e9, times["theirs"] * 1e9,
        times["theirs"] / times["ours"]))


if __name__ == "__main__":
    main()
