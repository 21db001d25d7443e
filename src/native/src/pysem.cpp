/*
 * Gives C++ code the results Python would give for rounding, division, comparison, membership and
 * unpacking, mostly without running the interpreter. The fast paths work on exact ints and floats;
 * where they cannot decide, they report so or hand the operands to Python's own operation. Num
 * carries a double with a flag telling whether numpy's rules apply, while Number holds either an
 * exact value or a Python object and turns into an object only when asked. Python errors are
 * raised as C++ exceptions.
 */
#include "orvana_native/pysem.h"

#include "orvana_native/numpy.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orv::pysem {

double round(double x, int ndigits) {
  // Limits of float.__round__: beyond them x rounds to itself or to a signed zero.
  constexpr int kMax = static_cast<int>((DBL_MANT_DIG - DBL_MIN_EXP) * 0.30103);
  // With IEEE doubles the limits come to 323 and -308 digits.
  constexpr int kMin = -static_cast<int>((DBL_MAX_EXP + 1) * 0.30103);
  if (!std::isfinite(x) || ndigits > kMax) return x;
  if (ndigits < kMin) return 0.0 * x;
  if (ndigits < 0) {
    // Rare; let the interpreter do it exactly.
    nb::object r = steal(PyObject_CallMethod(steal(PyFloat_FromDouble(x)).ptr(), "__round__", "i", ndigits));
    return PyFloat_AsDouble(r.ptr());
  }
  // x * 10**ndigits rounded to the nearest integer, when the product lies clearly away
  // from a tie: its rounding error (half an ulp) cannot then move it across one, and the
  // quotient by the exact power of ten is the double nearest to the rounded decimal.
  static const double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (ndigits < static_cast<int>(sizeof kPow10 / sizeof kPow10[0])) {
    double scale = kPow10[ndigits];
    double y = x * scale;
    // From 2^52 up a double has no fractional bits, so the product could not show how near to a
    // tie it lies.
    if (std::fabs(y) < 0x1p52) {
      double r = std::nearbyint(y);
      double off = std::fabs(std::fabs(y - r) - 0.5);
      // For 2.675 and 2 digits the product is 267.5, a tie, so off is 0 and the shortcut is
      // refused. Printing the exact value, which lies just below 2.675, then gives 2.67; the
      // shortcut would have given 2.68.
      if (off > std::fabs(y) * 0x1p-51) return r == 0.0 ? std::copysign(0.0, x) : r / scale;
    }
  }
  // The C library prints the exact binary value correctly rounded, ties to even:
  // the decimal string Python's round() goes through.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  return std::strtod(buf, nullptr);
}

nb::object round_to_int(double x) {
  double rounded = std::round(x);
  // std::round takes halves away from zero, Python takes them to even: 2.5 first gives 3, then 2 *
  // round(1.25) = 2.
  if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
  return steal(PyLong_FromDouble(rounded));
}

double floordiv(double a, double b) {
  if (b == 0.0) raise(PyExc_ZeroDivisionError, "float floor division by zero");
  double m = std::fmod(a, b);
  double div = (a - m) / b;
  // fmod takes the sign of a, Python's remainder that of b. For -7.0 and 2.0, m is -1 and div is
  // -3, which this step lowers to -4.
  if (m != 0.0 && ((b < 0) != (m < 0))) div -= 1.0;
  if (div != 0.0) {
    double floored = std::floor(div);
    // The division may land just below the whole number it stands for; floor alone would then be
    // one too low.
    if (div - floored > 0.5) floored += 1.0;
    return floored;
  }
  return std::copysign(0.0, a / b);
}

double mod(double a, double b) {
  if (b == 0.0) raise(PyExc_ZeroDivisionError, "float modulo");
  double m = std::fmod(a, b);
  if (m != 0.0) {
    if ((b < 0) != (m < 0)) m += b;
  } else {
    // A zero remainder takes the sign of the divisor: 4.0 mod -2.0 is -0.0.
    m = std::copysign(0.0, b);
  }
  return m;
}

