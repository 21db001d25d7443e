"""Futures and stock price history: what goes to the data source, and what comes back."""
import pandas as pd
import pytest

from qlcore.utils.exception import QLInvalidArgument

T = pd.Timestamp


@pytest.fixture
def source(desk, feed, spy, monkeypatch):
    """The data source behind the research module's proxy, its history windows and trading
    dates recorded."""
    recording = spy(feed, "history_window", "get_trading_date")
    monkeypatch.setattr(desk.data_proxy, "_data_source", recording)
    return recording


# ---- stock price history ------------------------------------------------------------------------

def test_stock_history_answers_the_data_source_frames(desk, feed):
    closes = desk.get_price_stock(["000300.SH"], start_date="20240102", end_date="20240131", fields=["close"])
    assert list(closes) == ["000300.SH"]
    expected = feed.history_window("000300.SH", T("20240131").value, 0, "1d", ["close"], False, "pre",
                                   T("20240102").value)
    pd.testing.assert_frame_equal(closes["000300.SH"], expected)
    assert closes["000300.SH"].index[0] == T("2024-01-02") and len(closes["000300.SH"]) == 22
    # pre-adjusted over the dividend of 2024-07-15, as the data source adjusts them
    adjusted = desk.get_price_stock("600000.SH", "20240710", "20240719", fields=["close"])["600000.SH"]
    raw = desk.get_price_stock("600000.SH", "20240710", "20240719", fields=["close"], fq=None)["600000.SH"]
    assert adjusted["close"].iloc[0] < raw["close"].iloc[0] and adjusted["close"].iloc[-1] == raw["close"].iloc[-1]


def test_stock_history_calls(desk, source):
    desk.get_price_stock(["600000.SH", "000300.SH", "600000.SH"], "2024-01-02", "2024-01-31 15:00", fields=["close"])
    end, start = T("2024-01-31 15:00").value, T("2024-01-02").value
    assert source.named("history_window") == [
        (("600000.SH", end, 0, "1d", ["close"], False, "pre", start), {}),
        (("000300.SH", end, 0, "1d", ["close"], False, "pre", start), {}),
        (("600000.SH", end, 0, "1d", ["close"], False, "pre", start), {})]
    answer = desk.get_price_stock("600000.SH", None, "", "5m", ["close", "volume"], 7, None)
    assert list(answer) == ["600000.SH"]
    assert source.named("history_window")[-1] == (("600000.SH", None, 7, "5m", ["close", "volume"], False, None,
                                                   None), {})
    assert desk.get_price_stock([], "20240102", "20240131", fields=["close"]) == {}
    assert len(source.named("history_window")) == 4


@pytest.mark.parametrize("codes, fields, message", [
    (("000300.SH",), ["close"], "Unknown inst_id_list type: ('000300.SH',)"),
    ("000300.SH", None, "Unknown fields: None"),
    (None, None, "Unknown inst_id_list type: None"),
])
def test_stock_history_refusals(desk, source, codes, fields, message):
    with pytest.raises(QLInvalidArgument) as error:
        desk.get_price_stock(codes, "not a date", "20240131", fields=fields)     # refused before the dates
    assert error.value.args == (message,)
    assert source.calls == []


# ---- futures price history -----------------------------------------------------------------------

def test_futures_history_frame_map_and_panel(desk, feed):
    frame = desk.get_price_future("RB2410", "20240102", "20240110", "1d", ["close", "volume"])
    stored = feed.history_window("RB2410", T("20240110").value, 0, "1d", ["trade_date", "close", "volume"], False,
                                 None, T("20240102").value)
    pd.testing.assert_frame_equal(frame, stored[["close", "volume"]])
    mapping = desk.get_price_future(["RB2410", "RB2501"], "20240301", "20240308", "1d", ["close"])
    assert list(mapping) == ["RB2410", "RB2501"] and list(mapping["RB2501"].columns) == ["close"]
    panel = desk.get_price_future(["RB2410", "RB2501"], "20240301", "20240308", "1d", ["close", "open"], is_panel=1)
    assert list(panel.items) == ["close", "open"] and list(panel.minor_axis) == ["RB2410", "RB2501"]
    assert panel["close"]["RB2501"].tolist() == mapping["RB2501"]["close"].tolist() and len(mapping["RB2501"]) == 6
    assert desk.get_price_future("RB2410", "20240102", "20240110", "1d", ["close"], is_panel=True).equals(
        frame[["close"]])
    assert desk.get_price_future([], "20240102", "20240110", "1d", ["bogus"]) == {}
    assert len(desk.get_price_future([], "20240102", "20240110", "1d", is_panel=True)) == 0


