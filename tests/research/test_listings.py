"""Listed securities, dividend tables, option codes and ticks."""
import pandas as pd
import pytest

from qlcore.environment import Environment

T = pd.Timestamp


# ---- listed securities ------------------------------------------------------------------------------

def test_securities_listed_on_a_date(desk, feed):
    everything = desk.get_all_securities(None, "2025-06-20 14:30")
    assert everything.index.name == "symbol"
    assert list(everything.columns) == ["display_name", "type", "start_date", "end_date"]
    assert "RB2505" not in everything.index and {"RB2510", "600000.SH", "10008001.SH"} <= set(everything.index)
    assert desk.get_all_securities("", "20250620").equals(everything)
    options = desk.get_all_securities("option", "20250620")
    assert list(options.index) == ["10008001.SH", "10008002.SH", "10008003.SH", "10008004.SH"]
    assert options.loc["10008001.SH", "display_name"] == feed.instrument_dict["10008001.SH"].name
    assert everything.index.dtype == object and everything["start_date"].dtype == everything["end_date"].dtype == \
        "datetime64[ns]"
    futures = desk.get_all_securities("FUTURE", "20240516")
    # both ends of a listing count: RB2505 is listed on 2024-05-16, RB2405 de-listed on that day
    assert list(futures.index) == ["RB2405", "RB2410", "RB2501", "RB2505"]
    assert "RB2405" not in desk.get_all_securities("FUTURE", "20240517").index


def test_no_security_of_a_type(desk):
    none = desk.get_all_securities("bond", "20250620")
    assert none.empty and none.index.name == "symbol" and list(none.columns) == ["start_date", "end_date"]


def test_securities_on_the_default_date(desk, recorder, feed, monkeypatch):
    proxy = recorder(previous_execution_day=lambda dt: T("2024-05-17 10:00"))
    proxy._data_source = feed
    monkeypatch.setattr(desk, "data_proxy", proxy)
    assert "RB2405" not in desk.get_all_securities("FUTURE").index
    assert len(proxy.named("previous_execution_day")) == 1


# ---- dividends -----------------------------------------------------------------------------------------

def test_dividends_of_the_sample(desk):
    table = desk.get_dividend_information(["600000.SH", "000001.SZ"], "20240101", "20241231")
    assert table.index.name == "ex_date" and list(table.index) == [T("2024-07-15"), T("2024-10-15")]
    expected = pd.DataFrame({"symbol": ["600000.SH", "000001.SZ"], "cash_dividends": [0.32, 0.0],
                             "give_stock": [0.3, 0.0], "transfer_stock": [0.0, 1.0]},
                            index=pd.DatetimeIndex([T("2024-07-15"), T("2024-10-15")], name="ex_date"))
    pd.testing.assert_frame_equal(table, expected, check_index_type=True, check_column_type=True)
    one = desk.get_dividend_information("600000.SH", "20240101", "20241231", ["share_split_num", "cash_dividends"])
    assert list(one.columns) == ["symbol", "share_split_num", "cash_dividends"] and list(one["symbol"]) == ["600000.SH"]
    pd.testing.assert_frame_equal(one, desk.get_dividend_information(["600000.SH"], "20240101", "20241231",
                                                                     ["share_split_num", "cash_dividends"]))


@pytest.fixture
def dividends(desk, recorder, monkeypatch):
    """The data proxy's dividend store answers `rows[code]`."""
    rows = {}
    store = recorder(get_pre_with_symbol=lambda code, start, end: rows.get(code, []))
    proxy = recorder()
    proxy._dividends = store
    monkeypatch.setattr(desk, "data_proxy", proxy)
    store.rows = rows
    return store


def test_dividend_rows(desk, dividends):
    row = ("2024-06-03", 0.5, 0.1, 0.5, 0.0, 0.0, 0.0, 0.0, 2.0)
    dividends.rows.update({"A": [("2024-06-05",) + row[1:], row], "B": [("2024-06-05", 1.0, 0.0, 1.0, 0, 0, 0, 0, 1)]})
    table = desk.get_dividend_information(["A", "B"], "2024-06-01 09:30", "20240630", ["transfer_stock",
                                                                                      "cash_dividends"])
    assert dividends.named("get_pre_with_symbol") == [(("A", T("2024-06-01 09:30").value, T("20240630").value), {}),
                                                      (("B", T("2024-06-01 09:30").value, T("20240630").value), {})]
    # the store's order is kept within a code, codes in list order
    assert list(table.index) == [T("2024-06-05"), T("2024-06-03"), T("2024-06-05")]
    assert table["symbol"].tolist() == ["A", "A", "B"]
    assert table["transfer_stock"].tolist() == [1.0, 1.0, 0.0] and table["cash_dividends"].dtype == float


