// Gaugebook, the performance-measure calculator: up to 38 measures of an asset curve (a
// list of (trading day as "%Y%m%d" text, value) pairs) against every loaded benchmark
// index, each calculator answering a (flag, value) pair and sharing what it computed
// through a memo dictionary per index.
//
// The state is plain instance attributes that callers read, assign and alias; every
// operation reaches the others through the instance, so a subclass's override takes
// part everywhere (the stock calculator replaces the two data hooks).
#include "gauge.h"
#include "methods.h"

namespace {

using orv::arg;
using namespace gauge;

// The text Python shows as the class's help. Adjacent literals are joined with nothing between
// them, so each line carries its own newline. The year length, the 0.001 and the score weights are
// only repeated here for readers; changing a formula means changing this text as well. The weights
// of each score sum to 1: 0.3 + 0.3 + 0.15 + 0.25 and 0.4 + 0.4 + 0.2.
const char kDoc[] =
    "Performance measures of an asset curve against benchmark indexes.\n"
    "\n"
    "One instance serves one date window: construct it, call load(start, end, index) (or\n"
    "raw_load for the no-index mode), then batchMeasure(value_list, white_list, ...) any\n"
    "number of times. Every calculator answers (True, value) or (False, reason) and never\n"
    "raises; NaN and infinite values are successes, which batchMeasure reports as None.\n"
    "\n"
    "A year has 250 trading days. The trading-day count behind every annualised measure is\n"
    "the first one countCalendarDays makes and is kept for the life of the instance\n"
    "(calendarDays; callers may read and reset it). win_rate divides the number of rising\n"
    "days by the number of days plus 0.001, so it stays below 1. The composite scores add\n"
    "every term, volatility and maximum drawdown included, on purpose: stock_score is\n"
    "0.3 Sharpe + 0.3 (yield - benchmark yield) + 0.15 volatility + 0.25 maximum drawdown,\n"
    "futures_score 0.4 Sharpe + 0.4 annual yield + 0.2 maximum drawdown.";

// The private beta helper under the name a caller outside the class writes.
nb::object calculate_beta_meta_plain(Call& c) { return calculate_beta_meta(c); }

}  // namespace

