"""Ticks of the stock tick store, and the extra datasets as frames indexed by date."""
import numpy as np
import pandas as pd
import pytest

T = pd.Timestamp


def test_ticks(feed, sample):
    day = sample["days"][1]
    stock = feed.instrument_dict["600000.SH"]
    ticks = feed.get_ticks(stock, day + pd.Timedelta("09:30:00"), day + pd.Timedelta("09:31:00"), ["current", "a1_p"])
    assert list(ticks.columns) == ["trade_date", "current", "a1_p"] and len(ticks) == 20
    assert ticks["trade_date"].iloc[-1] == day + pd.Timedelta("09:31:00")
    assert (ticks["a1_p"] > ticks["current"]).all()
    last = feed.history_ticks(stock, 3, ["current"], day + pd.Timedelta("15:00:00"))
    assert last["trade_date"].tolist() == [day + pd.Timedelta(s) for s in ("14:59:54", "14:59:57", "15:00:00")]
    everything = feed.get_ticks(stock, day, day + pd.Timedelta("15:00:00"), None)
    assert len(feed.history_ticks(stock, 10 ** 6, None, day + pd.Timedelta("15:00:00"))) >= len(everything) == 4800


def test_history_ticks_hands_the_count_to_the_store(feed, monkeypatch, recorder):
    frame = pd.DataFrame({"trade_date": pd.to_datetime([1, 2, 3, 4]), "current": [1.0, 2.0, 3.0, 4.0]})
    store = recorder(answer=frame)
    monkeypatch.setitem(feed._frequncy_bars, "stock_k", store)
    stock = feed.instrument_dict["600000.SH"]
    assert feed.history_ticks(stock, 2, ["current"], "2025-06-30")["current"].tolist() == [3.0, 4.0]
    assert feed.history_ticks(stock, 0, ["current"], "2025-06-30")["current"].tolist() == [1.0, 2.0, 3.0, 4.0]
    assert store.calls[0] == ("get_ticks", ("600000.SH", None, "2025-06-30", ["current"]), {"bar_count": 2})
    assert feed.get_ticks(stock, "a", "b", "c") is frame
    assert store.calls[-1] == ("get_ticks", ("600000.SH", "a", "b", "c"), {})


def test_merged_ticks(feed, sample):
    day = sample["days"][1]
    merged = feed.get_merge_ticks(["600519.SH", "000001.SZ"], day.date())
    assert len(merged) == 2 * 4800 and list(merged.index) == list(range(len(merged)))
    assert merged["order_book_id"].tolist()[:2] == ["000001.SZ", "600519.SH"]    # equal times: by id
    assert merged["trade_date"].is_monotonic_increasing
    later = feed.get_merge_ticks(["600519.SH"], day, last_dt=day + pd.Timedelta("14:59:00"))
    assert later["trade_date"].iloc[0] == day + pd.Timedelta("14:59:00")
    assert len(later) == 21


def test_merged_ticks_of_nothing(feed):
    for frame in (feed.get_merge_ticks([], T("2025-06-30")), feed.get_merge_ticks(["600519.SH"], T("2020-06-30"))):
        assert frame.empty and list(frame.columns) == [] and len(frame.index) == 0
    with pytest.raises(NotImplementedError):
        feed.get_merge_ticks(["600519.SH", "510300.SH"], T("2025-06-30"))


def test_merged_ticks_keep_duplicates(feed, monkeypatch, recorder):
    times = pd.to_datetime(["2025-06-30 09:30:03", "2025-06-30 09:30:03", "2025-06-30 09:30:00"])
    store = recorder(answer=lambda *a: pd.DataFrame({"trade_date": times, "current": [1.0, 1.0, 2.0]},
                                                   index=[7, 8, 9]))
    monkeypatch.setitem(feed._frequncy_bars, "stock_k", store)
    merged = feed.get_merge_ticks(["600519.SH", "600000.SH"], "2025-06-30")
    assert merged["order_book_id"].tolist() == ["600000.SH", "600519.SH"] + ["600000.SH"] * 2 + ["600519.SH"] * 2
    assert list(merged.index) == list(range(6))
    assert store.calls[0] == ("get_ticks", ("600519.SH", "2025-06-30", T("2025-06-30 23:59")), {})


