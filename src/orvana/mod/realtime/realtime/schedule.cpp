// Trigger scheduling: `start` resolves the recovery point and catches up the day's early
// triggers; `run` steps through each trading day by the service's step, `run_target`
// minute by minute, running the engine only at the trigger times. Steps whose time has
// passed run at once, one after the other; the others when the clock reaches them.
#include "realtime.h"

namespace realtime {

namespace {

bool later(PyObject* a, PyObject* b) { return orv::check(PyObject_RichCompareBool(a, b, Py_GT)) != 0; }
bool earlier(PyObject* a, PyObject* b) { return orv::check(PyObject_RichCompareBool(a, b, Py_LT)) != 0; }
nb::object midnight(PyObject* t) { return orv::call_method(t, ORV_STR("normalize")); }
long day_of_month(PyObject* t) { return static_cast<long>(pysem::as_int(orv::getattr(t, ORV_STR("day")).ptr())); }
bool is_trading_day(PyObject* self, PyObject* date) {
  return pysem::truthy(orv::call_method(self, ORV_STR("_is_trading_day"), date).ptr());
}

bool is_now(PyObject* point) { return PyUnicode_Check(point) && PyUnicode_CompareWithASCIIString(point, "now") == 0; }

// The recovery point as a time: "now" is the clock's current time at each reading.
nb::object point_time(PyObject* point) { return is_now(point) ? now() : timestamp(point); }

// A recovery point that is no time (NaT) would keep the loop going for ever: refused,
// naming the value it was made of.
nb::object checked_point(nb::object point, PyObject* made_of) {
  nb::object nat = orv::getattr(orv::global(ORV_STR("pd")).ptr(), ORV_STR("NaT"));
  if (point.ptr() == nat.ptr())
    orv::raise(PyExc_ValueError, "recovery point is not a time: " + orv::utf8(pysem::repr(made_of)));
  return point;
}

// The day loop of `run` (no trigger list) and `run_target` (a trigger list, one-minute steps).
nb::object day_loop(PyObject* self, PyObject* recover_dt, PyObject* target_time) {
  checked_point(point_time(recover_dt), recover_dt);
  orv::call_method(orv::global(ORV_STR("basic_system_log")).ptr(), ORV_STR("info"),
                   nb::str("start listen realtime service.").ptr());
  nb::object run_date = midnight(point_time(recover_dt).ptr());
  nb::object one_minute = target_time ? minutes(1) : nb::object();
  nb::object one_day = days(1);
  for (;;) {
    if (later(run_date.ptr(), now().ptr())) return nb::bool_(false);
    if (!is_trading_day(self, run_date.ptr())) {
      run_date = pysem::add(run_date.ptr(), one_day.ptr());
      continue;
    }
    nb::object start_instant = pysem::add(run_date.ptr(), orv::getattr(self, ORV_STR("start_time")).ptr());
    nb::object end_instant = pysem::add(run_date.ptr(), orv::getattr(self, ORV_STR("end_time")).ptr());
    nb::list triggers;
    if (target_time) {
      nb::object each = orv::steal(PyObject_GetIter(target_time));
      while (PyObject* offset = PyIter_Next(each.ptr())) {
        nb::object held = orv::steal(offset);
        orv::check(PyList_Append(triggers.ptr(), pysem::add(run_date.ptr(), offset).ptr()));
      }
      if (PyErr_Occurred()) orv::throw_error();
    }
    while (earlier(now().ptr(), start_instant.ptr())) sleep(1);

    nb::object first = point_time(recover_dt);
    if (later(start_instant.ptr(), first.ptr())) first = start_instant;
    nb::dict whole_minute;
    whole_minute["second"] = 0;
    whole_minute["microsecond"] = 0;
    nb::object step_time =
        orv::steal(PyObject_Call(orv::getattr(first.ptr(), ORV_STR("replace")).ptr(), nb::tuple().ptr(), whole_minute.ptr()));
    nb::object day_mark = step_time;
    while (!later(step_time.ptr(), end_instant.ptr())) {
      if (!target_time || orv::check(PySequence_Contains(triggers.ptr(), step_time.ptr()))) {
        nb::object task = make_task(self, step_time.ptr());
        run_one(self, step_time.ptr(), task.ptr());
      }
      nb::object step = target_time ? one_minute : orv::getattr(self, ORV_STR("time_delta"));
      step_time = pysem::add(step_time.ptr(), step.ptr());
      if (day_of_month(step_time.ptr()) != day_of_month(day_mark.ptr())) {
        if (!is_trading_day(self, midnight(step_time.ptr()).ptr())) break;
        day_mark = step_time;
      }
      nb::object current = now();
      if (!later(current.ptr(), step_time.ptr())) sleep(pysem::as_double(
          orv::call_method(pysem::sub(step_time.ptr(), current.ptr()).ptr(), ORV_STR("total_seconds")).ptr()));
    }
    if (day_of_month(step_time.ptr()) != day_of_month(run_date.ptr()))
      run_date = midnight(step_time.ptr());
    else
      run_date = midnight(pysem::add(step_time.ptr(), one_day.ptr()).ptr());
  }
}

// The day's triggers before the opening at 09:30 that have passed, run when the strategy
// has no trigger recorded for today yet.
void catch_up_today(PyObject* self) {
  nb::object today = midnight(now().ptr());
  nb::object last = last_run_dt(self);
  if (!last.is_none() && !earlier(last_run_dt(self).ptr(), today.ptr())) return;
  nb::object open = pysem::add(today.ptr(), timedelta(nb::str("09:30:00").ptr()).ptr());
  nb::object table = orv::steal(PyObject_GetItem(orv::global(ORV_STR("runtime_conf")).ptr(), orv::getattr(self, ORV_STR("stock_market")).ptr()));
  nb::object row = orv::steal(PyObject_GetItem(table.ptr(), ORV_STR("DAILY")));
  nb::object texts = orv::steal(PyObject_GetItem(row.ptr(), nb::int_(-1).ptr()));  // row[-1]
  nb::object each = orv::steal(PyObject_GetIter(texts.ptr()));
  while (PyObject* text = PyIter_Next(each.ptr())) {
    nb::object held = orv::steal(text);
    nb::object at = pysem::add(today.ptr(), timedelta(text).ptr());
    if (earlier(at.ptr(), open.ptr()) && earlier(at.ptr(), now().ptr())) {
      nb::object task = make_task(self, at.ptr());
      run_one(self, at.ptr(), task.ptr());
    }
  }
  if (PyErr_Occurred()) orv::throw_error();
}

}  // namespace

// RealtimeService.run(self, recover_dt)
nb::object service_run(Call& c) { return day_loop(c.self, c[0], nullptr); }

// RealtimeService.run_target(self, target_time, recover_dt)
nb::object service_run_target(Call& c) { return day_loop(c.self, c[1], c[0]); }

// RealtimeService.start(self, target_time, recover_dt=False)
nb::object service_start(Call& c) {
  PyObject* self = c.self;
  PyObject* recover_dt = c[1];
  nb::object point;
  if (recover_dt == Py_True) {
    nb::object last = last_run_dt(self);
    point = last.is_none() ? nb::str("now") : checked_point(pysem::add(last.ptr(), minutes(1).ptr()), last.ptr());
  } else if (PyUnicode_Check(recover_dt) && PyUnicode_CompareWithASCIIString(recover_dt, "today") == 0) {
    catch_up_today(self);
    point = nb::str("now");
  } else if (recover_dt == Py_False) {
    point = nb::str("now");
  } else {
    point = checked_point(timestamp(recover_dt), recover_dt);
  }
  if (pysem::truthy(c[0]))
    orv::call_method(self, ORV_STR("run_target"), c[0], point.ptr());
  else
    orv::call_method(self, ORV_STR("run"), point.ptr());
  return orv::borrow(self);
}

}  // namespace realtime
