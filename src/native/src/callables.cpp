/*
 * Makes C++ bodies callable from Python and speeds up common ways of calling. A call to a native
 * function enters native_vectorcall, which hands everything to a raw function or has the signature
 * bind the arguments into a Call for the body. Alongside are method definitions with signature
 * lines, a lazy iterator that applies a C++ step to each item, and keyword forwarding without a
 * dictionary. The last helpers tell whether a type still uses a given native method and whether an
 * instance hides it. Python failures are passed on as a null or -1 result, or thrown as C++
 * exceptions by the functions that make objects.
 */
#include "orvana_native/callables.h"

#include <cstddef>
#include <cstring>

namespace orv {

// Binds the arguments into an array on this stack frame and runs the body on it, so a body must
// not keep the bound pointer after it returns. Extra positional and keyword arguments are
// collected only if the signature declares them; the Call owns them and releases them when the
// body is done.
PyObject* invoke(const Signature& sig, Body body, PyObject* self, PyTypeObject* cls, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, PyObject* fn) {
  PyObject* bound[Signature::kMaxParams];
  PyObject* extra_args = nullptr;
  PyObject* extra_kw = nullptr;
  if (!sig.bind(args, nargs, kwnames, bound, sig.has_varargs() ? &extra_args : nullptr,
                sig.has_varkw() ? &extra_kw : nullptr))
    return nullptr;
  Call c{self, cls, bound, nb::steal<nb::object>(extra_args),
         nb::steal<nb::object>(extra_kw), fn};
  return guarded([&] { return body(c); });
}

const Signature* register_signature(const Signature** slot, const std::string& qualname, const Params& params,
                                    bool has_self) {
  // The slot belongs to one body. Registering it again under the same qualified name returns the
  // first signature without comparing the parameters; with "A.f" already there, "B.f" throws.
  if (*slot) {
    if ((*slot)->qualname() == qualname) return *slot;
    throw std::logic_error("one C++ body registered as both " + (*slot)->qualname() + " and " + qualname);
  }
  *slot = new Signature(qualname, params, has_self);  // lives as long as the process
  return *slot;
}

int descr_delete_fallback(PyObject* self, PyObject* obj) {
  // What the interpreter's own slot does for `del instance.attr`: call __delete__.
  PyObject* name = ORV_STR("__delete__");
  // Looked up on the type, as special methods are, so the result is unbound and self is passed as
  // the first argument.
  PyObject* method = type_lookup(Py_TYPE(self), name);
  if (!method) {
    PyErr_SetObject(PyExc_AttributeError, name);
    return -1;
  }
  PyObject* argv[2] = {self, obj};
  PyObject* result = PyObject_Vectorcall(method, argv, 2, nullptr);
  if (!result) return -1;
  Py_DECREF(result);
  return 0;
}

// Builds a definition whose strings are copies, so the caller's name and doc need not outlive the
// call. With neither a doc nor a signature line, the doc stays null.
PyMethodDef* make_method_def(const char* name, PyCFunction fn, int flags, const char* doc, const Signature* sig,
                             const char* first) {
  std::string text = doc ? doc : "";
  const std::string head = std::string(name) + "(";
  // A doc that already starts with "name(" and has the ")\n--\n\n" separator brings its own
  // signature line and is kept as it is.
  const bool has_line = text.compare(0, head.size(), head) == 0 && text.find(")\n--\n\n") != std::string::npos;
  std::string line;
  // For name "add", line "($self, x)" and doc "Adds." the text becomes "add($self,
  // x)\n--\n\nAdds.", the form from which the interpreter splits off __text_signature__.
  if (sig && !has_line && sig->text_signature(first, &line)) text = name + line + "\n--\n\n" + text;
  else if (!doc) return new PyMethodDef{strdup(name), fn, flags, nullptr};
  return new PyMethodDef{strdup(name), fn, flags, strdup(text.c_str())};
}

// ---- native function objects --------------------------------------------------------------

namespace {

PyObject* native_vectorcall(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<NativeFunction*>(fn);
  // Tested first, because a raw function has neither signature nor body. It gets the untouched
  // nargsf, flag bit included.
  if (self->raw) return self->raw(fn, args, nargsf, kwnames);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!self->has_self) {
    if (self->sig->takes_as_is(nargs, kwnames)) {  // the argument vector is the bound vector
      Call c{nullptr, self->owner, args, nb::object(), nb::object(), fn};
      return guarded([&] { return self->body(c); });
    }
    return invoke(*self->sig, self->body, nullptr, self->owner, args, nargs, kwnames, fn);
  }
  // self has to be positional: f(self=x) arrives with nargs 0 and ends here.
  if (nargs == 0) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'self'",
                 self->sig->qualname().c_str());
    return nullptr;
  }
  // Moving the vector by one keeps the keyword values in place. For [self, a, b, k] with one
  // keyword, nargs goes from 3 to 2 and k is still right after the positional arguments.
  return invoke(*self->sig, self->body, args[0], self->owner, args + 1, nargs - 1, kwnames, fn);
}

