"""Retry decorators, cached-attribute descriptors, the shared result cache and copy_val."""
import gc
import time

import pytest

from orvana.mod.quillon.utils import decokit
from orvana.mod.quillon.utils.decokit import (
    activedictval, classlazyval, classttllazyval, copy_val, global_cache, lazy_property, lazyval, retry,
    retry_on_result, ttllazyval)


class Warnings(object):
    def __init__(self):
        self.messages = []

    def warn(self, message):
        self.messages.append(message)


@pytest.fixture
def sleeps(monkeypatch):
    taken = []
    monkeypatch.setattr(time, "sleep", taken.append)
    return taken


def script(*outcomes):
    """A callable that raises or returns the outcomes in turn, counting its calls."""
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs))
        outcome = outcomes[min(len(calls), len(outcomes)) - 1]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    f.calls = calls
    return f


# ---- retry ------------------------------------------------------------------------------------

@pytest.mark.parametrize("config, outcomes, calls, warnings, slept, result", [
    ({}, [ValueError("x")], 1, [], [], ValueError),
    (dict(tries=3, delay=1, backoff=2), [ValueError("boom"), ValueError("boom"), 7], 3,
     ["boom, Retrying in 1 seconds...", "boom, Retrying in 2 seconds..."], [1, 2], 7),
    (dict(tries=3, delay=1, backoff=2), [ValueError("boom")], 3,
     ["boom, Retrying in 1 seconds...", "boom, Retrying in 2 seconds..."], [1, 2], ValueError),
    (dict(tries=0), [ValueError("x")], 1, [], [], ValueError),
    (dict(tries=-3), [5], 1, [], [], 5),
    (dict(tries=2.5), [KeyError("k")], 3, ["'k', Retrying in 1 seconds..."] * 2, [1, 1], KeyError),
    (dict(tries=3, delay=1.5, backoff=2), [OSError("io")], 3,
     ["io, Retrying in 1 seconds...", "io, Retrying in 3 seconds..."], [1.5, 3.0], OSError),
    (dict(tries=2), [ValueError("")], 2, [", Retrying in 1 seconds..."], [1], ValueError),
    (dict(except_check=ValueError, tries=3), [KeyError("k")], 1, [], [], KeyError),
    (dict(except_check=(KeyError, ValueError), tries=3), [KeyError("k"), ValueError("v"), 1], 3,
     ["'k', Retrying in 1 seconds...", "v, Retrying in 1 seconds..."], [1, 1], 1),
])
def test_retry(sleeps, config, outcomes, calls, warnings, slept, result):
    logger = Warnings()
    f = script(*outcomes)
    wrapped = retry(logger=logger, **config)(f)
    if isinstance(result, type) and issubclass(result, BaseException):
        with pytest.raises(result):
            wrapped(1, k=2)
    else:
        assert wrapped(1, k=2) == result
    assert f.calls == [((1,), {"k": 2})] * calls
    assert logger.messages == warnings
    assert sleeps == slept


def test_retry_default_logger_is_the_engine_system_log(sleeps, engine_logs):
    f = script(ValueError("x"), 3)
    assert retry(tries=2)(f)() == 3
    assert engine_logs.system_log.records == [("WARNING", "x, Retrying in 1 seconds...")]


