#include "orvana_native/core.h"
#include "orvana_native/engine.h"

#include <structmember.h>

namespace orv {

namespace detail {
PyObject* g_module_dict = nullptr;
}

namespace {
PyObject* g_module = nullptr;  // this shared object's extension module (strong)
using detail::g_module_dict;

// Reads of module globals are cached per name while the module dictionary is unchanged,
// as the interpreter's own global reads are: a dictionary's version tag changes with
// every change of the dictionary. Each entry holds its name (so the address cannot be
// reused by another name) and borrows its value from the unchanged dictionary. A name
// keeps its entry: it sits at its hash place or one of the next few (a module reads a
// few dozen globals at most); a name finding them all taken is read uncached.
struct GlobalEntry {
  PyObject* name;
  uint64_t version;
  PyObject* value;
};
constexpr size_t kGlobalEntries = 256;  // a power of two
constexpr size_t kGlobalProbes = 8;
GlobalEntry g_globals[kGlobalEntries];

PyObject* module_global(PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(g_module_dict, name);
  if (!value) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error();
  }
  return value;
}
}

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw_error();
  return s;
}

void set_module(nb::module_ module) {
  Py_XDECREF(g_module);
  g_module = module.inc_ref().ptr();
  g_module_dict = PyModule_GetDict(g_module);
}

nb::module_ this_module() { return nb::borrow<nb::module_>(g_module); }

std::string module_name() { return utf8(this_module().attr("__name__")); }

std::string utf8(nb::handle obj) {
  nb::object text = steal(PyObject_Str(obj.ptr()));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw_error();
  return std::string(data, static_cast<size_t>(size));
}

nb::tuple tuple_of(const std::vector<nb::object>& items) {
  nb::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i)
    PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i].ptr()));
  return nb::borrow<nb::tuple>(t);
}

nb::object global(PyObject* name) {
  uint64_t version = dict_version(g_module_dict);
  size_t at = static_cast<size_t>((reinterpret_cast<uintptr_t>(name) >> 4) * 0x9E3779B97F4A7C15ull >> 56);
  for (size_t probe = 0; probe < kGlobalProbes; ++probe, at = (at + 1) % kGlobalEntries) {
    GlobalEntry& entry = g_globals[at];
    if (entry.name == name && entry.version == version) return borrow(entry.value);
    if (entry.name != name && entry.name) continue;
    PyObject* value = module_global(name);
    if (!entry.name) entry.name = Py_NewRef(name);
    entry.version = version;
    entry.value = value;
    return borrow(value);
  }
  return borrow(module_global(name));
}

PyObject* GlobalSite::refresh(PyObject* name) {
  uint64_t now = dict_version(g_module_dict);
  value = module_global(name);
  version = now;
  return value;
}

PyObject* MemberSite::refresh(PyObject* enumeration, PyObject* name) {
  uint64_t now = dict_version(g_module_dict);
  PyObject* fresh = PyObject_GetAttr(module_global(enumeration), name);
  if (!fresh) throw_error();
  Py_XSETREF(value, fresh);
  version = now;
  return value;
}

nb::object module_attr(PyObject* module_name, PyObject* name) {
  PyObject* module = PyImport_GetModule(module_name);
  if (!module) {
    if (PyErr_Occurred()) throw_error();
    module = PyImport_Import(module_name);
    if (!module) throw_error();
  }
  nb::object owner = steal(module);
  return getattr(owner.ptr(), name);
}

nb::object global(const char* name) {
  nb::object key = steal(PyUnicode_InternFromString(name));  // one entry per name, not per call
  return global(key.ptr());
}

void throw_error() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw nb::python_error();
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw_error();
}

void raise(nb::handle type, const std::string& message) { raise(type.ptr(), message); }

void raise_global(const char* type_name, const std::string& message) {
  nb::object type = global(type_name);
  raise(type.ptr(), message);
}

void reraise_handled() {
  PyObject* exc = PyErr_GetHandledException();  // new reference or null
  if (!exc || exc == Py_None) {
    Py_XDECREF(exc);
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
  throw_error();
}

nb::object take_error() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (!type) return nb::object();
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return nb::steal<nb::object>(value);
}