// Read from the class, the function returns itself; read from an instance, it gives a bound
// method. An obj of None counts as a read from the class.
PyObject* native_descr_get(PyObject* fn, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(fn);
    return fn;
  }
  return PyMethod_New(fn, obj);
}

// owner is not visited because it is held without a reference; reporting it would upset the
// collector's counts.
int native_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<NativeFunction*>(o);
  Py_VISIT(self->dict);
  Py_VISIT(self->state);
  return 0;
}

int native_clear(PyObject* o) {
  auto* self = reinterpret_cast<NativeFunction*>(o);
  Py_CLEAR(self->dict);
  Py_CLEAR(self->state);
  return 0;
}

void native_dealloc(PyObject* o) {
  auto* self = reinterpret_cast<NativeFunction*>(o);
  // Untracked first, so that the collector cannot reach the object while its fields are being
  // cleared.
  PyObject_GC_UnTrack(o);
  if (self->weakrefs) PyObject_ClearWeakRefs(o);
  native_clear(o);
  // Owned when make_function set it, null for a raw function. text_sig is borrowed and therefore
  // not freed.
  delete self->sig;
  Py_TYPE(o)->tp_free(o);
}

PyObject* native_repr(PyObject* o) {
  auto* self = reinterpret_cast<NativeFunction*>(o);
  // Read from the dictionary, so a changed __qualname__ shows. The dictionary is null once
  // native_clear has run.
  PyObject* qualname = self->dict ? PyDict_GetItemString(self->dict, "__qualname__") : nullptr;
  if (qualname) return PyUnicode_FromFormat("<function %S at %p>", qualname, o);
  return PyUnicode_FromFormat("<function at %p>", o);
}

// The signature line inspect reads from a builtin: the parameters as the Python form of
// the function has them (None for a raw body, which takes whatever it is given).
PyObject* native_text_signature(PyObject* o, void*) {
  auto* self = reinterpret_cast<NativeFunction*>(o);
  if (self->text_sig) return PyUnicode_FromString(self->text_sig);
  std::string text;
  // Plain "self" and not "$self": the function shows its first parameter as a Python function
  // would.
  if (!self->sig || !self->sig->text_signature(self->has_self ? "self" : nullptr, &text))
    Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyGetSetDef native_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__text_signature__", native_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject make_native_type() {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "orvana.native_function";
  t.tp_basicsize = sizeof(NativeFunction);
  // The method descriptor flag lets the interpreter call obj.f(x) with obj put in front of the
  // arguments, without making a bound method first.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_descr_get = native_descr_get;
  // With this offset the generic attribute read finds __name__, __doc__ and the like in the
  // dictionary that new_native fills.
  t.tp_dictoffset = offsetof(NativeFunction, dict);
  t.tp_weaklistoffset = offsetof(NativeFunction, weakrefs);
  t.tp_getset = native_getset;
  t.tp_traverse = native_traverse;
  t.tp_clear = native_clear;
  t.tp_dealloc = native_dealloc;
  t.tp_repr = native_repr;
  return t;
}

PyTypeObject g_native_type = make_native_type();

// Returns a new reference as a bare pointer, which the caller must wrap before anything can throw.
// It reads the module name, so set_module has to have run.
NativeFunction* new_native(const char* name, const std::string& qualname, const char* doc) {
  PyTypeObject* type = native_function_type();
  auto* fn = PyObject_GC_New(NativeFunction, type);
  if (!fn) throw_error();
  // The allocation leaves the fields unset. Each gets a value before the holder takes over, since
  // a failure below runs native_dealloc on the object.
  fn->vectorcall = native_vectorcall;
  fn->dict = nullptr;
  fn->weakrefs = nullptr;
  fn->state = nullptr;
  fn->raw = nullptr;
  fn->body = nullptr;
  fn->sig = nullptr;
  fn->text_sig = nullptr;
  fn->has_self = false;
  fn->owner = nullptr;
  nb::object holder = nb::steal<nb::object>(reinterpret_cast<PyObject*>(fn));
  fn->dict = check(PyDict_New());
  fn->state = check(PyTuple_New(0));
  // Tracked only once the fields are valid, because later allocations can start a collection that
  // traverses it.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(fn));
  nb::dict d = nb::borrow<nb::dict>(fn->dict);
  d["__name__"] = nb::str(name);
  d["__qualname__"] = str_of(qualname);
  d["__module__"] = str_of(module_name());
  d["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::object(nb::none());
  holder.release();
  return fn;
}

}  // namespace

