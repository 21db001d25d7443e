# Stand-in for the engine core's run entry `qlcore.main`: one blocking run of a strategy.
"""`run(config, source_code=None)` (the module itself can be called the same way, and so
can its `main`): builds the environment from the run configuration (`parse_config`),
loads and starts the enabled mods, loads the strategy (`source_code`, else the
configuration's, else the file base.strategy_file), publishes POST_SYSTEM_INIT, runs the
strategy's `init`, publishes POST_USER_INIT and PRE_STRATEGY_RUN and runs the trading
days (executor); base.trading_calendar holds the run's trading days. The mods
end with EXIT_SUCCESS and the run answers {mod name: what its tear_down answered}; a
failed run ends them with EXIT_USER_ERROR (an error of the strategy's code) or
EXIT_INTERNAL_ERROR and the error, and raises it.

A resumed run (base.resume_mode) restores the state a mod's persist provider keeps and
goes on from there; a persisting one stores it when it ends normally (qlcore.core.persist_helper).
"""
import datetime
import gc
import sys
import types

from qlcore.const import EXECUTION_PHASE, EXIT_CODE
from qlcore.core.executor import Executor
from qlcore.core.persist_helper import PersistHelper
from qlcore.core.strategy import Strategy, load_strategy
from qlcore.environment import Environment
from qlcore.events import EVENT, Event
from qlcore.execution_context import ExecutionContext
from qlcore.mod import ModHandler
from qlcore.utils.logger import system_log


def _source_of(config, source_code):
    if source_code is not None:
        return source_code
    if config.base.get("source_code") is not None:
        return config.base.source_code
    with open(config.base.strategy_file, encoding="utf-8") as handle:
        return handle.read()


def _check(env):
    for member in ("data_source", "data_proxy", "bar_dict", "broker", "portfolio"):
        if getattr(env, member) is None:
            raise RuntimeError("no enabled mod sets the environment's {}".format(member))


_frozen = False


def _freeze_startup_objects():
    """Once a process: what the first run has imported and set up (modules, classes, tables)
    lives as long as the process, so it is moved out of the cyclic collector's reach; the
    full collections during the run and at exit then walk only what the run makes."""
    global _frozen
    if not _frozen:
        _frozen = True
        gc.freeze()


def run(config, source_code=None, user_funcs=None):
    env = Environment(config)
    mod_handler = ModHandler()
    try:
        mod_handler.set_env(env)
        mod_handler.start_up()
        _check(env)
        executor = Executor(env)
        env.trading_days = executor.trading_days()
        config.base.trading_calendar = env.trading_days
        env.calendar_dt = env.trading_dt = datetime.datetime.combine(config.base.start_date, datetime.time())
        scope = dict(user_funcs) if user_funcs is not None else load_strategy(_source_of(config, source_code),
                                                                                config.base.strategy_file)
        strategy = env.user_strategy = Strategy(env, scope)
        persist_helper = PersistHelper(env)
        run_init = persist_helper.restore(strategy.context)
        ExecutionContext._phase = EXECUTION_PHASE.GLOBAL
        env.event_bus.publish_event(Event(EVENT.POST_SYSTEM_INIT))
        if run_init:
            strategy.init()
        env.event_bus.publish_event(Event(EVENT.POST_USER_INIT))
        env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))
        _freeze_startup_objects()
        executor.run(env.trading_days, after=persist_helper.last_dt, until=persist_helper.until)
        persist_helper.store(strategy.context, executor.last_dt)
    except Exception as exc:
        code = EXIT_CODE.EXIT_USER_ERROR if getattr(exc, "user_exc", False) else EXIT_CODE.EXIT_INTERNAL_ERROR
        try:
            mod_handler.tear_down(code, exc)
        except Exception as teardown_error:
            system_log.error("tear_down after a failed run failed: {!r}".format(teardown_error))
        raise
    finally:
        ExecutionContext._phase = EXECUTION_PHASE.FINALIZED
    return mod_handler.tear_down(EXIT_CODE.EXIT_SUCCESS)


def main(config, source_code=None, user_funcs=None):
    return run(config, source_code=source_code, user_funcs=user_funcs)


class _RunEntry(types.ModuleType):
    """The module `qlcore.main` itself can be called as `run`."""

    def __call__(self, config, source_code=None, user_funcs=None):
        return run(config, source_code=source_code, user_funcs=user_funcs)


sys.modules[__name__].__class__ = _RunEntry
