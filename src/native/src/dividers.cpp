#include "orvana_native/dividers.h"

#include "orvana_native/numpy.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace orv::dividers {

namespace {

constexpr const char* kNames[kKernels] = {
    "get_divider_idx",      "get_divider_fdx",      "next_divider_idx", "next_divider_fdx",
    "previous_divider_idx", "previous_divider_fdx", "previous_bar_idx", "previous_bar_fdx",
    "ensure_divider_idx",   "ensure_divider_fdx",
};

bool is_float(Kernel k) { return static_cast<int>(k) % 2 == 1; }

// ---- scalars ------------------------------------------------------------------------------

// An integer parameter: an integer object, or any object with an integer conversion
// (numpy integers; a float is truncated toward zero).
long long as_int64(PyObject* obj) {
  if (!PyLong_Check(obj)) {
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || (!nb->nb_index && !nb->nb_int)) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      throw_error();
    }
    nb::object converted = steal(PyNumber_Long(obj));
    return as_int64(converted.ptr());
  }
  // The digit loop of PyLong_AsLongAndOverflow is quicker than PyLong_AsLongLong's byte
  // conversion for the multi-digit integers nanosecond times are; out of range, the latter
  // gives its own error.
  static_assert(sizeof(long) == sizeof(long long), "long holds 64 bits");
  int overflow = 0;
  long fast = PyLong_AsLongAndOverflow(obj, &overflow);
  if (!overflow) {
    if (fast == -1 && PyErr_Occurred()) throw_error();
    return fast;
  }
  long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) throw_error();
  return value;
}

int as_int32(PyObject* obj) {
  long long value = as_int64(obj);
  if (value < INT_MIN || value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    throw_error();
  }
  return static_cast<int>(value);
}

nb::object result(long long value) {
  if (value < INT_MIN || value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    throw_error();
  }
  return steal(PyLong_FromLong(static_cast<long>(value)));
}

// ---- the array ----------------------------------------------------------------------------

struct Column {
  const char* data;
  Py_ssize_t size;
  Py_ssize_t stride;

  template <class T>
  T at(Py_ssize_t k) const {
    T value;
    std::memcpy(&value, data + k * stride, sizeof(T));
    return value;
  }
};

[[noreturn]] void wrong_element(PyObject* array, bool want_float) {
  nb::object got = steal(PyObject_Str(numpy::dtype_of(array)));
  PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%U'",
               want_float ? "float64" : "int64", got.ptr());
  throw_error();
}

Column checked_column(PyObject* dividers, bool want_float, bool first_column) {
  numpy::View a;
  if (dividers == Py_None || !numpy::view(dividers, &a)) {
    PyErr_Format(PyExc_TypeError, "Argument 'dividers' has incorrect type (expected numpy.ndarray, got %.200s)",
                 Py_TYPE(dividers)->tp_name);
    throw_error();
  }
  if (!first_column && a.nd != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)", a.nd);
    throw_error();
  }
  if (!(want_float ? a.is_float64() : a.is_int64())) wrong_element(dividers, want_float);
  if (a.shape[0] > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    throw_error();
  }
  return Column{a.data, a.shape[0], a.strides[0]};
}

// ---- searches --------------------------------------------------------------------------------

// Numpy's float order: NaN after everything.
inline bool lt(double a, double b) { return a < b || (b != b && a == a); }

// Whether element e lies before v: below it (side "left"), or at or below it ("right").
template <class T>
inline bool before(T e, T v, bool right) {
  if constexpr (std::is_same_v<T, double>)
    return right ? !lt(v, e) : lt(e, v);
  else
    return right ? e <= v : e < v;
}

// The number of elements below v (side "left") or at or below it (side "right").
//
// A bisection without branches on the data: each step keeps the lower or the upper part
// of the range by a conditional move, and before it reads its own element it asks the
// memory for the two elements the next step may read, one in either part. On a large
// array read in random order every step of the lower levels misses the caches; this way
// the miss of the next step is under way while the current one waits, instead of
// starting after it.
template <class T>
Py_ssize_t count(const Column& d, T v, bool right) {
  Py_ssize_t n = d.size;
  if (n == 0) return 0;
  const char* const data = d.data;
  const Py_ssize_t stride = d.stride;
  Py_ssize_t base = 0;  // the answer lies in [base, base + n]
  while (n > 1) {
    const Py_ssize_t half = n >> 1;
    const Py_ssize_t next = (n - half) >> 1;  // the next step's half
    __builtin_prefetch(data + (base + next) * stride);
    __builtin_prefetch(data + (base + half + next) * stride);
    base = before(d.at<T>(base + half), v, right) ? base + half : base;
    n -= half;
  }
  return base + (before(d.at<T>(base), v, right) ? 1 : 0);
}

