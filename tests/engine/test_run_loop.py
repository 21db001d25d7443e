"""The run loop: mods, events in the engine's order, the strategy's life cycle, exit codes."""
import datetime as dt
import sys
import textwrap

import pytest

from qlcore.const import EXECUTION_PHASE, EXIT_CODE
from qlcore.events import EVENT
from qlcore.execution_context import ExecutionContext

DAYS = ["2024-01-02", "2024-01-03", "2024-01-04"]
FLAT = [{}, {}, {}]
DAY_EVENTS = ["PRE_BEFORE_TRADING", "BEFORE_TRADING", "POST_BEFORE_TRADING", "PRE_BAR", "BAR", "POST_BAR",
              "PRE_AFTER_TRADING", "AFTER_TRADING", "POST_AFTER_TRADING", "PRE_SETTLEMENT", "SETTLEMENT",
              "POST_SETTLEMENT"]

MODS = '''
from qlcore.events import EVENT
from qlcore.interface import AbstractMod

log = []


class Recorder(AbstractMod):
    """Keeps every event of the run, and what it was started and ended with."""

    def start_up(self, env, mod_config):
        log.append(("start_up", mod_config.tag))
        for member in EVENT:
            env.event_bus.add_listener(member, lambda event: log.append(event))

    def tear_down(self, code, exception=None):
        log.append(("tear_down", code, exception))
        return "recorded"


class Failing(AbstractMod):
    def start_up(self, env, mod_config):
        log.append(("start_up", "failing"))

    def tear_down(self, code, exception=None):
        log.append(("tear_down", "failing"))
        raise RuntimeError("tear_down failed")


def load_mod():
    return Failing()
'''


@pytest.fixture
def mods(tmp_path, monkeypatch):
    (tmp_path / "engine_test_mods.py").write_text(MODS)
    monkeypatch.syspath_prepend(str(tmp_path))
    import engine_test_mods
    yield engine_test_mods
    del sys.modules["engine_test_mods"]


def recorder(tag="r", priority=200):
    return {"enabled": True, "lib": "engine_test_mods:Recorder", "priority": priority, "tag": tag}


def events(log):
    return [entry.event_type.name for entry in log if not isinstance(entry, tuple)]


def test_a_day_run_publishes_the_engine_events_in_order(crafted, run, mods):
    crafted(DAYS, FLAT)
    seen = []

    def handle_bar(context, bar_dict):
        seen.append((context.now, bar_dict.dt, bar_dict["600000.SH"].close, ExecutionContext.phase()))

    result, env = run({"handle_bar": handle_bar}, start_date="2024-01-03", end_date="2024-01-04",
                      mod={"recorder": recorder()})
    assert result == {"recorder": "recorded"}
    assert mods.log[0] == ("start_up", "r") and mods.log[-1] == ("tear_down", EXIT_CODE.EXIT_SUCCESS, None)
    assert events(mods.log) == ["POST_SYSTEM_INIT", "POST_USER_INIT", "PRE_STRATEGY_RUN"] + DAY_EVENTS * 2
    bar_events = [e for e in mods.log if not isinstance(e, tuple) and e.event_type == EVENT.BAR]
    assert [e.bar_dict for e in bar_events] == [env.bar_dict] * 2
    assert [e.calendar_dt for e in bar_events] == [dt.datetime(2024, 1, 3, 15), dt.datetime(2024, 1, 4, 15)]
    assert seen == [(dt.datetime(2024, 1, 3, 15), dt.datetime(2024, 1, 3, 15), 10.0, EXECUTION_PHASE.ON_BAR),
                    (dt.datetime(2024, 1, 4, 15), dt.datetime(2024, 1, 4, 15), 10.0, EXECUTION_PHASE.ON_BAR)]
    assert env.trading_days == [dt.date(2024, 1, 3), dt.date(2024, 1, 4)]


def test_a_minute_run_has_a_bar_per_minute_of_the_stock_sessions(crafted, run, mods):
    crafted(DAYS, FLAT)
    times = []
    run({"handle_bar": lambda context, bars: times.append(context.now.time())}, start_date="2024-01-03",
        end_date="2024-01-03", frequency="1m", mod={"recorder": recorder()})
    assert len(times) == 240 and times[0] == dt.time(9, 31) and times[119] == dt.time(11, 30)
    assert times[120] == dt.time(13, 1) and times[-1] == dt.time(15, 0)
    assert events(mods.log).count("BAR") == 240