def test_retry_lets_interrupts_through(sleeps):
    f = script(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        retry(tries=3)(f)()
    assert len(f.calls) == 1


# ---- retry_on_result ------------------------------------------------------------------------

EMPTY = {}


@pytest.mark.parametrize("config, outcomes, calls, warnings, result", [
    (dict(except_result=None, except_return=EMPTY, tries=2), [None, [1]], 2, ["Retrying in 1 seconds..."], [1]),
    (dict(except_result=None, except_return=EMPTY, tries=2), [None, None], 2, ["Retrying in 1 seconds..."],
     EMPTY),
    (dict(except_result=None, tries=3), ["a"], 1, [], "a"),
    (dict(except_result=0, tries=3, delay=2.7, backoff=3), [0, 0.0, False], 3,
     ["Retrying in 2 seconds...", "Retrying in 8 seconds..."], False),     # except_return None: last result
    (dict(except_result=0, except_return="gave up", tries=2), [0.0, False], 2, ["Retrying in 1 seconds..."],
     "gave up"),
])
def test_retry_on_result(sleeps, config, outcomes, calls, warnings, result):
    logger = Warnings()
    f = script(*outcomes)
    got = retry_on_result(logger=logger, **config)(f)("q")
    assert got == result and (got is result or not isinstance(result, dict))
    assert len(f.calls) == calls and logger.messages == warnings
    assert len(sleeps) == calls - 1


def test_retry_on_result_answers_the_configured_object_each_time(sleeps):
    f = script(None)
    wrapped = retry_on_result(None, EMPTY, 2, logger=Warnings())(f)
    assert wrapped() is EMPTY and wrapped() is EMPTY


def test_retry_on_result_needs_its_result():
    with pytest.raises(TypeError, match=r"retry_on_result\(\) missing 1 required positional argument: "
                                        r"'except_result'"):
        retry_on_result()


def test_retry_on_result_compares_without_identity(sleeps):
    nan = float("nan")
    f = script(nan)
    assert retry_on_result(nan, "x", tries=2, logger=Warnings())(f)() is nan   # nan != nan
    assert len(f.calls) == 1


def test_wrappers_look_like_the_wrapped_method(sleeps):
    class Asker(object):
        @retry_on_result(None, {}, 2, logger=Warnings())
        def question(self, text):
            """Ask."""
            return (self, text)

        @retry(tries=2)
        def plain(self):
            return self

    asker = Asker()
    assert asker.question("q") == (asker, "q")
    assert asker.plain() is asker
    for wrapped in (Asker.question, Asker.plain):
        assert wrapped.__name__ in ("question", "plain")
        assert wrapped.__qualname__.endswith("Asker." + wrapped.__name__)
        assert wrapped.__module__ == __name__
    assert Asker.question.__doc__ == "Ask." and Asker.question.__wrapped__.__name__ == "question"


def test_documentation():
    assert retry.__doc__ == "重试机制修饰器\n    :param delay 延迟s数\n    :param backoff 推迟延迟倍数\n    "
    assert retry_on_result.__doc__.startswith("重试机制修饰器by结果\n    :param delay")
    assert global_cache.__doc__ == "全局所有函数的缓存,只为了加速一点\n    "
    assert lazy_property.__doc__ == "lazy_property for lazy load only once"
    assert "time-to-live" in ttllazyval.__doc__ and "Example" in lazyval.__doc__


# ---- lazy_property ------------------------------------------------------------------------------

def counter():
    calls = []

    def compute(self):
        calls.append(self)
        return len(calls)

    compute.calls = calls
    return compute


def test_lazy_property():
    compute = counter()
    compute.__name__ = "value"

    class Holder(object):
        value = lazy_property(compute)

    a, b = Holder(), Holder()
    assert (a.value, a.value, b.value) == (1, 1, 2)
    assert a.__dict__ == {"value": 1}
    del a.value
    assert a.value == 3
    a.value = "set"
    assert a.value == "set" and len(compute.calls) == 3
    assert isinstance(Holder.value, lazy_property) and Holder.value.func is compute


def test_lazy_property_under_another_name_computes_every_time():
    compute = counter()
    compute.__name__ = "stored"

    class Holder(object):
        shown = lazy_property(compute)

    h = Holder()
    assert (h.shown, h.shown) == (1, 2) and h.stored == 2


def test_lazy_property_errors():
    class Slotted(object):
        __slots__ = ()

        @lazy_property
        def value(self):
            return 1

    with pytest.raises(AttributeError):
        Slotted().value

    class Failing(object):
        @lazy_property
        def value(self):
            raise KeyError("nope")

    f = Failing()
    with pytest.raises(KeyError):
        f.value
    assert "value" not in f.__dict__


# ---- activedictval ------------------------------------------------------------------------

def test_activedictval_view():
    class Source(object):
        def __init__(self):
            self.table = {"000001.XSHE": "ping an"}

        @activedictval
        def live(self):
            return self.table

    src = Source()
    view = src.live
    assert view.get("000001.XSHE") == "ping an"
    assert getattr(view, "000001.XSHE") == "ping an"
    assert view.nothing_here is None
    assert view["000001.XSHE"] == "ping an"
    with pytest.raises(KeyError):
        view["missing"]
    assert isinstance(view, dict) and bool(view)
    bound_get = view.get
    src.table = {"600000.XSHG": "pufa"}
    assert view["600000.XSHG"] == "pufa" and view.get("000001.XSHE") is None
    assert bound_get("000001.XSHE") == "ping an"          # a method read stays with its mapping
    assert src.live is not src.live


def test_activedictval_through_the_class_and_as_a_descriptor():
    seen = []

    class Source(object):
        @activedictval
        def live(self):
            seen.append(self)
            return {"k": 1}

    unbound = Source.live
    assert unbound["k"] == 1 and seen == [None]
    holder = Source()
    view = holder.live

    class Other(object):
        mapping = view

    assert Other.mapping == {"k": 1} and Other().mapping == {"k": 1}
    assert seen[-1] is holder


# ---- lazyval family -------------------------------------------------------------------------

def test_lazyval():
    calls = []

    class Holder(object):
        @lazyval
        def value(self):
            calls.append(1)
            return len(calls)

    h = Holder()
    assert (h.value, h.value) == (1, 1)
    with pytest.raises(AttributeError, match=r"^Can't set read-only attribute\.$"):
        h.value = 5
    with pytest.raises(AttributeError, match="__delete__"):
        del h.value
    assert h.value == 1
    descriptor = Holder.value
    assert isinstance(descriptor, lazyval)
    del descriptor[h]
    assert h.value == 2
    del descriptor[h]
    with pytest.raises(KeyError):
        del descriptor[h]
    assert h.value == 3
    del h
    gc.collect()
    assert len(descriptor._cache) == 0


def test_lazyval_failure_stores_nothing():
    outcomes = [KeyError("first"), "second"]

    class Holder(object):
        @lazyval
        def value(self):
            outcome = outcomes.pop(0)
            if isinstance(outcome, Exception):
                raise outcome
            return outcome

    h = Holder()
    with pytest.raises(KeyError):
        h.value
    assert h.value == "second"


def test_lazyvals_over_a_replaced_cache():
    """A cache that is not a weak-key dictionary may make its answers afresh: the read holds
    them itself; a time-limited value's entry that is no (value, time) pair is refused."""
    class Fresh(dict):
        def __getitem__(self, key):
            return ["made", "afresh"] * 100

    class Holder(object):
        value = lazyval(lambda self: 1)
        timed = ttllazyval(60)(lambda self: 2)

    h = Holder()
    Holder.value._cache = Fresh()
    for _ in range(500):
        assert Holder.value.__get__(h, Holder)[:2] == ["made", "afresh"]
    Holder.timed._cache = {h: 5}
    with pytest.raises(ValueError, match=r"not a \(value, time\) pair"):
        h.timed


def test_lazyval_key_must_be_weakly_referenceable():
    class Slotted(object):
        __slots__ = ()
        value = lazyval(lambda self: 1)

    with pytest.raises(TypeError):
        Slotted().value


def test_descriptor_subclass_overrides_the_read():
    class doubled(lazyval):
        def __get__(self, instance, owner):
            return 2 * super(doubled, self).__get__(instance, owner)

    class Holder(object):
        value = doubled(lambda self: 21)

    assert Holder().value == 42
    assert isinstance(Holder.__dict__["value"], lazyval)


def test_classlazyval():
    compute = counter()

    class Base(object):
        value = classlazyval(compute)

    class Child(Base):
        pass

    assert (Base.value, Base().value, Base().value) == (1, 1, 1)
    assert (Child.value, Child().value) == (2, 2)
    assert compute.calls == [Base, Child]
    del Base.__dict__["value"][Base]
    assert Base.value == 3


@pytest.fixture
def clock(monkeypatch):
    now = [0.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    return now


def test_ttllazyval(clock):
    results = iter([1, 2, KeyError("fail"), 3])

    class Holder(object):
        @ttllazyval(ttl=10)
        def value(self):
            outcome = next(results)
            if isinstance(outcome, Exception):
                raise outcome
            return outcome

    h = Holder()
    readings = []
    for t in (0, 5, 10):
        clock[0] = t
        readings.append(h.value)
    assert readings == [1, 1, 1]                 # exactly ttl seconds old is still fresh
    clock[0] = 10.5
    assert h.value == 2
    assert Holder.value._cache[h] == (2, 10.5)
    clock[0] = 21
    with pytest.raises(KeyError):
        h.value
    assert Holder.value._cache[h] == (2, 10.5)   # the expired pair stays
    assert h.value == 3
    with pytest.raises(AttributeError, match="read-only"):
        h.value = 0


@pytest.mark.parametrize("make", [lambda f: ttllazyval(f), lambda f: ttllazyval(0)(f), lambda f: ttllazyval()(f)])
def test_ttllazyval_without_expiry(clock, make):
    compute = counter()

    class Holder(object):
        value = make(compute)

    h = Holder()
    values = []
    for t in (0, 1e9):
        clock[0] = t
        values.append(h.value)
    assert values == [1, 1] and Holder.value.ttl in (None, 0)


def test_ttllazyval_edge_configurations(clock):
    class NoGetter(object):
        value = ttllazyval(5)

    with pytest.raises(AttributeError):
        NoGetter().value

    class Odd(object):
        value = ttllazyval("soon")(lambda self: 1)

    o = Odd()
    assert o.value == 1
    with pytest.raises(TypeError):
        o.value


def test_classttllazyval(clock):
    compute = counter()

    class Base(object):
        value = classttllazyval(5)(compute)

    assert (Base.value, Base().value) == (1, 1)
    clock[0] = 6
    assert Base().value == 2
    assert compute.calls == [Base, Base]


# ---- global_cache and copy_val ------------------------------------------------------------

@pytest.fixture
def cache():
    decokit.GLOBAL_CACHE.clear()
    yield decokit.GLOBAL_CACHE
    decokit.GLOBAL_CACHE.clear()


def test_global_cache_keys(cache):
    calls = []

    def first(*args, **kwargs):
        calls.append("first")
        return "first"

    def second(*args, **kwargs):
        calls.append("second")
        return "second"

    second.__name__ = "first"
    a, b = global_cache(first), global_cache(second)
    assert (a(1, x=2), b(1, x=2)) == ("first", "first")      # same name, same arguments: one entry
    assert list(cache.keys()) == ["first-(1,)-{'x': 2}"]
    a(x=1, y=2), a(y=2, x=1), a(1), a(x=1)
    assert len(cache) == 5 and calls == ["first"] * 5
    a()
    assert "first-()-{}" in cache
    assert a.__name__ == "first" and a.__wrapped__ is first


def test_global_cache_objects_without_text_never_hit(cache):
    calls = []
    f = global_cache(lambda obj: calls.append(obj))
    f(object()), f(object())
    assert len(calls) == 2


@pytest.mark.parametrize("look_up_first, evicted", [(False, 0), (True, 1)])
def test_global_cache_evicts_the_least_recently_used(cache, look_up_first, evicted):
    calls = []
    f = global_cache(lambda n: calls.append(n) or n)
    for n in range(128):
        f(n)
    if look_up_first:
        f(0)
    f(128)
    assert len(cache) == 128 and "<lambda>-({},)-{{}}".format(evicted) not in cache
    calls.clear()
    f(evicted)
    assert calls == [evicted]


def test_global_cache_failure_stores_nothing(cache):
    outcomes = [ValueError("x"), 5]

    @global_cache
    def f():
        outcome = outcomes.pop(0)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    with pytest.raises(ValueError):
        f()
    assert f() == 5 and f() == 5


def test_copy_val():
    memo = [1, 2]
    text, pair = "abc", (1, 2)

    @copy_val
    def days():
        return memo

    got = days()
    got.append(3)
    assert days() == [1, 2] and memo == [1, 2] and days() is not memo
    assert copy_val(lambda: text)() is text and copy_val(lambda: pair)() is pair
    assert days.__name__ == "days"
