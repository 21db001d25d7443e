// The index side of the calculator: loading the closes and daily ratios of every
// benchmark index of a window, switching the current index, aligning an asset curve to
// it, reading a curve out of a backtest result and simulating a buy-and-hold curve.
#include "gauge.h"
#include "methods.h"
#include "orvana_native/times.h"

#include <cstdio>

namespace gauge {

namespace {

// [item]
nb::object list_of(PyObject* item) {
  // A new list holding the one item, so callers always get an object of their own that they may
  // hand to Python code.
  nb::list out;
  out.append(orv::borrow(item));
  return std::move(out);
}

void append(PyObject* list, PyObject* item) {
  // An exact list takes the direct C append; anything else, a list subclass included, goes through
  // its own append method so that an override is honoured.
  if (PyList_CheckExact(list))
    orv::check(PyList_Append(list, item));
  else
    orv::call_method(list, ORV_STR("append"), item);
}

// `text in trade_days` for every day of one load: a set made once when the calendar is
// a list of texts (which answers alike), the calendar itself otherwise.
class DaySet {
 public:
  // A calendar with even one element that is not an exact text leaves set_ empty, and contains()
  // then asks the calendar object itself. An empty list still yields a set, one that matches
  // nothing.
  explicit DaySet(PyObject* days) : days_(orv::borrow(days)) {
    if (!PyList_CheckExact(days)) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(days); ++i)
      if (!PyUnicode_CheckExact(PyList_GET_ITEM(days, i))) return;
    set_ = orv::steal(PySet_New(days));
  }
  bool contains(PyObject* day) const {
    // Both calls answer 1, 0 or -1 for an error, so the result passes through check before it is
    // read as a truth value.
    return orv::check(set_ ? PySet_Contains(set_.ptr(), day) : PySequence_Contains(days_.ptr(), day)) != 0;
  }

 private:
  nb::object days_;
  nb::object set_;
};

// "%Y%m%d" of a day given as nanoseconds since the epoch.
nb::object day_text(int64_t ns) {
  int64_t year;
  unsigned month, day;
  // The division has to round down, not toward zero: one nanosecond before the epoch is day -1,
  // 19691231, where truncation would give day 0, 19700101.
  orv::times::civil_from_days(orv::times::floor_div(ns, orv::times::kDay), &year, &month, &day);
  if (year < 0 || year > 9999) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04lld%02u%02u", static_cast<long long>(year), month, day);
    return orv::steal(PyUnicode_FromStringAndSize(buf, n));
  }
  // Digits are picked by division and remainder, so month and day keep their leading zero: 7 March
  // 2024 gives 2,0,2,4 then 0,3 then 0,7, the text 20240307.
  const unsigned digits[8] = {static_cast<unsigned>(year / 1000), static_cast<unsigned>(year / 100 % 10),
                              static_cast<unsigned>(year / 10 % 10), static_cast<unsigned>(year % 10),
                              month / 10, month % 10, day / 10, day % 10};
  // A maximum character of 127 makes a compact ASCII text with one byte per character, which is
  // what allows the direct writes below. All eight must be written before the text is handed out.
  nb::object text = orv::steal(PyUnicode_New(8, 127));
  Py_UCS1* out = PyUnicode_1BYTE_DATA(text.ptr());
  for (int i = 0; i < 8; ++i) out[i] = static_cast<Py_UCS1>('0' + digits[i]);
  return text;
}

// The (day text, close) pairs of a close series, in its order: read off the arrays of a
// series of float closes on a naive nanosecond index, else through its items().
struct Closes {
  std::vector<nb::object> days;
  std::vector<nb::object> closes;
};

