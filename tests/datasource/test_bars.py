"""Routing by instrument type and frequency, single and offset bars, history windows."""
import random
import re

import numpy as np
import pandas as pd
import pytest

from orvana.mod.stock.data.swiftfeed import Swiftfeed
from orvana.mod.stock.model import Instrument

MINUTE = 60 * 10 ** 9


def at(text):
    return pd.Timestamp(text).value


@pytest.fixture
def table_of(feed, monkeypatch):
    """table_of(records): the data source reads these instruments (dictionaries) instead."""
    def install(records):
        table = {r["order_book_id"]: Instrument(r) for r in records}
        monkeypatch.setattr(Swiftfeed, "instrument_dict", property(lambda self: table))
    return install


def test_classification_of_the_sample(feed):
    words = {i: feed.get_symbol_type_rough(order_book_id=i) for i in feed.instrument_dict}
    assert words == {"600000.SH": "stock", "600519.SH": "stock", "000001.SZ": "stock", "300750.SZ": "stock",
                     "000300.SH": "stock", "510300.SH": "fund", "159915.SZ": "fund", "RB2405": "futures",
                     "RB2410": "futures", "RB2501": "futures", "RB2505": "futures", "RB2510": "futures",
                     "RB2601": "futures", "10008001.SH": "option", "10008002.SH": "option",
                     "10008003.SH": "option", "10008004.SH": "option"}


@pytest.mark.parametrize("order_book_id, kind, word", [
    ("510050.SH", "FUTURE", "futures"),       # the type wins over a fund-like code
    ("10007000.SH", "OPTION", "option"),
    ("150001.SZ", "stock", "fund"),          # codes 5, 15, 16, 18 are funds, whatever the type
    ("501000.SH", "stock", "fund"),
    ("131810.SZ", "REPO", "repo"),
    ("180801.SZ", "REPO", "fund"),
    ("600000.SH", "PublicFund", "stock"),
])
def test_classification_rules(feed, table_of, order_book_id, kind, word):
    table_of([{"order_book_id": order_book_id, "type": kind}])
    assert feed.get_symbol_type_rough(order_book_id) == word
    store = feed._convert_to_type_bar_obj(order_book_id, "d")
    assert store is feed._frequncy_bars[word + "_d"]
    assert feed._covert_to_type_loader_obj(order_book_id, "m") is feed._frequncy_loader[word + "_m"]
    assert feed._convert_to_type_bar_obj(order_book_id, "w") is None


def test_the_view_follows_the_table_of_the_moment(feed, table_of):
    table_of([{"order_book_id": "600000.SH", "type": "FUTURE"}])
    assert feed.get_symbol_type_rough("600000.SH") == "futures"
    assert feed._frequncy_bars["stock_d"]._instruments["600000.SH"].type == "FUTURE"


def test_routing_follows_a_changed_instrument_and_a_rebuilt_table(feed, monkeypatch, recorder):
    stock = feed.instrument_dict["600000.SH"]
    minutes = recorder(answer="futures minute")
    monkeypatch.setitem(feed._frequncy_bars, "futures_m", minutes)
    assert feed.get_bar(stock, at("2025-06-30 10:00"), "1m") != "futures minute"     # classified as a stock
    # another instrument object under the id, of another type
    monkeypatch.setitem(feed.instrument_dict, "600000.SH", Instrument({"order_book_id": "600000.SH", "type": "FUTURE"}))
    assert feed.get_bar(stock, at("2025-06-30 10:00"), "1m") == "futures minute"
    assert minutes.calls == [("get_bar", ("600000.SH", at("2025-06-30 10:00")), {})]
    monkeypatch.undo()
    # the table rebuilt (here from an instrument list in which the fund became a futures contract)
    listed = [Instrument({"order_book_id": i.order_book_id, "type": "FUTURE" if i.order_book_id == "510300.SH"
                          else i.type}) for i in feed.instrument_dict.values()]
    fund = feed.instrument_dict["510300.SH"]
    assert feed.get_bar(fund, at("2025-06-30 10:00"), "1m") != "futures minute"
    monkeypatch.setitem(feed._frequncy_bars, "futures_m", minutes)
    monkeypatch.setattr(type(feed), "get_all_instruments", lambda self: listed)
    type(feed).instrument_dict.__delitem__(feed)
    try:
        assert feed.instrument_dict["510300.SH"].type == "FUTURE"
        assert feed.get_bar(fund, at("2025-06-30 10:00"), "1m") == "futures minute"
    finally:
        monkeypatch.undo()
        type(feed).instrument_dict.__delitem__(feed)
    assert feed.get_bar(fund, at("2025-06-30 10:00"), "1m") != "futures minute"


