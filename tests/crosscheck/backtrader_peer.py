"""The sample strategy's rules run by an independent backtest engine (backtrader), over the
local stores of a data root, for comparing with the project's backtests fill by fill and
day by day.

    from backtrader_peer import Costs, run_peer
    run = run_peer("/path/to/data-root", ["600519.SH"], "2024-01-02", "2025-06-30")
    run.fills      # [Fill(day, side, quantity, price, commission, tax, order_book_id)], in fill order
    run.values     # {day: total value after that day's fills, at the day's closes}
    run.refused    # [(time, order book id, side, reason)]: orders the project's rules refuse

The module imports by path (it needs only backtrader, numpy, bcolz and the column
store's field lists of orvana) and keeps no state between runs.

The strategy (examples/ma_crossover.py, generalised to N stocks with equal weights): at
every bar, for each stock in the order given, the 5- and 20-bar moving averages of its
pre-adjusted closes (suspended bars left out, the current bar included) are compared;
a stock not held whose fast average is above the slow one is bought with `percent` / N
of the portfolio's total value, a held one whose fast average is below the slow one is
sold whole. Dividends, bonus shares and splits are not modelled: compare over stocks
and windows without them.

The project's rules (src/qlcore/core/broker.py, src/qlcore/api/__init__.py), which the
peer is given where backtrader's own conventions differ:
- a market order fills at once, at the close of the bar it is placed on;
- buys are sized by whole lots of 100 until the cash pays for them with their costs;
- commission: traded value x rate x multiplier, at least the minimum, per fill; stamp
  tax: traded value x tax rate, on sells only;
- T+1: shares bought on a trading day cannot be sold before the next one;
- no fill on a suspended bar (paused, no volume, or no valid close), no buy at a close at
  or above the limit-up price, no sell at a close at or below the limit-down price;
- a stock that has no price for a bar keeps its last close (its value and its bar).
"""
import collections
import datetime
import os
import warnings

import backtrader as bt
import bcolz
import numpy as np
import pandas as pd

# The project's minute bar times (its executor's, bars labelled by their end): the peer
# takes them as they are, so both engines see the same bars.
from qlcore.core.executor import STOCK_MINUTES

Fill = collections.namedtuple("Fill", "day side quantity price commission tax order_book_id")
Costs = collections.namedtuple("Costs", "rate multiplier min_commission tax_rate")
Costs.__new__.__defaults__ = (0.00025, 1, 5, 0.001)
PeerRun = collections.namedtuple("PeerRun", "fills values refused")

LOT = 100


def _fields(dataset):
    from orvana.mod.quillon.utils.colshelf import Colshelf
    return list(Colshelf.name_config[dataset]["fields"])


def _stock_dir(data_root):
    return os.path.join(data_root, "qlcore", "stock")


def _table(data_root, dataset, order_book_id):
    """One stored table as a {field: float64 column} map (empty columns when there is none)."""
    names = _fields(dataset)
    path = os.path.join(_stock_dir(data_root), dataset, order_book_id)
    rows = np.asarray(bcolz.open(path, mode="r")[:], dtype=np.float64) if os.path.isdir(path) else \
        np.empty((0, len(names)))
    rows = rows.reshape(-1, len(names))
    return {name: rows[:, k] for k, name in enumerate(names)}


def trading_days(data_root, start, end):
    """The data root's trading days from `start` to `end` (both included), as dates."""
    days = bcolz.open(os.path.join(_stock_dir(data_root), "trading_dates.bcolz"), mode="r")[:]
    days = pd.DatetimeIndex(pd.to_datetime(days.astype(str), format="%Y%m%d"))
    days = days[(days >= pd.Timestamp(start)) & (days <= pd.Timestamp(end))]
    return [day.date() for day in days]


