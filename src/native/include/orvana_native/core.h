// Basics shared by every module: interned names, the module's own globals, raising
// Python exceptions from C++, and the guard that keeps C++ exceptions out of Python.
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>

#include <cstdint>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nb = nanobind;

namespace orv {

// An interned Python string for a literal, made once per call site and kept forever.
#define ORV_STR(literal)                                                      \
  ([]() -> PyObject* {                                                        \
    static PyObject* const interned_ = ::orv::intern(literal);               \
    return interned_;                                                         \
  }())

PyObject* intern(const char* text);  // new interned string, never released

// ---- the extension module a function belongs to -------------------------------------
// Every shared object holds exactly one extension module, so the helper library keeps
// it here. Names a module imports are looked up among its globals at call time, as
// Python code would, so tests and users can replace them.
void set_module(nb::module_ module);
nb::module_ this_module();
std::string module_name();

nb::object global(const char* name);  // NameError "name '<name>' is not defined" if absent
nb::object global(PyObject* interned_name);
// `<module>.<name>` of another module, read at call time: the module is taken from
// sys.modules, and imported the first time it is not there yet.
nb::object module_attr(PyObject* module_name, PyObject* name);

// ---- raising --------------------------------------------------------------------------
// Throw the pending Python error (as nanobind's python_error). A call that reports a
// failure without setting an error gives SystemError, as the interpreter does for a
// function that returns null with no exception set.
[[noreturn]] void throw_error();
// Raise `type(message)`.
[[noreturn]] void raise(nb::handle type, const std::string& message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raise the exception class named by a global of this module.
[[noreturn]] void raise_global(const char* type_name, const std::string& message);
// Re-raise the exception the calling Python code is handling (what a bare `raise` in an
// except block would raise). Returns normally when no exception is being handled.
void reraise_handled();
// Check a CPython result: throw the pending error when it is null.
inline PyObject* check(PyObject* result) {
  if (!result) throw_error();
  return result;
}
// Check a CPython status (int) or count, length or index (Py_ssize_t), taken at the
// width the C-API gives it: throw the pending error when it is negative. Any other type
// does not compile, so a count is never narrowed on its way here (a length of 2**31 cut
// to an int would read as an error, one of 2**32 as zero).
template <class T>
inline T check(T status) {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, Py_ssize_t>,
                "check() takes a CPython status (int) or count (Py_ssize_t) as the C-API gives "
                "it; a converted value (PyLong_As*, PyFloat_AsDouble) goes through check_value()");
  if (status < 0) throw_error();
  return status;
}
// Check the result of a conversion whose -1 may be a real answer (PyLong_AsLong,
// PyLong_AsSsize_t, PyNumber_AsSsize_t, PyFloat_AsDouble, ...): throw the pending error
// when it is -1 and an error is set. The value keeps the type the conversion gives.
template <class T>
inline T check_value(T value) {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>,
                "check_value() takes the number a CPython conversion gives, as it gives it");
  if (value == static_cast<T>(-1) && PyErr_Occurred()) throw_error();
  return value;
}
inline nb::object steal(PyObject* result) { return nb::steal<nb::object>(check(result)); }
// The result of a call whose failure does not matter (a clean-up): released, or its
// error cleared.
inline void discard(PyObject* result) {
  if (result) Py_DECREF(result);
  else PyErr_Clear();
}
inline nb::object borrow(PyObject* obj) { return nb::borrow<nb::object>(obj); }

// Python text of C++ text (UTF-8), and the UTF-8 text of str(obj).
inline nb::str str_of(std::string_view text) { return nb::str(text.data(), text.size()); }
std::string utf8(nb::handle obj);
// A new tuple of the given objects (each borrowed here, held by the tuple).
nb::tuple tuple_of(const std::vector<nb::object>& items);

// The pending error as an exception object (its traceback attached); clears the
// indicator. Null when no error is pending.
nb::object take_error();
// Make `exc` (an exception object) the pending error again, as it was taken.
void restore_error(nb::object exc);
// KeyError(key) as the pending error, as a dict lookup raises it (a tuple key is kept
// whole).
void set_key_error(PyObject* key);