void restore_error(nb::object exc) {
  PyObject* value = exc.release().ptr();
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

void set_key_error(PyObject* key) {
  PyObject* exc = PyObject_CallOneArg(PyExc_KeyError, key);
  if (!exc) return;
  PyErr_SetObject(PyExc_KeyError, exc);
  Py_DECREF(exc);
}

PyObject* get_field(PyObject* obj, PyObject* key) {
  if (PyDict_CheckExact(obj)) {
    PyObject* value = PyDict_GetItemWithError(obj, key);
    return Py_XNewRef(value);
  }
  PyObject* value = PyObject_GetItem(obj, key);
  if (!value && (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError))) PyErr_Clear();
  return value;
}

nb::object get_item(PyObject* obj, PyObject* key) {
  if (PyDict_CheckExact(obj)) {
    PyObject* value = PyDict_GetItemWithError(obj, key);
    if (value) return borrow(value);
    if (!PyErr_Occurred()) set_key_error(key);
    throw_error();
  }
  return steal(PyObject_GetItem(obj, key));
}

nb::object get_or(PyObject* mapping, PyObject* key, PyObject* default_value) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (!value && PyErr_Occurred()) throw_error();
    return borrow(value ? value : default_value);
  }
  return call_method(mapping, ORV_STR("get"), key, default_value);
}

void set_item(PyObject* obj, PyObject* key, PyObject* value) {
  nb::object held = borrow(obj);
  check(PyObject_SetItem(held.ptr(), key, value));
}

void merge_keywords(PyObject* into, PyObject* more, PyObject* callable) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(more, &pos, &key, &value)) {
    if (check(PyDict_Contains(into, key))) {
      nb::object name = getattr(callable, ORV_STR("__qualname__"));
      PyObject* module = getattr_or_null(callable, ORV_STR("__module__"));
      nb::object held = module ? steal(module) : nb::none();
      std::string where = module && PyUnicode_Check(module) && utf8(held) != "builtins" ? utf8(held) + "." : "";
      raise(PyExc_TypeError, where + utf8(name) + "() got multiple values for keyword argument '" + utf8(key) + "'");
    }
    check(PyDict_SetItem(into, key, value));
  }
}

void set_error_from_current_exception() {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
      case nb::exception_type::import_error: type = PyExc_ImportError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      default: break;
    }
    PyErr_SetString(type, e.what());
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

PyObject* instance_dict(PyObject* self) {
  PyObject** slot = _PyObject_GetDictPtr(self);
  if (!slot) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no __dict__", Py_TYPE(self)->tp_name);
    throw_error();
  }
  if (!*slot) *slot = check(PyDict_New());
  return *slot;
}

PyObject* getattr_or_null(PyObject* obj, PyObject* name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject_GetOptionalAttr(obj, name, &value) < 0) throw_error();
#else
  if (_PyObject_LookupAttr(obj, name, &value) < 0) throw_error();
#endif
  return value;
}

// ---- class lookups behind the version tag -----------------------------------------------

LookupEntry g_lookups[kLookupEntries];

unsigned int version_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  if (!PyUnstable_Type_AssignVersionTag(type)) return 0;
  return type->tp_version_tag;
#else
  // 3.11 offers no call for it; its attribute cache gives a class a tag on the first
  // lookup of a cacheable name.
  if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) _PyType_Lookup(type, ORV_STR("__class__"));
  return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

PyObject* type_lookup_slow(PyTypeObject* type, PyObject* name) {
  unsigned int tag = version_tag(type);
  PyObject* found = _PyType_Lookup(type, name);
  if (tag != 0 && type->tp_version_tag == tag && PyUnicode_CheckExact(name)) {
    LookupEntry& e = g_lookups[lookup_index(type, name)];
    if (e.name != name) {
      PyObject* old = e.name;
      e.name = Py_NewRef(name);
      Py_XDECREF(old);
    }
    e.type = type;
    e.tag = tag;
    e.found = found;
  }
  return found;
}

