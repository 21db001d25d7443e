"""A strategy's on_order and on_trade bound to the engine's order and trade events."""
import types

import pytest

from orvana.mod.quillon.hookboard import Hookboard
from qlcore.events import EVENT, Event

ORDER_EVENTS = [EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT,
                EVENT.ORDER_PENDING_CANCEL, EVENT.ORDER_CANCELLATION_PASS, EVENT.ORDER_CANCELLATION_REJECT,
                EVENT.ORDER_UNSOLICITED_UPDATE, EVENT.TRADE]


class Strategy(object):
    """The engine's user strategy: the names its text defines and its context."""

    def __init__(self, **scope):
        self.scope = scope
        self.user_context = types.SimpleNamespace(name="first")


@pytest.fixture
def board(env):
    """A registered Hookboard; board.seen holds the calls of the strategy's functions."""
    seen = []
    strategy = Strategy(on_order=lambda context, order: seen.append(("on_order", context.name, order)),
                        on_trade=lambda context, trade: seen.append(("on_trade", context.name, trade)))
    env.user_strategy = strategy
    hooks = Hookboard(env)
    hooks.register_event()
    hooks.seen = seen
    return hooks


def listeners(env, event):
    return list(env.event_bus._listeners[event])


def start(env):
    env.event_bus.publish_event(Event(EVENT.PRE_STRATEGY_RUN))


def test_construction_and_registration(env):
    hooks = Hookboard(env=env)
    assert vars(hooks) == {"_env": env}
    assert hooks.register_event() is None
    assert listeners(env, EVENT.PRE_STRATEGY_RUN) == [hooks.load_strategy]
    with pytest.raises(TypeError):
        Hookboard()


def test_both_functions(env, board):
    start(env)
    order_hook = listeners(env, EVENT.ORDER_PENDING_NEW)[0]
    for event in ORDER_EVENTS[:-1]:
        assert listeners(env, event) == [order_hook]
    trade_hooks = listeners(env, EVENT.TRADE)
    assert len(trade_hooks) == 2 and trade_hooks[0] is order_hook
    for event in ORDER_EVENTS[:-1]:
        env.event_bus.publish_event(Event(event, order="o-" + event.name))
    env.event_bus.publish_event(Event(EVENT.TRADE, order="o-fill", trade="t-fill"))
    assert board.seen == [("on_order", "first", "o-" + event.name) for event in ORDER_EVENTS[:-1]] + [
        ("on_order", "first", "o-fill"), ("on_trade", "first", "t-fill")]


@pytest.mark.parametrize("scope, order_events, trade_listeners", [
    ({}, 0, 0),
    ({"on_order": None, "on_trade": 0}, 0, 0),
    ({"on_trade": print}, 0, 1),
    ({"on_order": print, "on_trade": ""}, 7, 1),
])
def test_absent_or_false_functions_are_skipped(env, scope, order_events, trade_listeners):
    env.user_strategy = Strategy(**scope)
    hooks = Hookboard(env)
    assert hooks.load_strategy(None) is None
    assert sum(len(listeners(env, event)) for event in ORDER_EVENTS[:-1]) == order_events
    assert len(listeners(env, EVENT.TRADE)) == trade_listeners


def test_only_on_trade(env):
    seen = []
    env.user_strategy = Strategy(on_trade=lambda context, trade: seen.append(trade))
    Hookboard(env).load_strategy(None)
    env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, order="o"))
    env.event_bus.publish_event(Event(EVENT.TRADE, order="o", trade="t"))
    assert seen == ["t"]


def test_context_is_read_at_every_call_but_functions_once(env, board):
    start(env)
    env.user_strategy.user_context = types.SimpleNamespace(name="second")
    env.user_strategy.scope["on_trade"] = None
    env.event_bus.publish_event(Event(EVENT.TRADE, order="o", trade="t"))
    assert board.seen == [("on_order", "second", "o"), ("on_trade", "second", "t")]


def namespace_strategy(**scope):
    return types.SimpleNamespace(scope=scope, user_context=types.SimpleNamespace(name="first"))


def assigned_dict_strategy(**scope):
    strategy = Strategy()
    strategy.__dict__ = {"scope": scope, "user_context": types.SimpleNamespace(name="first")}
    return strategy


def set_by_attribute(strategy, context):
    strategy.user_context = context


def set_in_dict(strategy, context):
    vars(strategy)["user_context"] = context


