"""The stock, futures and option row fix-ups."""
import math

import numpy as np
import pandas as pd
import pytest

from orvana.mod.stock.data.quoteshim import _data_fix, _data_future_fix, _data_option_fix

TS = pd.Timestamp
STOCK_KEYS = ["high_limit", "low_limit", "factor", "prev_close", "is_paused", "is_st", "avg_price", "quote_rate",
              "turnover_rate", "amp_rate"]


def stock_row(time="2019-08-21 10:31", ticker="600000", **values):
    row = {"ticker": ticker, "trade_date": TS(time), "open": 10.0, "high": 10.5, "low": 10.0, "close": 10.5,
           "volume": 200.0, "turnover": 2100.0}
    row.update(values)
    return {k: v for k, v in row.items() if v is not DROP}


DROP = object()


def last_bar(**values):
    bar = {"close": 10.0, "high_limit": 11.0, "order_book_id": "600000.SH", "volume": 100.0, "turnover_rate": 0.5,
           "avg_price": 9.9, "is_paused": 0.0, "factor": 1.25}
    bar.update(values)
    return {k: v for k, v in bar.items() if v is not DROP}


def near(a, b):
    return (a is None and b is None) or (isinstance(a, float) and math.isnan(a) and math.isnan(b)) or \
        a == pytest.approx(b)


# ---- stock ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("ticker, last, limits", [
    ("600000", {}, (11.0, 9.0)),
    ("300750", {"close": 12.34}, (14.81, 9.87)),
    ("688001", {}, (12.0, 8.0)),
    ("689009", {"is_st": 1.0}, (12.0, 8.0)),
    ("300750", {"is_st": 1.0}, (12.0, 8.0)),
    ("600000", {"is_st": 1.0}, (10.5, 9.5)),
    ("430047", {"order_book_id": "430047.BJ", "is_st": 1.0}, (13.0, 7.0)),
    ("600000", {"high_limit": DROP, "is_st": 1.0}, (np.nan, np.nan)),
    ("430047", {"high_limit": 0.0, "order_book_id": "430047.BJ"}, (np.nan, np.nan)),
    ("600000", {"high_limit": np.nan}, (11.0, 9.0)),                 # NaN counts as set
])
def test_stock_price_limits(ticker, last, limits):
    row = _data_fix(stock_row(ticker=ticker), last_bar(**last), {})
    assert near(row["high_limit"], limits[0]) and near(row["low_limit"], limits[1])


def test_a_stock_row_is_completed_in_place():
    row = stock_row()
    fixed = _data_fix(row, last_bar(), {})
    assert fixed is row
    assert list(row)[8:] == STOCK_KEYS
    assert row == {**stock_row(), "high_limit": 11.0, "low_limit": 9.0, "factor": 1.25, "prev_close": 10.0,
                   "is_paused": 0.0, "is_st": None, "avg_price": 10.5, "quote_rate": pytest.approx(5.0),
                   "turnover_rate": 1.0, "amp_rate": pytest.approx(5.0)}


@pytest.mark.parametrize("row, previous, last, expected", [
    # previous close and the divisor of the amplitude: the row before, else the last bar
    ({}, {}, {}, {"prev_close": 10.0, "amp_rate": 5.0}),
    ({}, {"close": 12.5}, {}, {"prev_close": 12.5, "amp_rate": 4.0}),
    # pause flag
    ({"volume": 0.0}, {"volume": 0.0}, {"is_paused": 1.0}, {"is_paused": 1.0}),
    ({"volume": 0.0}, {"volume": 300.0}, {"is_paused": 1.0}, {"is_paused": 0.0}),
    ({"volume": 500.0}, {}, {"is_paused": 1.0}, {"is_paused": 0.0}),
    ({"volume": DROP}, {}, {"is_paused": 1}, {"is_paused": 1.0, "avg_price": 2100.0, "turnover_rate": 0.0}),
    # average price and turnover rate without a volume
    ({"volume": 0.0}, {"avg_price": 9.7, "turnover_rate": 0.2}, {}, {"avg_price": 9.7, "turnover_rate": 0.2}),
    ({"volume": 0.0}, {}, {}, {"avg_price": 9.9, "turnover_rate": 0.5}),
    ({"volume": 0.0}, {}, {"avg_price": DROP, "turnover_rate": DROP}, {"avg_price": 1, "turnover_rate": 1}),
    # turnover rate: this volume over the one before, at the rate before
    ({"volume": 200.0}, {"volume": 100.0, "turnover_rate": 0.5}, {}, {"turnover_rate": 1.0}),
    ({"volume": 200.0}, {}, {"volume": 400.0, "turnover_rate": 0.8}, {"turnover_rate": 0.4}),
    ({"volume": 200.0}, {"volume": 0.0}, {}, {"turnover_rate": 0.5}),
    # rates against a zero close are infinite, not a failure
    ({}, {}, {"close": 0.0}, {"quote_rate": math.inf, "amp_rate": math.inf}),
])
def test_stock_minute_rules(row, previous, last, expected):
    fixed = _data_fix(stock_row(**row), last_bar(**last), previous, ["0930"])
    for key, value in expected.items():
        assert near(fixed[key], value), (key, fixed[key])


