# Stand-in for the engine core's `qlcore.model.base_position`: the base of every position.
from qlcore.environment import Environment


class BasePosition(object):
    """A position in one instrument: its id, instrument record, run environment and last price (NaN: none known)."""

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._env = Environment.get_instance()
        self._instrument = self._env.get_instrument(order_book_id)
        self._last_price = float("nan")

    @property
    def order_book_id(self):
        return self._order_book_id
