// Day bars folded into one candle per calendar interval: `generate_pd_data` folds the
// rows of one interval, `day_step_process` fetches the whole span once and walks the
// intervals from the latest to the earliest, putting each new candle in front, until a
// candle frame holds `bar_count` rows.
//
// The walk is carried out on the bar arrays in place: each interval's rows are found by
// binary search on the bar times and folded in C++ (sums as numpy adds them), and each
// security's candles become one frame at the end, the frame that concatenating the
// one-row candles would give. Frames of other kinds (times that are not ascending
// datetime64[ns], columns that are not float64 or int64), or a replaced
// `generate_pd_data`, take the plain route with pandas operations per interval.
#include "studydesk.h"

#include "orvana_native/numpy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace studydesk {

namespace {

enum class Rule { None, First, Last, Sum, Max, Min };

Rule rule_of(PyObject* name) {
  static PyObject* const names[] = {ORV_STR("open"),   ORV_STR("close"),    ORV_STR("settle"), ORV_STR("open_interest"),
                                    ORV_STR("volume"), ORV_STR("turnover"), ORV_STR("high"),   ORV_STR("low")};
  static const Rule rules[] = {Rule::First, Rule::Last, Rule::Last, Rule::Last, Rule::Sum, Rule::Sum, Rule::Max,
                               Rule::Min};
  for (size_t k = 0; k < 8; ++k)
    if (pysem::equal(name, names[k])) return rules[k];
  return Rule::None;
}

// Without a field list a candle holds every field with a rule that the bars have.
const char* const kDefaultFields[] = {"open", "close", "high", "low", "volume", "turnover", "settle", "open_interest"};

struct Field {
  nb::object name;
  Rule rule;
};

// The candle's columns: the names of `fields` that have a rule, in their first place
// (a name listed twice is one column); for None, kDefaultFields found in `columns`.
std::vector<Field> candle_fields(PyObject* fields, PyObject* columns) {
  std::vector<Field> out;
  auto add = [&](PyObject* name) {
    Rule rule = rule_of(name);
    if (rule == Rule::None) return;
    for (const Field& f : out)
      if (pysem::equal(f.name.ptr(), name)) return;
    out.push_back({orv::borrow(name), rule});
  };
  if (fields == Py_None) {
    for (const char* name : kDefaultFields) {
      nb::str text(name);
      if (orv::check(PySequence_Contains(columns, text.ptr()))) add(text.ptr());
    }
    return out;
  }
  for (nb::handle name : orv::borrow(fields)) add(name.ptr());
  return out;
}

// ---- the plain route --------------------------------------------------------------------------

nb::object fold(PyObject* column, Rule rule) {
  switch (rule) {
    case Rule::First:
      return orv::steal(PySequence_GetItem(orv::getattr(column, ORV_STR("iloc")).ptr(), 0));
    case Rule::Last: {
      nb::object iloc = orv::getattr(column, ORV_STR("iloc"));
      return orv::steal(PyObject_GetItem(iloc.ptr(), orv::steal(PyLong_FromLong(-1)).ptr()));
    }
    case Rule::Sum:
      return orv::call_method(column, ORV_STR("sum"));
    case Rule::Max:
      return orv::call_method(column, ORV_STR("max"));
    default:
      return orv::call_method(column, ORV_STR("min"));
  }
}

// The rows of `frame` labelled from `start` to `end`, both included.
nb::object rows_between(PyObject* frame, PyObject* start, PyObject* end) {
  nb::object index = orv::getattr(frame, ORV_STR("index"));
  nb::object after = orv::steal(PyObject_RichCompare(index.ptr(), start, Py_GE));
  nb::object before = orv::steal(PyObject_RichCompare(index.ptr(), end, Py_LE));
  nb::object both = orv::steal(PyNumber_And(after.ptr(), before.ptr()));
  return orv::steal(PyObject_GetItem(frame, both.ptr()));
}

bool at_least(Py_ssize_t rows, PyObject* bar_count) {
  if (PyLong_CheckExact(bar_count)) {
    int overflow = 0;
    long long cap = PyLong_AsLongLongAndOverflow(bar_count, &overflow);
    if (!overflow) return rows >= cap;
  }
  nb::object count = orv::steal(PyLong_FromSsize_t(rows));
  return orv::check(PyObject_RichCompareBool(count.ptr(), bar_count, Py_GE)) != 0;
}

bool any_day(PyObject* days) {
  Py_ssize_t n = PyObject_Length(days);
  if (n >= 0) return n > 0;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) orv::throw_error();
  PyErr_Clear();
  nb::object it = orv::steal(PyObject_GetIter(days));
  PyObject* first = PyIter_Next(it.ptr());
  if (!first && PyErr_Occurred()) orv::throw_error();
  Py_XDECREF(first);
  return first != nullptr;
}

