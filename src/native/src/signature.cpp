/*
 * Holds a callable's parameters and matches the arguments of a Python call to them, one slot per
 * named parameter. The constructor sorts names and defaults into two parallel lists, positional
 * parameters first and keyword-only ones after, and the other methods rely on that order. bind
 * tries two short paths before the full walk over positionals, keywords and defaults, and hands a
 * failed match to the helpers that word the error. text_signature writes the same lists out as a
 * signature line.
 */
#include "orvana_native/signature.h"

#include <stdexcept>

namespace orv {

Signature::Signature(std::string qualname, const Params& params, bool has_self)
    : qualname_(std::move(qualname)), has_self_(has_self) {
  // Named positional parameters first, then keyword-only ones.
  std::vector<const Arg*> kwonly;
  bool after_varargs = false;
  for (const Arg& a : params) {
    switch (a.kind) {
      case Arg::Kind::VarArgs:
        has_varargs_ = true;
        varargs_name_ = a.name;
        after_varargs = true;
        break;
      case Arg::Kind::VarKw:
        has_varkw_ = true;
        varkw_name_ = a.name;
        break;
      case Arg::Kind::KwOnly:
        kwonly.push_back(&a);
        break;
      case Arg::Kind::Positional:
        // A named parameter after *args can only be passed by keyword, so it joins the
        // keyword-only group and skips the default-order check below.
        if (after_varargs) {
          kwonly.push_back(&a);
          break;
        }
        // Parameters with defaults thus form the tail of the positional ones; missing() relies on
        // this when it stops at n_positional_ - n_pos_defaults_.
        if (!a.default_value && n_pos_defaults_)
          throw std::logic_error(qualname_ + ": non-default parameter follows default parameter");
        names_.push_back(nb::steal<nb::object>(intern(a.name)));
        defaults_.push_back(a.default_value);
        ++n_positional_;
        if (a.default_value) ++n_pos_defaults_;
        break;
    }
  }
  // Appended only now, so that an index below n_positional_ is a positional parameter and one from
  // there on is keyword-only.
  for (const Arg* a : kwonly) {
    names_.push_back(nb::steal<nb::object>(intern(a->name)));
    defaults_.push_back(a->default_value);
  }
  if (names_.size() > kMaxParams) throw std::logic_error(qualname_ + ": too many parameters");
  // Defaults do not matter here: equal sizes show that no keyword-only name was added.
  simple_ = !has_varargs_ && !has_varkw_ && names_.size() == static_cast<size_t>(n_positional_);
}

// Writes a line such as (self, a, b=1, *, c), with `first` in front when given. Returns false and
// leaves *out untouched when a default cannot be written as a literal.
bool Signature::text_signature(const char* first, std::string* out) const {
  static PyObject* const literal_eval = module_attr(ORV_STR("ast"), ORV_STR("literal_eval")).release().ptr();
  // A default is written as its text, which must read back as a literal: inspect takes
  // nothing else from the line.
  auto default_text = [&](PyObject* value) {
    nb::object text = steal(PyObject_Repr(value));
    PyObject* read_back = PyObject_CallOneArg(literal_eval, text.ptr());
    if (!read_back) {
      // A failed read-back is an answer, not an error: the repr of a plain object() does not
      // parse, so the exception is dropped and the null result makes add give up.
      PyErr_Clear();
      return nb::object();
    }
    Py_DECREF(read_back);
    return text;
  };
  std::vector<std::string> parts;
  if (first) parts.emplace_back(first);
  auto add = [&](size_t i) {
    std::string part = PyUnicode_AsUTF8(names_[i].ptr());
    if (PyObject* value = defaults_[i].ptr()) {
      nb::object text = default_text(value);
      if (!text) return false;
      part += "=" + utf8(text);
    }
    parts.push_back(std::move(part));
    return true;
  };
  for (size_t i = 0; i < static_cast<size_t>(n_positional_); ++i)
    if (!add(i)) return false;
  // A bare * is needed only when keyword-only parameters follow and no *args already marks the
  // boundary.
  if (has_varargs_) parts.push_back("*" + varargs_name_);
  else if (names_.size() > static_cast<size_t>(n_positional_)) parts.emplace_back("*");
  for (size_t i = static_cast<size_t>(n_positional_); i < names_.size(); ++i)
    if (!add(i)) return false;
  if (has_varkw_) parts.push_back("**" + varkw_name_);
  std::string text = "(";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  *out = text + ")";
  return true;
}

// Returns the slot of a keyword, or -1. The stored names are interned, so the pointer pass can
// settle a match without comparing text; the second pass catches equal strings that are separate
// objects.
Py_ssize_t Signature::find_keyword(PyObject* key) const {
  Py_ssize_t n = static_cast<Py_ssize_t>(names_.size());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (names_[i].ptr() == key) return i;
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyUnicode_Compare(names_[i].ptr(), key);
    if (eq == 0) return i;
  }
  return -1;
}

