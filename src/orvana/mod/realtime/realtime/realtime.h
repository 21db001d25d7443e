// The real-time strategy service: shared pieces of its source files.
//
// module.cpp    the schedule table, RunTime, realtime_trade and the classes themselves
// attrs.cpp     JSONAttrs, the strategy's attribute file
// service.cpp   RealtimeService: construction, the strategy directory, run tasks, run_one
// schedule.cpp  RealtimeService: start and the two trigger loops
// tradelogs.cpp RealtimeService.get_tradelogs, the trade-log reader
#pragma once

#include "orvana_native/native.h"

namespace realtime {

using orv::Call;
namespace pysem = orv::pysem;

// os.path.<function>(args...), through the module's own `os`.
template <class... A>
nb::object os_path(const char* function, A... args) {
  nb::object path = orv::getattr(orv::global(ORV_STR("os")).ptr(), ORV_STR("path"));
  return orv::call(orv::getattr(path.ptr(), orv::str_of(function).ptr()).ptr(), static_cast<PyObject*>(args)...);
}

// The whole text of the file at `path`, opened as open(path) opens it (platform encoding,
// universal line ends); an empty object when there is no such file.
nb::object read_text(PyObject* path);

// ---- times, through the module's own `Timestamp` and `Timedelta` (read at call time, so
// a test's clock takes their place) ----------------------------------------------------------
nb::object now();                      // Timestamp.now()
nb::object timestamp(PyObject* value);  // Timestamp(value)
nb::object timedelta(PyObject* value);  // Timedelta(value)
nb::object minutes(long count);         // Timedelta(minutes=count)
nb::object days(long count);            // Timedelta(days=count)
void sleep(double seconds);             // time.sleep(seconds)

// ---- JSONAttrs (attrs.cpp) ---------------------------------------------------------------
nb::object attrs_init(Call& c);
nb::object attrs_exists(PyObject* self);
nb::object attrs_read(Call& c);
nb::object attrs_get(Call& c);
nb::object attrs_getitem(Call& c);
nb::object attrs_setitem(Call& c);

// ---- RealtimeService (service.cpp, schedule.cpp, tradelogs.cpp) ----------------------------
nb::object service_init(Call& c);
nb::object service_persist_path(PyObject* self);
nb::object service_persist(PyObject* self);
nb::object service_last_run_dt(PyObject* self);
nb::object service_get_tradelogs(Call& c);
nb::object service_get_task_async(Call& c);
nb::object service_run(Call& c);
nb::object service_run_target(Call& c);
nb::object service_run_one(Call& c);
nb::object service_start(Call& c);

// self.last_run_dt, self.get_task_async(dt) and self.run_one(dt, task), honouring a
// subclass's own.
nb::object last_run_dt(PyObject* self);
nb::object make_task(PyObject* self, PyObject* dt);
void run_one(PyObject* self, PyObject* dt, PyObject* task);

}  // namespace realtime
