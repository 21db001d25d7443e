"""Minute-bar relabelling and stepped minute bars with the step in progress."""
import datetime

import numpy as np
import pandas as pd
import pytest

DAY = "2024-06-28"
T = pd.Timestamp


def at(clock, day=DAY):
    return T(day + " " + clock)


def frame_at(*clocks):
    return pd.DataFrame({"close": np.arange(1.0, len(clocks) + 1)}, index=pd.DatetimeIndex([at(c) for c in clocks]))


# ---- relabelling -----------------------------------------------------------------------------------

@pytest.mark.parametrize("clocks, end, labels", [
    (("09:34", "09:39", "09:44", "09:46"), "15:00", ("09:35", "09:40", "09:45", "09:46")),
    (("11:29", "13:01"), "15:00", ("11:30", "13:01")),
    (("14:59", "15:00:30"), "15:00", ("15:00", "15:00:30")),
    (("11:20", "11:29"), "15:00", ("11:20", "11:29")),              # the last bar keeps its label
    (("10:00", "10:04"), "15:00", ("10:00", "10:04")),
    (("10:04:30", "10:09"), "15:00", ("10:05:30", "10:09")),       # seconds kept
    (("14:50", "14:59"), "15:00", ("14:50", "15:00")),             # the day's last bar closes the day
    (("14:50", "14:59"), "14:59", ("14:50", "14:59")),             # ... unless the request ends at 14:59
    (("14:50", "14:59"), "2024-07-01 14:30", ("14:50", "15:00")),
    (("14:50", "14:59"), "2024-07-01 09:59", ("14:50", "15:00")),
    (("14:50", "14:59"), "2024-07-01 11:59", ("14:50", "15:00")),
    # a one-minute frame: a move onto the next bar would merge two bars, so 10:04 stays
    (("10:03", "10:04", "10:05"), "15:00", ("10:03", "10:04", "10:05")),
    (("10:09", "10:09:30", "10:10"), "15:00", ("10:09", "10:09:30", "10:10")),
])
def test_labels(desk, clocks, end, labels):
    frame = frame_at(*clocks)
    frame.index.name = "bar"
    relabelled = desk.operate_index(frame, end if " " in end else DAY + " " + end)
    assert list(relabelled.index) == [at(c) for c in labels]
    assert relabelled["close"].tolist() == frame["close"].tolist()      # each bar keeps its own values
    assert relabelled.index.name == "bar" and relabelled is not frame


def test_a_frame_without_rows_comes_back_itself(desk):
    empty = frame_at().iloc[:0]
    assert desk.operate_index(empty, DAY + " 15:00") is empty
    assert desk.operate_index(empty, DAY + " 15:00", True) is empty


def test_one_minute_mode(desk):
    frame = frame_at("14:57", "14:58", "14:59")
    closed = desk.operate_index(frame, DAY + " 15:00", oneminute=True)
    assert list(closed.index) == [at("14:58"), at("14:59"), at("15:00")]
    assert closed["close"].tolist() == [2.0, 3.0, 3.0]
    kept = desk.operate_index(frame, DAY + " 14:59", True)
    assert kept.equals(frame) and kept is not frame
    digits = frame_at("09:34", "09:39")
    assert desk.operate_index(digits, DAY + " 15:00", True).equals(digits)     # no digit rule in this mode


def test_relabel_arguments(desk):
    with pytest.raises(TypeError):
        desk.operate_index(frame_at("10:00"))


# ---- stepped minute bars ---------------------------------------------------------------------------

@pytest.fixture
def platform(desk, recorder, monkeypatch):
    """get_price over made-up bars: the minute queries ("1m", ["open"]) answer the newest of
    `minutes`; the step-in-progress query (a start given) one bar at its end, unless
    `in_progress` is False; the finished bars `bar_count` bars every five minutes up to the end."""
    state = {"minutes": [], "in_progress": True}

    def frame_for(code, args, kwargs):
        start, end = args[1], T(args[2])
        if args[3] == "1m" and args[4] == ["open"]:
            times = [t for t in state["minutes"] if t <= end][-kwargs["bar_count"]:]
            return pd.DataFrame({"open": [1.0] * len(times)}, index=pd.DatetimeIndex(times))
        if start is not None:
            index = pd.DatetimeIndex([end] if state["in_progress"] else [])
            return pd.DataFrame({"close": ["{}@{}".format(code, args[3])] * len(index)}, index=index)
        index = pd.date_range(end=end, periods=kwargs["bar_count"], freq="5min")
        return pd.DataFrame({"close": ["{}@{}".format(code, args[3])] * len(index)}, index=index)

    def price(*args, **kwargs):
        if isinstance(args[0], list):
            return {code: frame_for(code, args, kwargs) for code in args[0]}
        return frame_for(args[0], args, kwargs)
    calls = recorder(get_price=price)
    monkeypatch.setattr(desk, "get_price", calls.get_price)
    calls.state = state
    return calls


