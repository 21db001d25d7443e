// C++ bodies reached through CPython's fast call path.
//
// A body is `nb::object body(orv::Call& c)`: `c.self` is the instance (the class for a
// class method, the module for a module function, null for a static method), `c.cls`
// the class the method was defined on, and `c[i]` the bound parameters. Bodies may
// throw (nanobind's python_error or C++ exceptions); the entry points translate.
#pragma once

#include "signature.h"

#include <cstring>

namespace orv {

struct Call {
  PyObject* self;
  PyTypeObject* cls;      // defining class; null for module functions
  PyObject* const* argv;  // bound named parameters, borrowed, never null
  nb::object varargs;     // tuple, when the signature has *args
  nb::object varkw;       // dict, when the signature has **kwargs
  PyObject* fn = nullptr; // the native function object called, if any (see fn_state)

  PyObject* operator[](size_t i) const { return argv[i]; }
  nb::handle arg(size_t i) const { return argv[i]; }
  bool is_none(size_t i) const { return argv[i] == Py_None; }
};

using Body = nb::object (*)(Call&);

// Binds and runs `body`; the shared part of every entry point.
PyObject* invoke(const Signature& sig, Body body, PyObject* self, PyTypeObject* cls, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, PyObject* fn = nullptr);

// Per-body entry points with CPython's fast-call signature (METH_FASTCALL |
// METH_KEYWORDS: the flags the interpreter's specialised call path takes). A
// PyMethodDef carries no data of its own, so each body's signature and defining class
// live in slots of their own, filled when the body is registered; a body therefore
// belongs to one function or class.
template <Body F>
struct Entry {
  static inline const Signature* sig = nullptr;
  static inline PyTypeObject* cls = nullptr;

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (sig->takes_as_is(nargs, kwnames)) {  // the argument vector is the bound vector
      Call c{self, cls, args, nb::object(), nb::object()};
      return guarded([&] { return F(c); });
    }
    if (sig->takes_leading(nargs, kwnames)) {  // the leading parameters, the defaults after them
      PyObject* bound[Signature::kMaxParams];
      sig->bind_leading(args, nargs, bound);
      Call c{self, cls, bound, nb::object(), nb::object()};
      return guarded([&] { return F(c); });
    }
    return invoke(*sig, F, self, cls, args, nargs, kwnames);
  }
};

// `self.<name>(*args)` as a method written in Python calls another method of its class:
// straight to the body F while the class attribute is still the method made from F (a
// subclass's override or a patch of the class is called through the attribute as
// usual). Pass every parameter of F, defaults included. Throws on error.
// Whether `self.<name>` is still the method made from F (no override, no patch of the class,
// no attribute of that name on the instance itself).
struct OwnMemo {
  TypeGuard guard;
  PyObject* name = nullptr;
  bool own = false;
  bool instance_may_override = false;
};
// Works out, for type(self), whether its `name` is the method whose C entry is `entry`.
void refresh_own(OwnMemo& memo, PyTypeObject* type, PyObject* name, PyCFunction entry);
// Whether the instance's own attribute dictionary holds `name`.
bool instance_has(PyObject* self, PyObject* name);

inline bool is_own(OwnMemo& memo, PyObject* self, PyObject* name, PyCFunction entry) {
  PyTypeObject* type = Py_TYPE(self);
  if (memo.name != name || !memo.guard.holds(type)) refresh_own(memo, type, name, entry);
  return memo.own && !(memo.instance_may_override && instance_has(self, name));
}

template <Body F>
bool is_own(PyObject* self, PyObject* name) {
  static OwnMemo memo;  // one per body: a body is one method
  return is_own(memo, self, name, reinterpret_cast<PyCFunction>(Entry<F>::call));
}