// The intervals of `date_list` in its order, each handed to `process(start, end)` once
// get_trade_days has found a trading day in it; `process` answers true to stop the walk.
template <class Process>
void walk(PyObject* date_list, Process process) {
  nb::object trade_days = orv::global(ORV_STR("get_trade_days"));
  bool stop = false;
  for (nb::handle interval : orv::borrow(date_list)) {
    if (stop) continue;
    nb::object start = orv::steal(PySequence_GetItem(interval.ptr(), 0));
    nb::object end = orv::steal(PySequence_GetItem(interval.ptr(), 1));
    if (!any_day(orv::call(trade_days.ptr(), start.ptr(), end.ptr()).ptr())) continue;
    stop = process(start.ptr(), end.ptr());
  }
}

nb::object plain_route(PyObject* date_list, PyObject* history, bool mapping, PyObject* fields, PyObject* bar_count) {
  nb::object fold_rows = orv::global(ORV_STR("generate_pd_data"));
  auto candle = [&](PyObject* frame, PyObject* start, PyObject* end) {
    nb::object selected = rows_between(frame, timestamp(start).ptr(), timestamp(end).ptr());
    return orv::call(fold_rows.ptr(), selected.ptr(), fields);
  };
  if (mapping) {
    nb::object result = orv::steal(PyDict_New());
    nb::object keys = orv::steal(PySequence_List(history));
    walk(date_list, [&](PyObject* start, PyObject* end) {
      bool first_fill = PyDict_GET_SIZE(result.ptr()) == 0;
      nb::object made = orv::steal(PyDict_New());
      for (nb::handle key : keys) {
        nb::object frame = orv::steal(PyObject_GetItem(history, key.ptr()));
        orv::check(PyDict_SetItem(made.ptr(), key.ptr(), candle(frame.ptr(), start, end).ptr()));
      }
      if (first_fill) {
        orv::check(PyDict_Update(result.ptr(), made.ptr()));
        return false;
      }
      bool stop = false;
      for (nb::handle key : orv::steal(PySequence_List(result.ptr()))) {
        nb::object newest = orv::steal(PyObject_GetItem(made.ptr(), key.ptr()));
        nb::object gathered = orv::steal(PyObject_GetItem(result.ptr(), key.ptr()));
        nb::object joined = concat({newest.ptr(), gathered.ptr()});
        orv::check(PyDict_SetItem(result.ptr(), key.ptr(), joined.ptr()));
        stop = stop || at_least(length(joined.ptr()), bar_count);
      }
      return stop;
    });
    return result;
  }
  nb::object result = empty_frame();
  walk(date_list, [&](PyObject* start, PyObject* end) {
    nb::object made = candle(history, start, end);
    if (pysem::truthy(orv::getattr(result.ptr(), ORV_STR("empty")).ptr())) {
      result = made;
      return false;
    }
    result = concat({made.ptr(), result.ptr()});
    return at_least(length(result.ptr()), bar_count);
  });
  return result;
}

// ---- the route over the bar arrays -----------------------------------------------------------

