"""The remote quotation driver `Livefetch`: range normalisation, records, tries and the
cache hooks, over a request of the tests' own."""
import json

import pandas as pd
import pytest

from orvana.mod.stock.data.livefetch import Livefetch
from qlcore.utils import logger as engine_logger

TS = pd.Timestamp
FRAME = pd.DataFrame({"trade_date": [TS("2019-08-21 09:31"), TS("2019-08-21 09:32")], "close": [10.0, 10.5]},
                     index=[7, 9])


class Request(object):
    """A request whose handlers answer (or raise) what `answers` gives, one per try."""

    def __init__(self, *answers, kind="stock", symbol="SH(600000)"):
        self.answers = list(answers)
        self.type = kind
        self.symbol = symbol
        self.events = []

    def set_start(self, start):
        self.events.append(("start", start))

    def set_end(self, end):
        self.events.append(("end", end))

    def _answer(self, name):
        self.events.append((name,))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def handle_daily(self):
        return self._answer("daily")

    def handle_minute(self):
        return self._answer("minute")


def fetch(request, start, end, date_type):
    return Livefetch(engine_logger.system_log, request).get_livefetch(TS(start), TS(end), date_type)


@pytest.mark.parametrize("start, end, date_type, start_text, end_text", [
    ("2019-08-21 09:30", "2019-08-22 00:00", "minute", "20190821093000", "20190822235900"),
    ("2019-08-21 09:30", "2019-08-22 00:00:30", "minute", "20190821093000", "20190822235930"),
    ("2019-08-21 09:30", "2019-08-22 00:30", "minute", "20190821093000", "20190822003000"),
    ("2019-08-21 09:30", "2019-08-21 15:00", "daily", "20190821093000", "20190821000000"),
    ("2019-08-21 09:30:15", "2019-08-21 15:00:45", "daily", "20190821093015", "20190821000045"),
])
def test_ranges_and_the_start_record(logs, start, end, date_type, start_text, end_text):
    request = Request(FRAME)
    result = fetch(request, start, end, date_type)
    assert result is FRAME
    assert request.events == [("start", start_text), ("end", end_text), (date_type,)]
    (record,) = logs()
    assert record == ("INFO", "get_data_real_start",
                      {"freType": date_type, "tradeType": "stock", "getDataWay": "http", "symbol": "SH(600000)",
                       "start": start_text, "end": end_text})
    assert list(record[2]) == ["freType", "tradeType", "getDataWay", "symbol", "start", "end"]


def test_the_start_record_comes_before_the_first_try(logs):
    seen = []

    class Watching(Request):
        def handle_minute(self):
            seen.append(list(logs()))
            return FRAME
    fetch(Watching(), "2019-08-21", "2019-08-21 15:00", "minute")
    assert [r[1] for r in seen[0]] == ["get_data_real_start"]


def test_a_failed_try_is_logged_and_tried_again(logs):
    request = Request(ConnectionError("reset by peer"), FRAME)
    assert fetch(request, "2019-08-21", "2019-08-21 15:00", "minute") is FRAME
    assert logs("get_livefetch_retry") == [("WARNING", "get_livefetch_retry",
                                            {"times": 1, "reason": "reset by peer", "tradeType": "stock"})]
    assert list(logs("get_livefetch_retry")[0][2]) == ["times", "reason", "tradeType"]


def test_three_failures_raise_the_third_exception_itself(logs):
    third = ValueError("third")
    request = Request(KeyError("first"), RuntimeError("x" * 5000), third, kind="futures")
    with pytest.raises(ValueError) as caught:
        fetch(request, "2019-08-21", "2019-08-21 15:00", "daily")
    assert caught.value is third
    retries = logs("get_livefetch_retry")
    assert [e["times"] for _, _, e in retries] == [1, 2, 3]
    assert [e["reason"] for _, _, e in retries][::2] == ["'first'", "third"]
    assert len(retries[1][2]["reason"]) == 512 and retries[1][2]["reason"].endswith("...")   # cut
    assert {e["tradeType"] for _, _, e in retries} == {"futures"}
    assert request.events.count(("daily",)) == 3


def test_an_interrupt_is_not_tried_again(logs):
    request = Request(KeyboardInterrupt(), FRAME)
    with pytest.raises(KeyboardInterrupt):
        fetch(request, "2019-08-21", "2019-08-21 15:00", "minute")
    assert logs("get_livefetch_retry") == [] and request.events.count(("minute",)) == 1


@pytest.mark.parametrize("answer", [None, pd.DataFrame(), pd.DataFrame({"close": []}),
                                    pd.DataFrame(index=[0, 1])])
def test_no_bars_is_a_new_empty_frame(logs, answer):
    result = fetch(Request(answer), "2019-08-21", "2019-08-21 15:00", "minute")
    assert result.empty and list(result.columns) == [] and len(result) == 0 and result is not answer
    assert logs("get_livefetch_retry") == []


def test_an_unknown_kind_of_bars(logs):
    request = Request(FRAME)
    with pytest.raises(NotImplementedError):
        fetch(request, "2019-08-21", "2019-08-22 00:00", "weekly")
    assert request.events == [("start", "20190821000000"), ("end", "20190822000000")]
    assert [e["reason"] for _, _, e in logs("get_livefetch_retry")] == ["", "", ""]


def test_failures_before_the_first_try_are_not_retried(logs):
    with pytest.raises(AttributeError):
        Livefetch(engine_logger.system_log, Request(FRAME)).get_livefetch("2019-08-21", TS("2019-08-21"), "daily")
    assert logs() == []


def test_the_cache_hooks_and_the_payload():
    driver = Livefetch(engine_logger.system_log, Request(FRAME))
    assert driver.key_format == "real_{date_type}_{symbol}"
    assert driver.get_cache_data("k") is None                       # stock requests: no cache
    driver.set_cache_data("k", None)
    driver.set_cache_data("k", pd.DataFrame())
    with pytest.raises(AttributeError):
        driver.set_cache_data("k", FRAME)                           # no store attached

    class Store(object):
        def __init__(self):
            self.kept = {}

        def load(self, key):
            return self.kept.get(key)

        def store(self, key, data):
            self.kept[key] = data
    other = Livefetch(engine_logger.system_log, Request(FRAME, kind="futures"))
    other.cache_support = Store()
    other.set_cache_data("k", FRAME)
    assert other.get_cache_data("k") is FRAME
    payload = driver.transfer_data(FRAME)
    assert json.loads(payload.decode("utf-8")) == [{"trade_date": "20190821093100", "close": 10.0},
                                                   {"trade_date": "20190821093200", "close": 10.5}]
    assert isinstance(FRAME["trade_date"][7], pd.Timestamp)        # the frame itself is left as it was


def test_driver_attributes():
    request = Request(FRAME)
    driver = Livefetch(logger=engine_logger.system_log, request=request)
    assert vars(driver) == {"request": request, "logger": engine_logger.system_log,
                            "key_format": "real_{date_type}_{symbol}"}
    assert driver.request_minute_data() is FRAME and driver.request_daily_data() is FRAME
