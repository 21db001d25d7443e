#include "orvana_native/property.h"

#include <structmember.h>

#include <cstddef>

namespace orv {

namespace {

struct Property {
  PyObject_HEAD
  RawGetter get;
  RawSetter set;
  void* closure;
  PyObject* name;
  PyObject* doc;
};

PyObject* property_get(PyObject* self, PyObject* obj, PyObject*) {
  auto* p = reinterpret_cast<Property*>(self);
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return p->get(obj, p->closure);
}

int property_set(PyObject* self, PyObject* obj, PyObject* value) {
  auto* p = reinterpret_cast<Property*>(self);
  if (!p->set) {
    PyErr_Format(PyExc_AttributeError, "property %R of '%.100s' object has no %s", p->name, Py_TYPE(obj)->tp_name,
                 value ? "setter" : "deleter");
    return -1;
  }
  return p->set(obj, value, p->closure);
}

void property_dealloc(PyObject* self) {
  auto* p = reinterpret_cast<Property*>(self);
  Py_XDECREF(p->name);
  Py_XDECREF(p->doc);
  Py_TYPE(self)->tp_free(self);
}

PyObject* property_repr(PyObject* self) {
  return PyUnicode_FromFormat("<property %R>", reinterpret_cast<Property*>(self)->name);
}

PyMemberDef property_members[] = {
    {"__doc__", T_OBJECT, offsetof(Property, doc), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(Property, name), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject make_property_type() {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "orvana.native_property";
  t.tp_basicsize = sizeof(Property);
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_descr_get = property_get;
  t.tp_descr_set = property_set;
  t.tp_dealloc = property_dealloc;
  t.tp_repr = property_repr;
  t.tp_members = property_members;
  return t;
}

PyTypeObject g_property_type = make_property_type();

}  // namespace

py::object make_property(const char* name, RawGetter get, RawSetter set, void* closure, const char* doc) {
  if (!(g_property_type.tp_flags & Py_TPFLAGS_READY)) check(PyType_Ready(&g_property_type));
  auto* p = PyObject_New(Property, &g_property_type);
  if (!p) throw_error();
  p->get = get;
  p->set = set;
  p->closure = closure;
  p->name = PyUnicode_FromString(name);
  p->doc = doc ? PyUnicode_FromString(doc) : (Py_INCREF(Py_None), Py_None);
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(p));
  if (!p->name || !p->doc) throw_error();
  return result;
}

}  // namespace orv