// Answers false when the arrays do not fit, always before anything is put in *out, so closes_of
// can start its own loop on empty vectors. Python errors are thrown, not turned into false.
bool read_arrays(PyObject* series, Closes* out) {
  nb::object index = orv::steal(PyObject_GetAttrString(series, "index"));
  nb::object dtype = orv::steal(PyObject_GetAttrString(index.ptr(), "dtype"));
  nb::object keep_text = nb::steal(orv::getattr_or_null(dtype.ptr(), ORV_STR("str")));
  PyObject* text = keep_text.ptr();
  // Only this exact dtype text is accepted. A zone-aware index holds its values in UTC, and
  // cutting those into days could name another day than strftime does on the local stamps.
  if (!text || !PyUnicode_Check(text) || PyUnicode_CompareWithASCIIString(text, "<M8[ns]") != 0) return false;
  nb::object stamps = orv::steal(PyObject_GetAttrString(index.ptr(), "values"));
  nb::object values = orv::steal(PyObject_GetAttrString(series, "values"));
  orv::numpy::View s, v;
  if (!orv::numpy::view(stamps.ptr(), &s) || !orv::numpy::view(values.ptr(), &v)) return false;
  // The loops below read raw int64 and double values by position, so both arrays must be
  // one-dimensional and equally long, the closes float64 and the stamps in native byte order.
  if (s.nd != 1 || v.nd != 1 || !v.is_float64() || s.shape[0] != v.shape[0] || !s.native) return false;
  Py_ssize_t n = s.shape[0];
  // A missing stamp has no calendar day. All stamps are checked before the first push, which keeps
  // *out empty when the series has to go through items() instead.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (s.at<int64_t>(i * s.strides[0]) == orv::times::kNaT) return false;
  out->days.reserve(n);
  out->closes.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Offsets are built from the array's own stride, so a series that is a view with gaps, such as
    // every second row, is read correctly.
    out->days.push_back(day_text(s.at<int64_t>(i * s.strides[0])));
    out->closes.push_back(pysem::to_float(v.at<double>(i * v.strides[0])));
  }
  return true;
}

Closes closes_of(PyObject* series) {
  Closes out;
  if (read_arrays(series, &out)) return out;
  nb::object items = orv::call_method(series, ORV_STR("items"));
  nb::object it = orv::steal(PyObject_GetIter(items.ptr()));
  // PyIter_Next answers null both at the end and on an error; the check after the loop tells the
  // two apart, and without it a failed iteration would pass as a shorter series.
  while (PyObject* next = PyIter_Next(it.ptr())) {
    Pair entry = unpack(orv::steal(next));
    out.days.push_back(orv::call_method(entry.flag.ptr(), ORV_STR("strftime"), ORV_STR("%Y%m%d")));
    out.closes.push_back(std::move(entry.value));
  }
  if (PyErr_Occurred()) orv::throw_error();
  return out;
}

// The current index from one close series: its trading days, closes and daily ratios.
void fill_index(PyObject* self, PyObject* series, PyObject* trade_days) {
  Closes closes = closes_of(series);
  DaySet days(trade_days);
  nb::object date_list = orv::getattr(self, ORV_STR("date_list"));
  nb::object price_dict = orv::getattr(self, ORV_STR("market_price_dict"));
  nb::object price_list = orv::getattr(self, ORV_STR("market_price_list"));
  for (size_t i = 0; i < closes.days.size(); ++i) {
    PyObject* day = closes.days[i].ptr();
    // A day outside the calendar is dropped before any ratio is made, so the next ratio spans the
    // gap: closes 100, 104, 110 with the middle day dropped give one ratio of 0.1.
    if (!days.contains(day)) continue;
    append(date_list.ptr(), day);
    orv::check(PyObject_SetItem(price_dict.ptr(), day, closes.closes[i].ptr()));
    append(price_list.ptr(), orv::steal(PyTuple_Pack(2, day, closes.closes[i].ptr())).ptr());
  }
  nb::object ratio_dict = orv::getattr(self, ORV_STR("market_ratio_dict"));
  nb::object ratio_list = orv::getattr(self, ORV_STR("market_ratio_list"));
  Seq kept(date_list.ptr());
  nb::object keep_prev, keep_day;
  // Ratios start at the second kept day because the first has nothing before it; n days give n - 1
  // ratios, and an empty or one-day list gives none.
  for (Py_ssize_t i = 1; i < kept.size(); ++i) {
    PyObject* prev = kept[i - 1];
    PyObject* day = kept[i];
    // Closes are looked up by day, not by position, so a day that occurs twice in the series
    // counts with its last close.
    Num now = pysem::num(lookup(price_dict.ptr(), day, &keep_day));
    Num before = pysem::num(lookup(price_dict.ptr(), prev, &keep_prev));
    // With 100 before and 105 now the ratio is (105 - 100) / 100 = 0.05, a fraction and not a
    // percentage.
    nb::object ratio = pysem::object(change(now, before));
    orv::check(PyObject_SetItem(ratio_dict.ptr(), day, ratio.ptr()));
    append(ratio_list.ptr(), orv::steal(PyTuple_Pack(2, day, ratio.ptr())).ptr());
  }
}

