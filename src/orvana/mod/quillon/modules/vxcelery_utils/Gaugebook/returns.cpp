// The return measures: total and annualised return of the curve and of the index, the
// average and excess returns, the win rates, the drawdown and the ratios built on it,
// the top-percent income share and the trade statistics of the daily changes.
#include "gauge.h"
#include "methods.h"

#include <algorithm>

namespace gauge {

namespace {

// base ** (250.0 / days) - 1: a growth factor compounded over a year of 250 trading days.
Num annualised(Num base, Num days) { return pysem::pow(base, Num{250.0, false} / days) - kOne; }

// The value of every entry (entry[1] for each), as numbers.
std::vector<Num> values_of(const Seq& curve) {
  // Numbers keep the flag that says whether they came from numpy, so results computed from them
  // can carry the matching type. Position i corresponds to entry i of the curve.
  std::vector<Num> out(curve.size());
  for (Py_ssize_t i = 0; i < curve.size(); ++i) out[i] = pysem::num(item(curve[i], 1).ptr());
  return out;
}

// Checks for an empty sequence before touching it and raises the IndexError that Python code
// indexing an empty list would give.
PyObject* first_of(const Seq& seq) {
  if (seq.size() == 0) orv::raise(PyExc_IndexError, "list index out of range");
  return seq[0];
}

// The true flag marks the mean as a numpy scalar even when the inputs were plain floats.
Num numpy_mean(const std::vector<double>& values) { return {orv::numpy::mean(values.data(), values.size()), true}; }

// Adds strictly from left to right, starting at 0.0, which is also the result for an empty vector.
// numpy's pairwise summation may differ in the last digits, so the two are not interchangeable
// here.
double python_sum(const std::vector<double>& values) {
  double total = 0.0;
  for (double x : values) total += x;
  return total;
}

// Whether a number of `seq` that `keep` selects is a numpy scalar: a Python sum over the
// selection, and what is computed from it, is then one too.
template <class Keep>
bool numpy_among(PyObject* seq, Keep keep) {
  Seq s(seq);
  for (Py_ssize_t i = 0; i < s.size(); ++i) {
    // The exact checks matter: numpy's float64 is a subclass of float and would pass an ordinary
    // float check. Plain floats and integers cannot be numpy scalars and skip the conversion.
    if (PyFloat_CheckExact(s[i]) || PyLong_CheckExact(s[i])) continue;
    Num x = pysem::num(s[i]);
    // A numpy scalar that the filter drops does not enter the sum, so it must not affect the type
    // of the result.
    if (x.np && keep(x.v)) return true;
  }
  return false;
}

}  // namespace

// calculateYield(self, value_list, measure_dict=None)
nb::object calculate_yield(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("yield"))) return ok(hit);
    nb::object memo = memo_or_new(c[1]);
    Seq curve(c[0]);
    // Only the two end values count, whatever lies between them. Both are taken as plain floats,
    // so the yield is not marked as numpy. A curve from 100 to 110 gives (110 - 100) / 100 = 0.1.
    Num last{pysem::to_double(item(curve.last(), 1).ptr()), false};
    Num first{pysem::to_double(item(curve[0], 1).ptr()), false};
    Num total = (last - first) / first;
    // A single entry spans no time, so its yield is set to 0.0 outright.
    if (curve.size() <= 1) total = Num{0.0, false};
    return stored(memo.ptr(), ORV_STR("yield"), total);
  });
}