class _Stock(object):
    """What the strategy reads of one stock over the run's bar times: its stored bars, the
    times it has a tradable bar, the pre-adjusted closes of its bars, and its day limits."""

    def __init__(self, data_root, order_book_id, frequency, times):
        self.order_book_id = order_book_id
        day = _table(data_root, "daily", order_book_id)
        bars = day if frequency == "1d" else _table(data_root, "minute", order_book_id)
        stamps = bars["trade_date"].astype(np.int64)
        # History windows leave suspended bars out; prices are pre-adjusted to the factor of
        # the last stored bar, as the project's history loader does with no reference date.
        kept = bars["is_paused"] != 1
        self.history_times = stamps[kept]
        factor = bars["factor"][kept]
        reference = bars["factor"][-1] if len(stamps) else 1.0
        self.history_closes = bars["close"][kept] * (factor / reference)
        # Day limits by day (a minute bar takes its day's); 0 is no limit.
        day_index = {int(t): k for k, t in enumerate(day["trade_date"].astype(np.int64))}
        self._limits = {}
        for stamp, k in day_index.items():
            up, down = day["high_limit"][k], day["low_limit"][k]
            self._limits[stamp] = (np.nan if up == 0 else up, np.nan if down == 0 else down)
        # The bars at the run's times: a time without a tradable bar carries the last close
        # before it (its value and its price, as the project values a stock without a price).
        at = {int(t): k for k, t in enumerate(stamps)}
        last = np.nan
        earlier = bars["close"][(stamps < pd.Timestamp(times[0]).value) & ~np.isnan(bars["close"])] if len(times) \
            else np.empty(0)
        if len(earlier):
            last = float(earlier[-1])
        rows, self.tradable = [], []
        for when in times:
            k = at.get(pd.Timestamp(when).normalize().value if frequency == "1d" else pd.Timestamp(when).value)
            price = bars["close"][k] if k is not None else np.nan
            if k is not None and price == price:
                o, h, l, c, v = (bars[f][k] for f in ("open", "high", "low", "close", "volume"))
                paused = bars["is_paused"][k] == 1
                last = float(c)
            else:
                o = h = l = c = 0.0 if last != last else last
                v, paused = 0.0, True
            rows.append((o, h, l, c, v))
            # the project's test of a suspended bar: paused, no volume, or no valid close
            self.tradable.append(not paused and v > 0 and c == c and c > 0)
        self.frame = pd.DataFrame(rows, columns=["open", "high", "low", "close", "volume"],
                                  index=pd.DatetimeIndex(times))
        self.frame["openinterest"] = 0.0

    def closes_up_to(self, when, count):
        """The last `count` pre-adjusted closes of bars at or before `when` (a Timestamp)."""
        stop = int(np.searchsorted(self.history_times, when.value, side="right"))
        return self.history_closes[max(stop - count, 0):stop]

    def limits(self, when):
        return self._limits.get(when.normalize().value, (np.nan, np.nan))


class _StockCosts(bt.CommInfoBase):
    """The project's stock costs: commission traded value x rate x multiplier, at least the
    minimum, per fill; stamp tax on sells (the order's size is negative)."""

    params = (("stocklike", True), ("commtype", bt.CommInfoBase.COMM_FIXED), ("percabs", True),
              ("costs", Costs()))

    def _getcommission(self, size, price, pseudoexec):
        return sum(fill_costs(self.p.costs, price, abs(size), size < 0))


def fill_costs(costs, price, quantity, sell):
    """(commission, tax) of one fill, as the project's deciders price it."""
    value = price * quantity
    commission = value * costs.rate * costs.multiplier
    if commission < costs.min_commission:
        commission = costs.min_commission
    tax = value * costs.tax_rate if sell else 0
    return commission, tax


