// Trade statistics of a real-time strategy: realised profit per instrument folded from
// its trade-log rows, the profit table under its display names, the account's profit
// curve, the maximum drawdown of a cumulative-profit series and its chart.
#include "orvana_native/native.h"
#include "orvana_native/numpy.h"
#include "orvana_native/times.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using orv::Call;
namespace pysem = orv::pysem;

nb::object global(PyObject* name) { return orv::global(name); }
void set(PyObject* self, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(self, name, value)); }

PyObject* zero() {
  static PyObject* const value = PyLong_FromLong(0);
  return value;
}
PyObject* one() {
  static PyObject* const value = PyLong_FromLong(1);
  return value;
}
PyObject* nan_object() {
  static PyObject* const value = PyFloat_FromDouble(NAN);
  return value;
}

void put(PyObject* row, PyObject* key, PyObject* value) { orv::check(PyObject_SetItem(row, key, value)); }

// a - b and a + b as Python computes them; two floats without the number protocol.
nb::object minus(PyObject* a, PyObject* b) {
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) return pysem::to_float(PyFloat_AS_DOUBLE(a) - PyFloat_AS_DOUBLE(b));
  return pysem::sub(a, b);
}
nb::object plus(PyObject* a, PyObject* b) {
  if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) return pysem::to_float(PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b));
  return pysem::add(a, b);
}
// `value == 0`, exactly.
bool is_zero(PyObject* value) {
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value) == 0.0;
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    return PyLong_AsLongAndOverflow(value, &overflow) == 0 && !overflow;
  }
  return orv::check(PyObject_RichCompareBool(value, zero(), Py_EQ)) != 0;
}

// ---- StatisticsMixin --------------------------------------------------------------------------

// StatisticsMixin.calcu_symbol_profit(self, with_init_position=True)
//
// One pass over the rows in time order: each instrument keeps a running net position and
// the cash flow since it was last flat; a row that brings the position back to exactly 0
// (after at least one earlier row) books that cash flow as realised profit.
nb::object calcu_symbol_profit(Call& c) {
  const bool with_init = pysem::truthy(c[0]);
  nb::object orders = orv::call_method(c.self, ORV_STR("get_tradelogs"));
  nb::object symbol_profits = orv::call(global(ORV_STR("defaultdict")).ptr(), reinterpret_cast<PyObject*>(&PyList_Type));
  nb::object init_asset = orv::borrow(zero());

  nb::object rows = orv::steal(PyObject_GetIter(orders.ptr()));
  while (PyObject* raw = PyIter_Next(rows.ptr())) {
    nb::object held = orv::steal(raw);
    PyObject* row = raw;
    if (!with_init) {
      nb::object kind = orv::get_item(row, ORV_STR("symbol_ty"));
      if (pysem::equal(kind.ptr(), ORV_STR("INIT"))) {
        init_asset = plus(init_asset.ptr(), orv::get_item(row, ORV_STR("trade_value")).ptr());
        continue;
      }
    }
    nb::object code = orv::get_item(row, ORV_STR("asset_code"));
    nb::object history = orv::steal(PyObject_GetItem(symbol_profits.ptr(), code.ptr()));
    Py_ssize_t seen = PyObject_Length(history.ptr());
    if (seen < 0) orv::throw_error();
    nb::object last_position = orv::borrow(zero()), last_value = orv::borrow(zero()), last_total = orv::borrow(zero());
    if (seen > 0) {
      nb::object last = orv::steal(PySequence_GetItem(history.ptr(), seen - 1));
      last_position = orv::get_item(last.ptr(), ORV_STR("net_position"));
      last_value = orv::get_item(last.ptr(), ORV_STR("last_value"));
      last_total = orv::get_item(last.ptr(), ORV_STR("total_profit"));
    }
    nb::object net_position = plus(last_position.ptr(), orv::get_item(row, ORV_STR("trade_amount")).ptr());
    put(row, ORV_STR("net_position"), net_position.ptr());
    nb::object value = minus(last_value.ptr(), orv::get_item(row, ORV_STR("trade_value")).ptr());
    value = minus(value.ptr(), orv::get_item(row, ORV_STR("commissions")).ptr());
    nb::object cost = orv::get_item(row, ORV_STR("cost"));
    value = minus(value.ptr(), pysem::truthy(cost.ptr()) ? cost.ptr() : zero());
    put(row, ORV_STR("last_value"), value.ptr());
    nb::object day_profit = orv::borrow(zero());
    if (seen > 0 && is_zero(net_position.ptr())) {
      day_profit = value;
      put(row, ORV_STR("day_profit"), day_profit.ptr());
      put(row, ORV_STR("last_value"), zero());
    } else {
      put(row, ORV_STR("day_profit"), day_profit.ptr());
    }
    put(row, ORV_STR("total_profit"), plus(last_total.ptr(), day_profit.ptr()).ptr());
    if (PyList_CheckExact(history.ptr())) orv::check(PyList_Append(history.ptr(), row));
    else orv::call_method(history.ptr(), ORV_STR("append"), row);
  }
  if (PyErr_Occurred()) orv::throw_error();
  nb::object capital = plus(orv::getattr(c.self, ORV_STR("capital_base")).ptr(), init_asset.ptr());
  return orv::call(global(ORV_STR("_ProfitProxy")).ptr(), symbol_profits.ptr(), capital.ptr());
}

