# Stand-in for the engine core's strategy loader and life cycle.
"""A strategy is the code of a file (or a text): its functions `init(context)`,
`before_trading(context)`, `handle_bar(context, bar_dict)` and `after_trading(context)`
run in their execution phases on the engine's events; each is optional. The code sees the
names of `qlcore.api.__all__` and of the `__all__` of each module of VERB_MODULES, the
platform's strategy verbs. An error raised by the strategy's code is marked as the
user's (`patch_user_exc`)."""
import importlib

from qlcore import api
from qlcore.const import EXECUTION_PHASE
from qlcore.events import EVENT
from qlcore.execution_context import ExecutionContext
from qlcore.utils.exception import patch_user_exc


class StrategyContext(object):
    """The `context` of the strategy's functions: the strategy keeps its own attributes on it."""

    def __init__(self, env):
        self._env = env

    @property
    def now(self):
        return self._env.calendar_dt

    @property
    def frequency(self):
        """The run's bar frequency, "1d" or "1m"."""
        return api._run_frequency(self._env)

    @property
    def portfolio(self):
        return self._env.portfolio

    @property
    def stock_account(self):
        return self._env.portfolio.accounts.get("STOCK")

    @property
    def universe(self):
        return self._env.get_universe()


VERB_MODULES = ("orvana.mod.quillon.api.verbshelf", "orvana.mod.realtime.syncdesk")


def load_strategy(source_code, strategy_file):
    """The namespace of the strategy's code, run once with the API names in it."""
    scope = {name: getattr(api, name) for name in api.__all__}
    for module_name in VERB_MODULES:
        module = importlib.import_module(module_name)
        scope.update((name, getattr(module, name)) for name in module.__all__)
    scope.update(__name__="strategy", __file__=strategy_file)
    try:
        code = compile(source_code, strategy_file, "exec")
        exec(code, scope)
    except Exception as exc:
        raise patch_user_exc(exc)
    return scope


class Strategy(object):
    """The user strategy of a run: `scope`, the names its code defines, and its context
    (`context`, also `user_context`)."""

    def __init__(self, env, scope):
        self._env = env
        self.scope = scope
        self.context = StrategyContext(env)
        self._init = scope.get("init")
        self._before_trading = scope.get("before_trading")
        self._handle_bar = scope.get("handle_bar")
        self._after_trading = scope.get("after_trading")
        bus = env.event_bus
        if self._before_trading is not None:
            bus.add_listener(EVENT.BEFORE_TRADING, self.before_trading)
        if self._handle_bar is not None:
            bus.add_listener(EVENT.BAR, self.handle_bar)
        if self._after_trading is not None:
            bus.add_listener(EVENT.AFTER_TRADING, self.after_trading)

    @property
    def user_context(self):
        return self.context

    def _call(self, phase, func, *args):
        previous = ExecutionContext._phase
        ExecutionContext._phase = phase
        try:
            func(self.context, *args)
        except Exception as exc:
            raise patch_user_exc(exc)
        finally:
            ExecutionContext._phase = previous

    def init(self):
        if self._init is not None:
            self._call(EXECUTION_PHASE.ON_INIT, self._init)

    def before_trading(self, event):
        self._call(EXECUTION_PHASE.BEFORE_TRADING, self._before_trading)

    def handle_bar(self, event):
        self._call(EXECUTION_PHASE.ON_BAR, self._handle_bar, event.bar_dict)

    def after_trading(self, event):
        self._call(EXECUTION_PHASE.AFTER_TRADING, self._after_trading)
