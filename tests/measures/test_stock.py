"""The stock calculator and the factory; the stock calculator over generated sample data."""
import pandas as pd
import pytest

from orvana.mod.quillon.modules.vxcelery_utils import GaugebookQL, daybook, gaugetools
from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook
from orvana.mod.quillon.modules.vxcelery_utils.GaugebookQL import GaugebookSTOCK
from orvana.mod.quillon.modules.vxcelery_utils.gaugetools import Market_Gaugebook, get_gaugebook
from orvana.mod.quillon.research import studydesk as platform_research
from orvana.mod.stock import studydesk
from sample_roots import sample_root, swiftfeed_over


class Recorder(object):
    """A price function of the stock side that answers given frames and keeps its calls."""

    def __init__(self, frames):
        self.frames, self.calls = frames, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.frames


# ---- the factory ---------------------------------------------------------------------------------

def test_factory_table():
    assert list(Market_Gaugebook.items()) == [(None, GaugebookSTOCK), ("STOCK", GaugebookSTOCK),
                                              ("FUTURES", GaugebookSTOCK), ("STKFUS", GaugebookSTOCK)]
    assert gaugetools.GaugebookSTOCK is GaugebookSTOCK and issubclass(GaugebookSTOCK, Gaugebook)


@pytest.mark.parametrize("call", [lambda: get_gaugebook(), lambda: get_gaugebook(None),
                                  lambda: get_gaugebook("FUTURES"), lambda: get_gaugebook(market="STKFUS")])
def test_factory_hands_out_new_stock_calculators(call):
    first, second = call(), call()
    assert type(first) is GaugebookSTOCK and first is not second


def test_factory_refuses_other_markets():
    with pytest.raises(KeyError):
        get_gaugebook("A")


# ---- the stock calculator ------------------------------------------------------------------------

def test_new_stock_calculator():
    gauge = GaugebookSTOCK()
    assert gauge.fq == "pre" and gauge.hq_api is studydesk.get_price_stock
    assert gauge.default_index == "000300.SH" and gauge.calendarDays is None and len(gauge.measure_list) == 38
    assert list(vars(gauge))[:3] == ["index_code_list", "market_ratio_dict", "market_price_dict"]


def test_index_price_through_the_stock_history(kit):
    closes = pd.DataFrame({"close": [1.0, 2.0]}, index=pd.DatetimeIndex(kit.days[:2]))
    gauge = GaugebookSTOCK()
    gauge.hq_api = Recorder({"000300.SH": closes})
    series = gauge.get_index_price("000300.SH", "20230102", end_date="20230103")
    pd.testing.assert_series_equal(series, closes["close"])
    assert gauge.hq_api.calls == [((["000300.SH"],), {"start_date": "20230102", "end_date": "20230103",
                                                     "fields": ["close"], "fq": "pre"})]
    gauge.fq = None
    gauge.get_index_price("000300.SH", "a", "b")
    assert gauge.hq_api.calls[-1][1]["fq"] is None


def test_index_price_of_an_empty_window():
    gauge = GaugebookSTOCK()
    gauge.hq_api = Recorder({"X": pd.DataFrame({"close": []})})
    empty = gauge.get_index_price("X", "a", "b")
    assert isinstance(empty, pd.Series) and len(empty) == 0
    gauge.hq_api = Recorder({})
    with pytest.raises(KeyError):
        gauge.get_index_price("X", "a", "b")


def test_stock_calendar(kit, monkeypatch):
    gauge = GaugebookSTOCK()
    first, second = gauge.get_all_trade_days(), gauge.get_all_trade_days()
    assert first == second == daybook.getAllTradeDays("STOCK") and first is not second
    asked = []
    monkeypatch.setattr(GaugebookQL, "getAllTradeDays", lambda *args: asked.append(args) or ["20240102"])
    assert gauge.get_all_trade_days() == ["20240102"] and asked == [("STOCK",)]


# ---- over generated sample data -----------------------------------------------------------------

@pytest.fixture(scope="module")
def feed(tmp_path_factory):
    """The process-wide Swiftfeed over the session's generated sample."""
    with swiftfeed_over(sample_root(tmp_path_factory)["root"]) as built:
        yield built


@pytest.fixture
def sample(feed, monkeypatch, calendar):
    """The stock research module over the sample's data source; the sample's trading days
    as the platform calendar; answers those days as texts."""
    from orvana.mod.stock.data.data_proxy import DataProxy
    from qlcore.environment import Environment
    monkeypatch.setattr(studydesk, "data_proxy", DataProxy(feed))
    monkeypatch.setattr(Environment, "_env", None)
    days = feed.get_trading_calendar()
    platform_research.set_trade_days(days)
    daybook.getAllTradeDays.__wrapped__.cache_clear()
    return [d.strftime("%Y%m%d") for d in days]


def test_stock_calculator_over_the_sample(sample):
    gauge = get_gaugebook("STOCK")
    assert gauge.load("20240102", "20240628", "000300.SH") == (True, "load ok")
    closes = studydesk.get_price_stock(["000300.SH"], "20240102", "20240628", fields=["close"])["000300.SH"]
    assert gauge.date_list == [d.strftime("%Y%m%d") for d in closes.index]
    assert gauge.date_list == [d for d in sample if "20240102" <= d <= "20240628"]
    assert [c for _, c in gauge.market_price_list] == list(closes["close"])
    assert gauge.fq == "pre"

    # an asset curve on the same days, measured as the analyser asks
    curve = [(day, 1e6 * (1 + 0.5 * (close / closes["close"].iloc[0] - 1)))
             for day, close in gauge.market_price_list]
    keys = ["alpha", "beta", "sharpe_ratio", "information_ratio", "max_drawdown", "sortino", "tracking_error",
            "downside_risk", "volatility", "annual_yield", "benchmark_yield", "benchmark_annual_yield"]
    flag, result = gauge.batchMeasure(curve, keys)
    measures = result["000300.SH"]
    assert flag is True and sorted(measures) == sorted(keys) and None not in measures.values()
    assert measures["beta"] == pytest.approx(0.5, abs=0.05)
    assert gauge.calendarDays == len(gauge.date_list) - 1


def test_stock_calculator_over_an_empty_window(sample):
    gauge = GaugebookSTOCK()
    assert gauge.load("20300101", "20300201", "000300.SH") == (False, "getTargetIndexDateData wrong code:000300.SH")


def test_base_calculator_over_the_sample(sample):
    """The plain calculator reads the same index closes through the platform's price function."""
    stock, base = GaugebookSTOCK(), Gaugebook()
    base.hq_api = platform_research.get_price
    for gauge in (stock, base):
        assert gauge.load("20240102", "20240329")[0] is True
    assert base.market_price_list == stock.market_price_list and base.fq == "post"
