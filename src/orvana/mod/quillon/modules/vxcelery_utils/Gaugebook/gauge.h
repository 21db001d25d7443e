// What every part of the measure calculator shares: its result pairs, the memo
// dictionary, the failure convention (a caught error becomes (False, traceback text)),
// calls on the instance, its logger, and reading asset curves and number lists into
// C++ vectors.
#pragma once

#include "orvana_native/native.h"
#include "orvana_native/numpy.h"

#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace gauge {

using orv::Call;
namespace pysem = orv::pysem;
using pysem::Num;

// ---- result pairs ------------------------------------------------------------------------------
nb::object pair(bool flag, nb::handle value);
inline nb::object ok(nb::handle value) { return pair(true, value); }
inline nb::object ok(Num value) { return pair(true, pysem::object(value)); }
nb::object fail(const char* text);  // (False, text)
nb::object fail_none();             // (False, None)
// self.logger.warn(text), then (False, text): how a calculator reports a failed input.
nb::object warned(PyObject* self, const char* text);

// One, as the literal 1.0 of a Python expression.
inline constexpr Num kOne{1.0, false};
// The change from `before` to `now` as a ratio: (now - before) * 1.0 / before.
inline Num change(Num now, Num before) { return (now - before) * kOne / before; }

// flag, value = result, as a calculator's answer is unpacked.
struct Pair {
  nb::object flag;
  nb::object value;
  // `flag is False`: how a caller tells a failed calculator.
  bool failed() const { return flag.ptr() == Py_False; }
};
Pair unpack(const nb::object& result);

// ---- the failure convention ----------------------------------------------------------------
// A calculator's whole body runs under one handler: an error becomes (False, the
// formatted traceback of it), or (False, None) for the calculators that say so.
enum class OnError { Traceback, None };
// The error in flight (a C++ exception carrying a Python error, or any other) as the
// failure pair. Errors that are not `Exception`s (KeyboardInterrupt, SystemExit) go on.
nb::object failure(OnError how);
// The traceback text of the error in flight, which is then cleared; used where the text
// is logged as well as returned.
nb::object traceback_text();

template <class Body>
nb::object guarded(OnError how, Body&& body) {
  try {
    return body();
  } catch (...) {
    return failure(how);
  }
}

// ---- the memo dictionary ---------------------------------------------------------------------
// measure_dict[key] when measure_dict is not None and holds the key, else empty.
nb::object memo_get(PyObject* memo, PyObject* key);
// measure_dict[key] = value, when measure_dict is not None.
void memo_put(PyObject* memo, PyObject* key, nb::handle value);
// Stores `value` under `key` (when measure_dict is not None) and answers (True, value).
nb::object stored(PyObject* memo, PyObject* key, nb::handle value);
inline nb::object stored(PyObject* memo, PyObject* key, Num value) {
  return stored(memo, key, pysem::object(value));
}
// measure_dict, or a new empty dictionary for this one call when it is None.
nb::object memo_or_new(PyObject* memo);

// ---- the instance ------------------------------------------------------------------------------
// self.<name>(*args), the last len(kwnames) of `args` passed by keyword: every call from
// one operation to another goes through the instance, so overrides take part.
nb::object call(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr);
inline Pair call_pair(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args,
                      PyObject* kwnames = nullptr) {
  return unpack(call(self, name, args, kwnames));
}
// Keyword-name tuples of the calls between calculators.
PyObject* kw_measure_dict();        // ("measure_dict",)
PyObject* kw_ratio_measure_dict();  // ("ratio", "measure_dict")

inline void set_attr(PyObject* self, PyObject* name, nb::handle value) {
  orv::check(PyObject_SetAttr(self, name, value.ptr()));
}
// self.logger.warn(text) / self.logger.info(text)
void warn(PyObject* self, nb::handle text);
void warn(PyObject* self, const char* text);
void info(PyObject* self, nb::handle text);
// text % arg for a text with one "%s", as str(arg) fills it
nb::object fill(const char* format, PyObject* arg);

// ---- reading curves and lists --------------------------------------------------------------
// A sequence read by position: the list or tuple itself, or a list made of it.
class Seq {
 public:
  explicit Seq(PyObject* obj);
  Py_ssize_t size() const { return n_; }
  PyObject* operator[](Py_ssize_t i) const { return items_[i]; }
  PyObject* last() const;  // seq[-1]; IndexError when empty

 private:
  nb::object keep_;
  PyObject** items_ = nullptr;
  Py_ssize_t n_ = 0;
};

// entry[i] (a new reference), as Python indexes it.
nb::object item(PyObject* entry, Py_ssize_t i);

// The (date, value) points of an asset curve, every entry unpacked into exactly two (as
// `date, value = entry`).
struct Points {
  std::vector<PyObject*> entries;  // borrowed from the curve
  std::vector<PyObject*> dates;    // borrowed from the entries (or from `keep`)
  std::vector<PyObject*> objects;
  std::vector<Num> values;
  std::vector<nb::object> keep;  // what unpacking other iterables made
  size_t size() const { return dates.size(); }
};
// Every entry from `first` on; the values become numbers only with `numbers`.
Points points(const Seq& curve, bool numbers = true, Py_ssize_t first = 0);

// Whether the dates are texts in ascending order, none repeated.
bool ascending(const std::vector<PyObject*>& dates, size_t first = 0);

// Every element of a list of numbers as a double (TypeError for one that is no number).
std::vector<double> doubles(PyObject* seq);
// A new list of floats.
nb::object float_list(const std::vector<double>& values);

// mapping[key], with KeyError when absent, as a dictionary lookup raises it: borrowed from
// an exact dictionary, else held in *keep.
PyObject* lookup(PyObject* mapping, PyObject* key, nb::object* keep);

// The second member of every entry (x[1] for x in seq) as numbers.
std::vector<double> seconds(PyObject* seq);

// ---- calculators over one daily series -------------------------------------------------------
// The daily series of a curve, through the instance with the memo dictionary: its ratios
// and amounts (getShouyiList), its ratios less the index's (getDeltaShouyiList).
enum class Series { Ratios, Amounts, Excess };
Pair series_of(PyObject* self, Series series, PyObject* curve, PyObject* memo);

// The frame of a calculator that measures one daily series: the memo check, the series
// (its failure answered with `failure`, warned first when `warn_failure`), the measure
// of its numbers (a Num or an object), stored under `key`. A measure that also takes the
// series itself gets it after the numbers (to see which kind of number it holds).
template <class Measure>
nb::object over_series(Call& c, PyObject* key, Series series, const char* failure, bool warn_failure,
                       Measure&& measure) {
  return guarded(OnError::Traceback, [&] {
    if (nb::object hit = memo_get(c[1], key)) return ok(hit);
    Pair daily = series_of(c.self, series, c[0], c[1]);
    if (daily.failed()) return warn_failure ? warned(c.self, failure) : fail(failure);
    if constexpr (std::is_invocable_v<Measure, const std::vector<double>&, PyObject*>)
      return stored(c[1], key, measure(doubles(daily.value.ptr()), daily.value.ptr()));
    else
      return stored(c[1], key, measure(doubles(daily.value.ptr())));
  });
}

}  // namespace gauge
