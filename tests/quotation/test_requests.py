"""The stock, futures and option requests against the local platform service: the
quotation requests they send, and how they read XML and JSON replies."""
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

from orvana.mod.quillon import setting
from orvana.mod.stock.data import livefetch
from orvana.mod.stock.data.livefetch import BaseDataRequest, FutureBaseDataRequest, OptionBaseDataRequest, \
    StockBaseDataRequest, _convert_dt
from orvana.mod.stock.model import Instrument
from orvana.utils.exception import APIException
from platform_server import quote_json, quote_xml
from quote_cases import FUTURE, OPTION, STOCK, UGFF_FUTURE, minute_code, stock_bar

START, END = "20190821093000", "20190821150000"


def ranged(request, start=START, end=END):
    request.set_start(start)
    request.set_end(end)
    return request


class Recorder(object):
    """A row fix-up that keeps what it is given and raises for the rows `fail` picks."""

    def __init__(self, fail=lambda row: False, error=ValueError("rejected")):
        self.calls = []
        self.fail = fail
        self.error = error

    def __call__(self, row, last_symbol_dict=None):
        self.calls.append((dict(row), last_symbol_dict))
        if self.fail(row):
            raise self.error
        row["fixed"] = True
        return row


# ---- the request base ----------------------------------------------------------------------------

def test_base_request_attributes():
    request = BaseDataRequest(STOCK)
    assert vars(request) == {"extra_params": {}, "instrument": STOCK, "symbol": "600000.SH", "data_fix_fn": None,
                             "start_date": None, "end_dates": None, "type": "default", "ql_api": livefetch.ql_api}
    assert request.extra_params is BaseDataRequest(OPTION).extra_params          # one shared default
    request.set_end("20190821150000")
    assert request.end_dates == "20190821150000" and not hasattr(request, "end_date")
    for handler in (request.handle_daily, request.handle_minute):
        with pytest.raises(NotImplementedError) as caught:
            handler()
        assert str(caught.value) == ""
    with pytest.raises(AttributeError):
        BaseDataRequest(object())


def test_request_kinds():
    stock = StockBaseDataRequest(STOCK, data_fix_fn=len)
    assert (stock.symbol, stock.type, stock.data_fix_fn) == ("SH(600000)", "stock", len)
    assert stock.fields is livefetch.STOCK_FIELDS_REMOTE and stock.fields_id is livefetch.STOCK_FIELDS_REMOTE_ID
    futures = FutureBaseDataRequest(FUTURE, data_fix_fn=len)
    assert (futures.symbol, futures.type, futures.data_fix_fn) == ("SHFE(RB2410)", "futures", len)
    assert futures.extra_params is FutureBaseDataRequest(FUTURE).extra_params
    assert futures.extra_params is not BaseDataRequest(FUTURE).extra_params
    option = OptionBaseDataRequest(OPTION, {"k": 1}, len)
    assert (option.symbol, option.symbol_hq, option.type) == ("10001234.SH", "SH(10001234)", "option")
    assert option.fields is livefetch.OPTION_FIELDS_REMOTE and option.extra_params == {"k": 1}


# ---- the quotation requests sent -------------------------------------------------------------------

NO_MARKET = type("Record", (), {"order_book_id": "600000.SH", "symbol_hq": "600000"})()
MINUTES = "12289({}-{})".format(_convert_dt(START), _convert_dt(END))
DAYS = "16384(20190821-20190821)"


