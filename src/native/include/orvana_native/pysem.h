// Python semantics in C++: what the Python form of a computation would give, in one
// place so every module agrees.
#pragma once

#include "core.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace orv::pysem {

// round(x, ndigits) for a float, as Python rounds: the correctly rounded decimal value,
// ties to even on the exact binary value. NaN and infinities pass through.
double round(double x, int ndigits);
// round(x) with no digits: the nearest integer, ties to even, as a Python int.
// Raises ValueError / OverflowError for NaN / infinity, as Python does.
nb::object round_to_int(double x);

// Floor division and modulo with Python's signs; ZeroDivisionError on a zero divisor
// with Python's texts.
double floordiv(double a, double b);
double mod(double a, double b);
int64_t floordiv(int64_t a, int64_t b);
int64_t mod(int64_t a, int64_t b);

// Python objects for numbers, so an integer stays an int and a float a float.
inline nb::object to_float(double x) { return steal(PyFloat_FromDouble(x)); }
inline nb::object to_int(long long x) { return steal(PyLong_FromLongLong(x)); }

// ---- exact numbers -------------------------------------------------------------------------
// A Python int or float (not a subclass, not bool) held unboxed: arithmetic on two of them
// is done in C++ with the result Python would give, and anything else goes to Python.
struct Exact {
  enum Kind : unsigned char { kOther, kInt, kFloat } kind = kOther;
  int64_t i = 0;  // kInt: an int that fits in a machine word
  double f = 0.0; // kFloat
};
inline Exact exact(PyObject* obj) {
  Exact e;
  if (PyFloat_CheckExact(obj)) {
    e.kind = Exact::kFloat;
    e.f = PyFloat_AS_DOUBLE(obj);
  } else if (PyLong_CheckExact(obj)) {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
      e.kind = Exact::kInt;
      e.i = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
      return e;
    }
#else
    Py_ssize_t size = Py_SIZE(obj);
    if (size >= -1 && size <= 1) {
      e.kind = Exact::kInt;
      e.i = size * static_cast<int64_t>(reinterpret_cast<PyLongObject*>(obj)->ob_digit[0]);
      return e;
    }
#endif
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (!overflow) {
      e.kind = Exact::kInt;
      e.i = v;
    }
  }
  return e;
}
// An int whose float conversion and true division are exact in a double (|i| <= 2**53),
// where Python's own int-to-float arithmetic is a plain conversion.
inline bool fits_double(int64_t i) { return i >= -(int64_t(1) << 53) && i <= (int64_t(1) << 53); }
inline bool as_float(const Exact& e, double& out) {
  if (e.kind == Exact::kFloat) {
    out = e.f;
    return true;
  }
  if (e.kind == Exact::kInt && fits_double(e.i)) {
    out = static_cast<double>(e.i);
    return true;
  }
  return false;
}
enum class Op { Add, Sub, Mul, Div };
// a <op> b for two exact numbers, computed as Python computes them: true with the result
// in `out`, or false when Python must compute it (an int result past a machine word, an
// int a double cannot hold exactly beside a float, a division by zero).
inline bool exact_apply(Op op, const Exact& x, const Exact& y, Exact& out) {
  if (x.kind == Exact::kInt && y.kind == Exact::kInt && op != Op::Div) {
    long long v = 0;
    bool overflow = op == Op::Add   ? __builtin_add_overflow(x.i, y.i, &v)
                    : op == Op::Sub ? __builtin_sub_overflow(x.i, y.i, &v)
                                    : __builtin_mul_overflow(x.i, y.i, &v);
    if (overflow) return false;
    out.kind = Exact::kInt;
    out.i = v;
    return true;
  }
  // A float part, or int / int: a float result, computed as Python does once both sides
  // are doubles (int / int with both within 2**53 included: Python divides the two
  // doubles then).
  double u, v;
  if (!as_float(x, u) || !as_float(y, v) || (op == Op::Div && v == 0.0)) return false;
  out.kind = Exact::kFloat;
  out.f = op == Op::Add ? u + v : op == Op::Sub ? u - v : op == Op::Mul ? u * v : u / v;
  return true;
}
// a <op> b for two exact numbers: a new reference, or null (no error set) when Python
// must compute it (another type, or as exact_apply says).
PyObject* exact_op(Op op, PyObject* a, PyObject* b);
// a <op> b computed by Python: a new reference, or null with the error set.
inline PyObject* python_op(Op op, PyObject* a, PyObject* b) {
  switch (op) {
    case Op::Add: return PyNumber_Add(a, b);
    case Op::Sub: return PyNumber_Subtract(a, b);
    case Op::Mul: return PyNumber_Multiply(a, b);
    case Op::Div: break;
  }
  return PyNumber_TrueDivide(a, b);
}
inline nb::object arithmetic(Op op, PyObject* a, PyObject* b) {
  if (PyObject* r = exact_op(op, a, b)) return steal(r);
  return steal(python_op(op, a, b));
}

