"""The research module's heavy paths against the plain pandas or Python way.

Run: .venv/bin/python bench/bench_studydesk.py
Times are CPU time of this process (best of three), so other work on the machine does not count.

1. `day_step_process`: week and month candles over ten years of day bars of 20 contracts
   (every interval, no cap), against pandas `resample` with the same folding rules on the
   same frames. The platform's `get_price` answers the frames from memory and
   `get_trade_days` searches a weekday calendar, so both sides read the same bars.
2. `operate_index` on a 100,000-row frame of five-minute bars labelled at ..4 and ..9
   minutes, against the per-row algorithm written in Python (a time stamp and its text
   per row, then the forward-filling reindex), with the same rules.
3. `get_wek_interval` and `get_mon_interval` with n 5,000, against the same rules written
   with the date-time module.
4. `get_price_future` with "calendar_date" over 50,000 minute bars of a futures contract of
   the sample, against the same history window with the column made by `iterrows` and the
   same per-row `get_trading_date` call.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no idle BLAS threads competing for the cores

import datetime  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from benchlib import best_time  # noqa: E402

RULES = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum", "turnover": "sum",
         "settle": "last", "open_interest": "last"}
FIELDS = list(RULES)


def load_generator():
    import importlib.util
    path = os.path.join(HERE, os.pardir, "examples", "make_sample_data.py")
    module_spec = importlib.util.spec_from_file_location("make_sample_data", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def row(case, ours, theirs, baseline):
    print("  {:<58} {:>9.1f} {:>9.1f} {:>7.1f}x  (vs {})".format(case, ours * 1e3, theirs * 1e3, theirs / ours,
                                                                 baseline))


# ---- 1. day-step candles ------------------------------------------------------------------------------

def day_frames(count, first, last):
    days = pd.bdate_range(first, last)
    rng = np.random.default_rng(3)
    frames = {}
    for k in range(count):
        close = 3000 * np.exp(np.cumsum(rng.normal(0, 0.01, len(days))))
        frames["C%02d" % k] = pd.DataFrame({
            "open": close * (1 + rng.normal(0, 0.002, len(days))), "high": close * 1.01, "low": close * 0.99,
            "close": close, "volume": rng.integers(1000, 100000, len(days)).astype(float),
            "turnover": rng.random(len(days)) * 1e9, "settle": close * 1.001, "open_interest": rng.random(len(days))},
            index=days)
    return frames


def resampled(frames, rule):
    return {code: frame.resample(rule).agg(RULES).dropna(how="all") for code, frame in frames.items()}


def bench_day_steps(studydesk):
    frames = day_frames(20, "2015-01-01", "2024-12-31")
    calendar = pd.bdate_range("2015-01-01", "2024-12-31")
    studydesk.get_price = lambda *args, **kwargs: frames
    studydesk.get_trade_days = lambda start, end: calendar[calendar.searchsorted(pd.Timestamp(start)):
                                                           calendar.searchsorted(pd.Timestamp(end), "right")]
    codes = list(frames)
    for word, intervals, rule in (("week", studydesk.get_wek_interval("20241231", 523), "W-SUN"),
                                  ("month", studydesk.get_mon_interval("20241231", 120), "ME")):
        latest_first = intervals[::-1]
        ours = studydesk.day_step_process("d", latest_first, codes, FIELDS, False, None, len(intervals), False)
        theirs = resampled(frames, rule)
        for code in codes:
            assert len(ours[code]) == len(theirs[code]) == len(intervals), word
            assert np.allclose(ours[code].to_numpy(), theirs[code][FIELDS].to_numpy(), rtol=1e-12), word
        t_ours = best_time(studydesk.day_step_process, "d", latest_first, codes, FIELDS, False, None, len(intervals),
                           False)
        t_theirs = best_time(resampled, frames, rule)
        row("day_step_process, {} candles, 20 x 2,609 day bars".format(word), t_ours, t_theirs, "pandas resample")


# ---- 2. relabelling ---------------------------------------------------------------------------------------

def five_minute_frame(rows):
    clocks = [pd.Timedelta(hours=9, minutes=34 + 5 * k) for k in range(24)]
    clocks += [pd.Timedelta(hours=13, minutes=4 + 5 * k) for k in range(24)]
    days = pd.bdate_range("2015-01-05", periods=rows // len(clocks) + 1)
    times = (days.values[:, None] + np.array(clocks, dtype="timedelta64[ns]")[None, :]).ravel()[:rows]
    rng = np.random.default_rng(4)
    return pd.DataFrame({"open": rng.random(rows), "close": rng.random(rows), "volume": rng.random(rows)},
                        index=pd.DatetimeIndex(times))


def relabel_in_python(result_frame, end_dt, oneminute=False):
    """The per-row algorithm: a Timestamp and its text for each row."""
    end = pd.Timestamp(end_dt)
    ends_at_1459 = end.hour == 14 and end.minute == 59
    values = result_frame.index.values
    labels = []
    for p, v in enumerate(values):
        t = pd.Timestamp(v)
        last = p == len(values) - 1
        if not oneminute:
            if not last and str(t.minute)[-1] in ("9", "4"):
                if t.hour == 14 and t.minute == 59:
                    new = pd.Timestamp(t.strftime("%Y-%m-%d 15:00:00"))
                elif t.hour == 11 and t.minute == 29:
                    new = pd.Timestamp(t.strftime("%Y-%m-%d 11:30:00"))
                else:
                    new = pd.Timestamp(t.to_pydatetime() + datetime.timedelta(minutes=1))
                if new < pd.Timestamp(values[p + 1]):
                    v = np.datetime64(new)
            elif last and t.hour == 14 and t.minute == 59 and not ends_at_1459:
                v = np.datetime64(pd.Timestamp(t.strftime("%Y-%m-%d 15:00:00")))
        labels.append(v)
    return result_frame.reindex(labels, method="pad")


def bench_relabel(studydesk):
    frame = five_minute_frame(100_000)
    end = "2030-01-01 15:00:00"
    assert studydesk.operate_index(frame, end).equals(relabel_in_python(frame, end))
    t_ours = best_time(studydesk.operate_index, frame, end)
    t_theirs = best_time(relabel_in_python, frame, end)
    row("operate_index, 100,000 five-minute bars", t_ours, t_theirs, "per-row Python")


# ---- 3. calendar intervals ----------------------------------------------------------------------------------

def interval(first, last):
    start = datetime.datetime(first.year, first.month, first.day, 0, 0, 0)
    end = datetime.datetime(last.year, last.month, last.day, 23, 59, 59)
    return start.strftime("%Y-%m-%d %H:%M:%S"), end.strftime("%Y-%m-%d %H:%M:%S"), (end - start).days


def weeks_in_python(dtstr, n):
    day = datetime.datetime.strptime(dtstr[:8], "%Y%m%d")
    w = day.isoweekday()
    out = []
    for k in range(n - 2, -1, -1):
        last = day - datetime.timedelta(days=w + 7 * k)
        out.append(interval(last - datetime.timedelta(days=6), last))
    out.append(interval(day - datetime.timedelta(days=w - 1), day))
    return out


def months_in_python(dtstr, n):
    day = datetime.datetime.strptime(dtstr[:8], "%Y%m%d")
    out = []
    for k in range(n - 2, -1, -1):
        x = day.month - k
        if x <= 1:
            q = (abs(x) + 1) // 12
            month, year = x + 11 + 12 * q, day.year - (q + 1)
        else:
            month, year = x - 1, day.year
        leap = year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)
        last = 30 if month in (4, 6, 9, 11) else (29 if leap else 28) if month == 2 else 31
        out.append(interval(datetime.date(year, month, 1), datetime.date(year, month, last)))
    out.append(interval(day.replace(day=1), day))
    return out


def bench_intervals(studydesk):
    for name, ours, theirs in (("get_wek_interval", studydesk.get_wek_interval, weeks_in_python),
                               ("get_mon_interval", studydesk.get_mon_interval, months_in_python)):
        assert ours("20180115", 5000) == theirs("20180115", 5000), name
        row("{}, n 5,000".format(name), best_time(ours, "20180115", 5000), best_time(theirs, "20180115", 5000),
            "the rules in Python")


# ---- 4. calendar dates ---------------------------------------------------------------------------------------

def calendar_dates_by_rows(feed, code, end, count):
    frame = feed.history_window(code, end, count, "1m", ["trade_date", "close"], False, None, None)
    frame["calendar_date"] = [feed.get_trading_date(pd.Timestamp(np.datetime64(int(bar["trade_date"]), "ns")))
                              for _, bar in frame.iterrows()]
    del frame["trade_date"]
    return frame


def bench_calendar_dates(studydesk, feed, last_day):
    end = last_day + pd.Timedelta(hours=15)
    ours = studydesk.get_price_future("RB2510", None, end, "1m", ["close", "calendar_date"], bar_count=50_000)
    theirs = calendar_dates_by_rows(feed, "RB2510", end.value, 50_000)
    assert len(ours) == 50_000 and ours.equals(theirs)
    t_ours = best_time(studydesk.get_price_future, "RB2510", None, end, "1m", ["close", "calendar_date"], False, None,
                       50_000)
    t_theirs = best_time(calendar_dates_by_rows, feed, "RB2510", end.value, 50_000)
    row("get_price_future with calendar_date, 50,000 minute bars", t_ours, t_theirs, "iterrows")


def main():
    with tempfile.TemporaryDirectory(prefix="orvana-bench-") as root:
        print("writing sample data with 150 days of minute bars to", root)
        summary = load_generator().make_sample_data(root, minute_days=150, tick_days=0)
        from orvana.mod.quillon import setting
        setting.INFO_PATH = os.path.join(root, "qlcore")
        from orvana.mod.stock import studydesk
        from orvana.mod.stock.data.swiftfeed import Swiftfeed
        print("  {:<58} {:>9} {:>9} {:>8}".format("case", "ours ms", "base ms", "ratio"))
        bench_calendar_dates(studydesk, Swiftfeed(), summary["days"][1])
        bench_day_steps(studydesk)
        bench_relabel(studydesk)
        bench_intervals(studydesk)


if __name__ == "__main__":
    main()
