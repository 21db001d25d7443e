// The daily series that the measures share (ratios and amounts of a curve, its excess
// ratios over the current index and the curve rebuilt from them), the date text helper
// and the trading-day count that the calculator keeps once it has counted.
#include "gauge.h"
#include "methods.h"

namespace gauge {

// getShouyiList(self, value_list, ratio=True, measure_dict=None)
nb::object get_shouyi_list(Call& c) {
  return guarded(OnError::Traceback, [&] {
    bool ratio = pysem::truthy(c[1]);
    PyObject* key = ratio ? ORV_STR("RatioList") : ORV_STR("DetaList");
    if (nb::object hit = memo_get(c[2], key)) return ok(hit);
    Seq curve(c[0]);
    nb::object out;
    if (curve.size() < 2) {
      out = nb::list();
    } else {
      // Each change is of the kind Python's arithmetic gives it: a numpy scalar when a
      // value of the two is one, an int for the amount between two ints, else a float.
      Points p = points(curve);
      out = orv::steal(PyList_New(static_cast<Py_ssize_t>(p.size() - 1)));
      for (size_t i = 1; i < p.size(); ++i) {
        PyObject* now = p.objects[i];
        PyObject* before = p.objects[i - 1];
        nb::object change_of = ratio ? pysem::object(change(p.values[i], p.values[i - 1]))
                               : PyLong_CheckExact(now) && PyLong_CheckExact(before)
                                   ? pysem::sub(now, before)
                                   : pysem::object(p.values[i] - p.values[i - 1]);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i - 1), change_of.release().ptr());
      }
    }
    memo_put(c[2], key, out);
    return ok(out);
  });
}

// getDeltaShouyiList(self, value_list, measure_dict=None): the daily ratios less the
// index's, matched by position as numpy subtracts two arrays
nb::object get_delta_shouyi_list(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("DeltaShouyiList"))) return ok(hit);
    Pair daily = call_pair(c.self, ORV_STR("getShouyiList"), {c[0], c[1]}, kw_measure_dict());
    if (daily.failed()) return fail("getShouyiList error");
    std::vector<double> ratios = doubles(daily.value.ptr());
    std::vector<double> index = seconds(call(c.self, ORV_STR("getBenchMarkRatioList"), {}).ptr());
    size_t n = ratios.size(), m = index.size();
    if (n != m && n != 1 && m != 1)
      orv::raise(PyExc_ValueError, "operands could not be broadcast together with shapes (" + std::to_string(n) +
                                       ",) (" + std::to_string(m) + ",) ");
    size_t size = n == 1 ? m : n;
    std::vector<double> excess(size);
    for (size_t i = 0; i < size; ++i) excess[i] = ratios[n == 1 ? 0 : i] - index[m == 1 ? 0 : i];
    nb::object out = float_list(excess);
    memo_put(c[1], ORV_STR("DeltaShouyiList"), out);
    return ok(out);
  });
}

// getDeltaValueList(self, value_list, measure_dict=None): the curve compounded from its
// first value by the excess ratios
nb::object get_delta_value_list(Call& c) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], ORV_STR("DeltaValueList"))) return ok(hit);
    Pair delta = call_pair(c.self, ORV_STR("getDeltaShouyiList"), {c[0], c[1]}, kw_measure_dict());
    if (delta.failed()) return fail("get getDeltaShouyiList error");
    Seq curve(c[0]);
    if (curve.size() == 0) orv::raise(PyExc_IndexError, "list index out of range");
    nb::list out;
    out.append(orv::borrow(curve[0]));
    nb::object first = item(curve[0], 1);
    Seq excess(delta.value.ptr());
    if (curve.size() > 1) {
      Num money = pysem::num(first.ptr());
      for (Py_ssize_t i = 1; i < curve.size(); ++i) {
        if (i - 1 >= excess.size()) orv::raise(PyExc_IndexError, "list index out of range");
        money = money * (kOne + pysem::num(excess[i - 1]));
        out.append(orv::steal(PyTuple_Pack(2, item(curve[i], 0).ptr(), pysem::object(money).ptr())));
      }
    }
    memo_put(c[1], ORV_STR("DeltaValueList"), out);
    return ok(out);
  });
}