@pytest.mark.parametrize("make_strategy", [Strategy, namespace_strategy, assigned_dict_strategy])
@pytest.mark.parametrize("replace", [set_by_attribute, set_in_dict])
def test_every_call_sees_the_context_of_the_moment(env, make_strategy, replace):
    seen = []
    strategy = make_strategy(on_order=lambda context, order: seen.append((context.name, order)))
    env.user_strategy = strategy
    Hookboard(env).load_strategy(None)
    publish = env.event_bus.publish_event
    for name in ("second", "third"):
        publish(Event(EVENT.ORDER_PENDING_NEW, order="o"))
        replace(strategy, types.SimpleNamespace(name=name))
    publish(Event(EVENT.ORDER_PENDING_NEW, order="o"))
    del strategy.user_context
    with pytest.raises(AttributeError, match="user_context"):
        publish(Event(EVENT.ORDER_PENDING_NEW, order="o"))
    assert seen == [("first", "o"), ("second", "o"), ("third", "o")]


def test_the_order_is_read_from_whatever_dictionary_each_event_has(env, board):
    # Events one after the other whose dictionaries hold the order at other places, under
    # an equal key that is another text object, among many keys or keys of any kind, or
    # not at all (its entry deleted, its place then held by another key).
    start(env)
    built = "".join(["or", "der"])
    deleted = {"order": "gone", "x": 0}
    del deleted["order"]
    deleted["y"] = 1
    dicts = [{"order": 1}, {"x": 0, "order": 2}, {built: 3}, dict({"k%d" % i: i for i in range(12)}, order=4),
             {1: "one", "order": 5}, {"order": 6}, deleted]
    publish = env.event_bus.publish_event
    for d in dicts:
        event = Event(EVENT.ORDER_PENDING_NEW)
        d["event_type"] = event.event_type
        event.__dict__ = d
        if d is deleted:
            with pytest.raises(AttributeError, match="order"):
                publish(event)
        else:
            publish(event)
            d["order"] = -d["order"]                     # the same dictionary changed: read again
            publish(event)
    assert [order for _, _, order in board.seen] == [1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6]


def test_listener_is_called_as_a_function_of_one_event(env, board):
    start(env)
    order_hook = listeners(env, EVENT.ORDER_PENDING_NEW)[0]
    order_hook(Event(EVENT.ORDER_PENDING_NEW, order="by position"))
    order_hook(event=Event(EVENT.ORDER_PENDING_NEW, order="by keyword"))
    assert board.seen == [("on_order", "first", "by position"), ("on_order", "first", "by keyword")]
    for args, kwargs, text in [((), {}, "missing 1 required positional argument: 'event'"),
                               ((1, 2), {}, "takes 1 positional argument but 2 were given"),
                               ((), {"evt": 1}, "got an unexpected keyword argument 'evt'"),
                               ((1,), {"event": 1}, "got multiple values for argument 'event'")]:
        with pytest.raises(TypeError, match=text):
            order_hook(*args, **kwargs)
    assert len(board.seen) == 2


def test_each_start_binds_again(env, board):
    start(env)
    start(env)
    env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order="o"))
    assert board.seen == [("on_order", "first", "o")] * 2


def test_listener_result_and_errors_reach_the_bus(env):
    def on_order(context, order):
        if order == "bad":
            raise ValueError(order)
        return order == "o"                              # the bus stops at a true answer

    later = []
    env.user_strategy = Strategy(on_order=on_order, on_trade="not callable")
    Hookboard(env).load_strategy(None)
    env.event_bus.add_listener(EVENT.ORDER_PENDING_NEW, later.append)
    env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order="o"))
    assert later == []
    with pytest.raises(ValueError, match="bad"):
        env.event_bus.publish_event(Event(EVENT.ORDER_PENDING_CANCEL, order="bad"))
    with pytest.raises(TypeError):
        env.event_bus.publish_event(Event(EVENT.TRADE, order="fine", trade="t"))
    with pytest.raises(AttributeError):                  # an order event without its order
        env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_PASS))


@pytest.fixture
def clean_hookboard():
    before = set(vars(Hookboard))
    yield
    for name in set(vars(Hookboard)) - before:
        delattr(Hookboard, name)


@pytest.mark.parametrize("name, attribute", [(None, "helper"), ("", "helper"), ("alias", "alias")])
def test_register(clean_hookboard, name, attribute):
    def helper(x):
        return x * 2

    assert Hookboard.register(name)(helper) is helper
    assert isinstance(vars(Hookboard)[attribute], staticmethod)
    assert getattr(Hookboard, attribute)(3) == 6 and getattr(Hookboard(None), attribute)(4) == 8


def test_register_through_a_subclass(clean_hookboard):
    class Board(Hookboard):
        pass

    Board.register()(len)
    assert "len" in vars(Board) and "len" not in vars(Hookboard)
    assert Hookboard.register()(abs) is abs and Hookboard.abs(-2) == 2
    with pytest.raises(TypeError):
        Hookboard.register()()