// "YYYY-MM-DD HH:MM:SS" read here (the interval texts); anything else through pd.Timestamp.
int64_t bound_of(PyObject* value) {
  if (PyUnicode_Check(value) && PyUnicode_IS_ASCII(value) && PyUnicode_GET_LENGTH(value) == 19) {
    const char* t = reinterpret_cast<const char*>(PyUnicode_DATA(value));
    auto num = [&](int at, int width, int* out) {
      int v = 0;
      for (int i = at; i < at + width; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
      }
      *out = v;
      return true;
    };
    int y, mo, d, h, mi, s;
    if (t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' && t[16] == ':' && num(0, 4, &y) &&
        num(5, 2, &mo) && num(8, 2, &d) && num(11, 2, &h) && num(14, 2, &mi) && num(17, 2, &s) && y > 1677 &&
        y < 2262 && mo >= 1 && mo <= 12 && d >= 1 && d <= 28 + 3 && h < 24 && mi < 60 && s < 60) {
      int64_t days = times::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
      int64_t y2;
      unsigned m2, d2;
      times::civil_from_days(days, &y2, &m2, &d2);
      if (d2 == static_cast<unsigned>(d))  // a real day of the month
        return days * times::kDay + h * times::kHour + mi * times::kMinute + s * times::kSecond;
    }
  }
  return timestamp_ns(value);
}

struct Column {
  Rule rule;
  bool floats;  // float64, else int64
  const double* f = nullptr;
  const int64_t* i = nullptr;
  std::vector<double> f_out;  // one value a candle, in walk order
  std::vector<int64_t> i_out;
};

struct Bars {
  nb::object key;
  std::vector<nb::object> keep;  // the arrays read in place
  const int64_t* times = nullptr;
  Py_ssize_t n = 0;
  std::vector<Field> fields;
  std::vector<Column> columns;
  std::vector<int64_t> labels;  // one a candle, in walk order

  // The rows labelled from `start` to `end`: [*lo, *hi).
  bool range(int64_t start, int64_t end, Py_ssize_t* lo, Py_ssize_t* hi) const {
    *lo = std::lower_bound(times, times + n, start) - times;
    *hi = std::upper_bound(times, times + n, end) - times;
    return *hi > *lo;
  }

  // Folds rows [lo, hi) into one candle, as pandas' first, last, sum, max and min would.
  void add_candle(Py_ssize_t lo, Py_ssize_t hi) {
    labels.push_back(times[hi - 1]);
    for (Column& c : columns) {
      if (c.floats)
        c.f_out.push_back(fold(c.f + lo, hi - lo, c.rule));
      else
        c.i_out.push_back(fold(c.i + lo, hi - lo, c.rule));
    }
  }

  // first, last, sum, max and min as pandas takes them: floats skip missing values (a sum
  // of none is 0, an extreme of none is NaN), integer sums wrap as numpy's do
  template <class T>
  static T fold(const T* v, Py_ssize_t n, Rule rule) {
    if (rule == Rule::First) return v[0];
    if (rule == Rule::Last) return v[n - 1];
    if constexpr (std::is_floating_point_v<T>) {
      if (rule == Rule::Sum)
        return orv::numpy::sum_of(v, static_cast<size_t>(n), [](double x) { return std::isnan(x) ? 0.0 : x; });
      double best = std::numeric_limits<double>::quiet_NaN();
      for (Py_ssize_t k = 0; k < n; ++k) {
        if (std::isnan(v[k])) continue;
        if (std::isnan(best) || (rule == Rule::Max ? v[k] > best : v[k] < best)) best = v[k];
      }
      return best;
    } else {
      if (rule == Rule::Sum) {
        uint64_t total = 0;
        for (Py_ssize_t k = 0; k < n; ++k) total += static_cast<uint64_t>(v[k]);
        return static_cast<T>(total);
      }
      return rule == Rule::Max ? *std::max_element(v, v + n) : *std::min_element(v, v + n);
    }
  }