// Runs once, when the module is first imported. The imports come first, and a failing one makes
// the whole import fail, so no half-built class appears. The class then ties each Python name to a
// C++ body. The bodies call one another by these Python names through the instance, so a name
// changed here must also change in every ORV_STR that calls it; the compiler does not notice a
// mismatch.
ORVANA_MODULE(Gaugebook, m) {
  // Kept as a module attribute because the bodies fetch it by name when they run: load uses pd for
  // its Timestamp and get_index_price for an empty Series.
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("copy") = nb::module_::import_("copy");
  m.attr("traceback") = nb::module_::import_("traceback");
  // This is the datetime module, not the class of the same name inside it; the end-date check of
  // load takes `date` from it and calls today() on that.
  m.attr("datetime") = nb::module_::import_("datetime");
  // The function is taken out of its module once, at import. Replacing it there later does not
  // change the object held here.
  m.attr("get_price") = nb::module_::import_("orvana.mod.quillon.research.studydesk").attr("get_price");
  m.attr("system_log") = nb::module_::import_("qlcore.utils.logger").attr("system_log");
  // get_all_trade_days looks this name up on every call, so a function assigned to the module
  // attribute takes effect at the next load, without touching the calendar module.
  m.attr("getAllTradeDays") =
      nb::module_::import_("orvana.mod.quillon.modules.vxcelery_utils.daybook").attr("getAllTradeDays");

  // The signature shared by the calculators of one curve. The order is a contract with the bodies,
  // which read arguments by position: over_series takes c[0] as the curve and c[1] as the memo. A
  // parameter put between them would be read as the memo. The default None means that nothing is
  // remembered between calls.
  const orv::Params curve = {"value_list", arg("measure_dict") = nb::none()};
  const orv::Params none = {};
  // Parameter order fixes the positions the bodies read: in load c[2] is index_code, in
  // simulateBenchMark c[1] is the buying and c[2] the selling commission. The beta helper appears
  // twice because Python rewrites a name with two leading underscores inside a class body:
  // self.__calculateBetaMeta written in class Gaugebook looks for _Gaugebook__calculateBetaMeta,
  // while code outside any class looks for the plain name. Misspelt names such as getAllMeaureList
  // and portfoilo_ratio_list are part of the interface, so correcting one breaks callers that use
  // it.
  orv::ClassBuilder(m, "Gaugebook", {nb::module_::import_("builtins").attr("object")})
      .doc(kDoc)
      // state and registry
      .method<gb_init>("__init__", none)
      .method<init_all_index_data>("init_allIndexData", none)
      .method<init_one_index_data>("init_oneIndexData", none)
      .method<get_percent_key_list>("getPercentKeyList", none)
      .method<get_measure_name_dict>("getMeasureNameDict", none)
      .method<get_measure_description>("getMeasureDescription", none)
      .method<get_white_measure_list>("getWhiteMeasureList",
                                      {arg("white_list") = nb::list(), arg("black_list") = nb::list()})
      .method<get_all_measure_list>("getAllMeaureList", none)
      .method<get_measure_function>("getMeasureFunction", {"measure"})
      .method<clear_measure>("clearMeasure", none)
      // the batch driver
      .method<batch_measure>("batchMeasure", {"value_list", arg("white_list") = nb::list(),
                                              arg("black_list") = nb::list(), arg("measure_dict") = nb::none()})
      // index data
      .method<init_code_index_data>("init_codeIndexData", {"index_code"})
      .method<get_index_price>("get_index_price", {"symbol", "start_date", "end_date"})
      .method<get_all_trade_days>("get_all_trade_days", none)
      .method<load>("load", {"start_date_str", "end_date_str", arg("index_code") = nb::none()})
      .method<raw_load>("raw_load", {arg("index_code") = nb::none()})
      .method<get_risk_free_rate>("getRiskFreeRate", {"start_date", "end_date"})
      .method<get_all_bench_mark_value_list>("getAllBenchMarkValueList", none)
      .method<get_bench_mark_value_list>("getBenchMarkValueList", none)
      .method<get_bench_mark_price_list>("getBenchMarkPriceList", none)
      .method<get_bench_mark_ratio_list>("getBenchMarkRatioList", none)
      .method<check_and_pre_index_ok>("checkAndPreIndexOk", {"index_code"})
      // date alignment and curve input
      .method<filter_item_list>("filterItemList", {"value_list", "white_dates"})
      .method<mod_value_list>("modValueList", {"value_list"})
      .method<get_value_list_from_back_test_json>("getValueListFromBackTestJson", {"backtest_json"})
      // daily series and calendar
      .method<get_delta_value_list>("getDeltaValueList", curve)
      .method<get_delta_shouyi_list>("getDeltaShouyiList", curve)
      .method<get_shouyi_list>("getShouyiList",
                               {"value_list", arg("ratio") = nb::bool_(true), arg("measure_dict") = nb::none()})
      .method<norm2standar>("norm2standar", {"date_str"})
      .method<count_calendar_days>("countCalendarDays", {"start_date", "end_date"})
      // yield and annualised return
      .method<calculate_yield>("calculateYield", curve)
      .method<calculate_annualized_returns>("calculateAnnualizedReturns", curve)
      // benchmark, average and excess returns
      .method<calculate_bench_yield>("calculateBenchYield", curve)
      .method<calculate_bench_annua_returns>("calculateBenchAnnuaReturns", curve)
      .method<calculate_average_yield>("calculateAverageYield", curve)
      .method<calculate_average_extra_yield>("calculateAverage_Extra_Yield", curve)
      .method<calc_exceed_annual_yield>("calcExceedAnnualYield", curve)
      // win rates
      .method<calculate_win_rate>("calculateWinRate", curve)
      .method<calculate_benchmark_win_rate>("calculateBenchmarkWinRate", curve)
      // drawdown and income ratios
      .method<calculate_max_drawdown>("calculateMaxDrawdown", curve)
      .method<calculate_calmar_ratio>("calculateCalmarRatio", curve)
      .method<calculate_kelly_score>("calculateKellyScore", curve)
      .method<calculate_top_percent_income_ratio>(
          "calculateTopPercentIncomeRatio",
          {"value_list", arg("percent") = pysem::to_float(0.05), arg("measure_dict") = nb::none()})
      .method<max_income_ratio>("maxIncomeRatio", {"backtest_json"})
      .method<min_income_ratio>("minIncomeRatio", {"backtest_json"})
      // benchmark curve simulation
      .method<simulate_bench_mark>("simulateBenchMark",
                                   {arg("cache") = pysem::to_float(100000.0),
                                    arg("buy_commission") = pysem::to_float(0.001),
                                    arg("sell_commission") = pysem::to_float(0.001)})
      // trade statistics
      .method<calculate_win_times>("calculateWinTimes", curve)
      .method<calculate_loss_times>("calculateLossTimes", curve)
      .method<calculate_trade_times>("calculateTradeTimes", curve)
      .method<calculate_average_loss_yield>("calculateAverageLossYield", curve)
      .method<calculate_average_win_yield>("calculateAverageWinYield", curve)
      .method<calculate_asset_win_loss_ratio>("calculateAssetWinLossRatio", curve)
      .method<calculate_average_win_loss_ratio>("calculateAverageWinLossRatio", curve)
      // risk, regression and scores
      .method<calculate_standard>("calculateStandard", curve)
      .method<calculate_information_ratio>("calculateInformationRatio", curve)
      .method<calculate_tracking_error>("calculateTrackingError", curve)
      .method<calculate_downside_risk>("calculateDownsideRisk", curve)
      .method<calculate_sortino>("calculateSortino", curve)
      .method<calculate_beta>("calculateBeta", curve)
      .method<calculate_dual_beta>("calculateDualBeta", curve)
      .method<calculate_dual_alpha>("calculateDualAlpha", curve)
      .method<calculate_beta_meta>("_Gaugebook__calculateBetaMeta", {"market_ratio_list", "portfoilo_ratio_list"})
      .method<calculate_beta_meta_plain>("__calculateBetaMeta", {"market_ratio_list", "portfoilo_ratio_list"})
      .method<calculate_alpha>("calculateAlpha",
                               {"value_list", arg("market_value_list") = nb::none(), arg("measure_dict") = nb::none()})
      .method<calculate_treynor_ratio>("calculateTreynorRatio", curve)
      .method<calculate_volatility>("calculateVolatility", curve)
      .method<calculate_benchmark_volatility>("calculateBenchmarkVolatility", curve)
      .method<calculate_max_volatility>("calculateMaxVolatility", curve)
      .method<calculate_sharpe_ratio>("calculateSharpeRatio", curve)
      .method<calculate_stock_score>("calculateStockScore", curve)
      .method<calculate_futures_score>("calculateFuturesScore", curve)
      .finish();
}
