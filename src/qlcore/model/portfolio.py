# Stand-in for the engine core's `qlcore.model.portfolio`: the strategy's accounts taken together.
import math

from qlcore.const import DEFAULT_ACCOUNT_TYPE
from qlcore.environment import Environment
from qlcore.events import EVENT


class Portfolio(object):
    """Accounts by account type name ("STOCK", "FUTURE"), valued in units fixed at the start:
    the unit net value starts at 1; the static one is the unit net value at the start of the
    trading day."""

    def __init__(self, accounts, units=None):
        self._accounts = accounts
        self._units = sum(a.total_value for a in accounts.values()) if units is None else units
        self._static_unit_net_value = 1.0

    def register_event(self):
        Environment.get_instance().event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, self._before_trading)

    def _before_trading(self, event):
        self._static_unit_net_value = self.unit_net_value

    @property
    def accounts(self):
        return self._accounts

    def account_for(self, order_book_id):
        """The account that trades `order_book_id`: the futures account for futures, else the stock account."""
        instrument = Environment.get_instance().data_proxy.instruments(order_book_id)
        if instrument is None:
            raise ValueError("unknown order book id {!r}".format(order_book_id))
        kind = DEFAULT_ACCOUNT_TYPE.FUTURE if instrument.type == "FUTURE" else DEFAULT_ACCOUNT_TYPE.STOCK
        try:
            return self._accounts[kind.name]
        except KeyError:
            raise ValueError("no {} account for {}".format(kind.name, order_book_id))

    @property
    def units(self):
        return self._units

    @property
    def positions(self):
        """Every account's positions by order book id, account after account."""
        merged = {}
        for account in self._accounts.values():
            merged.update(account.positions)
        return merged

    @property
    def available_cash(self):
        return self.cash

    @property
    def pnl(self):
        """The profit and loss since the start: the total value above the starting one."""
        return self.total_value - self._units

    def get_state(self):
        return {"units": self._units, "static_unit_net_value": self._static_unit_net_value,
                "accounts": {name: account.get_state() for name, account in self._accounts.items()}}

    def set_state(self, state):
        """Takes over a saved portfolio; saved accounts of a type the portfolio lacks are left out."""
        self._units = state["units"]
        self._static_unit_net_value = state["static_unit_net_value"]
        for name, account_state in state["accounts"].items():
            if name in self._accounts:
                self._accounts[name].set_state(account_state)

    @property
    def cash(self):
        return sum(a.cash for a in self._accounts.values())

    @property
    def market_value(self):
        return sum(a.market_value for a in self._accounts.values())

    @property
    def total_value(self):
        return sum(a.total_value for a in self._accounts.values())

    @property
    def portfolio_value(self):
        """The total value, as the platform's records name it."""
        return self.total_value

    @property
    def unit_net_value(self):
        return self.total_value / self._units if self._units else math.nan

    @property
    def static_unit_net_value(self):
        return self._static_unit_net_value

    @property
    def total_returns(self):
        return self.unit_net_value - 1

    @property
    def daily_returns(self):
        return self.unit_net_value / self._static_unit_net_value - 1 if self._static_unit_net_value else math.nan
