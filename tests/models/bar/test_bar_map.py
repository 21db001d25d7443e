"""The bar dictionary: key handling, the per-time cache, the universe views and the messages."""
import datetime as dt

import pytest

from orvana.mod.stock import bar
from orvana.mod.stock.bar import NANDict, BarMap, BarObject

T1 = dt.datetime(2021, 3, 1, 9, 31)
T2 = dt.datetime(2021, 3, 1, 9, 32)


@pytest.fixture
def bars(make_env, engine_logs):
    env = make_env("1m")
    proxy = env.data_proxy
    proxy.add_instrument(order_book_id="000001.XSHE", symbol="平安银行", type="stock")
    proxy.add_instrument(order_book_id="600000.XSHG", symbol="浦发银行", type="stock")
    proxy.bars[("000001.XSHE", T1, "1m")] = {"close": 10.5}
    proxy.bars[("000001.XSHE", T2, "1m")] = {"close": 10.6}
    env.update_universe(["000001.XSHE", "600000.XSHG"])
    bar_map = BarMap(proxy, "1m")
    bar_map.update_dt(T1)
    return env, proxy, bar_map


def test_construction_and_time():
    bar_map = BarMap("proxy", "1d")
    fields = ("_dt", "_data_proxy", "_frequency", "_cache")
    assert [getattr(bar_map, name) for name in fields] == [None, "proxy", "1d", {}]
    bar_map.extra = 1  # room for attributes of the engine's own
    assert vars(bar_map) == {"extra": 1}
    assert bar_map.dt is None
    bar_map.update_dt(T1)
    assert bar_map.dt is T1


def test_lookup_by_symbol_and_id_share_the_cached_bar(bars):
    env, proxy, bar_map = bars
    by_symbol = bar_map["平安银行"]
    assert by_symbol.close == 10.5
    assert bar_map["000001.XSHE"] is by_symbol
    assert proxy.calls == [("instruments", "平安银行"), ("get_bar", "000001.XSHE", T1, "1m"),
                           ("instruments", "000001.XSHE")]
    for new_time in (T1, T2):  # every update empties the cache
        bar_map.update_dt(new_time)
        assert bar_map["000001.XSHE"] is not by_symbol
    assert bar_map["000001.XSHE"].close == 10.6
    assert proxy.count("get_bar") == 3


def test_missing_bars_are_fresh_nan_bars(bars):
    env, proxy, bar_map = bars
    first, second = bar_map["600000.XSHG"], bar_map["600000.XSHG"]
    assert first is not second and first._data is NANDict and first.datetime is T1
    assert isinstance(first, BarObject) and first.instrument is proxy.instrument_map["600000.XSHG"]
    assert proxy.count("get_bar") == 2 and bar_map._cache == {}


@pytest.mark.parametrize("key, text", [(1, "1"), (None, "None"), (b"000001.XSHE", "b'000001.XSHE'")])
def test_keys_that_are_not_text(bars, key, text):
    env, proxy, bar_map = bars
    with pytest.raises(ValueError) as caught:
        bar_map[key]
    assert str(caught.value) == "invalid key {} (use order_book_id please)".format(text)
    assert caught.value.user_exc is True and proxy.calls == []


def test_unknown_symbol(bars):
    env, proxy, bar_map = bars
    with pytest.raises(ValueError) as caught:
        bar_map["不存在"]
    assert str(caught.value) == "invalid order book id or symbol: 不存在" and caught.value.user_exc is True


def test_failing_fetch_is_logged_and_raised_as_a_key_error(bars, monkeypatch):
    env, proxy, bar_map = bars
    failure = RuntimeError("store broken")
    proxy.bars[("600000.XSHG", T1, "1m")] = failure
    seen = []
    monkeypatch.setattr(bar.system_log, "exception", lambda error: seen.append((error, __import__("sys").exc_info()[1])))
    with pytest.raises(KeyError) as caught:
        bar_map["浦发银行"]
    assert caught.value.args == ("id_or_symbols 浦发银行 does not exist",) and caught.value.user_exc is True
    assert caught.value.__context__ is failure
    assert seen == [(failure, failure)]  # logged while the failure is being handled
    assert bar_map._cache == {}


def test_message_is_translated_before_the_key_goes_in(bars, monkeypatch):
    env, proxy, bar_map = bars
    proxy.bars[("600000.XSHG", T1, "1m")] = RuntimeError("x")
    monkeypatch.setattr(bar, "_", lambda message: "找不到 {}")
    with pytest.raises(KeyError, match="找不到 600000.XSHG"):
        bar_map["600000.XSHG"]


