# Stand-in for the outside module `orvana.mod.stock.data.history_loader`: history windows over a bar store.
"""Windows of bars from one bar store, as the data source hands them out.

`history` answers {"index": bar times (int64 nanoseconds), "data": {field: column}}, the
columns in the order of the requested fields, the time field as int64 nanoseconds and
every other field as float64. The arrays may be read-only views of the store's arrays.

The window ends at `dt` (inclusive; None or the not-a-time integer: the last stored bar)
and starts at `start_dt` (inclusive) when one is given; `bar_count`, when it is not 0 or
None, keeps the last that many bars. `skip_suspended` drops the bars flagged "is_paused".
A `step` above 1 merges that many stored bars into one: within each calendar day for
minute bars (09:31 to 09:35 make the 09:35 bar), counted back from the last bar for day
bars. `adjust_type` "pre" scales prices to the adjustment factor of the bar at `fq_date`
(the last stored bar when none is given), "post" to the factor itself; stores without a
"factor" field are not adjusted.

The stored bars an instrument's windows are cut from (without its suspended bars, with
its prices adjusted to one reference) are made once per instrument, field and kind of
window and kept with the loader; every window is then a search and a copy of a slice.
"""
from array import array
from bisect import bisect_left, bisect_right

import numpy as np
import pandas as pd

from orvana.mod.quillon.data._dayslots import next_divider_idx

NAT = np.iinfo(np.int64).min
DAY_NS = 86400 * 10 ** 9
PRICE_FIELDS = {"open", "high", "low", "close", "high_limit", "low_limit", "avg_price", "prev_close", "settle",
                "prev_settle"}
FIRST_FIELDS = {"open", "prev_close", "prev_settle"}
_CUT_ADJUSTMENTS = (None, "none", "pre", "post")
SUM_FIELDS = {"volume", "turnover", "out_size", "in_size", "deal_cnt", "pos_change", "volume_num"}


def _bound(value):
    """A window bound as nanoseconds, or None when there is none."""
    if type(value) is int:
        return None if value == NAT else value
    if value is None:
        return None
    ns = int(value) if isinstance(value, np.integer) else pd.Timestamp(value).value
    return None if ns == NAT else ns


def _count_before(times, ns, side):
    """np.searchsorted(times, ns, side) for a time in nanoseconds, by the platform's
    bar-boundary search where the times are an int64 array (the store's)."""
    try:
        return next_divider_idx(times, ns if side == "right" else ns - 1)
    except (TypeError, ValueError):
        return int(np.searchsorted(times, ns, side))