// ---- _ProfitProxy -----------------------------------------------------------------------------

constexpr std::pair<const char*, const char*> kColumns[] = {
    {"asset_code", "代码"},   {"dt", "时间"},          {"operation_type", "操作"},
    {"trade_amount", "数量"}, {"trade_price", "价格"}, {"commissions", "手续费"},
    {"cost", "税费"},         {"day_profit", "盈亏"},  {"total_profit", "总盈亏"},
};
constexpr size_t kNumColumns = sizeof(kColumns) / sizeof(kColumns[0]);

nb::object pd() { return global(ORV_STR("pd")); }
nb::object np() { return global(ORV_STR("np")); }
nb::str text(const char* utf8) { return nb::str(utf8); }

// An empty numpy array of `n` elements of `dtype`, and its data.
template <class T>
nb::object new_array(Py_ssize_t n, const char* dtype, T** data) {
  nb::object array = orv::call_method(np().ptr(), ORV_STR("empty"), pysem::to_int(n).ptr(), nb::str(dtype).ptr());
  orv::numpy::View view;
  orv::numpy::view(array.ptr(), &view);
  *data = reinterpret_cast<T*>(view.data);
  return array;
}

// One column of the profit table. Each value is sorted into its kind as it is read (the
// rows are read once, row by row), so the column becomes the array pandas would infer
// from its values without touching them again: texts (object), numbers with or without
// gaps (float64), whole numbers (int64) and naive Timestamps with or without gaps
// (datetime64[ns]). Anything else is left to pandas as the list of the values.
class Column {
 public:
  Column(PyObject* timestamp_type, PyObject* nat) : timestamp_type_(timestamp_type), nat_(nat) {}

  void resize(size_t n) {
    values_.resize(n);
    numbers_.resize(n);
    wholes_.resize(n);
  }