int64_t floordiv(int64_t a, int64_t b) {
  if (b == 0) raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  int64_t q = a / b;
  // C++ truncates towards zero: -7 / 2 is -3 with remainder -1, so the quotient drops to -4. mod
  // makes the matching correction, giving 1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t mod(int64_t a, int64_t b) {
  if (b == 0) raise(PyExc_ZeroDivisionError, "integer modulo by zero");
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

double as_double(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  // -1.0 is both a legal value and the error mark, so only a pending Python error tells them
  // apart.
  if (v == -1.0 && PyErr_Occurred()) throw_error();
  return v;
}

long long as_int(PyObject* obj) {
  // Converts as int() does, so 3.9 becomes 3; a result outside long long raises.
  nb::object i = steal(PyNumber_Long(obj));
  long long v = PyLong_AsLongLong(i.ptr());
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}

bool is_nan(PyObject* obj) {
  if (PyFloat_Check(obj)) return std::isnan(PyFloat_AS_DOUBLE(obj));
  if (PyLong_Check(obj) || obj == Py_None) return false;
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    // An object that has no float value is simply not NaN, so the error must not stay pending.
    PyErr_Clear();
    return false;
  }
  return std::isnan(v);
}

nb::object str_cut(PyObject* obj, Py_ssize_t limit) {
  nb::object text = str(obj);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  if (n <= limit) return text;
  // With limit 10, a text of 12 characters keeps 7 and gains three dots, 10 in all.
  Py_ssize_t keep = limit > 3 ? limit - 3 : 0;
  nb::object head = steal(PyUnicode_Substring(text.ptr(), 0, keep));
  return steal(PyUnicode_Concat(head.ptr(), nb::str("...").ptr()));
}

bool is_enum_member(PyObject* obj) {
  static PyObject* const enum_meta = nb::object(nb::module_::import_("enum").attr("EnumMeta")).release().ptr();
  return PyObject_TypeCheck(reinterpret_cast<PyObject*>(Py_TYPE(obj)), reinterpret_cast<PyTypeObject*>(enum_meta));
}

bool member_in(PyObject* member, PyObject* group) {
  bool is_set = PyAnySet_Check(group);
  if (!(is_set || PyTuple_Check(group) || PyList_Check(group)) || !is_enum_member(member))
    return check(PySequence_Contains(group, member)) != 0;
  PyTypeObject* own = Py_TYPE(member);
  if (is_set) {
    // As a set looks up: same hash, then identity or equality; hashes are only needed
    // for items of other types.
    Py_hash_t hash = -1;
    nb::object items = steal(PyObject_GetIter(group));
    while (PyObject* next = PyIter_Next(items.ptr())) {
      nb::object item = steal(next);
      if (next == member) return true;
      // Members of one enum class count as equal only when they are the same object, so no hash is
      // needed here.
      if (Py_TYPE(next) == own) continue;
      // -1 marks a hash not yet taken; Python reserves that value for errors, so no real hash can
      // be mistaken for it.
      if (hash == -1 && (hash = PyObject_Hash(member)) == -1) throw_error();
      Py_hash_t item_hash = PyObject_Hash(next);
      if (item_hash == -1) throw_error();
      if (item_hash == hash && check(PyObject_RichCompareBool(next, member, Py_EQ))) return true;
    }
    if (PyErr_Occurred()) throw_error();
    return false;
  }
  nb::object keep = borrow(group);  // a list may change while its items compare
  // The size is read again on each pass and the item is held, since a comparison may run Python
  // code that shrinks the list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(group); ++i) {
    nb::object item = borrow(PySequence_Fast_GET_ITEM(group, i));
    if (equal(item.ptr(), member)) return true;
  }
  return false;
}

nb::object unpack(PyObject* obj, Py_ssize_t n) {
  PyObject* walk = PyObject_GetIter(obj);
  if (!walk) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
    }
    throw_error();
  }
  nb::object iterator = nb::steal<nb::object>(walk);
  nb::object items = steal(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* value = PyIter_Next(walk);
    if (!value) {
      if (PyErr_Occurred()) throw_error();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      throw_error();
    }
    // The tuple takes over the reference to value; if a later step throws, freeing the tuple
    // releases the items stored so far.
    PyTuple_SET_ITEM(items.ptr(), i, value);
  }
  // One more item is drawn to prove the iterator is exhausted, so a longer iterator loses that
  // item too.
  if (PyObject* extra = PyIter_Next(walk)) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw_error();
  }
  if (PyErr_Occurred()) throw_error();
  return items;
}

Num num(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return {PyFloat_AS_DOUBLE(obj), false};
  // numpy's float64 is a subclass of float, so it fails the exact check above and is flagged here.
  bool np = !PyLong_Check(obj) && numpy::is_scalar(obj);
  double v = PyLong_Check(obj) ? PyLong_AsDouble(obj) : PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) throw_error();
  return {v, np};
}

