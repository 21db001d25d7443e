"""Futures candles: the step grammar, the paths, and the minute candle in progress."""
import pandas as pd
import pytest

DAY = "2024-06-28"
T = pd.Timestamp


def at(clock):
    return T(DAY + " " + clock)


@pytest.fixture
def platform(desk, recorder, monkeypatch):
    """get_price over made-up bars: "1m" with the field list ["open"] answers the newest of
    `minutes` up to the end; any other call a frame (or a dict of frames for a list) with one
    row a bar, its "close" naming the call. Other calls are recorded as they come."""
    state = {"minutes": [], "missing": {}}

    def frame_for(code, args, kwargs):
        end = T(args[2])
        if args[3] == "1m" and args[4] == ["open"]:
            times = [t for t in state["minutes"] if t <= end]
            if kwargs.get("bar_count"):
                times = times[-kwargs["bar_count"]:]
            return pd.DataFrame({"open": [1.0] * len(times)}, index=pd.DatetimeIndex(times))
        count = kwargs.get("bar_count") or 1
        index = pd.date_range(end=end.floor("min"), periods=count, freq="5min")
        return pd.DataFrame({"close": ["{}@{}".format(code, args[3])] * count}, index=index)

    def price(*args, **kwargs):
        securities = args[0]
        if isinstance(securities, list):
            missing = state["missing"].get(args[3], ())
            return {code: frame_for(code, args, kwargs) for code in securities if code not in missing}
        return frame_for(securities, args, kwargs)
    calls = recorder(get_price=price)
    monkeypatch.setattr(desk, "get_price", calls.get_price)
    calls.state = state
    return calls


def minutes(*clocks):
    return [at(c) for c in clocks]


def priced(platform):
    """The get_price calls other than the minute queries, as (frequency, end, bar_count, is_panel)."""
    return [(args[3], args[2], kwargs.get("bar_count"), kwargs.get("is_panel"))
            for args, kwargs in platform.named("get_price") if args[4] != ["open"]]


@pytest.mark.parametrize("fre_step", ["10m", "2m", "1h", "M", "D", "12 ", " 7x"])
def test_steps_without_candles(desk, platform, fre_step):
    assert desk.get_candle_stick_future("RB2410", DAY, fre_step, bar_count=3) is None
    assert platform.calls == []


@pytest.mark.parametrize("fre_step", ["Week", "1.5m", "xd", ""])
def test_steps_that_do_not_read(desk, platform, fre_step):
    with pytest.raises(ValueError):
        desk.get_candle_stick_future("RB2410", DAY, fre_step, bar_count=3)


@pytest.mark.parametrize("securities, bar_count", [(None, 3), ("RB2410", -1)])
@pytest.mark.parametrize("fre_step", ["Week", "1m", "week"])
def test_nothing_asked(desk, platform, securities, bar_count, fre_step):
    assert desk.get_candle_stick_future(securities, DAY, fre_step, bar_count=bar_count) is None
    assert platform.calls == []


@pytest.mark.parametrize("fre_step, sent", [("d", "1d"), ("3d", "3d"), (" d ", "1d")])
def test_day_candles_are_the_platforms(desk, platform, fre_step, sent):
    future = "20991231"           # passed on as it is: no comparison with the clock on this path
    answer = desk.get_candle_stick_future(["RB2410"], future, fre_step, ["close"], True, None, 4, True)
    (args, kwargs), = platform.named("get_price")
    assert args == (["RB2410"], None, future, sent, ["close"], True, None)
    assert kwargs == {"bar_count": 4, "is_panel": True}
    assert list(answer) == ["RB2410"]


def test_a_bare_minute_step_is_one_minute(desk, platform):
    platform.state["minutes"] = minutes("10:01", "10:02", "10:03")
    desk.get_candle_stick_future("RB2410", DAY + " 10:03:00", " m ", ["close"], bar_count=5, is_panel=True)
    assert priced(platform) == [("1m", DAY + " 10:03:00", 5, True)]


def test_a_candle_in_progress_gets_the_newest_minute(desk, platform):
    platform.state["minutes"] = minutes("09:58", "09:59", "10:00", "10:01", "10:02", "10:03")
    end = DAY + " 10:03:00"
    frame = desk.get_candle_stick_future("RB2410", end, "5m", ["close"], bar_count=3)
    (args, kwargs), = [call for call in platform.named("get_price") if call[0][4] == ["open"]]
    assert args == ("RB2410", None, end, "1m", ["open"]) and kwargs == {"skip_paused": False, "fq": "pre",
                                                                         "bar_count": 5}
    assert priced(platform) == [("1m", end, 1, False), ("5m", "20240628 10:00:00", 2, False)]
    assert frame["close"].tolist() == ["RB2410@5m", "RB2410@5m", "RB2410@1m"]
    assert frame.index[-1] == at("10:03")


