# Stand-in for the outside stock-side account model `orvana.mod.stock.account_model.stock_account`.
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


class StockAccount(object):
    """A stock account: cash, positions, and the settlement and before-trading handlers."""

    def __init__(self, total_cash, positions, backward_trade_set=None, dividend_receivable=None):
        from orvana.mod.stock.position_model.holdline import Holdline
        self._total_cash = total_cash
        self._positions = Positions(Holdline, positions)
        self._backward_trade_set = set() if backward_trade_set is None else backward_trade_set
        self._dividend_receivable = dividend_receivable or {}
        self.settled = 0
        self.prepared = 0

    @property
    def total_value(self):
        return self._total_cash + sum(p.market_value for p in self._positions.values())

    @property
    def positions(self):
        return self._positions

    def register_event(self):
        bus = Environment.get_instance().event_bus
        bus.add_listener(EVENT.SETTLEMENT, self._on_settlement)
        bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._before_trading)

    def _on_settlement(self, event):
        self.settled += 1
        for position in self._positions.values():
            position.apply_settlement()

    def _before_trading(self, event):
        self.prepared += 1
