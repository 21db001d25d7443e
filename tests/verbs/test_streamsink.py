"""The record output of a run: progress messages, fills, recorded values, the profiler
report and the user loggers."""
import datetime as dt
import os

import pytest

from orvana.mod.quillon.streamsink import Streamsink
from orvana.mod.quillon.utils import recorder
from qlcore.events import EVENT, Event
from qlcore.utils import logger as engine_logger


class Position(object):
    def __init__(self, shown):
        self.shown = shown

    def output_json(self):
        return self.shown


class Account(object):
    def __init__(self, **positions):
        self.positions = positions


class Portfolio(object):
    """The engine's portfolio: its values and its accounts by account type."""

    def __init__(self, accounts=None, portfolio_value=100000.0, cash=40000.0, pnl=0):
        self.accounts = accounts if accounts is not None else {}
        self.portfolio_value = portfolio_value
        self.cash = cash
        self.pnl = pnl


class Fill(object):
    """A fill whose display record is a small map."""

    def __init__(self, exec_id):
        self.exec_id = exec_id

    def output_json(self):
        return {"order_id": self.exec_id}


@pytest.fixture
def sink(env):
    """A registered Streamsink over a portfolio of one stock account, publishing recorded values at SETTLEMENT."""
    env.portfolio = Portfolio({"STOCK": Account(**{"000001.XSHE": Position([{"pos_amount": 100}])})})
    env.config.base.trading_calendar = list(range(4))
    sink = Streamsink(env, EVENT.SETTLEMENT)
    sink.register_event()
    yield sink
    sink.restore_loggers()


def publish(env, event_type, **carried):
    env.event_bus.publish_event(Event(event_type, **carried))


def test_construction(env):
    sink = Streamsink(env, EVENT.POST_BEFORE_TRADING)
    assert vars(sink) == {"_env": env, "_trading_length": 0, "_process": 0,
                          "_daily_last_event": EVENT.POST_BEFORE_TRADING, "_collect_trade": True,
                          "_style": "NORMAL", "trade_log": []}
    other = Streamsink(env=env, daily_last_event="d", collect_trade=0, style="normal")
    assert (other._collect_trade, other._style) == (0, "normal")
    assert env.event_bus._listeners == {}


def test_registration_order(env, sink):
    bus = env.event_bus._listeners
    assert [(event, [h.__name__ for h in handlers]) for event, handlers in bus.items()] == [
        (EVENT.POST_USER_INIT, ["process_init"]), (EVENT.POST_SYSTEM_INIT, ["system_init"]),
        (EVENT.PRE_BEFORE_TRADING, ["trade_init"]), (EVENT.TRADE, ["trade_add"]),
        (EVENT.POST_SETTLEMENT, ["backtest_trade_data"]), (EVENT.SETTLEMENT, ["output_record"]),
        (EVENT.ON_LINE_PROFILER_RESULT, ["output_profile"])]
    assert all(h.__self__ is sink for handlers in bus.values() for h in handlers)


def test_user_loggers_write_through_the_display_log_until_restored(env, engine_logs):
    user_log, user_system_log = engine_logs.user_log, engine_logs.user_system_log
    user_system_log.warn = own_warn = lambda *args: None        # an operation the logger held itself
    sink = Streamsink(env, EVENT.SETTLEMENT)
    sink.register_event()
    sink.register_event()                    # a second registration keeps the first record
    for logger in (user_log, user_system_log):
        assert (logger.info, logger.warn, logger.error) == (recorder.log.info, recorder.log.warn, recorder.log.error)
        assert logger.debug == engine_logger.Logger.debug.__get__(logger)
    user_log.info("shown")
    assert engine_logs.user_normal_log.records == [("INFO", "shown")] and user_log.records == []

    sink.restore_loggers()
    assert "info" not in vars(user_log) and "error" not in vars(user_system_log)
    assert user_system_log.warn is own_warn
    user_log.info("own")
    assert user_log.records == [("INFO", "own")] and len(engine_logs.user_normal_log.records) == 1
    sink.restore_loggers()                   # nothing left to restore
    assert user_system_log.warn is own_warn


