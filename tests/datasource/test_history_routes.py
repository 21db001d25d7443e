"""History reads asked again and again: each call goes to the loader and normaliser of the
moment, whatever changed since the last one (a catalogue entry or the whole catalogue, a
normaliser, the instrument table, the class or the loader), and hands on the caller's
times as the normalisers give them."""
import numpy as np
import pandas as pd
import pytest

from orvana.mod.stock.data import swiftfeed as module
from orvana.mod.stock.data.history_loader import HistoryLoader
from orvana.mod.stock.data.swiftfeed import Swiftfeed
from orvana.mod.stock.model import Instrument

NAT = pd.NaT.value
ANSWER = {"index": np.array([1]), "data": {"close": np.array([1.5])}}


def at(text):
    return pd.Timestamp(text).value


def warm(call, times=3):
    for _ in range(times):
        result = call()
    return result


def ask(feed, instrument, frequency="1m", dt=None, **kwargs):
    return feed.history_bars(instrument, 5, frequency, ["close"], at("2025-06-30 10:00") if dt is None else dt,
                             **kwargs)


@pytest.fixture
def stock(feed):
    return feed.instrument_dict["600000.SH"]


@pytest.fixture
def own_answer(feed, stock):
    """The window the sample's own loader gives for `ask(feed, stock)`."""
    return feed._frequncy_loader["stock_m"].history("600000.SH", at("2025-06-30 10:00"), 5, 1, ["close"])


def same_window(answer, want):
    return np.array_equal(answer["index"], want["index"]) and np.array_equal(answer["data"]["close"],
                                                                            want["data"]["close"])


@pytest.fixture
def record_history(monkeypatch):
    """The class HistoryLoader's history, recording what each call is given (and answering
    as before)."""
    calls = []
    original = HistoryLoader.history

    def history(self, *args, **kwargs):
        calls.append((args, kwargs))
        return original(self, *args, **kwargs)
    monkeypatch.setattr(HistoryLoader, "history", history)
    return calls


def test_a_replaced_loader_entry_or_catalogue_is_asked(feed, stock, own_answer, monkeypatch, recorder):
    assert same_window(warm(lambda: ask(feed, stock)), own_answer)
    first = recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "stock_m", first)
    assert ask(feed, stock) is ANSWER and len(first.calls) == 1
    second = recorder(answer=ANSWER)
    monkeypatch.setattr(feed, "_frequncy_loader", dict(feed._frequncy_loader, stock_m=second))
    warm(lambda: ask(feed, stock))
    assert (len(first.calls), len(second.calls)) == (1, 3)
    monkeypatch.delitem(feed._frequncy_loader, "stock_m")
    with pytest.raises(NotImplementedError):
        ask(feed, stock)
    monkeypatch.undo()
    assert same_window(warm(lambda: ask(feed, stock)), own_answer)


def test_date_range_bars_follow_a_replaced_loader(feed, stock, monkeypatch, recorder):
    start, end = "2025-06-30 09:40", "2025-06-30 10:00"
    own = warm(lambda: feed.date_range_bars(stock, start, end, "1m", ["close"]))
    assert own["index"].tolist()[-1] == at(end)
    loader = recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "stock_m", loader)
    assert feed.date_range_bars(stock, start, end, "1m", ["close"]) is ANSWER
    assert loader.calls == [("history", ("600000.SH", at(end), None, 1, ["close"], False, None, at(start)),
                             {"fq_date": None, "include_now": False})]


def test_a_replaced_normaliser_or_normaliser_catalogue_is_asked(feed, stock, monkeypatch, recorder):
    loader = recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "stock_m", loader)
    warm(lambda: ask(feed, stock))
    seen = []
    monkeypatch.setitem(feed._frequncy_dt_normal, "m", lambda value: seen.append(value) or "normalised")
    ask(feed, stock, dt=7)
    assert seen == [7, None]                  # the time, then the reference date (even one not given)
    assert loader.calls[-1][1][1] == "normalised"
    assert loader.calls[-1][2] == {"fq_date": "normalised", "include_now": False}
    monkeypatch.setattr(feed, "_frequncy_dt_normal", {"m": lambda value: "other"})
    warm(lambda: ask(feed, stock))
    assert loader.calls[-1][1][1] == "other"
    monkeypatch.delitem(feed._frequncy_dt_normal, "m")
    with pytest.raises(TypeError, match="not callable"):
        ask(feed, stock)


