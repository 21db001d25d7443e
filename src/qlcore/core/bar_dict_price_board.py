# Stand-in for the engine core's `qlcore.core.bar_dict_price_board`: the price board over the run's bar dictionary.
from qlcore.environment import Environment


class BarDictPriceBoard(object):
    """Answers prices from the environment's bar dictionary (`bar_dict`)."""

    def __init__(self):
        self._env = Environment.get_instance()
        self._bar_dict = self._env.bar_dict

    def get_last_price(self, order_book_id):
        return self._bar_dict[order_book_id].last
