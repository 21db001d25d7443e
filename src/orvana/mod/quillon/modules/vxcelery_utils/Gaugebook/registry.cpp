// The calculator's spine: its constructor and state, the registry of 38 measure keys
// with their display names and descriptions, and the batch driver that runs a selection
// of measures against every loaded index.
#include "gauge.h"
#include "methods.h"

namespace gauge {

namespace {

// Rows of the registry are initialised by position, so a new field has to be filled at the same
// place in each row of kMeasures. The calculator is kept as an attribute name rather than a
// function pointer: gb_init looks it up on the new object, so each name here must exist as an
// attribute of self or construction fails.
struct Measure {
  const char* key;
  const char* name;         // display name
  const char* description;
  const char* calculator;   // the operation bound under the key
  bool percent;             // shown as a percentage
};

// The registry, in its order of computation.
const Measure kMeasures[] = {
    {"standard", "标准差", "标准差", "calculateStandard", false},
    {"win_rate", "胜率", "胜率", "calculateWinRate", true},
    {"benchmark_win_rate", "相对基准胜率", "单日收益率大于单日基准收益率的天数/总天数", "calculateBenchmarkWinRate", true},
    {"annual_yield", "年化收益率", "年化收益率", "calculateAnnualizedReturns", true},
    {"max_drawdown", "历史最大回撤", "最大回撤", "calculateMaxDrawdown", true},
    {"alpha", "阿尔法", "非系统性风险alpha,是投资者获得与市场波动无关的回报，一般用来度量投资者的投资技艺,alpha=策略年化收益率-策略无风险收益-beta*(基准年化收益率-策略无风险收益)", "calculateAlpha", true},
    {"win_loss_ratio", "盈亏比", "盈亏比", "calculateAssetWinLossRatio", false},
    {"beta", "贝塔", "表示投资的系统性风险，反映了策略对大盘变化的敏感性,beta= 策略每日收益与基准每日收益的协方差/基准每日收益的方差", "calculateBeta", false},
    {"sharpe_ratio", "夏普比率", "夏普比率。表示每承受一单位总风险，会产生多少的超额报酬，可以同时对策略的收益与风险进行综合考虑.(策略年化收益率-策略无风险收益)/策略收益波动率", "calculateSharpeRatio", false},
    {"information_ratio", "信息比率", "信息率，用以衡量每单位的非系统风险（主动风险）可得到的超额报酬（主动报酬），简言之，就是策略的选股能力, IR=(策略每日收益 − 基准每日收益)的年化均值 / (策略每日收益 − 基准每日收益)的年化标准差", "calculateInformationRatio", false},
    {"volatility", "策略收益波动率", "策略收益波动率=sqrt( sum( (策略每日收益率 - 策略每日平均收益率)^2 )/(n-1))", "calculateVolatility", false},
    {"benchmark_volatility", "基准收益波动率", "基准收益波动率", "calculateBenchmarkVolatility", false},
    {"max_volatility", "区间波动率", "区间波动率，(最大总资产-最小总资产)/最小总资产", "calculateMaxVolatility", false},
    {"trade_times", "交易次数", "交易次数", "calculateTradeTimes", false},
    {"win_times", "盈利次数", "盈利次数", "calculateWinTimes", false},
    {"loss_times", "亏损次数", "亏损次数", "calculateLossTimes", false},
    {"average_loss_yield", "平均亏损率", "平均亏损率=总亏损率/亏损次数", "calculateAverageLossYield", false},
    {"average_win_yield", "平均盈利率", "平均盈利率=总盈利率/盈利次数", "calculateAverageWinYield", false},
    {"average_win_loss_ratio", "平均盈亏比", "平均盈亏比=平均盈利率/平均亏损率", "calculateAverageWinLossRatio", false},
    {"top5Win_ratio", "前5%收益占比", "前5%收益占比, 收益>0且最高的前5%收益和占所有收益>0的收益比例", "calculateTopPercentIncomeRatio", false},
    {"beta+", "贝塔+", "回测期间，大盘涨的日期，策略的beta值，表示大盘上行时策略与大盘的关系", "calculateDualBeta", false},
    {"beta-", "贝塔-", "回测期间，大盘跌的日期，策略的beta值，表示大盘下行时策略与大盘的关系", "calculateDualBeta", false},
    {"alpha+", "阿尔法+", "回测期间，大盘涨的日期，策略的alpha值", "calculateDualAlpha", false},
    {"alpha-", "阿尔法-", "回测期间，大盘跌的日期，策略的alpha值", "calculateDualAlpha", false},
    {"treynor_ratio", "特雷诺比率", "含有系统风险的考虑, T = [策略年化收益率 − 策略无风险收益] / beta", "calculateTreynorRatio", false},
    {"kelly_score", "科里值", "一是赢的次数更多，二是每次赢都比输的时候多很多， 公式为: f = p – q/b 其中 p=胜率, q = 败率 = 1–p, b = 平均获利 / 平均损失", "calculateKellyScore", false},
    {"calmar_ratio", "卡马比率", "Calmar比率描述的是收益和最大回撤之间的关系。计算方式为年化收益率与历史最大回撤之间的比率", "calculateCalmarRatio", false},
    {"benchmark_annual_yield", "沪深300基准年收益率", "沪深300基准年收益率", "calculateBenchAnnuaReturns", false},
    {"benchmark_yield", "基准(hs300)收益率", "基准(hs300)收益率", "calculateBenchYield", false},
    {"yield", "策略收益率", "策略收益率", "calculateYield", false},
    {"tracking_error", "跟踪误差", "跟踪误差", "calculateTrackingError", false},
    {"downside_risk", "策略收益下行波动率", "策略收益下行波动率", "calculateDownsideRisk", false},
    {"sortino", "索提诺比率", "索提诺比率", "calculateSortino", false},
    {"average_yield", "平均收益率", "平均收益率", "calculateAverageYield", false},
    {"average_extra_yield", "平均超额收益率", "收益率相对于基准的超额收益率的均值", "calculateAverage_Extra_Yield", false},
    {"exceed_annual_yield", "超额年化收益率", "超额年化收益率", "calcExceedAnnualYield", false},
    {"stock_score", "股票评分标准", "股票评分标准0.3夏普比率0.3超额收益率0.15年化波动率0.25最大回撤", "calculateStockScore", false},
    {"futures_score", "期货评分标准", "期货评分标准0.4夏普比率0.4年化收益率0.2最大回撤", "calculateFuturesScore", false},
};

// The entry orders of the display-name and description dictionaries.
const char* const kNameOrder[] = {
    "standard", "yield", "annual_yield", "average_yield", "win_rate", "benchmark_win_rate", "average_loss_yield",
    "average_win_yield", "average_win_loss_ratio", "win_times", "loss_times", "trade_times", "max_drawdown",
    "win_loss_ratio", "volatility", "benchmark_volatility", "max_volatility", "beta", "beta+", "beta-", "alpha",
    "alpha+", "alpha-", "treynor_ratio", "kelly_score", "information_ratio", "sharpe_ratio", "calmar_ratio",
    "top5Win_ratio", "benchmark_annual_yield", "benchmark_yield", "sortino", "downside_risk", "tracking_error",
    "average_extra_yield", "exceed_annual_yield", "stock_score", "futures_score"};
// A key listed in either order table has to occur in kMeasures, since measure() throws for one
// that does not; a key added to kMeasures alone is simply absent from the dictionary. The two
// orders differ on purpose of output: benchmark_yield is fifth here and thirty-first in
// kNameOrder.
const char* const kDescriptionOrder[] = {
    "standard", "yield", "annual_yield", "average_yield", "benchmark_yield", "benchmark_annual_yield", "win_rate",
    "benchmark_win_rate", "average_loss_yield", "average_win_yield", "average_win_loss_ratio", "win_times", "sortino",
    "downside_risk", "tracking_error", "loss_times", "trade_times", "max_drawdown", "win_loss_ratio", "volatility",
    "benchmark_volatility", "max_volatility", "beta", "beta+", "beta-", "alpha", "alpha+", "alpha-", "treynor_ratio",
    "kelly_score", "information_ratio", "sharpe_ratio", "calmar_ratio", "top5Win_ratio", "average_extra_yield",
    "exceed_annual_yield", "stock_score", "futures_score"};

// Linear search that compares the characters, not the pointers, because the order tables hold
// their own string literals. The reference points into the static table and stays valid for the
// life of the program.
const Measure& measure(const char* key) {
  for (const Measure& m : kMeasures)
    if (!std::strcmp(m.key, key)) return m;
  // Reached when an order table names a key that kMeasures lacks, which is a mismatch between
  // tables and not bad user input.
  throw std::logic_error(std::string("no measure ") + key);
}

// A new dictionary of key -> text in the given entry order.
template <size_t N>
nb::object texts(const char* const (&order)[N], const char* Measure::*field) {
  // The member pointer chooses the column: with &Measure::name the entry for "win_rate" is its
  // display name, with &Measure::description the longer text. Python dictionaries keep insertion
  // order, so the order table decides how the result is iterated.
  nb::dict out;
  for (const char* key : order) out[key] = nb::str(measure(key).*field);
  return std::move(out);
}

// Sets `self.<name>` to a new list / dictionary.
void new_list(PyObject* self, PyObject* name) { set_attr(self, name, nb::list()); }
void new_dict(PyObject* self, PyObject* name) { set_attr(self, name, nb::dict()); }

}  // namespace

// Gaugebook.__init__(self)
nb::object gb_init(Call& c) {
  PyObject* self = c.self;
  new_list(self, ORV_STR("index_code_list"));
  // Both initialisers run by method name on self and create the containers that the measures later
  // read as attributes, so they belong before any measure is run.
  call(self, ORV_STR("init_oneIndexData"), {});
  call(self, ORV_STR("init_allIndexData"), {});
  // These two globals are read once here and kept on the instance, so they must already exist when
  // a Gaugebook is constructed.
  set_attr(self, ORV_STR("hq_api"), orv::global(ORV_STR("get_price")));
  set_attr(self, ORV_STR("logger"), orv::global(ORV_STR("system_log")));
  set_attr(self, ORV_STR("fq"), nb::str("post"));
  set_attr(self, ORV_STR("default_index"), nb::str("000300.SH"));
  set_attr(self, ORV_STR("calculate_no_index"), nb::bool_(false));
  set_attr(self, ORV_STR("calendarDays"), nb::none());
  set_attr(self, ORV_STR("risk_free_rate"), pysem::to_float(0.0325));
  nb::list keys;
  nb::dict functions;
  // One pass fills the ordered key list and the key-to-method dictionary from the same rows, which
  // keeps the two in step.
  for (const Measure& m : kMeasures) {
    nb::str key(m.key);
    keys.append(key);
    // Looked up on self, so the dictionary holds what the instance itself offers under that name.
    // Two keys may share one calculator: "beta+" and "beta-" both lead to calculateDualBeta,
    // "alpha+" and "alpha-" both to calculateDualAlpha.
    functions[key] = orv::steal(PyObject_GetAttrString(self, m.calculator));
  }
  set_attr(self, ORV_STR("measure_list"), keys);
  set_attr(self, ORV_STR("measure_function"), functions);
  return nb::none();
}

// init_allIndexData(self): new per-code stores
nb::object init_all_index_data(Call& c) {
  // Fresh dictionaries replace the old ones instead of being cleared in place, so whoever still
  // holds an earlier dictionary keeps its contents.
  for (PyObject* name : {ORV_STR("market_ratio_dict_dict"), ORV_STR("market_price_dict_dict"),
                         ORV_STR("market_price_list_dict"), ORV_STR("market_value_list_dict"),
                         ORV_STR("market_ratio_list_dict"), ORV_STR("date_list_dict")})
    new_dict(c.self, name);
  return nb::none();
}

// init_oneIndexData(self): a new, empty current index
nb::object init_one_index_data(Call& c) {
  // The six attributes describe one index at a time and are replaced together, so that no series
  // of the previous index stays beside those of the next. Replacing rather than clearing leaves
  // the old containers intact for other holders.
  new_dict(c.self, ORV_STR("market_ratio_dict"));
  new_dict(c.self, ORV_STR("market_price_dict"));
  new_list(c.self, ORV_STR("market_price_list"));
  new_list(c.self, ORV_STR("market_value_list"));
  new_list(c.self, ORV_STR("market_ratio_list"));
  new_list(c.self, ORV_STR("date_list"));
  return nb::none();
}

// getPercentKeyList(self)
nb::object get_percent_key_list(Call& c) {
  // With the present rows this gives win_rate, benchmark_win_rate, annual_yield, max_drawdown and
  // alpha, in that order. The flag concerns display: the batch still reports such a value as a
  // fraction, not multiplied by 100.
  nb::list keys;
  for (const Measure& m : kMeasures)
    if (m.percent) keys.append(nb::str(m.key));
  set_attr(c.self, ORV_STR("percent_key_list"), keys);
  return std::move(keys);
}

// getMeasureNameDict(self)
nb::object get_measure_name_dict(Call& c) {
  // Built anew on each call; the dictionary returned is also the one set on self, so a change made
  // by the caller shows in measure_name_dict until the next call replaces it.
  nb::object names = texts(kNameOrder, &Measure::name);
  set_attr(c.self, ORV_STR("measure_name_dict"), names);
  return names;
}

// getMeasureDescription(self)
nb::object get_measure_description(Call& c) {
  // Same construction and sharing as in getMeasureNameDict, but with the description column and
  // its own entry order.
  nb::object descriptions = texts(kDescriptionOrder, &Measure::description);
  set_attr(c.self, ORV_STR("measure_descp"), descriptions);
  return descriptions;
}

// getWhiteMeasureList(self, white_list=[], black_list=[])
nb::object get_white_measure_list(Call& c) {
  // This is the instance's own list, not a copy, so the selection below is collected in a new list
  // and the registry order stays untouched.
  nb::object start = call(c.self, ORV_STR("getAllMeaureList"), {});
  // A non-empty white list replaces the registry outright, including its order and any duplicates.
  // Its keys are not checked here; measure_index warns about unknown ones. White list [beta,
  // alpha] with black list [alpha] selects [beta].
  if (orv::check(PyObject_Length(c[0])) > 0) start = orv::borrow(c[0]);
  nb::list selected;
  nb::object it = orv::steal(PyObject_GetIter(start.ptr()));
  while (PyObject* next = PyIter_Next(it.ptr())) {
    // PyIter_Next returns a new reference; handing it to key at once releases it at the end of
    // each turn, also when the membership test throws. The raw pointer next stays usable while key
    // lives.
    nb::object key = orv::steal(next);
    if (!orv::check(PySequence_Contains(c[1], next))) selected.append(key);
  }
  // PyIter_Next returns null both at the end and on an error, so the pending exception is the one
  // sign that the loop was cut short.
  if (PyErr_Occurred()) orv::throw_error();
  return std::move(selected);
}

// getAllMeaureList(self): the registry list itself
nb::object get_all_measure_list(Call& c) { return orv::getattr(c.self, ORV_STR("measure_list")); }

// getMeasureFunction(self, measure)
nb::object get_measure_function(Call& c) {
  nb::object functions = orv::getattr(c.self, ORV_STR("measure_function"));
  // An unknown key gives None instead of a KeyError; measure_index relies on this to warn and
  // carry on with the next key.
  if (!orv::check(PySequence_Contains(functions.ptr(), c[0]))) return nb::none();
  return orv::steal(PyObject_GetItem(functions.ptr(), c[0]));
}

// clearMeasure(self): nothing to clear; the trading-day count stays
nb::object clear_measure(Call&) { return nb::none(); }

namespace {

// The value of a memo entry as the batch reports it: rounded to four places, None for
// NaN and infinities; a value that is no real number is reported as None with a warning.
nb::object reported(PyObject* self, PyObject* key, PyObject* value) {
  // Exact floats take the quick path; other objects go through Python's float conversion, which
  // accepts integers and numpy scalars as well.
  double v = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
  // The conversion signals failure by returning -1.0, which is also a legitimate measure value, so
  // the error indicator has to be consulted too.
  if (v == -1.0 && PyErr_Occurred()) {
    nb::object error = orv::take_error();
    // Exceptions outside the Exception hierarchy, such as KeyboardInterrupt and SystemExit, must
    // not be swallowed as a conversion warning and are raised again.
    if (!PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception)) {
      orv::restore_error(error);
      orv::throw_error();
    }
    nb::object text = orv::call_method(orv::str_of("convert measure {} fail-warn: {}.").ptr(), ORV_STR("format"), key,
                                       error.ptr());
    warn(self, text);
    return nb::none();
  }
  if (!std::isfinite(v)) return nb::none();
  // Rounding happens here, on the way out, so calculators that build on memo entries still work
  // with full precision: 0.04587 is reported as 0.0459 but stays 0.04587 in the memo.
  return pysem::to_float(pysem::round(v, 4));
}

// One index: its memo dictionary filled by the selected calculators, then the result.
nb::object measure_index(PyObject* self, PyObject* curve, PyObject* selected, PyObject* black_list,
                         PyObject* measure_dict) {
  // Each index gets its own memo. A deep copy keeps the caller's dictionary unchanged and stops
  // index-dependent results, such as benchmark_yield, from being taken over by the next index.
  nb::object memo = measure_dict == Py_None
                        ? nb::object(nb::dict())
                        : orv::call_method(orv::global(ORV_STR("copy")).ptr(), ORV_STR("deepcopy"), measure_dict);
  Seq keys(selected);
  for (Py_ssize_t i = 0; i < keys.size(); ++i) {
    PyObject* key = keys[i];
    // A key may already be in the memo because the caller preset it or an earlier measure needed
    // it. After calmar_ratio has run successfully, max_drawdown is there too, since
    // calculateCalmarRatio passes the memo on to calculateMaxDrawdown.
    if (orv::check(PySequence_Contains(black_list, key)) || orv::check(PySequence_Contains(memo.ptr(), key)))
      continue;
    nb::object calculator = call(self, ORV_STR("getMeasureFunction"), {key});
    if (calculator.is_none()) {
      warn(self, fill("unknown function for measure:%s", key));
      continue;
    }
    // The empty first slot goes with PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee
    // overwrite it for a moment, for instance to put self in front without copying. The count of 1
    // covers the curve; the memo follows as a keyword argument. The calculator is not told which
    // key it is run for.
    PyObject* argv[] = {nullptr, curve, memo.ptr()};
    Pair result = unpack(orv::steal(
        PyObject_Vectorcall(calculator.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_measure_dict())));
    // The returned pair serves here only as a success flag, as values are read from the memo
    // afterwards. A failed measure is warned about and the loop goes on to the next key.
    if (result.failed()) warn(self, fill("calculate measure %s fail-warn", key));
  }
  nb::dict out;
  // The items are a separate list, so Python code run while converting a value cannot disturb this
  // iteration.
  nb::object items = orv::steal(PyMapping_Items(memo.ptr()));
  Seq entries(items.ptr());
  for (Py_ssize_t i = 0; i < entries.size(); ++i) {
    PyObject* key = PyTuple_GET_ITEM(entries[i], 0);
    // Intermediate results stay out: selecting just calmar_ratio leaves annual_yield and
    // max_drawdown in the memo but not in the result. Entries follow the memo's insertion order,
    // not the order of the selection.
    if (orv::check(PySequence_Contains(selected, key)))
      orv::check(PyObject_SetItem(out.ptr(), key, reported(self, key, PyTuple_GET_ITEM(entries[i], 1)).ptr()));
  }
  return std::move(out);
}

}  // namespace