  // The candles as one frame, earliest first; an empty frame without candles.
  nb::object frame(bool with_columns) const {
    if (labels.empty()) return empty_frame();
    std::vector<int64_t> ascending(labels.rbegin(), labels.rend());
    nb::object index = orv::call(orv::getattr(pd().ptr(), ORV_STR("DatetimeIndex")).ptr(),
                                 datetime_array(ascending).ptr());
    nb::object frame_class = orv::getattr(pd().ptr(), ORV_STR("DataFrame"));
    if (!with_columns) return frame_class(nb::arg("index") = index);
    nb::dict data;
    nb::object np = orv::global(ORV_STR("np"));
    for (size_t k = 0; k < columns.size(); ++k) {
      const Column& c = columns[k];
      const size_t count = labels.size();
      nb::object array = np.attr("empty")(count, nb::arg("dtype") = c.floats ? "float64" : "int64");
      orv::numpy::View v;
      orv::numpy::view(array.ptr(), &v);
      for (size_t r = 0; r < count; ++r) {
        if (c.floats)
          reinterpret_cast<double*>(v.data)[r] = c.f_out[count - 1 - r];
        else
          reinterpret_cast<int64_t*>(v.data)[r] = c.i_out[count - 1 - r];
      }
      data[fields[k].name] = array;
    }
    return frame_class(data, nb::arg("index") = index);
  }
};

// The bar arrays of one frame, or false when the frame is not of the kind read in place.
bool read_bars(PyObject* frame, PyObject* fields, Bars* out) {
  nb::object frame_class = orv::getattr(pd().ptr(), ORV_STR("DataFrame"));
  if (!orv::check(PyObject_IsInstance(frame, frame_class.ptr()))) return false;
  nb::object index = orv::getattr(frame, ORV_STR("index"));
  nb::object dtype = pysem::str(orv::getattr(index.ptr(), ORV_STR("dtype")).ptr());
  if (orv::utf8(dtype) != "datetime64[ns]") return false;
  nb::object columns = orv::getattr(frame, ORV_STR("columns"));
  if (!pysem::truthy(orv::getattr(columns.ptr(), ORV_STR("is_unique")).ptr())) return false;
  if (fields != Py_None && !PyList_Check(fields) && !PyTuple_Check(fields)) return false;

  nb::object times_array = orv::numpy::contiguous_int64(orv::getattr(index.ptr(), ORV_STR("asi8")));
  orv::numpy::View v;
  orv::numpy::view(times_array.ptr(), &v);
  out->times = reinterpret_cast<const int64_t*>(v.data);
  out->n = v.size();
  for (Py_ssize_t k = 1; k < out->n; ++k)
    if (out->times[k] < out->times[k - 1]) return false;
  out->keep.push_back(times_array);

  out->fields = candle_fields(fields, columns.ptr());
  for (const Field& f : out->fields) {
    if (!orv::check(PySequence_Contains(columns.ptr(), f.name.ptr()))) return false;  // fails as pandas fails
    nb::object values = orv::getattr(orv::steal(PyObject_GetItem(frame, f.name.ptr())).ptr(), ORV_STR("values"));
    orv::numpy::View c;
    if (!orv::numpy::view(values.ptr(), &c) || c.nd != 1 || !(c.is_float64() || c.is_int64())) return false;
    Column column{f.rule, c.is_float64()};
    nb::object array = column.floats ? orv::numpy::contiguous_float64(values) : orv::numpy::contiguous_int64(values);
    orv::numpy::view(array.ptr(), &c);
    if (column.floats)
      column.f = reinterpret_cast<const double*>(c.data);
    else
      column.i = reinterpret_cast<const int64_t*>(c.data);
    out->keep.push_back(array);
    out->columns.push_back(std::move(column));
  }
  return true;
}

bool own_fold() {
  nb::object current = orv::global(ORV_STR("generate_pd_data"));
  return PyCFunction_Check(current.ptr()) &&
         PyCFunction_GET_FUNCTION(current.ptr()) == reinterpret_cast<PyCFunction>(orv::Entry<generate_pd_data>::call);
}

