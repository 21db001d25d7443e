"""`quotation_get_remote` end to end on canned stock minute replies, against a plain-Python
transcription of the same steps.

Run: .venv/bin/python bench/bench_quotation.py
Times are CPU time of this process, so other work on the machine does not count.

A stock's history of minute bars (the stored minute layout) is extended with the bars of
one canned XML quotation reply of 240, 2,400 and 24,000 minute rows. The network is left
out: the platform client is an in-process object whose `arsenal_request` answers the
canned reply, and today's adjustment factors are already in memory. Both sides run the
same steps: the driver's range and records, the quotation request, the GB2312 XML reply
read into row dictionaries, the stock row fix-up for every row, the result frame, its
time column in nanoseconds and the appended array. The transcription does them as the
obvious Python would: the element tree walked in Python, `_convert_dt` through pandas
text, the fix-up in Python, `pandas.DataFrame` from the row dictionaries and
`np.concatenate`.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no idle BLAS threads competing for the cores

import datetime  # noqa: E402
import functools  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import xml.etree.ElementTree as ET  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import best_time, report  # noqa: E402

from qlcore.utils.logger import system_log  # noqa: E402
from orvana.mod.stock.data import livefetch, quoteshim  # noqa: E402
from orvana.mod.stock.model import Instrument  # noqa: E402

FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"]
STOCK = Instrument(order_book_id="600000.SH", type="stock")
START = pd.Timestamp("2019-08-21 09:30")


class CannedClient(object):
    """The platform client of the benchmark: every quotation request gets the same reply."""

    def __init__(self, reply):
        self.reply = reply

    def arsenal_request(self, service, url, data):
        return self.reply


def canned_reply(n):
    """A stock minute reply of `n` bars from 09:30 on (the first one is dropped by the fix-up)."""
    items = []
    for i in range(n):
        t = START + pd.Timedelta(minutes=i)
        code = "%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)
        close = 10.0 + (i % 50) * 0.01
        volume = 1000.0 + i % 7 * 100
        values = [("5", "600000"), ("1", code), ("7", close), ("8", close + 0.02), ("9", close - 0.02),
                  ("11", close), ("13", volume), ("19", round(volume * close, 2))]
        items.append("<Record>" + "".join('<Item Id="%s"><Value>%s</Value></Item>' % v for v in values) + "</Record>")
    text = ('<?xml version="1.0" encoding="gb2312"?><Quote><DataResult><CodeIndex Code="SH(600000)">' +
            "".join(items) + "</CodeIndex></DataResult></Quote>")
    return text.encode("gb2312")


def history():
    """The stored minute bars before the fetch: one trading day's last bars."""
    times = pd.date_range("2019-08-20 14:51", periods=10, freq="min").asi8.astype(np.float64)
    rows = np.tile([10.0, 10.02, 9.98, 10.0, 1000.0, 10000.0, 0.01, 1.25, 0.0], (10, 1))
    return np.column_stack([times, rows])


# ---- the transcription ----------------------------------------------------------------------------

STOCK_FIELDS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
STOCK_IDS = ["5", "1", "7", "8", "9", "11", "13", "19"]
FACTORS = {}


def convert_dt(date_obj, binary=0):
    if isinstance(date_obj, str):
        t = pd.Timestamp(date_obj)
        return int("0000" + "{:08b}{:04b}{:05b}{:05b}{:06b}".format(t.year - 1900, t.month, t.day, t.hour,
                                                                   t.minute), 2)
    text = str(date_obj)
    return pd.Timestamp("{}{} {}".format(int(text[:-8]) + 1990, text[-8:-4], text[-4:]))


class StockRequest(object):
    def __init__(self, instrument, client, data_fix_fn=None):
        self.instrument = instrument
        self.symbol = "{}({})".format(instrument.market_hq, instrument.symbol_hq)
        self.data_fix_fn = data_fix_fn
        self.client = client
        self.type = "stock"

    def handle_minute(self):
        data = {"method": "quote", "codelist": self.symbol,
                "datetime": "12289({}-{})".format(convert_dt(self.start_date), convert_dt(self.end_dates)),
                "datatype": ",".join(STOCK_IDS)}
        started = time.time()
        reply = self.client.arsenal_request(service="quotation-level2.quota", url="varnek", data=data)
        system_log.info("get_livefetch_end", extra={"usetime": time.time() - started, "size": sys.getsizeof(reply),
                                                    "tradeType": self.type})
        root = ET.fromstring(reply.decode("gb2312"))
        result = root.find("DataResult")
        rows, last_symbol_dict = [], {}
        if result is None or not len(result):
            return pd.DataFrame(rows)
        for code_index in result.findall("CodeIndex"):
            for record in code_index.findall("Record"):
                row = {"ticker": code_index.get("Code")}
                for item in record.findall("Item"):
                    item_id = item.get("Id")
                    if item_id == "5":
                        continue
                    try:
                        text = item.find("Value").text
                        value = convert_dt(int(text)) if item_id == "1" else float(text)
                    except Exception:
                        value = None
                    row[STOCK_FIELDS[STOCK_IDS.index(item_id)]] = value
                try:
                    row = self.data_fix_fn(row, last_symbol_dict=last_symbol_dict) if self.data_fix_fn else row
                    rows.append(row)
                    last_symbol_dict = row
                except Exception:
                    pass
        return pd.DataFrame(rows)


