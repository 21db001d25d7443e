# Stand-in for the engine core's `qlcore.environment`: the environment of the current run.
from qlcore.events import EventBus


class Environment(object):
    """The environment of a run; `_env` holds the current one, None outside a run.

    The engine fills in the members; a test sets those its code reads.
    """

    _env = None

    def __init__(self, config=None):
        Environment._env = self
        self.config = config
        self.calendar_dt = None
        self.trading_dt = None
        self.data_proxy = None
        self.data_source = None
        self.price_board = None
        self.bar_dict = None
        self.broker = None
        self.portfolio = None
        self._universe = []
        self.event_bus = EventBus()
        self.record_dict = {}        # what the strategy recorded since the last publication
        self.profile_deco = None     # the line profiler, when the run has one
        self.user_strategy = None    # the strategy being run, once loaded
        self._trade_proxy = None     # the live account proxy of a real-time run

    @classmethod
    def get_instance(cls):
        return Environment._env

    def get_universe(self):
        return self._universe

    def update_universe(self, universe):
        self._universe = universe

    def get_user_strategy(self):
        return self.user_strategy

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)
