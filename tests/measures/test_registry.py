"""The calculator's state, its registry of 38 measures and the registry operations."""
import pytest

from orvana.mod.quillon.modules.vxcelery_utils import Gaugebook as module
from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook
from orvana.mod.quillon.research import studydesk
from qlcore.utils import logger

KEYS = [
    "standard", "win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha", "win_loss_ratio", "beta",
    "sharpe_ratio", "information_ratio", "volatility", "benchmark_volatility", "max_volatility", "trade_times",
    "win_times", "loss_times", "average_loss_yield", "average_win_yield", "average_win_loss_ratio", "top5Win_ratio",
    "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio", "kelly_score", "calmar_ratio", "benchmark_annual_yield",
    "benchmark_yield", "yield", "tracking_error", "downside_risk", "sortino", "average_yield", "average_extra_yield",
    "exceed_annual_yield", "stock_score", "futures_score",
]

OPERATIONS = [
    "__init__", "init_allIndexData", "init_oneIndexData", "getPercentKeyList", "getMeasureNameDict",
    "getMeasureDescription", "getWhiteMeasureList", "getAllMeaureList", "getMeasureFunction", "clearMeasure",
    "batchMeasure", "init_codeIndexData", "get_index_price", "get_all_trade_days", "load", "raw_load",
    "getRiskFreeRate", "getAllBenchMarkValueList", "getBenchMarkValueList", "getBenchMarkPriceList",
    "getBenchMarkRatioList", "checkAndPreIndexOk", "filterItemList", "modValueList", "getValueListFromBackTestJson",
    "getDeltaValueList", "getDeltaShouyiList", "getShouyiList", "norm2standar", "countCalendarDays",
    "calculateYield", "calculateAnnualizedReturns", "calculateBenchYield", "calculateBenchAnnuaReturns",
    "calculateAverageYield", "calculateAverage_Extra_Yield", "calcExceedAnnualYield", "calculateWinRate",
    "calculateBenchmarkWinRate", "calculateMaxDrawdown", "calculateCalmarRatio", "calculateKellyScore",
    "calculateTopPercentIncomeRatio", "maxIncomeRatio", "minIncomeRatio", "simulateBenchMark", "calculateWinTimes",
    "calculateLossTimes", "calculateTradeTimes", "calculateAverageLossYield", "calculateAverageWinYield",
    "calculateAssetWinLossRatio", "calculateAverageWinLossRatio", "calculateStandard", "calculateInformationRatio",
    "calculateTrackingError", "calculateDownsideRisk", "calculateSortino", "calculateBeta", "calculateDualBeta",
    "calculateDualAlpha", "_Gaugebook__calculateBetaMeta", "__calculateBetaMeta", "calculateAlpha",
    "calculateTreynorRatio", "calculateVolatility", "calculateBenchmarkVolatility", "calculateMaxVolatility",
    "calculateSharpeRatio", "calculateStockScore", "calculateFuturesScore",
]


def test_new_calculator_state(monkeypatch):
    monkeypatch.undo()  # the research module's own price function
    gauge = Gaugebook()
    assert list(vars(gauge)) == [
        "index_code_list", "market_ratio_dict", "market_price_dict", "market_price_list", "market_value_list",
        "market_ratio_list", "date_list", "market_ratio_dict_dict", "market_price_dict_dict",
        "market_price_list_dict", "market_value_list_dict", "market_ratio_list_dict", "date_list_dict", "hq_api",
        "logger", "fq", "default_index", "calculate_no_index", "calendarDays", "risk_free_rate", "measure_list",
        "measure_function"]
    assert gauge.hq_api is studydesk.get_price and gauge.logger is logger.system_log
    assert (gauge.fq, gauge.default_index, gauge.calculate_no_index, gauge.calendarDays, gauge.risk_free_rate) == (
        "post", "000300.SH", False, None, 0.0325)
    assert gauge.index_code_list == [] and gauge.date_list == [] and gauge.market_ratio_dict == {}
    stores = [gauge.market_ratio_dict_dict, gauge.market_price_dict_dict, gauge.market_price_list_dict,
              gauge.market_value_list_dict, gauge.market_ratio_list_dict, gauge.date_list_dict]
    assert len({id(store) for store in stores}) == 6
    assert gauge.getAllMeaureList() is gauge.measure_list and gauge.measure_list == KEYS
    assert list(gauge.measure_function) == KEYS