def test_no_dividends(desk, dividends):
    table = desk.get_dividend_information(["A", "B"], "20240601", "20240630")
    assert table.empty and table.index.name == "ex_date"
    assert list(table.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    empty = desk.get_dividend_information([], "20240601", "20240630", ["give_stock"])
    assert empty.empty and empty.index.name == "ex_date" and list(empty.columns) == ["symbol", "give_stock"]
    assert dividends.named("get_pre_with_symbol") == [(("A", T("20240601").value, T("20240630").value), {}),
                                                      (("B", T("20240601").value, T("20240630").value), {})]
    dividends.rows["A"] = [("2024-06-05", 0.5, 0.1, 0.5, 0.0, 0.0, 0.0, 0.0, 2.0)]
    with pytest.raises(KeyError):
        desk.get_dividend_information(["A"], "20240601", "20240630", ["ex_date"])


# ---- option codes ---------------------------------------------------------------------------------------

def test_option_codes_of_the_sample(desk, feed):
    table = desk.get_option_code("20250630")
    pd.testing.assert_frame_equal(table, pd.DataFrame({"symbol": ["10008003.SH", "10008004.SH"], "month": ["07", "07"]}),
                                  check_index_type=True, check_column_type=True)
    # the June options expired on 2025-06-25: the trading day before 2025-06-20 has all four
    assert desk.get_option_code("2025-06-20 15:00")["month"].tolist() == ["06", "06", "07", "07"]
    assert desk.get_option_code(T("20250620")).equals(desk.get_option_code("2025-06-20 15:00"))


@pytest.fixture
def options(desk, feed, spy, monkeypatch):
    """The data source's day bars of the options come from `bars[symbol]` (a record or None);
    option names from `names`."""
    bars, names = {}, {}
    source = spy(feed, "get_pre_trade_date", "get_bar")
    table = pd.DataFrame({"symbol": ["O1", "O2", "O3"], "type": ["option"] * 3})
    instruments = {s: type("Option", (), {"order_book_id": s, "name": ""})() for s in table["symbol"]}

    class Source(object):
        instruments_df = table
        instrument_dict = instruments

        def __getattr__(self, name):
            return getattr(source, name)

        def get_bar(self, instrument, day, frequency):
            source.calls.append(("get_bar", (instrument, day, frequency), {}))
            return bars.get(instrument.order_book_id)

    proxy = type("Proxy", (), {"_data_source": Source()})()
    monkeypatch.setattr(desk, "data_proxy", proxy)
    source.bars, source.instruments = bars, instruments
    return source


@pytest.mark.parametrize("name, month", [("1A2B3C4", "3"), ("12AB34C5", "34"), ("1a2b3c4", "3"), ("1A2B3C4D", "3"),
                                         ("A1B2C3", None), ("1A2B3C", None), ("510300C25M06A04000", "06")])
def test_months_of_option_names(desk, options, name, month):
    day = T("2025-06-27")
    options.bars.update(O1={"date": float(day.value), "volume": 3.0})
    options.instruments["O1"].name = name
    assert desk.get_option_code("20250630").to_dict("list") == {"symbol": ["O1"], "month": [month]}


def test_options_that_did_not_trade(desk, options):
    day = T("2025-06-27")
    options.bars.update(O1={"date": day.value, "volume": 0.0}, O2={"date": day.value - 86400 * 10 ** 9, "volume": 9},
                        O3={"date": day.value, "volume": 1})
    table = desk.get_option_code("20250630")
    assert table["symbol"].tolist() == ["O3"]
    assert options.named("get_pre_trade_date") == [((T("20250630"),), {})]
    assert [args[1:] for args, _ in options.named("get_bar")] == [(day, "1d")] * 3


def test_the_reference_day_of_option_codes(desk, options, monkeypatch):
    before = T.now()
    desk.get_option_code()
    assert before <= options.named("get_pre_trade_date")[-1][0][0] <= T.now()
    env = Environment()
    env.trading_dt = "2025-06-20 10:00"
    monkeypatch.setattr(Environment, "_env", env)
    desk.get_option_code()
    assert options.named("get_pre_trade_date")[-1][0][0] == T("2025-06-20 10:00")
    desk.get_option_code("20250110")
    assert options.named("get_pre_trade_date")[-1][0][0] == T("2025-01-10")


def test_no_trading_day_before_the_reference_day(desk, feed):
    table = desk.get_option_code("20050104")         # the first day of the calendar
    assert table.empty and list(table.columns) == ["symbol", "month"]


# ---- ticks --------------------------------------------------------------------------------------------

def test_ticks_of_the_sample(desk, sample):
    day = sample["days"][1].strftime("%Y-%m-%d")
    fields = ["current", "volume", "a1_p"]
    one = desk.get_tick("600000.SH", day + " 09:30", day + " 09:31", fields)
    assert list(one.columns) == ["id_stock", "trade_date", "current", "volume", "a1_p"]
    assert len(one) == 20 and set(one["id_stock"]) == {"600000.SH"}
    pd.testing.assert_index_equal(one.index, pd.RangeIndex(20), exact=True)
    assert one.dtypes.tolist() == [object, "datetime64[ns]", float, float, float]
    pd.testing.assert_frame_equal(one, desk.get_tick(["600000.SH"], day + " 09:30", day + " 09:31", fields))
    both = desk.get_tick(["10008003.SH", "600000.SH"], day + " 09:30", day + " 09:31", fields)
    assert both["id_stock"].tolist() == ["10008003.SH"] * 2 + ["600000.SH"] * 20
    assert both["trade_date"].iloc[0] == T(day + " 09:30:30") and list(both.index) == list(range(22))
    assert desk.get_tick([], day, day, fields) is None


def test_tick_arguments(desk, recorder, frame_of, monkeypatch):
    proxy = recorder(get_ticks=lambda code, start, end, fields: pd.DataFrame({"trade_date": [T("2025-06-30 09:30")],
                                                                               "current": [1.0]}))
    monkeypatch.setattr(desk, "data_proxy", proxy)
    desk.get_tick("A", None, "20250630", ["current"])
    desk.get_tick(["A", "B", "A"], "20250630", "2025-06-30 10:00", ["current"])
    assert proxy.named("get_ticks") == [(("A", None, "20250630", ["current"]), {}),
                                        (("A", T("20250630"), T("2025-06-30 10:00"), ["current"]), {}),
                                        (("B", T("20250630"), T("2025-06-30 10:00"), ["current"]), {}),
                                        (("A", T("20250630"), T("2025-06-30 10:00"), ["current"]), {})]
    assert desk.get_tick(["A", "B", "A"], "20250630", "20250630", ["current"])["id_stock"].tolist() == ["A", "B"]