// Runs code as inside an `except` block for `exc`: while the scope lives, `exc` is the
// exception being handled (what sys.exc_info() and a logger's exception() see, and the
// __context__ of anything raised meanwhile). The previous one comes back at the end.
class Handling {
 public:
  explicit Handling(PyObject* exc) : previous_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc); }
  ~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* previous_;
};

// Pauses the cyclic garbage collector while it lives: a build of many new containers
// that all stay alive (a large reply turned into objects) would otherwise have every
// collection pass during the build walk them all again.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

// Translate a C++ exception in flight into the Python error indicator.
void set_error_from_current_exception();

// Run `body` (returning nb::object) and hand its result to CPython: a new reference, or
// null with the Python error set. The one thing let through is the unwinding with which
// the interpreter ends a daemon thread that wants the GIL during finalisation: caught,
// it would abort the process.
template <class Body>
inline PyObject* guarded(Body&& body) {
  try {
    return body().release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// ---- small object helpers -------------------------------------------------------------
// The instance dictionary of `self` (made when it has none yet); borrowed. Note that on
// CPython 3.11+ asking for an instance's dictionary turns its inline attribute storage
// into a real dict, which takes the object off the interpreter's specialised method
// call path; read instance state with attr_or_null instead.
PyObject* instance_dict(PyObject* self);
// self.__dict__[name], borrowed, null when absent (no error set). Fast, but it makes the
// instance dictionary (see above): use it on objects nobody calls methods on
// (descriptor instances, views), attr_or_null on the others.
PyObject* dict_item(PyObject* self, PyObject* interned_name);
// `self.<name>` for instance state: a new reference, or an empty object when there is
// no such attribute (no error set). A slot of the class is read at its place; anything
// else goes through the generic attribute lookup, which reads inline instance
// attributes without creating the instance dictionary (see InstanceAttr for state read
// on every call).
nb::object attr_or_null(PyObject* self, PyObject* interned_name);
// getattr(obj, name, None) without making the AttributeError: a new reference, or null
// when the attribute is missing; other failures throw.
PyObject* getattr_or_null(PyObject* obj, PyObject* name);
// obj[key] for a record whose absent field raises KeyError or ValueError: a new
// reference; null with no error set when the field is absent (an exact dict is asked
// without raising at all); null with the error set for any other failure.
PyObject* get_field(PyObject* obj, PyObject* key);
// obj[key]: a new reference; an exact dict is asked directly, with a KeyError naming the
// key when it is absent. Throws on error.
nb::object get_item(PyObject* obj, PyObject* key);
// mapping.get(key, default): an exact dict answers directly, anything else through its
// own `get`. A new reference; throws on error.
nb::object get_or(PyObject* mapping, PyObject* key, PyObject* default_value);
// The keywords of `callable(**into, **more)`: the items of the dict `more` added to the
// dict `into`, a name that `into` holds already refused with the interpreter's TypeError
// ("<module>.<qualname>() got multiple values for keyword argument '<name>'").
void merge_keywords(PyObject* into, PyObject* more, PyObject* callable);
// obj[key] = value, with obj held once more for the call, as a Python caller's own
// variable holds it: pandas counts a frame's references to tell a plain assignment from a
// chained one. Throws on error.
void set_item(PyObject* obj, PyObject* key, PyObject* value);
// `owner.<name>` for an attribute that cannot change once `owner` exists, such as an
// enumeration's member (or a member's `name` and `value`): read once per call site and
// answered again while the same owner object is asked (a module global that is
// replaced is a new owner and is read afresh). Use ORV_FIXED_ATTR.
struct FixedAttr {
  PyObject* owner = nullptr;  // strong, as is the value
  PyObject* value = nullptr;
  PyObject* get(PyObject* obj, PyObject* name);  // borrowed; throws on error
};
#define ORV_FIXED_ATTR(owner, literal)                                   \
  ([](PyObject* owner_) -> PyObject* {                                   \
    static ::orv::FixedAttr cache_;                                      \
    return cache_.get(owner_, ORV_STR(literal));                        \
  }(owner))
// obj.<name> as Python reads it, a new reference or null with the error set. A class
// attribute that decides the read by itself (a slot, a property or another data
// descriptor) is found through the remembered class lookups and asked directly; anything
// else takes the interpreter's generic way.
PyObject* get_attr(PyObject* obj, PyObject* name);
// Attribute read that throws on failure.
inline nb::object getattr(PyObject* obj, PyObject* name) { return steal(get_attr(obj, name)); }
// obj.<name> = value, throwing on failure.
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) { check(PyObject_SetAttr(obj, name, value)); }
// A Python function object called through its own vectorcall entry: what
// PyObject_Vectorcall reaches, without the check it makes of what a C callable returns
// (a function's frame always returns a result or raises). A new reference, or null with
// the error set.
inline PyObject* call_function(PyObject* function, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames = nullptr) {
  PyObject* result = PyVectorcall_Function(function)(function, args, nargsf, kwnames);
  if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  return result;
}
// obj[key], a new reference; throws on error. A dictionary, or a subclass that keeps
// the dictionary's own item read (as defaultdict does), is asked its entry directly; a
// missing one takes the ordinary way (a subclass's __missing__, else KeyError).
inline nb::object subscript(PyObject* obj, PyObject* key) {
  PyMappingMethods* mapping = Py_TYPE(obj)->tp_as_mapping;
  if (mapping && mapping->mp_subscript == PyDict_Type.tp_as_mapping->mp_subscript) {
    if (PyObject* value = PyDict_GetItemWithError(obj, key)) return borrow(value);
    if (PyErr_Occurred()) throw_error();
  }
  return steal(PyObject_GetItem(obj, key));
}
// Call `callable(*args)` through the vectorcall protocol.
template <class... A>
inline nb::object call(PyObject* callable, A... args) {
  PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
  constexpr size_t nargsf = sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET;
  if (PyFunction_Check(callable)) return steal(call_function(callable, argv + 1, nargsf));
  return steal(PyObject_Vectorcall(callable, argv + 1, nargsf, nullptr));
}
inline nb::object call(PyObject* callable) { return steal(PyObject_CallNoArgs(callable)); }
template <class... A>
inline nb::object call_method(PyObject* obj, PyObject* name, A... args) {
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  return steal(PyObject_VectorcallMethod(name, argv, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- `with` blocks ------------------------------------------------------------------
// `obj.<name>` as the `with` statement finds __enter__ and __exit__: on the type, bound
// to `obj`; TypeError when the type has none.
nb::object special_method(PyObject* obj, PyObject* name);

// Runs `body()` (returning nb::object) inside the scope `manager`, as `with manager:`
// would: its exit sees the error and may report it as handled, in which case the
// block's answer is None. A body that takes an argument is given the value `__enter__`
// gives, as `with manager as entered:` binds it.
template <class F>
nb::object with_scope(const nb::object& manager, F&& body) {
  nb::object enter = special_method(manager.ptr(), ORV_STR("__enter__"));
  nb::object exit = special_method(manager.ptr(), ORV_STR("__exit__"));
  nb::object entered = call(enter.ptr());
  nb::object result;
  try {
    if constexpr (std::is_invocable_v<F&, const nb::object&>)
      result = body(entered);
    else
      result = body();
  } catch (nb::python_error& error) {
    nb::object value = nb::borrow(error.value());
    nb::object type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    PyObject* trace = PyException_GetTraceback(value.ptr());
    nb::object traceback = trace ? steal(trace) : nb::none();
    nb::object handled = call(exit.ptr(), type.ptr(), value.ptr(), traceback.ptr());
    if (check(PyObject_IsTrue(handled.ptr()))) return nb::none();
    throw;
  } catch (...) {
    call(exit.ptr(), Py_None, Py_None, Py_None);
    throw;
  }
  call(exit.ptr(), Py_None, Py_None, Py_None);
  return result;
}

// `super(cls, self)`, for calls into a base class that start after the defining class.
nb::object super(PyTypeObject* cls, PyObject* self);
// What `super(cls, self).<name>` finds, unbound: the first `name` in the class
// dictionaries of type(self)'s method resolution order after `cls`. Borrowed; throws
// AttributeError when there is none. Call it with `self` as the first argument.
PyObject* super_lookup(PyTypeObject* cls, PyObject* self, PyObject* name);

// ---- lookups on a class, remembered while the class is unchanged --------------------------
// A class's version tag changes (to 0, later to a fresh number never used before) whenever
// the class, or any class in its method resolution order, is changed: an attribute set or
// deleted, its bases replaced. So a pair (class, tag) read once names the same unchanged
// class as long as both still match, and an answer worked out from the class's members
// may be kept beside it. A tag of 0 means the class has none (it cannot be cached); such
// a class is asked afresh every time.

// The C getter of a native property (see property.h): a new reference or null with the
// error set.
using RawGetter = PyObject* (*)(PyObject* self, void* closure);
// Whether `obj` is a native property; if so its getter and closure are given back.
bool native_property_getter(PyObject* obj, RawGetter* get, void** closure);

// The attribute read of classes the builder made with fast_attributes(): the interpreter's
// generic read, except that a native property of the class is called without going
// through the interpreter's own class lookup (defined with the properties).
PyObject* native_getattro(PyObject* obj, PyObject* name);
// Whether instances of `type` read attributes as object.__getattribute__ does.
inline bool reads_generically(PyTypeObject* type) {
  return type->tp_getattro == PyObject_GenericGetAttr || type->tp_getattro == native_getattro;
}

// The version tag of `type`, given one first when it has none; 0 when it cannot have one.
unsigned int version_tag(PyTypeObject* type);

// The guard: which class (not held: its tag never comes back for another class) at
// which version an answer belongs to.
struct TypeGuard {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  bool holds(PyTypeObject* t) const { return t == type && tag != 0 && t->tp_version_tag == tag; }
  // Remember `t` at `tag_before`, the tag read before the answer was worked out, unless
  // working it out changed the class (then the next call works it out again).
  void keep(PyTypeObject* t, unsigned int tag_before) {
    type = t;
    tag = tag_before != 0 && t->tp_version_tag == tag_before ? tag_before : 0;
  }
};

// What attribute lookup finds for `name` along the method resolution order of `type`
// (borrowed; null, with no error set, when nothing is found). Answers are remembered in a
// small table keyed by class and name behind the class's version tag, so a repeated
// lookup costs a few loads; a miss asks the interpreter (_PyType_Lookup, the one
// interface CPython 3.11 to 3.13 offer).
PyObject* type_lookup_slow(PyTypeObject* type, PyObject* name);
struct LookupEntry {
  PyTypeObject* type;
  unsigned int tag;
  PyObject* name;   // strong, so its address cannot come back as another name
  PyObject* found;  // borrowed from the unchanged class
};
constexpr unsigned kLookupBits = 11;
constexpr size_t kLookupEntries = size_t(1) << kLookupBits;
extern LookupEntry g_lookups[kLookupEntries];
inline size_t lookup_index(PyTypeObject* type, PyObject* name) {
  uint64_t h = (reinterpret_cast<uintptr_t>(type) ^ (reinterpret_cast<uintptr_t>(name) << 7)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> (64 - kLookupBits));
}
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  const LookupEntry& e = g_lookups[lookup_index(type, name)];
  if (e.type == type && e.name == name && e.tag != 0 && type->tp_version_tag == e.tag) return e.found;
  return type_lookup_slow(type, name);
}

// An answer about `name` on a class, kept per call site behind the guard. `Work` is
// called with (type, found) when the guard does not hold and returns the answer.
template <class T>
struct ClassMemo {
  TypeGuard guard;
  T value{};
  template <class Work>
  T get(PyTypeObject* type, PyObject* name, Work&& work) {
    if (guard.holds(type)) return value;
    unsigned int tag = version_tag(type);
    PyObject* found = type_lookup(type, name);
    value = work(type, found);
    guard.keep(type, tag);
    return value;
  }
};

// The version of a dictionary: it changes with every change made through the
// dictionary, to a number no dictionary had before (deprecated from 3.12 on, still kept
// through 3.13).
inline uint64_t dict_version(PyObject* dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

namespace detail {
extern PyObject* g_module_dict;  // this shared object's module's dictionary
}

// A module global read at one call site: the value is kept while the module dictionary is
// unchanged (its version changes with every change).
struct GlobalSite {
  uint64_t version = 0;
  PyObject* value = nullptr;  // borrowed from the unchanged dictionary
  PyObject* get(PyObject* name) {
    if (value && version == dict_version(detail::g_module_dict)) return value;
    return refresh(name);
  }
  PyObject* refresh(PyObject* name);  // NameError as global() raises it
};
// The global `name` of this module, as global(ORV_STR(name)) answers it, from a
// per-call-site cache.
#define ORV_GLOBAL(literal)                                                 \
  (::orv::borrow([]() -> PyObject* {                                        \
    static ::orv::GlobalSite site_;                                         \
    return site_.get(ORV_STR(literal));                                     \
  }()))

// A member of the enumeration a module global names, at one call site: read again
// whenever the module dictionary has changed (an enumeration's members are fixed).
struct MemberSite {
  uint64_t version = 0;
  PyObject* value = nullptr;  // strong
  PyObject* get(PyObject* enumeration, PyObject* name) {
    if (value && version == dict_version(detail::g_module_dict)) return value;
    return refresh(enumeration, name);
  }
  PyObject* refresh(PyObject* enumeration, PyObject* name);
};

namespace detail {
// 3.11 to 3.13 keep a plain instance's attributes inline, in an array laid out as the
// class's shared keys, until something asks for the instance dictionary; once it is made,
// the interpreter's own specialised reads of that object take a slower path (on 3.12 the
// generic one, on every read). So reads from here look at the inline array while it
// answers. (The head of PyDictKeysObject is laid out alike on the three.)
#if PY_VERSION_HEX < 0x030E0000
inline constexpr bool kInlineReads = true;
struct SharedKeys {  // the head of CPython's PyDictKeysObject
  Py_ssize_t dk_refcnt;
  uint8_t dk_log2_size;
  uint8_t dk_log2_index_bytes;
  uint8_t dk_kind;
  uint8_t dk_mutex;  // 3.13; padding before
  uint32_t dk_version;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  char dk_indices[1];
};
// The entries of a key table: (key, value) pairs for a split or a text-keys table.
inline PyObject* const* key_entries(const SharedKeys* keys) {
  return reinterpret_cast<PyObject* const*>(keys->dk_indices + (size_t(1) << keys->dk_log2_index_bytes));
}
inline SharedKeys* shared_keys(PyTypeObject* type) {
  if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
  auto* keys = reinterpret_cast<SharedKeys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
  return keys && keys->dk_kind == 2 ? keys : nullptr;  // DICT_KEYS_SPLIT
}
// The place of `name` in the class's shared keys, or -1 (no inline attributes, or the
// name is not among the keys yet: a key joins them when an instance first gets it, with
// no change to the class's version).
inline Py_ssize_t inline_index(PyTypeObject* type, PyObject* name) {
  SharedKeys* keys = shared_keys(type);
  if (!keys) return -1;
  PyObject* const* entries = key_entries(keys);
  for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i)  // (key, value) pairs
    if (entries[2 * i] == name) return i;
  // A key may be an equal text that is another object (an attribute set from a mapping
  // read from a file, say), which the interpreter's lookup finds as well.
  Py_hash_t hash = PyUnicode_CheckExact(name) ? PyObject_Hash(name) : -1;
  if (hash == -1) {
    PyErr_Clear();
    return -1;
  }
  for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
    PyObject* key = entries[2 * i];
    if (key && PyUnicode_CheckExact(key) && PyObject_Hash(key) == hash && PyUnicode_Compare(key, name) == 0) return i;
  }
  return -1;
}
// How many keys the class's shared keys hold.
inline Py_ssize_t shared_key_count(PyTypeObject* type) {
  SharedKeys* keys = shared_keys(type);
  return keys ? keys->dk_nentries : 0;
}
// The inline array of `self` (of a class with shared keys) while it holds the instance's
// attributes and has room for place `index`, else null (the dictionary answers).
inline PyObject** inline_values(PyObject* self, Py_ssize_t index) {
#if PY_VERSION_HEX < 0x030C0000
  (void)index;
  return reinterpret_cast<PyObject***>(self)[-4];  // emptied when the dictionary is made
#elif PY_VERSION_HEX < 0x030D0000
  (void)index;
  uintptr_t tagged = reinterpret_cast<uintptr_t*>(self)[-3];
  return tagged & 1 ? reinterpret_cast<PyObject**>(tagged + 1) : nullptr;  // stored one byte below
#else
  if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return nullptr;
  // After the object head: capacity, size, embedded and valid bytes, then the values.
  auto* head = reinterpret_cast<uint8_t*>(self) + sizeof(PyObject);
  if (!head[3] || index >= head[0]) return nullptr;
  return reinterpret_cast<PyObject**>(head + sizeof(PyObject*));
#endif
}
// The instance dictionary of `self` if one has been made, else null; never makes one
// (CPython's _PyObject_GetDictPtr makes it from the inline attributes).
inline PyObject* made_dict(PyObject* self) {
  if (!(Py_TYPE(self)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
    PyObject** slot = _PyObject_GetDictPtr(self);
    return slot ? *slot : nullptr;
  }
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
  uintptr_t tagged = reinterpret_cast<uintptr_t*>(self)[-3];  // the inline array, tagged, or the dictionary
  return tagged & 1 ? nullptr : reinterpret_cast<PyObject*>(tagged);
#else
  return reinterpret_cast<PyObject**>(self)[-3];
#endif
}
// The value slot at place `index` of a dictionary of an instance of `type` that shares
// the class's keys (a split table, its values in an array of its own once they outgrew
// the inline ones): null when the dictionary is not such a one, or has no room for that
// place (then the ordinary lookup decides). The slot holds null when this dictionary has
// no value there. 3.13 only: from there on a split dictionary's changes are not all told
// by its version.
inline PyObject* const* split_value(PyObject* dict, PyTypeObject* type, Py_ssize_t index) {
#if PY_VERSION_HEX >= 0x030D0000
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (!d->ma_values) return nullptr;
  SharedKeys* keys = shared_keys(type);
  if (!keys || reinterpret_cast<SharedKeys*>(d->ma_keys) != keys || index >= keys->dk_nentries) return nullptr;
  // The values: capacity, size, embedded and valid bytes, then the array.
  auto* head = reinterpret_cast<uint8_t*>(d->ma_values);
  if (index >= head[0]) return nullptr;
  return reinterpret_cast<PyObject* const*>(head + sizeof(PyObject*)) + index;
#else
  (void)dict, (void)type, (void)index;
  return nullptr;
#endif
}
// The inline array of `self` where the interpreter's specialised store would replace a
// value in it: the attributes are inline and no dictionary shares them (on 3.13 a made
// dictionary shares the array and its stores go through it), else null.
inline PyObject** store_values(PyObject* self, Py_ssize_t index) {
#if PY_VERSION_HEX >= 0x030D0000
  if (made_dict(self)) return nullptr;
#endif
  return inline_values(self, index);
}
#else
inline constexpr bool kInlineReads = false;
inline Py_ssize_t inline_index(PyTypeObject*, PyObject*) { return -1; }
inline Py_ssize_t shared_key_count(PyTypeObject*) { return 0; }
inline PyObject** inline_values(PyObject*, Py_ssize_t) { return nullptr; }
inline PyObject** store_values(PyObject*, Py_ssize_t) { return nullptr; }
inline PyObject* made_dict(PyObject* self) {
  PyObject** slot = _PyObject_GetDictPtr(self);
  return slot ? *slot : nullptr;
}
#endif
}  // namespace detail

// `self.<name>` for instance state, by the quickest way that gives what Python's own
// attribute read gives: while type(self) is unchanged it is known once whether the name
// is a slot of the class (read at its place in the instance), whether the class has
// nothing of that name, so the instance's attribute dictionary answers (read there), or
// whether a data descriptor of the class decides (a native property's getter, or another
// descriptor's __get__, is then called without the class lookup), or whether anything
// else decides (a custom __getattribute__ or __getattr__: the ordinary attribute read). A plain class attribute (a flag, a
// default) answers when the instance dictionary has nothing of the name. Reading an attribute from the instance
// dictionary makes the dictionary only where the inline attributes (below) cannot answer.
//
// What the last instance dictionary read answered is remembered while that dictionary
// is unchanged: up to 3.12 every change of an instance dictionary gives it a new
// version. On 3.13 the interpreter stores into the inline attributes that a dictionary
// made from them shares, and such a store gives the dictionary no new version, nor is it
// told to the dictionary's watchers (3.13.0). There the attribute is read where the
// interpreter's own specialised read takes it: among the instance's inline attributes,
// at the name's place in the class's shared attribute names, which is the same for
// every instance while the class's shared names are unchanged (from 3.11 on, for every
// interpreter: the interpreter's own reads of an object slow down once its dictionary
// is made, so while the inline attributes answer, no dictionary is made here).
class InstanceAttr {
 public:
  explicit InstanceAttr(const char* name) : name_(intern(name)) {}
  explicit InstanceAttr(PyObject* interned_name) : name_(interned_name) {}

  // A new reference, or null with the error Python's read raises.
  PyObject* get(PyObject* self) {
    if (PyObject* value = remembered(self)) return Py_NewRef(value);
    return get_slow(self);
  }
  // The answer remembered for self's unchanged dictionary, borrowed; null (no error
  // set) when there is none: then ask get().
  PyObject* remembered(PyObject* self) const {
    if (!guard_.holds(Py_TYPE(self)) || plan_.read != kDict) return nullptr;
#if PY_VERSION_HEX < 0x030E0000
    if (plan_.inline_index >= 0) {
      if (PyObject* const* values = detail::inline_values(self, plan_.inline_index))
        return values[plan_.inline_index];  // null when absent: then the slow read decides
#if PY_VERSION_HEX >= 0x030D0000
      // a dictionary made from the inline attributes that outgrew them keeps the same keys
      if (PyObject* dict = detail::made_dict(self))
        if (PyObject* const* value = detail::split_value(dict, Py_TYPE(self), plan_.inline_index)) return *value;
#endif
    }
#endif
    // (Only a dictionary whose version follows its every change is remembered.)
    if (!seen_dict_ || detail::made_dict(self) != seen_dict_ || dict_version(seen_dict_) != seen_version_)
      return nullptr;
    return seen_value_;
  }
  // A new reference, or null with no error set when there is no such attribute.
  PyObject* get_or_null(PyObject* self);
  // self.<name> = value (value null: del self.<name>): 0, or -1 with the error set. A
  // value held among the inline attributes is replaced where it is, as the interpreter's
  // specialised store replaces it (no dictionary is made).
  int set(PyObject* self, PyObject* value) {
    if (value && plan_.write == kDict && guard_.holds(Py_TYPE(self)) && replace_inline(self, value)) return 0;
    return set_slow(self, value);
  }
  PyObject* name() const { return name_; }

 private:
  // kProperty: a native property of the class answers (its getter is called directly);
  // kDescriptor: another data descriptor answers (its __get__ is called directly).
  enum Mode : unsigned char { kGeneric, kSlot, kDict, kProperty, kDescriptor };
  struct Plan {
    Mode read = kGeneric, write = kGeneric;
    Py_ssize_t offset = 0;
    PyObject* class_value = nullptr;  // kDict: a plain class attribute (no descriptor), borrowed;
                                      // kDescriptor: the descriptor, borrowed
    RawGetter getter = nullptr;       // kProperty
    void* closure = nullptr;
    Py_ssize_t inline_index = -1;     // kDict: the place in the inline attributes, where the interpreter has them
    Py_ssize_t key_count = 0;         // kDict: how many shared keys the class had when it was looked for
  };
  PyObject* get_slow(PyObject* self);
  int set_slow(PyObject* self, PyObject* value);
  // For a kDict name: the value held at the name's place among self's inline attributes
  // replaced by `value`, where the interpreter's specialised store would replace it; false
  // (nothing done) where there is none.
  bool replace_inline(PyObject* self, PyObject* value) {
    if (plan_.inline_index < 0) return false;
    PyObject** values = detail::store_values(self, plan_.inline_index);
    PyObject* old = values ? values[plan_.inline_index] : nullptr;
    if (!old) return false;
    values[plan_.inline_index] = Py_NewRef(value);
    Py_DECREF(old);
    return true;
  }
  PyObject* dict_read(const Plan& p, PyObject* self);
  PyObject* described(const Plan& p, PyObject* self);
  const Plan& plan(PyTypeObject* type) {
    if (!guard_.holds(type)) refresh(type);
    return plan_;
  }
  void refresh(PyTypeObject* type);
  inline PyObject* dict_value(PyObject* self, PyObject* dict);
  PyObject* hinted_value(PyObject* dict);
  void learn_hint(PyObject* dict);
  PyObject* name_;
  TypeGuard guard_;
  Plan plan_;
  // The last instance dictionary read and what it answered, while that dictionary is
  // unchanged (its version changes with every change, to a number no dictionary had).
  PyObject* seen_dict_ = nullptr;  // not held; compared only
  uint64_t seen_version_ = 0;
  PyObject* seen_value_ = nullptr;  // borrowed from the unchanged dictionary
  // Where the name's entry stood in the last dictionary with a table of its own that held
  // it: dictionaries made alike (keyword arguments, one class's __init__) hold their keys in
  // one order, so the next one is looked at there first, as the interpreter's hinted read does.
  Py_ssize_t hint_ = 0;
};
// `obj.<name>(*args)` as Python calls it, by the quickest way while type(obj) is
// unchanged: a plain function of the class is called with `obj` first (no bound method,
// no class lookup), unless the instance's own dictionary holds the name; a name the class
// lacks is read from the instance (an InstanceAttr) and called; anything else is called
// the ordinary way.
class MethodCall {
 public:
  explicit MethodCall(const char* name) : attr_(name) {}
  // argv[0] is obj, argv[1..n) the positional arguments, then the values of the keywords
  // `kwnames` names (a tuple, or null for none): a new reference, or null with the error set.
  PyObject* call(PyObject* const* argv, size_t n, PyObject* kwnames = nullptr);

 private:
  void refresh(PyTypeObject* type);
  InstanceAttr attr_;
  TypeGuard guard_;
  PyObject* function_ = nullptr;  // borrowed from the unchanged class
  bool may_shadow_ = false;       // instances have a dictionary that could hold the name
  bool on_instance_ = false;      // the class has nothing of the name
  Py_ssize_t inline_index_ = -1;  // the name's place among the inline attributes, where known
  Py_ssize_t key_count_ = 0;      // how many shared keys there were when it was looked for
};
#define ORV_METHOD(literal)                                    \
  ([]() -> ::orv::MethodCall& {                                \
    static ::orv::MethodCall call_(literal);                   \
    return call_;                                              \
  }())

#define ORV_ATTR(literal)                                      \
  ([]() -> ::orv::InstanceAttr& {                              \
    static ::orv::InstanceAttr attr_(literal);                 \
    return attr_;                                              \
  }())
// `obj.<name>` through a per-call-site InstanceAttr, as an owned object; throws on error.
#define ORV_GETATTR(obj, literal) (::orv::steal(ORV_ATTR(literal).get(obj)))

}  // namespace orv

// ---- module definition ------------------------------------------------------------------
// ORVANA_MODULE(name, m) { ... } defines the extension module `name` (exporting
// PyInit_<name>, multi-phase initialisation), registers it with nanobind and records it
// as this shared object's module before the body runs. Unlike NB_MODULE, an exception
// raised by the body reaches the importer as it is (an import of `setting` with a broken
// configuration file fails with the parser's own error, as the Python module would).
#define ORVANA_MODULE(name, variable)                                                          \
  static void orvana_init_##name(::nanobind::module_&);                                        \
  static int orvana_exec_##name(PyObject* module) {                                            \
    if (!::nanobind::register_module(module)) return -1;                                       \
    try {                                                                                      \
      auto m = ::nanobind::borrow<::nanobind::module_>(module);                                \
      ::orv::set_module(m);                                                                    \
      orvana_init_##name(m);                                                                   \
      return 0;                                                                                \
    } catch (...) {                                                                            \
      ::orv::set_error_from_current_exception();                                               \
      return -1;                                                                               \
    }                                                                                          \
  }                                                                                            \
  static PyModuleDef_Slot orvana_slots_##name[] = {                                            \
      {Py_mod_exec, reinterpret_cast<void*>(orvana_exec_##name)}, {0, nullptr}};               \
  static PyModuleDef orvana_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,   \
                                          orvana_slots_##name, nullptr, nullptr, nullptr};     \
  extern "C" NB_EXPORT PyObject* PyInit_##name() {                                             \
    return PyModuleDef_Init(&orvana_def_##name);                                               \
  }                                                                                            \
  static void orvana_init_##name(::nanobind::module_& variable)