def test_class_members_in_order_and_documented():
    members = [name for name in vars(Gaugebook) if name not in ("__module__", "__qualname__", "__doc__",
                                                                  "__dict__", "__weakref__")]
    assert members == OPERATIONS
    doc = " ".join(Gaugebook.__doc__.split())
    assert "add every term, volatility and maximum drawdown included, on purpose" in doc
    assert "plus 0.001" in doc and "kept for the life of the instance" in doc


def test_beta_helper_under_both_names():
    gauge = Gaugebook()
    assert gauge._Gaugebook__calculateBetaMeta([0.05, -0.02], [0.1, -0.1])[1] == pytest.approx(20 / 7)
    assert getattr(gauge, "__calculateBetaMeta")([0.05, -0.02], [0.1, -0.1])[1] == pytest.approx(20 / 7)


def test_registry_binds_calculators_of_the_instance():
    class Tuned(Gaugebook):
        def calculateYield(self, value_list, measure_dict=None):
            return True, 42.0

    gauge = Tuned()
    assert gauge.getMeasureFunction("yield")([]) == (True, 42.0)
    assert gauge.getMeasureFunction("beta+") == gauge.getMeasureFunction("beta-")
    assert gauge.getMeasureFunction("beta+").__name__ == "calculateDualBeta"
    assert gauge.getMeasureFunction("alpha-").__name__ == "calculateDualAlpha"
    assert len({f.__name__ for f in gauge.measure_function.values()}) == 36
    assert gauge.getMeasureFunction("no_such_measure") is None


@pytest.mark.parametrize("white, black, expected", [
    ([], [], KEYS),
    (["yield", "no_such", "yield"], [], ["yield", "no_such", "yield"]),
    (["yield", "alpha"], ["alpha"], ["yield"]),
    ([], ["standard"], KEYS[1:]),
    (("beta", "alpha"), {"alpha"}, ["beta"]),
])
def test_white_measure_list(white, black, expected):
    gauge = Gaugebook()
    selected = gauge.getWhiteMeasureList(white_list=white, black_list=black)
    assert selected == expected and selected is not gauge.measure_list


def test_white_measure_list_rejects_none_and_sees_registry_changes():
    gauge = Gaugebook()
    with pytest.raises(TypeError):
        gauge.getWhiteMeasureList(white_list=None)
    with pytest.raises(TypeError):
        gauge.getWhiteMeasureList(black_list=None)
    gauge.getAllMeaureList().append("extra")
    assert len(gauge.getWhiteMeasureList()) == 39
    assert Gaugebook().getWhiteMeasureList() == KEYS  # the defaults are not changed


def test_percent_keys_names_and_descriptions():
    gauge = Gaugebook()
    first, second = gauge.getPercentKeyList(), gauge.getPercentKeyList()
    assert first == ["win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"]
    assert first is not second and gauge.percent_key_list is second
    names, descriptions = gauge.getMeasureNameDict(), gauge.getMeasureDescription()
    assert gauge.measure_name_dict is names and gauge.measure_descp is descriptions
    assert sorted(names) == sorted(KEYS) and sorted(descriptions) == sorted(KEYS)
    assert list(names)[:5] == ["standard", "yield", "annual_yield", "average_yield", "win_rate"]
    assert list(descriptions)[:6] == ["standard", "yield", "annual_yield", "average_yield", "benchmark_yield",
                                      "benchmark_annual_yield"]
    assert names["top5Win_ratio"] == "前5%收益占比"
    assert (names["max_drawdown"], descriptions["max_drawdown"]) == ("历史最大回撤", "最大回撤")
    assert "\u2212" in descriptions["information_ratio"] and "\u2212" in descriptions["treynor_ratio"]
    assert "p \u2013 q/b" in descriptions["kelly_score"]
    assert descriptions["benchmark_win_rate"] == "单日收益率大于单日基准收益率的天数/总天数"
    assert gauge.getMeasureNameDict() is not names


def test_clear_measure_keeps_the_day_count(kit):
    gauge = Gaugebook()
    assert gauge.countCalendarDays(kit.day(0), kit.day(3)) == (True, 3)
    assert gauge.clearMeasure() is None
    assert gauge.calendarDays == 3


def test_module_names_are_read_at_call_time(monkeypatch):
    def price(*args, **kwargs):
        raise AssertionError

    monkeypatch.setattr(module, "get_price", price)
    assert Gaugebook().hq_api is price
