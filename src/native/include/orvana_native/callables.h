// C++ bodies reached through CPython's fast call path.
//
// A body is `py::object body(orv::Call& c)`: `c.self` is the instance (the class for a
// class method, the module for a module function, null for a static method), `c.cls`
// the class the method was defined on, and `c[i]` the bound parameters. Bodies may
// throw (pybind11 errors or C++ exceptions); the entry points translate.
#pragma once

#include "signature.h"

namespace orv {

struct Call {
  PyObject* self;
  PyTypeObject* cls;      // defining class; null for module functions
  PyObject* const* argv;  // bound named parameters, borrowed, never null
  py::object varargs;     // tuple, when the signature has *args
  py::object varkw;       // dict, when the signature has **kwargs
  PyObject* fn = nullptr; // the native function object called, if any (see fn_state)

  PyObject* operator[](size_t i) const { return argv[i]; }
  py::handle arg(size_t i) const { return argv[i]; }
  bool is_none(size_t i) const { return argv[i] == Py_None; }
};

using Body = py::object (*)(Call&);

// Binds and runs `body`; the shared part of every entry point.
PyObject* invoke(const Signature& sig, Body body, PyObject* self, PyTypeObject* cls, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, PyObject* fn = nullptr) noexcept;

// Per-body entry points with CPython's fast-call signatures. A PyMethodDef carries no
// data of its own, so each body's signature lives in a slot of its own, filled when
// the body is registered.
template <Body F>
struct Entry {
  static inline const Signature* sig = nullptr;

  // METH_METHOD | METH_FASTCALL | METH_KEYWORDS: methods, class and static methods
  static PyObject* method(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
    return invoke(*sig, F, self, cls, args, PyVectorcall_NARGS(nargsf), kwnames);
  }
  // METH_FASTCALL | METH_KEYWORDS: module functions
  static PyObject* function(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return invoke(*sig, F, module, nullptr, args, nargs, kwnames);
  }
};

// Fills a body's signature slot (once: registering one body under two different
// signatures is a programming error) and returns it.
const Signature* register_signature(const Signature** slot, const std::string& qualname, const Params& params,
                                    bool has_self);

// A PyMethodDef that lives as long as the process.
PyMethodDef* make_method_def(const char* name, PyCFunction fn, int flags, const char* doc);

// ---- module functions ---------------------------------------------------------------
// Adds `name` to the module: a builtin function taking the given parameters.
template <Body F>
py::object def_function(py::module_& m, const char* name, const Params& params, const char* doc = nullptr) {
  register_signature(&Entry<F>::sig, name, params, false);
  PyMethodDef* def =
      make_method_def(name, reinterpret_cast<PyCFunction>(Entry<F>::function), METH_FASTCALL | METH_KEYWORDS, doc);
  py::object fn = steal(PyCFunction_NewEx(def, m.ptr(), py::str(module_name()).ptr()));
  m.attr(name) = fn;
  return fn;
}

// ---- native function objects ----------------------------------------------------------
// A callable that behaves like a Python function: it binds as a method when stored on a
// class, has `__name__`, `__qualname__`, `__module__`, `__doc__` and an attribute
// dictionary (so functools.wraps works on it and with it), and calls C++ through
// vectorcall. Decorator wrappers and decorated methods are made of these.

// A raw body sees the vectorcall arguments as they come.
using RawCall = PyObject* (*)(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames);

struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* state;       // tuple of captured objects
  RawCall raw;           // raw body, or
  Body body;             // a body bound through `sig`
  Signature* sig;        // owned
  bool has_self;         // the first argument is the instance
  PyTypeObject* owner;   // defining class, once known (borrowed: the class holds us)
};

PyTypeObject* native_function_type();
bool is_native_function(PyObject* obj);

// A function whose raw body reads captured objects back with fn_state().
py::object make_raw_function(const char* name, const std::string& qualname, RawCall raw,
                             py::tuple state = py::tuple(), const char* doc = nullptr);
inline PyObject* fn_state(PyObject* fn, Py_ssize_t i) {
  return PyTuple_GET_ITEM(reinterpret_cast<NativeFunction*>(fn)->state, i);
}

// A function whose body is bound through a signature. With `has_self` the first
// argument is the instance (as for a plain Python method written in a class body); it
// reaches the body as `c.self`, and `params` lists the parameters after it.
py::object make_function(const char* name, const std::string& qualname, const Params& params, Body body,
                         bool has_self, const char* doc = nullptr, py::tuple state = py::tuple());

// Records the class a native function was defined on (what `c.cls` gives its body).
void set_owner(PyObject* fn, PyTypeObject* owner);

// ---- calling out with the caller's own arguments ---------------------------------------
// Call `callable(*args, **kw)` from a vectorcall argument vector, adding (or replacing)
// one keyword. Used by wrappers that pass their arguments through.
PyObject* forward_with_keyword(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                               PyObject* key, PyObject* value);

}  // namespace orv