// The texts below are the interpreter's own (Python/ceval.c), counting the instance
// among the positional parameters of a method.
void Signature::too_many_positional(Py_ssize_t given, PyObject** out) const {
  // For a method with (a, b=1) given 3 arguments, argcount is 3 and the range reads "from 2 to 3";
  // given becomes 4, as the instance counts there too.
  Py_ssize_t self = has_self_ ? 1 : 0;
  Py_ssize_t argcount = n_positional_ + self;
  Py_ssize_t kwonly_given = 0;
  for (size_t i = static_cast<size_t>(n_positional_); i < names_.size(); ++i)
    if (out[i]) ++kwonly_given;
  std::string sig;
  bool plural;
  if (n_pos_defaults_) {
    plural = true;
    sig = "from " + std::to_string(argcount - n_pos_defaults_) + " to " + std::to_string(argcount);
  } else {
    plural = argcount != 1;
    sig = std::to_string(argcount);
  }
  given += self;
  std::string kwonly_sig;
  if (kwonly_given) {
    kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
  }
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", qualname_.c_str(),
               sig.c_str(), plural ? "s" : "", given, kwonly_sig.c_str(),
               given == 1 && !kwonly_given ? "was" : "were");
}

// bind calls this only after it has seen an empty slot in the chosen group, so at least one name
// is collected; the last branch below depends on that.
void Signature::missing(PyObject** out, bool positional) const {
  size_t start = positional ? 0 : static_cast<size_t>(n_positional_);
  size_t end = positional ? static_cast<size_t>(n_positional_ - n_pos_defaults_) : names_.size();
  std::vector<std::string> names;
  for (size_t i = start; i < end; ++i) {
    if (out[i] || (!positional && defaults_[i])) continue;
    names.push_back("'" + std::string(PyUnicode_AsUTF8(names_[i].ptr())) + "'");
  }
  std::string list;
  size_t len = names.size();
  if (len == 1) {
    list = names[0];
  } else if (len == 2) {
    list = names[0] + " and " + names[1];
  } else {
    // The loop writes all but the last two names, so three come out as 'a', 'b', and 'c'.
    for (size_t i = 0; i + 2 < len; ++i) list += (i ? ", " : "") + names[i];
    list += ", " + names[len - 2] + ", and " + names[len - 1];
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %i required %s argument%s: %s", qualname_.c_str(),
               static_cast<int>(len), positional ? "positional" : "keyword-only", len == 1 ? "" : "s",
               list.c_str());
}

// Fills out with borrowed references from args or defaults_, so both must outlive its use. On the
// full walk *extra_args and *extra_kw receive new references, which the caller owns on success; on
// failure they are released and a Python error is set.
bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                     PyObject** extra_args, PyObject** extra_kw) const {
  const size_t n = names_.size();
  if (takes_as_is(nargs, kwnames)) {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  if (takes_leading(nargs, kwnames)) {
    bind_leading(args, nargs, out);
    return true;
  }
  // Null marks a slot as unfilled; the duplicate check and the default step both read it.
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  if (extra_args) *extra_args = nullptr;
  if (extra_kw) *extra_kw = nullptr;

  auto fail = [&]() {
    if (extra_args) Py_CLEAR(*extra_args);
    if (extra_kw) Py_CLEAR(*extra_kw);
    return false;
  };

  // Positional arguments.
  Py_ssize_t taken = std::min(nargs, n_positional_);
  for (Py_ssize_t i = 0; i < taken; ++i) out[i] = args[i];
  if (has_varargs_) {
    *extra_args = PyTuple_New(nargs - taken);
    if (!*extra_args) return fail();
    for (Py_ssize_t i = taken; i < nargs; ++i) {
      // PyTuple_SET_ITEM steals a reference, while args only lends its own.
      Py_INCREF(args[i]);
      PyTuple_SET_ITEM(*extra_args, i - taken, args[i]);
    }
  }

  if (has_varkw_) {
    *extra_kw = PyDict_New();
    if (!*extra_kw) return fail();
  }

  // Keyword arguments.
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // Keyword values follow the positional ones in args, in the order of kwnames.
      PyObject* value = args[nargs + k];
      Py_ssize_t i = find_keyword(key);
      if (i < 0) {
        if (has_varkw_) {
          if (PyDict_SetItem(*extra_kw, key, value) < 0) return fail();
          continue;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname_.c_str(), key);
        return fail();
      }
      // The slot was already filled, as in f(1, a=2) where a is the first parameter.
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname_.c_str(), key);
        return fail();
      }
      out[i] = value;
    }
  }

  // Checked after the keywords so that the message can count the keyword-only arguments in out; an
  // unknown or repeated keyword is therefore reported first.
  if (nargs > n_positional_ && !has_varargs_) {
    too_many_positional(nargs, out);
    return fail();
  }

  // Defaults, and what is still missing.
  bool missing_pos = false, missing_kw = false;
  for (size_t i = 0; i < n; ++i) {
    if (out[i]) continue;
    if (defaults_[i]) {
      out[i] = defaults_[i].ptr();
    } else if (static_cast<Py_ssize_t>(i) < n_positional_) {
      missing_pos = true;
    } else {
      missing_kw = true;
    }
  }
  // Missing positional parameters win: keyword-only ones are named only when no positional one is
  // missing.
  if (missing_pos || missing_kw) {
    missing(out, missing_pos);
    return fail();
  }
  return true;
}

}  // namespace orv
