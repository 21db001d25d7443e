"""Dividends, splits, suspension and special treatment, day prices across suspensions."""
import math

import numpy as np
import pandas as pd
import pytest

from orvana.mod.quillon import setting
from orvana.mod.stock.data.dividend_store import DividendStore

T = pd.Timestamp


def test_dividends_of_the_sample(feed):
    dividend = feed.get_dividend("600000.SH", T("2024-07-15"))
    assert dividend.amount == 0.32 and dividend.dividend_ratio == 0.3 and dividend["book_date"] == T("2024-07-12")
    assert feed.get_dividend("600000.SH", T("2024-07-16")) is None
    assert feed.get_dividend("000001.SZ", T("2024-10-15")) is None      # a split pays no cash
    rows = feed._dividends.get_pre_with_symbol("600000.SH", T("2024-01-01").value, T("2024-12-31").value)
    assert rows == [(T("2024-07-15"), 0.32, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)]
    assert feed._dividends.get_pre_with_symbol("600000.SH", T("2024-07-16").value, T("2024-12-31").value) == []


@pytest.fixture
def events(feed, generator, tmp_path, monkeypatch):
    """events(rows): the data source's dividend store holds these events instead."""
    def install(rows):
        stock_dir = tmp_path / "qlcore" / "stock"
        stock_dir.mkdir(parents=True, exist_ok=True)
        generator.write_dividends(str(stock_dir), rows)
        monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "qlcore"))
        monkeypatch.setattr(feed, "_dividends", DividendStore())
    return install


def test_share_ratio(feed, events):
    assert feed.get_split("600000.SH", T("2024-07-15")) == pytest.approx(1.3)   # bonus shares alone
    assert feed.get_split("000001.SZ", "2024-10-15") == 2.0                     # a split alone
    assert feed.get_split("000001.SZ", T("2024-10-16")) is None
    events([("600000.SH", "2024-07-15", "2024-07-12", 0.1, 0.3, 0.5)])
    assert feed.get_split("600000.SH", T("2024-07-15")) == pytest.approx(2.3)   # both
    assert feed.get_dividend("600000.SH", T("2024-07-15")).amount == 0.1


def test_suspension_flags(feed):
    days = ["2024-09-09", "2024-09-10", "2024-09-12", "2024-09-13"]
    assert feed.is_suspended("600519.SH", days) == (0.0, 1.0, 1.0, 0.0)
    assert feed.is_suspended("600519.SH", []) == ()
    assert feed.is_suspended("600519.SH", [T("2024-09-10 09:30"), T("2024-09-10 15:00"), "2024-09-10"]) == (1.0,) * 3
    assert feed.is_suspended("510300.SH", ["2024-09-10"]) == (0.0,)
    assert feed.is_st("000001.SZ", T("2024-04-15")) == 1.0
    assert feed.is_st("000001.SZ", "2024-05-06 10:00") == 0.0
    assert feed.is_st("510300.SH", "2024-05-06") is None           # fund day bars carry no such flag
    with pytest.raises(KeyError, match="'600519.SH' has no day bar on '2024-09-14'"):
        feed.is_suspended("600519.SH", ["2024-09-13", "2024-09-14"])
    with pytest.raises(KeyError, match="no day bar"):
        feed.is_st("600519.SH", "2023-06-01")


def test_close_prices_across_a_suspension(feed, stored):
    fields, days = stored("daily", "600519.SH")
    close = dict(zip(days[:, 0].astype(np.int64), days[:, fields.index("close")]))
    moutai = feed.instrument_dict["600519.SH"]
    before = close[T("2024-09-09").value]
    for day in ("2024-09-10", "2024-09-11", "2024-09-12"):
        assert feed.get_close_price(moutai, T(day)) == before
    assert feed.get_pre_close_price(moutai, T("2024-09-13")) == before
    assert feed.get_pre_close_price(moutai, T("2024-09-10")) == before
    assert feed.get_close_price(moutai, T("2024-09-13")) == close[T("2024-09-13").value]
    assert math.isnan(feed.get_close_price(moutai, T("2023-12-29")))        # no day bar
    assert math.isnan(feed.get_close_price(moutai, T("2024-09-14")))        # a Saturday
    assert math.isnan(feed.get_pre_close_price(moutai, T("2005-01-04")))    # the calendar's first date


