"""The trade-log reader and the profit statistics over it."""
import datetime
import json

import pandas as pd
import pytest

from orvana.mod.realtime.realtime import realtime_trade


def write_lines(path, lines):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join((json.dumps(line) if isinstance(line, dict) else line) + "\n" for line in lines))


@pytest.fixture
def strategy(user):
    got = realtime_trade("STOCK", "DAILY", True, name="ma", source_code="", capital_base=10000, benchmark=None)
    got.log_file = user / "persist" / "ma" / "trade_logs"
    return got


def row(dt, code="000001.XSHE", amount=100, value=1000.0, **extra):
    record = {"symbol_ty": "CUSTOM", "dt": dt, "order_id": 1, "asset_code": code, "trade_price": 10.0,
              "commissions": 5.0, "trade_amount": amount, "trade_value": value,
              "operation_type": "BUY" if amount > 0 else "SALE", "cost": None if amount > 0 else 1.1}
    record.update(extra)
    return record


def times(rows):
    return [str(r["dt"]) for r in rows]


def test_rows_come_back_in_time_order_and_equal_times_in_file_order(strategy):
    write_lines(strategy.log_file, [row("2024-03-15 09:31:00", order_id=1), row("2024-03-14 15:00:00", order_id=2),
                                    row("2024-03-15 09:31:00", order_id=3), row("2024-03-15T09:30:00", order_id=4)])
    rows = strategy.get_tradelogs()
    assert [r["order_id"] for r in rows] == [2, 4, 1, 3]
    assert all(type(r["dt"]) is pd.Timestamp for r in rows)
    assert list(rows[0]) == list(row("x"))
    assert rows[0] == dict(row("2024-03-14 15:00:00", order_id=2), dt=pd.Timestamp("2024-03-14 15:00"))


@pytest.mark.parametrize("text", ["2024-03-15 09:31:00", "2024-03-15", "2024-03-15 09:31", "2024-03-15T09:31:00.5",
                                  "2024-03-15 09:31:00.123456", "2024-03-15 09:31:00.123456789", "2024-03-15T09:31:00Z",
                                  "15 Mar 2024 09:31", "2024-3-15 9:31", "2300-01-01 09:31:00"])
def test_times_read_as_the_timestamp_constructor_reads_them(strategy, text):
    write_lines(strategy.log_file, [row(text)])
    (got,) = strategy.get_tradelogs()
    expected = pd.Timestamp(text)
    assert got["dt"] == expected and got["dt"].unit == expected.unit and got["dt"].tz == expected.tz


def test_times_beyond_the_nanosecond_range_are_ordered_and_bounded_too(strategy):
    write_lines(strategy.log_file, [row("2300-01-01 09:31:00"), row("2024-03-15 09:31:00"), row("1500-01-01")])
    assert times(strategy.get_tradelogs()) == ["1500-01-01 00:00:00", "2024-03-15 09:31:00", "2300-01-01 09:31:00"]
    assert times(strategy.get_tradelogs("2024-01-01", "2299-01-01")) == ["2024-03-15 09:31:00"]


def test_values_read_as_json_reads_them(strategy):
    lines = ['{"dt": "2024-03-15", "a": -0, "b": 1e3, "c": 0.1, "d": 12345678901234567890, "e": true, "f": null,'
             ' "g": "x\\"y\\\\z\\n", "h": "\\u5747", "i": [1, {"j": 2}], "k": NaN, "l": "均线", "a": 5}']
    write_lines(strategy.log_file, lines)
    (got,) = strategy.get_tradelogs()
    expected = json.loads(lines[0])
    expected["dt"] = pd.Timestamp("2024-03-15")
    assert repr(got) == repr(expected)


