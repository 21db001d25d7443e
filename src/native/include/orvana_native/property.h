// Properties as C data descriptors: reading through an instance calls a C++ getter;
// reading through the class answers the descriptor; assignment calls the setter or
// fails with Python's own text for a property without one.
#pragma once

#include "core.h"

namespace orv {

using RawGetter = PyObject* (*)(PyObject* self, void* closure);  // new reference or null with error
using RawSetter = int (*)(PyObject* self, PyObject* value, void* closure);  // value null: delete

using Getter = py::object (*)(PyObject* self);
using Setter = void (*)(PyObject* self, py::handle value);

template <Getter G>
struct Adapt {
  static PyObject* get(PyObject* self, void*) {
    return guarded([self] { return G(self); });
  }
};
template <Setter S>
struct AdaptSet {
  static int set(PyObject* self, PyObject* value, void*) {
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    try {
      S(self, value);
      return 0;
    } catch (...) {
      set_error_from_current_exception();
      return -1;
    }
  }
};

// The descriptor object itself (exposed for the builder).
py::object make_property(const char* name, RawGetter get, RawSetter set, void* closure, const char* doc);

}  // namespace orv