def test_a_long_walk_back_ends_at_the_calendar_start(feed, monkeypatch, recorder):
    # every day of the calendar without a close: the walk goes back over all of them
    store = recorder(answer=lambda order_book_id, dt: {"close": float("nan")}, fields=("trade_date", "close"))
    monkeypatch.setitem(feed._frequncy_bars, "stock_d", store)
    assert math.isnan(feed.get_close_price(feed.instrument_dict["600000.SH"], T("2026-12-31")))
    assert len(store.calls) == len(feed.get_trading_calendar())


def test_settlement_prices(feed, stored):
    fields, days = stored("daily_futures", "RB2405")
    row = dict(zip(fields, days[-1]))
    contract = feed.instrument_dict["RB2405"]
    last = T(int(row["trade_date"]))
    assert last == T("2024-05-15")
    assert feed.get_settle_price(contract, last) == row["settle"]
    assert feed.get_pre_settle_price(contract, last) == row["prev_settle"]
    assert feed.get_pre_settle_price(contract, last) == dict(zip(fields, days[-2]))["settle"]
    # the day after the last trading day has no record: the settlement of the trading date before
    assert feed.get_pre_settle_price(contract, T("2024-05-16")) == row["settle"]
    assert math.isnan(feed.get_settle_price(contract, T("2024-05-16")))
    assert math.isnan(feed.get_pre_settle_price(contract, T("2024-05-17")))
    with pytest.raises(KeyError, match="settle"):
        feed.get_settle_price(feed.instrument_dict["600000.SH"], T("2024-05-15"))   # stocks do not settle


def test_margin_and_live_fetch(feed):
    assert feed.get_margin_info(feed.instrument_dict["RB2510"]) == {
        "margin_type": "按成交额", "long_margin_ratio": 0.07, "short_margin_ratio": 0.07}
    now = T.now()
    assert feed.is_livefetch(now - pd.Timedelta(seconds=1)) is True
    assert feed.is_livefetch(str(now + pd.Timedelta(seconds=1))) is False


def test_day_lookups_of_the_dividend_store(events):
    import datetime as dt
    events([("600000.SH", "2024-07-15", "2024-07-12", 0.0, 0.0, 0.5),      # a split alone, then a dividend
            ("600000.SH", "2024-07-15", "2024-07-12", 0.2, 0.0, 0.0),
            ("600000.SH", "2023-07-14", "2023-07-13", 0.1, 0.0, 0.0),
            ("000001.SZ", "2024-07-15", "2024-07-12", 0.3, 0.0, 0.0)])
    store = DividendStore()
    for day in (T("2024-07-15"), dt.date(2024, 7, 15), dt.datetime(2024, 7, 15, 10, 30), "2024-07-15 14:00",
                T("2024-07-15 09:31").value, np.datetime64("2024-07-15")):
        assert store.get_dividends_with_ex_date("600000.SH", day).amount == 0.2, day    # the row holding cash
        assert store.get_splits_with_ex_date("600000.SH", day).split_ratio == 0.5, day
    assert store.get_dividends_with_book_date("000001.SZ", dt.date(2024, 7, 12)).amount == 0.3
    assert store.get_stock_dividends_with_ex_date("600000.SH", "2024-07-15") is None
    assert store.get_dividends_with_ex_date("600000.SH", T("2024-07-16")) is None
    assert store.get_dividends_with_ex_date("600519.SH", T("2024-07-15")) is None
    found = store.get_dividends_with_ex_date("600000.SH", "2024-07-15")
    found["amount"] = 9.0                                                  # a caller's own record
    assert store.get_dividends_with_ex_date("600000.SH", "2024-07-15").amount == 0.2
    rows = store.get_pre_with_symbol("600000.SH", T("2023-01-01").value, T("2024-12-31").value)
    assert [(r[0], r[1], r[3]) for r in rows] == [(T("2023-07-14"), 0.1, 0.0), (T("2024-07-15"), 0.0, 0.5),
                                                   (T("2024-07-15"), 0.2, 0.0)]
    assert store.get_pre_with_symbol("600519.SH", 0, T("2030-01-01").value) == []
