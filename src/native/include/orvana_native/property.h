// Properties as C data descriptors: reading through an instance calls a C++ getter;
// reading through the class answers the descriptor; assignment calls the setter or
// fails with Python's own text for a property without one. The descriptor type is a
// subclass of the built-in `property` (isinstance(value, property) holds).
#pragma once

#include "core.h"

namespace orv {

// RawGetter (a new reference or null with the error set) comes from core.h.
using RawSetter = int (*)(PyObject* self, PyObject* value, void* closure);  // value null: delete

using Getter = nb::object (*)(PyObject* self);
using Setter = void (*)(PyObject* self, nb::handle value);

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
nb::object make_property(const char* name, RawGetter get, RawSetter set, void* closure, const char* doc);

// Whether `obj` is a native property made with this getter and closure.
bool is_native_property(PyObject* obj, RawGetter get, void* closure);
// Whether `self.<name>` reads that property: the class attribute is it, and type(self)
// reads attributes the ordinary way.
bool is_native_property_of(PyObject* self, PyObject* name, RawGetter get, void* closure);

// `self.<name>` as a method written in Python reads it, going straight to the getter
// while the class attribute is still the native property made from it: a subclass
// that overrides the property, or a patch of the class, is honoured. New reference, or
// null with the error set.
PyObject* read_attr(PyObject* self, PyObject* name, RawGetter own, void* closure = nullptr);

// The same for a property registered with `.property<G>()`; throws on error.
// Whether `self.<name>` is the native property made with `get` and `closure`, for
// type(self) as it is now (a class memo per call site).
bool own_property(ClassMemo<bool>& memo, PyObject* self, PyObject* name, RawGetter get, void* closure);

template <Getter G>
inline nb::object read(PyObject* self, PyObject* name) {
  static ClassMemo<bool> memo;  // one per getter: a getter is one property
  static PyObject* memo_name = name;
  if (name == memo_name ? own_property(memo, self, name, &Adapt<G>::get, nullptr)
                        : is_native_property_of(self, name, &Adapt<G>::get, nullptr))
    return G(self);
  return steal(PyObject_GetAttr(self, name));
}
// ... and for one registered with `.property_raw(name, get, ..., closure)`.
inline nb::object read(PyObject* self, PyObject* name, RawGetter get, void* closure) {
  return steal(read_attr(self, name, get, closure));
}

}  // namespace orv