namespace {
inline bool generic_get(PyTypeObject* type) { return reads_generically(type); }
inline bool generic_set(PyTypeObject* type) { return type->tp_setattro == PyObject_GenericSetAttr; }
// A __slots__ member (a T_OBJECT_EX member descriptor that can be written), its offset;
// 0 for anything else.
inline Py_ssize_t slot_offset(PyObject* found) {
  if (!found || !Py_IS_TYPE(found, &PyMemberDescr_Type)) return 0;
  PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(found)->d_member;
  return m->type == T_OBJECT_EX && !(m->flags & READONLY) ? m->offset : 0;
}
// Whether instances of `type` can carry an attribute dictionary.
inline bool has_instance_dict(PyTypeObject* type) { return type->tp_dictoffset != 0; }
using detail::made_dict;

using detail::inline_index;
using detail::inline_values;
using detail::kInlineReads;
using detail::shared_key_count;
}  // namespace

namespace {
void note_attribute_error(PyObject* obj, PyObject* name);
}

void InstanceAttr::refresh(PyTypeObject* type) {
  unsigned int tag = version_tag(type);
  PyObject* found = type_lookup(type, name_);
  Plan p;
  if (Py_ssize_t offset = slot_offset(found)) {
    p.offset = offset;
    if (generic_get(type)) p.read = kSlot;
    if (generic_set(type)) p.write = kSlot;
  } else if (found && Py_TYPE(found)->tp_descr_set && Py_TYPE(found)->tp_descr_get) {
    // A data descriptor answers before the instance dictionary is looked at.
    if (generic_get(type)) {
      if (native_property_getter(found, &p.getter, &p.closure)) {
        p.read = kProperty;
      } else {
        p.read = kDescriptor;
        p.class_value = found;
      }
    }
  } else if ((!found || !Py_TYPE(found)->tp_descr_set) && has_instance_dict(type)) {
    // Nothing on the class that takes precedence over the instance dictionary.
    if (generic_get(type)) p.read = kDict;
    if (generic_set(type)) p.write = kDict;
    if (found && !Py_TYPE(found)->tp_descr_get) p.class_value = found;
    p.inline_index = inline_index(type, name_);
    p.key_count = shared_key_count(type);
  }
  plan_ = p;
  guard_.keep(type, tag);
}

// dict[name] for the instance dictionary `dict`, borrowed; null when absent.
[[gnu::always_inline]] inline PyObject* InstanceAttr::dict_value([[maybe_unused]] PyObject* self, PyObject* dict) {
  // The last answer holds while the dictionary is unchanged, as its version tells. Up to
  // 3.12 every change of an instance dictionary gives it a new version. From 3.13 on a
  // dictionary made from an instance's inline attributes shares them, and the interpreter
  // stores into them without a new version; only a dictionary with a table of its own
  // (as one assigned to `__dict__`) keeps its version current, so only such a one is
  // remembered there.
#if PY_VERSION_HEX >= 0x030D0000
  if (reinterpret_cast<PyDictObject*>(dict)->ma_values) {
    // a split table: the value at the name's place in the class's shared keys, where it is there
    if (plan_.inline_index >= 0)
      if (PyObject* const* value = detail::split_value(dict, Py_TYPE(self), plan_.inline_index)) return *value;
    return PyDict_GetItemWithError(dict, name_);
  }
#endif
  if (dict == seen_dict_ && dict_version(dict) == seen_version_) return seen_value_;
  PyObject* value = hinted_value(dict);
  if (!value && (value = PyDict_GetItemWithError(dict, name_)))  // a text key: absent is the only null
    learn_hint(dict);
  if (value) {
    seen_dict_ = dict;
    seen_version_ = dict_version(dict);
    seen_value_ = value;
  }
  return value;
}

