// The risk measures: deviation of the excess returns, information ratio and tracking
// error, downside risk and Sortino, beta and alpha with their up- and down-market forms,
// Treynor, the volatilities, Sharpe and the two composite scores.
#include "gauge.h"
#include "methods.h"

#include <algorithm>

namespace gauge {

namespace {

constexpr double kSqrtYear = 15.811388300841896;  // the square root of 250 trading days

// The curve's daily ratios paired with the index's ratio of each day's date; the index's
// ratios as stored go to `index_ratios` when it is given.
struct Paired {
  Points points;              // every entry, unpacked
  std::vector<double> own;    // the curve's ratio of day i (i >= 1), under its numbers' rules
  std::vector<double> index;  // market_ratio_dict[date of day i]
};

Paired paired(PyObject* self, PyObject* value_list, nb::list* index_ratios = nullptr) {
  Paired out;
  Seq curve(value_list);
  out.points = points(curve);
  nb::object ratios = orv::getattr(self, ORV_STR("market_ratio_dict"));
  const Points& p = out.points;
  size_t n = p.size() > 0 ? p.size() - 1 : 0;
  out.own.reserve(n);
  out.index.reserve(n);
  for (size_t i = 1; i < p.size(); ++i) {
    out.own.push_back(change(p.values[i], p.values[i - 1]).v);
    nb::object keep;
    PyObject* ratio = lookup(ratios.ptr(), p.dates[i], &keep);
    if (index_ratios) orv::check(PyList_Append(index_ratios->ptr(), ratio));
    out.index.push_back(PyFloat_CheckExact(ratio) ? PyFloat_AS_DOUBLE(ratio) : pysem::num(ratio).v);
  }
  return out;
}

// The excess returns of the curve over the index, looked up by date; the window is
// checked by countCalendarDays afterwards.
std::vector<double> excess_by_date(PyObject* self, PyObject* value_list, bool* window_ok) {
  Paired p = paired(self, value_list);
  std::vector<double> excess(p.own.size());
  for (size_t i = 0; i < excess.size(); ++i) excess[i] = p.own[i] - p.index[i];
  if (p.points.size() == 0) orv::raise(PyExc_IndexError, "list index out of range");
  Pair days = call_pair(self, ORV_STR("countCalendarDays"), {p.points.dates.front(), p.points.dates.back()});
  *window_ok = !days.failed();
  return excess;
}

// The annualised volatility of daily ratios: the sample deviation times the square root
// of 250, 0.0 for fewer than two ratios.
double volatility(const std::vector<double>& ratios) {
  double mean = orv::numpy::mean(ratios.data(), ratios.size());
  double s = 0;
  for (double r : ratios) s += (r - mean) * (r - mean);
  if (ratios.size() <= 1) return 0.0;
  return std::sqrt(s * 1.0 / static_cast<double>(ratios.size() - 1)) * kSqrtYear;
}

}  // namespace

// calculateStandard(self, value_list, measure_dict=None)
nb::object calculate_standard(Call& c) {
  return over_series(c, ORV_STR("standard"), Series::Excess, "get getDeltaShouyiList error", false,
                     [](const std::vector<double>& v) { return Num{orv::numpy::stddev(v.data(), v.size()), true}; });
}

// calculateInformationRatio(self, value_list, measure_dict=None)
nb::object calculate_information_ratio(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("information_ratio"))) return ok(hit);
    bool window_ok;
    std::vector<double> e = excess_by_date(c.self, c[0], &window_ok);
    if (!window_ok) return fail("no trading days");
    double mean = orv::numpy::mean(e.data(), e.size()) * 250;
    double deviation = orv::numpy::stddev(e.data(), e.size()) * kSqrtYear;
    return stored(c[1], ORV_STR("information_ratio"), Num{mean * 1.0 / deviation, true});
  });
}

// calculateTrackingError(self, value_list, measure_dict=None)
nb::object calculate_tracking_error(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("tracking_error"))) return ok(hit);
    bool window_ok;
    std::vector<double> e = excess_by_date(c.self, c[0], &window_ok);
    if (!window_ok) return fail("no trading days");
    return stored(c[1], ORV_STR("tracking_error"), Num{orv::numpy::stddev(e.data(), e.size()) * kSqrtYear, true});
  });
}