def test_errors_outside_the_ordinary_family_pass(bars):
    env, proxy, bar_map = bars
    proxy.bars[("600000.XSHG", T1, "1m")] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        bar_map["600000.XSHG"]


def test_subclass_fields_are_honoured(bars):
    env, proxy, bar_map = bars

    class Logged(BarMap):
        @property
        def _cache(self):
            return {"000001.XSHE": "cached elsewhere"}

        @_cache.setter
        def _cache(self, value):
            pass

    logged = Logged(proxy, "1m")
    assert logged["000001.XSHE"] == "cached elsewhere"


def test_universe_views(bars):
    env, proxy, bar_map = bars
    assert "000001.XSHE" in bar_map and "平安银行" not in bar_map
    assert len(bar_map) == 2 and proxy.calls == []
    keys = bar_map.keys()
    assert list(keys) == ["000001.XSHE", "600000.XSHG"] and list(keys) == []
    values = bar_map.values()
    assert proxy.calls == []  # lazy: nothing is fetched until iterated
    first = next(values)
    assert first.close == 10.5 and proxy.count("get_bar") == 1
    assert next(values)._data is NANDict
    assert [(k, v.close) for k, v in bar_map.items()][0] == ("000001.XSHE", 10.5)


def test_items_stop_at_the_failing_entry(bars):
    env, proxy, bar_map = bars
    env.update_universe(["000001.XSHE", "600000.XSHG", "999999.XSHG", "000002.XSHE"])
    items = bar_map.items()
    assert [next(items)[0], next(items)[0]] == ["000001.XSHE", "600000.XSHG"]
    with pytest.raises(ValueError, match="invalid order book id or symbol: 999999.XSHG"):
        next(items)
    assert list(items) == []  # finished, as a generator is
    with pytest.raises(ValueError, match="invalid key 0"):
        iter(bar_map).__next__()


@pytest.mark.parametrize("count, tail", [(0, ""), (2, ""), (10, ""), (11, " ...")])
def test_text_form(make_env, count, tail):
    env = make_env()
    ids = ["{:06d}.XSHE".format(i) for i in range(count)]
    env.update_universe(ids)
    assert repr(BarMap(env.data_proxy, "1d")) == "BarMap({}{})".format(", ".join(ids[:10]), tail)



class _Record(object):
    """An instrument of a plain class: its attributes stay where the interpreter keeps them."""

    def __init__(self, order_book_id):
        self.order_book_id = order_book_id


class _Proxy(object):
    def __init__(self, table):
        self.table = table

    def instruments(self, key):
        return self.table.get(key)

    def get_bar(self, order_book_id, dt, frequency):
        return ("class", order_book_id, dt, frequency)


class _Bare(object):
    pass


@pytest.mark.parametrize("where", ["class", "instance", "patched class", "instance attributes only"])
def test_the_proxy_is_asked_as_python_asks_it(make_env, monkeypatch, where):
    """`instruments` and `get_bar` are found on the proxy as attribute lookup finds them (an
    instance's own callable before the class's method, a patch of the class once made), and
    the instrument's id is read afresh on every lookup."""
    make_env("1m")
    record = _Record("000001.XSHE")
    proxy = _Proxy({"平安": record})
    bar_map = BarMap(proxy, "1m")
    bar_map.update_dt(T1)
    assert bar_map["平安"] == ("class", "000001.XSHE", T1, "1m")  # the class's methods answer first
    source = "class"
    if where == "instance":
        proxy.get_bar = lambda order_book_id, dt, frequency: ("instance", order_book_id, dt, frequency)
        source = "instance"
    elif where == "patched class":
        monkeypatch.setattr(_Proxy, "get_bar", lambda self, order_book_id, dt, frequency:
                            ("patched", order_book_id, dt, frequency))
        source = "patched"
    elif where == "instance attributes only":
        proxy = _Bare()
        proxy.instruments = {"平安": record}.get
        proxy.get_bar = lambda order_book_id, dt, frequency: ("bare", order_book_id, dt, frequency)
        bar_map = BarMap(proxy, "1m")
        source = "bare"
    for order_book_id in ("000001.XSHE", "600000.XSHG"):
        record.order_book_id = order_book_id
        bar_map.update_dt(T2)
        assert bar_map["平安"] == (source, order_book_id, T2, "1m")
    del record.order_book_id
    bar_map.update_dt(T1)
    with pytest.raises(AttributeError, match="order_book_id"):
        bar_map["平安"]