// calculateAnnualizedReturns(self, value_list, measure_dict=None)
nb::object calculate_annualized_returns(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("annual_yield"))) return ok(hit);
    nb::object memo = memo_or_new(c[1]);
    Seq curve(c[0]);
    // Returning here keeps a curve without a time span away from the day count, which ends up as
    // the divisor in the exponent.
    if (curve.size() <= 1) return stored(memo.ptr(), ORV_STR("annual_yield"), Num{0.0, false});
    // The same memo is handed down, so calculateYield reuses an existing yield or leaves its
    // result there for later measures.
    Pair total = call_pair(self, ORV_STR("calculateYield"), {c[0], memo.ptr()}, kw_measure_dict());
    if (total.failed()) return warned(self, "getcalculateYield error");
    Pair days = call_pair(self, ORV_STR("countCalendarDays"), {item(curve[0], 0).ptr(), item(curve.last(), 0).ptr()});
    if (days.failed()) return warned(self, "getTradeDays error");
    // The total return becomes a growth factor first. A yield of 0.1 over 125 days gives 1.1 **
    // (250 / 125) - 1 = 0.21.
    Num annual = annualised(kOne + pysem::num(total.value.ptr()), pysem::num(days.value.ptr()));
    return stored(memo.ptr(), ORV_STR("annual_yield"), annual);
  });
}

// calculateBenchYield(self, value_list, measure_dict=None): the total return of the
// current index's closes
nb::object calculate_bench_yield(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("benchmark_yield"))) return ok(hit);
    nb::object memo = memo_or_new(c[1]);
    // The value_list argument is not read; the prices come from the index currently loaded on
    // self. The memo entry therefore belongs to that index, and a memo must not be carried over to
    // another one.
    Seq prices(orv::getattr(c.self, ORV_STR("market_price_list")).ptr());
    Num front = pysem::num(item(first_of(prices), 1).ptr());
    Num last{pysem::to_double(item(prices.last(), 1).ptr()), false};
    Num total = (last - front) / front;
    // With one close there is no change to measure, so the yield is 0.0.
    if (prices.size() == 1) total = Num{0.0, false};
    return stored(memo.ptr(), ORV_STR("benchmark_yield"), total);
  });
}

// calculateBenchAnnuaReturns(self, value_list, measure_dict=None)
nb::object calculate_bench_annua_returns(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("benchmark_annual_yield"))) return ok(hit);
    nb::object memo = memo_or_new(c[1]);
    nb::object price_list = orv::getattr(self, ORV_STR("market_price_list"));
    Seq prices(price_list.ptr());
    if (prices.size() <= 1) return stored(memo.ptr(), ORV_STR("benchmark_annual_yield"), Num{0.0, false});
    // calculateBenchYield reads the price list from self, not from its argument, so what matters
    // in this call is the memo.
    Pair total = call_pair(self, ORV_STR("calculateBenchYield"), {price_list.ptr(), memo.ptr()}, kw_measure_dict());
    if (total.failed()) return warned(self, "getBenchYield error");
    // The span runs from the first to the last entry of the index's prices, not of the curve, so
    // both the return and the day count describe the same series.
    Pair days =
        call_pair(self, ORV_STR("countCalendarDays"), {item(prices[0], 0).ptr(), item(prices.last(), 0).ptr()});
    if (days.failed()) return warned(self, "getTradeDays error");
    Num annual = annualised(kOne + pysem::num(total.value.ptr()), pysem::num(days.value.ptr()));
    return stored(memo.ptr(), ORV_STR("benchmark_annual_yield"), annual);
  });
}

// calculateAverageYield(self, value_list, measure_dict=None)
nb::object calculate_average_yield(Call& c) {
  // The mean is taken over the ratio series. The false flag leaves a failing series unwarned,
  // whereas trade_statistic passes true.
  return over_series(c, ORV_STR("average_yield"), Series::Ratios, "getShouyiList error", false, numpy_mean);
}

// calculateAverage_Extra_Yield(self, value_list, measure_dict=None)
nb::object calculate_average_extra_yield(Call& c) {
  // Follows the same path as calculateAverageYield, but over the excess series.
  return over_series(c, ORV_STR("average_extra_yield"), Series::Excess, "get getDeltaShouyiList error", false,
                     numpy_mean);
}

