#include "orvana_native/property.h"

#include <structmember.h>

#include <cstddef>

namespace orv {

namespace {

// The descriptor is a subclass of the built-in `property`, so code that looks for
// properties with isinstance(value, property) (object printers, documentation tools)
// finds these too. The base part stays empty (fget, fset and fdel read None); the C++
// accessors live in a tail placed after the base's own layout, whose size is only known
// at run time.
struct Tail {
  RawGetter get;
  RawSetter set;
  void* closure;
  PyObject* name;
  PyObject* doc;
};

Py_ssize_t g_tail_offset = 0;

inline Tail* tail(PyObject* self) { return reinterpret_cast<Tail*>(reinterpret_cast<char*>(self) + g_tail_offset); }

PyObject* property_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  Tail* t = tail(self);
  return t->get(obj, t->closure);
}

int property_set(PyObject* self, PyObject* obj, PyObject* value) {
  Tail* t = tail(self);
  if (!t->set) {
    PyErr_Format(PyExc_AttributeError, "property %R of '%.100s' object has no %s", t->name, Py_TYPE(obj)->tp_name,
                 value ? "setter" : "deleter");
    return -1;
  }
  return t->set(obj, value, t->closure);
}

void property_dealloc(PyObject* self) {
  Tail* t = tail(self);
  Py_CLEAR(t->name);
  Py_CLEAR(t->doc);
  PyProperty_Type.tp_dealloc(self);  // untracks, clears the base part and frees
}

PyObject* property_repr(PyObject* self) { return PyUnicode_FromFormat("<property %R>", tail(self)->name); }

PyMemberDef property_members[] = {
    {"__doc__", T_OBJECT, 0, READONLY, nullptr},   // offsets are set when the type is made
    {"__name__", T_OBJECT, 0, READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject g_property_type = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyTypeObject* property_type() {
  if (g_property_type.tp_flags & Py_TPFLAGS_READY) return &g_property_type;
  g_tail_offset = PyProperty_Type.tp_basicsize;
  property_members[0].offset = g_tail_offset + static_cast<Py_ssize_t>(offsetof(Tail, doc));
  property_members[1].offset = g_tail_offset + static_cast<Py_ssize_t>(offsetof(Tail, name));
  PyTypeObject& t = g_property_type;
  t.tp_name = "orvana.native_property";
  t.tp_basicsize = g_tail_offset + static_cast<Py_ssize_t>(sizeof(Tail));
  // Made only from C++. The tail holds no references a cycle could run through, so the
  // base's traverse and clear cover it.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  t.tp_base = &PyProperty_Type;
  t.tp_traverse = PyProperty_Type.tp_traverse;
  t.tp_clear = PyProperty_Type.tp_clear;
  t.tp_descr_get = property_get;
  t.tp_descr_set = property_set;
  t.tp_dealloc = property_dealloc;
  t.tp_repr = property_repr;
  t.tp_members = property_members;
  check(PyType_Ready(&t));
  return &t;
}

}  // namespace

nb::object make_property(const char* name, RawGetter get, RawSetter set, void* closure, const char* doc) {
  PyTypeObject* type = property_type();
  PyObject* p = type->tp_alloc(type, 0);  // zeroed and tracked
  if (!p) throw_error();
  nb::object result = nb::steal<nb::object>(p);
  Tail* t = tail(p);
  t->get = get;
  t->set = set;
  t->closure = closure;
  t->name = PyUnicode_FromString(name);
  t->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
  if (!t->name || !t->doc) throw_error();
  return result;
}

bool is_native_property(PyObject* obj, RawGetter get, void* closure) {
  if (Py_TYPE(obj) != &g_property_type) return false;
  Tail* t = tail(obj);
  return t->get == get && t->closure == closure;
}

bool native_property_getter(PyObject* obj, RawGetter* get, void** closure) {
  if (Py_TYPE(obj) != &g_property_type) return false;
  Tail* t = tail(obj);
  *get = t->get;
  *closure = t->closure;
  return true;
}

PyObject* native_getattro(PyObject* obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj);
  if (PyUnicode_CheckExact(name)) {
    // A native property is a data descriptor: it answers before the instance dictionary,
    // as in the generic read. Its getter and closure are read before the call and the
    // call needs nothing else of it, so the descriptor is not held for the call (a getter
    // that runs Python code which replaces the property leaves nothing dangling).
    PyObject* found = type_lookup(type, name);
    if (found && Py_IS_TYPE(found, &g_property_type)) {
      const Tail* t = tail(found);
      return t->get(obj, t->closure);
    }
  }
  return PyObject_GenericGetAttr(obj, name);
}

bool is_native_property_of(PyObject* self, PyObject* name, RawGetter get, void* closure) {
  PyTypeObject* type = Py_TYPE(self);
  if (!reads_generically(type)) return false;
  PyObject* found = type_lookup(type, name);  // borrowed, from the remembered lookups
  return found && is_native_property(found, get, closure);
}

bool own_property(ClassMemo<bool>& memo, PyObject* self, PyObject* name, RawGetter get, void* closure) {
  return memo.get(Py_TYPE(self), name, [&](PyTypeObject* type, PyObject* found) {
    return reads_generically(type) && found && is_native_property(found, get, closure);
  });
}

PyObject* read_attr(PyObject* self, PyObject* name, RawGetter own, void* closure) {
  if (is_native_property_of(self, name, own, closure)) return own(self, closure);
  return PyObject_GetAttr(self, name);
}

}  // namespace orv
