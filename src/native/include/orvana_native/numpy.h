// numpy arrays read in place: an array's data pointer, shape, strides and element type,
// read from numpy's public object layouts (the array object and its dtype descriptor,
// whose leading fields are the same in numpy 1 and 2) without numpy's headers.
#pragma once

#include "core.h"

#include <cstring>

namespace orv::numpy {

// numpy's element type numbers (the `num` of a dtype).
enum TypeNum : int {
  kBool = 0,
  kInt8 = 1,
  kUInt8 = 2,
  kInt16 = 3,
  kUInt16 = 4,
  kInt32 = 5,
  kUInt32 = 6,
  kLong = 7,
  kULong = 8,
  kLongLong = 9,
  kULongLong = 10,
  kFloat32 = 11,
  kFloat64 = 12,
};

// numpy.ndarray, imported the first time it is asked for.
PyTypeObject* ndarray_type();

// What an ndarray holds, borrowed from the array (valid while it lives and keeps its shape).
struct View {
  char* data = nullptr;
  int nd = 0;
  const Py_ssize_t* shape = nullptr;
  const Py_ssize_t* strides = nullptr;
  char kind = 0;       // the dtype's kind: 'i', 'u', 'f', 'b', 'M', 'O', ...
  int type_num = -1;   // a TypeNum, or another of numpy's numbers
  bool native = true;  // elements in this machine's byte order
  int flags = 0;       // numpy's array flags

  Py_ssize_t size() const {
    Py_ssize_t n = 1;
    for (int i = 0; i < nd; ++i) n *= shape[i];
    return n;
  }
  bool is_float64() const { return native && type_num == kFloat64; }
  // 64-bit signed integers, whichever of numpy's two names the platform gives them.
  bool is_int64() const {
    return native && kind == 'i' && (type_num == kLongLong || (sizeof(long) == 8 && type_num == kLong));
  }
  bool c_contiguous() const { return (flags & 0x1) != 0; }
  template <class T>
  T at(Py_ssize_t offset_bytes) const {
    T value;
    std::memcpy(&value, data + offset_bytes, sizeof(T));
    return value;
  }
};

// Whether `obj` is an ndarray (a subclass counts only with `subclasses`); fills `out`.
bool view(PyObject* obj, View* out, bool subclasses = true);

// The dtype descriptor of an array (borrowed).
PyObject* dtype_of(PyObject* array);

// numpy.ascontiguousarray(obj, dtype=<dtype>) with dtype "int64" or "float64": the
// array, converted and copied only when it must be.
nb::object contiguous_int64(nb::handle obj);
nb::object contiguous_float64(nb::handle obj);

// ---- scalars ------------------------------------------------------------------------------
// Whether `obj` is a numpy scalar (an instance of numpy.generic: float64, int64, ...).
bool is_scalar(PyObject* obj);
// numpy.float64(x).
nb::object float64(double x);

// ---- reductions of float64 data, as numpy computes them ----------------------------------
namespace detail {

// numpy's pairwise summation of one block (DOUBLE_pairwise_sum) of f(a[i]): eight running
// sums over runs of up to 128 elements, halves of larger runs added.
template <class F>
double pairwise(const double* a, size_t n, F& f) {
  if (n < 8) {
    double res = 0.;
    for (size_t i = 0; i < n; ++i) res += f(a[i]);
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (size_t j = 0; j < 8; ++j) r[j] = f(a[j]);
    size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (size_t j = 0; j < 8; ++j) r[j] += f(a[i + j]);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += f(a[i]);
    return res;
  }
  size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, n2, f) + pairwise(a + n2, n - n2, f);
}

constexpr size_t kSumBlock = 8192;  // numpy's reduction buffer, in elements

}  // namespace detail

// np.sum of f(a[i]) for the n elements, the element-wise step `f` (NaN as 0, a squared
// deviation) taken as each element is added: numpy's pairwise summation, over the blocks
// of 8192 elements numpy's reduction loop hands it, so the result agrees with numpy's sum
// of the mapped array to the last bit.
template <class F>
double sum_of(const double* a, size_t n, F f) {
  double total = 0.;
  for (size_t lo = 0; lo < n; lo += detail::kSumBlock)
    total += detail::pairwise(a + lo, n - lo < detail::kSumBlock ? n - lo : detail::kSumBlock, f);
  return total;
}
// np.sum: sum_of the elements themselves.
double sum(const double* a, size_t n);
// np.mean: the sum divided by the count; NaN for no elements.
double mean(const double* a, size_t n);
// np.var(a, ddof=ddof): the mean squared deviation from the mean, with n - ddof as the
// divisor (NaN when it is not positive and every deviation is zero, as 0 / 0 gives).
double var(const double* a, size_t n, int ddof = 0);
// np.std(a, ddof=ddof): the square root of var.
double stddev(const double* a, size_t n, int ddof = 0);
// np.max / np.min of at least one element: a NaN anywhere gives NaN.
double max(const double* a, size_t n);
double min(const double* a, size_t n);

}  // namespace orv::numpy