// calculateDownsideRisk(self, value_list, measure_dict=None): the root-mean-square
// shortfall below the index's return of each day, annualised
nb::object calculate_downside_risk(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("downside_risk"))) return ok(hit);
    Paired p = paired(c.self, c[0]);
    size_t n = p.own.size();
    double s = 0;
    for (size_t i = 0; i < n; ++i)
      if (p.own[i] < p.index[i]) s += (p.own[i] - p.index[i]) * (p.own[i] - p.index[i]);
    if (n == 0) orv::raise(PyExc_ZeroDivisionError, "division by zero");
    return stored(c[1], ORV_STR("downside_risk"), Num{std::sqrt(250 * s / static_cast<double>(n)), false});
  });
}

// calculateSortino(self, value_list, measure_dict=None)
nb::object calculate_sortino(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("sortino"))) return ok(hit);
    Pair annual = call_pair(self, ORV_STR("calculateAnnualizedReturns"), {c[0], c[1]});
    if (annual.failed()) return fail("getAnnualYield error");
    Seq curve(c[0]);
    if (curve.size() == 0) orv::raise(PyExc_IndexError, "list index out of range");
    Pair rate = call_pair(self, ORV_STR("getRiskFreeRate"), {item(curve[0], 0).ptr(), item(curve.last(), 0).ptr()});
    if (rate.failed()) warn(self, "getRiskFreeRate error");
    Pair risk = call_pair(self, ORV_STR("calculateDownsideRisk"), {c[0], c[1]});
    if (risk.failed()) return fail("getdownside_risk error");
    Num ratio = (pysem::num(annual.value.ptr()) - pysem::num(rate.value.ptr())) / pysem::num(risk.value.ptr());
    return stored(c[1], ORV_STR("sortino"), ratio);
  });
}

// __calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list): the sample
// covariance of the two over the sample variance of the market's
nb::object calculate_beta_meta(Call& c) {
  return guarded(OnError::None, [&] {
    std::vector<double> market = doubles(c[0]);
    std::vector<double> own = doubles(c[1]);
    size_t n = market.size();
    if (own.size() != n) orv::raise(PyExc_ValueError, "the two ratio lists differ in length");
    double mean_market = orv::numpy::mean(market.data(), n);
    double mean_own = orv::numpy::mean(own.data(), n);
    std::vector<double> products(n);
    for (size_t i = 0; i < n; ++i) products[i] = (market[i] - mean_market) * (own[i] - mean_own);
    double covariance = orv::numpy::sum(products.data(), n) * (1.0 / std::max(static_cast<double>(n) - 1, 0.0));
    double variance = orv::numpy::var(market.data(), n, 1);
    return ok(Num{covariance * 1.0 / variance, true});
  });
}

// calculateBeta(self, value_list, measure_dict=None)
nb::object calculate_beta(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::None, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("beta"))) return ok(hit);
    nb::list market;
    Paired p = paired(self, c[0], &market);
    Pair beta = call_pair(self, ORV_STR("_Gaugebook__calculateBetaMeta"), {market.ptr(), float_list(p.own).ptr()});
    if (beta.failed()) return warned(self, "__calculateBetaMeta error");
    return stored(c[1], ORV_STR("beta"), beta.value);
  });
}

namespace {

// The measured days of a curve (every entry from the second on), each with the index's
// ratio of its date, split by that ratio: above the mean of those ratios (up-market
// days), or at or below it (down-market days); both sides in curve order.
struct Days {
  std::vector<PyObject*> dates;   // borrowed from the curve's points
  std::vector<nb::object> index;  // market_ratio_dict[date], as stored
  std::vector<size_t> sides[2];   // up, down: positions among the days