// norm2standar(self, date_str): "yyyyMMdd" as "yyyy-MM-dd 00:00:00"
nb::object norm2standar(Call& c) {
  nb::object parts = orv::call_method(c[0], ORV_STR("split"), ORV_STR(","));
  nb::object text = orv::steal(PySequence_GetItem(parts.ptr(), 0));
  auto slice = [&](Py_ssize_t lo, Py_ssize_t hi) { return orv::steal(PySequence_GetSlice(text.ptr(), lo, hi)); };
  nb::object out = slice(0, 4);
  for (nb::object piece : {nb::object(nb::str("-")), slice(4, 6), nb::object(nb::str("-")), slice(6, 8),
                           nb::object(nb::str(" 00:00:00"))})
    out = pysem::add(out.ptr(), piece.ptr());
  return out;
}

namespace {

// a < b (negative), a == b (zero) or a > b (positive) for two texts, as Python orders
// them: by code point, straight on the bytes of two one-byte texts.
int compare_texts(PyObject* a, PyObject* b) {
  if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
    Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
    int order = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(std::min(na, nb)));
    return order != 0 ? order : (na < nb ? -1 : na > nb ? 1 : 0);
  }
  return PyUnicode_Compare(a, b);
}

// The number of days d of `days` with start <= d < end, plus the start itself when it is
// no day of the list and comes before the end: the length of the slice from start to end
// of the sorted list with both dates added. False when the list is not one of texts.
bool count_texts(PyObject* days, PyObject* start, PyObject* end, Py_ssize_t* count) {
  if (!PyList_CheckExact(days) || !PyUnicode_CheckExact(start) || !PyUnicode_CheckExact(end)) return false;
  bool start_found = false;
  Py_ssize_t inside = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(days); ++i) {
    PyObject* day = PyList_GET_ITEM(days, i);
    if (!PyUnicode_CheckExact(day)) return false;
    int from_start = compare_texts(day, start);
    if (from_start == 0) start_found = true;
    if (from_start >= 0 && compare_texts(day, end) < 0) ++inside;
  }
  if (!start_found && compare_texts(start, end) < 0) ++inside;
  *count = inside;
  return true;
}

// The same by the steps themselves, for any list and dates.
Py_ssize_t count_by_sorting(PyObject* days, PyObject* start, PyObject* end) {
  if (!orv::check(PySequence_Contains(days, start))) orv::call_method(days, ORV_STR("append"), start);
  if (!orv::check(PySequence_Contains(days, end))) orv::call_method(days, ORV_STR("append"), end);
  orv::call_method(days, ORV_STR("sort"));
  nb::object lo = orv::call_method(days, ORV_STR("index"), start);
  nb::object hi = orv::call_method(days, ORV_STR("index"), end);
  Py_ssize_t from = orv::check_value(PyNumber_AsSsize_t(lo.ptr(), nullptr));
  Py_ssize_t to = orv::check_value(PyNumber_AsSsize_t(hi.ptr(), nullptr));
  nb::object kept = orv::steal(PySequence_GetSlice(days, from, to));
  return orv::check(PyObject_Length(kept.ptr()));
}

}  // namespace

// countCalendarDays(self, start_date, end_date)
nb::object count_calendar_days(Call& c) {
  PyObject* self = c.self;
  return guarded(OnError::Traceback, [&] {
    nb::object cached = orv::getattr(self, ORV_STR("calendarDays"));
    if (!cached.is_none()) return ok(cached);
    nb::object days = call(self, ORV_STR("get_all_trade_days"), {});
    Py_ssize_t count;
    if (!count_texts(days.ptr(), c[0], c[1], &count)) count = count_by_sorting(days.ptr(), c[0], c[1]);
    if (count == 0) return fail("no trading days");
    nb::object value = orv::steal(PyLong_FromSsize_t(count));
    set_attr(self, ORV_STR("calendarDays"), value);
    return ok(value);
  });
}

}  // namespace gauge
