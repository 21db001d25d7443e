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

void set_module(py::module_ module) {
  Py_XDECREF(g_module);
  g_module = module.inc_ref().ptr();
  g_module_dict = PyModule_GetDict(g_module);
}

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }

std::string module_name() { return py::str(this_module().attr("__name__")); }

py::object global(PyObject* name) {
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

py::object module_attr(PyObject* module_name, PyObject* name) {
  PyObject* module = PyImport_GetModule(module_name);
  if (!module) {
    if (PyErr_Occurred()) throw_error();
    module = PyImport_Import(module_name);
    if (!module) throw_error();
  }
  py::object owner = steal(module);
  return getattr(owner.ptr(), name);
}

py::object global(const char* name) {
  py::str key(name);
  return global(key.ptr());
}

void throw_error() { throw py::error_already_set(); }

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw_error();
}

void raise(py::handle type, const std::string& message) { raise(type.ptr(), message); }

void raise_global(const char* type_name, const std::string& message) {
  py::object type = global(type_name);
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

py::object take_error() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (!type) return py::object();
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

void restore_error(py::object exc) {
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

void set_error_from_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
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

py::object attr_or_null(PyObject* self, PyObject* name) {
  return py::reinterpret_steal<py::object>(getattr_or_null(self, name));
}

PyObject* FixedAttr::get(PyObject* obj, PyObject* name) {
  if (obj == owner) return value;
  PyObject* fresh = PyObject_GetAttr(obj, name);
  if (!fresh) throw_error();
  Py_XSETREF(value, fresh);
  Py_XSETREF(owner, Py_NewRef(obj));
  return value;
}

py::object super(PyTypeObject* cls, PyObject* self) {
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
