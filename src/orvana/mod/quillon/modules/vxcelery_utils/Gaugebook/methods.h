// The operations of Gaugebook, one C++ body each, in the order the class lists them.
#pragma once

#include "gauge.h"

namespace gauge {

// state and registry (registry.cpp)
nb::object gb_init(Call& c);
// Run by load and raw_load right after the index codes are set and before any code is stored.
nb::object init_all_index_data(Call& c);
// Run by load once for each code, between fetching its closes and filling them in.
nb::object init_one_index_data(Call& c);
nb::object get_percent_key_list(Call& c);
nb::object get_measure_name_dict(Call& c);
nb::object get_measure_description(Call& c);
nb::object get_white_measure_list(Call& c);
nb::object get_all_measure_list(Call& c);
nb::object get_measure_function(Call& c);
nb::object clear_measure(Call& c);
nb::object batch_measure(Call& c);

// index data and curves (feed.cpp)
nb::object init_code_index_data(Call& c);
// An override has to answer a series of closes by day; load takes an empty one as a wrong code.
nb::object get_index_price(Call& c);
// The answer only has to support `in` for day texts; a plain list of texts is searched fastest.
nb::object get_all_trade_days(Call& c);
nb::object load(Call& c);
nb::object raw_load(Call& c);
nb::object get_risk_free_rate(Call& c);
nb::object get_all_bench_mark_value_list(Call& c);
nb::object get_bench_mark_value_list(Call& c);
nb::object get_bench_mark_price_list(Call& c);
nb::object get_bench_mark_ratio_list(Call& c);
nb::object check_and_pre_index_ok(Call& c);
nb::object filter_item_list(Call& c);
// Not a pure filter: when the days differ it also replaces the current index's price, ratio and
// day lists.
nb::object mod_value_list(Call& c);
nb::object get_value_list_from_back_test_json(Call& c);
nb::object simulate_bench_mark(Call& c);

// daily series and the trading-day count (series.cpp)
nb::object get_delta_value_list(Call& c);
nb::object get_delta_shouyi_list(Call& c);
// The ratio flag comes before measure_dict in its signature, so a memo passed by position in
// second place would be taken for the flag.
nb::object get_shouyi_list(Call& c);
nb::object norm2standar(Call& c);
nb::object count_calendar_days(Call& c);

// return measures (returns.cpp)
nb::object calculate_yield(Call& c);
nb::object calculate_annualized_returns(Call& c);
nb::object calculate_bench_yield(Call& c);
nb::object calculate_bench_annua_returns(Call& c);
nb::object calculate_average_yield(Call& c);
nb::object calculate_average_extra_yield(Call& c);
nb::object calc_exceed_annual_yield(Call& c);
nb::object calculate_win_rate(Call& c);
nb::object calculate_benchmark_win_rate(Call& c);
nb::object calculate_max_drawdown(Call& c);
nb::object calculate_calmar_ratio(Call& c);
nb::object calculate_kelly_score(Call& c);
// The percent stands second and the memo third, unlike the calculators that take only a curve and
// a memo.
nb::object calculate_top_percent_income_ratio(Call& c);
// Both income ratios take a backtest result, not a curve, and no memo.
nb::object max_income_ratio(Call& c);
nb::object min_income_ratio(Call& c);
nb::object calculate_win_times(Call& c);
nb::object calculate_loss_times(Call& c);
nb::object calculate_trade_times(Call& c);
nb::object calculate_average_loss_yield(Call& c);
nb::object calculate_average_win_yield(Call& c);
nb::object calculate_asset_win_loss_ratio(Call& c);
nb::object calculate_average_win_loss_ratio(Call& c);

// risk measures (risk.cpp)
nb::object calculate_standard(Call& c);
nb::object calculate_information_ratio(Call& c);
nb::object calculate_tracking_error(Call& c);
nb::object calculate_downside_risk(Call& c);
nb::object calculate_sortino(Call& c);
nb::object calculate_beta(Call& c);
nb::object calculate_dual_beta(Call& c);
nb::object calculate_dual_alpha(Call& c);
// Takes two ratio lists instead of a curve and is registered under two Python names.
nb::object calculate_beta_meta(Call& c);
// An optional market_value_list stands between the curve and the memo.
nb::object calculate_alpha(Call& c);
nb::object calculate_treynor_ratio(Call& c);
nb::object calculate_volatility(Call& c);
nb::object calculate_benchmark_volatility(Call& c);
nb::object calculate_max_volatility(Call& c);
nb::object calculate_sharpe_ratio(Call& c);
nb::object calculate_stock_score(Call& c);
nb::object calculate_futures_score(Call& c);

}  // namespace gauge
