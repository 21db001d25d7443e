# Stand-in for the engine core's `qlcore.environment`: the environment of the current run.
from qlcore.events import EventBus


class Environment(object):
    """The environment of a run; `_env` holds the current one, None outside a run.

    The engine fills in the members; a test sets those its code reads.
    """

    _env = None

    def __init__(self, config=None):
        Environment._release(Environment._env)  # one environment is current at a time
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
        self.benchmark_portfolio = None
        self.plot_store = None
        self.mod_dict = {}
        self.trading_days = []
        self.persist_provider = None  # where a resumed run's state is kept, when a mod gives one
        self.record_dict = {}        # what the strategy recorded since the last publication
        self.profile_deco = None     # the line profiler, when the run has one
        self.user_strategy = None    # the strategy being run, once loaded
        self._trade_proxy = None     # the live account proxy of a real-time run
        self._on_release = []        # what to undo when the environment is released

    @classmethod
    def get_instance(cls):
        return Environment._env

    @classmethod
    def del_instance(cls):
        env = Environment._env
        Environment._env = None
        Environment._release(env)

    def on_release(self, undo):
        """Calls `undo()` when this environment is released: by `del_instance`, or when a
        new environment takes its place. An environment built for a view is released so,
        without its mods being torn down."""
        self._on_release.append(undo)

    @staticmethod
    def _release(env):
        undo = getattr(env, "_on_release", None)  # tests may install environments of their own
        while undo:
            undo.pop()()

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict

    def set_persist_provider(self, provider):
        self.persist_provider = provider

    def get_plot_store(self):
        """The run's plot store, made on first use (`plot_store` is None until then)."""
        if self.plot_store is None:
            from qlcore.core.plot_store import PlotStore
            self.plot_store = PlotStore()
        return self.plot_store

    def get_universe(self):
        return self._universe

    def update_universe(self, universe):
        self._universe = universe

    def get_user_strategy(self):
        return self.user_strategy

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)
