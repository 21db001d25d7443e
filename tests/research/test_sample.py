"""The research calls of the README's main command, over the generated sample through the
real data source."""
import contextlib
import io

import pandas as pd

T = pd.Timestamp


def test_research_calls_over_the_sample(desk, research_calls):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        research_calls.main()
    text = out.getvalue()
    for expected in ("get_price_future: RB2510 over the last week of the bars, to 2025-06-30",
                     "belongs to the trading date 2025-06-30",
                     "get_candle_stick_future: RB2510 week and month candles",
                     "dominant RB2510, second RB2601, of RB2510, RB2601",
                     "2024-07-15  600000.SH            0.32         0.3             0.0",
                     "2024-10-15  000001.SZ            0.00         0.0             1.0",
                     "10008003.SH    07"):
        assert expected in text, expected


def test_candles_agree_with_the_day_bars(desk, feed):
    days = desk.get_price_future("RB2510", "20250301", "20250630", "1d", ["open", "high", "low", "close", "volume"])
    months = desk.get_candle_stick_future("RB2510", "20250630", "month", ["open", "high", "low", "close", "volume"],
                                          bar_count=4)
    assert list(months.index) == [T("2025-03-31"), T("2025-04-30"), T("2025-05-30"), T("2025-06-30")]
    expected = days.groupby(days.index.to_period("M")).agg(
        {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"})
    assert months.to_numpy().tolist() == expected.to_numpy().tolist()
    weeks = desk.get_candle_stick_future(["RB2510", "RB2601"], "20250630", "week", ["close"], bar_count=2)
    assert list(weeks["RB2601"].index) == [T("2025-06-27"), T("2025-06-30")]
    assert weeks["RB2510"]["close"].tolist() == [days.loc["2025-06-27", "close"], days.loc["2025-06-30", "close"]]


def test_minute_candles_of_the_sample(desk, sample):
    last = sample["days"][1]
    end = (last + pd.Timedelta("10:03:00")).strftime("%Y-%m-%d %H:%M:%S")
    candles = desk.get_candle_stick_future("RB2510", end, "5m", ["close", "volume"], bar_count=3)
    minutes = desk.get_price_future("RB2510", None, end, "1m", ["close", "volume"], bar_count=10)
    # two finished five-minute candles up to 10:00 and the newest minute, 10:03, as it is
    assert list(candles.index) == [last + pd.Timedelta(t) for t in ("09:55:00", "10:00:00", "10:03:00")]
    assert candles["volume"].iloc[1] == minutes.loc[last + pd.Timedelta("09:56:00"):last + pd.Timedelta("10:00:00"),
                                                    "volume"].sum()
    assert candles.iloc[-1].tolist() == minutes.iloc[-1].tolist()
