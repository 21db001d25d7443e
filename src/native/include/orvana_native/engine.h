// What modules read of the engine core through their own module globals: the current
// run environment and the members of the engine's enumerations.
#pragma once

#include "core.h"

namespace orv {

// `cls.<name>()` for a class method of a class whose metaclass is `type`: the method's
// function is called with the class directly (no bound method made on each call) while
// the class is unchanged; anything else is called as Python calls it.
struct ClassMethodMemo {
  TypeGuard guard;
  PyObject* function = nullptr;  // borrowed from the unchanged class's class method; null: ask Python
  bool python = false;           // the function is a Python function
};
nb::object call_classmethod(ClassMethodMemo& memo, PyObject* cls, PyObject* name);

// Environment.get_instance(), with `Environment` the calling module's global.
inline nb::object environment() {
  static ClassMethodMemo memo;
  return call_classmethod(memo, ORV_GLOBAL("Environment").ptr(), ORV_STR("get_instance"));
}

// What a strategy-verb module's `export_as_api(func)` does: appends `func.__name__` to
// the list bound to the module's `__all__` at the call, and answers
// `decorate_api_exc(func)`, the engine's error handling for strategy verbs, both read
// from the module's globals.
inline nb::object export_as_api(PyObject* func) {
  nb::object name = getattr(func, ORV_STR("__name__"));
  call_method(global(ORV_STR("__all__")).ptr(), ORV_STR("append"), name.ptr());
  return call(global(ORV_STR("decorate_api_exc")).ptr(), func);
}

}  // namespace orv

// The member `name` of the enumeration bound to the module global `enumeration`, as
// ORV_MEMBER("SIDE", "BUY"): a reference from a per-call-site cache, read afresh when the
// module's globals have changed.
#define ORV_MEMBER(enumeration, name)                                       \
  (::orv::borrow([]() -> PyObject* {                                        \
    static ::orv::MemberSite site_;                                         \
    return site_.get(ORV_STR(enumeration), ORV_STR(name));                  \
  }()))