def test_routes_follow_the_instrument_table(feed, stock, own_answer, monkeypatch, recorder):
    futures = recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "futures_m", futures)
    assert same_window(warm(lambda: ask(feed, stock)), own_answer) and futures.calls == []
    # another instrument object under the id, of another type
    monkeypatch.setitem(feed.instrument_dict, "600000.SH", Instrument({"order_book_id": "600000.SH", "type": "FUTURE"}))
    assert ask(feed, stock) is ANSWER
    monkeypatch.undo()
    assert same_window(warm(lambda: ask(feed, stock)), own_answer)
    # the table rebuilt (as its eight-hour refresh rebuilds it at the next read), the stock become a futures contract
    listed = [Instrument({"order_book_id": i.order_book_id, "type": "FUTURE" if i.order_book_id == "600000.SH"
                          else i.type}) for i in feed.instrument_dict.values()]
    monkeypatch.setitem(feed._frequncy_loader, "futures_m", futures)
    monkeypatch.setattr(feed, "get_all_instruments", lambda: listed, raising=False)
    type(feed).instrument_dict.__delitem__(feed)
    try:
        assert feed.instrument_dict["600000.SH"].type == "FUTURE"
        assert warm(lambda: ask(feed, stock)) is ANSWER
    finally:
        monkeypatch.undo()
        type(feed).instrument_dict.__delitem__(feed)
    assert feed.instrument_dict["600000.SH"].type == stock.type
    assert same_window(warm(lambda: ask(feed, stock)), own_answer)


def test_routes_follow_the_view_of_the_instrument_table(feed, stock, own_answer, monkeypatch, recorder):
    futures = recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "futures_m", futures)
    warm(lambda: ask(feed, stock))
    table = dict(feed.instrument_dict, **{"600000.SH": Instrument({"order_book_id": "600000.SH", "type": "FUTURE"})})
    view = type(feed).__dict__["_instruments_dict"]
    monkeypatch.setattr(view, "func", lambda self: table)
    assert warm(lambda: ask(feed, stock)) is ANSWER and len(futures.calls) == 3
    monkeypatch.undo()
    assert same_window(warm(lambda: ask(feed, stock)), own_answer)


def test_a_class_choosing_its_own_loader_or_class_word(feed, stock, own_answer, monkeypatch, recorder):
    warm(lambda: ask(feed, stock))
    chosen = recorder(answer=ANSWER)

    class Choosing(Swiftfeed):
        def _covert_to_type_loader_obj(self, order_book_id, date_type):
            return chosen

    class Classifying(Swiftfeed):
        def get_symbol_type_rough(self, order_book_id):
            return "futures"

    monkeypatch.setattr(feed, "__class__", Choosing)
    assert warm(lambda: ask(feed, stock)) is ANSWER and len(chosen.calls) == 3
    futures = recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "futures_m", futures)
    monkeypatch.setattr(feed, "__class__", Classifying)
    assert warm(lambda: ask(feed, stock)) is ANSWER and (len(chosen.calls), len(futures.calls)) == (3, 3)
    monkeypatch.setattr(feed, "__class__", Swiftfeed)
    assert same_window(warm(lambda: ask(feed, stock)), own_answer)
    # the class's own member replaced
    monkeypatch.setattr(Swiftfeed, "_covert_to_type_loader_obj", lambda self, order_book_id, date_type: chosen)
    assert ask(feed, stock) is ANSWER and len(chosen.calls) == 4
    monkeypatch.undo()
    assert same_window(warm(lambda: ask(feed, stock)), own_answer)


def test_a_loader_with_a_history_of_its_own(feed, stock, own_answer, monkeypatch, record_history):
    loader = feed._frequncy_loader["stock_m"]
    warm(lambda: ask(feed, stock))
    own = []
    monkeypatch.setattr(loader, "history", lambda *args, **kwargs: own.append((args, kwargs)) or ANSWER)
    assert warm(lambda: ask(feed, stock)) is ANSWER
    assert own[-1] == (("600000.SH", at("2025-06-30 10:00"), 5, 1, ["close"], False, None), {})
    monkeypatch.delattr(loader, "history")
    assert same_window(warm(lambda: ask(feed, stock)), own_answer) and len(own) == 3

    class Own(HistoryLoader):
        pass

    # A loader of another class is given the keywords as they are; HistoryLoader itself
    # only those that differ from its defaults.
    monkeypatch.setitem(feed._frequncy_loader, "stock_m", Own(feed._frequncy_bars["stock_m"], feed._dividends))
    assert same_window(warm(lambda: ask(feed, stock)), own_answer)
    assert record_history[-1][1] == {"fq_date": NAT, "include_now": False}
    monkeypatch.setattr(module, "HistoryLoader", Own)     # the class the module knows by that name
    assert same_window(ask(feed, stock), own_answer) and record_history[-1][1] == {}
    monkeypatch.setattr(module, "HistoryLoader", HistoryLoader)
    assert same_window(ask(feed, stock), own_answer)
    assert record_history[-1][1] == {"fq_date": NAT, "include_now": False}
    assert len(own) == 3


@pytest.mark.parametrize("fq_date, include_now, passed", [
    (None, False, {}),
    (NAT, False, {}),
    (None, True, {"fq_date": NAT, "include_now": True}),
    ("2025-06-30 09:35", False, {"fq_date": at("2025-06-30 09:35"), "include_now": False}),
    (pd.Timestamp("2025-06-30 09:35"), False, {"fq_date": at("2025-06-30 09:35"), "include_now": False}),
])
def test_what_the_loader_is_given_of_the_reference_date(feed, stock, record_history, fq_date, include_now, passed):
    for _ in range(2):
        ask(feed, stock, include_now=include_now, adjust_orig=fq_date)
        assert record_history[-1][1] == passed