// Steps 1 to 3 of a load: the index codes, and the per-code stores emptied.
void start_load(PyObject* self, PyObject* index_code) {
  nb::object code = orv::borrow(index_code);
  // Any false value, such as None or an empty list, selects the instance's default_index.
  if (!pysem::truthy(code.ptr())) code = orv::getattr(self, ORV_STR("default_index"));
  set_attr(self, ORV_STR("index_code_list"), list_of(code.ptr()));
  // A list of codes replaces the one-element list just set. It is stored as it is, not copied, so
  // the attribute and the caller's list are the same object.
  if (PyList_Check(code.ptr())) set_attr(self, ORV_STR("index_code_list"), code);
  call(self, ORV_STR("init_allIndexData"), {});
}

// The failure of a load: its traceback text, logged and returned.
nb::object load_failure(PyObject* self) {
  // Fetching the text also clears the error in flight, so it is fetched once and used for both the
  // log and the answer.
  nb::object text = traceback_text();
  warn(self, text);
  return pair(false, text);
}

// Whether the calendar date of `end` is today's or later.
bool reaches_today(PyObject* end) {
  nb::object pd = orv::global(ORV_STR("pd"));
  // Timestamp takes texts as well as date objects, and reducing it to a date drops the time of
  // day, so an end of today at midnight still counts as today.
  nb::object stamp = orv::call_method(pd.ptr(), ORV_STR("Timestamp"), end);
  nb::object end_day = orv::call_method(stamp.ptr(), ORV_STR("date"));
  nb::object date = orv::getattr(orv::global(ORV_STR("datetime")).ptr(), ORV_STR("date"));
  nb::object today = orv::call_method(date.ptr(), ORV_STR("today"));
  return orv::check(PyObject_RichCompareBool(end_day.ptr(), today.ptr(), Py_GE)) != 0;
}

}  // namespace

// init_codeIndexData(self, index_code): the current objects stored under the code
nb::object init_code_index_data(Call& c) {
  PyObject* self = c.self;
  // Stores the current object itself under the code, not a copy: a later change made in place to
  // the current list also shows in the store.
  auto store = [&](PyObject* store_name, PyObject* current_name) {
    nb::object target = orv::getattr(self, store_name);
    orv::check(PyObject_SetItem(target.ptr(), c[0], orv::getattr(self, current_name).ptr()));
  };
  // These five pairs must match the ones checkAndPreIndexOk reads back; a store left out here
  // makes that check answer False for the code.
  store(ORV_STR("market_price_dict_dict"), ORV_STR("market_price_dict"));
  store(ORV_STR("market_ratio_dict_dict"), ORV_STR("market_ratio_dict"));
  store(ORV_STR("market_price_list_dict"), ORV_STR("market_price_list"));
  store(ORV_STR("market_ratio_list_dict"), ORV_STR("market_ratio_list"));
  store(ORV_STR("date_list_dict"), ORV_STR("date_list"));
  return nb::none();
}