def test_extra_datasets(feed, sample):
    first = sample["days"][0]
    weights = feed.extra_bars("index_weight", "000300.SH")
    assert list(weights.columns) == ["symbol_weight"] and weights.index.dtype == "datetime64[ns]"
    assert weights.index[0] == first and len(weights) == 18                # one a month
    assert feed.extra_bars("index_weight", "000300.SH", ("date", "x")).equals(weights)   # not a list: every field
    members = feed.extra_bar("index_stocks", "000300.SH", first + pd.Timedelta(days=40))
    assert members["stock_symbols"].split(",") == ["600000.SH", "600519.SH", "000001.SZ", "300750.SZ"]
    mtss = feed.extra_bars("mtss", "600000.SH", ["fin_value", "fin_buy_value"])
    assert list(mtss.columns) == ["fin_value", "fin_buy_value"] and mtss.index[0] == first
    tail = feed.extra_history_bars("mtss", "600000.SH", ["fin_value"], 3, mtss.index[-2] + pd.Timedelta("14:35:00"))
    assert list(tail.index) == list(mtss.index[-4:-1]) and list(tail.columns) == ["fin_value"]
    span = feed.extra_date_range_bars("fund_net_value", "510300.SH", ["unit_net_value"], mtss.index[2], mtss.index[4])
    assert list(span.index) == list(mtss.index[2:5])
    industry = feed.extra_bars("symbol_industry", "600519.SH", ["industryid1"])
    assert industry["industryid1"].tolist() == ["C15"]


def test_what_the_extra_operations_pass_on(feed, monkeypatch, recorder):
    answers = []

    def answer(*args):
        answers.append({"date": np.array(["1577836800000000000", "1577923200000000000"]), "x": np.array([1, 2])})
        return answers[-1]

    store = recorder(answer=answer, fields=("date", "x", "y"))
    monkeypatch.setitem(feed._extra_reader, "mtss", store)
    frame = feed.extra_bars("mtss", "600000.SH", ["x"])
    assert list(frame.index) == [T("2020-01-01"), T("2020-01-02")] and frame["x"].tolist() == [1, 2]
    feed.extra_bars("mtss", "600000.SH")
    feed.extra_history_bars("mtss", "600000.SH", ["x"], 5, "2020-01-02 14:35")
    feed.extra_date_range_bars("mtss", "600000.SH", ["x"], "2020-01-01 14:35", T("2020-01-02"))
    feed.extra_bar("mtss", "600000.SH", "2020-01-02 14:35")
    assert [c[:2] for c in store.calls] == [
        ("get_bars", ("600000.SH", ["date", "x"])), ("get_bars", ("600000.SH", ["date", "x", "y"])),
        ("history_bars", ("600000.SH", ["date", "x"], 5, T("2020-01-02 14:35").value)),
        ("date_range_bars", ("600000.SH", ["date", "x"], T("2020-01-01 14:35").value, T("2020-01-02").value)),
        ("get_bar", ("600000.SH", T("2020-01-02 14:35").value))]
    assert all("date" not in a for a in answers[:4])   # taken out of the answers that became frames
    with pytest.raises(TypeError):
        feed.extra_history_bars("mtss", "600000.SH", None, 5, "2020-01-02")
    assert len(store.calls) == 5                      # the field list fails before the store is asked


@pytest.mark.parametrize("table", ["daily", "MTSS", "fund_ota_fee", None])
def test_unknown_extra_datasets(feed, table):
    for call in (lambda: feed.extra_bar(table, "600000.SH", "2024-01-02"),
                 lambda: feed.extra_bars(table, "600000.SH"),
                 lambda: feed.extra_history_bars(table, "600000.SH", ["x"], 1, "2024-01-02"),
                 lambda: feed.extra_date_range_bars(table, "600000.SH", ["x"], "2024-01-01", "2024-01-02")):
        with pytest.raises(NotImplementedError):
            call()