@pytest.mark.parametrize("make, handler, service, url, code_key, code, datetime, datatype", [
    (lambda: StockBaseDataRequest(STOCK), "handle_minute", "quotation-level2.quota", "varnek", "codelist",
     "SH(600000)", MINUTES, "5,1,7,8,9,11,13,19"),
    (lambda: StockBaseDataRequest(STOCK), "handle_daily", "quotation-level2.quota", "varnek", "codelist",
     "SH(600000)", DAYS, "5,1,7,8,9,11,13,19"),
    (lambda: StockBaseDataRequest(NO_MARKET), "handle_minute", "quotation-level2.quota", "varnek", "code",
     "600000", MINUTES, "5,1,7,8,9,11,13,19"),
    (lambda: FutureBaseDataRequest(FUTURE), "handle_minute", "cnfutures.quota", "quote", "codelist",
     "SHFE(RB2410)", MINUTES, "1,7,8,9,11,13,19,14,15,18,65"),
    (lambda: FutureBaseDataRequest(UGFF_FUTURE), "handle_daily", "qrthq-serv-ugf", "quote", "codelist",
     "UGFF(IF1909)", DAYS, "1,7,8,9,11,13,19,65,72,54"),
    (lambda: FutureBaseDataRequest(Instrument(order_book_id="RB2410", market_hq="SHFE", symbol_hq=None)),
     "handle_daily", "cnfutures.quota", "quote", "codelist", "SHFE(None)", DAYS, "1,7,8,9,11,13,19,65,72,54"),
    (lambda: OptionBaseDataRequest(OPTION), "handle_minute", "serv-shoptions.quota", "varnek", "codelist",
     "SH(10001234)", MINUTES, "1,7,8,9,11,13,18,19,72"),
    (lambda: OptionBaseDataRequest(Instrument(order_book_id="10001234.SH", symbol_hq="10001234", market_hq=None)),
     "handle_daily", "serv-shoptions.quota", "varnek", "codelist", "None(10001234)", DAYS,
     "1,7,8,9,11,13,18,19,72"),
])
def test_quotation_requests(quotes, make, handler, service, url, code_key, code, datetime, datatype):
    quotes.arsenal(lambda *args: quote_json("x", []) if "futures" in args[0] or "ugf" in args[0] else b"<Q/>")
    getattr(ranged(make()), handler)()
    (call,) = quotes.arsenal_calls()
    assert (call["service"], call["url"]) == (service, url)
    assert call["data"] == {"method": "quote", code_key: code, "datetime": datetime, "datatype": datatype}
    assert list(call["data"]) == ["method", code_key, "datetime", "datatype"]


def test_stock_frequencies_and_option_params(quotes):
    quotes.arsenal(lambda *args: b"<Q/>")
    stock = ranged(StockBaseDataRequest(STOCK))
    stock.handle_minute("d")
    stock.handle_minute(freq="5m")
    stock.handle_minute()
    assert [c["data"]["datetime"] for c in quotes.arsenal_calls()] == [DAYS, DAYS, MINUTES]
    option = ranged(OptionBaseDataRequest(OPTION))
    assert option.gen_params("weekly") == {}
    assert option.gen_params("daily")["datetime"] == DAYS


def test_a_range_the_encoder_cannot_read_fails_before_sending(quotes):
    with pytest.raises(ValueError):
        ranged(StockBaseDataRequest(STOCK), start="not a time").handle_minute()
    assert quotes.arsenal_calls() == []


# ---- XML replies ---------------------------------------------------------------------------------

def test_stock_rows_through_the_fix_up(quotes, logs):
    reply = quote_xml([("SH(600000)", [stock_bar("2019-08-21 09:31", 10.0), stock_bar("2019-08-21 09:32", 10.5)]),
                       ("SZ(000001)", [stock_bar("2019-08-21 09:31", 9.0)])])
    quotes.arsenal(lambda *args: reply)
    fix = Recorder()
    frame = ranged(StockBaseDataRequest(STOCK, data_fix_fn=fix)).handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover",
                                   "fixed"]
    assert list(frame["ticker"]) == ["SH(600000)", "SH(600000)", "SZ(000001)"]
    assert list(frame["trade_date"]) == [pd.Timestamp("2019-08-21 09:31"), pd.Timestamp("2019-08-21 09:32"),
                                         pd.Timestamp("2019-08-21 09:31")]
    assert list(frame["close"]) == [10.0, 10.5, 9.0] and list(frame.index) == [0, 1, 2]
    # the previous row is the last one kept, across the two codes
    assert [previous.get("close") for _, previous in fix.calls] == [None, 10.0, 10.5]
    (end,) = logs("get_livefetch_end")
    assert end[0] == "INFO" and list(end[2]) == ["usetime", "size", "tradeType"]
    assert end[2]["size"] == sys.getsizeof(reply) and end[2]["tradeType"] == "stock"
    assert isinstance(end[2]["usetime"], float) and 0 <= end[2]["usetime"] < 5


@pytest.mark.parametrize("bars", [2, 200])                 # read one by one, and as a whole reply at once
def test_the_fix_up_sees_times_as_pandas_reads_their_text(quotes, bars):
    stamps = pd.date_range("2019-08-21 09:31", periods=bars, freq="min")
    reply = quote_xml([("SH(600000)", [stock_bar(t.strftime("%Y-%m-%d %H:%M"), 10.0) for t in stamps])])
    quotes.arsenal(lambda *args: reply)
    fix = Recorder()
    ranged(StockBaseDataRequest(STOCK, data_fix_fn=fix)).handle_minute()
    seen = [row["trade_date"] for row, _ in fix.calls]
    assert seen == list(stamps) and {t.unit for t in seen} == {pd.Timestamp("2019-08-21 09:31").unit}


