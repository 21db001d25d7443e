# Stand-in for the outside stock-side account model `orvana.mod.stock.account_model.stock_account`.
from math import isfinite

import pandas as pd

from qlcore.const import DEFAULT_ACCOUNT_TYPE, ORDER_STATUS, SIDE
from qlcore.environment import Environment
from qlcore.events import EVENT


class Positions(dict):
    """The account's positions by order book id; `get_or_create` makes and keeps an empty position."""

    def __init__(self, position_cls, positions=None):
        super(Positions, self).__init__(positions or {})
        self._position_cls = position_cls

    def get_or_create(self, order_book_id):
        if order_book_id not in self:
            self[order_book_id] = self._position_cls(order_book_id)
        return self[order_book_id]


_UNSET = object()
_HOLDLINE = []     # [the stock position class, its own market_value and last_price], once imported


def _holdline():
    if not _HOLDLINE:
        from orvana.mod.stock.position_model.holdline import Holdline
        _HOLDLINE.extend((Holdline, Holdline.__dict__["market_value"], Holdline.__dict__["last_price"]))
    return _HOLDLINE[0]


class StockAccount(object):
    """A stock account: cash, positions, and the handlers of the run's events.

    `register_event` subscribes it to the fills and order events the broker publishes for
    it (the event's `account`), to settlement (last prices at the close, then the
    positions' settlement) and to the start of each trading day (its transaction cost
    starts again; splits, bonus shares and cash dividends of the day are applied; cash
    dividends are receivable until their payable date)."""

    def __init__(self, total_cash, positions, backward_trade_set=None, dividend_receivable=None):
        from orvana.mod.stock.position_model.holdline import Holdline
        self._total_cash = total_cash
        self._positions = Positions(Holdline, positions)
        self._backward_trade_set = set() if backward_trade_set is None else backward_trade_set
        self._dividend_receivable = dividend_receivable or {}
        self._transaction_cost = 0
        self.settled = 0
        self.prepared = 0
        self._values = {}   # order book id -> the position's market value as last read (see _market_value_of)

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.STOCK.name

    @property
    def cash(self):
        return self._total_cash

    @property
    def market_value(self):
        holdline = _holdline()
        own = holdline.market_value is _HOLDLINE[1] and holdline.last_price is _HOLDLINE[2]
        moment = _UNSET
        values = self._values
        total = 0
        for order_book_id, position in self._positions.items():
            if own and type(position) is holdline:
                quantity = position._quantity
                if quantity == 0 and type(quantity) is int and type(total) is float:
                    continue                    # worth 0 or 0.0 at any price: the sum stays what it is
                last = position._last_price
                if last == last:                # a stored price (see _market_value_of)
                    value = quantity * last
                    total += 0 if isinstance(value, float) and not isfinite(value) else value
                    continue
                if moment is _UNSET:
                    moment = self._moment()
                known = values.get(order_book_id)
                if moment is not None and known is not None and known[0] is position and known[1] is moment[0] \
                        and known[2] is moment[1] and known[3] == quantity and type(known[3]) is type(quantity):
                    seen = getattr(position, "_known_price", None)
                    if seen is known[4] or seen == known[4]:
                        total += known[5]
                        continue
            if moment is _UNSET:
                moment = self._moment()
            total += self._market_value_of(order_book_id, position, moment)
        return total

    @staticmethod
    def _moment():
        """The time of the run a board-priced value holds for: (calendar time, bar time), or
        None outside a run's time."""
        env = Environment.get_instance()
        if env is None or env.calendar_dt is None:
            return None
        return env.calendar_dt, getattr(env.bar_dict, "dt", None)

    def _market_value_of(self, order_book_id, position, moment):
        """The position's market value as its `market_value` gives it, without asking the
        position where the answer is known: a stock position holding a stored last price is
        worth its quantity at that price (the integer 0 where that is not a finite number,
        as the position's NaN guard gives it); one valued at the price board's price is read
        again only when the time of the run (the very calendar time and bar time objects of
        the last read), its quantity or the price it put aside at the day's open has changed
        since the last read, so the orders of one bar cost one read each."""
        if type(position) is not _holdline() or _HOLDLINE[0].market_value is not _HOLDLINE[1] or \
                _HOLDLINE[0].last_price is not _HOLDLINE[2]:
            return position.market_value
        quantity, last = position._quantity, position._last_price
        if last == last:
            value = quantity * last
            return 0 if isinstance(value, float) and not isfinite(value) else value
        if moment is None:
            return position.market_value        # the board's price, outside a run's time
        value = position.market_value
        self._values[order_book_id] = (position, moment[0], moment[1], quantity, getattr(position, "_known_price", None),
                                       value)
        return value

    @property
    def dividend_receivable(self):
        """Cash dividends of the ex-dates passed, not paid yet."""
        return sum(d["quantity"] * d["dividend_per_share"] for d in self._dividend_receivable.values())

    @property
    def transaction_cost(self):
        """Commissions and taxes of today's fills."""
        return self._transaction_cost

    @property
    def total_value(self):
        return self._total_cash + self.market_value + self.dividend_receivable

    @property
    def positions(self):
        return self._positions

    def get_state(self):
        return {"total_cash": self._total_cash,
                "positions": {order_book_id: position.get_state() for order_book_id, position in self._positions.items()},
                "backward_trade_set": sorted(self._backward_trade_set),
                "dividend_receivable": self._dividend_receivable,
                "transaction_cost": self._transaction_cost}

    def set_state(self, state):
        from orvana.mod.stock.position_model.holdline import Holdline
        self._total_cash = state["total_cash"]
        self._positions.clear()
        for order_book_id, position_state in state["positions"].items():
            position = Holdline(order_book_id)
            position.set_state(position_state)
            self._positions[order_book_id] = position
        self._backward_trade_set = set(state["backward_trade_set"])
        self._dividend_receivable = dict(state["dividend_receivable"])
        self._transaction_cost = state["transaction_cost"]

    def register_event(self):
        bus = Environment.get_instance().event_bus
        bus.add_listener(EVENT.SETTLEMENT, self._close_prices)
        bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)
        bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._before_trading)
        bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._corporate_actions)
        bus.add_listener(EVENT.POST_BEFORE_TRADING, self._close_prices)
        bus.add_listener(EVENT.TRADE, self._on_trade)
        bus.add_listener(EVENT.ORDER_PENDING_NEW, self._on_order_pending_new)
        bus.add_listener(EVENT.ORDER_CREATION_REJECT, self._on_order_creation_reject)
        bus.add_listener(EVENT.ORDER_UNSOLICITED_UPDATE, self._on_order_update)

    def _on_settlement(self, event):
        self.settled += 1
        for position in self._positions.values():
            position.apply_settlement()

    def _before_trading(self, event):
        self.prepared += 1
        self._transaction_cost = 0

    def _close_prices(self, event):
        """The positions' last prices: the close at settlement, none (the price board's) after the day opens."""
        for position in self._positions.values():
            position.update_last_price(event)

    def _corporate_actions(self, event):
        env = Environment.get_instance()
        day = env.trading_dt.date()
        for order_book_id, position in self._positions.items():
            if position.quantity <= 0:
                continue
            dividend = env.data_source.get_dividend(order_book_id, day)
            if dividend is not None and dividend.amount:
                self._dividend_receivable[order_book_id] = {
                    "quantity": position.quantity, "dividend_per_share": dividend.amount,
                    "payable_date": pd.Timestamp(dividend.payable_date).date()}
            ratio = env.data_proxy.get_split_by_ex_date(order_book_id, day)
            if ratio and ratio != 1:
                position.split_(ratio)
        for order_book_id, receivable in list(self._dividend_receivable.items()):
            if receivable["payable_date"] <= day:
                self._total_cash += receivable["quantity"] * receivable["dividend_per_share"]
                del self._dividend_receivable[order_book_id]

    def _on_trade(self, event):
        if event.account is not self:
            return
        trade = event.trade
        self._positions.get_or_create(trade.order_book_id).apply_trade(trade)
        value = trade.last_price * trade.last_quantity
        if trade.side == SIDE.BUY:
            self._total_cash -= value + trade.transaction_cost
        else:
            self._total_cash += value - trade.transaction_cost
        self._transaction_cost += trade.transaction_cost

    def _on_order_pending_new(self, event):
        if event.account is self:
            self._positions.get_or_create(event.order.order_book_id).on_order_pending_new_(event.order)

    def _on_order_creation_reject(self, event):
        if event.account is self:
            self._positions.get_or_create(event.order.order_book_id).on_order_creation_reject_(event.order)

    def _on_order_update(self, event):
        if event.account is self and event.order.status == ORDER_STATUS.CANCELLED:
            self._positions.get_or_create(event.order.order_book_id).on_order_cancel_(event.order)
