# Stand-in for the engine core's `qlcore.model.order`: one order of the strategy.
from qlcore.const import ORDER_STATUS, ORDER_TYPE
from qlcore.environment import Environment
from qlcore.utils import id_gen


class Order(object):
    """A market order for `quantity` shares of one instrument, sized at `frozen_price`."""

    _order_id_gen = id_gen()

    def __init__(self, order_book_id, quantity, side, position_effect=None, frozen_price=float("nan")):
        env = Environment.get_instance()
        self.order_id = next(Order._order_id_gen)
        self.order_book_id = order_book_id
        self.quantity = quantity
        self.side = side
        self.position_effect = position_effect
        self.type = ORDER_TYPE.MARKET
        self.frozen_price = frozen_price
        self.datetime = env.calendar_dt
        self.trading_datetime = env.trading_dt
        self.status = ORDER_STATUS.PENDING_NEW
        self.filled_quantity = 0
        self.avg_price = 0.0
        self.transaction_cost = 0
        self.message = ""

    @property
    def unfilled_quantity(self):
        return self.quantity - self.filled_quantity

    def is_final(self):
        return self.status in (ORDER_STATUS.FILLED, ORDER_STATUS.REJECTED, ORDER_STATUS.CANCELLED)

    def active(self):
        self.status = ORDER_STATUS.ACTIVE

    def mark_rejected(self, message):
        self.status, self.message = ORDER_STATUS.REJECTED, message

    def mark_cancelled(self, message):
        self.status, self.message = ORDER_STATUS.CANCELLED, message

    def fill(self, trade):
        amount = trade.last_quantity
        self.avg_price = (self.avg_price * self.filled_quantity + trade.last_price * amount) / (self.filled_quantity + amount)
        self.filled_quantity += amount
        self.transaction_cost += trade.transaction_cost
        if self.unfilled_quantity == 0:
            self.status = ORDER_STATUS.FILLED

    def __repr__(self):
        return "Order(order_id={}, order_book_id={!r}, side={}, quantity={}, status={}, message={!r})".format(
            self.order_id, self.order_book_id, self.side.name, self.quantity, self.status.name, self.message)