def stepped(desk, securities, end, bar_count=3, step=5, is_panel=False):
    return desk.minute_step_process(securities, "{}m".format(step), ["close"], False, "pre", end, step, bar_count, "m",
                                    is_panel)


def bar_calls(platform):
    return [(args[1], args[2], args[3], kwargs) for args, kwargs in platform.named("get_price") if args[4] != ["open"]]


def test_the_step_in_progress_is_one_bar(desk, platform):
    platform.state["minutes"] = [at(c) for c in ("09:58", "09:59", "10:00", "10:01", "10:02", "10:03")]
    end = DAY + " 10:03:00"
    frame = stepped(desk, "RB2410", end)
    (start, last, frequency, kwargs), finished = bar_calls(platform)
    assert type(start) is datetime.datetime and start == at("09:59") and last == at("10:03")
    assert frequency == "4m" and kwargs == {"bar_count": 0}
    assert finished == (None, datetime.datetime(2024, 6, 28, 9, 59), "5m", {"bar_count": 2})
    # the finished bars at 09:54 and 09:59 and the step in progress, relabelled by the closing minute
    assert list(frame.index) == [at("09:55"), at("10:00"), at("10:03")]
    assert frame["close"].tolist() == ["RB2410@5m", "RB2410@5m", "RB2410@4m"]


def test_no_boundary_behind_the_newest_minute(desk, platform):
    platform.state["minutes"] = [at(c) for c in ("09:56", "09:57", "09:58", "09:59", "10:00")]
    end = DAY + " 10:00:00"
    frame = stepped(desk, "RB2410", end, bar_count=4)
    assert bar_calls(platform) == [(None, end, "5m", {"bar_count": 3})]
    assert len(platform.named("get_price")) == 2
    assert list(frame.index) == [at("09:50"), at("09:55"), at("10:00")]


def test_one_minute_steps_have_no_boundary(desk, platform):
    platform.state["minutes"] = [at("10:03")]
    stepped(desk, "RB2410", DAY + " 10:03:00", step=1)
    assert bar_calls(platform) == [(None, DAY + " 10:03:00", "1m", {"bar_count": 2})]


def test_an_empty_step_in_progress(desk, platform):
    platform.state["minutes"] = [at(c) for c in ("09:59", "10:00", "10:01", "10:02", "10:03")]
    platform.state["in_progress"] = False
    frame = stepped(desk, "RB2410", DAY + " 10:03:00")
    assert bar_calls(platform)[-1] == (None, datetime.datetime(2024, 6, 28, 10, 0), "5m", {"bar_count": 2})
    assert frame["close"].tolist() == ["RB2410@5m", "RB2410@5m"]


def test_lists_of_codes(desk, platform):
    platform.state["minutes"] = [at(c) for c in ("09:59", "10:00", "10:01", "10:02", "10:03")]
    end = DAY + " 10:03:00"
    answer = stepped(desk, ["RB2405", "RB2410"], end)
    assert list(answer) == ["RB2405", "RB2410"]
    assert answer["RB2410"]["close"].tolist() == ["RB2410@5m", "RB2410@5m", "RB2410@4m"]
    assert list(answer["RB2410"].index) == [at("09:55"), at("10:00"), at("10:03")]
    # a mapping of empty frames still counts as an answer (it has codes): the finished bars end a
    # minute before the boundary, and nothing is appended or relabelled
    platform.state["in_progress"] = False
    plain = stepped(desk, ["RB2405", "RB2410"], end)
    assert list(plain["RB2405"].index) == [at("09:54"), at("09:59")]
    panel = stepped(desk, ["RB2405", "RB2410"], end, is_panel=True)
    assert list(panel.minor_axis) == ["RB2405", "RB2410"]
    assert stepped(desk, ("RB2405",), end) is None


def test_failures(desk, platform):
    platform.state["minutes"] = [at(c) for c in ("09:59", "10:00", "10:01")]
    with pytest.raises(ZeroDivisionError):
        stepped(desk, "RB2410", DAY + " 10:01:00", step=0)
    with pytest.raises(TypeError):
        desk.minute_step_process("RB2410", "5m", ["close"], False, "pre", DAY + " 10:01:00", 5, 3, 7, False)
    with pytest.raises(TypeError):
        stepped(desk, "RB2410", DAY + " 09:00:00")          # no minute bars up to the end