def test_stock_day_rows_and_rows_without_a_fix_up(quotes):
    reply = quote_xml([(None, [stock_bar("2019-08-21", 10.0, code_form=lambda t: t.replace("-", ""))])])
    quotes.arsenal(lambda *args: reply)
    frame = ranged(StockBaseDataRequest(STOCK)).handle_daily()
    assert frame.to_dict("records") == [{"ticker": None, "trade_date": pd.Timestamp("2019-08-21"), "open": 10.0,
                                         "high": 10.1, "low": 9.9, "close": 10.0, "volume": 1000.0,
                                         "turnover": 10000.0}]


@pytest.mark.parametrize("fail, previous_closes, kept", [
    (lambda row: row["close"] == 1.0, [None, None, 2.0], [2.0, 3.0]),      # the first row dropped
    (lambda row: row["close"] == 2.0, [None, 1.0, 1.0], [1.0, 3.0]),       # a middle row dropped
])
def test_a_dropped_row_leaves_the_previous_row(quotes, fail, previous_closes, kept):
    reply = quote_xml([("SH(600000)", [stock_bar("2019-08-21 10:0%d" % i, float(i)) for i in (1, 2, 3)])])
    quotes.arsenal(lambda *args: reply)
    fix = Recorder(fail)
    frame = ranged(StockBaseDataRequest(STOCK, data_fix_fn=fix)).handle_minute()
    assert [previous.get("close") for _, previous in fix.calls] == previous_closes
    assert list(frame["close"]) == kept


@pytest.mark.parametrize("value, expected", [(None, None), ("", None), ("abc", None), (" 7.5 ", 7.5),
                                             ("1_000", 1000.0), ("nan", "nan"), ("１２", 12.0)])
def test_values_that_do_not_convert_are_none(quotes, value, expected):
    record = [("5", "600000"), ("1", "2908211500"), ("11", value)]
    quotes.arsenal(lambda *args: quote_xml([("SH(600000)", [record])]))
    fix = Recorder()
    ranged(StockBaseDataRequest(STOCK, data_fix_fn=fix)).handle_minute()
    (row, _), = fix.calls
    assert list(row) == ["ticker", "trade_date", "close"]
    if expected == "nan":
        assert np.isnan(row["close"])
    else:
        assert row["close"] == expected


@pytest.mark.parametrize("item", [("77", "1.0"), (None, "1.0")])
def test_an_item_id_outside_the_table_fails_the_fetch(quotes, item):
    good = stock_bar("2019-08-21 09:31", 10.0)
    quotes.arsenal(lambda *args: quote_xml([("SH(600000)", [good, good + [item]])]))
    with pytest.raises(ValueError, match="is not in list"):
        ranged(StockBaseDataRequest(STOCK)).handle_minute()


@pytest.mark.parametrize("reply", [b"<Q/>", b"<Q><Other/></Q>", b"<Q><DataResult/></Q>",
                                   b"<Q><DataResult><CodeIndex Code='x'/></DataResult></Q>"])
def test_replies_without_rows(quotes, logs, reply):
    quotes.arsenal(lambda *args: reply)
    frame = ranged(StockBaseDataRequest(STOCK)).handle_minute()
    assert frame.empty and list(frame.columns) == []
    assert len(logs("get_livefetch_end")) == 1


@pytest.mark.parametrize("reply, error", [
    ("<Q/>", AttributeError),                               # text, not bytes
    ("<Q>中</Q>".encode("utf-8"), UnicodeDecodeError),
    (b"<Q><DataResult></Q>", ET.ParseError),
    (b"not xml", ET.ParseError),
    (b"<Q/><R/>", ET.ParseError),
])
def test_replies_that_cannot_be_read(quotes, logs, reply, error):
    quotes.arsenal(lambda *args: reply)
    with pytest.raises(error):
        ranged(StockBaseDataRequest(STOCK)).handle_minute()
    assert len(logs("get_livefetch_end")) == 1


def test_a_failing_call_writes_no_end_record(quotes, logs):
    quotes.on("api/sdk_arsenal_request", status=500, body="服务不可用".encode("utf-8"))
    for request in (StockBaseDataRequest(STOCK), OptionBaseDataRequest(OPTION)):
        with pytest.raises(APIException, match="服务不可用"):
            ranged(request).handle_minute()
    assert logs() == []