  // The value of row `i`; it stays alive while the column is built (the rows hold it).
  void set(size_t i, PyObject* value) {
    values_[i] = value;
    double number = NAN;
    int64_t whole = 0;
    if (PyUnicode_CheckExact(value)) {
      ++texts_;
    } else if (PyFloat_CheckExact(value)) {
      ++floats_;
      number = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_CheckExact(value)) {
      ++ints_;
      int overflow = 0;
      whole = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow) ++others_;
      number = static_cast<double>(whole);
    } else if (value == Py_None) {
    } else if (value == nat_) {
      ++nats_;
    } else if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == timestamp_type_) {
      ++times_;
      if (!orv::times::known_ns(value, timestamp_type_, &whole)) ++others_;
    } else {
      ++others_;
    }
    numbers_[i] = number;
    wholes_[i] = whole;
  }

  nb::object values() const {
    const Py_ssize_t n = static_cast<Py_ssize_t>(values_.size());
    if (n == 0) {  // what pandas makes of rows that are not there
      PyObject** data;
      return new_array(0, "object", &data);
    }
    if (others_) return as_list();
    if (texts_ == n) {
      PyObject** data;
      nb::object array = new_array(n, "object", &data);
      for (Py_ssize_t i = 0; i < n; ++i) {
        Py_XDECREF(data[i]);
        Py_INCREF(values_[i]);
        data[i] = values_[i];
      }
      return array;
    }
    if (texts_) return as_list();
    if (times_) {
      if (ints_) return as_list();
      int64_t* data;
      nb::object array = new_array(n, "datetime64[ns]", &data);
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(values_[i])) == timestamp_type_) {
          data[i] = wholes_[i];
        } else {
          if (PyFloat_CheckExact(values_[i]) && !std::isnan(numbers_[i])) return as_list();
          data[i] = orv::times::kNaT;
        }
      }
      return array;
    }
    if (ints_ == n) {
      int64_t* data;
      nb::object array = new_array(n, "int64", &data);
      std::copy(wholes_.begin(), wholes_.end(), data);
      return array;
    }
    if (floats_ + ints_ == 0 || nats_) return as_list();
    double* data;
    nb::object array = new_array(n, "float64", &data);
    std::copy(numbers_.begin(), numbers_.end(), data);
    return array;
  }

 private:
  nb::object as_list() const {
    nb::list list;
    for (PyObject* value : values_) list.append(nb::handle(value));
    return std::move(list);
  }

  PyObject* timestamp_type_;
  PyObject* nat_;
  std::vector<PyObject*> values_;  // borrowed
  std::vector<double> numbers_;    // the value as a float; NaN for a gap
  std::vector<int64_t> wholes_;    // a whole number, or a Timestamp's nanoseconds
  Py_ssize_t texts_ = 0, floats_ = 0, ints_ = 0, nats_ = 0, times_ = 0, others_ = 0;
};

// _ProfitProxy.__init__(self, data, capital_asset)
nb::object proxy_init(Call& c) {
  nb::dict columns;
  for (const auto& [key, display] : kColumns) columns[key] = text(display);
  set(c.self, ORV_STR("_columns"), columns.ptr());

  // The profit table, column by column: every row of every list, list after list.
  nb::object timestamp_type = orv::getattr(pd().ptr(), ORV_STR("Timestamp"));
  nb::object nat = orv::getattr(pd().ptr(), ORV_STR("NaT"));
  std::vector<nb::object> keys;
  std::vector<Column> columns_of;
  for (const auto& column : kColumns) {
    keys.push_back(text(column.first));
    columns_of.emplace_back(timestamp_type.ptr(), nat.ptr());
  }
  // The rows, list after list.
  std::vector<nb::object> rows;
  bool plain = true;
  nb::object lists = orv::call_method(c[0], ORV_STR("values"));
  nb::object list_iter = orv::steal(PyObject_GetIter(lists.ptr()));
  while (PyObject* raw_list = PyIter_Next(list_iter.ptr())) {
    nb::object list = orv::steal(raw_list);
    nb::object row_iter = orv::steal(PyObject_GetIter(list.ptr()));
    while (PyObject* row = PyIter_Next(row_iter.ptr())) {
      plain = plain && PyDict_CheckExact(row);
      rows.push_back(orv::steal(row));
    }
    if (PyErr_Occurred()) orv::throw_error();
  }
  if (PyErr_Occurred()) orv::throw_error();

  // Plain dicts are read in the order they lie in memory (the order they were made in,
  // for rows of one trade log), which the lists of each instrument scatter; any other
  // mapping is asked in table order.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (plain)
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return std::less<PyObject*>()(rows[a].ptr(), rows[b].ptr());
    });
  for (Column& column : columns_of) column.resize(rows.size());
  std::vector<nb::object> held;  // values of rows that are not plain dicts
  for (size_t at : order) {
    PyObject* row = rows[at].ptr();
    for (size_t i = 0; i < kNumColumns; ++i) {
      PyObject* value = plain ? PyDict_GetItemWithError(row, keys[i].ptr()) : orv::get_field(row, keys[i].ptr());
      if (!value && PyErr_Occurred()) orv::throw_error();
      if (value && !plain) held.push_back(orv::steal(value));
      columns_of[i].set(at, value ? value : nan_object());
    }
  }
  nb::dict table;
  for (size_t i = 0; i < kNumColumns; ++i) table[text(kColumns[i].second)] = columns_of[i].values();
  nb::object frame = orv::call(orv::getattr(pd().ptr(), ORV_STR("DataFrame")).ptr(), table.ptr());
  set(c.self, ORV_STR("_data"), frame.ptr());
  set(c.self, ORV_STR("capital_asset"), c[1]);
  return nb::none();
}