// calcExceedAnnualYield(self, value_list, measure_dict=None): the difference of the two
// total returns, annualised
nb::object calc_exceed_annual_yield(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("exceed_annual_yield"))) return ok(hit);
    nb::object memo = memo_or_new(c[1]);
    Seq curve(c[0]);
    if (curve.size() <= 1) return stored(memo.ptr(), ORV_STR("exceed_annual_yield"), Num{0.0, false});
    // Both total returns go through the shared memo. Each call is checked before the next, so the
    // first failure decides the message handed back.
    Pair own = call_pair(self, ORV_STR("calculateYield"), {c[0], memo.ptr()}, kw_measure_dict());
    if (own.failed()) return fail("getcalculateYield error");
    Pair bench = call_pair(self, ORV_STR("calculateBenchYield"), {c[0], memo.ptr()}, kw_measure_dict());
    if (bench.failed()) return fail("getBenchYield error");
    // The days are counted over the curve, and this one span is applied to the difference of both
    // returns.
    Pair days = call_pair(self, ORV_STR("countCalendarDays"), {item(curve[0], 0).ptr(), item(curve.last(), 0).ptr()});
    if (days.failed()) return fail("getTradeDays error");
    // Subtracting before compounding is not the same as subtracting annualised figures. With 0.3
    // against 0.1 over 125 days, the base is 1.2 and the result 1.2 ** 2 - 1 = 0.44, while the
    // separately annualised 0.69 and 0.21 differ by 0.48.
    Num base = kOne + pysem::num(own.value.ptr()) - pysem::num(bench.value.ptr());
    Num annual = annualised(base, pysem::num(days.value.ptr()));
    return stored(memo.ptr(), ORV_STR("exceed_annual_yield"), annual);
  });
}

// calculateWinRate(self, value_list, measure_dict=None): the share of rising days, over
// the number of days plus 0.001
nb::object calculate_win_rate(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("win_rate"))) return ok(hit);
    Pair ratios = series_of(c.self, Series::Ratios, c[0], c[1]);
    if (ratios.failed()) return fail("getShouyiList error");
    std::vector<double> v = doubles(ratios.value.ptr());
    // The comparison is strict, so a flat day counts in the total but not as a win.
    size_t wins = std::count_if(v.begin(), v.end(), [](double x) { return x > 0; });
    if (v.empty()) return fail("no shouyi list");
    // Three rising days out of five give 3 / 5.001, about 0.59988, and even an unbroken run of
    // gains stays just below 1. calculateKellyScore takes this value as its p.
    double rate = static_cast<double>(wins) / (static_cast<double>(v.size()) + 0.001);
    return stored(c[1], ORV_STR("win_rate"), Num{rate, false});
  });
}

// calculateBenchmarkWinRate(self, value_list, measure_dict=None)
nb::object calculate_benchmark_win_rate(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("benchmark_win_rate"))) return ok(hit);
    Pair excess = series_of(c.self, Series::Excess, c[0], c[1]);
    if (excess.failed()) return fail("getDeltaShouyiList error");
    std::vector<double> v = doubles(excess.value.ptr());
    // The division below uses the plain count, so an empty series has to be turned away first.
    if (v.empty()) return fail("no delta shouyi list");
    size_t wins = std::count_if(v.begin(), v.end(), [](double x) { return x > 0; });
    // A day that merely equals the benchmark is not a win. Unlike calculateWinRate, nothing is
    // added to the divisor: three days out of five give exactly 3 / 5 = 0.6.
    double rate = static_cast<double>(wins) * 1.0 / static_cast<double>(v.size());
    return stored(c[1], ORV_STR("benchmark_win_rate"), Num{rate, false});
  });
}

// calculateMaxDrawdown(self, value_list, measure_dict=None): the largest fall below the
// running peak, as a fraction of the peak
nb::object calculate_max_drawdown(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("max_drawdown"))) return ok(hit);
    std::vector<Num> values = values_of(Seq(c[0]));
    // The peak starts from the first value, so an empty curve must raise before it is read.
    if (values.empty()) orv::raise(PyExc_IndexError, "list index out of range");
    Num peak = values[0];
    std::vector<double> drawdowns(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      // The peak is raised before the fall is measured, so a day that sets a new high has a
      // drawdown of 0. For 100, 120, 90, 130 the falls are 0, 0, 1 - 90 / 120 = 0.25 and 0, and
      // the result is 0.25, a positive number.
      if (values[i].v > peak.v) peak = values[i];
      drawdowns[i] = (kOne - values[i] * kOne / peak).v;
    }
    Num largest{orv::numpy::max(drawdowns.data(), drawdowns.size()), true};
    return stored(c[1], ORV_STR("max_drawdown"), largest);
  });
}

