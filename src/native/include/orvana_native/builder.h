// The class builder: ordinary Python classes (with Python bases and metaclasses) whose
// methods and properties are C++.
//
//   nb::object cls = orv::ClassBuilder(m, "Holdline", {base})
//       .doc("...")
//       .method<holdline_init>("__init__", {"order_book_id", orv::arg("init_quantity") = nb::int_(0)})
//       .property<holdline_quantity>("quantity", "doc")
//       .finish();
//
// The class is made by calling the bases' metaclass with (name, bases, namespace), so
// abc.ABCMeta, enum metaclasses and user metaclasses keep working. Methods are
// installed as CPython method descriptors (METH_FASTCALL | METH_KEYWORDS, the flags
// the interpreter specialises calls for), properties as C data descriptors. Each body
// knows its defining class (`c.cls`), for calls into a base class.
//
// Members appear in the class dictionary in the order they are given to the builder,
// methods, properties and attributes alike, as the statements of a class body would
// put them: a method descriptor needs the class, so its place is taken in the
// namespace when it is declared and filled once the class exists.
#pragma once

#include "callables.h"
#include "property.h"

#include <vector>

namespace orv {

class ClassBuilder {
 public:
  ClassBuilder(nb::module_ module, const char* name, std::vector<nb::object> bases = {},
               nb::object metaclass = nb::object());

  ClassBuilder& doc(const char* text);
  ClassBuilder& qualname(const std::string& text);
  ClassBuilder& slots(std::initializer_list<const char*> names);
  // Instances read the class's native properties without the interpreter's generic
  // class lookup (for views whose every use is a property read; a subclass that
  // defines __getattribute__ or __getattr__ reads as it defines, and the interpreter
  // then no longer specialises attribute reads of the class's instances).
  ClassBuilder& fast_attributes() {
    fast_attributes_ = true;
    return *this;
  }
  // A class attribute (set in the namespace, before the metaclass runs).
  ClassBuilder& attr(const char* name, nb::object value);

  // A method. `__get__`, `__set__` and `__getitem__` also get the class's type slot
  // wired straight to the body (the method stays visible and overridable as usual).
  template <Body F>
  ClassBuilder& method(const char* name, const Params& params, const char* doc = nullptr) {
    register_signature(&Entry<F>::sig, member_qualname(name), params, true);
    if (FastSlot<F>::wanted(name)) fast_slots_.push_back({name, &FastSlot<F>::install});
    return add_descriptor<F>(name, Kind::Method, doc);
  }
  template <Body F>
  ClassBuilder& classmethod(const char* name, const Params& params, const char* doc = nullptr) {
    register_signature(&Entry<F>::sig, member_qualname(name), params, true);
    return add_descriptor<F>(name, Kind::ClassMethod, doc);
  }
  template <Body F>
  ClassBuilder& staticmethod(const char* name, const Params& params, const char* doc = nullptr) {
    register_signature(&Entry<F>::sig, member_qualname(name), params, false);
    return add_descriptor<F>(name, Kind::StaticMethod, doc);
  }
  // An abstract method (for abc.ABCMeta classes): a native function marked with
  // __isabstractmethod__, placed in the namespace so the metaclass sees it.
  ClassBuilder& abstractmethod(const char* name, const Params& params, Body body, const char* doc = nullptr);
  // A method written as a plain function and decorated by a Python callable, as a
  // decorator line in a class body would: the class attribute is `decorator(function)`.
  ClassBuilder& decorated(const char* name, const Params& params, Body body, nb::handle decorator,
                          const char* doc = nullptr);

  // Properties read through a C data descriptor. Getters and setters may throw.
  template <Getter G>
  ClassBuilder& property(const char* name, const char* doc = nullptr) {
    return add_property(name, &Adapt<G>::get, nullptr, nullptr, doc);
  }
  template <Getter G, Setter S>
  ClassBuilder& property(const char* name, const char* doc = nullptr) {
    return add_property(name, &Adapt<G>::get, &AdaptSet<S>::set, nullptr, doc);
  }
  // Raw form: C getter/setter with a closure, no exception translation.
  ClassBuilder& property_raw(const char* name, RawGetter get, RawSetter set, void* closure,
                             const char* doc = nullptr) {
    return add_property(name, get, set, closure, doc);
  }