nb::list display_names(size_t from) {
  nb::list names;
  for (size_t i = from; i < kNumColumns; ++i) names.append(text(kColumns[i].second));
  return names;
}

// _ProfitProxy.df(self, name=None)
nb::object proxy_df(Call& c) {
  nb::object data = orv::getattr(c.self, ORV_STR("_data"));
  if (!c.is_none(0)) {
    nb::object codes = orv::steal(PyObject_GetItem(data.ptr(), text("代码").ptr()));
    nb::object mask = orv::steal(PyObject_RichCompare(codes.ptr(), c[0], Py_EQ));
    nb::object rows = orv::steal(PyObject_GetItem(data.ptr(), mask.ptr()));
    return orv::steal(PyObject_GetItem(rows.ptr(), display_names(1).ptr()));
  }
  // The profit curve: booked profit summed per time, all instruments together, and its
  // running sum.
  nb::str time = text("时间"), profit = text("盈亏"), total = text("总盈亏");
  nb::object groups = orv::call_method(data.ptr(), ORV_STR("groupby"), time.ptr());
  nb::object per_time = orv::call_method(orv::steal(PyObject_GetItem(groups.ptr(), profit.ptr())).ptr(), ORV_STR("sum"));
  nb::object curve = orv::call_method(per_time.ptr(), ORV_STR("reset_index"));
  nb::object running = orv::call_method(orv::steal(PyObject_GetItem(curve.ptr(), profit.ptr())).ptr(), ORV_STR("cumsum"));
  // pandas takes a frame held by fewer references than a Python caller's for a
  // temporary and warns of chained assignment; a second reference says it is kept.
  nb::object held = curve;
  put(held.ptr(), total.ptr(), running.ptr());
  return curve;
}

// What numpy says, once per kind, of the divisions of a drawdown pass.
struct DivisionFaults {
  bool divide_by_zero = false, invalid = false, overflow = false;
  std::vector<const char*> order;

  void note(double a, double b, double q) {
    if (b == 0.0) {
      if (std::isnan(a)) return;
      if (a == 0.0) mark(invalid, "invalid value");
      else if (std::isfinite(a)) mark(divide_by_zero, "divide by zero");
    } else if (std::isinf(a) && std::isinf(b)) {
      mark(invalid, "invalid value");
    } else if (std::isinf(q) && std::isfinite(a) && std::isfinite(b)) {
      mark(overflow, "overflow");
    }
  }
  void mark(bool& flag, const char* what) {
    if (!flag) order.push_back(what);
    flag = true;
  }
  void warn(bool scalar) const {
    for (const char* what : order) {
      std::string message = std::string(what) + (scalar ? " encountered in scalar divide" : " encountered in divide");
      orv::check(PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1));
    }
  }
};

// The drawdown pass over n numbers read by `at(i)`: the largest 1 - v[i] / running peak,
// NaN when any is NaN.
template <class At>
double drawdown_pass(Py_ssize_t n, At at, DivisionFaults& faults) {
  auto peak = at(0);
  double worst = -INFINITY;
  bool saw_nan = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto value = at(i);
    if (value > peak) peak = value;
    double a = static_cast<double>(value) * 1.0, b = static_cast<double>(peak);
    double q = a / b;
    faults.note(a, b, q);
    double down = 1 - q;
    if (std::isnan(down)) saw_nan = true;
    else if (down > worst) worst = down;
  }
  return saw_nan ? NAN : worst;
}

