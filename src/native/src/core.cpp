#include "orvana_native/core.h"

namespace orv {

namespace {
PyObject* g_module = nullptr;  // this shared object's extension module (strong)
PyObject* g_module_dict = nullptr;

// Reads of module globals are cached per name while the module dictionary is unchanged,
// as the interpreter's own global reads are: a dictionary's version tag changes with
// every change of the dictionary. Each entry holds its name (so the address cannot be
// reused by another name) and borrows its value from the unchanged dictionary.
struct GlobalEntry {
  PyObject* name;
  uint64_t version;
  PyObject* value;
};
constexpr size_t kGlobalEntries = 64;
GlobalEntry g_globals[kGlobalEntries];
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
#if PY_VERSION_HEX < 0x030C0000  // the version tag is deprecated from 3.12 on
  uint64_t version = reinterpret_cast<PyDictObject*>(g_module_dict)->ma_version_tag;
  GlobalEntry& entry = g_globals[(reinterpret_cast<uintptr_t>(name) >> 4) % kGlobalEntries];
  if (entry.name == name && entry.version == version) return borrow(entry.value);
#endif
  PyObject* value = PyDict_GetItemWithError(g_module_dict, name);
  if (!value) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error();
  }
#if PY_VERSION_HEX < 0x030C0000
  if (entry.name != name) {
    Py_XDECREF(entry.name);
    entry.name = Py_NewRef(name);
  }
  entry.version = version;
  entry.value = value;
#endif
  return borrow(value);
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
  nb::str key(name);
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

PyObject* dict_item(PyObject* self, PyObject* name) {
  PyObject** slot = _PyObject_GetDictPtr(self);
  if (!slot || !*slot) return nullptr;
  // A str key cannot fail to hash, so "absent" is the only null answer.
  return PyDict_GetItemWithError(*slot, name);
}

nb::object attr_or_null(PyObject* self, PyObject* name) {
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

}  // namespace orv