class HistoryLoader(object):
    def __init__(self, store, dividends):
        self._store = store
        self._dividends = dividends
        self._positions = {f: k for k, f in enumerate(store.fields)}
        self._time_field = store.fields[:1]
        self._plans = {}
        self._arrays = {}       # order book id -> (bars, bar times): the store reads each table once and keeps it
        self._prepared = {}     # (order book id, skip, adjust type, reference row) -> _Prepared
        self._windows = {}      # (order book id, field, skip_suspended, adjust_type) -> (_Prepared, field, column)

    def _columns(self, fields):
        """[(field, column position)] of a field list (None: every field), kept per list."""
        key = tuple(self._store.fields if fields is None else [fields] if isinstance(fields, str) else fields)
        plan = self._plans.get(key)
        if plan is None:
            unknown = [f for f in key if f not in self._positions]
            if unknown:
                raise KeyError("unknown fields {} (the store has {})".format(unknown, self._store.fields))
            plan = self._plans[key] = [(f, self._positions[f]) for f in key]
        return plan

    def history(self, order_book_id, dt, bar_count, step, fields, skip_suspended=False, adjust_type=None,
                start_dt=None, fq_date=None, include_now=False):
        # The strategy's usual question, one field up to a time as many bars back, is a
        # bisection and two copies once the instrument's window source is made.
        if type(fields) is list and len(fields) == 1 and type(dt) is int and start_dt is None and fq_date is None \
                and (step == 1 or step is None) and (bar_count is None or type(bar_count) is int):
            key = (order_book_id, fields[0], skip_suspended, adjust_type)
            window = self._windows.get(key)
            if window is None:
                answer = self._history(order_book_id, dt, bar_count, step, fields, skip_suspended, adjust_type, None,
                                       None, include_now, key)
                return answer
            prepared, field, k = window
            stop = bisect_right(prepared.time_list, dt) if dt != NAT else len(prepared.time_list)
            first = stop - bar_count if bar_count and bar_count < stop else 0
            index = prepared.times[first:stop].copy()
            return {"index": index, "data": {field: index if k == 0 else prepared.columns[k][first:stop].copy()}}
        # Several fields up to a time, of the stored bars themselves: read-only views of the
        # store's arrays, once the field list and the instrument's arrays are known.
        if not skip_suspended and adjust_type is None and type(dt) is int and start_dt is None \
                and (step == 1 or step is None) and type(fields) is list:
            plan = self._plans.get(tuple(fields))
            arrays = self._arrays.get(order_book_id)
            if plan is not None and arrays is not None and (bar_count is None or type(bar_count) is int):
                bars, times = arrays
                if dt == NAT:
                    stop = len(times)
                else:
                    try:
                        stop = next_divider_idx(times, dt)
                    except (TypeError, ValueError):
                        stop = int(np.searchsorted(times, dt, "right"))
                first = stop - bar_count if bar_count else 0
                first = 0 if first < 0 else stop if first > stop else first
                index = times[first:stop]
                data = {}
                for field, k in plan:
                    data[field] = index if k == 0 else bars[first:stop, k]
                return {"index": index, "data": data}
        return self._history(order_book_id, dt, bar_count, step, fields, skip_suspended, adjust_type, start_dt,
                             fq_date, include_now)

    def _history(self, order_book_id, dt, bar_count, step, fields, skip_suspended, adjust_type, start_dt, fq_date,
                 include_now, window_key=None):
        plan = self._plans.get(tuple(fields)) if type(fields) is list else None
        if plan is None:
            plan = self._columns(fields)
        arrays = self._arrays.get(order_book_id)
        if arrays is None:
            arrays = self._arrays[order_book_id] = (
                self._store.get_bars(order_book_id, dt),
                self._store.get_bars(order_book_id, dt, self._time_field))     # kept by the store, contiguous
        bars, times = arrays
        end = dt if type(dt) is int and dt != NAT else _bound(dt)
        start = None if start_dt is None else _bound(start_dt)
        step_one = step is None or (step if type(step) is int else int(step)) <= 1
        if step_one and adjust_type in _CUT_ADJUSTMENTS and (
                adjust_type in ("pre", "post") or (skip_suspended and "is_paused" in self._positions)):
            return self._cut(order_book_id, bars, plan, start, end, bar_count, skip_suspended, adjust_type, fq_date,
                             window_key)
        stop = len(times) if end is None else _count_before(times, end, "right")
        first = 0 if start is None else _count_before(times, start, "left")
        if not (skip_suspended and "is_paused" in self._positions) and step_one \
                and (adjust_type is None or adjust_type == "none"):
            # a window of the stored bars: read-only views of the store's arrays
            if bar_count:
                last = stop - (bar_count if type(bar_count) is int else int(bar_count))
                if last > first:
                    first = last
            if first > stop:
                first = stop
            index = times[first:stop]
            data = {}
            for field, k in plan:
                data[field] = index if k == 0 else bars[first:stop, k]
            return {"index": index, "data": data}
        rows = bars[first:max(first, stop)]
        if skip_suspended and "is_paused" in self._positions:
            rows = rows[rows[:, self._positions["is_paused"]] != 1]
        if step is not None and int(step) > 1:
            rows = self._merge(rows, int(step))
        if bar_count:
            rows = rows[max(len(rows) - int(bar_count), 0):]
        if adjust_type not in (None, "none") and "factor" in self._positions:
            rows = self._adjust(rows, bars, adjust_type, fq_date)
        index = rows[:, 0].astype(np.int64)
        data = {}
        for field, k in plan:
            data[field] = index if k == 0 else rows[:, k]
        return {"index": index, "data": data}

    def _cut(self, order_book_id, bars, plan, start, end, bar_count, skip_suspended, adjust_type, fq_date,
             window_key=None):
        """The window of the general path without a step: the same rows and values as
        filtering, counting and adjusting the stored rows of [start, end] would give.
        With `window_key` (a one-field question without a start or reference date), the
        window's source is kept for the next such question."""
        skip = bool(skip_suspended and "is_paused" in self._positions)
        adjust = adjust_type not in (None, "none") and "factor" in self._positions
        ref_stop = None
        if adjust and adjust_type == "pre":
            ref_at = None if fq_date is None else _bound(fq_date)
            ref_stop = len(bars) if ref_at is None else int(bars[:, 0].searchsorted(ref_at, side="right"))
        key = (order_book_id, skip, adjust_type if adjust else None, ref_stop)
        prepared = self._prepared.get(key)
        if prepared is None or prepared.bars is not bars:
            if len(self._prepared) >= 4096:
                self._prepared.clear()
            prepared = self._prepared[key] = _Prepared(self, bars, skip, adjust_type if adjust else None, ref_stop)
        times = prepared.time_list
        stop = len(times) if end is None else bisect_right(times, end)
        first = 0 if start is None else bisect_left(times, start)
        first = min(first, stop)
        if bar_count:
            first = max(first, stop - int(bar_count))
        index = prepared.times[first:stop].copy()
        data = {}
        columns = prepared.columns
        for field, k in plan:
            if k == 0:
                data[field] = index
            else:
                column = columns.get(k)
                if column is None:
                    column = prepared.column(k)
                data[field] = column[first:stop].copy()
        if window_key is not None:
            if len(self._windows) >= 4096:
                self._windows.clear()
            self._windows[window_key] = (prepared, plan[0][0], plan[0][1])
        return {"index": index, "data": data}

    def _merge(self, rows, step):
        if not len(rows):
            return rows
        if not getattr(self._store, "_daily", False):
            day = rows[:, 0] // DAY_NS
            new_day = np.flatnonzero(np.diff(day)) + 1
            day_starts = np.concatenate(([0], new_day))
            day_ends = np.concatenate((new_day, [len(rows)]))
            starts = np.concatenate([np.arange(s, e, step) for s, e in zip(day_starts, day_ends)])
        else:
            starts = np.arange(len(rows) % step, len(rows), step)
            if len(rows) % step:
                starts = np.concatenate(([0], starts))
        ends = np.concatenate((starts[1:], [len(rows)])) - 1
        merged = rows[ends].copy()
        for k, field in enumerate(self._store.fields):
            column = rows[:, k]
            if field in FIRST_FIELDS:
                merged[:, k] = column[starts]
            elif field == "high":
                merged[:, k] = np.maximum.reduceat(column, starts)
            elif field == "low":
                merged[:, k] = np.minimum.reduceat(column, starts)
            elif field in SUM_FIELDS:
                merged[:, k] = np.add.reduceat(column, starts)
        return merged

    def _adjust(self, rows, bars, adjust_type, fq_date):
        names = self._store.fields
        factor = rows[:, names.index("factor")]
        if adjust_type == "post":
            scale = factor
        elif adjust_type == "pre":
            ref_at = _bound(fq_date)
            stop = len(bars) if ref_at is None else int(bars[:, 0].searchsorted(ref_at, side="right"))
            ref = bars[stop - 1, names.index("factor")] if stop else 1.0
            scale = factor / ref
        else:
            raise ValueError("unknown adjust_type {!r}: use None, 'pre' or 'post'".format(adjust_type))
        adjusted = rows.copy()
        for k, field in enumerate(names):
            if field in PRICE_FIELDS:
                adjusted[:, k] = rows[:, k] * scale
        return adjusted


