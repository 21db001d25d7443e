// Searches of divider arrays: ascending one-dimensional int64 or float64 arrays of
// bar-boundary times, of any stride. Shared by the array search module and by the
// adapter that also takes two-dimensional bar arrays (whose column 0 it searches in
// place, without making a view).
//
// Each search follows numpy's `searchsorted` on the array (NaN elements sort last) with
// the time as an integer: L counts the elements below the time, R those at or below it.
#pragma once

#include "callables.h"

namespace orv::dividers {

enum class Kernel {
  GetDividerIdx,
  GetDividerFdx,
  NextDividerIdx,
  NextDividerFdx,
  PreviousDividerIdx,
  PreviousDividerFdx,
  PreviousBarIdx,
  PreviousBarFdx,
  EnsureDividerIdx,
  EnsureDividerFdx,
};
constexpr int kKernels = 10;

// The function name of a kernel ("ensure_divider_fdx") and its parameters, beginning
// with `dividers`.
const char* name(Kernel k);
const Params& params(Kernel k);
// The number of its parameters, `dividers` included.
int arity(Kernel k);
// A signature with that name and those parameters (made once, kept for the process).
const Signature& signature(Kernel k);

// Runs a kernel on bound arguments (`bound[0]` the array, then the scalars in parameter
// order): converts the scalars, checks the array and searches it. With `first_column`
// the array is a two-dimensional ndarray (the caller has checked that it has at least
// one column) whose column 0 is searched, as a view of it would be.
nb::object run(Kernel k, PyObject* const* bound, bool first_column);

// The kernel on column 0 of a bar array, for the common call: `args` holds its parameters
// in order (as many as arity(k)), the array exactly numpy's ndarray with two dimensions,
// at least one column and the kernel's element type, and each scalar an int object within
// the parameter's width. Such a call is answered (true, with `*out` the result or null with
// the error set, as run() gives it); any other answers false and changes nothing, and the
// caller goes the general way, which gives any error in its order.
bool run_plain(Kernel k, PyObject* const* args, PyObject** out);

// Whether `obj` is exactly numpy's ndarray with two dimensions and at least one column.
bool is_plain_2d_array(PyObject* obj);

}  // namespace orv::dividers