# Both ways of reading a reply (the plain form directly, anything else through the element
# tree) against the reply format read with the element tree step by step.

def reference_frame(reply):
    root = ET.fromstring(reply.decode("gb2312"))
    data = root.find("DataResult")
    if data is None or not len(data):
        return pd.DataFrame()
    rows = []
    for code_index in data.findall("CodeIndex"):
        for record in code_index.findall("Record"):
            row = {"ticker": code_index.get("Code")}
            for item in record.findall("Item"):
                item_id = item.get("Id")
                if item_id == "5":
                    continue
                try:
                    text = item.find("Value").text
                    if item_id == "1":
                        value = pd.Timestamp(text) if len(text) == 8 else _convert_dt(int(text))
                    else:
                        value = float(text)
                except Exception:
                    value = None
                row[livefetch.OPTION_FIELDS_REMOTE[livefetch.OPTION_FIELDS_REMOTE_ID.index(item_id)]] = value
            rows.append(row)
    return pd.DataFrame(rows)


def doc(body, head='<?xml version="1.0" encoding="gb2312"?>'):
    return (head + body).encode("gb2312")


PLAIN = ('<Quote><DataResult><CodeIndex Code="SH(10001234)">'
         '<Record><Item Id="1"><Value>20190821</Value></Item><Item Id="11"><Value>0.25</Value></Item></Record>'
         '<Record><Item Id="1"><Value>2908211501</Value></Item><Item Id="11"><Value>0.5</Value></Item>'
         '<Item Id="72"><Value>0.4</Value></Item></Record>'
         '</CodeIndex></DataResult></Quote>')


@pytest.mark.parametrize("reply", [
    doc(PLAIN),
    doc(PLAIN, head=""),
    doc(PLAIN, head="<?xml version='1.0' standalone='yes'?>\n"),
    doc(PLAIN.replace("<Record>", "\n  <Record>\n    ").replace("</Item>", "</Item>\n")),
    doc(PLAIN.replace("<Record>", "<!-- a bar --><Record>")),
    doc(PLAIN.replace("0.25", "0&#46;25")),
    doc(PLAIN.replace("<Value>0.5</Value>", "<Value><![CDATA[0.5]]></Value>")),
    doc(PLAIN.replace("\"SH(10001234)\"", "'S&amp;H'")),
    doc(PLAIN.replace("\"SH(10001234)\"", "\"S\tH\"")),
    doc(PLAIN.replace("<Record>", "\r\n<Record>")),
    doc(PLAIN.replace("<Quote>", '<Quote xmlns="urn:quotes">')),
    doc(PLAIN.replace("<Quote>", '<q:Quote xmlns:q="urn:quotes">').replace("</Quote>", "</q:Quote>")),
    doc(PLAIN.replace("SH(10001234)", "上证(10001234)")),
    doc(PLAIN.replace("<Value>0.5</Value>", "<Value>0.5<Extra/>9</Value><Value>7</Value>")),
    doc(PLAIN.replace("<Value>0.25</Value>", "<Value/>")),
    doc(PLAIN.replace("<Value>0.25</Value>", "<Value></Value>")),
    doc(PLAIN.replace("<Value>0.25</Value>", "<Other>0.25</Other>")),
    doc(PLAIN.replace("<Value>20190821</Value>", "<Value>x</Value>")),
    doc(PLAIN.replace("<Record>", "<Other><Record><Item Id='11'><Value>9</Value></Item></Record></Other><Record>")),
    doc(PLAIN.replace("</DataResult>", "</DataResult><DataResult><CodeIndex><Record/></CodeIndex></DataResult>")),
    doc("<Quote><Head><DataResult><CodeIndex Code='x'><Record/></CodeIndex></DataResult></Head></Quote>"),
    doc(PLAIN.replace('Id="72"', 'Id = "72" Other=\'1\'')),
])
def test_replies_are_read_as_the_element_tree_reads_them(reply):
    frame = OptionBaseDataRequest(OPTION).parse_result(reply)
    pd.testing.assert_frame_equal(frame, reference_frame(reply))