PyTypeObject* native_function_type() {
  // The type is readied on first use, not during static initialization, when the interpreter may
  // not be running.
  if (!(g_native_type.tp_flags & Py_TPFLAGS_READY)) check(PyType_Ready(&g_native_type));
  return &g_native_type;
}

// An exact type test is enough: the type lacks the base type flag, so it cannot be subclassed.
bool is_native_function(PyObject* obj) { return Py_TYPE(obj) == &g_native_type; }

nb::object make_raw_function(const char* name, const std::string& qualname, RawCall raw, nb::tuple state,
                             const char* doc, const char* signature) {
  NativeFunction* fn = new_native(name, qualname, doc);
  nb::object result = nb::steal<nb::object>(reinterpret_cast<PyObject*>(fn));
  fn->raw = raw;
  // Kept as a pointer, so the signature text must outlive the function; a string literal does.
  fn->text_sig = signature;
  // Replaces the empty tuple from new_native; the added reference belongs to the function.
  Py_SETREF(fn->state, state.inc_ref().ptr());
  return result;
}

nb::object make_function(const char* name, const std::string& qualname, const Params& params, Body body,
                         bool has_self, const char* doc, nb::tuple state) {
  NativeFunction* fn = new_native(name, qualname, doc);
  nb::object result = nb::steal<nb::object>(reinterpret_cast<PyObject*>(fn));
  // Owned by this function object and deleted with it, unlike those from register_signature. If
  // the constructor throws, result frees the function while sig is still null.
  fn->sig = new Signature(qualname, params, has_self);
  fn->body = body;
  fn->has_self = has_self;
  Py_SETREF(fn->state, state.inc_ref().ptr());
  return result;
}

// Does nothing for other objects. The class is stored without a reference and reaches each body as
// the second field of its Call.
void set_owner(PyObject* fn, PyTypeObject* owner) {
  if (is_native_function(fn)) reinterpret_cast<NativeFunction*>(fn)->owner = owner;
}

// ---- lazy iteration -----------------------------------------------------------------------

namespace {

struct MapIterator {
  PyObject_HEAD
  PyObject* source;  // the source iterator; null once finished
  PyObject* state;
  Step step;
};

// A null result with no error set means the end, by the iterator protocol; an error from the
// source or the step is left set for the caller. If the step fails on the second of five items,
// the other three are never read and later calls just report the end.
PyObject* map_iter_next(PyObject* o) {
  auto* self = reinterpret_cast<MapIterator*>(o);
  if (!self->source) return nullptr;
  PyObject* item = PyIter_Next(self->source);
  PyObject* result = item ? self->step(self->state, item) : nullptr;
  Py_XDECREF(item);
  if (!result) Py_CLEAR(self->source);  // exhausted or failed: finished for good
  return result;
}

int map_iter_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<MapIterator*>(o);
  Py_VISIT(self->source);
  Py_VISIT(self->state);
  return 0;
}

int map_iter_clear(PyObject* o) {
  auto* self = reinterpret_cast<MapIterator*>(o);
  Py_CLEAR(self->source);
  Py_CLEAR(self->state);
  return 0;
}

void map_iter_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  map_iter_clear(o);
  Py_TYPE(o)->tp_free(o);
}

PyTypeObject make_map_iterator_type() {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "orvana.native_generator";
  t.tp_basicsize = sizeof(MapIterator);
  // Instances come only from map_iterator; one made from Python would have no source or step.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = map_iter_next;
  t.tp_traverse = map_iter_traverse;
  t.tp_clear = map_iter_clear;
  t.tp_dealloc = map_iter_dealloc;
  return t;
}

PyTypeObject g_map_iterator_type = make_map_iterator_type();

}  // namespace