@pytest.mark.parametrize("length, settled, progress", [
    (0, 0, 0), (0, 3, 0), (10, 0, 0.0), (10, 3, 0.3), (10, 10, 1.0), (10, 11, 1.1)])
def test_progress(env, length, settled, progress):
    env.portfolio = Portfolio()
    sink = Streamsink(env, EVENT.SETTLEMENT)
    sink._trading_length, sink._process = length, settled
    value = sink.get_backtest_data()["progress"]
    assert value == progress and type(value) is type(progress)


def test_message_shape(env):
    env.portfolio = Portfolio({
        "STOCK": Account(**{"A": Position([{"pos_amount": 1}]), "B": Position([])}),
        "FUTURE": Account(C=Position("future"), A=Position([{"pos_amount": 2}])),
    }, portfolio_value=5.5, cash=1, pnl=-2.0)
    sink = Streamsink(env, EVENT.SETTLEMENT)
    message = sink.get_backtest_data()
    assert list(message.items()) == [
        ("tradelogs", []), ("positions", {"A": [{"pos_amount": 2}], "B": [], "C": "future"}),
        ("progress", 0), ("portfolio_value", 5.5), ("ending_cash", 1), ("pnl", -2.0)]
    assert list(message["positions"]) == ["A", "B", "C"]
    env.portfolio = Portfolio()
    assert sink.get_backtest_data()["positions"] == {}


def test_style_other_than_normal_sends_no_fills(env):
    env.portfolio = Portfolio()
    sink = Streamsink(env, EVENT.SETTLEMENT, style="normal")
    sink.trade_add(Event(EVENT.TRADE, trade=Fill(1)))
    assert sink.trade_log == [{"order_id": 1}] and sink.get_backtest_data()["tradelogs"] == []


def test_a_run(env, sink, handed):
    publish(env, EVENT.POST_SYSTEM_INIT)
    publish(env, EVENT.POST_USER_INIT)
    assert sink._trading_length == 4
    first, keywords = handed.calls[0]
    assert keywords == {"datetime": dt.datetime(2024, 1, 1, 15, 30)}
    assert first["progress"] == 0.0 and first["positions"] == {"000001.XSHE": [{"pos_amount": 100}]}

    trade_log = sink.trade_log
    publish(env, EVENT.PRE_BEFORE_TRADING)
    publish(env, EVENT.TRADE, trade=Fill(1))
    publish(env, EVENT.TRADE, trade=None)
    publish(env, EVENT.TRADE)
    publish(env, EVENT.TRADE, trade=Fill(2))
    env.record_dict = recorded = {"x": 1}
    publish(env, EVENT.POST_SETTLEMENT)
    publish(env, EVENT.SETTLEMENT)
    assert sink.trade_log is trade_log and sink._process == 1
    summary, message, record = handed.calls[1:]
    assert summary == ({"progress": 0.25, "portfolio_value": 100000.0, "ending_cash": 40000.0, "pnl": 0}, {})
    assert list(summary[0]) == ["progress", "portfolio_value", "ending_cash", "pnl"]
    assert message[1] == {} and message[0]["tradelogs"] == [{"order_id": 1}, {"order_id": 2}]
    assert record == ({"x": 1}, {"type": "RECORD"}) and record[0] is recorded
    assert env.record_dict == {} and env.record_dict is not recorded

    publish(env, EVENT.SETTLEMENT)           # nothing recorded since: nothing sent
    env.record_dict = None
    publish(env, EVENT.SETTLEMENT)
    assert len(handed.calls) == 4 and env.record_dict is None


