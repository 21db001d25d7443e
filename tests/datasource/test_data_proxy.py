"""The stock side's data proxy over the data source, as the research module builds it."""
import pandas as pd

from orvana.mod.stock.data.data_proxy import DataProxy

T = pd.Timestamp


def test_data_proxy(feed, stored):
    proxy = DataProxy(feed)
    assert proxy._data_source is feed and proxy._dividends is feed._dividends
    assert proxy.instruments("600000.SH") is feed.instrument_dict["600000.SH"]
    assert proxy.instruments("浦发银行") is feed.instrument_dict["600000.SH"]
    assert proxy.instruments("688999.SH") is None
    assert proxy.get_future_contracts("rb", T("2024-05-15")) == ["RB2405", "RB2410", "RB2501"]
    assert proxy.get_future_contracts("RB", T("2024-05-16")) == ["RB2410", "RB2501", "RB2505"]
    assert proxy.get_futures_info("RB", T("2024-05-16"))["contract_multiplier"] == 10
    assert proxy.get_dividend_by_book_date("600000.SH", T("2024-07-12")).amount == 0.32
    assert proxy.get_dividend_by_book_date("600000.SH", T("2024-07-15")) is None
    assert proxy.get_split_by_ex_date("000001.SZ", T("2024-10-15")) == 2.0
    assert proxy.previous_execution_day(T("2024-10-08 09:31")) == T("2024-09-30")
    assert proxy.ensure_execution_day(T("2024-10-05"), -1) == T("2024-09-30")
    assert proxy.ensure_execution_day(T("2024-10-08 10:00"), -1) == T("2024-10-08")
    fields, days = stored("daily", "600000.SH")
    closes = proxy.fast_history("600000.SH", 3, "1d", "close", T(int(days[-1, 0])))
    assert closes.tolist() == days[-3:, fields.index("close")].tolist()
    assert proxy.get_prev_close("600000.SH", T(int(days[-1, 0]))) == days[-2, fields.index("close")]