nb::object object(Num n) { return n.np ? numpy::float64(n.v) : to_float(n.v); }

Num operator/(Num a, Num b) {
  bool np = a.np || b.np;
  // With a numpy operand the division goes ahead and gives an infinity or NaN, as numpy's does.
  if (b.v == 0.0 && !np) raise(PyExc_ZeroDivisionError, "float division by zero");
  return {a.v / b.v, np};
}

Num pow(Num a, Num b) {
  if (a.np || b.np) return {std::pow(a.v, b.v), true};
  // Python would answer with a complex number here, which Num cannot hold, so the result is NaN.
  if (a.v < 0.0 && std::isfinite(a.v) && std::isfinite(b.v) && b.v != std::floor(b.v))
    return {std::nan(""), false};
  nb::object result = steal(PyNumber_Power(to_float(a.v).ptr(), to_float(b.v).ptr(), Py_None));
  return {PyFloat_AsDouble(result.ptr()), false};
}

double to_double(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  // Unlike as_double, this accepts what float() accepts, such as the string "1.5".
  return PyFloat_AS_DOUBLE(steal(PyNumber_Float(obj)).ptr());
}

PyObject* exact_op(Op op, PyObject* a, PyObject* b) {
  Exact x = exact(a);
  // Null here means the fast path does not apply; the caller then performs Python's operation
  // itself, as FillFields::transaction_cost does.
  if (x.kind == Exact::kOther) return nullptr;
  Exact y = exact(b);
  if (y.kind == Exact::kOther) return nullptr;
  Exact r;
  if (!exact_apply(op, x, y, r)) return nullptr;
  return r.kind == Exact::kInt ? PyLong_FromLongLong(r.i) : PyFloat_FromDouble(r.f);
}

namespace {
// a <op> b for two exact numbers as Python compares them: 1 or 0, or -1 when Python must
// compare them (an int a float cannot hold exactly).
int compare_exact(const Exact& x, const Exact& y, int op) {
  bool lt, eq;
  if (x.kind == Exact::kInt && y.kind == Exact::kInt) {
    lt = x.i < y.i;
    eq = x.i == y.i;
  } else {
    double u, v;
    // Converting 9007199254740993 to a double would make it equal to 9007199254740992.0, though
    // Python calls them different.
    if (!as_float(x, u) || !as_float(y, v)) return -1;
    // NaN is settled first because the switch derives GT and GE by negating lt and eq, which would
    // make them true for NaN.
    if (std::isnan(u) || std::isnan(v)) return op == Py_NE;
    lt = u < v;
    eq = u == v;
  }
  switch (op) {
    case Py_LT: return lt;
    case Py_LE: return lt || eq;
    case Py_EQ: return eq;
    case Py_NE: return !eq;
    case Py_GT: return !lt && !eq;
    case Py_GE: return !lt;
  }
  return -1;
}
}  // namespace

int exact_compare(PyObject* a, PyObject* b, int op) {
  Exact x = exact(a);
  // -1 means undecided, not failed, so the result must not be used as a plain truth value.
  if (x.kind == Exact::kOther) return -1;
  Exact y = exact(b);
  if (y.kind == Exact::kOther) return -1;
  return compare_exact(x, y, op);
}

nb::object Number::object() const {
  // A kept object is returned as it is, which preserves its identity and type; without one, e_
  // must hold an exact int or float.
  if (obj_) return borrow(obj_);
  if (e_.kind == Exact::kInt) return steal(PyLong_FromLongLong(e_.i));
  return steal(PyFloat_FromDouble(e_.f));
}

Number Number::python_apply(Op op, const Number& a, const Number& b) {
  nb::object u = a.object(), v = b.object();
  return Number(steal(python_op(op, u.ptr(), v.ptr())));
}

bool Number::compare(const Number& a, const Number& b, int op) {
  if (a.e_.kind != Exact::kOther && b.e_.kind != Exact::kOther) {
    int known = compare_exact(a.e_, b.e_, op);
    // An undecided pair falls through to Python's comparison, which may run Python code and throw.
    if (known >= 0) return known != 0;
  }
  nb::object u = a.object(), v = b.object();
  return check(PyObject_RichCompareBool(u.ptr(), v.ptr(), op)) != 0;
}

}  // namespace orv::pysem