// In a dictionary with a table of its own and only text keys, the entries are (key,
// value) pairs in the order the keys came; a deleted entry has neither.
static PyObject* const* text_entries(PyObject* dict, Py_ssize_t* count) {
#if PY_VERSION_HEX < 0x030E0000
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values) return nullptr;
  auto* keys = reinterpret_cast<detail::SharedKeys*>(d->ma_keys);
  if (keys->dk_kind != 1) return nullptr;  // DICT_KEYS_UNICODE
  *count = keys->dk_nentries;
  return detail::key_entries(keys);
#else
  (void)dict, (void)count;
  return nullptr;
#endif
}

// The value of the entry that holds this very name object at the remembered place; null
// when that entry holds another key or there is none (the ordinary lookup decides).
PyObject* InstanceAttr::hinted_value(PyObject* dict) {
  Py_ssize_t count;
  PyObject* const* entries = text_entries(dict, &count);
  if (entries && hint_ < count && entries[2 * hint_] == name_) return entries[2 * hint_ + 1];
  return nullptr;
}

// After the ordinary lookup found the name: its place among the first entries, kept for
// the next dictionary (an equal text that is another object, or a later place, is not).
void InstanceAttr::learn_hint(PyObject* dict) {
  Py_ssize_t count;
  PyObject* const* entries = text_entries(dict, &count);
  if (!entries) return;
  for (Py_ssize_t i = 0, end = count < 8 ? count : 8; i < end; ++i) {
    if (entries[2 * i] == name_) {
      hint_ = i;
      return;
    }
  }
}

// A key joins the class's shared keys when an instance first gets it, with no change to
// the class's version: the name's place, not found when `count` keys were there, is
// looked for again when they have grown.
static void follow_shared_keys(PyTypeObject* type, PyObject* name, Py_ssize_t& index, Py_ssize_t& count) {
  if (!kInlineReads || index >= 0) return;
  Py_ssize_t now = shared_key_count(type);
  if (now == count) return;
  count = now;
  index = inline_index(type, name);
}

// The kDict answer for self.<name>, borrowed: the inline attributes while they answer,
// else the instance dictionary, else a plain class attribute; null when none has it.
PyObject* InstanceAttr::dict_read(const Plan& p, PyObject* self) {
  follow_shared_keys(Py_TYPE(self), name_, plan_.inline_index, plan_.key_count);
  if (PyObject** values = p.inline_index >= 0 ? inline_values(self, p.inline_index) : nullptr) {
    if (PyObject* value = values[p.inline_index]) return value;
  } else if (PyObject* dict = made_dict(self)) {
    if (PyObject* value = dict_value(self, dict)) return value;
  } else if (!inline_values(self, 0)) {
    return nullptr;  // neither inline attributes nor a dictionary: the ordinary read decides
  }
  // (No dictionary made: the inline attributes hold all the instance has, and the name is
  // not among their keys.)
  return p.class_value;
}

// What a data descriptor answers for self.<name>: a new reference, or null with the
// error set (an AttributeError given the name and object, as the interpreter's read gives
// them).
PyObject* InstanceAttr::described(const Plan& p, PyObject* self) {
  PyObject* value;
  if (p.read == kProperty) {
    value = p.getter(self, p.closure);
  } else {
    // Held for the call, as the interpreter holds it: the getter may change the class.
    PyObject* descr = Py_NewRef(p.class_value);
    value = Py_TYPE(descr)->tp_descr_get(descr, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Py_DECREF(descr);
  }
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) note_attribute_error(self, name_);
  return value;
}

PyObject* InstanceAttr::get_slow(PyObject* self) {
  const Plan& p = plan(Py_TYPE(self));
  if (p.read >= kProperty) return described(p, self);
  if (p.read == kSlot) {
    if (PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + p.offset))
      return Py_NewRef(value);
  } else if (p.read == kDict) {
    if (PyObject* value = dict_read(p, self)) return Py_NewRef(value);
  }
  // Anything else, and what is absent (for the error, or the class attribute), the
  // ordinary way.
  return PyObject_GetAttr(self, name_);
}

