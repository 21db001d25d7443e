"""Day bars folded into candles per calendar interval."""
import numpy as np
import pandas as pd
import pytest

FIELDS = ["open", "high", "low", "close", "volume", "turnover", "settle", "open_interest"]


def day_bars(first, last, seed=1, skip=(), integers=False):
    """Day bars on the weekdays from `first` to `last`, but `skip`."""
    days = [d for d in pd.bdate_range(first, last) if d.strftime("%Y-%m-%d") not in skip]
    rng = np.random.default_rng(seed)
    n = len(days)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    frame = pd.DataFrame({"open": close + rng.normal(0, 0.5, n), "high": close + 2, "low": close - 2, "close": close,
                          "volume": rng.integers(1, 1000, n).astype(np.int64 if integers else np.float64),
                          "turnover": rng.random(n) * 1e6, "settle": close + 0.1, "open_interest": rng.random(n),
                          "vwap": close}, index=pd.DatetimeIndex(days))
    return frame


@pytest.fixture
def platform(desk, recorder, monkeypatch):
    """get_price answers `bars` (a frame, or a dict of frames); get_trade_days answers the
    weekdays of an interval that are not in `holidays`."""
    state = {"bars": None, "holidays": set()}

    def trade_days(start, end):
        days = pd.bdate_range(pd.Timestamp(start).normalize(), pd.Timestamp(end).normalize())
        return [d for d in days if d.strftime("%Y-%m-%d") not in state["holidays"]]

    def price(*args, **kwargs):
        answer = state["bars"]
        return {k: v.copy() for k, v in answer.items()} if isinstance(answer, dict) else answer.copy()
    calls = recorder(get_price=price, get_trade_days=trade_days)
    monkeypatch.setattr(desk, "get_price", calls.get_price)
    monkeypatch.setattr(desk, "get_trade_days", calls.get_trade_days)
    calls.state = state
    return calls


@pytest.fixture
def plain(desk, monkeypatch):
    """Runs day_step_process with generate_pd_data replaced by a Python wrapper of itself,
    which takes the route of one pandas fold per interval."""
    own = desk.generate_pd_data

    def run(*args):
        with monkeypatch.context() as patch:
            patch.setattr(desk, "generate_pd_data", lambda rows, fields: own(rows, fields))
            return desk.day_step_process(*args)
    return run


def weeks(desk, day, n):
    return desk.get_wek_interval(day, n)[::-1]


def expected_candles(frame, intervals, fields):
    """Each interval's candle by the folding rules, written with pandas groupby, earliest first."""
    first, last = (lambda s: s.iloc[0]), (lambda s: s.iloc[-1])
    rules = {"open": first, "close": last, "settle": last, "open_interest": last, "volume": "sum", "turnover": "sum",
             "high": "max", "low": "min"}
    rows = []
    for start, end, _ in intervals[::-1]:
        part = frame[(frame.index >= pd.Timestamp(start)) & (frame.index <= pd.Timestamp(end))]
        if len(part):
            rows.append(pd.DataFrame({f: [part[f].agg(rules[f])] for f in fields if f in rules},
                                     index=pd.DatetimeIndex([part.index[-1]])))
    return pd.concat(rows)


def test_week_candles(desk, platform, plain):
    frame = day_bars("2024-01-01", "2024-02-02")
    platform.state["bars"] = frame
    intervals = weeks(desk, "20240202", 5)
    candles = desk.day_step_process("d", intervals, "RB2405", FIELDS, False, "pre", 5, False)
    pd.testing.assert_frame_equal(candles, expected_candles(frame, intervals, FIELDS), check_exact=False)
    assert list(candles.index) == [pd.Timestamp(d) for d in ("2024-01-05", "2024-01-12", "2024-01-19", "2024-01-26",
                                                             "2024-02-02")]
    (args, kwargs), = platform.named("get_price")
    assert args == ("RB2405", "2024-01-01 00:00:00", "2024-02-02 23:59:59", "1d", FIELDS, False, "pre")
    assert kwargs == {"bar_count": 0}
    assert [args for args, _ in platform.named("get_trade_days")] == [tuple(i[:2]) for i in intervals]
    pd.testing.assert_frame_equal(candles, plain("d", intervals, "RB2405", FIELDS, False, "pre", 5, False),
                                  check_exact=True)