def normalised_or_error(normaliser, value):
    try:
        return normaliser(value)
    except Exception as exc:
        return type(exc)


@pytest.mark.parametrize("frequency, dt", [
    ("1m", at("2025-06-30 10:00")), ("1m", at("2025-06-30")), ("1m", NAT), ("1m", None), ("1m", -1),
    ("1d", at("2025-06-30")), ("1d", at("2025-06-30 10:00")), ("1d", NAT), ("1d", -1), ("1d", None),
    ("1m", pd.Timestamp("2025-06-30 10:00")), ("1d", pd.Timestamp("2025-06-30 10:00")),
    ("1d", pd.Timestamp("2025-06-30")), ("1m", pd.Timestamp("2025-06-30 10:00:00.000000001")),
    ("1m", pd.Timestamp("2025-06-30 10:00", tz="Asia/Shanghai")), ("1d", "2025-06-30 10:00"),
    ("1m", 2 ** 63 - 1), ("1m", 2 ** 63), ("1m", -2 ** 63 + 1), ("1m", -2 ** 64), ("1d", 2 ** 70),
    ("1d", -2 ** 63 + 1), ("1d", -2 ** 63 + 86400 * 10 ** 9 * 2 + 1), ("1d", 2 ** 63 - 1),
])
def test_the_times_handed_on(feed, stock, monkeypatch, recorder, frequency, dt):
    """What the unit's own normaliser gives, and the caller's own int where that is equal to it."""
    loader = recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "stock_" + frequency[-1], loader)
    want = normalised_or_error(feed._frequncy_dt_normal[frequency[-1]], dt)
    for _ in range(2):
        if isinstance(want, type):
            with pytest.raises(want):
                feed.history_bars(stock, 5, frequency, ["close"], dt)
            continue
        feed.history_bars(stock, 5, frequency, ["close"], dt)
        given = loader.calls[-1][1][1]
        assert type(given) is int and given == want
        if type(dt) is int and dt == want:
            assert given is dt


class Named(object):
    """An instrument whose id is made anew at every read."""
    order_book_id = property(lambda self: "".join(["600000", ".SH"]))


def many_fields(order_book_id):
    record = {"field%d" % k: k for k in range(40)}
    record["order_book_id"] = order_book_id
    return Instrument(record)


def dictionary_of(make_dict):
    """An instrument given a dictionary of another one's (a copy, or that very one)."""
    first = Instrument({"order_book_id": "600000.SH", "symbol": "浦发银行"})
    instrument = Instrument.__new__(Instrument)
    instrument.__dict__ = make_dict(first.__dict__)
    return instrument


@pytest.mark.parametrize("make", [
    lambda: Instrument({"order_book_id": "600000.SH"}),
    lambda: Instrument({"".join(["order_", "book_id"]): "".join(["600000", ".SH"])}),   # texts not interned
    lambda: many_fields("600000.SH"),
    lambda: dictionary_of(dict.copy),
    lambda: dictionary_of(lambda d: d),
    lambda: Named(),
])
def test_the_id_is_read_afresh(feed, monkeypatch, recorder, make):
    stocks, funds = recorder(answer=ANSWER), recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "stock_m", stocks)
    monkeypatch.setitem(feed._frequncy_loader, "fund_m", funds)
    instrument = make()
    warm(lambda: ask(feed, instrument))
    assert [c[1][0] for c in stocks.calls] == ["600000.SH"] * 3 and funds.calls == []
    if isinstance(instrument, Named):
        return
    instrument.order_book_id = "510300.SH"
    warm(lambda: ask(feed, instrument))
    instrument.__dict__["order_book_id"] = "000001.SZ"
    ask(feed, instrument)
    assert [c[1][0] for c in funds.calls] == ["510300.SH"] * 3
    assert [c[1][0] for c in stocks.calls] == ["600000.SH"] * 3 + ["000001.SZ"]


def test_frequencies_asked_in_turn(feed, stock, monkeypatch, recorder):
    days, minutes = recorder(answer=ANSWER), recorder(answer=ANSWER)
    monkeypatch.setitem(feed._frequncy_loader, "stock_d", days)
    monkeypatch.setitem(feed._frequncy_loader, "stock_m", minutes)

    class Text(str):
        pass

    for frequency in ["1m", "5m", "1d", "1m", Text("15m"), "3d", "5m"]:
        ask(feed, stock, frequency)
    assert [c[1][3] for c in minutes.calls] == [1, 5, 1, 15, 5]
    assert [c[1][3] for c in days.calls] == [1, 3]
    assert [c[1][1] for c in days.calls] == [at("2025-06-30")] * 2
    with pytest.raises(ValueError, match="invalid literal"):
        ask(feed, stock, "xm")
    ask(feed, stock, "1m")
    assert minutes.calls[-1][1][3] == 1
