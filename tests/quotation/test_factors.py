"""Today's adjustment factors through the query cache and the local platform service, and
the ex-rights previous close over a dividend store."""
import base64
import datetime
import math
import os

import pandas as pd
import pytest

from orvana.mod.quillon import setting
from orvana.mod.stock.data import quoteshim
from orvana.mod.stock.data.dividend_store import DividendStore
from orvana.mod.stock.data.swiftfeed import Swiftfeed
from sample_roots import load_example

TODAY = "2024-07-15"
FACTORS = pd.DataFrame({"symbol": ["600000.SH", "000001.SZ", "300750.SZ"], "factor": [1.25, 3.5, float("nan")]})


class Clock(object):
    """Stands for the datetime module in the quotation proxy: `now` is fixed."""

    def __init__(self, now):
        self.datetime = type("datetime", (), {"now": staticmethod(lambda: now)})


@pytest.fixture
def today(monkeypatch):
    def set_day(text):
        monkeypatch.setattr(quoteshim, "datetime", Clock(datetime.datetime.fromisoformat(text + " 10:15")))
    set_day(TODAY)
    return set_day


def queries(server):
    return [base64.b64decode(r.decoded["sql"]).decode("utf-8") for r in server.calls("api/sdk_sidevault")]


def test_the_days_factors_load_once(factor_day, today, platform_server):
    cache, _ = factor_day
    platform_server.factors(lambda day: FACTORS)
    assert quoteshim._real_factor("600000.SH") == 1.25
    assert quoteshim._real_factor("000001.SZ") == 3.5
    assert math.isnan(quoteshim._real_factor("300750.SZ"))
    assert quoteshim._real_factor("600519.SH") is None                    # not in the table: no query
    assert queries(platform_server) == ["select symbol, factor from last_stock_factor where trade_date = '%s';"
                                        % TODAY]
    assert cache.date == TODAY and cache["%s-000001.SZ" % TODAY] == 3.5


def test_a_new_day_loads_again(factor_day, today, platform_server):
    cache, _ = factor_day
    platform_server.factors(lambda day: pd.DataFrame({"symbol": ["600000.SH"], "factor": [1.5 if day > TODAY else 1.25]}))
    assert quoteshim._real_factor("600000.SH") == 1.25
    today("2024-07-16")
    assert quoteshim._real_factor("600000.SH") == 1.5
    assert cache.date == "2024-07-16" and len(queries(platform_server)) == 2
    cache["2024-07-16-000001.SZ"] = None
    cache.date = "2024-07-16"
    today("2024-07-17")
    assert quoteshim._real_factor("000001.SZ") is None                    # yesterday's entry is not today's


def test_an_empty_answer_is_asked_again_and_not_kept(factor_day, today, platform_server):
    # an empty answer used to stay in the query cache: that day's factors could never load
    cache, folder = factor_day
    answers = iter([pd.DataFrame({"symbol": [], "factor": []}), FACTORS])
    platform_server.factors(lambda day: next(answers))
    assert quoteshim._real_factor("600000.SH") is None
    assert cache.date == "" and os.listdir(str(folder)) == []
    assert quoteshim._real_factor("600000.SH") == 1.25
    assert cache.date == TODAY and len(queries(platform_server)) == 2 and len(os.listdir(str(folder))) == 1


def test_a_failed_load_is_logged_and_tried_again(factor_day, today, platform_server, logs):
    # a failed load used to mark the day loaded without a word
    cache, _ = factor_day
    platform_server.on("api/sdk_sidevault", status=500, body=("查询失败" * 400).encode("utf-8"))
    platform_server.factors(lambda day: FACTORS)
    assert quoteshim._real_factor("600000.SH") is None
    assert cache.date == ""
    (record,) = logs("real_factor_load_fail")
    assert record[0] == "WARNING" and record[2]["date"] == TODAY
    assert record[2]["reason"].startswith("查询失败") and len(record[2]["reason"]) == 512
    assert quoteshim._real_factor("600000.SH") == 1.25 and cache.date == TODAY


@pytest.mark.parametrize("answer", [pd.DataFrame({"code": ["600000.SH"], "factor": [1.0]}),
                                    pd.DataFrame({"symbol": ["600000.SH"]})])