nb::object map_iterator(nb::handle source, Step step, nb::handle state) {
  if (!(g_map_iterator_type.tp_flags & Py_TPFLAGS_READY)) check(PyType_Ready(&g_map_iterator_type));
  // Done at once and not at the first item, so a source that cannot be iterated fails here. The
  // holder frees the iterator if the allocation below throws.
  nb::object iterator = steal(PyObject_GetIter(source.ptr()));
  auto* self = PyObject_GC_New(MapIterator, &g_map_iterator_type);
  if (!self) throw_error();
  self->source = iterator.release().ptr();
  self->state = Py_NewRef(state.ptr());
  self->step = step;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
  return nb::steal<nb::object>(reinterpret_cast<PyObject*>(self));
}

// ---- forwarding ---------------------------------------------------------------------------

PyObject* forward_with_keyword(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                               PyObject* key_names, PyObject* value) {
  // Calls callable with the given arguments plus one keyword, whose name is the first item of the
  // tuple key_names. If the caller already passed that keyword, value takes its place.
  PyObject* key = PyTuple_GET_ITEM(key_names, 0);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Py_ssize_t existing = -1;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    // Interned names usually match by address; comparing the text covers equal names that are
    // different objects.
    if (name == key || PyUnicode_Compare(name, key) == 0) {
      existing = k;
      break;
    }
  }
  // With 2 positional arguments and keywords a and b, adding c gives 5, while replacing b leaves
  // 4.
  Py_ssize_t total = nargs + (existing >= 0 ? nkw : nkw + 1);
  // One slot in front for PY_VECTORCALL_ARGUMENTS_OFFSET; small calls stay on the stack.
  PyObject* small[16];
  std::vector<PyObject*> large;
  PyObject** argv = small;
  // A total of 15 still fits with the front slot; 16 needs the vector.
  if (total + 1 > 16) {
    large.resize(static_cast<size_t>(total + 1));
    argv = large.data();
  }
  // Only pointers are copied. The caller's references keep the arguments alive during the call,
  // and argv[0] stays free for the callee to borrow.
  std::copy(args, args + nargs + nkw, argv + 1);
  nb::object names;
  if (existing >= 0) {
    argv[1 + nargs + existing] = value;
    names = borrow(kwnames);
  } else {
    argv[1 + nargs + nkw] = value;
    if (nkw == 0) {
      // The one-name tuple serves as the keyword names itself, so the common case allocates
      // nothing.
      names = borrow(key_names);
    } else {
      names = steal(PyTuple_New(nkw + 1));
      for (Py_ssize_t k = 0; k < nkw; ++k)
        PyTuple_SET_ITEM(names.ptr(), k, Py_NewRef(PyTuple_GET_ITEM(kwnames, k)));
      PyTuple_SET_ITEM(names.ptr(), nkw, Py_NewRef(key));
    }
  }
  return PyObject_Vectorcall(callable, argv + 1, static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             names.ptr());
}

// Notes whether a lookup of name on type still ends at the C function entry, so that a caller can
// skip the attribute lookup. The answer is stored under the version tag read before the lookup.
void refresh_own(OwnMemo& memo, PyTypeObject* type, PyObject* name, PyCFunction entry) {
  unsigned int tag = version_tag(type);
  PyObject* found = type_lookup(type, name);
  // A Python override, a class method or another C function under the same name makes this false,
  // and so does a type with its own way of reading attributes.
  memo.own = found && Py_IS_TYPE(found, &PyMethodDescr_Type) &&
             reinterpret_cast<PyMethodDescrObject*>(found)->d_method->ml_meth == entry &&
             reads_generically(type);
  // Method descriptors give way to an instance attribute of the same name, so where instances can
  // have a dictionary the type alone does not settle the answer; instance_has can.
  memo.instance_may_override = type->tp_dictoffset != 0;
  if (memo.name != name) {
    // The memo holds the name, so its address cannot be reused by another string while it is
    // compared by pointer.
    Py_XINCREF(name);
    Py_XSETREF(memo.name, name);
  }
  memo.guard.keep(type, tag);
}

bool instance_has(PyObject* self, PyObject* name) {
  PyObject* dict = detail::made_dict(self);
  if (!dict) {
    // No dictionary made: what the instance has is among its inline attributes, if any
    // (asking for the dictionary would make one, and slow the interpreter's own reads).
    Py_ssize_t index = detail::inline_index(Py_TYPE(self), name);
    // A negative index means the name is not among the keys the class's instances share, so no
    // inline value can exist for it.
    PyObject** values = index >= 0 ? detail::inline_values(self, index) : nullptr;
    return values && values[index];
  }
  return PyDict_GET_SIZE(dict) != 0 && PyDict_GetItemWithError(dict, name) != nullptr;  // a text key: absent is the only null
}

}  // namespace orv