  void add(PyObject* date, PyObject* ratio_dict) {
    nb::object keep;
    dates.push_back(date);
    index.push_back(orv::borrow(lookup(ratio_dict, date, &keep)));
  }
  void split() {
    std::vector<double> ratios(index.size());
    for (size_t i = 0; i < index.size(); ++i) ratios[i] = pysem::num(index[i].ptr()).v;
    double mean = orv::numpy::mean(ratios.data(), ratios.size());
    for (size_t i = 0; i < ratios.size(); ++i) {
      if (ratios[i] > mean) sides[0].push_back(i);
      if (ratios[i] <= mean) sides[1].push_back(i);
    }
  }
};

// a < b, as Python compares the date texts.
bool earlier(PyObject* a, PyObject* b) {
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyUnicode_Compare(a, b) < 0;
  return orv::check(PyObject_RichCompareBool(a, b, Py_LT)) != 0;
}

bool has_both(PyObject* memo, PyObject* plus, PyObject* minus) {
  return memo != Py_None && orv::check(PySequence_Contains(memo, plus)) &&
         orv::check(PySequence_Contains(memo, minus));
}

nb::object both_stored(PyObject* memo, PyObject* plus, PyObject* minus) {
  nb::object a = orv::steal(PyObject_GetItem(memo, plus));
  nb::object b = orv::steal(PyObject_GetItem(memo, minus));
  return ok(orv::steal(PyTuple_Pack(2, a.ptr(), b.ptr())));
}

// Stores "+" and "-" and answers (True, (plus, minus)).
nb::object both_put(PyObject* memo, PyObject* plus, PyObject* minus, const nb::object (&values)[2]) {
  memo_put(memo, plus, values[0]);
  memo_put(memo, minus, values[1]);
  return ok(orv::steal(PyTuple_Pack(2, values[0].ptr(), values[1].ptr())));
}

}  // namespace

// calculateDualBeta(self, value_list, measure_dict=None): beta over up- and over
// down-market days
nb::object calculate_dual_beta(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::None, [&] {
    if (has_both(c[1], ORV_STR("beta+"), ORV_STR("beta-"))) return both_stored(c[1], ORV_STR("beta+"), ORV_STR("beta-"));
    Points p = points(Seq(c[0]));
    nb::object ratio_dict = orv::getattr(self, ORV_STR("market_ratio_dict"));
    // the curve's ratio of each day; by date when a date may be given twice (the later wins)
    bool distinct = ascending(p.dates, 1);
    std::vector<nb::object> own;
    nb::dict own_by_date;
    Days days;
    for (size_t i = 1; i < p.size(); ++i) {
      own.push_back(pysem::to_float(change(p.values[i], p.values[i - 1]).v));
      if (!distinct) orv::check(PyDict_SetItem(own_by_date.ptr(), p.dates[i], own.back().ptr()));
      days.add(p.dates[i], ratio_dict.ptr());
    }
    days.split();
    nb::object betas[2];
    for (int s = 0; s < 2; ++s) {
      nb::list market, strategy;
      for (size_t i : days.sides[s]) {
        market.append(days.index[i]);
        nb::object keep;
        strategy.append(distinct ? own[i] : orv::borrow(lookup(own_by_date.ptr(), days.dates[i], &keep)));
      }
      Pair beta = call_pair(self, ORV_STR("_Gaugebook__calculateBetaMeta"), {market.ptr(), strategy.ptr()});
      if (beta.failed()) {
        warn(self, "calculateBetaMeta error");
        return fail_none();
      }
      betas[s] = beta.value;
    }
    return both_put(c[1], ORV_STR("beta+"), ORV_STR("beta-"), betas);
  });
}

