// The one argument binder: parameter names, defaults, positional or keyword passing, and
// the interpreter's own TypeError texts for a wrong call.
#pragma once

#include "core.h"

#include <string>
#include <vector>

namespace orv {

// One parameter of a signature. Plain names convert implicitly:
//   {"instrument", "data", arg("dt") = nb::none(), varargs("args"), varkw("kwargs")}
struct Arg {
  enum class Kind { Positional, VarArgs, KwOnly, VarKw };

  Arg(const char* name) : name(name) {}  // NOLINT: implicit on purpose
  Arg(const char* name, Kind kind) : name(name), kind(kind) {}

  // Give the parameter a default. The default is one object for the life of the
  // function, as in Python: a mutable default is shared by every call.
  Arg operator=(nb::object value) const {
    Arg copy = *this;
    copy.default_value = std::move(value);
    return copy;
  }
  Arg operator=(PyObject* value) const { return *this = nb::borrow<nb::object>(value); }

  const char* name;
  Kind kind = Kind::Positional;
  nb::object default_value;  // empty: required
};

inline Arg arg(const char* name) { return Arg(name); }
inline Arg kwonly(const char* name) { return Arg(name, Arg::Kind::KwOnly); }
inline Arg varargs(const char* name = "args") { return Arg(name, Arg::Kind::VarArgs); }
inline Arg varkw(const char* name = "kwargs") { return Arg(name, Arg::Kind::VarKw); }

using Params = std::vector<Arg>;

// A compiled signature. Bound values come out in declaration order of the named
// parameters (positional ones, then keyword-only ones); *args and **kwargs come out
// separately.
class Signature {
 public:
  // `qualname` names the function in error texts ("BarObject.__init__"); `has_self`
  // makes the counts in those texts include the instance, as Python's do.
  Signature(std::string qualname, const Params& params, bool has_self);

  size_t size() const { return names_.size(); }
  const std::string& qualname() const { return qualname_; }
  bool has_varargs() const { return has_varargs_; }
  // A call that passes exactly the named parameters, by position, needs no binding: the
  // argument vector is the bound vector.
  bool takes_as_is(Py_ssize_t nargs, PyObject* kwnames) const {
    return !kwnames && nargs == n_positional_ && simple_;
  }
  bool has_varkw() const { return has_varkw_; }
  // A call that passes the first named parameters by position and leaves every later
  // one to its default: nothing can be missing, repeated or left over.
  bool takes_leading(Py_ssize_t nargs, PyObject* kwnames) const {
    return !kwnames && simple_ && nargs < n_positional_ && nargs >= n_positional_ - n_pos_defaults_;
  }
  // Binds such a call: `out` receives size() borrowed references.
  void bind_leading(PyObject* const* args, Py_ssize_t nargs, PyObject** out) const {
    const nb::object* defaults = defaults_.data();
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    for (Py_ssize_t i = nargs; i < n_positional_; ++i) out[i] = defaults[i].ptr();
  }

  // Binds a vectorcall argument vector. `out` receives size() borrowed references;
  // `extra_args` / `extra_kw` receive a new tuple / dict when the signature has *args /
  // **kwargs.
  // Returns false with a TypeError set on a wrong call.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
            PyObject** extra_args, PyObject** extra_kw) const;

  // The signature line the interpreter reads from a builtin's doc ("(a, b=0, *, c)";
  // `first` is "$self" or "$cls" for a method bound to its instance or class). False
  // when a default has no literal text, which that line cannot carry.
  bool text_signature(const char* first, std::string* out) const;

  static constexpr size_t kMaxParams = 24;

 private:
  Py_ssize_t find_keyword(PyObject* key) const;
  void too_many_positional(Py_ssize_t given, PyObject** out) const;
  void missing(PyObject** out, bool positional) const;

  std::string qualname_;
  std::vector<nb::object> names_;     // interned
  std::vector<nb::object> defaults_;  // empty entry: required
  Py_ssize_t n_positional_ = 0;       // named positional-or-keyword parameters
  Py_ssize_t n_pos_defaults_ = 0;
  bool has_varargs_ = false;
  bool has_varkw_ = false;
  bool has_self_ = false;
  std::string varargs_name_;
  std::string varkw_name_;
  bool simple_ = false;  // named positional parameters only
};

}  // namespace orv