def test_futures_history_every_field_and_the_constants_untouched(desk, source):
    daily = list(desk.FUTURES_DAILY_FIELDS)
    frame = desk.get_price_future("RB2410", "20240102", "20240110", "1d")
    assert list(frame.columns) == daily[1:]
    sent = source.named("history_window")[0][0][4]
    assert sent == daily and sent is not desk.FUTURES_DAILY_FIELDS
    sent.append("changed")                            # what the data source got is its own list
    assert desk.FUTURES_DAILY_FIELDS == daily
    minute = desk.get_price_future("RB2510", None, "2025-06-30 15:00", "1m", bar_count=3)
    assert list(minute.columns) == list(desk.FUTURES_MINUTE_FIELDS)[1:] and len(minute) == 3


@pytest.mark.parametrize("fields, sent, columns", [
    (["close", "calendar_date"], ["trade_date", "close"], ["close", "calendar_date"]),
    (["trade_date", "close"], ["trade_date", "close"], ["close"]),
    (["volume", "calendar_date", "close", "calendar_date"], ["trade_date", "volume", "close"],
     ["volume", "close", "calendar_date"]),
])
def test_futures_history_field_lists(desk, source, fields, sent, columns):
    frame = desk.get_price_future(["RB2410"], "20240102", "20240110", "1d", fields)["RB2410"]
    assert source.named("history_window")[0][0][4] == sent
    assert list(frame.columns) == columns


def test_futures_history_calls(desk, source):
    desk.get_price_future(["RB2410", "RB2501", "RB2410"], "20240102", "2024-01-10 15:00", "1d", ["close"],
                          skip_paused=True, fq="post", bar_count=4)
    end, start = T("2024-01-10 15:00").value, T("20240102").value
    calls = source.named("history_window")
    assert [args for args, _ in calls] == [
        (code, end, 4, "1d", ["trade_date", "close"], True, "post", start) for code in ("RB2410", "RB2501", "RB2410")]
    answer = desk.get_price_future(["RB2410", "RB2501", "RB2410"], None, "", "1d", ["close"])
    assert list(answer) == ["RB2410", "RB2501"]
    assert source.named("history_window")[-1][0][1] is None and source.named("history_window")[-1][0][7] is None


@pytest.mark.parametrize("codes, fre_step, fields, message", [
    ("RB2410", "1D", ["close"], "Unsupported fre_step: 1D"),
    ("RB2410", "1w", ["close"], "Unsupported fre_step: 1w"),
    ("RB2410", "5s", ["close"], "Unsupported fre_step: 5s"),
    ("RB2410", "0d", ["close"], "Unsupported fre_step: 0d"),
    ("RB2410", "-1m", ["close"], "Unsupported fre_step: -1m"),
    ("RB2410", "xd", ["close"], "Unsupported fre_step: xd"),
    ("RB2410", "d", ["close"], "Unsupported fre_step: d"),
    ("RB9999", "1d", ["bogus"], "Unknown symbol_list: RB9999"),
    ("RB2410", "1d", ["close", "bogus"], "Unknown fields: ['bogus']"),
    ("RB2410", "1m", ["close", "settle"], "Unknown fields: ['settle']"),
    ("RB2410", "1d", [], "fields can not be empty"),
    ("RB2410", "1d", ["calendar_date"], "fields can not be empty"),
])
def test_futures_history_refusals(desk, source, codes, fre_step, fields, message):
    with pytest.raises(QLInvalidArgument) as error:
        desk.get_price_future(codes, "20240102", "20240110", fre_step, fields)
    assert error.value.args == (message,)
    assert source.named("history_window") == []