def test_messages_keep_their_fills_after_the_next_day_starts(env, sink, handed):
    publish(env, EVENT.PRE_BEFORE_TRADING)
    publish(env, EVENT.TRADE, trade=Fill(1))
    publish(env, EVENT.POST_SETTLEMENT)
    publish(env, EVENT.PRE_BEFORE_TRADING)
    publish(env, EVENT.TRADE, trade=Fill(2))
    handed_message = handed.calls[1][0]
    assert handed_message["tradelogs"] == [{"order_id": 1}]
    assert sink.trade_log == [{"order_id": 2}]


def test_fills_sent_one_by_one(env, handed):
    env.portfolio = Portfolio()
    sink = Streamsink(env, EVENT.SETTLEMENT, collect_trade=False)
    sink.trade_add(Event(EVENT.TRADE, trade=Fill(7)))
    assert handed.calls == [({"tradelogs": [{"order_id": 7}]}, {"type": "TRADE"})]
    assert sink.trade_log == [] and sink.get_backtest_data()["tradelogs"] == []


def test_fills_follow_the_state_of_the_moment(env, handed):
    """trade_add reads its switch and its list at every fill, however they were changed."""
    class Sink(Streamsink):
        def __init__(self, *args, **kwargs):
            self.early = "kept"
            super().__init__(*args, **kwargs)

    sink = Sink(env, EVENT.SETTLEMENT)
    assert list(vars(sink)) == ["early", "_env", "_trading_length", "_process", "_daily_last_event",
                                "_collect_trade", "_style", "trade_log"]
    first = sink.trade_log
    other = []
    steps = [lambda: None,
             lambda: setattr(sink, "_collect_trade", False),
             lambda: vars(sink).__setitem__("_collect_trade", 1),
             lambda: setattr(sink, "trade_log", other),
             lambda: vars(sink).update(trade_log=first, _collect_trade="")]
    for exec_id, step in enumerate(steps):
        step()
        sink.trade_add(Event(EVENT.TRADE, trade=Fill(exec_id)))
    assert first == [{"order_id": 0}, {"order_id": 2}] and other == [{"order_id": 3}]
    assert handed.calls == [({"tradelogs": [{"order_id": n}]}, {"type": "TRADE"}) for n in (1, 4)]
    del sink._collect_trade
    with pytest.raises(AttributeError, match="_collect_trade"):
        sink.trade_add(Event(EVENT.TRADE, trade=Fill(5)))
    assert sink.early == "kept" and len(first) == 2


def test_records_follow_the_day_when_published_after_settlement(env, handed):
    env.portfolio = Portfolio()
    sink = Streamsink(env, EVENT.POST_SETTLEMENT)
    sink.register_event()
    env.record_dict = {"x": 1}
    publish(env, EVENT.POST_SETTLEMENT)
    assert [keywords for _, keywords in handed.calls] == [{}, {}, {"type": "RECORD"}]
    sink.restore_loggers()


def test_profile_report(env, engine_logs, tmp_path):
    seen = []

    class Profiler(object):
        def print_stats(self, stream):
            seen.append(os.getcwd())
            stream.write("Timer unit: 1e-06 s\n  line 1\n\n")

    env.profile_deco = Profiler()
    here = os.getcwd()
    Streamsink(env, EVENT.SETTLEMENT).output_profile(None)
    assert engine_logs.user_normal_log.records == [("INFO", "Timer unit: 1e-06 s\n  line 1")]
    assert seen[0] != here and not os.path.exists(seen[0]) and os.getcwd() == here


def test_profile_failure_leaves_the_scope(env):
    class Profiler(object):
        def print_stats(self, stream):
            raise OSError("no profile")

    env.profile_deco = Profiler()
    here = os.getcwd()
    with pytest.raises(OSError, match="no profile"):
        Streamsink(env, EVENT.SETTLEMENT).output_profile(None)
    assert os.getcwd() == here


def test_failures_pass_to_the_bus(env, handed):
    env.portfolio = object()
    sink = Streamsink(env, EVENT.SETTLEMENT)
    with pytest.raises(AttributeError):
        sink.backtest_trade_data(None)
    assert sink._process == 1 and handed.calls == []