@pytest.mark.parametrize("bar_count, rows, asked", [(5, 5, 5), (3, 3, 3), (1, 2, 2), (0, 2, 2), (9, 5, 5)])
def test_the_cap_keeps_the_latest_candles(desk, platform, bar_count, rows, asked):
    platform.state["bars"] = day_bars("2024-01-01", "2024-02-02")
    intervals = weeks(desk, "20240202", 5)
    candles = desk.day_step_process("d", intervals, "RB2405", ["close"], False, None, bar_count, False)
    assert len(candles) == rows and candles.index[-1] == pd.Timestamp("2024-02-02")
    assert [args for args, _ in platform.named("get_trade_days")] == [tuple(i[:2]) for i in intervals[:asked]]


def test_one_interval_one_candle(desk, platform):
    platform.state["bars"] = day_bars("2024-01-01", "2024-01-31")
    candles = desk.day_step_process("d", desk.get_mon_interval("20240131", 1), "RB2405", ["close"], False, None, 1,
                                    False)
    assert list(candles.index) == [pd.Timestamp("2024-01-31")]


def test_intervals_without_trading_days_or_bars_yield_no_candle(desk, platform, plain):
    # no trading day in the week of 2024-01-15; trading days but no bars in the week of 2024-01-22
    platform.state["bars"] = day_bars("2024-01-01", "2024-02-02", skip=[
        "2024-01-22", "2024-01-23", "2024-01-24", "2024-01-25", "2024-01-26"])
    platform.state["holidays"] = {"2024-01-15", "2024-01-16", "2024-01-17", "2024-01-18", "2024-01-19"}
    intervals = weeks(desk, "20240202", 5)
    candles = desk.day_step_process("d", intervals, "RB2405", ["close", "open", "vwap"], False, None, 5, False)
    assert list(candles.columns) == ["close", "open"]
    assert list(candles.index) == [pd.Timestamp(d) for d in ("2024-01-05", "2024-01-12", "2024-02-02")]
    pd.testing.assert_frame_equal(candles, plain("d", intervals, "RB2405", ["close", "open", "vwap"], False, None, 5,
                                                 False), check_exact=True)


@pytest.mark.parametrize("bar_count", [0, 1, 2, 3, 10])
@pytest.mark.parametrize("fields", [FIELDS, ["vwap"], None, ["close", "close", "high"]])
@pytest.mark.parametrize("securities", ["RB2405", ["RB2405", "RB2410", "RB2501"]])
def test_both_routes_agree(desk, platform, plain, bar_count, fields, securities):
    frames = {"RB2405": day_bars("2021-09-01", "2024-02-02", seed=1, integers=True),
              "RB2410": day_bars("2023-11-01", "2024-01-12", seed=2, skip=["2023-12-06"]),
              "RB2501": day_bars("2024-03-01", "2024-03-29", seed=3)}   # no bar in the span
    frames["RB2410"].iloc[3:9, 0:6] = np.nan
    platform.state["bars"] = frames if isinstance(securities, list) else frames["RB2405"]
    platform.state["holidays"] = {"2024-01-02", "2023-12-25"}
    for intervals in (weeks(desk, "20240202", 12), desk.get_mon_interval("20240202", 6)[::-1],
                      desk.get_yea_interval("20240202", 4)[::-1]):
        fast = desk.day_step_process("d", intervals, securities, fields, False, None, bar_count, False)
        slow = plain("d", intervals, securities, fields, False, None, bar_count, False)
        if isinstance(securities, list):
            assert list(fast) == list(slow) == securities
            for code in securities:
                pd.testing.assert_frame_equal(fast[code], slow[code], check_exact=True)
        else:
            pd.testing.assert_frame_equal(fast, slow, check_exact=True)