def test_futures_history_code_list_type_checked_in_the_body(desk, source):
    # the validator refuses a tuple first; the body's own check stands behind it
    with pytest.raises(QLInvalidArgument) as error:
        desk.get_price_future.__wrapped__(("RB2410",), "20240102", "20240110", "1d", ["close"])
    assert error.value.args == ("Unknown symbol_list type: ('RB2410',)",)
    assert source.calls == []


def test_futures_history_empty_step_fails_as_python_does(desk):
    with pytest.raises(IndexError):
        desk.get_price_future("RB2410", "20240102", "20240110", "")


@pytest.mark.parametrize("exchange, fq, halved", [
    ("大连商品交易所", "pre", True), ("上海期货交易所", "pre", True), ("郑州商品交易所", "pre", True),
    ("中国金融期货交易所", "pre", False), ("大连商品交易所", None, False), ("大连商品交易所", "post", False),
])
def test_futures_quantities_halved_before_2020_01_02(desk, recorder, frame_of, monkeypatch, exchange, fq, halved):
    days = ["2019-12-31", "2020-01-02"]
    answer = frame_of(days, trade_date=pd.to_datetime(days).asi8, close=[10.0, 11.0], volume=[3, 4],
                      turnover=[30.0, 44.0], open_interest=[5.0, 6.0], pos_change=[1.0, 2.0])
    instrument = type("Instrument", (), {"order_book_id": "M2005", "exchange": exchange})
    source = recorder(history_window=lambda *args: answer.copy())
    monkeypatch.setattr(desk, "data_proxy", recorder(instruments=lambda code: instrument))
    desk.data_proxy._data_source = source
    frame = desk.get_price_future("M2005", "20191231", "20200102", "1d", fq=fq)
    factor = 0.5 if halved else 1.0
    for column in ("volume", "turnover", "open_interest", "pos_change"):
        assert frame[column].tolist() == [answer[column].iloc[0] * factor, answer[column].iloc[1]], column
    assert frame["close"].tolist() == [10.0, 11.0]
    nothing = desk.get_price_future("M2005", "20191231", "20200102", "1d", ["close"], fq=fq)
    assert nothing["close"].tolist() == [10.0, 11.0]


def test_futures_minute_quantities_halved_before_the_limit(desk, recorder, frame_of, monkeypatch):
    times = ["2020-01-01 21:00", "2020-01-02 09:01"]
    answer = frame_of(times, trade_date=pd.to_datetime(times).asi8, volume=[3.0, 5.0], turnover=[8.0, 10.0],
                      open_interest=[2.0, 2.0])
    instrument = type("Instrument", (), {"order_book_id": "RB2005", "exchange": "上海期货交易所"})
    monkeypatch.setattr(desk, "data_proxy", recorder(instruments=lambda code: instrument))
    desk.data_proxy._data_source = recorder(history_window=lambda *args: answer.copy())
    frame = desk.get_price_future("RB2005", None, "20200102", "1m", ["volume", "turnover", "open_interest"], fq="pre")
    assert frame["volume"].tolist() == [1.5, 5.0] and frame["turnover"].tolist() == [4.0, 10.0]
    assert frame["open_interest"].tolist() == [1.0, 2.0]


def test_futures_calendar_dates_one_call_a_row(desk, source, feed):
    frame = desk.get_price_future("RB2510", None, "2025-06-30 15:00", "1m", ["close", "calendar_date"], bar_count=300)
    calls = source.named("get_trading_date")
    assert len(calls) == 300 and all(type(args[0]) is T for args, _ in calls)
    assert [args[0] for args, _ in calls] == list(frame.index)
    night = frame.index[frame.index.hour >= 21]
    assert len(night) and all(frame.loc[t, "calendar_date"] == feed.get_trading_date(t) for t in night)
    assert all(d == t.date() for t, d in frame["calendar_date"][frame.index.hour < 16].items())
    assert list(frame.columns) == ["close", "calendar_date"]