// get_index_price(self, symbol, start_date, end_date)
nb::object get_index_price(Call& c) {
  PyObject* kwnames = [] {
    static PyObject* const names =
        PyTuple_Pack(4, ORV_STR("start_date"), ORV_STR("end_date"), ORV_STR("fields"), ORV_STR("fq"));
    return names;
  }();
  nb::object price = orv::getattr(c.self, ORV_STR("hq_api"));
  nb::object fields = list_of(ORV_STR("close"));
  nb::object fq = orv::getattr(c.self, ORV_STR("fq"));
  // Slot 0 is scratch space that the offset flag lets the callee overwrite. Only the symbol is
  // positional; the other four values must stand in the order of kwnames.
  PyObject* argv[] = {nullptr, c[0], c[1], c[2], fields.ptr(), fq.ptr()};
  nb::object frame =
      orv::steal(PyObject_Vectorcall(price.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  // No rows become an empty Series, which load recognises by its length of 0 and reports as a
  // wrong code.
  if (pysem::truthy(orv::getattr(frame.ptr(), ORV_STR("empty")).ptr()))
    return orv::call_method(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Series"));
  return orv::steal(PyObject_GetItem(frame.ptr(), ORV_STR("close")));
}

// get_all_trade_days(self)
nb::object get_all_trade_days(Call&) { return orv::call(orv::global(ORV_STR("getAllTradeDays")).ptr()); }

// load(self, start_date_str, end_date_str, index_code=None)
nb::object load(Call& c) {
  PyObject* self = c.self;
  try {
    start_load(self, c[2]);
    // This has to come before the first fetch, because get_index_price reads fq from the instance
    // on each call.
    if (reaches_today(c[1])) set_attr(self, ORV_STR("fq"), nb::none());
    PyObject* kwnames = [] {
      static PyObject* const names = PyTuple_Pack(2, ORV_STR("start_date"), ORV_STR("end_date"));
      return names;
    }();
    Seq codes(orv::getattr(self, ORV_STR("index_code_list")).ptr());
    for (Py_ssize_t i = 0; i < codes.size(); ++i) {
      PyObject* code = codes[i];
      nb::object frame = call(self, ORV_STR("get_index_price"), {code, c[0], c[1]}, kwnames);
      // On a pandas Series `in` searches the index labels, not the values. A bad code ends the
      // load at once, while the codes before it stay stored.
      if (orv::check(PyObject_Length(frame.ptr())) == 0 ||
          orv::check(PySequence_Contains(frame.ptr(), ORV_STR("error_msg"))))
        return pair(false, fill("getTargetIndexDateData wrong code:%s", code));
      nb::object trade_days = call(self, ORV_STR("get_all_trade_days"), {});
      // The order matters: fill_index appends to whatever containers the instance holds now, and
      // init_codeIndexData stores those same objects. Two codes would share one set of lists if
      // the containers were not replaced in between.
      call(self, ORV_STR("init_oneIndexData"), {});
      fill_index(self, frame.ptr(), trade_days.ptr());
      call(self, ORV_STR("init_codeIndexData"), {code});
    }
    // A failed rate is only logged; the load still succeeds and risk_free_rate keeps its earlier
    // value.
    Pair rate = call_pair(self, ORV_STR("getRiskFreeRate"), {c[0], c[1]});
    if (!pysem::truthy(rate.flag.ptr()))
      warn(self, "getRiskFreeRate error");
    else
      set_attr(self, ORV_STR("risk_free_rate"), rate.value);
    return ok(orv::str_of("load ok"));
  } catch (...) {
    return load_failure(self);
  }
}

// raw_load(self, index_code=None): the no-index mode
nb::object raw_load(Call& c) {
  PyObject* self = c.self;
  try {
    start_load(self, c[0]);
    Seq codes(orv::getattr(self, ORV_STR("index_code_list")).ptr());
    // Nothing is fetched: every code gets the current containers stored as they are, which is
    // enough for checkAndPreIndexOk to accept it.
    for (Py_ssize_t i = 0; i < codes.size(); ++i) call(self, ORV_STR("init_codeIndexData"), {codes[i]});
    // From here on modValueList hands curves back unaligned, since there are no index days to
    // align them to.
    set_attr(self, ORV_STR("calculate_no_index"), nb::bool_(true));
    return ok(orv::str_of("load ok"));
  } catch (...) {
    return load_failure(self);
  }
}

// getRiskFreeRate(self, start_date, end_date)
nb::object get_risk_free_rate(Call& c) {
  // The dates play no part in this body, which answers the attribute already set. An override that
  // looks up a rate for the window takes effect through load.
  return guarded(OnError::Traceback, [&] { return ok(orv::getattr(c.self, ORV_STR("risk_free_rate"))); });
}

// The getters hand out the live attributes, not copies, so a caller's change in place reaches the
// calculator.
nb::object get_all_bench_mark_value_list(Call& c) { return orv::getattr(c.self, ORV_STR("market_value_list_dict")); }
nb::object get_bench_mark_value_list(Call& c) { return orv::getattr(c.self, ORV_STR("market_value_list")); }
nb::object get_bench_mark_price_list(Call& c) { return orv::getattr(c.self, ORV_STR("market_price_list")); }
nb::object get_bench_mark_ratio_list(Call& c) { return orv::getattr(c.self, ORV_STR("market_ratio_list")); }

// checkAndPreIndexOk(self, index_code)
nb::object check_and_pre_index_ok(Call& c) {
  PyObject* self = c.self;
  PyObject* const stores[] = {ORV_STR("date_list_dict"), ORV_STR("market_price_dict_dict"),
                              ORV_STR("market_ratio_dict_dict"), ORV_STR("market_price_list_dict"),
                              ORV_STR("market_ratio_list_dict")};
  // All five stores are checked before anything is assigned, so a code missing from one of them
  // leaves the current index as it was.
  for (PyObject* store : stores)
    if (!orv::check(PySequence_Contains(orv::getattr(self, store).ptr(), c[0]))) return nb::bool_(false);
  auto current = [&](PyObject* name, PyObject* store) {
    set_attr(self, name, orv::steal(PyObject_GetItem(orv::getattr(self, store).ptr(), c[0])));
  };
  current(ORV_STR("market_price_dict"), ORV_STR("market_price_dict_dict"));
  current(ORV_STR("market_ratio_dict"), ORV_STR("market_ratio_dict_dict"));
  current(ORV_STR("market_price_list"), ORV_STR("market_price_list_dict"));
  current(ORV_STR("market_ratio_list"), ORV_STR("market_ratio_list_dict"));
  current(ORV_STR("date_list"), ORV_STR("date_list_dict"));
  return nb::bool_(true);
}

// filterItemList(self, value_list, white_dates)
nb::object filter_item_list(Call& c) {
  nb::list out;
  // Keeps the order and any repeats of value_list, and needs entries that unpack into exactly two.
  // The kept entries are rebuilt as new tuples.
  nb::object it = orv::steal(PyObject_GetIter(c[0]));
  while (PyObject* next = PyIter_Next(it.ptr())) {
    Pair entry = unpack(orv::steal(next));
    if (orv::check(PySequence_Contains(c[1], entry.flag.ptr())))
      out.append(orv::steal(PyTuple_Pack(2, entry.flag.ptr(), entry.value.ptr())));
  }
  if (PyErr_Occurred()) orv::throw_error();
  return std::move(out);
}

namespace {

// Whether the curve's days are the index's days, in the same order and without repeats:
// then their sets are one set of as many days as either list holds.
bool same_days(const Seq& curve, PyObject* index_days) {
  if (!PyList_CheckExact(index_days) || PyList_GET_SIZE(index_days) != curve.size()) return false;
  for (Py_ssize_t i = 0; i < curve.size(); ++i) {
    PyObject* entry = curve[i];
    if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) < 1) return false;
    PyObject* day = PyTuple_GET_ITEM(entry, 0);
    PyObject* index_day = PyList_GET_ITEM(index_days, i);
    if (!PyUnicode_CheckExact(day) || !PyUnicode_CheckExact(index_day)) return false;
    if (day != index_day && PyUnicode_Compare(day, index_day) != 0) return false;
    // Strictly ascending index days rule out repeats. Two equal lists that both hold a day twice
    // would otherwise pass here, though their common set is smaller than either.
    if (i > 0 && PyUnicode_Compare(PyList_GET_ITEM(index_days, i - 1), index_day) >= 0) return false;
  }
  return true;
}

}  // namespace

// modValueList(self, value_list)
nb::object mod_value_list(Call& c) {
  PyObject* self = c.self;
  if (pysem::truthy(orv::getattr(self, ORV_STR("calculate_no_index")).ptr())) return orv::borrow(c[0]);
  Seq curve(c[0]);
  nb::object index_days = orv::getattr(self, ORV_STR("date_list"));
  if (same_days(curve, index_days.ptr())) return orv::borrow(c[0]);
  nb::list targets;
  for (Py_ssize_t i = 0; i < curve.size(); ++i) targets.append(item(curve[i], 0));
  nb::object target_set = orv::steal(PySet_New(targets.ptr()));
  nb::object index_set = orv::steal(PySet_New(index_days.ptr()));
  nb::object common = orv::steal(PyNumber_And(target_set.ptr(), index_set.ptr()));
  Py_ssize_t n = PySet_GET_SIZE(common.ptr());
  // The counts agree only when both sides hold the same days without repeats, so nothing would be
  // filtered; the curve may still be in another order and is returned as it came.
  if (n == curve.size() && n == orv::check(PyObject_Length(index_days.ptr()))) return orv::borrow(c[0]);
  auto filtered = [&](PyObject* list) { return call(self, ORV_STR("filterItemList"), {list, common.ptr()}); };
  // The filter builds new lists, so the full ones in the per-code stores stay whole, and
  // checkAndPreIndexOk brings them back. A curve on days 2, 3, 4 against an index on 3, 4, 5
  // leaves 3 and 4 on both sides.
  set_attr(self, ORV_STR("market_price_list"), filtered(orv::getattr(self, ORV_STR("market_price_list")).ptr()));
  set_attr(self, ORV_STR("market_ratio_list"), filtered(orv::getattr(self, ORV_STR("market_ratio_list")).ptr()));
  nb::object result = filtered(c[0]);
  // A set has no order, so the days are sorted; year-month-day texts of equal length sort by date.
  nb::object days = orv::steal(PySequence_List(common.ptr()));
  orv::check(PyList_Sort(days.ptr()));
  set_attr(self, ORV_STR("date_list"), days);
  return result;
}

// getValueListFromBackTestJson(self, backtest_json)
nb::object get_value_list_from_back_test_json(Call& c) {
  return guarded(OnError::Traceback, [&] {
    nb::object data = orv::steal(PyObject_GetItem(c[0], ORV_STR("everydayIncomeStr")));
    nb::object pieces = orv::call_method(data.ptr(), ORV_STR("split"), ORV_STR(","));
    nb::list out;
    Seq items(pieces.ptr());
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
      PyObject* piece = items[i];
      // A trailing comma leaves an empty last piece, which is skipped: `20240102;100.5,` gives the
      // one point (20240102, 100.5). A piece without exactly two fields fails the whole call.
      if (PyUnicode_Check(piece) && PyUnicode_GET_LENGTH(piece) == 0) continue;
      Pair parts = unpack(orv::call_method(piece, ORV_STR("split"), ORV_STR(";")));
      nb::object value = orv::steal(PyNumber_Float(parts.value.ptr()));
      out.append(orv::steal(PyTuple_Pack(2, parts.flag.ptr(), value.ptr())));
    }
    return ok(out);
  });
}

