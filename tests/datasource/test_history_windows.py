"""The history loader's windows of stored day bars, against the stored rows filtered,
counted and adjusted step by step."""
import numpy as np
import pandas as pd
import pytest

T = pd.Timestamp
PRICES = ("open", "close", "high_limit")


def expected(store, order_book_id, end, bar_count, fields, skip, adjust, start=None, fq_date=None):
    bars = store.get_bars(order_book_id, end)
    names = store.fields
    rows = bars[(bars[:, 0] <= end) & (bars[:, 0] >= (start if start is not None else -np.inf))]
    if skip:
        rows = rows[rows[:, names.index("is_paused")] != 1]
    if bar_count:
        rows = rows[max(len(rows) - bar_count, 0):]
    columns = {f: rows[:, names.index(f)].copy() for f in fields}
    if adjust:
        factor = rows[:, names.index("factor")]
        if adjust == "post":
            scale = factor
        else:
            ref_rows = bars if fq_date is None else bars[bars[:, 0] <= fq_date]
            scale = factor / ref_rows[-1, names.index("factor")]
        for f in fields:
            if f in PRICES:
                columns[f] = columns[f] * scale
    return rows[:, 0].astype(np.int64), columns


@pytest.mark.parametrize("order_book_id, end, bar_count, skip, adjust, start, fq_date", [
    ("600519.SH", "2024-09-20", 20, True, "pre", None, None),        # over the suspension
    ("600519.SH", "2024-09-11", 5, True, None, None, None),          # ends inside it
    ("600519.SH", "2024-09-20", 0, True, "post", "2024-09-01", None),
    ("600000.SH", "2024-07-31", 30, True, "pre", None, "2024-07-12"),  # across the ex-date, to the day before
    ("600000.SH", "2024-07-31", 30, False, "pre", None, None),
    ("600000.SH", "2023-12-01", 20, True, "pre", None, None),        # before the first bar: empty
])
def test_windows(feed, order_book_id, end, bar_count, skip, adjust, start, fq_date):
    loader = feed._frequncy_loader["stock_d"]
    store = feed._frequncy_bars["stock_d"]
    fields = ["trade_date", "open", "close", "volume", "high_limit"]
    args = (T(end).value, bar_count, 1, fields, skip, adjust, None if start is None else T(start).value)
    for _ in range(2):                        # the second window is cut from what the first prepared
        answer = loader.history(order_book_id, *args, fq_date=None if fq_date is None else T(fq_date).value)
        index, columns = expected(store, order_book_id, T(end).value, bar_count, fields, skip, adjust,
                                  None if start is None else T(start).value,
                                  None if fq_date is None else T(fq_date).value)
        assert answer["index"].dtype == np.int64 and np.array_equal(answer["index"], index)
        assert list(answer["data"]) == fields and answer["data"]["trade_date"] is answer["index"]
        for field in fields[1:]:
            assert np.array_equal(answer["data"][field], columns[field]), field
            answer["data"][field][:] = -1.0     # the caller's own arrays: a later window is not touched


@pytest.mark.parametrize("end, bar_count", [
    ("2024-07-31", 30), ("2024-07-31", 0), ("2024-07-31", None), ("2024-07-31", 10 ** 6),
    ("2024-07-31 09:30", 3),        # between two bars
    ("2023-12-01", 20),             # before the first bar: empty
    (None, 4),                      # no end: up to the last bar
])
def test_windows_of_the_stored_bars_of_several_fields(feed, end, bar_count):
    loader = feed._frequncy_loader["stock_d"]
    store = feed._frequncy_bars["stock_d"]
    fields = ["trade_date", "open", "close", "volume"]
    end_ns = pd.NaT.value if end is None else T(end).value
    stock = feed.instrument_dict["600000.SH"]
    whole = store.get_bars("600000.SH", 0)
    index, columns = expected(store, "600000.SH", int(whole[-1, 0]) if end is None else end_ns, bar_count, fields,
                              False, None)
    answers = [loader.history("600000.SH", end_ns, bar_count, 1, fields) for _ in range(2)]
    answers += [loader.history("600000.SH", end_ns, bar_count, 1, fields, False, None, None, pd.NaT.value, True)]
    answers += [feed.history_bars(stock, bar_count, "1d", fields, None if end is None else T(end)) for _ in range(2)]
    for answer in answers:                    # the first call reads the arrays, the later ones reuse them
        assert np.array_equal(answer["index"], index) and answer["index"].dtype == np.int64
        assert list(answer["data"]) == fields and answer["data"]["trade_date"] is answer["index"]
        for field in fields[1:]:
            assert np.array_equal(answer["data"][field], columns[field]), field