  // Makes the class and installs the members. Returns the class (also set as a module
  // attribute under its name unless `publish` is false).
  nb::object finish(bool publish = true);

 private:
  enum class Kind { Method, ClassMethod, StaticMethod };
  struct Descriptor {
    const char* name;
    PyCFunction fn;
    PyTypeObject** cls;  // the body's defining-class slot
    Kind kind;
    const char* doc;
    const Signature* sig;
  };
  struct PropertyDef {
    const char* name;
    RawGetter get;
    RawSetter set;
    void* closure;
    const char* doc;
  };

  std::string member_qualname(const char* name) const { return qualname_ + "." + name; }
  template <Body F>
  ClassBuilder& add_descriptor(const char* name, Kind kind, const char* doc) {
    return add_descriptor(name, reinterpret_cast<PyCFunction>(Entry<F>::call), &Entry<F>::cls, kind, doc,
                          Entry<F>::sig);
  }
  ClassBuilder& add_descriptor(const char* name, PyCFunction fn, PyTypeObject** cls, Kind kind, const char* doc,
                               const Signature* sig);
  ClassBuilder& add_property(const char* name, RawGetter get, RawSetter set, void* closure, const char* doc);

  nb::module_ module_;
  std::string name_;
  std::string qualname_;
  nb::tuple bases_;
  nb::object metaclass_;
  nb::dict namespace_;
  std::vector<Descriptor> descriptors_;
  std::vector<PropertyDef> properties_;
  std::vector<nb::object> natives_;  // native functions that need the class as owner
  struct SlotInstall {
    const char* name;
    void (*install)(PyTypeObject*, const char*);
  };
  std::vector<SlotInstall> fast_slots_;
  bool fast_attributes_ = false;
};

// A `__slots__` attribute of a class made with .slots({...}), read and written from C++
// at its fixed place in the instance while the class attribute is still the slot's own
// member descriptor (a subclass or a patch that replaces it is honoured through the
// ordinary attribute machinery).
class Slot {
 public:
  Slot() = default;
  Slot(nb::handle cls, const char* name);

  // self.<name>: a new reference, or null with AttributeError when the slot is empty.
  PyObject* get(PyObject* self) const {
    if (!readable(Py_TYPE(self))) return PyObject_GetAttr(self, name_);
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset_);
    return value ? Py_NewRef(value) : empty(self);
  }
  // The value in the slot, borrowed, or null with AttributeError when the slot is empty;
  // for readers that hand it on at once. Falls back to a read through the attribute
  // machinery (whose new reference is then kept in `held`).
  PyObject* peek(PyObject* self, nb::object& held) const {
    if (!readable(Py_TYPE(self))) {
      held = nb::steal<nb::object>(PyObject_GetAttr(self, name_));
      return held.ptr();
    }
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset_);
    return value ? value : empty(self);
  }
  // self.<name> = value: 0, or -1 with the error set.
  int set(PyObject* self, PyObject* value) const {
    if (!writable(Py_TYPE(self))) return PyObject_SetAttr(self, name_, value);
    Py_XSETREF(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset_), Py_NewRef(value));
    return 0;
  }

 private:
  enum : unsigned char { kRead = 1, kWrite = 2 };
  // Whether the class attribute is still the slot's member descriptor (and the class
  // reads and writes attributes the ordinary way), known once per class version.
  unsigned char access(PyTypeObject* type) const {
    if (guard_.holds(type)) return access_;
    return refresh(type);
  }
  bool readable(PyTypeObject* type) const { return access(type) & kRead; }
  bool writable(PyTypeObject* type) const { return access(type) & kWrite; }
  unsigned char refresh(PyTypeObject* type) const;
  PyObject* empty(PyObject* self) const;

  PyObject* name_ = nullptr;   // interned, kept
  PyObject* descr_ = nullptr;  // the member descriptor, kept alive by the class
  Py_ssize_t offset_ = 0;
  mutable TypeGuard guard_;
  mutable unsigned char access_ = 0;
};

// An enumeration made through its base's functional form:
//   Base(name, [(member, value), ...], module=..., qualname=...[, type=mixin])
// A `mixin` class comes before the base among the enumeration's bases.
nb::object make_enum(nb::module_ module, nb::handle base, const char* name,
                     const std::vector<std::pair<const char*, nb::object>>& members, bool publish = true,
                     nb::handle mixin = nb::handle());

}  // namespace orv
