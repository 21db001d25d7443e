/*
 * Reads numpy arrays in place through the leading C fields of their objects, has numpy convert to
 * contiguous int64 or float64 arrays, and computes statistics over plain double buffers. Each
 * numpy type or function is fetched on first use into a function-local static, so numpy is not
 * imported before it is needed. stddev rests on var, which rests on mean and sum, so a change to
 * the summation shows in all of them.
 */
#include "orvana_native/numpy.h"

#include <cmath>
#include <vector>

namespace orv::numpy {

namespace {

// The leading fields of numpy's array object (PyArrayObject_fields).
struct ArrayFields {
  // Arrays are read through a cast pointer, so the order and types of these fields must match
  // numpy's layout exactly.
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;
  int flags;
};

// The leading fields of numpy's dtype descriptor (PyArray_Descr), alike in numpy 1 and 2.
struct DescrFields {
  PyObject_HEAD
  PyTypeObject* typeobj;
  char kind;
  char type;
  char byteorder;
  char former_flags;
  int type_num;
};

PyObject* numpy_attr(const char* name) {
  nb::object numpy = nb::module_::import_("numpy");
  return numpy.attr(name).inc_ref().ptr();  // kept for the process
}

}  // namespace

PyTypeObject* ndarray_type() {
  static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(numpy_attr("ndarray"));
  return type;
}

// The view takes no reference: its pointers hold only while the array lives and keeps its buffer.
// On false, out is left untouched.
bool view(PyObject* obj, View* out, bool subclasses) {
  PyTypeObject* type = ndarray_type();
  if (subclasses ? !PyObject_TypeCheck(obj, type) : Py_TYPE(obj) != type) return false;
  const auto* a = reinterpret_cast<const ArrayFields*>(obj);
  const auto* d = reinterpret_cast<const DescrFields*>(a->descr);
  out->data = a->data;
  out->nd = a->nd;
  out->shape = a->dimensions;
  out->strides = a->strides;
  out->kind = d->kind;
  out->type_num = d->type_num;
  out->native = d->byteorder == '=' || d->byteorder == '|' || d->byteorder == (PY_LITTLE_ENDIAN ? '<' : '>');
  out->flags = a->flags;
  return true;
}

PyObject* dtype_of(PyObject* array) { return reinterpret_cast<const ArrayFields*>(array)->descr; }

// An array that is already contiguous int64 comes back itself, so the result may share memory with
// obj.
nb::object contiguous_int64(nb::handle obj) {
  static PyObject* const convert = numpy_attr("ascontiguousarray");
  static PyObject* const int64 = numpy_attr("int64");
  return call(convert, obj.ptr(), int64);
}

nb::object contiguous_float64(nb::handle obj) {
  static PyObject* const convert = numpy_attr("ascontiguousarray");
  static PyObject* const float64 = numpy_attr("float64");
  return call(convert, obj.ptr(), float64);
}

bool is_scalar(PyObject* obj) {
  static PyTypeObject* const generic = reinterpret_cast<PyTypeObject*>(numpy_attr("generic"));
  return PyObject_TypeCheck(obj, generic);
}

nb::object float64(double x) {
  static PyObject* const type = numpy_attr("float64");
  return call(type, steal(PyFloat_FromDouble(x)).ptr());
}

double sum(const double* a, size_t n) {
  return sum_of(a, n, [](double x) { return x; });
}

double mean(const double* a, size_t n) { return sum(a, n) / static_cast<double>(n); }

double var(const double* a, size_t n, int ddof) {
  double m = mean(a, n);
  std::vector<double> squares(n);
  for (size_t i = 0; i < n; ++i) {
    double d = a[i] - m;
    squares[i] = d * d;
  }
  // One finite value with ddof 1 gives 0/0, which is NaN; the clamp keeps a ddof above n from
  // making the variance negative.
  double divisor = std::max(static_cast<double>(n) - ddof, 0.0);
  return sum(squares.data(), n) / divisor;
}

double stddev(const double* a, size_t n, int ddof) { return std::sqrt(var(a, n, ddof)); }

// Needs n of at least 1. The scan starts at 0 so that a NaN in a[0] is returned too; every
// comparison against it would be false.
double max(const double* a, size_t n) {
  double best = a[0];
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(a[i])) return a[i];
    if (a[i] > best) best = a[i];
  }
  return best;
}

double min(const double* a, size_t n) {
  double best = a[0];
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(a[i])) return a[i];
    if (a[i] < best) best = a[i];
  }
  return best;
}

}  // namespace orv::numpy