// simulateBenchMark(self, cache=100000.0, buy_commission=0.001, sell_commission=0.001)
nb::object simulate_bench_mark(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    nb::dict curves;
    // The dictionary is published before it is filled, so a failure part way leaves the curves
    // finished so far on the instance.
    set_attr(self, ORV_STR("market_value_list_dict"), curves);
    nb::object one = nb::int_(1);
    Seq codes(orv::getattr(self, ORV_STR("index_code_list")).ptr());
    for (Py_ssize_t i = 0; i < codes.size(); ++i) {
      PyObject* code = codes[i];
      // This call also makes the code the current index, which the reads of date_list and
      // market_ratio_list below depend on. A code that is not ready is logged and left out of the
      // result.
      if (!pysem::truthy(call(self, ORV_STR("checkAndPreIndexOk"), {code}).ptr())) {
        info(self, fill("prepare index not ok,code:%s", code));
        continue;
      }
      nb::list curve;
      set_attr(self, ORV_STR("market_value_list"), curve);
      nb::object first_day = orv::steal(PySequence_GetItem(orv::getattr(self, ORV_STR("date_list")).ptr(), 0));
      nb::object cash = orv::borrow(c[0]);
      // The first point shows the cash before the purchase. With 100000 and a commission of 0.001,
      // 99900 is invested from then on, and a ratio of 0.05 makes the next point 104895.
      curve.append(orv::steal(PyTuple_Pack(2, first_day.ptr(), cash.ptr())));
      cash = pysem::mul(cash.ptr(), pysem::sub(one.ptr(), c[1]).ptr());
      nb::object it = orv::steal(PyObject_GetIter(orv::getattr(self, ORV_STR("market_ratio_list")).ptr()));
      while (PyObject* next = PyIter_Next(it.ptr())) {
        Pair day = unpack(orv::steal(next));
        cash = pysem::mul(cash.ptr(), pysem::add(one.ptr(), day.value.ptr()).ptr());
        curve.append(orv::steal(PyTuple_Pack(2, day.flag.ptr(), cash.ptr())));
      }
      if (PyErr_Occurred()) orv::throw_error();
      Py_ssize_t last = PyList_GET_SIZE(curve.ptr()) - 1;
      Pair end = unpack(orv::borrow(PyList_GET_ITEM(curve.ptr(), last)));
      // The selling commission is taken from the last point only: 104895 * 0.999 = 104790.105.
      nb::object sold = pysem::mul(end.value.ptr(), pysem::sub(one.ptr(), c[2]).ptr());
      // PyList_SetItem takes over the reference, hence the release. The old tuple may go, because
      // `end` holds its own references to both members.
      orv::check(PyList_SetItem(curve.ptr(), last, orv::steal(PyTuple_Pack(2, end.flag.ptr(), sold.ptr())).release().ptr()));
      orv::check(PyObject_SetItem(curves.ptr(), code, curve.ptr()));
    }
    return ok(curves);
  });
}

}  // namespace gauge