// The walk over the bar arrays; false (nothing walked) when a frame is not read in place.
bool array_route(PyObject* date_list, PyObject* history, bool mapping, PyObject* fields, PyObject* bar_count,
                 nb::object* result) {
  if (!own_fold()) return false;
  std::vector<Bars> all;
  if (mapping) {
    if (!PyDict_Check(history)) return false;
    for (nb::handle key : orv::steal(PySequence_List(history))) {
      Bars bars;
      bars.key = orv::borrow(key.ptr());
      if (!read_bars(orv::steal(PyObject_GetItem(history, key.ptr())).ptr(), fields, &bars)) return false;
      all.push_back(std::move(bars));
    }
  } else {
    all.emplace_back();
    if (!read_bars(history, fields, &all[0])) return false;
  }

  std::vector<Py_ssize_t> gathered(all.size(), 0);  // rows of each security's frame so far
  bool filled = false;
  walk(date_list, [&](PyObject* start_text, PyObject* end_text) {
    const int64_t start = bound_of(start_text), end = bound_of(end_text);
    bool stop = false;
    for (size_t s = 0; s < all.size(); ++s) {
      Bars& bars = all[s];
      Py_ssize_t lo, hi;
      const bool rows = bars.range(start, end, &lo, &hi);
      if (mapping) {
        if (rows) {
          bars.add_candle(lo, hi);
          ++gathered[s];
        }
        if (filled) stop = stop || at_least(gathered[s], bar_count);
        continue;
      }
      // one security: a frame that is empty, as pandas judges it, is replaced by the candle
      const bool empty = gathered[s] == 0 || bars.columns.empty();
      if (empty) {
        bars.labels.clear();
        for (Column& c : bars.columns) c.f_out.clear(), c.i_out.clear();
        gathered[s] = 0;
      }
      if (rows) {
        bars.add_candle(lo, hi);
        ++gathered[s];
      }
      if (!empty) stop = at_least(gathered[s], bar_count);
    }
    if (mapping) filled = filled || !all.empty();
    return stop;
  });

  if (!mapping) {
    *result = all[0].frame(!all[0].columns.empty());
    return true;
  }
  nb::object made = orv::steal(PyDict_New());
  if (!filled) {  // no interval had a trading day: the mapping was never filled
    *result = made;
    return true;
  }
  for (const Bars& bars : all)
    orv::check(PyDict_SetItem(made.ptr(), bars.key.ptr(), bars.frame(!bars.columns.empty()).ptr()));
  *result = made;
  return true;
}

}  // namespace

// generate_pd_data(orgin_data, show_fields)
nb::object generate_pd_data(Call& c) {
  PyObject* rows = c[0];
  if (length(rows) == 0) return empty_frame();
  nb::object index = orv::getattr(rows, ORV_STR("index"));
  nb::object last = orv::steal(PySequence_GetItem(index.ptr(), length(index.ptr()) - 1));
  nb::list labels;
  labels.append(last);
  nb::object frame = orv::getattr(pd().ptr(), ORV_STR("DataFrame"))(nb::arg("index") = labels);
  nb::object columns = orv::getattr(rows, ORV_STR("columns"));
  for (const Field& f : candle_fields(c[1], columns.ptr())) {
    nb::object column = orv::steal(PyObject_GetItem(rows, f.name.ptr()));
    orv::set_item(frame.ptr(), f.name.ptr(), fold(column.ptr(), f.rule).ptr());
  }
  return frame;
}

// day_step_process(frequency, date_list, securities, fields, skip_paused, fq, bar_count, is_panel)
nb::object day_step_process(Call& c) {
  PyObject* date_list = c[1];
  PyObject* securities = c[2];
  PyObject* fields = c[3];
  PyObject* bar_count = c[6];
  nb::object latest = orv::steal(PySequence_GetItem(date_list, 0));
  nb::object earliest = orv::steal(PySequence_GetItem(date_list, length(date_list) - 1));
  nb::object start = orv::steal(PySequence_GetItem(earliest.ptr(), 0));
  nb::object end = orv::steal(PySequence_GetItem(latest.ptr(), 1));
  nb::object get_price = orv::global(ORV_STR("get_price"));
  nb::object history = get_price(orv::borrow(securities), start, end, "1d", orv::borrow(fields), orv::borrow(c[4]),
                                 orv::borrow(c[5]), nb::arg("bar_count") = 0);
  const bool mapping = PyList_Check(securities);
  nb::object result;
  if (!array_route(date_list, history.ptr(), mapping, fields, bar_count, &result))
    result = plain_route(date_list, history.ptr(), mapping, fields, bar_count);
  if (mapping && pysem::truthy(c[7])) return panel_of(result.ptr());
  return result;
}

}  // namespace studydesk