// The numbers of `v` when it is an array (or a Series over positions 0..n-1) of 64-bit
// floats or integers, one-dimensional or one column wide; false otherwise.
bool numeric_view(PyObject* v, nb::object& keep, orv::numpy::View& view, bool& scalar) {
  keep = orv::borrow(v);
  nb::object series = orv::getattr(pd().ptr(), ORV_STR("Series"));
  if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(series.ptr())) {
    nb::object index = orv::getattr(v, ORV_STR("index"));
    nb::object range_index = orv::getattr(pd().ptr(), ORV_STR("RangeIndex"));
    if (Py_TYPE(index.ptr()) != reinterpret_cast<PyTypeObject*>(range_index.ptr())) return false;
    for (auto [name, expected] : {std::pair{"start", 0L}, {"step", 1L}}) {
      nb::object got = orv::getattr(index.ptr(), orv::str_of(name).ptr());
      if (PyLong_AsLong(got.ptr()) != expected) {
        PyErr_Clear();
        return false;
      }
    }
    keep = orv::call_method(v, ORV_STR("to_numpy"));
  }
  if (!orv::numpy::view(keep.ptr(), &view, /*subclasses=*/false)) return false;
  if (!view.is_float64() && !view.is_int64()) return false;
  if (view.nd == 1) scalar = true;
  else if (view.nd == 2 && view.shape[1] == 1) scalar = false;
  else return false;
  return true;
}

// _ProfitProxy._calcu_max_drawdown(self, df_cum)
nb::object proxy_max_drawdown(Call& c) {
  Py_ssize_t n = PyObject_Length(c[0]);
  if (n < 0) orv::throw_error();
  if (n == 0) return pysem::to_float(NAN);
  nb::object v = pysem::add(c[0], orv::getattr(c.self, ORV_STR("capital_asset")).ptr());
  nb::object np_max = orv::getattr(np().ptr(), ORV_STR("max"));
  nb::object worst;

  nb::object keep;
  orv::numpy::View view;
  bool scalar = true;
  if (numeric_view(v.ptr(), keep, view, scalar) && view.size() >= n) {
    DivisionFaults faults;
    double result;
    const Py_ssize_t stride = view.strides[0];
    {
      nb::gil_scoped_release release;
      if (view.is_float64())
        result = drawdown_pass(n, [&](Py_ssize_t i) { return view.at<double>(i * stride); }, faults);
      else
        result = drawdown_pass(n, [&](Py_ssize_t i) { return view.at<int64_t>(i * stride); }, faults);
    }
    faults.warn(scalar);
    worst = orv::call(orv::getattr(np().ptr(), ORV_STR("float64")).ptr(), pysem::to_float(result).ptr());
  } else {
    // Anything else, element by element as the Python form does it.
    nb::object down_list = nb::list();
    nb::object peak = orv::steal(PySequence_GetItem(v.ptr(), 0));
    nb::object factor = pysem::to_float(1.0);
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::object index = pysem::to_int(i);
      nb::object value = orv::steal(PyObject_GetItem(v.ptr(), index.ptr()));
      if (pysem::truthy(orv::steal(PyObject_RichCompare(value.ptr(), peak.ptr(), Py_GT)).ptr())) peak = value;
      nb::object ratio = pysem::div(pysem::mul(value.ptr(), factor.ptr()).ptr(), peak.ptr());
      orv::check(PyList_Append(down_list.ptr(), pysem::sub(one(), ratio.ptr()).ptr()));
    }
    worst = orv::call(np_max.ptr(), down_list.ptr());
  }
  nb::object round = nb::module_::import_("builtins").attr("round");
  return orv::call(round.ptr(), worst.ptr(), pysem::to_int(4).ptr());
}