def test_unknown_ids_are_named(feed):
    someone = Instrument({"order_book_id": "688999.SH"})
    calls = [lambda: feed.get_symbol_type_rough("688999.SH"),
             lambda: feed.get_bar(someone, "2025-06-30", "1d"),
             lambda: feed.get_offset_bars("688999.SH", at("2025-06-30"), "1d"),
             lambda: feed.history_bars(someone, 1, "1d", ["close"], "2025-06-30"),
             lambda: feed.history_window("688999.SH", None, 1, "1d", ["close"], False, None),
             lambda: feed.is_suspended("688999.SH", ["2025-06-30"]),
             lambda: feed.get_ticks(someone, None, None, None)]
    for call in calls:
        with pytest.raises(ValueError, match="'688999.SH'.*not in the instrument table"):
            call()


def test_missing_stores_raise_not_implemented(feed):
    future = feed.instrument_dict["RB2510"]
    fund = feed.instrument_dict["510300.SH"]
    calls = [lambda: feed.history_bars(future, 1, "tick", ["close"], "2025-06-30"),
             lambda: feed.date_range_bars(future, "2025-06-01", "2025-06-30", "tick", ["close"]),
             lambda: feed.history_window("RB2510", None, 1, "tick", ["close"], False, None),
             lambda: feed.get_bar(future, "2025-06-30", "1w"),
             lambda: feed.get_offset_bars("RB2510", at("2025-06-30"), ""),
             lambda: feed.get_ticks(fund, None, None, None),
             lambda: feed.history_ticks(future, 1, None, "2025-06-30")]
    for call in calls:
        with pytest.raises(NotImplementedError) as raised:
            call()
        assert raised.value.args == ()


def test_frequency_errors(feed):
    stock = feed.instrument_dict["600000.SH"]
    with pytest.raises(ValueError, match="invalid literal for int"):
        feed.history_bars(stock, 1, "tick", ["close"], "2025-06-30")     # a stock has a tick loader
    with pytest.raises(TypeError, match="not callable"):
        feed.history_bars(stock, 1, "5k", ["close"], "2025-06-30")       # ... but no tick normaliser


def test_get_bar(feed, stored, monkeypatch, recorder):
    fields, minutes = stored("minute", "510300.SH")
    t = int(minutes[-10, 0])
    fund = feed.instrument_dict["510300.SH"]
    assert feed.get_bar(fund, pd.Timestamp(t), "1m") == dict(zip(fields, minutes[-10].tolist()))
    assert feed._frequncy_bars["fund_m"]._name == "minute"
    fields, days = stored("daily", "600000.SH")
    stock = feed.instrument_dict["600000.SH"]
    day = pd.Timestamp(int(days[-1, 0]))
    assert feed.get_bar(stock, day + pd.Timedelta("14:35:00"), "1d") == dict(zip(fields, days[-1].tolist()))
    assert feed.get_bar(stock, "2023-12-29", "1d") is None            # before the sample
    store = recorder(answer="record")
    monkeypatch.setitem(feed._frequncy_bars, "stock_d", store)
    assert feed.get_bar(stock, "2020-01-02 14:35", "1d") == "record"
    assert store.calls == [("get_bar", ("600000.SH", at("2020-01-02 14:35")), {})]