// a + b, a - b, a * b and a / b (true division) as Python computes them.
inline nb::object add(PyObject* a, PyObject* b) { return arithmetic(Op::Add, a, b); }
inline nb::object sub(PyObject* a, PyObject* b) { return arithmetic(Op::Sub, a, b); }
inline nb::object mul(PyObject* a, PyObject* b) { return arithmetic(Op::Mul, a, b); }
inline nb::object div(PyObject* a, PyObject* b) { return arithmetic(Op::Div, a, b); }
// a < b (and the other orders) for two exact numbers compared as Python compares them;
// -1 when Python must be asked.
int exact_compare(PyObject* a, PyObject* b, int op);
inline bool compare(PyObject* a, PyObject* b, int op) {
  int r = exact_compare(a, b, op);
  if (r >= 0) return r != 0;
  return check(PyObject_RichCompareBool(a, b, op)) != 0;
}

// float(obj) / int(obj) through the object's own conversion (raises as Python does).
double as_double(PyObject* obj);
long long as_int(PyObject* obj);

// Python's truth value of an object (raises on failure).
inline bool truthy(PyObject* obj) {
  if (obj == Py_True) return true;
  if (obj == Py_False || obj == Py_None) return false;
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj) != 0.0;
  return check(PyObject_IsTrue(obj)) != 0;
}
// A number in a formula of several steps: exact ints and floats stay unboxed through
// the steps (each computed as Python computes it), so the formula makes one Python
// object, at the end; any other operand, an int result past a machine word or a
// division by zero, is computed by Python (its errors included). A number made from
// an object answers that same object back.
class Number {
 public:
  explicit Number(PyObject* obj) : e_(exact(obj)), obj_(Py_NewRef(obj)) {}
  explicit Number(nb::object obj) : e_(exact(obj.ptr())), obj_(obj.release().ptr()) {}
  Number(const Number& other) : e_(other.e_), obj_(Py_XNewRef(other.obj_)) {}
  Number(Number&& other) noexcept : e_(other.e_), obj_(other.obj_) { other.obj_ = nullptr; }
  Number& operator=(Number other) noexcept {
    std::swap(e_, other.e_);
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Number() { Py_XDECREF(obj_); }

  // The Python object: a new reference (throws on error).
  nb::object object() const;
  // Python's truth value.
  bool truthy() const {
    if (e_.kind == Exact::kInt) return e_.i != 0;
    if (e_.kind == Exact::kFloat) return e_.f != 0.0;
    return ::orv::pysem::truthy(obj_);
  }
  friend Number operator+(const Number& a, const Number& b) { return apply(Op::Add, a, b); }
  friend Number operator-(const Number& a, const Number& b) { return apply(Op::Sub, a, b); }
  friend Number operator*(const Number& a, const Number& b) { return apply(Op::Mul, a, b); }
  friend Number operator/(const Number& a, const Number& b) { return apply(Op::Div, a, b); }
  // a <op> b (Py_LT, ...) as Python compares.
  static bool compare(const Number& a, const Number& b, int op);

 private:
  Number(Exact e) : e_(e), obj_(nullptr) {}
  // Two exact operands are computed here (exact_apply); anything else by Python
  // (python_apply).
  static Number apply(Op op, const Number& a, const Number& b) {
    Exact r;
    if (a.e_.kind != Exact::kOther && b.e_.kind != Exact::kOther && exact_apply(op, a.e_, b.e_, r)) return Number(r);
    return python_apply(op, a, b);
  }
  static Number python_apply(Op op, const Number& a, const Number& b);
  Exact e_;
  PyObject* obj_;  // strong; null for a computed exact number not boxed yet
};

// A member of an enumeration (its class made by enum.EnumMeta).
bool is_enum_member(PyObject* obj);
// Two exact texts: the same characters. Texts of one content have one kind, and equal
// texts equal hashes (a hash not computed yet is -1).
inline bool text_equal(PyObject* a, PyObject* b) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b)) return false;
  Py_hash_t ha = reinterpret_cast<PyASCIIObject*>(a)->hash, hb = reinterpret_cast<PyASCIIObject*>(b)->hash;
  if (ha != -1 && hb != -1 && ha != hb) return false;
  if (PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}