def test_stock_day_rows_take_the_previous_close_function():
    seen = []
    last = last_bar(pre_field_fn=lambda close: seen.append(close) or 9.5)
    first = _data_fix(stock_row("2019-08-21"), last, {})
    second = _data_fix(stock_row("2019-08-22"), last, first)
    assert (first["prev_close"], second["prev_close"], seen) == (9.5, 9.5, [10.0, 10.0])
    assert _data_fix(stock_row("2019-08-21"), last_bar(), {"close": 3.0})["prev_close"] == 10.0


def test_the_opening_minute_of_stock_minute_bars_is_dropped():
    row = stock_row("2019-08-21 09:30")
    with pytest.raises(Exception, match="useless value.") as caught:
        _data_fix(row, last_bar(), {}, rm_mins=["0930"])
    assert type(caught.value) is Exception and row == stock_row("2019-08-21 09:30")
    assert _data_fix(row, last_bar(), {})["prev_close"] == 10.0          # the day binding keeps it


@pytest.mark.parametrize("row, last, error", [
    ({"trade_date": DROP}, {}, KeyError),
    ({"close": None}, {}, TypeError),
    ({}, {"close": None}, TypeError),
    ({"volume": 0.0}, {"is_paused": DROP}, TypeError),
    ({"ticker": DROP}, {}, KeyError),
    ({}, {"order_book_id": DROP}, KeyError),
])
def test_stock_rows_that_cannot_be_completed(row, last, error):
    given = stock_row(**row)
    with pytest.raises(error):
        _data_fix(given, last_bar(**last), {}, ["0930"])
    assert given == stock_row(**row)                                   # nothing written


def test_stock_fix_up_by_keyword():
    row = _data_fix(symbol_dict=stock_row(), last_data=last_bar(), last_symbol_dict={}, rm_mins=[])
    assert row["prev_close"] == 10.0


# ---- futures ----------------------------------------------------------------------------------------

def futures_row(time="2019-08-21 09:31", **values):
    row = {"ticker": "RB2410", "trade_date": TS(time), "open": 3700.0, "high": 3710.0, "low": 3690.0,
           "close": 3705.0, "volume": 10.0, "turnover": 370500.0, "out_size": 4.0, "in_size": 6.0, "deal_cnt": 3.0,
           "open_interest": 1200.0}
    row.update(values)
    return row


def test_a_futures_row_is_completed():
    row = futures_row()
    last = {"close": 3698.0, "settle": 3700.0, "open_interest": 1150.0, "buy_margin": 0.1, "flat_fee": None}
    assert _data_future_fix(row, last) is row
    assert list(row)[12:] == ["change", "change1", "amp_rate", "high_limit", "low_limit", "settle", "prev_close",
                              "prev_settle", "buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today",
                              "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin",
                              "d3_sell_margin", "quote_rate", "main_contract", "pos_change"]
    assert (row["change"], row["change1"], row["settle"]) == (5.0, 5.0, 3705.0)
    assert row["amp_rate"] == pytest.approx(20 / 3700 * 100)
    assert row["quote_rate"] == pytest.approx((3705 / 3700 - 1) * 100)
    assert math.isnan(row["high_limit"]) and math.isnan(row["low_limit"])
    assert (row["prev_close"], row["prev_settle"], row["buy_margin"], row["flat_fee"]) == (3698.0, 3700.0, 0.1, None)
    assert (row["sell_margin"], row["main_contract"], row["pos_change"]) == (0, 0, 50.0)
    assert last == {"close": 3698.0, "settle": 3700.0, "open_interest": 1150.0, "buy_margin": 0.1, "flat_fee": None}


@pytest.mark.parametrize("row, last, expected", [
    ({"settle": 3702.0}, {"settle": 3700.0}, {"settle": 3702.0, "change": 5.0, "change1": 2.0}),
    ({"settle": 0.0}, {"settle": 3700.0}, {"settle": 3705.0, "change1": 5.0}),       # a zero settle is missing
    ({}, {}, {"change": 3705.0, "change1": 3705.0, "prev_settle": 0, "amp_rate": 2000.0,
              "quote_rate": 370400.0}),
])
def test_futures_settlement_rules(row, last, expected):
    fixed = _data_future_fix(futures_row(**row), last)
    for key, value in expected.items():
        assert fixed[key] == pytest.approx(value), key