PyObject* InstanceAttr::get_or_null(PyObject* self) {
  if (PyObject* value = remembered(self)) return Py_NewRef(value);
  const Plan& p = plan(Py_TYPE(self));
  if (p.read >= kProperty) {
    PyObject* value = described(p, self);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return value;
  }
  if (p.read == kSlot) {
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + p.offset);
    return Py_XNewRef(value);
  }
  if (p.read == kDict) {
    if (PyObject* value = dict_read(p, self)) return Py_NewRef(value);
  }
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject_GetOptionalAttr(self, name_, &value) < 0) return nullptr;
#else
  if (_PyObject_LookupAttr(self, name_, &value) < 0) return nullptr;
#endif
  return value;
}

int InstanceAttr::set_slow(PyObject* self, PyObject* value) {
  const Plan& p = plan(Py_TYPE(self));
  if (value && p.write == kSlot) {
    Py_XSETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + p.offset), Py_NewRef(value));
    return 0;
  }
  if (value && p.write == kDict) {
    follow_shared_keys(Py_TYPE(self), name_, plan_.inline_index, plan_.key_count);
    if (replace_inline(self, value)) return 0;
    if (PyObject* dict = made_dict(self)) return PyDict_SetItem(dict, name_, value);
  }
  // A new attribute, and anything else, the ordinary way (it keeps inline what it can).
  return PyObject_SetAttr(self, name_, value);
}

void MethodCall::refresh(PyTypeObject* type) {
  unsigned int tag = version_tag(type);
  PyObject* found = type_lookup(type, attr_.name());
  bool generic = generic_get(type);
  function_ = generic && found && PyFunction_Check(found) ? found : nullptr;
  may_shadow_ = has_instance_dict(type);
  inline_index_ = inline_index(type, attr_.name());
  key_count_ = shared_key_count(type);
  on_instance_ = generic && !found && may_shadow_;
  guard_.keep(type, tag);
}

PyObject* MethodCall::call(PyObject* const* argv, size_t n, PyObject* kwnames) {
  PyObject* obj = argv[0];
  PyTypeObject* type = Py_TYPE(obj);
  if (!guard_.holds(type)) refresh(type);
  if (function_) {
    bool shadowed = false;
    if (may_shadow_) {
      // Inline attributes hold only the class's shared keys, which may have grown.
      follow_shared_keys(type, attr_.name(), inline_index_, key_count_);
      PyObject** values = kInlineReads && shared_key_count(type) ? inline_values(obj, inline_index_) : nullptr;
      if (values) {
        shadowed = inline_index_ >= 0 && values[inline_index_];
      } else if (PyObject* dict = made_dict(obj)) {
        shadowed = PyDict_GET_SIZE(dict) != 0 && PyDict_GetItemWithError(dict, attr_.name());
      }
    }
    if (!shadowed) {
      // Held for the call, as a bound method would hold it.
      PyObject* function = Py_NewRef(function_);
      PyObject* result = call_function(function, argv, n, kwnames);
      Py_DECREF(function);
      return result;
    }
  } else if (on_instance_) {
    PyObject* callable = attr_.get(obj);
    if (!callable) return nullptr;
    PyObject* result = PyObject_Vectorcall(callable, argv + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    Py_DECREF(callable);
    return result;
  }
  return PyObject_VectorcallMethod(attr_.name(), argv, n, kwnames);
}

PyObject* dict_item(PyObject* self, PyObject* name) {
  PyObject** slot = _PyObject_GetDictPtr(self);
  if (!slot || !*slot) return nullptr;
  // A str key cannot fail to hash, so "absent" is the only null answer.
  return PyDict_GetItemWithError(*slot, name);
}

namespace {
// What the interpreter's attribute read adds to an AttributeError that reaches its caller:
// the name and the object, unless they are set already.
void note_attribute_error(PyObject* obj, PyObject* name) {
  nb::object exc = take_error();
  PyObject* known = PyObject_GetAttr(exc.ptr(), ORV_STR("name"));
  if (known == Py_None) {
    discard(PyObject_SetAttr(exc.ptr(), ORV_STR("name"), name) < 0 ? nullptr : Py_NewRef(Py_None));
    discard(PyObject_SetAttr(exc.ptr(), ORV_STR("obj"), obj) < 0 ? nullptr : Py_NewRef(Py_None));
  }
  discard(known);
  restore_error(std::move(exc));
}
}  // namespace

PyObject* get_attr(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  if (generic_get(type)) {
    PyObject* found = type_lookup(type, name);
    if (found) {
      if (Py_ssize_t offset = slot_offset(found)) {
        if (PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset))
          return Py_NewRef(value);
      } else if (descrsetfunc set = Py_TYPE(found)->tp_descr_set; set && Py_TYPE(found)->tp_descr_get) {
        // A data descriptor answers before the instance dictionary is looked at. It is
        // held for the call, as the interpreter holds it: the getter may change the class.
        Py_INCREF(found);
        PyObject* value = Py_TYPE(found)->tp_descr_get(found, obj, reinterpret_cast<PyObject*>(type));
        Py_DECREF(found);
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) note_attribute_error(obj, name);
        return value;
      }
    }
  }
  return PyObject_GetAttr(obj, name);
}