def test_securities_in_a_list(desk, platform):
    platform.state["bars"] = {"RB2405": day_bars("2024-01-01", "2024-02-02"),
                              "RB2410": day_bars("2024-03-01", "2024-03-29")}
    intervals = weeks(desk, "20240202", 3)
    candles = desk.day_step_process("week", intervals, ["RB2405", "RB2410"], ["close"], False, None, 3, False)
    assert list(candles) == ["RB2405", "RB2410"]
    assert len(candles["RB2405"]) == 3 and candles["RB2410"].shape == (0, 0)
    panel = desk.day_step_process("anything", intervals, ["RB2405", "RB2410"], ["close"], False, None, 3, True)
    assert list(panel.minor_axis) == ["RB2405", "RB2410"] and list(panel["close"]["RB2405"]) == list(
        candles["RB2405"]["close"])
    platform.state["holidays"] = {d.strftime("%Y-%m-%d") for d in pd.bdate_range("2024-01-01", "2024-02-02")}
    assert desk.day_step_process("d", intervals, ["RB2405", "RB2410"], ["close"], False, None, 3, False) == {}
    assert len(desk.day_step_process("d", intervals, ["RB2405", "RB2410"], ["close"], False, None, 3, True)) == 0


def test_one_security(desk, platform):
    platform.state["bars"] = day_bars("2024-03-01", "2024-03-29")
    intervals = weeks(desk, "20240202", 3)
    assert desk.day_step_process("d", intervals, "RB2405", ["close"], False, None, 3, False).shape == (0, 0)
    platform.state["bars"] = day_bars("2024-01-01", "2024-02-02")
    frame = desk.day_step_process("d", intervals, "RB2405", ["close"], False, None, 3, True)
    assert isinstance(frame, pd.DataFrame) and len(frame) == 3
    # candles without a column count as empty: each earlier interval replaces the one before
    bare = desk.day_step_process("d", intervals, "RB2405", ["vwap"], False, None, 3, False)
    assert bare.shape == (1, 0) and list(bare.index) == [pd.Timestamp("2024-01-19")]


def test_every_candle_field_without_a_field_list(desk, platform):
    frame = day_bars("2024-01-01", "2024-02-02").drop(columns=["settle"])
    platform.state["bars"] = frame
    candles = desk.day_step_process("d", weeks(desk, "20240202", 2), "RB2405", None, False, None, 2, False)
    assert list(candles.columns) == ["open", "close", "high", "low", "volume", "turnover", "open_interest"]
    assert platform.named("get_price")[0][0][4] is None


def test_failures(desk, platform):
    with pytest.raises(IndexError):
        desk.day_step_process("d", [], "RB2405", ["close"], False, None, 3, False)
    assert platform.calls == []
    platform.state["bars"] = day_bars("2024-01-01", "2024-02-02").drop(columns=["high"])
    with pytest.raises(KeyError):
        desk.day_step_process("d", weeks(desk, "20240202", 2), "RB2405", ["close", "high"], False, None, 2, False)
    with pytest.raises(TypeError):
        desk.day_step_process("d", weeks(desk, "20240202", 2), "RB2405", ["close"], False, None, 2)


def test_one_interval_folded(desk):
    rows = day_bars("2024-01-01", "2024-01-05")
    rows.iloc[1, rows.columns.get_loc("high")] = np.nan
    candle = desk.generate_pd_data(rows, ["low", "open", "vwap", "high", "volume", "low", "settle"])
    assert list(candle.columns) == ["low", "open", "high", "volume", "settle"]
    assert list(candle.index) == [pd.Timestamp("2024-01-05")]
    row = candle.iloc[0]
    assert row["open"] == rows["open"].iloc[0] and row["settle"] == rows["settle"].iloc[-1]
    assert row["high"] == np.nanmax(rows["high"]) and row["low"] == rows["low"].min()
    assert row["volume"] == rows["volume"].sum()
    assert desk.generate_pd_data(rows.iloc[:0], ["close"]).shape == (0, 0)
    assert list(desk.generate_pd_data(rows, None).columns) == ["open", "close", "high", "low", "volume", "turnover",
                                                               "settle", "open_interest"]