def test_answers_without_the_columns(factor_day, today, platform_server, logs, answer):
    cache, _ = factor_day
    platform_server.factors(lambda day: answer)
    assert quoteshim._real_factor("600000.SH") is None
    has_symbols = "symbol" in answer
    assert cache.date == (TODAY if has_symbols else "")
    assert len(logs("real_factor_load_fail")) == (0 if has_symbols else 1)


def test_no_caller_value_reaches_the_query(factor_day, today, platform_server):
    platform_server.factors(lambda day: FACTORS)
    assert quoteshim._real_factor("x'; drop table last_stock_factor; --") is None
    assert queries(platform_server) == ["select symbol, factor from last_stock_factor where trade_date = '%s';"
                                        % TODAY]


# ---- the ex-rights previous close ------------------------------------------------------------------

class Dividends(object):
    def __init__(self, answer):
        self.answer = answer
        self.asked = []

    def get_pre_with_symbol(self, symbol, start, end):
        self.asked.append((symbol, start, end))
        return self.answer


@pytest.fixture
def dividends(monkeypatch, today):
    """dividends(answer): the data source's dividend store answers `answer`."""
    def install(answer):
        store = answer if hasattr(answer, "get_pre_with_symbol") else Dividends(answer)
        monkeypatch.setattr(Swiftfeed, "_instance", type("Feed", (), {"_dividends": store})(), raising=False)
        return store
    return install


@pytest.mark.parametrize("answer", [[], None, ()])
def test_no_event_today_is_the_identity(dividends, answer):
    # a store answering None used to fail the day's request
    store = dividends(answer)
    same = quoteshim._real_pre_field("600000.SH")
    assert same(10.0) == 10.0 and same(None) is None
    midnight = pd.Timestamp(TODAY).value
    assert store.asked == [("600000.SH", midnight, midnight)]


@pytest.mark.parametrize("row, close, expected", [
    ((0.5, 0, 1, 0, 0, 0, 0, 1), 10.0, 9.5),
    ((0.5, 0, 1, 0, 0, 0, 0, 1), 10.625, 10.12),                      # ties go to even
    ((0.0, 0.3, 1, 0, 0, 0, 0, 1), 13.0, 10.0),
    ((0.32, 0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 7.5, 5.52),           # zeros: the event has no such part
    ((0.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 1.0), 20.0, 10.0),
    ((0.2, 0, 1, 8.0, 0.1, 0, 0, 1), 10.0, 9.64),                      # (10 - 0.2 + 0.8) / 1.1 / 1
])
def test_the_previous_close_after_an_event(dividends, row, close, expected):
    dividends([(pd.Timestamp(TODAY),) + row, (pd.Timestamp(TODAY),) + (9,) * 8])
    assert quoteshim._real_pre_field("600000.SH")(close) == expected


def test_rows_of_the_wrong_size_and_a_missing_close(dividends):
    dividends([(pd.Timestamp(TODAY), 0.5, 0, 1, 0, 0, 0, 0)])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        quoteshim._real_pre_field("600000.SH")
    dividends([(pd.Timestamp(TODAY), 0.5, 0, 1, 0, 0, 0, 0, 1, 1)])
    with pytest.raises(ValueError, match="too many values to unpack"):
        quoteshim._real_pre_field("600000.SH")
    dividends([7])
    with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
        quoteshim._real_pre_field("600000.SH")
    dividends([(pd.Timestamp(TODAY), 0.5, 0, 1, 0, 0, 0, 0, 1)])
    with pytest.raises(TypeError):
        quoteshim._real_pre_field("600000.SH")(None)


def test_the_sample_datas_dividend(dividends, tmp_path, monkeypatch):
    generator = load_example("make_sample_data")
    stock_dir = tmp_path / "qlcore" / "stock"
    stock_dir.mkdir(parents=True)
    generator.write_dividends(str(stock_dir), generator.EVENTS)
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "qlcore"))
    dividends(DividendStore())
    assert quoteshim._real_pre_field("600000.SH")(7.5) == round((7.5 - 0.32) / 1.3 * 100) / 100
    assert quoteshim._real_pre_field("600519.SH")(7.5) == 7.5
