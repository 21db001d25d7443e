/*
 * Joins Python threads in turn under one shared time budget, so the waits together, not each one,
 * are limited to the given seconds.
 */
#include "orvana_native/threads.h"

#include "orvana_native/pysem.h"

namespace orv {

void join_within(nb::handle threads, double seconds) {
  nb::object monotonic = module_attr(ORV_STR("time"), ORV_STR("monotonic"));
  double deadline = pysem::as_double(call(monotonic.ptr()).ptr()) + seconds;
  for (nb::handle thread : threads) {
    double left = deadline - pysem::as_double(call(monotonic.ptr()).ptr());
    // Threads left when the budget runs out are not joined.
    if (left <= 0) break;
    discard(PyObject_CallMethodOneArg(thread.ptr(), ORV_STR("join"), pysem::to_float(left).ptr()));
  }
}

}  // namespace orv
