# Stand-in for the engine core's `qlcore.events`: the event types and the event bus of a run.
from collections import defaultdict

from qlcore.const import CustomEnum


class EVENT(CustomEnum):
    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    PRE_STRATEGY_RUN = "pre_strategy_run"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    POST_BAR = "post_bar"
    PRE_AFTER_TRADING = "pre_after_trading"
    AFTER_TRADING = "after_trading"
    POST_AFTER_TRADING = "post_after_trading"
    TICK = "tick"
    TRADE = "trade"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    ORDER_UNSOLICITED_UPDATE = "order_unsolicited_update"
    ORDER_PENDING_CANCEL = "order_pending_cancel"
    ORDER_CANCELLATION_PASS = "order_cancellation_pass"
    ORDER_CANCELLATION_REJECT = "order_cancellation_reject"
    PRE_SETTLEMENT = "pre_settlement"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"


class Event(object):
    """One event: its type and whatever it carries, as attributes."""

    def __init__(self, event_type, **kwargs):
        self.__dict__ = kwargs
        self.event_type = event_type

    def __repr__(self):
        return "Event({})".format(", ".join("{}={!r}".format(k, v) for k, v in sorted(self.__dict__.items())))


class EventBus(object):
    """Listeners per event type, called in order; a listener answering True stops the rest."""

    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event_type, listener):
        self._listeners[event_type].append(listener)

    def prepend_listener(self, event_type, listener):
        self._listeners[event_type].insert(0, listener)

    def publish_event(self, event):
        for listener in self._listeners[event.event_type]:
            if listener(event):
                break
