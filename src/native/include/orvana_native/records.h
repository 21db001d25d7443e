// The display records of positions at one engine event, built once for the consumers of
// that event.
#pragma once

#include "core.h"

namespace orv::records {

// position.output_json() as a display consumer handling `event` sees it. The analyser's
// daily collection and the record output's progress message both show every position
// after each settlement: the first of them to ask at `event` calls output_json, and a
// later one asking at the same event gets that same answer while the position's quantity,
// average price and stored last price and the environment's time `now` are what they
// were. The answer is shared as it is: a consumer copies what it changes. Outside an
// event (`event` null) every call is a call of output_json.
nb::object output_json(PyObject* event, PyObject* position, PyObject* now);

}  // namespace orv::records