class _Crossover(bt.Strategy):
    params = (("stocks", None), ("frequency", "1d"), ("fast", 5), ("slow", 20), ("weight", 0.95),
              ("costs", Costs()), ("run", None))

    def __init__(self):
        self._bought_on = {}

    # The decisions are made in next_open (cerebro runs with cheat_on_open) and the broker
    # fills them in the same cycle at the bar's close (cheat-on-close): backtrader would
    # otherwise fill at the next bar, and leave an order placed on the last bar unfilled,
    # where the project fills an order at once at the close of the bar it is placed on.
    def nextstart_open(self):
        self.next_open()

    def prenext_open(self):
        self.next_open()

    def _mark(self, data):
        """The price the project values a held stock at during a bar: the bar's `last`,
        which for a day bar is its open (for a minute bar its close); a stock without a
        bar is worth its last close, which its carried bar holds in every price."""
        return data.open[0] if self.p.frequency == "1d" else data.close[0]

    def next_open(self):
        run = self.p.run
        when = pd.Timestamp(self.datas[0].datetime.datetime(0))
        if self.p.frequency == "1d":
            when = when.normalize()
        k = run["index"][when]
        today = when.date()
        # The project fills each order at once, so the next stock's order sees the cash and
        # positions after it; backtrader fills after this call returns, so the peer keeps
        # the bar's changes itself.
        cash = self.broker.getcash()
        held = {data: self.getposition(data).size for data in self.datas}
        for data, stock in zip(self.datas, self.p.stocks):
            closes = stock.closes_up_to(when, self.p.slow)
            if len(closes) < self.p.slow:
                continue
            fast, slow = closes[-self.p.fast:].mean(), closes.mean()
            quantity = held[data]
            if fast > slow and quantity == 0:
                cash = self._buy(data, stock, k, when, cash, held)
            elif fast < slow and quantity > 0:
                cash = self._sell(data, stock, k, when, today, cash, held)

    def _refuse(self, when, stock, side, reason):
        self.p.run["refused"].append((when, stock.order_book_id, side, reason))

    def _buy(self, data, stock, k, when, cash, held):
        price = data.close[0]
        if not stock.tradable[k]:
            # no valid close: the project orders nothing; a paused bar's order is cancelled
            self._refuse(when, stock, "BUY", "suspended")
            return cash
        # order_target_percent: the position worth `weight` of the portfolio's total value,
        # the held stocks valued at their bar's `last`
        total = cash + sum(held[d] * self._mark(d) for d in self.datas if held[d])
        shares = int(total * self.p.weight / price)
        shares -= shares % LOT
        while shares > 0:
            if price * shares + sum(fill_costs(self.p.costs, price, shares, False)) <= cash:
                break
            shares -= LOT
        if shares <= 0:
            return cash
        up, _ = stock.limits(when)
        if price >= up:
            # backtrader has no price limits: the project cancels a buy at a limit-up close
            self._refuse(when, stock, "BUY", "limit up")
            return cash
        self.buy(data=data, size=shares, exectype=bt.Order.Market)
        self._bought_on[data] = when.date()
        held[data] += shares
        return cash - price * shares - sum(fill_costs(self.p.costs, price, shares, False))

    def _sell(self, data, stock, k, when, today, cash, held):
        quantity = held[data]
        if self._bought_on.get(data) == today:
            # T+1, which backtrader does not have: shares bought today are not sellable
            self._refuse(when, stock, "SELL", "T+1")
            return cash
        if not stock.tradable[k]:
            self._refuse(when, stock, "SELL", "suspended")
            return cash
        price = data.close[0]
        _, down = stock.limits(when)
        if price <= down:
            # backtrader has no price limits: the project cancels a sell at a limit-down close
            self._refuse(when, stock, "SELL", "limit down")
            return cash
        self.sell(data=data, size=quantity, exectype=bt.Order.Market)
        held[data] = 0
        return cash + price * quantity - sum(fill_costs(self.p.costs, price, quantity, True))

    def notify_order(self, order):
        if order.status != order.Completed:
            if order.status in (order.Margin, order.Rejected):
                raise RuntimeError("the peer broker refused an order the project's rules take: {}".format(order))
            return
        day = bt.num2date(order.executed.dt).date()
        price, quantity = order.executed.price, abs(order.executed.size)
        commission, tax = fill_costs(self.p.costs, price, quantity, order.issell())
        if abs(commission + tax - order.executed.comm) > 1e-9:
            raise RuntimeError("backtrader charged {} where the costs are {}".format(order.executed.comm,
                                                                                   commission + tax))
        self.p.run["fills"].append(Fill(day, "SELL" if order.issell() else "BUY", quantity, price, commission, tax,
                                        order.data._name))

    def next(self):
        # the value after the bar's fills, at its closes; the last bar of a day is the day's
        day = bt.num2date(self.datas[0].datetime[0]).date()
        self.p.run["values"][day] = self.broker.getvalue()


def run_peer(data_root, order_book_ids, start, end, frequency="1d", cash=1000000.0, costs=Costs(), fast=5,
             slow=20, percent=0.95):
    """Run the crossover over `order_book_ids` (a list; each stock gets `percent` / N of the
    portfolio) from `start` to `end` (trading days of the data root, both included) on day
    ("1d") or minute ("1m") bars, with `cash` and the `costs` of the run; answer a PeerRun."""
    if frequency not in ("1d", "1m"):
        raise ValueError("frequency must be '1d' or '1m', not {!r}".format(frequency))
    ids = list(order_book_ids)
    days = trading_days(data_root, start, end)
    if not days or not ids:
        raise ValueError("nothing to run: {} trading days, {} stocks".format(len(days), len(ids)))
    if frequency == "1d":
        times = [pd.Timestamp(day) for day in days]
    else:
        times = [pd.Timestamp(datetime.datetime.combine(day, t)) for day in days for t in STOCK_MINUTES]
    stocks = [_Stock(data_root, order_book_id, frequency, times) for order_book_id in ids]
    run = {"index": {when: k for k, when in enumerate(times)}, "fills": [], "values": {}, "refused": []}
    cerebro = bt.Cerebro(stdstats=False, cheat_on_open=True, broker_coo=False, runonce=False, preload=True)
    cerebro.broker.setcash(cash)
    cerebro.broker.set_coc(True)
    cerebro.broker.addcommissioninfo(_StockCosts(costs=costs))
    timeframe = bt.TimeFrame.Days if frequency == "1d" else bt.TimeFrame.Minutes
    for stock in stocks:
        cerebro.adddata(bt.feeds.PandasData(dataname=stock.frame, timeframe=timeframe), name=stock.order_book_id)
    cerebro.addstrategy(_Crossover, stocks=stocks, frequency=frequency, fast=fast, slow=slow,
                        weight=percent / len(ids), costs=costs, run=run)
    with warnings.catch_warnings():
        # backtrader times its run with datetime.utcnow, which Python 3.12 deprecates
        warnings.filterwarnings("ignore", "datetime.datetime.utcnow", DeprecationWarning)
        cerebro.run()
    return PeerRun(run["fills"], run["values"], run["refused"])
