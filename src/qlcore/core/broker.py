# Stand-in for the engine core's simulated broker: market orders fill at once, at the current bar's close.
"""The simulated broker of a backtest.

An order goes through the engine's order events: ORDER_PENDING_NEW (the account freezes
the shares a sell needs), then ORDER_CREATION_REJECT when the account cannot take it (more
shares than the T+1 rule lets it sell, more cash than it holds) or ORDER_CREATION_PASS;
a passed order fills at the close of the current bar (TRADE), unless the instrument is
suspended or closes at the limit price against the order, which cancels it
(ORDER_UNSOLICITED_UPDATE). Each fill is priced by the commission and tax deciders of
its account's type. Every event carries `account` and `order`; TRADE also `trade`.
"""
from qlcore.const import SIDE
from qlcore.events import EVENT, Event
from qlcore.utils import is_valid_price
from qlcore.utils.logger import user_system_log


def creation_refusal(account, order, cost):
    """Why `account` cannot take `order` at all (`cost`: the cash a buy needs), or None."""
    if order.side == SIDE.SELL:
        position = account.positions.get(order.order_book_id)
        sellable = position.sellable if position is not None else 0
        if order.quantity > sellable:
            return "{}: {} shares to sell, {} sellable (shares bought today can be sold from the next " \
                   "trading day on)".format(order.order_book_id, order.quantity, sellable)
    elif cost > account.cash:
        return "{}: the order needs {:.2f} in cash, the account holds {:.2f}".format(
            order.order_book_id, cost, account.cash)
    return None


def fill_refusal(order, bar):
    """Why `order` cannot fill on `bar` (the instrument's current bar), or None."""
    if bar.is_paused or not bar.is_trading or not is_valid_price(bar.close):
        return "{} does not trade on this bar (suspended or no data)".format(order.order_book_id)
    if order.side == SIDE.BUY and bar.close >= bar.high_limit:
        return "{} closes at its limit-up price {}: the buy cannot fill".format(order.order_book_id, bar.close)
    if order.side == SIDE.SELL and bar.close <= bar.low_limit:
        return "{} closes at its limit-down price {}: the sell cannot fill".format(order.order_book_id, bar.close)
    return None


class SimulationBroker(object):
    """Fills as `trade_cls.__from_create__` makes them; deciders per account type name."""

    def __init__(self, env, trade_cls):
        self._env = env
        self._trade_cls = trade_cls
        self._deciders = {}

    def set_cost_deciders(self, account_type, commission, tax):
        self._deciders[account_type] = (commission, tax)

    def transaction_cost(self, account, order_book_id, side, position_effect, price, quantity, order_id=0):
        """(commission, tax) of a fill of these numbers in `account`, as its deciders price it."""
        quote = self._trade_cls.__from_create__(order_id, price, quantity, side, position_effect, order_book_id,
                                                trade_id=0)
        commission, tax = self._deciders[account.type]
        return commission.get_commission(quote), tax.get_tax(quote)

    def _order_cost(self, account, order, price):
        return self.transaction_cost(account, order.order_book_id, order.side, order.position_effect, price,
                                     order.quantity, order.order_id)

    def submit_order(self, order):
        env = self._env
        bus = env.event_bus
        account = env.portfolio.account_for(order.order_book_id)
        bar = env.bar_dict[order.order_book_id]
        cost = 0
        if order.side == SIDE.BUY and is_valid_price(bar.close):
            cost = bar.close * order.quantity + sum(self._order_cost(account, order, bar.close))
        reason = creation_refusal(account, order, cost)     # asked before the account freezes anything
        bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, account=account, order=order))
        if reason is not None:
            order.mark_rejected(reason)
            user_system_log.warn(reason)
            bus.publish_event(Event(EVENT.ORDER_CREATION_REJECT, account=account, order=order))
            return order
        order.active()
        bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, account=account, order=order))
        reason = fill_refusal(order, bar)
        if reason is not None:
            order.mark_cancelled(reason)
            user_system_log.warn(reason)
            bus.publish_event(Event(EVENT.ORDER_UNSOLICITED_UPDATE, account=account, order=order))
            return order
        price = bar.close
        commission, tax = self._order_cost(account, order, price)
        trade = self._trade_cls.__from_create__(order.order_id, price, order.quantity, order.side,
                                                order.position_effect, order.order_book_id, commission=commission,
                                                tax=tax, frozen_price=order.frozen_price)
        order.fill(trade)
        bus.publish_event(Event(EVENT.TRADE, account=account, trade=trade, order=order))
        return order
