#include "orvana_native/builder.h"
#include <structmember.h>

#include <stdexcept>

namespace orv {

ClassBuilder::ClassBuilder(py::module_ module, const char* name, std::vector<py::object> bases, py::object metaclass)
    : module_(std::move(module)), name_(name), qualname_(name) {
  py::tuple t(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) t[i] = bases[i];
  bases_ = t;
  if (metaclass) {
    metaclass_ = std::move(metaclass);
  } else if (!bases.empty()) {
    metaclass_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
  } else {
    metaclass_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  }
  namespace_["__module__"] = module_.attr("__name__");
  namespace_["__qualname__"] = py::str(qualname_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  namespace_["__doc__"] = py::str(text);
  return *this;
}

ClassBuilder& ClassBuilder::qualname(const std::string& text) {
  qualname_ = text;
  namespace_["__qualname__"] = py::str(qualname_);
  return *this;
}

ClassBuilder& ClassBuilder::slots(std::initializer_list<const char*> names) {
  py::tuple t(names.size());
  size_t i = 0;
  for (const char* n : names) t[i++] = py::str(n);
  namespace_["__slots__"] = t;
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  namespace_[name] = std::move(value);
  return *this;
}

ClassBuilder& ClassBuilder::add_property(const char* name, RawGetter get, RawSetter set, void* closure,
                                         const char* doc) {
  namespace_[name] = make_property(name, get, set, closure, doc);
  return *this;
}

ClassBuilder& ClassBuilder::abstractmethod(const char* name, const Params& params, Body body, const char* doc) {
  py::object fn = make_function(name, member_qualname(name), params, body, true, doc);
  fn.attr("__isabstractmethod__") = py::bool_(true);
  namespace_[name] = fn;
  natives_.push_back(fn);
  return *this;
}

ClassBuilder& ClassBuilder::decorated(const char* name, const Params& params, Body body, py::handle decorator,
                                      const char* doc) {
  py::object fn = make_function(name, member_qualname(name), params, body, true, doc);
  natives_.push_back(fn);
  namespace_[name] = decorator(fn);
  return *this;
}

py::object ClassBuilder::finish(bool publish) {
  py::object cls = metaclass_(py::str(name_), bases_, namespace_);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (const Descriptor& d : descriptors_) {
    *d.cls = type;
    PyMethodDef* def = make_method_def(d.name, d.fn, METH_FASTCALL | METH_KEYWORDS, d.doc);
    py::object descr;
    switch (d.kind) {
      case Kind::Method:
        descr = steal(PyDescr_NewMethod(type, def));
        break;
      case Kind::ClassMethod:
        descr = steal(PyDescr_NewClassMethod(type, def));
        break;
      case Kind::StaticMethod:
        descr = steal(PyStaticMethod_New(steal(PyCFunction_NewEx(def, nullptr, module_.attr("__name__").ptr())).ptr()));
        break;
    }
    check(PyObject_SetAttrString(cls.ptr(), d.name, descr.ptr()));
  }
  for (const SlotInstall& slot : fast_slots_) slot.install(type, slot.name);
  for (py::object& fn : natives_) set_owner(fn.ptr(), type);
  // The methods came after the metaclass ran: an abc.ABCMeta class works out again which
  // abstract methods of its bases are still not overridden.
  if (PyDict_GetItemWithError(type->tp_dict, ORV_STR("__abstractmethods__")))
    py::module_::import("abc").attr("update_abstractmethods")(cls);
  else if (PyErr_Occurred())
    throw_error();
  if (publish) module_.attr(name_.c_str()) = cls;
  return cls;
}

Slot::Slot(py::handle cls, const char* name) : name_(intern(name)) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  descr_ = PyDict_GetItemWithError(dict, name_);
  if (!descr_ || !PyObject_TypeCheck(descr_, &PyMemberDescr_Type))
    throw std::logic_error(std::string("no slot ") + name + " on the class");
  offset_ = reinterpret_cast<PyMemberDescrObject*>(descr_)->d_member->offset;
}

PyObject* Slot::get(PyObject* self) const {
  if (!direct(self)) return PyObject_GetAttr(self, name_);
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset_);
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name_);
    return nullptr;
  }
  return Py_NewRef(value);
}

int Slot::set(PyObject* self, PyObject* value) const {
  if (!direct(self) || Py_TYPE(self)->tp_setattro != PyObject_GenericSetAttr) return PyObject_SetAttr(self, name_, value);
  Py_XSETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset_), Py_NewRef(value));
  return 0;
}

py::object make_enum(py::module_ module, py::handle base, const char* name,
                     const std::vector<std::pair<const char*, py::object>>& members, bool publish) {
  py::list items;
  for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
  py::object cls = base(name, items, py::arg("module") = module.attr("__name__"), py::arg("qualname") = name);
  if (publish) module.attr(name) = cls;
  return cls;
}

}  // namespace orv