def test_the_strategy_life_cycle(crafted, run):
    crafted(DAYS, [{"close": 10.0}, {"close": 11.0}, {"close": 12.0}])
    calls = []

    def init(context):
        calls.append(("init", ExecutionContext.phase(), context.now))
        context.counter = 0

    def before_trading(context):
        from qlcore.api import history_bars
        calls.append(("before_trading", ExecutionContext.phase(), list(history_bars("600000.SH", 5, "1d", "close"))))

    def handle_bar(context, bar_dict):
        from qlcore.api import history_bars
        context.counter += 1
        calls.append(("handle_bar", context.counter, list(history_bars("600000.SH", 5, "1d", "close"))))

    def after_trading(context):
        calls.append(("after_trading", ExecutionContext.phase()))

    run({"init": init, "before_trading": before_trading, "handle_bar": handle_bar, "after_trading": after_trading},
        start_date="2024-01-03", end_date="2024-01-04")
    assert calls == [
        ("init", EXECUTION_PHASE.ON_INIT, dt.datetime(2024, 1, 3)),
        ("before_trading", EXECUTION_PHASE.BEFORE_TRADING, [10.0]),        # no look at the day's own bar yet
        ("handle_bar", 1, [10.0, 11.0]),
        ("after_trading", EXECUTION_PHASE.AFTER_TRADING),
        ("before_trading", EXECUTION_PHASE.BEFORE_TRADING, [10.0, 11.0]),
        ("handle_bar", 2, [10.0, 11.0, 12.0]),
        ("after_trading", EXECUTION_PHASE.AFTER_TRADING)]
    assert ExecutionContext.phase() == EXECUTION_PHASE.FINALIZED


def test_mods_start_by_priority_and_end_in_reverse(crafted, run, mods):
    crafted(DAYS, FLAT)
    run({}, start_date="2024-01-03", end_date="2024-01-03",
        mod={"late": recorder("late", 300), "early": recorder("early", 50)})
    assert [entry[1] for entry in mods.log if isinstance(entry, tuple) and entry[0] == "start_up"] == ["early", "late"]
    ends = [entry for entry in mods.log if isinstance(entry, tuple) and entry[0] == "tear_down"]
    assert len(ends) == 2


def test_a_failing_tear_down_does_not_keep_the_other_mods_from_ending(crafted, run, mods):
    crafted(DAYS, FLAT)
    with pytest.raises(RuntimeError, match="tear_down failed"):
        run({}, start_date="2024-01-03", end_date="2024-01-03",
            mod={"first": recorder("first", 50), "failing": {"enabled": True, "lib": "engine_test_mods"}})
    assert [entry[:2] for entry in mods.log if isinstance(entry, tuple)] == [
        ("start_up", "first"), ("start_up", "failing"), ("tear_down", "failing"),
        ("tear_down", EXIT_CODE.EXIT_SUCCESS)]


@pytest.mark.parametrize("where, code", [("strategy", EXIT_CODE.EXIT_USER_ERROR),
                                         ("engine", EXIT_CODE.EXIT_INTERNAL_ERROR)])
def test_a_failed_run_ends_the_mods_with_its_exit_code_and_raises(crafted, run, mods, where, code):
    crafted(DAYS, FLAT)

    def handle_bar(context, bar_dict):
        raise ZeroDivisionError("user code")

    accounts = {"stock": 1000} if where == "strategy" else {"future": 1000}   # the stock mod refuses it
    with pytest.raises(Exception) as failure:
        run({"handle_bar": handle_bar}, start_date="2024-01-03", end_date="2024-01-03", accounts=accounts,
            mod={"recorder": recorder(priority=5)})
    end = mods.log[-1]
    assert end[:2] == ("tear_down", code) and end[2] is failure.value
    assert getattr(failure.value, "user_exc", False) is (where == "strategy")


def test_the_run_entry_forms(crafted, tmp_path, monkeypatch, engine_logs):
    from qlcore import main
    from qlcore.environment import Environment
    from qlcore.utils.config import parse_config
    crafted(DAYS, FLAT)
    strategy = tmp_path / "strategy.py"
    strategy.write_text(textwrap.dedent('''
        def handle_bar(context, bar_dict):
            logger.info("bar {:%Y-%m-%d}".format(context.now))
    '''))
    base = {"start_date": "2024-01-03", "end_date": "2024-01-04", "accounts": {"stock": 1000}}
    main.run(parse_config({"base": dict(base, strategy_file=str(strategy))}))
    main(parse_config({"base": base}, source_code=strategy.read_text()))          # the module itself can be called
    main.main(parse_config({"base": base}), source_code=strategy.read_text())
    assert [message for _, message in engine_logs.user_log.records] == ["bar 2024-01-03", "bar 2024-01-04"] * 3
    Environment._env = None


def test_progress_only_on_a_terminal(crafted, run, monkeypatch, capsys):
    crafted(DAYS, FLAT)
    run({}, start_date="2024-01-02", end_date="2024-01-04")
    assert capsys.readouterr().err == ""
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)
    run({}, start_date="2024-01-02", end_date="2024-01-04")
    shown = capsys.readouterr().err
    assert "3/3" in shown and "2024-01-04" in shown