def get_livefetch(request, start, end):
    if end.hour == 0 and end.minute == 0:
        end = end.replace(hour=23, minute=59)
    start_text, end_text = start.strftime("%Y%m%d%H%M%S"), end.strftime("%Y%m%d%H%M%S")
    request.start_date, request.end_dates = start_text, end_text
    system_log.info("get_data_real_start", extra={"freType": "minute", "tradeType": request.type, "getDataWay": "http",
                                                  "symbol": request.symbol, "start": start_text, "end": end_text})
    for attempt in range(3):
        try:
            frame = request.handle_minute()
            break
        except Exception as error:
            system_log.warn("get_livefetch_retry", extra={"times": attempt + 1, "reason": str(error),
                                                          "tradeType": request.type})
            if attempt == 2:
                raise
    return frame if frame is not None and not frame.empty else pd.DataFrame()


def data_fix(symbol_dict, last_data, last_symbol_dict, rm_mins=[]):
    if symbol_dict["trade_date"].strftime("%H%M") in rm_mins:
        raise Exception("useless value.")
    if not last_data.get("high_limit"):
        margin = np.nan
    elif last_data["order_book_id"].endswith(".BJ"):
        margin = 0.3
    elif symbol_dict["ticker"].startswith(("30", "688", "689")):
        margin = 0.2
    else:
        margin = 0.05 if last_data.get("is_st") else 0.1
    volume = symbol_dict.get("volume", 1)
    last_volume = last_symbol_dict.get("volume", last_data.get("volume", 1))
    values = {
        "high_limit": round(last_data.get("close", 0) * (1 + margin), 2),
        "low_limit": round(last_data.get("close", 0) * (1 - margin), 2),
        "factor": last_data.get("factor"),
        "prev_close": (last_data["pre_field_fn"](last_data.get("close")) if "pre_field_fn" in last_data
                       else last_data.get("close")) if not rm_mins
        else last_symbol_dict.get("close", last_data.get("close")),
        "is_paused": 0.0 if symbol_dict.get("volume") or last_symbol_dict.get("volume")
        else float(last_data.get("is_paused")),
        "is_st": last_data.get("is_st"),
        "avg_price": symbol_dict.get("turnover", 0) / volume if volume
        else last_symbol_dict.get("avg_price", last_data.get("avg_price", 1)),
        "quote_rate": (symbol_dict.get("close", 0) / last_data.get("close", 1) - 1) * 100,
        "turnover_rate": symbol_dict.get("volume", 0) * last_symbol_dict.get(
            "turnover_rate", last_data.get("turnover_rate", 0)) / last_volume if volume and last_volume
        else last_symbol_dict.get("turnover_rate", last_data.get("turnover_rate", 1)),
        "amp_rate": (symbol_dict.get("high", 0) - symbol_dict.get("low", 0)) / last_symbol_dict.get(
            "close", last_data.get("close", 1)) * 100,
    }
    symbol_dict.update(values)
    return symbol_dict


def real_factor(symbol):
    return FACTORS.get("{}-{}".format(datetime.datetime.now().strftime("%Y-%m-%d"), symbol))


def quotation_get_remote(instrument, start_date, end_date, last_data, fre, fields, client):
    try:
        fields = list(fields)
        last_data_dict = dict(zip(fields, last_data[-1]))
        last_data_dict["order_book_id"] = instrument.order_book_id
        if "factor" in fields:
            last_data_dict["factor"] = real_factor(instrument.order_book_id) or last_data_dict.get("factor")
        fix = functools.partial(data_fix, last_data=last_data_dict, rm_mins=["0930"])
        request = StockRequest(instrument, client, data_fix_fn=fix)
        frame = get_livefetch(request, pd.Timestamp(start_date), pd.Timestamp(end_date))
        if frame is None or frame.empty:
            return last_data
        frame["trade_date"] = pd.DatetimeIndex(frame["trade_date"]).astype(np.int64)
        return np.concatenate([last_data, frame[fields].values])
    except Exception as error:
        system_log.error("quotation_get_remote_fail", extra={"symbol": instrument.order_book_id,
                                                             "start_date": str(start_date),
                                                             "end_date": str(end_date), "reason": str(error)})
        return last_data


# ---- the run -------------------------------------------------------------------------------------

def main():
    today = datetime.datetime.now().strftime("%Y-%m-%d")
    FACTORS["{}-600000.SH".format(today)] = 1.25
    quoteshim.real_factor_cache["{}-600000.SH".format(today)] = 1.25
    quoteshim.real_factor_cache.date = today
    last_data = history()
    end = START.strftime("%Y-%m-%d 15:00")
    rows = []
    for n in (240, 2400, 24000):
        client = CannedClient(canned_reply(n))
        livefetch.ql_api = client
        ours = quoteshim.quotation_get_remote(STOCK, START, end, last_data, "1m", FIELDS)
        theirs = quotation_get_remote(STOCK, START, end, last_data, "1m", FIELDS, client)
        assert ours.shape == theirs.shape and len(ours) > len(last_data) + n * 0.99, (ours.shape, theirs.shape)
        np.testing.assert_array_equal(ours, theirs)
        repeat = 5 if n < 24000 else 3
        mine = best_time(quoteshim.quotation_get_remote, STOCK, START, end, last_data, "1m", FIELDS, repeat=repeat)
        base = best_time(quotation_get_remote, STOCK, START, end, last_data, "1m", FIELDS, client, repeat=repeat)
        system_log.clear()
        rows.append(("{:,} minute rows, per row".format(n), mine / n * 1e9, base / n * 1e9, "Python transcription"))
    report("quotation_get_remote on a canned stock minute reply (network excluded)", rows)


if __name__ == "__main__":
    main()
