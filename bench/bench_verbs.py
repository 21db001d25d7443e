"""The strategy verb `record` and the TRADE event path through the event hooks and the
record output, against plain-Python implementations of the same behaviour.

    .venv/bin/python bench/bench_verbs.py

Prints, per case, the time per call (or per event) of ours and of the plain-Python twins
and their ratio (baseline time / our time; above 1 is faster). Times are CPU time of this
process.

- `record(x=i)`, a million calls in a loop, as a minute backtest's strategy calls it once
  per bar: the exported verb (behind the engine's verb error handling, the same Python
  stand-in `decorate_api_exc` on both sides) and the verb's own function alone.
- 100,000 TRADE events published on the engine's event bus (the Python stand-in, the
  same on both sides) to a strategy's `on_order` and `on_trade` bound by the Hookboard
  and to the Streamsink's fill collector; the strategy's callbacks and the fills'
  display records are the same plain Python functions on both sides.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's idle worker threads would skew the timings

import types

from benchlib import best_time, report
from orvana.mod.quillon.api import verbshelf
from orvana.mod.quillon.hookboard import Hookboard
from orvana.mod.quillon.streamsink import Streamsink
from qlcore.api.api_base import decorate_api_exc
from qlcore.environment import Environment
from qlcore.events import EVENT, Event

CALLS = 1_000_000
EVENTS = 100_000


# ---- the plain-Python twins -------------------------------------------------------------------

def py_record(**kwargs):
    env = Environment._env
    if not env:
        return
    if env.record_dict:
        env.record_dict.update(kwargs)
    else:
        env.record_dict = kwargs


py_exported_record = decorate_api_exc(py_record)

ORDER_EVENTS = (EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT,
                EVENT.ORDER_PENDING_CANCEL, EVENT.ORDER_CANCELLATION_PASS, EVENT.ORDER_CANCELLATION_REJECT,
                EVENT.ORDER_UNSOLICITED_UPDATE, EVENT.TRADE)


class PyHookboard(object):
    def __init__(self, env):
        self._env = env

    def register_event(self):
        self._env.event_bus.add_listener(EVENT.PRE_STRATEGY_RUN, self.load_strategy)

    def load_strategy(self, event):
        strategy = self._env.get_user_strategy()
        on_order = strategy.scope.get("on_order")
        if on_order:
            def order_listener(event):
                return on_order(strategy.user_context, event.order)
            for event_type in ORDER_EVENTS:
                self._env.event_bus.add_listener(event_type, order_listener)
        on_trade = strategy.scope.get("on_trade")
        if on_trade:
            def trade_listener(event):
                return on_trade(strategy.user_context, event.trade)
            self._env.event_bus.add_listener(EVENT.TRADE, trade_listener)


class PyStreamsink(object):
    def __init__(self, env, collect_trade=True):
        self._env = env
        self._collect_trade = collect_trade
        self.trade_log = []

    def register_event(self):
        self._env.event_bus.add_listener(EVENT.TRADE, self.trade_add)

    def trade_add(self, event):
        trade = getattr(event, "trade", None)
        if not trade:
            return
        shown = trade.output_json()
        if self._collect_trade:
            self.trade_log.append(shown)
        else:
            verbshelf.in_log.info({"tradelogs": [shown]}, type="TRADE")


# ---- the cases ----------------------------------------------------------------------------------

def record_loop(verb):
    env = Environment()
    for i in range(CALLS):
        verb(x=i)
    assert env.record_dict == {"x": CALLS - 1}


class Fill(object):
    def __init__(self, exec_id):
        self.exec_id = exec_id

    def output_json(self):
        return {"order_id": self.exec_id}


def on_order(context, order):
    context.orders += 1


def on_trade(context, trade):
    context.fills += 1


def trade_run(hooks_class, sink_class):
    """A run that has bound the strategy's callbacks; answers the events and a check."""
    env = Environment()
    context = types.SimpleNamespace(orders=0, fills=0)
    env.user_strategy = types.SimpleNamespace(scope={"on_order": on_order, "on_trade": on_trade},
                                              user_context=context)
    hooks_class(env).register_event()
    sink = sink_class(env) if sink_class is PyStreamsink else sink_class(env, EVENT.SETTLEMENT)
    sink.register_event()
    env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))
    events = [Event(EVENT.TRADE, order=i, trade=Fill(i)) for i in range(EVENTS)]

    def check():
        assert context.orders == context.fills == EVENTS and len(sink.trade_log) == EVENTS
    return env, sink, events, check


def publish_all(env, sink, events):
    del sink.trade_log[:]
    publish = env.event_bus.publish_event
    for event in events:
        publish(event)


def call_all(handlers, sink, events):
    del sink.trade_log[:]
    for event in events:
        for handler in handlers:
            handler(event)


def trade_parts(hooks_class, sink_class):
    """Timed runs over the events of one run that has bound the callbacks: published on
    the bus ("bus"), or handed straight to the hook listeners ("hooks") or to the fill
    collector ("sink")."""
    env, sink, events, check = trade_run(hooks_class, sink_class)
    listeners = env.event_bus._listeners[EVENT.TRADE]
    context = env.user_strategy.user_context

    def part_run(part):
        handlers = [h for h in listeners if (h == sink.trade_add) == (part == "sink")]

        def run():
            context.orders = context.fills = 0
            if part == "bus":
                publish_all(env, sink, events)
                check()
            else:
                call_all(handlers, sink, events)
        return run
    return {part: part_run(part) for part in ("bus", "hooks", "sink")}


def in_turns(cases, rounds):
    """Best ns per item of ours and of the baseline, for each (ours, baseline, count) case.
    Every round times each case's two sides in turn, so that a slow spell of the machine
    (on this kind of host they last seconds) weighs on both sides alike and each case's
    best times are drawn from the whole run rather than from one stretch of it."""
    best = [[float("inf"), float("inf")] for _ in cases]
    for _ in range(rounds):
        for k, (ours, baseline, _count) in enumerate(cases):
            for side, run in enumerate((ours, baseline)):
                best[k][side] = min(best[k][side], best_time(run, repeat=1))
    return [(b[0] / case[2] * 1e9, b[1] / case[2] * 1e9) for b, case in zip(best, cases)]


def main():
    cases = []  # (case, ours, baseline, items per run, baseline name)
    for case, ours, baseline in (("record(x=i), exported", verbshelf.record, py_exported_record),
                                 ("record(x=i), the verb alone", verbshelf.record.__wrapped__, py_record)):
        cases.append((case, lambda ours=ours: record_loop(ours), lambda baseline=baseline: record_loop(baseline),
                      CALLS, "Python verb"))
    ours_parts, plain_parts = trade_parts(Hookboard, Streamsink), trade_parts(PyHookboard, PyStreamsink)
    for part, case in (("bus", "TRADE event published on the bus"), ("hooks", "  on_order and on_trade listeners"),
                       ("sink", "  Streamsink.trade_add")):
        cases.append((case, ours_parts[part], plain_parts[part], EVENTS, "Python classes"))
    times = in_turns([(ours, baseline, count) for _, ours, baseline, count, _ in cases], rounds=9)
    rows = [(case[0],) + pair + (case[4],) for case, pair in zip(cases, times)]
    report("strategy verbs and event handlers (ns per call / per event)", rows)
    Environment._env = None


if __name__ == "__main__":
    main()