Py_ssize_t search(const Column& d, long long v, bool is_float_array, bool right) {
  return is_float_array ? count<double>(d, static_cast<double>(v), right) : count<long long>(d, v, right);
}

// The element that the clamped index j reads; the array must not be empty.
void need_elements(const Column& d) {
  if (d.size == 0) {
    PyErr_SetString(PyExc_IndexError, "dividers is empty: there is no bar to search");
    throw_error();
  }
}

}  // namespace

const char* name(Kernel k) { return kNames[static_cast<int>(k)]; }

const Params& params(Kernel k) {
  static const Params two = {"dividers", "minute_val"};
  static const Params bar = {"dividers", "minute_val", "bar_val"};
  static const Params ensure = {"dividers", "minute_val", "offset", "match_plus"};
  switch (k) {
    case Kernel::PreviousBarIdx:
    case Kernel::PreviousBarFdx:
      return bar;
    case Kernel::EnsureDividerIdx:
    case Kernel::EnsureDividerFdx:
      return ensure;
    default:
      return two;
  }
}

const Signature& signature(Kernel k) {
  static const Signature* made[kKernels] = {};
  int i = static_cast<int>(k);
  if (!made[i]) made[i] = new Signature(kNames[i], params(k), false);
  return *made[i];
}

bool is_plain_2d_array(PyObject* obj) {
  numpy::View a;
  return numpy::view(obj, &a, /*subclasses=*/false) && a.nd == 2 && a.shape[1] > 0;
}

nb::object run(Kernel k, PyObject* const* bound, bool first_column) {
  const bool fl = is_float(k);
  // Scalars first, in parameter order; then the array.
  long long v = as_int64(bound[1]);
  switch (k) {
    case Kernel::GetDividerIdx:
    case Kernel::GetDividerFdx: {
      Column d = checked_column(bound[0], fl, first_column);
      return result(static_cast<long long>(search(d, v, fl, true)) - 1);
    }
    case Kernel::NextDividerIdx:
    case Kernel::NextDividerFdx: {
      Column d = checked_column(bound[0], fl, first_column);
      return result(search(d, v, fl, true));
    }
    case Kernel::PreviousDividerIdx:
    case Kernel::PreviousDividerFdx: {
      Column d = checked_column(bound[0], fl, first_column);
      Py_ssize_t left = search(d, v, fl, false);
      if (left == 0) raise(PyExc_ValueError, "Cannot go earlier in calendar!");
      return result(static_cast<long long>(left) - 1);
    }
    case Kernel::PreviousBarIdx:
    case Kernel::PreviousBarFdx: {
      long long bar = as_int64(bound[2]);
      Column d = checked_column(bound[0], fl, first_column);
      need_elements(d);
      long long i = static_cast<long long>(search(d, v, fl, false)) - 1;
      Py_ssize_t j = i >= 0 ? static_cast<Py_ssize_t>(i) : 0;
      bool within;
      if (fl) {
        within = static_cast<double>(bar) > static_cast<double>(v) - d.at<double>(j);
      } else {
        // Signed 64-bit difference, wrapping as the machine does.
        auto diff = static_cast<long long>(static_cast<unsigned long long>(v) -
                                           static_cast<unsigned long long>(d.at<long long>(j)));
        within = diff < bar;
      }
      return result(within ? i - 1 : i);
    }
    case Kernel::EnsureDividerIdx:
    case Kernel::EnsureDividerFdx: {
      int offset = as_int32(bound[2]);
      int match_plus = as_int32(bound[3]);
      Column d = checked_column(bound[0], fl, first_column);
      need_elements(d);
      long long i = static_cast<long long>(search(d, v, fl, true)) - 1;
      Py_ssize_t j = i >= 0 ? static_cast<Py_ssize_t>(i) : 0;
      bool match = fl ? d.at<double>(j) == static_cast<double>(v) : d.at<long long>(j) == v;
      long long r = match ? i + match_plus : i + offset + (offset < 0 ? 1 : 0);
      return result(r < 0 ? 0 : r);
    }
  }
  raise(PyExc_SystemError, "unknown divider search");
}

}  // namespace orv::dividers
