// What modules read of the engine core through their own module globals: the current
// run environment and the members of the engine's enumerations.
#pragma once

#include "core.h"

namespace orv {

// Environment.get_instance(), with `Environment` the calling module's global.
inline nb::object environment() { return call_method(global(ORV_STR("Environment")).ptr(), ORV_STR("get_instance")); }

}  // namespace orv

// The member `name` of the enumeration bound to the module global `enumeration`, as
// ORV_MEMBER("SIDE", "BUY"): a reference from a per-call-site cache, read afresh when the
// global names another enumeration.
#define ORV_MEMBER(enumeration, name) ::orv::borrow(ORV_FIXED_ATTR(::orv::global(ORV_STR(enumeration)).ptr(), name))