// _ProfitProxy.plot(self, name=None)
nb::object proxy_plot(Call& c) {
  nb::object plt = nb::module_::import_("matplotlib.pyplot");
  orv::call_method(orv::getattr(plt.ptr(), ORV_STR("style")).ptr(), ORV_STR("use"), nb::str("ggplot").ptr());
  nb::str time = text("时间");
  nb::object frame = orv::call_method(c.self, ORV_STR("df"), c[0]);
  nb::list wanted;
  wanted.append(time);
  wanted.append(text("总盈亏"));
  nb::object curve = orv::call_method(orv::steal(PyObject_GetItem(frame.ptr(), wanted.ptr())).ptr(),
                                      ORV_STR("set_index"), time.ptr());
  nb::object xs = orv::getattr(curve.ptr(), ORV_STR("values"));

  nb::object numpy = np();
  nb::object running = orv::call_method(orv::getattr(numpy.ptr(), ORV_STR("maximum")).ptr(), ORV_STR("accumulate"),
                                        xs.ptr());
  nb::object ratio = pysem::div(running.ptr(), xs.ptr());
  Py_ssize_t end = pysem::as_int(orv::call_method(numpy.ptr(), ORV_STR("argmax"), ratio.ptr()).ptr());
  if (end == 0) end = PyObject_Length(xs.ptr()) - 1;
  Py_ssize_t start = 0;
  if (end > 0) {
    nb::object head = orv::steal(PySequence_GetSlice(xs.ptr(), 0, end));
    start = pysem::as_int(orv::call_method(numpy.ptr(), ORV_STR("argmax"), head.ptr()).ptr());
  }

  nb::dict title;
  title["title"] = text("盈亏曲线");
  nb::object axes = orv::steal(PyObject_Call(orv::getattr(curve.ptr(), ORV_STR("plot")).ptr(), nb::tuple().ptr(), title.ptr()));
  nb::object drawdown = orv::call_method(c.self, ORV_STR("_calcu_max_drawdown"), xs.ptr());
  nb::object label = orv::call_method(text("最大回撤: {}").ptr(), ORV_STR("format"), drawdown.ptr());
  orv::call_method(axes.ptr(), ORV_STR("set_xlabel"), label.ptr());

  nb::object times = orv::getattr(curve.ptr(), ORV_STR("index"));
  auto at = [](PyObject* seq, Py_ssize_t i) { return orv::steal(PySequence_GetItem(seq, i)); };
  nb::list xs_points, ys_points;
  xs_points.append(at(times.ptr(), end));
  xs_points.append(at(times.ptr(), start));
  ys_points.append(at(xs.ptr(), end));
  ys_points.append(at(xs.ptr(), start));
  nb::dict style;
  style["color"] = nb::str("Green");
  style["markersize"] = nb::int_(8);
  style["alpha"] = pysem::to_float(0.7);
  style["label"] = text("最大回撤区间");
  nb::object args = orv::tuple_of({xs_points, ys_points, nb::str("v")});
  orv::steal(PyObject_Call(orv::getattr(axes.ptr(), ORV_STR("plot")).ptr(), args.ptr(), style.ptr()));
  orv::call_method(plt.ptr(), ORV_STR("show"));
  return nb::none();
}

}  // namespace

ORVANA_MODULE(statistics, m) {
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("defaultdict") = nb::module_::import_("collections").attr("defaultdict");
  nb::object object = nb::module_::import_("builtins").attr("object");

  orv::ClassBuilder(m, "StatisticsMixin", {object})
      .doc("交易统计提供的方法Mixin")
      .method<calcu_symbol_profit>("calcu_symbol_profit", {orv::arg("with_init_position") = nb::bool_(true)})
      .finish();
  orv::ClassBuilder(m, "_ProfitProxy", {object})
      .method<proxy_init>("__init__", {"data", "capital_asset"})
      .method<proxy_df>("df", {orv::arg("name") = nb::none()})
      .method<proxy_max_drawdown>("_calcu_max_drawdown", {"df_cum"})
      .method<proxy_plot>("plot", {orv::arg("name") = nb::none()})
      .finish();
}