nb::object attr_or_null(PyObject* self, PyObject* name) {
  PyTypeObject* type = Py_TYPE(self);
  if (generic_get(type)) {
    PyObject* found = type_lookup(type, name);
    if (Py_ssize_t offset = slot_offset(found)) {
      PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
      return nb::borrow<nb::object>(value);  // empty when the slot is
    }
  }
  return nb::steal<nb::object>(getattr_or_null(self, name));
}

PyObject* FixedAttr::get(PyObject* obj, PyObject* name) {
  if (obj == owner) return value;
  PyObject* fresh = PyObject_GetAttr(obj, name);
  if (!fresh) throw_error();
  Py_XSETREF(value, fresh);
  Py_XSETREF(owner, Py_NewRef(obj));
  return value;
}

nb::object special_method(PyObject* obj, PyObject* name) {
  PyObject* found = type_lookup(Py_TYPE(obj), name);
  if (!found) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(obj)->tp_name);
    throw_error();
  }
  if (descrgetfunc get = Py_TYPE(found)->tp_descr_get)
    return steal(get(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  return borrow(found);
}

nb::object super(PyTypeObject* cls, PyObject* self) {
  return call(reinterpret_cast<PyObject*>(&PySuper_Type), reinterpret_cast<PyObject*>(cls), self);
}

PyObject* super_lookup(PyTypeObject* cls, PyObject* self, PyObject* name) {
  PyObject* mro = Py_TYPE(self)->tp_mro;
  Py_ssize_t n = PyTuple_GET_SIZE(mro);
  Py_ssize_t i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != reinterpret_cast<PyObject*>(cls)) ++i;
  for (++i; i < n; ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (PyObject* found = PyDict_GetItemWithError(dict, name)) return found;
    if (PyErr_Occurred()) throw_error();
  }
  PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
  throw_error();
}

nb::object call_classmethod(ClassMethodMemo& memo, PyObject* cls, PyObject* name) {
  if (PyType_Check(cls) && Py_IS_TYPE(cls, &PyType_Type)) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!memo.guard.holds(type)) {
      unsigned int tag = version_tag(type);
      memo.function = nullptr;
      // The metaclass `type` has no attribute of such a name that would come first.
      PyObject* found = type_lookup(type, name);
      if (found && Py_IS_TYPE(found, &PyClassMethod_Type) && !type_lookup(&PyType_Type, name)) {
        nb::object function = steal(PyObject_GetAttr(found, ORV_STR("__func__")));
        memo.function = function.ptr();  // the class method holds it
        memo.python = PyFunction_Check(memo.function);
      }
      memo.guard.keep(type, tag);
    }
    if (memo.function) {
      PyObject* argv[] = {nullptr, cls};
      size_t nargsf = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
      if (memo.python) return steal(call_function(memo.function, argv + 1, nargsf));
      return steal(PyObject_Vectorcall(memo.function, argv + 1, nargsf, nullptr));
    }
  }
  return call_method(cls, name);
}

}  // namespace orv
