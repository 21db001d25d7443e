/*
 * Builds Python classes from C++: it gathers a class namespace, then calls the metaclass on it, as
 * a class statement does. The chained calls fill that namespace and note whatever has to wait for
 * a real type object. finish makes the class and then adds the descriptors, type slots and
 * function owners that need it, in an order that matters. Slot finds the place of a __slots__
 * member in a class and works out, per type, whether it may be read or written directly. make_enum
 * calls an enum base instead of using the builder.
 */
#include "orvana_native/builder.h"
#include <structmember.h>

#include <stdexcept>

namespace orv {

ClassBuilder::ClassBuilder(nb::module_ module, const char* name, std::vector<nb::object> bases, nb::object metaclass)
    : module_(std::move(module)), name_(name), qualname_(name) {
  bases_ = tuple_of(bases);
  if (metaclass) {
    metaclass_ = std::move(metaclass);
  } else if (!bases.empty()) {
    // Only the first base is asked for its metaclass. When the bases' metaclasses differ, type's
    // own class creation still picks the most derived one or raises TypeError.
    metaclass_ = nb::borrow<nb::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
  } else {
    metaclass_ = nb::borrow<nb::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  }
  // Without this entry, type would take __module__ from the globals of whatever Python frame is
  // running.
  namespace_["__module__"] = module_.attr("__name__");
  namespace_["__qualname__"] = str_of(qualname_);
}

ClassBuilder& ClassBuilder::doc(const char* text) {
  namespace_["__doc__"] = nb::str(text);
  return *this;
}

ClassBuilder& ClassBuilder::qualname(const std::string& text) {
  qualname_ = text;
  namespace_["__qualname__"] = str_of(qualname_);
  return *this;
}

ClassBuilder& ClassBuilder::slots(std::initializer_list<const char*> names) {
  std::vector<nb::object> items;
  for (const char* n : names) items.push_back(nb::str(n));
  // Must be in the namespace before the metaclass runs, because the instance layout is fixed when
  // the class is made.
  namespace_["__slots__"] = tuple_of(items);
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, nb::object value) {
  namespace_[name] = std::move(value);
  return *this;
}

ClassBuilder& ClassBuilder::add_descriptor(const char* name, PyCFunction fn, PyTypeObject** cls, Kind kind,
                                           const char* doc, const Signature* sig) {
  // Name, doc and signature are kept as pointers and read again in finish, so they must live until
  // then. finish also writes the new class through cls.
  descriptors_.push_back({name, fn, cls, kind, doc, sig});
  // The member's place in the class dictionary; the descriptor replaces the placeholder
  // once the class is made, which keeps the place.
  namespace_[name] = nb::none();
  return *this;
}

ClassBuilder& ClassBuilder::add_property(const char* name, RawGetter get, RawSetter set, void* closure,
                                         const char* doc) {
  namespace_[name] = make_property(name, get, set, closure, doc);
  return *this;
}

ClassBuilder& ClassBuilder::abstractmethod(const char* name, const Params& params, Body body, const char* doc) {
  nb::object fn = make_function(name, member_qualname(name), params, body, true, doc);
  // Set before the class exists, because abc.ABCMeta gathers the abstract names while it creates
  // the class.
  fn.attr("__isabstractmethod__") = nb::bool_(true);
  namespace_[name] = fn;
  natives_.push_back(fn);
  return *this;
}

ClassBuilder& ClassBuilder::decorated(const char* name, const Params& params, Body body, nb::handle decorator,
                                      const char* doc) {
  nb::object fn = make_function(name, member_qualname(name), params, body, true, doc);
  // The undecorated function is remembered, since the decorator may return another object (a
  // property, say) on which set_owner would do nothing.
  natives_.push_back(fn);
  namespace_[name] = decorator(fn);
  return *this;
}

nb::object ClassBuilder::finish(bool publish) {
  // A class body's docstring is its first statement, whenever the builder was given it.
  if (PyObject* doc = PyDict_GetItemWithError(namespace_.ptr(), ORV_STR("__doc__"))) {
    nb::dict ordered;
    ordered["__module__"] = namespace_["__module__"];
    ordered["__qualname__"] = namespace_["__qualname__"];
    ordered["__doc__"] = nb::borrow(doc);
    // Updating a key that is already present does not move it, so the entries set above stay in
    // front and the others follow in the order they were added.
    check(PyDict_Update(ordered.ptr(), namespace_.ptr()));
    namespace_ = ordered;
  } else if (PyErr_Occurred()) {
    throw_error();
  }
  nb::object cls = metaclass_(str_of(name_), bases_, namespace_);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (const Descriptor& d : descriptors_) {
    *d.cls = type;
    // The leading $ marks the bound parameter in a builtin's signature line, so that inspect can
    // drop it. A static method has none.
    const char* first = d.kind == Kind::Method ? "$self" : d.kind == Kind::ClassMethod ? "$cls" : nullptr;
    // The descriptor keeps a pointer to this definition rather than a copy, so the definition is
    // allocated on the heap and left there.
    PyMethodDef* def = make_method_def(d.name, d.fn, METH_FASTCALL | METH_KEYWORDS, d.doc, d.sig, first);
    nb::object descr;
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
    // Setting the attribute through the class, not by writing to its dictionary, also makes the
    // interpreter update the type slot behind a special name and drop cached lookups.
    check(PyObject_SetAttrString(cls.ptr(), d.name, descr.ptr()));
  }
  // Comes after the descriptors: setting a special name on the class makes the interpreter choose
  // its type slot again, which would undo an earlier install.
  for (const SlotInstall& slot : fast_slots_) slot.install(type, slot.name);
  // A class with a read function of its own, for instance through __getattr__, keeps it.
  // PyType_Modified then invalidates what was cached about the class under the old one.
  if (fast_attributes_ && type->tp_getattro == PyObject_GenericGetAttr) {
    type->tp_getattro = native_getattro;
    PyType_Modified(type);
  }
  for (nb::object& fn : natives_) set_owner(fn.ptr(), type);
  // The methods came after the metaclass ran: an abc.ABCMeta class works out again which
  // abstract methods of its bases are still not overridden.
  if (PyDict_GetItemWithError(type->tp_dict, ORV_STR("__abstractmethods__")))
    nb::module_::import_("abc").attr("update_abstractmethods")(cls);
  else if (PyErr_Occurred())
    throw_error();
  if (publish) module_.attr(name_.c_str()) = cls;
  return cls;
}

Slot::Slot(nb::handle cls, const char* name) : name_(intern(name)) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  // Looks in the class's own dictionary and not in its bases, so cls has to be the class that
  // declares the slot. The descriptor is borrowed from that dictionary.
  descr_ = PyDict_GetItemWithError(dict, name_);
  if (!descr_ || !PyObject_TypeCheck(descr_, &PyMemberDescr_Type))
    throw std::logic_error(std::string("no slot ") + name + " on the class");
  offset_ = reinterpret_cast<PyMemberDescrObject*>(descr_)->d_member->offset;
}