template <Body F, class... A>
nb::object call_own(PyObject* self, PyObject* name, A... args) {
  if (is_own<F>(self, name)) {
    PyObject* argv[] = {static_cast<PyObject*>(args)..., nullptr};
    Call c{self, Entry<F>::cls, argv, nb::object(), nb::object()};
    return F(c);
  }
  PyObject* argv[] = {self, static_cast<PyObject*>(args)...};
  return steal(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Type slots wired straight to a method's body, skipping the interpreter's generic
// slot functions (which look the dunder up and call it with a packed argument list).
// Only the class the builder made gets them: a Python subclass gets the generic slot
// again, so overriding the dunder in a subclass works as usual.
int descr_delete_fallback(PyObject* self, PyObject* obj);

template <Body F>
struct FastSlot {
  static bool wanted(const char* name) {
    return !strcmp(name, "__get__") || !strcmp(name, "__set__") || !strcmp(name, "__getitem__");
  }
  static PyObject* run(PyObject* self, PyObject* const* argv, Py_ssize_t n) {
    if (Entry<F>::sig->takes_as_is(n, nullptr)) {
      Call c{self, Entry<F>::cls, argv, nb::object(), nb::object()};
      return guarded([&] { return F(c); });
    }
    return invoke(*Entry<F>::sig, F, self, Entry<F>::cls, argv, n, nullptr);
  }
  static PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    PyObject* argv[2] = {obj ? obj : Py_None, type ? type : Py_None};
    return run(self, argv, 2);
  }
  static int descr_set(PyObject* self, PyObject* obj, PyObject* value) {
    if (!value) return descr_delete_fallback(self, obj);
    PyObject* argv[2] = {obj, value};
    PyObject* result = run(self, argv, 2);
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
  }
  static PyObject* subscript(PyObject* self, PyObject* key) { return run(self, &key, 1); }
  static void install(PyTypeObject* type, const char* name) {
    if (!strcmp(name, "__get__")) type->tp_descr_get = descr_get;
    else if (!strcmp(name, "__set__")) type->tp_descr_set = descr_set;
    else if (!strcmp(name, "__getitem__") && type->tp_as_mapping) type->tp_as_mapping->mp_subscript = subscript;
  }
};

// Fills a body's signature slot (once: registering one body under two different
// signatures is a programming error) and returns it.
const Signature* register_signature(const Signature** slot, const std::string& qualname, const Params& params,
                                    bool has_self);

// A PyMethodDef that lives as long as the process. With `sig` its doc begins with the
// signature line the interpreter reads (so inspect.signature and help show the
// parameters, and __doc__ is `doc` as given), unless `doc` has one already.
PyMethodDef* make_method_def(const char* name, PyCFunction fn, int flags, const char* doc,
                             const Signature* sig = nullptr, const char* first = nullptr);

// ---- module functions ---------------------------------------------------------------
// Adds `name` to the module: a builtin function taking the given parameters.
template <Body F>
nb::object def_function(nb::module_& m, const char* name, const Params& params, const char* doc = nullptr) {
  register_signature(&Entry<F>::sig, name, params, false);
  PyMethodDef* def =
      make_method_def(name, reinterpret_cast<PyCFunction>(Entry<F>::call), METH_FASTCALL | METH_KEYWORDS, doc,
                      Entry<F>::sig);
  nb::object fn = steal(PyCFunction_NewEx(def, m.ptr(), str_of(module_name()).ptr()));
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
  const char* text_sig;  // a raw body's signature line, or null
  bool has_self;         // the first argument is the instance
  PyTypeObject* owner;   // defining class, once known (borrowed: the class holds us)
};

PyTypeObject* native_function_type();
bool is_native_function(PyObject* obj);

// A function whose raw body reads captured objects back with fn_state(). `signature` is
// the parameter list inspect shows for it ("(**kwargs)"; a literal, kept as given).
nb::object make_raw_function(const char* name, const std::string& qualname, RawCall raw,
                             nb::tuple state = nb::tuple(), const char* doc = nullptr,
                             const char* signature = nullptr);
inline PyObject* fn_state(PyObject* fn, Py_ssize_t i) {
  return PyTuple_GET_ITEM(reinterpret_cast<NativeFunction*>(fn)->state, i);
}

// A function whose body is bound through a signature. With `has_self` the first
// argument is the instance (as for a plain Python method written in a class body); it
// reaches the body as `c.self`, and `params` lists the parameters after it.
nb::object make_function(const char* name, const std::string& qualname, const Params& params, Body body,
                         bool has_self, const char* doc = nullptr, nb::tuple state = nb::tuple());

// Records the class a native function was defined on (what `c.cls` gives its body).
void set_owner(PyObject* fn, PyTypeObject* owner);

// ---- lazy iteration -----------------------------------------------------------------------
// What a generator function `for item in source: yield step(item)` gives: an iterator
// that runs `step(state, item)` for one item of `source` each time it is advanced. An
// error of `step` or of `source` ends the iteration with that error, and the iterator
// is finished afterwards, as a generator is. `step` answers a new reference, or null
// with the error set.
using Step = PyObject* (*)(PyObject* state, PyObject* item);
nb::object map_iterator(nb::handle source, Step step, nb::handle state);

// ---- calling out with the caller's own arguments ---------------------------------------
// Call `callable(*args, **kw)` from a vectorcall argument vector, adding (or replacing)
// one keyword. `key_names` is the 1-tuple (key,), kept by the caller (it is the keyword
// names of the common call that passes no keywords of its own). Used by wrappers that
// pass their arguments through.
PyObject* forward_with_keyword(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                               PyObject* key_names, PyObject* value);

}  // namespace orv