class _Prepared(object):
    """One instrument's stored bars as its windows are cut from them: without the suspended
    bars (`skip`), with the prices scaled ("pre": to the factor of the row before
    `ref_stop`, "post": to the factor itself); columns are made on first use."""

    def __init__(self, loader, bars, skip, adjust_type, ref_stop):
        self.bars = bars
        self._loader = loader
        self._keep = None
        if skip:
            self._keep = np.flatnonzero(bars[:, loader._positions["is_paused"]] != 1)
        rows_times = bars[:, 0] if self._keep is None else bars[self._keep, 0]
        self.times = rows_times.astype(np.int64)
        self.time_list = array("q", self.times.tobytes())     # for bisection, without boxing every time
        self._scale = None
        if adjust_type is not None:
            names = loader._store.fields
            factor = bars[:, names.index("factor")]
            if self._keep is not None:
                factor = factor[self._keep]
            if adjust_type == "post":
                self._scale = factor
            else:
                ref = bars[ref_stop - 1, names.index("factor")] if ref_stop else 1.0
                self._scale = factor / ref
        self.columns = {}       # column position -> the column, made on first use

    def column(self, k):
        column = self.columns.get(k)
        if column is None:
            column = self.bars[:, k] if self._keep is None else self.bars[self._keep, k]
            if self._scale is not None and self._loader._store.fields[k] in PRICE_FIELDS:
                column = column * self._scale
            column = self.columns[k] = np.ascontiguousarray(column)
        return column