@pytest.mark.parametrize("reply", [
    doc('<!DOCTYPE Quote [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>'
        '<Quote><DataResult><CodeIndex Code="&b;"><Record/></CodeIndex></DataResult></Quote>'),
    doc('<!DOCTYPE Quote SYSTEM "http://127.0.0.1:9/quote.dtd"><Quote/>'),
])
def test_document_type_declarations_are_refused(reply):
    with pytest.raises(ValueError, match="document type declaration"):
        OptionBaseDataRequest(OPTION).parse_result(reply)


def test_replies_larger_than_the_bound_are_refused(monkeypatch):
    reply = doc(PLAIN)
    monkeypatch.setattr(livefetch, "MAX_REPLY_BYTES", len(reply) - 1)
    with pytest.raises(ValueError, match="refused: larger than"):
        OptionBaseDataRequest(OPTION).parse_result(reply)
    monkeypatch.setattr(setting.confile, "conf", {"quotation": {"max_reply_bytes": len(reply)}})
    assert len(OptionBaseDataRequest(OPTION).parse_result(reply)) == 2


def test_option_bar_times_by_length():
    reply = doc(PLAIN.replace("20190821", "2019-8-21"))      # not eight characters: a minute code, unreadable
    frame = OptionBaseDataRequest(OPTION).parse_result(reply)
    assert frame["trade_date"].isna().tolist() == [True, False]
    assert frame["trade_date"][1] == pd.Timestamp("2019-08-21 15:01")


def test_option_rows_through_the_fix_up_and_the_end_record(quotes, logs):
    quotes.arsenal(lambda *args: doc(PLAIN))
    fix = Recorder(fail=lambda row: row["close"] == 0.25)
    frame = ranged(OptionBaseDataRequest(OPTION, data_fix_fn=fix)).handle_daily()
    assert [previous for _, previous in fix.calls] == [{}, {}]
    assert frame.to_dict("records") == [{"ticker": "SH(10001234)", "trade_date": pd.Timestamp("2019-08-21 15:01"),
                                         "close": 0.5, "settle": 0.4, "fixed": True}]
    (end,) = logs("get_livefetch_end")
    assert end[2]["tradeType"] == "option" and end[2]["size"] == sys.getsizeof(doc(PLAIN))


# ---- JSON replies (futures) --------------------------------------------------------------------------

def bar(time, close, **more):
    fields = {"1": time, "5": "ignored", "7": close, "8": close + 1, "9": close - 1, "11": close, "65": 100.0}
    fields.update(more)
    return fields


def test_futures_rows(quotes):
    reply = quote_json("RB2410", [bar("2019-08-21 09:31", 3700), bar("2019-08-21 09:32", 3701, **{"11": "3701", "13": None})],
                       more=[("RB2501", [bar("2019-08-21 09:31", 1)])])
    quotes.arsenal(lambda *args: reply)
    fix = Recorder()
    frame = ranged(FutureBaseDataRequest(FUTURE, data_fix_fn=fix)).handle_minute()
    assert [previous for _, previous in fix.calls] == [None, None]     # futures fix-ups get the row alone
    assert list(fix.calls[1][0]) == ["ticker", "trade_date", "open", "high", "low", "close", "open_interest",
                                     "volume"]
    assert fix.calls[1][0]["volume"] is None
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "open_interest", "fixed",
                                   "volume"]
    assert list(frame["ticker"]) == ["RB2410", "RB2410"]                 # only the first contract is read
    assert list(frame["trade_date"]) == [pd.Timestamp("2019-08-21 09:31"), pd.Timestamp("2019-08-21 09:32")]
    assert list(frame["close"]) == [3700.0, 3701.0] and frame["volume"].isna().all()


@pytest.mark.parametrize("time, expected", [
    (125348446, pd.Timestamp("2019-08-21 09:30")),
    ("125348446", None),                                  # a packed code must be a JSON integer
    (125348446.0, None),
])
def test_ugff_minute_times_are_packed_codes(quotes, time, expected):
    quotes.arsenal(lambda *args: quote_json("IF1909", [bar(time, 3900.5)]))
    frame = ranged(FutureBaseDataRequest(UGFF_FUTURE)).handle_minute()
    assert frame["trade_date"][0] == expected if expected is not None else pd.isna(frame["trade_date"][0])


def test_futures_day_times_are_read_from_text(quotes):
    quotes.arsenal(lambda *args: quote_json("IF1909", [bar(20190821, 3900.5, **{"72": 3901, "54": 3900})]))
    frame = ranged(FutureBaseDataRequest(UGFF_FUTURE)).handle_daily()
    assert frame["trade_date"][0] == pd.Timestamp("2019-08-21")
    assert (frame["settle"][0], frame["avg_price"][0]) == (3901.0, 3900.0)