// batchMeasure(self, value_list, white_list=[], black_list=[], measure_dict=None)
nb::object batch_measure(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    // The tuple names the two arguments below as keywords. It is built on the first call and kept
    // for the life of the process.
    PyObject* kwnames = [] {
      static PyObject* const names = PyTuple_Pack(2, ORV_STR("white_list"), ORV_STR("black_list"));
      return names;
    }();
    nb::object selected = call(self, ORV_STR("getWhiteMeasureList"), {c[1], c[2]}, kwnames);
    nb::dict results;
    nb::object codes = orv::steal(PyObject_GetIter(orv::getattr(self, ORV_STR("index_code_list")).ptr()));
    while (PyObject* next = PyIter_Next(codes.ptr())) {
      nb::object code = orv::steal(next);
      // The measures receive no index code; calculateBenchYield, for one, reads market_price_list
      // from self. The code therefore has to be checked and prepared before its measures run, and
      // codes are handled one after another. A falsy answer skips this code without ending the
      // batch.
      if (!pysem::truthy(call(self, ORV_STR("checkAndPreIndexOk"), {next}).ptr())) {
        warn(self, fill("prepare index not ok,code:%s", next));
        continue;
      }
      nb::object curve = call(self, ORV_STR("modValueList"), {c[0]});
      nb::object result = measure_index(self, curve.ptr(), selected.ptr(), c[2], c[3]);
      orv::check(PyObject_SetItem(results.ptr(), next, result.ptr()));
      // The None key is overwritten by each index that gets this far and ends up with the last
      // one's result, sharing the same dictionary object. For codes A and B, None refers to B's
      // result; if no index could be prepared, the result is empty and has no None key.
      orv::check(PyObject_SetItem(results.ptr(), Py_None, result.ptr()));
    }
    if (PyErr_Occurred()) orv::throw_error();
    return ok(results);
  });
}

}  // namespace gauge