def test_offset_bars(feed, stored):
    fields, bars = stored("minute", "600000.SH")
    times = bars[:, 0].astype(np.int64)
    t1, t2, t3, last = times[0], times[1], times[2], times[-1]

    def close_at(t):
        return bars[times == t][0, fields.index("close")]

    cases = [(t2, 0, t2), (t2, 1, t3), (t2, -1, t1), (last, 5, last),            # on a bar time
             (t2 + MINUTE // 2, 0, t2), (t2 + MINUTE // 2, 1, t3),              # between bar times
             (t2 + MINUTE // 2, -1, t2), (t2 + MINUTE // 2, -2, t1),
             (t1 - MINUTE, 0, t1), (t1 - MINUTE, 1, t1), (t1 - 99 * MINUTE, -3, t1)]  # before the first
    for index_dt, offset, want in cases:
        bar = feed.get_offset_bars("600000.SH", int(index_dt), "1m", offset)
        assert bar["trade_date"] == want and bar["close"] == close_at(want), (index_dt, offset)
    # 5m reads the same minute store and counts single stored bars
    assert feed.get_offset_bars("600000.SH", int(t2), "5m", offset=1) == dict(zip(fields, bars[2].tolist()))
    # day bars: the bar of the day for an index time on it
    fields, days = stored("daily_futures", "RB2510")
    bar = feed.get_offset_bars(order_book_id="RB2510", index_dt=int(days[-3, 0]), frequency="1d")
    assert list(bar) == fields and bar["settle"] == days[-3, fields.index("settle")]


def test_offset_bars_of_an_empty_store(feed):
    # RB2405 expired before the sample's minute bars begin: its minute table has no rows
    with pytest.raises(IndexError):
        feed.get_offset_bars("RB2405", at("2025-06-30 10:00"), "1m", 0)


def test_offset_bars_over_a_store_answering_a_table(feed, monkeypatch, recorder):
    import bcolz
    rows = np.array([[100.0, 1.0], [200.0, 2.0], [300.0, 3.0]])
    store = recorder(answer=bcolz.carray(rows), fields=("trade_date", "close"))
    monkeypatch.setitem(feed._frequncy_bars, "stock_m", store)
    assert feed.get_offset_bars("600000.SH", 250, "1m", 1) == {"trade_date": 300.0, "close": 3.0}
    assert feed.get_offset_bars("600000.SH", 200, "1m", 7) == {"trade_date": 300.0, "close": 3.0}


def test_history_bars(feed, stored):
    fields, days = stored("daily", "600000.SH")
    stock = feed.instrument_dict["600000.SH"]
    end = pd.Timestamp(int(days[-2, 0])) + pd.Timedelta("14:35:00")
    answer = feed.history_bars(stock, 3, "1d", ["trade_date", "close", "volume"], end)
    assert list(answer["data"]) == ["trade_date", "close", "volume"]
    assert answer["index"].tolist() == days[-4:-1, 0].astype(np.int64).tolist()
    assert answer["data"]["close"].tolist() == days[-4:-1, fields.index("close")].tolist()
    fields, minutes = stored("minute", "600000.SH")
    five = feed.history_bars(stock, 2, "5m", ["open", "high", "close", "volume"], int(minutes[9, 0]))
    assert five["index"].tolist() == minutes[[4, 9], 0].astype(np.int64).tolist()
    assert five["data"]["open"].tolist() == minutes[[0, 5], fields.index("open")].tolist()
    assert five["data"]["high"][1] == minutes[5:10, fields.index("high")].max()
    assert five["data"]["volume"][0] == minutes[0:5, fields.index("volume")].sum()


def test_what_the_history_forms_pass_on(feed, monkeypatch, recorder):
    loader = recorder(answer={"index": np.array([at("2020-01-02")]), "data": {"close": np.array([1.5])}})
    for key in ("stock_d", "stock_m"):
        monkeypatch.setitem(feed._frequncy_loader, key, loader)
    stock = feed.instrument_dict["600000.SH"]
    feed.history_bars(stock, 10, "1d", ["close"], "2020-01-02 14:35", True, True, "pre", None)
    feed.history_bars(stock, 10, "5m", ["close"], "2020-01-02 14:35", adjust_orig="2020-01-02 10:00")
    feed.date_range_bars(stock, "2020-01-01 10:00", "2020-01-02 14:35", "1d", ["close"], adjust_orig="20200102")
    frame = feed.history_window("600000.SH", 7, 3, "1m", ["close"], False, "post", start_dt="2020", fq_date="x")
    data = feed.history_window("600000.SH", 7, 3, "1m", ["close"], False, None, df=False)
    nat = pd.NaT.value
    assert loader.calls == [
        ("history", ("600000.SH", at("2020-01-02"), 10, 1, ["close"], True, "pre"), {"fq_date": nat, "include_now": True}),
        ("history", ("600000.SH", at("2020-01-02 14:35"), 10, 5, ["close"], False, None),
         {"fq_date": at("2020-01-02 10:00"), "include_now": False}),
        ("history", ("600000.SH", at("2020-01-02"), None, 1, ["close"], False, None, at("2020-01-01")),
         {"fq_date": "20200102", "include_now": False}),
        ("history", ("600000.SH", 7, 3, 1, ["close"], False, "post", "2020", "x"), {}),
        ("history", ("600000.SH", 7, 3, 1, ["close"], False, None, None, None), {}),
    ]
    assert frame.index.dtype == "datetime64[ns]" and list(frame.columns) == ["close"]
    assert data is loader.answer["data"]


def test_history_window_over_the_sample(feed, stored):
    fields, days = stored("daily", "000300.SH")
    frame = feed.history_window("000300.SH", int(days[-1, 0]), 5, "1d", ["trade_date", "close"], False, None)
    assert list(frame.columns) == ["trade_date", "close"]
    assert (frame.index == pd.to_datetime(days[-5:, 0].astype(np.int64))).all()
    assert frame["close"].tolist() == days[-5:, fields.index("close")].tolist()
    # pre-adjusted prices of 600000.SH before its ex-date are scaled to the latest factor
    fields, days = stored("daily", "600000.SH")
    ex = np.flatnonzero(days[:, 0] == at("2024-07-15"))[0]
    raw = feed.history_window("600000.SH", at("2024-07-15"), 2, "1d", ["close"], False, None)
    pre = feed.history_window("600000.SH", at("2024-07-15"), 2, "1d", ["close"], False, "pre")
    ratio = days[ex, fields.index("factor")] / days[-1, fields.index("factor")]
    assert pre["close"].iloc[0] == pytest.approx(raw["close"].iloc[0] * days[ex - 1, fields.index("factor")]
                                                 / days[-1, fields.index("factor")])
    assert pre["close"].iloc[1] == pytest.approx(raw["close"].iloc[1] * ratio)


def test_normalize_instryment(feed):
    assert feed.normalize_instryment("600000") == "600000.SH"
    assert feed.normalize_instryment("SH600000") == "SH600000"          # letters are part of the code
    assert feed.normalize_instryment("000300.XSHG") == "000300.XSHG"    # indexes are left out
    assert feed.normalize_instryment("000300", ty="INDX") == "000300.SH"
    assert feed.normalize_instryment("RB2510", "FUTURE") == "RB2510"
    assert feed.normalize_instryment("RB2410x", "FUTURE") == "RB2410"
    assert feed.normalize_instryment("IF1803", "FUTURE") == "IF1803"
    with pytest.raises(ValueError, match="no code digits"):
        feed.normalize_instryment("abc")


def codes():
    fixed = ["", "abc", "600000", "SH600000", "x,y600000.SH", "IF1803", "-IF1803", "RB2410x", "a,b,c", ",,,9",
             "沪600000", "SH\u0663\u0660\u0660", "\uff16\uff10\uff10\uff10", "é1", "RB" * 30000, "RB" * 30000 + "2410"]
    rng = random.Random(26)
    alphabet = "aZRB,.x_-9016\u0663\uff11é "
    return fixed + ["".join(rng.choice(alphabet) for _ in range(rng.randrange(12))) for _ in range(400)]


@pytest.mark.timeout(30)          # the pattern itself takes a minute on the 60,000 letters
def test_normalize_instryment_finds_what_the_pattern_finds(feed):
    table = feed.instruments_df
    ids = {ty: table[table["type"] == ty]["order_book_id"].tolist() for ty in ("FUTURE", "CS")}
    ids[None] = table[(table["type"] != "FUTURE") & (table["type"] != "INDX")]["order_book_id"].tolist()
    for code in codes():
        for ty in (None, "FUTURE"):
            if not re.search(r"\d", code):                    # no digit: the pattern cannot match
                with pytest.raises(ValueError, match="no code digits"):
                    feed.normalize_instryment(code, ty)
                continue
            found = re.search(r"[a-z,A-Z]*\d+", code).group()
            expected = next((i for i in ids[ty] if found in i), code)
            assert feed.normalize_instryment(code, ty) == expected, (code, ty)


def test_history_reads_follow_replaced_catalogues_and_ids(feed, monkeypatch, recorder):
    """The catalogues and the instrument's id are read afresh on every call: a catalogue
    replaced on the instance, an id changed on the instrument or given by a property."""
    answer = {"index": np.array([at("2020-01-02")]), "data": {"close": np.array([1.5])}}
    first, second = recorder(answer=answer), recorder(answer=answer)
    monkeypatch.setattr(feed, "_frequncy_loader", dict(feed._frequncy_loader, stock_d=first))
    stock = Instrument({"order_book_id": "600000.SH"})
    feed.history_bars(stock, 1, "1d", ["close"], "2020-01-02")
    monkeypatch.setattr(feed, "_frequncy_loader", dict(feed._frequncy_loader, stock_d=second))
    stock.order_book_id = "000001.SZ"
    feed.history_bars(stock, 1, "1d", ["close"], "2020-01-02")

    class Named(object):
        order_book_id = property(lambda self: "600519.SH")

    feed.history_bars(Named(), 1, "1d", ["close"], "2020-01-02")
    assert [c[1][0] for c in first.calls] == ["600000.SH"]
    assert [c[1][0] for c in second.calls] == ["000001.SZ", "600519.SH"]
    monkeypatch.setattr(feed, "_frequncy_dt_normal", {"d": lambda v: "normalised"})
    feed.history_bars(stock, 1, "1d", ["close"], "2020-01-02")
    assert second.calls[-1][1][1] == "normalised"