@pytest.mark.parametrize("error", ["行情服务繁忙", 0, False, "", {"code": 1}])
def test_an_error_answer_means_no_bars(quotes, logs, error):
    quotes.arsenal(lambda *args: quote_json("RB2410", [bar("2019-08-21 09:31", 1)], error=error))
    frame = ranged(FutureBaseDataRequest(FUTURE)).handle_minute()
    assert frame.empty and list(frame.columns) == []


@pytest.mark.parametrize("reply, error", [
    (quote_json("RB2410", [bar("2019-08-21 09:31", 1, **{"54": 2})]), ValueError),   # a day field in a minute bar
    ('{"error": null, "result": {"data": []}}', IndexError),
    ('{"error": null, "result": {}}', KeyError),
])
def test_futures_replies_whose_rows_cannot_be_read(quotes, reply, error):
    quotes.arsenal(lambda *args: reply)
    with pytest.raises(error):
        ranged(FutureBaseDataRequest(FUTURE)).handle_minute()


@pytest.mark.parametrize("program, error", [
    (lambda s: s.on("api/sdk_arsenal_request", status=502, body=b"bad gateway"), APIException),
    (lambda s: s.rpc("arsenal_request", "<html>not json</html>"), ValueError),
    (lambda s: s.rpc("arsenal_request", '{"result": {}}'), KeyError),
    (lambda s: s.rpc("arsenal_request", "[1, 2]"), TypeError),
])
def test_futures_transport_and_reply_failures_are_raised(quotes, program, error):
    # they used to be answered as "no bars", so the driver never tried again
    program(quotes)
    with pytest.raises(error):
        ranged(FutureBaseDataRequest(FUTURE)).handle_minute()


def test_a_futures_login_failure_is_raised(quotes, platform_client):
    platform_client.logout()
    with pytest.raises(APIException, match="账号未登录"):
        ranged(FutureBaseDataRequest(FUTURE)).handle_daily()


def test_futures_contracts_without_a_quote_market(quotes):
    quotes.arsenal(lambda *args: quote_json("x", [bar("2019-08-21", 1)]))
    bare = type("Contract", (), {"order_book_id": "RB2410"})()
    assert ranged(FutureBaseDataRequest(bare)).handle_daily().empty        # no service to ask
    with pytest.raises(AttributeError):
        ranged(FutureBaseDataRequest(bare)).handle_minute()
    assert quotes.arsenal_calls() == []


# ---- the result frame ------------------------------------------------------------------------------

TS, NAT, NAN = pd.Timestamp, pd.NaT, float("nan")


@pytest.mark.parametrize("rows", [
    [{"a": 1.0, "b": None}, {"a": None}, {"b": 2.5, "a": 3.0}],
    [{"a": 1, "b": 2}, {"a": 3, "b": 4}],
    [{"a": 1, "b": 2}, {"a": 3.5}],
    [{"a": 1}, {"a": None}],
    [{"a": True}, {"a": False}],
    [{"a": "x"}, {"a": None}, {}],
    [{"a": None}, {"a": None}, {"b": 1.0}],
    [{"a": None}, {"a": None}],
    [{"a": 1}, {}],
    [{"t": TS("2019-08-21 09:31")}, {"t": None}, {}, {"t": TS("2019-08-21")}],
    [{"t": TS("2019-08-21", tz="Asia/Shanghai")}],
    [{"t": TS("2019-08-21").as_unit("s")}, {"t": NAT}],
    [{"a": np.float32(1.5)}, {"a": np.int64(2)}],
    [{"a": "x"}, {"a": 1.0}],
    [{"a": 2 ** 70}],
    [{1: 1.0}, {"a": 2.0}],
    [{"a": datetime_value} for datetime_value in (pd.Timestamp("2019-08-21").to_pydatetime(), None)],
    [{"a": NAN}, {"a": float("inf")}],
])
def test_the_result_frame_is_the_frame_of_the_kept_rows(quotes, rows):
    quotes.arsenal(lambda *args: quote_xml([("c", [[("1", "2908211500")]] * len(rows))]))
    given = iter(rows)
    frame = ranged(StockBaseDataRequest(STOCK, data_fix_fn=lambda row, last_symbol_dict: next(given))).handle_minute()
    pd.testing.assert_frame_equal(frame, pd.DataFrame(rows))