// calculateCalmarRatio(self, value_list, measure_dict=None)
nb::object calculate_calmar_ratio(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("calmar_ratio"))) return ok(hit);
    // Both inputs are obtained by method name with the caller's memo, so values already calculated
    // in the same batch are reused.
    Pair annual = call_pair(self, ORV_STR("calculateAnnualizedReturns"), {c[0], c[1]}, kw_measure_dict());
    if (annual.failed()) return warned(self, "calculateAnnualizedReturns error");
    Pair drawdown = call_pair(self, ORV_STR("calculateMaxDrawdown"), {c[0], c[1]}, kw_measure_dict());
    if (drawdown.failed()) return warned(self, "calculateMaxDrawdown error");
    // The drawdown is a positive fraction, so the ratio keeps the sign of the annual yield: 0.21
    // over 0.25 gives 0.84.
    Num ratio = pysem::num(annual.value.ptr()) * kOne / pysem::num(drawdown.value.ptr());
    return stored(c[1], ORV_STR("calmar_ratio"), ratio);
  });
}

// calculateKellyScore(self, value_list, measure_dict=None): p - (1 - p) / b
nb::object calculate_kelly_score(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("kelly_score"))) return ok(hit);
    Pair rate = call_pair(self, ORV_STR("calculateWinRate"), {c[0], c[1]}, kw_measure_dict());
    if (rate.failed()) return warned(self, "calculateWinRate error");
    Pair odds = call_pair(self, ORV_STR("calculateAverageWinLossRatio"), {c[0], c[1]}, kw_measure_dict());
    if (odds.failed()) return warned(self, "calculateAverageWinLossRatio error");
    Num b = pysem::num(odds.value.ptr());
    // b is the divisor below, so zero odds end in a failure without a value.
    if (b.v == 0.0) return fail_none();
    Num p = pysem::num(rate.value.ptr());
    // With p = 0.6 and b = 1.5 the score is 0.6 - 0.4 / 1.5, about 0.333. It turns negative when
    // the odds do not make up for the share of losing days.
    return stored(c[1], ORV_STR("kelly_score"), p - (kOne - p) * kOne / b);
  });
}

// calculateTopPercentIncomeRatio(self, value_list, percent=0.05, measure_dict=None)
nb::object calculate_top_percent_income_ratio(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    Num percent = pysem::num(c[1]);
    // The sign of percent selects the side and its size the share. A positive value takes the
    // gains, zero or a negative one the remaining ratios, flat days included. The memo key depends
    // on the sign alone, so one memo holds one percentage per side.
    bool top = percent.v > 0;
    PyObject* key = top ? ORV_STR("top5Win_ratio") : ORV_STR("Low5WinRatio");
    if (nb::object hit = memo_get(c[2], key)) return ok(hit);
    Pair ratios = series_of(self, Series::Ratios, c[0], c[2]);
    if (ratios.failed()) return warned(self, "getShouyiList error");
    std::vector<double> v = doubles(ratios.value.ptr());
    std::vector<double> side;
    for (double x : v)
      if (top ? x > 0 : x <= 0) side.push_back(x);
    // The most extreme entries come first on either side: the largest gains, or the deepest
    // losses.
    if (top)
      std::stable_sort(side.begin(), side.end(), std::greater<double>());
    else
      std::stable_sort(side.begin(), side.end());
    double total = python_sum(side);
    size_t n = side.size();
    // total is the divisor below. It is zero for an empty side and also when the losing side
    // consists of flat days alone.
    if (n == 0 || total == 0) return fail("No Trade list");
    double scaled = static_cast<double>(n) * std::fabs(percent.v);
    // Converting a NaN or an infinity to size_t is undefined in C++, so such a value must not
    // reach the cast.
    if (!std::isfinite(scaled)) orv::steal(PyNumber_Long(pysem::to_float(scaled).ptr()));  // raises as int() does
    // k is the index of the last entry taken, so k + 1 entries are summed: 10 gains at 0.05 give
    // 0.5, cut to 0, and one entry; 40 gains give 2 and three entries. The limit n - 1 keeps the
    // range inside the vector for large percentages.
    size_t k = std::min(static_cast<size_t>(scaled), n - 1);
    double chosen = python_sum(std::vector<double>(side.begin(), side.begin() + k + 1));
    bool np = numpy_among(ratios.value.ptr(), [top](double x) { return top ? x > 0 : x <= 0; });
    // The result is in percent. Gains of 5, 3 and 2 at 0.05 take just the 5, giving 5 * 100 / 10 =
    // 50. On the losing side both sums are negative, so the quotient is positive as well.
    return stored(c[2], key, Num{chosen * 100.0 / total, np});
  });
}