// calculateDualAlpha(self, value_list, measure_dict=None): alpha over up- and over
// down-market days, each side measured as a curve of its own, in date order
nb::object calculate_dual_alpha(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (has_both(c[1], ORV_STR("alpha+"), ORV_STR("alpha-")))
      return both_stored(c[1], ORV_STR("alpha+"), ORV_STR("alpha-"));
    Points p = points(Seq(c[0]), false, 1);
    nb::object ratio_dict = orv::getattr(self, ORV_STR("market_ratio_dict"));
    // the curve's value of each day; by date when a date may be given twice (the later wins)
    // and the days of a side then need sorting
    bool distinct = ascending(p.dates);
    nb::dict value_by_date;
    Days days;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!distinct) orv::check(PyDict_SetItem(value_by_date.ptr(), p.dates[i], p.objects[i]));
      days.add(p.dates[i], ratio_dict.ptr());
    }
    days.split();
    nb::object prices = orv::getattr(self, ORV_STR("market_price_dict"));
    PyObject* kwnames = [] {
      static PyObject* const names = PyTuple_Pack(2, ORV_STR("value_list"), ORV_STR("market_value_list"));
      return names;
    }();
    const char* const failures[2] = {"calculateAlpha plus error", "calculateAlpha minus error"};
    nb::object alphas[2];
    for (int s = 0; s < 2; ++s) {
      std::vector<size_t>& side = days.sides[s];
      if (!distinct)
        std::stable_sort(side.begin(), side.end(),
                         [&](size_t a, size_t b) { return earlier(days.dates[a], days.dates[b]); });
      nb::list own, index;
      for (size_t i : side) {
        PyObject* day = days.dates[i];
        PyObject* entry = p.entries[i];
        nb::object keep_value, keep_price;
        if (distinct && PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2)
          own.append(orv::borrow(entry));
        else
          own.append(orv::steal(
              PyTuple_Pack(2, day, distinct ? p.objects[i] : lookup(value_by_date.ptr(), day, &keep_value))));
        index.append(orv::steal(PyTuple_Pack(2, day, lookup(prices.ptr(), day, &keep_price))));
      }
      Pair alpha = call_pair(self, ORV_STR("calculateAlpha"), {own.ptr(), index.ptr()}, kwnames);
      if (alpha.failed()) {
        warn(self, failures[s]);
        return fail_none();
      }
      alphas[s] = alpha.value;
    }
    return both_put(c[1], ORV_STR("alpha+"), ORV_STR("alpha-"), alphas);
  });
}

// calculateAlpha(self, value_list, market_value_list=None, measure_dict=None)
nb::object calculate_alpha(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    nb::object market = c.is_none(1) ? orv::getattr(self, ORV_STR("market_price_list")) : orv::borrow(c[1]);
    if (nb::object hit = memo_get(c[2], ORV_STR("alpha"))) return ok(hit);
    Pair own = call_pair(self, ORV_STR("calculateAnnualizedReturns"), {c[0], c[2]});
    if (own.failed()) return warned(self, "calculateAnnualizedReturns error");
    Pair bench = call_pair(self, ORV_STR("calculateAnnualizedReturns"), {market.ptr()});
    if (bench.failed()) return warned(self, "calculateAnnualizedReturns error");
    Pair beta = call_pair(self, ORV_STR("calculateBeta"), {c[0], c[2]});
    if (beta.failed()) return fail("calculateBeta error");
    Num rf = pysem::num(orv::getattr(self, ORV_STR("risk_free_rate")).ptr());
    Num ra = pysem::num(own.value.ptr()), rm = pysem::num(bench.value.ptr());
    return stored(c[2], ORV_STR("alpha"), ra - (rf + (rm - rf) * pysem::num(beta.value.ptr())));
  });
}

// calculateTreynorRatio(self, value_list, measure_dict=None)
nb::object calculate_treynor_ratio(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::None, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("treynor_ratio"))) return ok(hit);
    Pair annual = call_pair(self, ORV_STR("calculateAnnualizedReturns"), {c[0], c[1]});
    if (annual.failed()) return warned(self, "calculateAnnualizedReturns error");
    Pair beta = call_pair(self, ORV_STR("calculateBeta"), {c[0], c[1]});
    if (beta.failed()) return pair(false, beta.value);
    Num rf = pysem::num(orv::getattr(self, ORV_STR("risk_free_rate")).ptr());
    Num ratio = (pysem::num(annual.value.ptr()) - rf) * kOne / pysem::num(beta.value.ptr());
    return stored(c[1], ORV_STR("treynor_ratio"), ratio);
  });
}

// calculateVolatility(self, value_list, measure_dict=None)
nb::object calculate_volatility(Call& c) {
  return over_series(c, ORV_STR("volatility"), Series::Ratios, "getShouyiList error", false,
                     [](const std::vector<double>& v) { return Num{volatility(v), false}; });
}

