// The quotation proxy: shared pieces of its source files.
//
// module.cpp  the module's names, the dispatcher and the six getters
// fixups.cpp  the stock, futures and option row fix-ups
// factors.cpp today's adjustment factors and the ex-rights previous close
#pragma once

#include "orvana_native/native.h"
#include "orvana_native/times.h"

namespace quoteshim {

using orv::Call;
namespace pysem = orv::pysem;
namespace times = orv::times;

inline nb::object pd() { return orv::global(ORV_STR("pd")); }

// str(exception), cut to the length a log record keeps.
nb::object reason_of(PyObject* exc);

// fixups.cpp
nb::object qs_data_fix(Call& c);
nb::object qs_data_future_fix(Call& c);
nb::object qs_data_option_fix(Call& c);

// factors.cpp
nb::object qs_real_factor(Call& c);
nb::object qs_real_pre_field(Call& c);

}  // namespace quoteshim