namespace {

// maxIncomeRatio / minIncomeRatio: the largest single gain (loss) over the total of all
// gains (losses), in percent; (False, None) on any failure.
nb::object income_ratio(PyObject* backtest, const char* single, const char* average, const char* times) {
  return guarded(OnError::None, [&] {
    nb::object largest = orv::steal(PyObject_GetItem(backtest, orv::str_of(single).ptr()));
    nb::object mean = orv::steal(PyObject_GetItem(backtest, orv::str_of(average).ptr()));
    nb::object count = orv::steal(PyObject_GetItem(backtest, orv::str_of(times).ptr()));
    // The total is not stored in the mapping and is rebuilt as average times count. A largest
    // value of 0.2 with an average of 0.05 over 10 trades gives 0.2 * 100 / 0.5 = 40.
    nb::object total = pysem::mul(mean.ptr(), count.ptr());
    // Without trades on this side, or with an average of zero, there is nothing to divide by.
    if (pysem::equal(total.ptr(), nb::int_(0).ptr())) return fail_none();
    nb::object scaled = pysem::mul(largest.ptr(), pysem::to_float(100.0).ptr());
    return ok(pysem::div(scaled.ptr(), total.ptr()));
  });
}

}  // namespace

nb::object max_income_ratio(Call& c) { return income_ratio(c[0], "maxIncome", "averageProfitYield", "profitTimes"); }
nb::object min_income_ratio(Call& c) { return income_ratio(c[0], "minIncome", "averageLoseYield", "lossesTimes"); }

namespace {

// The trade statistics on the daily amounts or ratios: a failing series is warned.
template <class Measure>
nb::object trade_statistic(Call& c, PyObject* key, Series series, Measure&& measure) {
  // The measure may take the values alone, like count_of, or also the Python series they came
  // from, like the lambda in calculateAssetWinLossRatio, which needs the original number types.
  return over_series(c, key, series, "getShouyiList error", true, measure);
}

bool gain(double x) { return x > 0; }
// Flat days belong to the losing side, so gain and loss split ordinary numbers without gap or
// overlap. A NaN satisfies neither.
bool loss(double x) { return x <= 0; }

// The predicate is a template argument, so count_of<gain> or mean_of<loss> is a complete function
// that can be handed to trade_statistic without a wrapper.
template <bool (*Side)(double)>
std::vector<double> side_of(const std::vector<double>& v) {
  std::vector<double> out;
  for (double x : v)
    if (Side(x)) out.push_back(x);
  return out;
}

template <bool (*Side)(double)>
nb::object count_of(const std::vector<double>& v) {
  // Amounts of 5, 0 and -3 give one gain and two losses. The count is returned as a Python
  // integer.
  return pysem::to_int(static_cast<long long>(std::count_if(v.begin(), v.end(), Side)));
}

template <bool (*Side)(double)>
nb::object mean_of(const std::vector<double>& v) {
  // Flat days pull the losing mean towards zero: ratios of -0.02 and 0 average to -0.01, not
  // -0.02.
  std::vector<double> kept = side_of<Side>(v);
  return orv::numpy::float64(orv::numpy::mean(kept.data(), kept.size()));
}

}  // namespace