// calculateBenchmarkVolatility(self, value_list, measure_dict=None)
nb::object calculate_benchmark_volatility(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("benchmark_volatility"))) return ok(hit);
    std::vector<double> ratios = seconds(orv::getattr(c.self, ORV_STR("market_ratio_list")).ptr());
    return stored(c[1], ORV_STR("benchmark_volatility"), Num{volatility(ratios), false});
  });
}

// calculateMaxVolatility(self, value_list, measure_dict=None): the range of the curve
// over its lowest value
nb::object calculate_max_volatility(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("max_volatility"))) return ok(hit);
    std::vector<double> values = seconds(c[0]);
    if (values.empty())
      orv::raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    double high = orv::numpy::max(values.data(), values.size());
    double low = orv::numpy::min(values.data(), values.size());
    return stored(c[1], ORV_STR("max_volatility"), Num{(high - low) / low, true});
  });
}

// calculateSharpeRatio(self, value_list, measure_dict=None)
nb::object calculate_sharpe_ratio(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("sharpe_ratio"))) return ok(hit);
    Pair vol = call_pair(self, ORV_STR("calculateVolatility"), {c[0]});
    if (vol.failed()) return fail("calculateVolatility error");
    Pair annual = call_pair(self, ORV_STR("calculateAnnualizedReturns"), {c[0]});
    if (annual.failed()) return warned(self, "calculateAnnualizedReturns error");
    Num rf = pysem::num(orv::getattr(self, ORV_STR("risk_free_rate")).ptr());
    Num sharpe = (pysem::num(annual.value.ptr()) - rf) * kOne / pysem::num(vol.value.ptr());
    return stored(c[1], ORV_STR("sharpe_ratio"), sharpe);
  });
}

namespace {

// The component measures of a score, each computed afresh from the curve alone, in the
// order given; the first that fails decides the score's failure pair (returned in
// *failed).
template <size_t N>
bool components(PyObject* self, PyObject* curve, const char* const (&names)[N][2], Num (&values)[N],
                nb::object* failed) {
  for (size_t i = 0; i < N; ++i) {
    Pair result = call_pair(self, orv::str_of(names[i][0]).ptr(), {curve});
    if (result.failed()) {
      *failed = fail(names[i][1]);
      return false;
    }
    values[i] = pysem::num(result.value.ptr());
  }
  return true;
}

Num weighted(Num value, double weight) { return value * Num{weight, false}; }

const char* const kStockParts[5][2] = {{"calculateSharpeRatio", "calculateSharpeRatio error"},
                                       {"calculateYield", "calculateYield error"},
                                       {"calculateBenchYield", "calculateBenchYield error"},
                                       {"calculateVolatility", "calculateVolatility error"},
                                       {"calculateMaxDrawdown", "calculateMaxDrawdown error"}};
const char* const kFuturesParts[3][2] = {{"calculateSharpeRatio", "calculateSharpeRatio error"},
                                         {"calculateAnnualizedReturns", "calculateAnnualizedReturns error"},
                                         {"calculateMaxDrawdown", "calculateMaxDrawdown error"}};

}  // namespace

// calculateStockScore(self, value_list, measure_dict=None):
// 0.3 Sharpe + 0.3 (yield - benchmark yield) + 0.15 volatility + 0.25 maximum drawdown
nb::object calculate_stock_score(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("stock_score"))) return ok(hit);
    Num v[5];
    nb::object failed;
    if (!components(c.self, c[0], kStockParts, v, &failed)) return failed;
    Num score = weighted(v[0], 0.3) + weighted(v[1] - v[2], 0.3) + weighted(v[3], 0.15) + weighted(v[4], 0.25);
    return stored(c[1], ORV_STR("stock_score"), score);
  });
}

// calculateFuturesScore(self, value_list, measure_dict=None):
// 0.4 Sharpe + 0.4 annual yield + 0.2 maximum drawdown
nb::object calculate_futures_score(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("futures_score"))) return ok(hit);
    Num v[3];
    nb::object failed;
    if (!components(c.self, c[0], kFuturesParts, v, &failed)) return failed;
    Num score = weighted(v[0], 0.4) + weighted(v[1], 0.4) + weighted(v[2], 0.2);
    return stored(c[1], ORV_STR("futures_score"), score);
  });
}

}  // namespace gauge