def test_the_first_opening_bar_of_a_fetch_is_dropped_once():
    last = {"settle": 3700.0}
    with pytest.raises(Exception, match="useless value."):
        _data_future_fix(futures_row("2019-08-20 21:00"), last)
    assert last["rm_before_dt"] is True
    for time in ("2019-08-20 21:01", "2019-08-21 09:00", "2019-08-21 21:00"):
        assert _data_future_fix(futures_row(time), last)["settle"] == 3705.0
    other_fetch = {"settle": 3700.0}
    with pytest.raises(Exception, match="useless value."):
        _data_future_fix(futures_row("2019-08-21 09:30"), other_fetch)
    assert _data_future_fix(futures_row("2019-08-21"), {})["settle"] == 3705.0     # day bars: midnight


@pytest.mark.parametrize("row, last", [({"trade_date": None}, {}), ({"close": None}, {}),
                                       ({"open_interest": None}, {}), ({}, {"settle": None})])
def test_futures_rows_that_cannot_be_completed(row, last):
    with pytest.raises(Exception) as caught:
        _data_future_fix(futures_row(**row), last)
    assert str(caught.value) != "useless value."


# ---- options ----------------------------------------------------------------------------------------

def option_row(time="2019-08-21 10:01", **values):
    row = {"ticker": "SH(10001234)", "trade_date": TS(time), "close": 0.375, "volume": 2.0, "turnover": 750.0}
    row.update(values)
    return {k: v for k, v in row.items() if v is not DROP}


def test_the_option_worked_example():
    row = option_row()
    stored = {"close": 0.25, "settle": 0.25, "avg_price": 0.3}
    assert _data_option_fix(row, stored, {}) is row
    assert list(row)[5:] == ["change", "change1", "prev_close", "prev_settle", "quote", "quote_rate", "settle",
                             "avg_price", "date", "delta", "implied_volatility", "exercise_amount", "volume_num"]
    assert row == {**option_row(), "change": 0.125, "change1": 0.125, "prev_close": 0.25, "prev_settle": 0.25,
                   "quote": 0.125, "quote_rate": pytest.approx(50.0), "settle": 0.375,
                   "avg_price": pytest.approx(0.0375), "date": TS("2019-08-21 10:01"), "delta": 0,
                   "implied_volatility": 0, "exercise_amount": 0, "volume_num": 0}
    assert _data_option_fix(option_row(volume=0.0), stored, {})["avg_price"] == 0.3
    assert _data_option_fix(option_row(volume=0.0), stored, {"avg_price": 0.31})["avg_price"] == 0.31
    assert _data_option_fix(option_row(volume=0.0), {}, {})["avg_price"] == 1


@pytest.mark.parametrize("row, stored, expected", [
    ({"settle": 0.0}, {"settle": 0.25}, {"settle": 0.375, "change1": 0.125}),
    ({"settle": None}, {"settle": 0.25}, {"settle": 0.375}),
    ({"settle": 0.4}, {"settle": 0.25}, {"settle": 0.4, "change1": 0.15, "change": 0.125}),
    ({}, {"close": 0.25}, {"quote": 0.125, "quote_rate": 50.0, "prev_settle": 0, "change": 0.375}),
    ({}, {}, {"quote": 0.375, "quote_rate": -62.5, "prev_close": 0}),
    ({"volume": DROP}, {}, {"avg_price": 0.075}),
    ({"volume": DROP, "turnover": DROP}, {}, {"avg_price": 0}),
    ({"volume_num": None}, {}, {"volume_num": None}),
    ({"volume_num": 7.0}, {}, {"volume_num": 7.0}),
])
def test_option_rules(row, stored, expected):
    fixed = _data_option_fix(option_row(**row), stored, {})
    for key, value in expected.items():
        assert near(fixed[key], value), key


def test_option_drops():
    with pytest.raises(Exception, match="useless value."):
        _data_option_fix(option_row("2019-08-21 09:30"), {}, {})
    for time in ("2019-08-21 09:31", "2019-08-21"):
        _data_option_fix(option_row(time), {}, {})
    for row in (option_row(trade_date=None), option_row(close=None), option_row(turnover=None)):
        with pytest.raises((TypeError, AttributeError)):
            _data_option_fix(row, {}, {})