@pytest.mark.parametrize("clocks, step, bar_count, expected", [
    (("10:01", "10:02", "10:03", "10:04", "10:05"), "5m", 3, [("5m", None, 3, False)]),
    (("10:00", "10:01", "10:02", "10:03"), "5m", 1, [("1m", None, 1, False)]),
    (("10:00", "10:01", "10:02", "10:03"), "5m", 0, [("1m", None, 0, False)]),
    # no minute on the hour among the 60 newest: the boundary of position 59 counts as 0
    (tuple("{:02d}:{:02d}".format(10 + m // 60, m % 60) for m in range(1, 61)), "60m", 2, [("60m", None, 2, False)]),
    # fewer minutes than the step and none on a boundary: the oldest of them is the boundary
    (("10:01", "10:02", "10:03"), "60m", 2, [("1m", None, 1, False), ("60m", "20240628 10:01:00", 1, False)]),
    (("10:01", "10:02", "10:03"), "15m", 2, [("1m", None, 1, False), ("15m", "20240628 10:01:00", 1, False)]),
])
def test_the_step_boundary(desk, platform, clocks, step, bar_count, expected):
    platform.state["minutes"] = minutes(*clocks)
    end = DAY + " " + clocks[-1] + ":00"
    desk.get_candle_stick_future("RB2410", end, step, ["close"], bar_count=bar_count)
    assert priced(platform) == [(f, e or end, n, p) for f, e, n, p in expected]


def test_an_end_after_now_is_the_current_minute(desk, platform, monkeypatch):
    now = T.now()
    platform.state["minutes"] = [now.floor("min") - pd.Timedelta(minutes=k) for k in (2, 1, 0)]
    desk.get_candle_stick_future("RB2410", (now + pd.Timedelta(days=1)).strftime("%Y-%m-%d %H:%M:%S"), "1m",
                                 bar_count=2)
    end = priced(platform)[0][1]
    assert end.endswith(":00") and abs(T(end) - now.floor("min")) <= pd.Timedelta(minutes=1)
    assert T(end) >= now.floor("min") and T(end) <= T.now()


def test_lists_of_codes(desk, platform):
    platform.state["minutes"] = minutes("10:00", "10:01", "10:02", "10:03")
    end = DAY + " 10:03:00"
    platform.state["missing"] = {"1m": ("RB2501",), "5m": ("RB2410",)}
    answer = desk.get_candle_stick_future(["RB2405", "RB2410", "RB2501"], end, "5m", ["close"], bar_count=3)
    assert answer["RB2405"]["close"].tolist() == ["RB2405@5m", "RB2405@5m", "RB2405@1m"]
    assert answer["RB2410"]["close"].tolist() == ["RB2410@1m"]          # no finished candles: the minute alone
    assert answer["RB2501"]["close"].tolist() == ["RB2501@5m", "RB2501@5m"]   # no newest minute
    panel = desk.get_candle_stick_future(["RB2405", "RB2501"], end, "5m", ["close"], bar_count=3, is_panel=True)
    assert list(panel.minor_axis) == ["RB2405", "RB2501"] and list(panel.items) == ["close"]
    text = desk.get_candle_stick_future("RB2405", end, "5m", ["close"], bar_count=3, is_panel=True)
    assert isinstance(text, pd.DataFrame) and len(text) == 3
    platform.state["missing"] = {}
    finished_only = desk.get_candle_stick_future(("RB2405",), end, "5m", ["close"], bar_count=3)
    assert [text.endswith("@5m") for text in finished_only["close"]] == [True, True]


def test_no_minutes_up_to_the_end(desk, platform):
    with pytest.raises(TypeError):
        desk.get_candle_stick_future("RB2410", DAY + " 10:03:00", "5m", bar_count=3)
    with pytest.raises(IndexError):
        desk.get_candle_stick_future([], DAY + " 10:03:00", "5m", bar_count=3)


@pytest.mark.parametrize("word, function", [("week", "get_wek_interval"), ("month", "get_mon_interval"),
                                            ("year", "get_yea_interval")])
def test_calendar_candles(desk, recorder, monkeypatch, word, function):
    calls = recorder(intervals=[("a", "b", 1), ("c", "d", 2)], fold="folded")
    monkeypatch.setattr(desk, function, calls.intervals)
    monkeypatch.setattr(desk, "day_step_process", calls.fold)
    future = "20991231"
    assert desk.get_candle_stick_future(["RB2410"], future, word, ["close"], True, "post", 4, True) == "folded"
    assert calls.calls == [("intervals", (future, 4), {}),
                           ("fold", ("d", [("c", "d", 2), ("a", "b", 1)], ["RB2410"], ["close"], True, "post", 4, True),
                            {})]


def test_trade_minutes(desk, platform):
    platform.state["minutes"] = minutes("10:00", "10:01", "10:02", "10:03")
    assert desk.get_trade_minutes(["RB2405", "RB2410"], None, DAY + " 10:02:00", 2) == minutes("10:01", "10:02")
    assert platform.named("get_price")[-1] == (("RB2405", None, DAY + " 10:02:00", "1m", ["open"]),
                                               {"skip_paused": False, "fq": "pre", "bar_count": 2})
    assert desk.get_trade_minutes("RB2405", DAY + " 10:01:00", DAY + " 10:02:00", 2) == minutes("10:00", "10:01",
                                                                                               "10:02")
    assert platform.named("get_price")[-1][1] == {"skip_paused": False, "fq": "pre"}
    assert desk.get_trade_minutes("RB2405", None, DAY + " 09:00:00", 2) is None
    with pytest.raises(TypeError):
        desk.get_trade_minutes("RB2405", None, DAY)
