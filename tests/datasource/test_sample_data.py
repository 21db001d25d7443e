"""The sample-data generator: deterministic, plausible, in the stores' formats; and the
research example that the README's main command runs over it."""
import contextlib
import io
import os

import bcolz
import numpy as np
import pandas as pd
import pytest

from orvana.mod.quillon.utils.colshelf import Colshelf


def tables(stock_dir):
    """Every table below a store directory: relative path -> its rows."""
    found = {}
    for dirpath, dirnames, _ in os.walk(stock_dir):
        for name in list(dirnames):
            path = os.path.join(dirpath, name)
            if os.path.exists(os.path.join(path, "meta")) or os.path.exists(os.path.join(path, "__rootdirs__")):
                found[os.path.relpath(path, stock_dir)] = bcolz.open(path, mode="r")[:]
                dirnames.remove(name)
    return found


def test_same_seed_same_data(generator, tmp_path):
    made = []
    for run, seed in (("a", 3), ("b", 3), ("c", 4)):
        root = str(tmp_path / run)
        generator.make_sample_data(root, seed=seed, start="2025-06-02", end="2025-06-30", minute_days=2, tick_days=1)
        made.append(tables(os.path.join(root, "qlcore", "stock")))
    first, again, other = made
    assert sorted(first) == sorted(again) and len(first) > 40
    for name in first:
        assert first[name].tobytes() == again[name].tobytes(), name
    assert first["daily/600000.SH"].tobytes() != other["daily/600000.SH"].tobytes()
    with open(os.path.join(str(tmp_path / "a"), "qlcore", "stock", "instruments.pk"), "rb") as a, \
            open(os.path.join(str(tmp_path / "b"), "qlcore", "stock", "instruments.pk"), "rb") as b:
        assert a.read() == b.read()


def test_bars_are_plausible(sample, stored, feed):
    calendar = feed.get_trading_calendar()
    for dataset, symbol in [("daily", "600000.SH"), ("daily", "300750.SZ"), ("daily_fund", "159915.SZ"),
                            ("daily_futures", "RB2510")]:
        fields, rows = stored(dataset, symbol)
        day = pd.DataFrame(rows, columns=fields)
        assert pd.to_datetime(day["trade_date"].astype(np.int64)).isin(calendar).all()
        live = day[day["is_paused"] != 1] if "is_paused" in day else day
        assert (live["low"] >= live["low_limit"] - 1e-9).all() and (live["high"] <= live["high_limit"] + 1e-9).all()
        assert (live["high"] >= live[["open", "close"]].max(axis=1)).all()
        assert (live["low"] <= live[["open", "close"]].min(axis=1)).all()
        if dataset != "daily_futures":
            # limits of 10% (20% on the growth board), 5% while under special treatment
            span = (day["high_limit"] / day["prev_close"] - 1).round(2)
            assert set(span) <= {0.05, 0.1, 0.2}
    fields, rows = stored("daily", "600000.SH")
    day = pd.DataFrame(rows, columns=fields).set_index(pd.to_datetime(rows[:, 0].astype(np.int64)))
    ex = day.loc["2024-07-15"]
    assert ex["prev_close"] == pytest.approx((day.loc["2024-07-12", "close"] - 0.32) / 1.3, abs=0.006)
    assert day["factor"].iloc[0] == 1.0 and ex["factor"] > 1.3
    # one dominant contract a day, and it trades the most
    flags = {}
    for contract in ("RB2405", "RB2410", "RB2501", "RB2505", "RB2510", "RB2601"):
        fields, rows = stored("daily_futures", contract)
        for row in rows:
            flags.setdefault(int(row[0]), []).append((row[fields.index("main_contract")], row[fields.index("volume")]))
    for day_flags in flags.values():
        assert sum(f for f, _ in day_flags) == 1
        assert max(day_flags, key=lambda x: x[1])[0] == 1


def test_minutes_and_ticks_match_the_days(sample, stored):
    fields, days = stored("daily", "600519.SH")
    day = dict(zip(fields, days[-1]))
    fields, minutes = stored("minute", "600519.SH")
    last = minutes[minutes[:, 0] >= day["trade_date"]]
    assert len(last) == 240
    assert last[0, fields.index("open")] == day["open"] and last[-1, fields.index("close")] == day["close"]
    assert last[:, fields.index("volume")].sum() == day["volume"]
    fields, ticks = stored("tick", "600519.SH")
    today = ticks[ticks[:, 0] >= day["trade_date"]]
    assert today[-1, fields.index("current")] == day["close"] and today[-1, fields.index("volume")] == day["volume"]
    assert fields == list(Colshelf.name_config["tick"]["fields"]) and ticks.shape[1] == 53


def test_research_example_runs_over_the_sample(feed, research_example):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        research_example.main()
    text = out.getvalue()
    for expected in ("5343 trading days from 2005-01-04 to 2026-12-31",
                     "the trading date before 2024-10-08 is 2024-09-30",
                     "belongs to the trading date 2024-10-08",
                     "Benchmark 000300.SH: the last 10 day bars",
                     "ex-date 2024-07-15: cash 0.32 and 0.3 bonus shares per share; share ratio 1.3",
                     "share ratio 2.0", "2024-09-10  suspended", "symbol RB, name 螺纹钢", "*dominant*"):
        assert expected in text, expected