@pytest.mark.parametrize("start, end, kept", [
    ("2024-03-14 15:00", None, [1, 2, 3]),                     # a row at a bound is kept
    (None, "2024-03-15 09:31", [0, 1, 2]),
    (None, datetime.date(2024, 3, 15), [0, 1]),               # a date is midnight of that date
    ("2024-03-14 15:00", pd.Timestamp("2024-03-15 09:30"), [1]),
    ("", 0, [0, 1, 2, 3]),                                      # false values are no bound
])
def test_bounds(strategy, start, end, kept):
    texts = ["2024-03-14 09:31:00", "2024-03-14 15:00:00", "2024-03-15 09:31:00", "2024-03-15 15:00:00"]
    write_lines(strategy.log_file, [row(t, order_id=i) for i, t in enumerate(texts)])
    assert [r["order_id"] for r in strategy.get_tradelogs(start, end)] == kept


def test_bounds_with_a_zone_compare_as_timestamps_do(strategy):
    write_lines(strategy.log_file, [row("2024-03-15 09:31:00+08:00"), row("2024-03-15 10:31:00+08:00")])
    got = strategy.get_tradelogs(start_time="2024-03-15 02:00:00+00:00")
    assert times(got) == ["2024-03-15 10:31:00+08:00"]
    write_lines(strategy.log_file, [row("2024-03-15 09:31:00")])
    with pytest.raises(TypeError):
        strategy.get_tradelogs(start_time="2024-03-15 02:00:00+00:00")


def test_a_strategy_without_fills_has_no_rows(strategy):
    assert not strategy.log_file.exists()
    assert strategy.get_tradelogs() == []
    proxy = strategy.calcu_symbol_profit()
    assert len(proxy._data) == 0 and proxy.capital_asset == 10000


@pytest.mark.parametrize("tail", ["\n", "\n\n", "\n  \n", '\n{"dt": "2024-03-15 10:', '\n{"symbol_ty": "CUSTOM", "dt'])
def test_a_torn_or_blank_end_of_file_is_left_out(strategy, tail):
    text = "\n".join(json.dumps(row(t)) for t in ["2024-03-15 09:31:00", "2024-03-15 09:32:00"]) + tail
    strategy.log_file.write_text(text)
    assert times(strategy.get_tradelogs()) == ["2024-03-15 09:31:00", "2024-03-15 09:32:00"]
    assert len(strategy.calcu_symbol_profit()._data) == 2


def test_a_last_row_without_its_line_break_is_read(strategy):
    strategy.log_file.write_text(json.dumps(row("2024-03-15 09:31:00")))
    assert len(strategy.get_tradelogs()) == 1


@pytest.mark.parametrize("lines, error", [
    (['{"dt": "2024-03-15"}', "", '{"dt": "2024-03-16"}'], json.JSONDecodeError),    # a blank line between rows
    (['{"dt": "2024-03-15"', '{"dt": "2024-03-16"}'], json.JSONDecodeError),         # a broken row before the last
    (['{"dt": "2024-03-15"}', '{"dt": "2024-03-16"'], json.JSONDecodeError),        # a whole last line that is broken
    (['{"asset_code": "A"}'], KeyError),
    (['{"dt": "not a time"}'], ValueError),
])
def test_a_damaged_file_fails_the_call(strategy, lines, error):
    write_lines(strategy.log_file, lines)
    with pytest.raises(error):
        strategy.get_tradelogs()


def test_a_bound_that_is_not_a_time_fails_before_the_file_is_read(strategy):
    strategy.log_file.parent.mkdir(parents=True, exist_ok=True)
    strategy.log_file.mkdir()
    with pytest.raises(ValueError):
        strategy.get_tradelogs(end_time="soon")


def test_profit_over_the_file(strategy):
    write_lines(strategy.log_file, [row("2024-03-15 09:31:00", amount=-100, value=-1100.0),
                                    row("2024-03-14 09:31:00", amount=100, value=1000.0)])
    proxy = strategy.calcu_symbol_profit()
    assert proxy._data["盈亏"].tolist() == [0, pytest.approx(88.9)]
    assert proxy.df()["时间"].tolist() == [pd.Timestamp("2024-03-14 09:31"), pd.Timestamp("2024-03-15 09:31")]