// `a == b` / `a < b` as Python compares. Two texts are compared directly, and two
// members of one enumeration by identity, without calling the enumeration's __eq__
// (its members are distinct objects with distinct names).
inline bool equal(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(a) || !PyUnicode_IS_READY(b))
      return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0;
#endif
    return text_equal(a, b);
  }
  if (Py_TYPE(a) == Py_TYPE(b) && Py_TYPE(Py_TYPE(a)) != &PyType_Type && is_enum_member(a)) return false;
  return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0;
}
inline bool less(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_LT)) != 0; }
// `member in group` for a member of an enumeration and a set, tuple or list: the same
// answer, without calling the enumeration's __hash__ or __eq__ for the group's members
// of that enumeration; any other group or value is asked as Python asks.
bool member_in(PyObject* member, PyObject* group);

// str(obj) and repr(obj) as Python text.
inline nb::object str(PyObject* obj) { return steal(PyObject_Str(obj)); }
inline nb::object repr(PyObject* obj) { return steal(PyObject_Repr(obj)); }

// str(obj), cut to at most `limit` characters (the last three then "..."): for texts of
// outside origin, such as an exception's, that go into log records.
nb::object str_cut(PyObject* obj, Py_ssize_t limit);

bool is_nan(PyObject* obj);  // a float NaN (numpy floats included)

// `a, b, ... = obj` for `n` names: a tuple of the n items, or Python's own TypeError and
// ValueError texts for an object that is not iterable or has another number of items.
nb::object unpack(PyObject* obj, Py_ssize_t n);

// ---- numbers in arithmetic ------------------------------------------------------------------
// A number as Python arithmetic treats it: its value, and whether numpy's scalar rules
// apply to what is computed from it. Under Python's rules (float and int) a division by
// zero raises ZeroDivisionError and a power too large raises OverflowError; once a numpy
// scalar takes part, the result is a numpy scalar and such operations give an infinity or
// NaN instead.
struct Num {
  double v = 0.0;
  bool np = false;  // numpy's rules
};
// The number `obj` is: floats and ints under Python's rules, numpy scalars under numpy's,
// any other object through its __float__ (TypeError for what is no number).
Num num(PyObject* obj);
// The Python object of a number: a float, or a numpy.float64 under numpy's rules.
nb::object object(Num n);

inline Num operator+(Num a, Num b) { return {a.v + b.v, a.np || b.np}; }
inline Num operator-(Num a, Num b) { return {a.v - b.v, a.np || b.np}; }
inline Num operator*(Num a, Num b) { return {a.v * b.v, a.np || b.np}; }
// a / b: ZeroDivisionError under Python's rules, an infinity or NaN under numpy's.
Num operator/(Num a, Num b);
// a ** b: float.__pow__ under Python's rules (errors and all), except that a negative
// base with a fractional exponent, for which Python answers a complex number, gives NaN;
// C's pow under numpy's.
Num pow(Num a, Num b);
// float(obj), as Python converts (numbers and numeric text).
double to_double(PyObject* obj);

}  // namespace orv::pysem