// Works out the access bits for one type and remembers them under the version tag read before the
// lookup. A subclass that redefines the name finds another object and gets 0; one that only
// defines __setattr__ loses kWrite but can keep kRead.
unsigned char Slot::refresh(PyTypeObject* type) const {
  unsigned int tag = version_tag(type);
  unsigned char access = 0;
  if (type_lookup(type, name_) == descr_) {
    if (reads_generically(type)) access |= kRead;
    if (type->tp_setattro == PyObject_GenericSetAttr) access |= kWrite;
  }
  access_ = access;
  guard_.keep(type, tag);
  return access;
}

// Returns null with the error set, so a caller can pass the result straight on.
PyObject* Slot::empty(PyObject* self) const {
  PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name_);
  return nullptr;
}

nb::object make_enum(nb::module_ module, nb::handle base, const char* name,
                     const std::vector<std::pair<const char*, nb::object>>& members, bool publish, nb::handle mixin) {
  nb::list items;
  for (const auto& [member, value] : members) items.append(nb::make_tuple(member, value));
  // The module is given by name because the enum call would otherwise guess it from the calling
  // frame. An invalid mixin handle means that no type argument is passed at all.
  nb::object cls = mixin.is_valid() ? base(name, items, nb::arg("module") = module.attr("__name__"),
                                           nb::arg("qualname") = name, nb::arg("type") = mixin)
                                    : base(name, items, nb::arg("module") = module.attr("__name__"),
                                           nb::arg("qualname") = name);
  if (publish) module.attr(name) = cls;
  return cls;
}

}  // namespace orv
