// Threads that modules start: waiting for a group of them to end.
#pragma once

#include "core.h"

namespace orv {

// Waits for each thread of `threads` (an iterable of threading.Thread) to end, all of
// them within `seconds` in total, read on time.monotonic at call time. A thread still
// running then is left to run; errors of the waits are ignored.
void join_within(nb::handle threads, double seconds);

}  // namespace orv
