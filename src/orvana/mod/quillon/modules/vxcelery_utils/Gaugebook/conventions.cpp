/*
 * Shared conventions for methods that answer a (flag, value) tuple to Python: building and taking
 * apart such pairs, turning a caught exception into a failed pair, and calling back into the
 * Python object by method name. Results can be kept in an optional memo, where None means no memo.
 * The rest reads Python sequences and mappings quickly, with direct paths for exact tuples, lists
 * and dicts and the general protocol for other types. Several readers hand out borrowed pointers,
 * so their source must stay alive and unchanged meanwhile.
 */
#include "gauge.h"

namespace gauge {

nb::object pair(bool flag, nb::handle value) {
  return orv::steal(PyTuple_Pack(2, flag ? Py_True : Py_False, value.ptr()));
}

nb::object fail(const char* text) { return pair(false, orv::str_of(text)); }
nb::object fail_none() { return pair(false, nb::none()); }

nb::object warned(PyObject* self, const char* text) {
  warn(self, text);
  return fail(text);
}

// Both parts come back as owned references, so they outlive the tuple they were taken from.
Pair unpack(const nb::object& result) {
  PyObject* r = result.ptr();
  if (PyTuple_CheckExact(r) && PyTuple_GET_SIZE(r) == 2)
    return {orv::borrow(PyTuple_GET_ITEM(r, 0)), orv::borrow(PyTuple_GET_ITEM(r, 1))};
  nb::object items = pysem::unpack(r, 2);
  return {orv::borrow(PyTuple_GET_ITEM(items.ptr(), 0)), orv::borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

namespace {

// traceback.format_exc() while `exc` is the exception being handled.
nb::object format_exc(const nb::object& exc) {
  // format_exc() reads the exception being handled, so `handling` must stay in scope until the
  // call has returned.
  orv::Handling handling(exc.ptr());
  nb::object traceback = orv::global(ORV_STR("traceback"));
  return orv::call_method(traceback.ptr(), ORV_STR("format_exc"));
}

// The error in flight as an exception object; errors that are no `Exception` go on.
nb::object caught() {
  // Works only inside a catch block, since it converts the C++ exception currently being handled.
  orv::set_error_from_current_exception();
  // KeyboardInterrupt and SystemExit do not derive from Exception, so they propagate instead of
  // becoming a failed pair.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
  return orv::take_error();
}

}  // namespace

nb::object traceback_text() { return format_exc(caught()); }

nb::object failure(OnError how) {
  nb::object exc = caught();
  // Tested after caught(), so that even callers wanting no text let those other errors through.
  if (how == OnError::None) return fail_none();
  return pair(false, format_exc(exc));
}

// An empty object means no entry, which keeps a miss distinct from a stored None.
nb::object memo_get(PyObject* memo, PyObject* key) {
  if (memo == Py_None) return nb::object();
  if (PyDict_CheckExact(memo)) {
    PyObject* value = PyDict_GetItemWithError(memo, key);
    // A null without an error set is a plain miss; with one, hashing or comparing the key failed.
    if (!value && PyErr_Occurred()) orv::throw_error();
    return value ? orv::borrow(value) : nb::object();
  }
  if (!orv::check(PySequence_Contains(memo, key))) return nb::object();
  return orv::steal(PyObject_GetItem(memo, key));
}

void memo_put(PyObject* memo, PyObject* key, nb::handle value) {
  if (memo != Py_None) orv::check(PyObject_SetItem(memo, key, value.ptr()));
}

nb::object stored(PyObject* memo, PyObject* key, nb::handle value) {
  memo_put(memo, key, value);
  return ok(value);
}

// A given memo is returned as the same object, so entries added later are seen by its owner.
nb::object memo_or_new(PyObject* memo) { return memo == Py_None ? nb::object(nb::dict()) : orv::borrow(memo); }

// Keyword values come last in `args`, in the order of `kwnames`. `argv` has room for self and at
// most seven values.
nb::object call(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  PyObject* argv[8] = {self};
  size_t n = 1;
  for (PyObject* a : args) argv[n++] = a;
  size_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // The count covers self and the positionals only: for {curve, False, memo} with two names, n is
  // 4 and 4 - 2 = 2 are positional.
  return orv::steal(PyObject_VectorcallMethod(name, argv, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

PyObject* kw_measure_dict() {
  static PyObject* const names = PyTuple_Pack(1, ORV_STR("measure_dict"));
  return names;
}

// The order must match the values in series_of: False for ratio, then the memo.
PyObject* kw_ratio_measure_dict() {
  static PyObject* const names = PyTuple_Pack(2, ORV_STR("ratio"), ORV_STR("measure_dict"));
  return names;
}

Pair series_of(PyObject* self, Series series, PyObject* curve, PyObject* memo) {
  switch (series) {
    case Series::Ratios: return call_pair(self, ORV_STR("getShouyiList"), {curve, memo}, kw_measure_dict());
    case Series::Amounts:
      return call_pair(self, ORV_STR("getShouyiList"), {curve, Py_False, memo}, kw_ratio_measure_dict());
    // Leaves the switch for the final return, which calls the other method.
    case Series::Excess: break;
  }
  return call_pair(self, ORV_STR("getDeltaShouyiList"), {curve, memo}, kw_measure_dict());
}

void warn(PyObject* self, nb::handle text) {
  nb::object logger = orv::getattr(self, ORV_STR("logger"));
  orv::call_method(logger.ptr(), ORV_STR("warn"), text.ptr());
}

void warn(PyObject* self, const char* text) { warn(self, orv::str_of(text)); }

void info(PyObject* self, nb::handle text) {
  nb::object logger = orv::getattr(self, ORV_STR("logger"));
  orv::call_method(logger.ptr(), ORV_STR("info"), text.ptr());
}

nb::object fill(const char* format, PyObject* arg) {
  // The one-element tuple makes an `arg` that is itself a tuple fill one placeholder instead of
  // being spread over several.
  nb::object args = orv::steal(PyTuple_Pack(1, arg));
  return orv::steal(PyUnicode_Format(orv::str_of(format).ptr(), args.ptr()));
}

Seq::Seq(PyObject* obj) {
  // A list or tuple is kept as it is, and anything else iterable is copied to a list. `items_`
  // points into that object, so a list must not be resized while this is in use.
  keep_ = orv::steal(PySequence_Fast(obj, "expected a sequence"));
  items_ = PySequence_Fast_ITEMS(keep_.ptr());
  n_ = PySequence_Fast_GET_SIZE(keep_.ptr());
}

PyObject* Seq::last() const {
  if (n_ == 0) orv::raise(PyExc_IndexError, "list index out of range");
  return items_[n_ - 1];
}

nb::object item(PyObject* entry, Py_ssize_t i) {
  // Only the upper bound is tested here, so `i` must not be negative; an index past the end goes
  // to PyObject_GetItem, which raises.
  if ((PyTuple_CheckExact(entry) || PyList_CheckExact(entry)) && i < PySequence_Fast_GET_SIZE(entry))
    return orv::borrow(PySequence_Fast_GET_ITEM(entry, i));
  nb::object index = orv::steal(PyLong_FromSsize_t(i));
  return orv::steal(PyObject_GetItem(entry, index.ptr()));
}

// Splits the entries from `first` on into parallel vectors, so index 0 is curve[first]; `values`
// stays empty unless `numbers` is set. The pointers are borrowed from the curve or owned by
// `keep`.
Points points(const Seq& curve, bool numbers, Py_ssize_t first) {
  Points p;
  Py_ssize_t n = curve.size() - first;
  if (n <= 0) return p;
  p.entries.reserve(n);
  p.dates.reserve(n);
  p.objects.reserve(n);
  if (numbers) p.values.reserve(n);
  for (Py_ssize_t i = first; i < curve.size(); ++i) {
    PyObject* entry = curve[i];
    PyObject* date;
    PyObject* value;
    bool fast = PyTuple_CheckExact(entry) || PyList_CheckExact(entry);
    Py_ssize_t size = fast ? PySequence_Fast_GET_SIZE(entry) : 0;
    if (fast && size == 2) {
      date = PySequence_Fast_GET_ITEM(entry, 0);
      value = PySequence_Fast_GET_ITEM(entry, 1);
    } else {
      Pair both = unpack(orv::borrow(entry));
      date = both.flag.ptr();
      value = both.value.ptr();
      // Moving hands over the reference without changing the object's address, so `date` and
      // `value` stay valid.
      p.keep.push_back(std::move(both.flag));
      p.keep.push_back(std::move(both.value));
    }
    p.entries.push_back(entry);
    p.dates.push_back(date);
    p.objects.push_back(value);
    if (numbers) p.values.push_back(pysem::num(value));
  }
  return p;
}

// Strictly ascending: equal neighbours fail, as does anything but an exact str. Dates before
// `first` are ignored, so "b", "a", "c" passes with first = 1, and an empty range passes too.
bool ascending(const std::vector<PyObject*>& dates, size_t first) {
  for (size_t i = first; i < dates.size(); ++i) {
    if (!PyUnicode_CheckExact(dates[i])) return false;
    if (i > first && PyUnicode_Compare(dates[i - 1], dates[i]) >= 0) return false;
  }
  return true;
}

std::vector<double> doubles(PyObject* seq) {
  Seq s(seq);
  std::vector<double> out(s.size());
  for (Py_ssize_t i = 0; i < s.size(); ++i) {
    PyObject* x = s[i];
    out[i] = PyFloat_CheckExact(x) ? PyFloat_AS_DOUBLE(x) : pysem::num(x).v;
  }
  return out;
}

nb::object float_list(const std::vector<double>& values) {
  nb::object list = orv::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), orv::check(PyFloat_FromDouble(values[i])));
  return list;
}

// The result is borrowed: from the dict itself, or from `*keep`, which is set only for other
// mappings and must live as long as the result is used.
PyObject* lookup(PyObject* mapping, PyObject* key, nb::object* keep) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value) return value;
    // A missing key sets no error in PyDict_GetItemWithError, so the KeyError is set here.
    if (!PyErr_Occurred()) orv::set_key_error(key);
    orv::throw_error();
  }
  *keep = orv::steal(PyObject_GetItem(mapping, key));
  return keep->ptr();
}

std::vector<double> seconds(PyObject* seq) {
  Seq s(seq);
  std::vector<double> out(s.size());
  // Reads index 1 without unpacking, so entries longer than two are accepted.
  for (Py_ssize_t i = 0; i < s.size(); ++i) out[i] = pysem::num(item(s[i], 1).ptr()).v;
  return out;
}

}  // namespace gauge