// calculateWinTimes / calculateLossTimes: the number of gaining / losing (flat
// included) daily amounts
nb::object calculate_win_times(Call& c) { return trade_statistic(c, ORV_STR("win_times"), Series::Amounts, count_of<gain>); }
nb::object calculate_loss_times(Call& c) { return trade_statistic(c, ORV_STR("loss_times"), Series::Amounts, count_of<loss>); }

// calculateTradeTimes(self, value_list, measure_dict=None): the day-to-day steps
nb::object calculate_trade_times(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("trade_times"))) return ok(hit);
    // Only the length of the curve is used, not its values: ten entries make nine steps, and a
    // single entry makes none.
    nb::object steps = pysem::to_int(orv::check(PyObject_Length(c[0])) - 1);
    return stored(c[1], ORV_STR("trade_times"), steps);
  });
}

// calculateAverageLossYield / calculateAverageWinYield: the mean losing / gaining ratio
nb::object calculate_average_loss_yield(Call& c) {
  return trade_statistic(c, ORV_STR("average_loss_yield"), Series::Ratios, mean_of<loss>);
}
nb::object calculate_average_win_yield(Call& c) {
  return trade_statistic(c, ORV_STR("average_win_yield"), Series::Ratios, mean_of<gain>);
}

// calculateAssetWinLossRatio(self, value_list, measure_dict=None): money won over money
// lost plus 0.001
nb::object calculate_asset_win_loss_ratio(Call& c) {
  return trade_statistic(c, ORV_STR("win_loss_ratio"), Series::Amounts,
                         [](const std::vector<double>& v, PyObject* daily) {
                           double won = python_sum(side_of<gain>(v));
                           // The losing side sums to zero or less, so its absolute value is the
                           // money lost.
                           double lost = std::fabs(python_sum(side_of<loss>(v)));
                           // Both sums enter the quotient, so a numpy scalar on either side makes
                           // the result one. A NaN lies on neither side and is left out.
                           bool np = numpy_among(daily, [](double x) { return gain(x) || loss(x); });
                           // The added 0.001 keeps the divisor positive when nothing was lost.
                           // Amounts of 300, 0 and -100 give 300 / 100.001, just under 3; without
                           // the loss the ratio would be 300 / 0.001 = 300000.
                           return Num{won * 1.0 / (lost + 0.001), np};
                         });
}

// calculateAverageWinLossRatio(self, value_list, measure_dict=None)
nb::object calculate_average_win_loss_ratio(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("average_win_loss_ratio"))) return ok(hit);
    // Both means come through the memo, so average_win_yield and average_loss_yield need not be
    // calculated again when they are selected themselves.
    Pair win = call_pair(self, ORV_STR("calculateAverageWinYield"), {c[0], c[1]}, kw_measure_dict());
    if (win.failed()) return warned(self, "calculateAverageWinYield error");
    Pair lose = call_pair(self, ORV_STR("calculateAverageLossYield"), {c[0], c[1]}, kw_measure_dict());
    if (lose.failed()) return warned(self, "calculateAverageLossYield error");
    Num lost = pysem::num(lose.value.ptr());
    // The mean loss is zero or negative, hence the absolute value, and the small addend keeps a
    // mean of zero from becoming the divisor. With 0.03 and -0.02 the ratio is 0.03 / 0.020001,
    // about 1.49993. calculateKellyScore uses this result as b.
    Num ratio = pysem::num(win.value.ptr()) * kOne / (Num{std::fabs(lost.v), lost.np} + Num{0.000001, false});
    return stored(c[1], ORV_STR("average_win_loss_ratio"), ratio);
  });
}

}  // namespace gauge
