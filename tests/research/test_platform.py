"""The platform research functions the research module and the measure calculator read
bars and trading days through, over the sample's local stores."""
import pandas as pd
import pytest

from orvana.mod.quillon.research import studydesk as platform

T = pd.Timestamp


def test_prices_of_one_code_and_of_a_list(feed):
    closes = platform.get_price("000300.SH", start_date="20240102", end_date="20240131", fields=["close"], fq="post")
    assert list(closes.columns) == ["close"] and len(closes) == 22 and closes.index[-1] == T("2024-01-31")
    assert not closes.empty
    every = platform.get_price("RB2410", None, "20240110", "1d", bar_count=3)
    assert len(every) == 3 and "trade_date" not in every and list(every.columns) == feed._frequncy_bars[
        "futures_d"].fields[1:]
    both = platform.get_price(["RB2410", "RB2501"], None, "20240301", "1d", ["close"], bar_count=2)
    assert list(both) == ["RB2410", "RB2501"] and all(len(frame) == 2 for frame in both.values())
    panel = platform.get_price(["RB2410", "RB2501"], None, "20240301", "1d", ["close"], bar_count=2, is_panel=True)
    assert list(panel.minor_axis) == ["RB2410", "RB2501"] and panel["close"].shape == (2, 2)


def test_an_end_given_as_a_day_includes_the_whole_day(sample):
    last = sample["days"][1]
    day = platform.get_price("RB2510", None, last.strftime("%Y%m%d"), "1m", ["close"], bar_count=5)
    assert day.index[-1] == last + pd.Timedelta("15:00:00")
    exact = platform.get_price("RB2510", None, last + pd.Timedelta("10:00:00"), "1m", ["close"], bar_count=5)
    assert exact.index[-1] == last + pd.Timedelta("10:00:00")
    window = platform.get_price("RB2510", last + pd.Timedelta("09:01:00"), last + pd.Timedelta("09:05:00"), "5m",
                                ["close"])
    assert list(window.index) == [last + pd.Timedelta("09:05:00")]


@pytest.mark.parametrize("frequency", ["1h", "61m", "0d", "m", "1.5d"])
def test_unknown_frequencies_refused(feed, frequency):
    with pytest.raises(ValueError):
        platform.get_price("RB2410", None, "20240110", frequency, ["close"], bar_count=1)


def test_trade_days(feed):
    calendar = feed.get_trading_calendar()
    week = platform.get_trade_days("2024-09-30 00:00:00", "2024-10-09 23:59:59")
    assert list(week) == [T("2024-09-30"), T("2024-10-08"), T("2024-10-09")]
    assert len(platform.get_trade_days("2024-10-01 00:00:00", "2024-10-07 23:59:59")) == 0
    last = platform.get_trade_days(end_date=T("2024-10-07"), count=5)
    assert list(last) == list(calendar[calendar <= T("2024-10-07")][-5:])
    assert platform.get_trade_days(end_date=calendar[0], count=5).tolist() == [calendar[0]]


def test_security_info(feed):
    assert platform.get_security_info("RB2410").symbol_hq == "rb2410"
    info = platform.get_security_info("600000.SH")
    assert info.symbol_hq == "600000" and info.exchange == "上海证券交易所"
    assert platform.get_security_info("XX9999") is None


def test_all_trade_days_are_the_data_roots(tmp_path, monkeypatch):
    from orvana.mod.quillon import setting
    from sample_roots import load_example
    write = load_example("make_sample_data").write_trading_dates
    stock_dir = tmp_path / "qlcore" / "stock"
    stock_dir.mkdir(parents=True)
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "qlcore"))
    assert platform.get_all_trade_days().equals(pd.bdate_range("2005-01-04", "2030-12-31"))   # no calendar there
    write(str(stock_dir), pd.DatetimeIndex(["2024-09-30", "2024-10-08"]))
    assert list(platform.get_all_trade_days()) == [T("2024-09-30"), T("2024-10-08")]
    write(str(stock_dir), pd.DatetimeIndex(["2024-09-30", "2024-10-08", "2024-10-09"]))      # written anew
    assert list(platform.get_all_trade_days()) == [T("2024-09-30"), T("2024-10-08"), T("2024-10-09")]
    platform.set_trade_days(["2025-01-02"])
    try:
        assert list(platform.get_all_trade_days()) == [T("2025-01-02")]
    finally:
        platform.set_trade_days(None)
    assert len(platform.get_all_trade_days()) == 3
