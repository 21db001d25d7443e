// RealtimeService: construction and the signal-mode check, the strategy directory, the
// paper account view, the recorded last trigger, run tasks and the per-trigger engine run.
#include "realtime.h"

namespace realtime {

nb::object now() { return orv::call_method(orv::global(ORV_STR("Timestamp")).ptr(), ORV_STR("now")); }
nb::object timestamp(PyObject* value) { return orv::call(orv::global(ORV_STR("Timestamp")).ptr(), value); }
nb::object timedelta(PyObject* value) { return orv::call(orv::global(ORV_STR("Timedelta")).ptr(), value); }
nb::object minutes(long count) { return orv::global(ORV_STR("Timedelta"))(nb::arg("minutes") = count); }
nb::object days(long count) { return orv::global(ORV_STR("Timedelta"))(nb::arg("days") = count); }
// time.sleep refuses a negative length. The day loop keeps to that by sleeping only when the next
// step is not earlier than the current time.
void sleep(double seconds) {
  orv::call_method(orv::global(ORV_STR("time")).ptr(), ORV_STR("sleep"), pysem::to_float(seconds).ptr());
}

namespace {

// ---- the strategy directory ---------------------------------------------------------------

// A strategy name names one directory inside the user's "persist" directory: no path
// separator, no NUL, and not "." or "..".
[[noreturn]] void bad_name(PyObject* name) {
  // The repr keeps the message readable for names with a NUL or other unprintable characters.
  orv::raise(PyExc_ValueError, "invalid strategy name: " + orv::utf8(pysem::repr(name)));
}

void check_name(PyObject* name) {
  if (!PyUnicode_Check(name)) return;  // os.path.join reports what is not a path
  // Built on the first call and kept for the life of the process. The NUL piece needs its explicit
  // length: taken as a C string it would be empty, and since every string contains the empty one,
  // every name would be refused.
  static PyObject* const forbidden[] = {PyUnicode_FromString("/"), PyUnicode_FromString("\\"),
                                        PyUnicode_FromStringAndSize("\0", 1)};
  for (PyObject* piece : forbidden)
    if (orv::check(PyUnicode_Contains(name, piece))) bad_name(name);
  // Only the whole name is compared, so names such as ".a" or "a..b" pass.
  if (PyUnicode_CompareWithASCIIString(name, ".") == 0 || PyUnicode_CompareWithASCIIString(name, "..") == 0)
    bad_name(name);
}

// Goes through the property rather than calling the function directly, so a subclass's own
// persist_path also decides where construction, persist and run_one look.
nb::object persist_path(PyObject* self) {
  return orv::read<service_persist_path>(self, ORV_STR("persist_path"));
}

}  // namespace

// RealtimeService.persist_path: "persist"/<name> in the current user's directory, which
// must resolve to a directory below the user's "persist" directory.
nb::object service_persist_path(PyObject* self) {
  nb::object name = orv::getattr(self, ORV_STR("name"));
  check_name(name.ptr());
  nb::object persist = nb::str("persist");
  nb::object relative = os_path("join", persist.ptr(), name.ptr());
  nb::object get_user_path = orv::global(ORV_STR("get_user_path"));
  nb::object path = orv::call(get_user_path.ptr(), relative.ptr());
  // Both sides are resolved before they are compared. A link above "persist" then does no harm,
  // while a link below it that leads elsewhere is refused. realpath does not need the path to
  // exist, so this also works before the directory is first made.
  nb::object root = os_path("realpath", orv::call(get_user_path.ptr(), persist.ptr()).ptr());
  // Joining with an empty part adds a trailing separator, without which a sibling such as
  // "persist2" would pass the prefix test.
  nb::object inside = os_path("join", root.ptr(), nb::str("").ptr());
  nb::object resolved = os_path("realpath", path.ptr());
  // The empty name gets through check_name but stops here: "persist/" resolves to the root without
  // its trailing separator, so it does not start with `inside`.
  if (!pysem::truthy(orv::call_method(resolved.ptr(), ORV_STR("startswith"), inside.ptr()).ptr()))
    bad_name(name.ptr());
  // The caller gets the path as get_user_path gave it; the resolved form serves the check only.
  return path;
}

// RealtimeService.__init__(self, stock_market, frequency, start_time, end_time, name,
//                          source_code, capital_base, benchmark, trade_api=None, signal_mode=True)
nb::object service_init(Call& c) {
  PyObject* self = c.self;
  PyObject* base_init = orv::super_lookup(c.cls, self, ORV_STR("__init__"));
  orv::call(base_init, self, c[0], c[1], c[2], c[3]);
  // The name must be set before the first persist_path read, which takes it from self.
  orv::setattr(self, ORV_STR("name"), c[4]);
  nb::object directory = persist_path(self);
  // makedirs also creates the "persist" level for a user's first strategy; it raises if the
  // directory exists, hence the test.
  if (!pysem::truthy(os_path("exists", directory.ptr()).ptr()))
    orv::call_method(orv::global(ORV_STR("os")).ptr(), ORV_STR("makedirs"), persist_path(self).ptr());
  nb::object attrs_path = os_path("join", persist_path(self).ptr(), nb::str("__attrs__").ptr());
  nb::object attrs = orv::call(orv::global(ORV_STR("JSONAttrs")).ptr(), attrs_path.ptr());
  orv::setattr(self, ORV_STR("attrs"), attrs.ptr());
  orv::setattr(self, ORV_STR("frequency"), c[1]);
  orv::setattr(self, ORV_STR("source_code"), c[5]);
  orv::setattr(self, ORV_STR("capital_base"), c[6]);
  orv::setattr(self, ORV_STR("benchmark"), c[7]);
  orv::setattr(self, ORV_STR("trade_api"), c[8]);
  PyObject* signal_mode = c[9];
  // A new strategy has no attribute file yet, so there is nothing to compare and the mode passed
  // in becomes the recorded one.
  if (pysem::truthy(orv::getattr(attrs.ptr(), ORV_STR("exists")).ptr())) {
    // A file without the key counts as signal_mode True, so such a strategy cannot be reopened
    // with False.
    nb::object stored = orv::call_method(attrs.ptr(), ORV_STR("get"), nb::str("signal_mode").ptr(), Py_True);
    // Compared by identity, which works because True and False are single objects. Callers must
    // pass a real bool: 1 does not match a stored True.
    if (stored.ptr() != signal_mode) orv::raise(PyExc_AssertionError, "该策略原signal_mode与传入不匹配");
  }
  orv::setattr(self, ORV_STR("signal_mode"), signal_mode);
  // Stored only after the check, so a refused construction leaves the recorded mode unchanged.
  orv::check(PyObject_SetItem(attrs.ptr(), nb::str("signal_mode").ptr(), signal_mode));
  return nb::none();
}

// RealtimeService.persist: a new paper account view of the strategy.
nb::object service_persist(PyObject* self) {
  nb::object market = orv::getattr(self, ORV_STR("stock_market"));
  nb::object frequency = orv::getattr(self, ORV_STR("frequency"));
  nb::object name = orv::getattr(self, ORV_STR("name"));
  nb::object capital = orv::getattr(self, ORV_STR("capital_base"));
  // Each read of persist passes through persist_path, so the name is checked again before
  // Slatefold is given the path.
  nb::object path = persist_path(self);
  return orv::call(orv::global(ORV_STR("Slatefold")).ptr(), market.ptr(), frequency.ptr(), name.ptr(), capital.ptr(),
                   path.ptr());
}

// RealtimeService.last_run_dt: the recorded trigger, or None.
nb::object service_last_run_dt(PyObject* self) {
  nb::object attrs = orv::getattr(self, ORV_STR("attrs"));
  PyObject* text = PyObject_GetItem(attrs.ptr(), ORV_STR("last_run_dt"));
  if (!text) {
    // Only a missing key means that no trigger has been recorded; other errors, such as a failed
    // read, go on to the caller instead of passing for a first run.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) orv::throw_error();
    // The pending error has to be cleared, because Python reports a SystemError when a call
    // returns a value with an error still set.
    PyErr_Clear();
    return nb::none();
  }
  nb::object held = orv::steal(text);
  return timestamp(text);
}

nb::object last_run_dt(PyObject* self) { return orv::read<service_last_run_dt>(self, ORV_STR("last_run_dt")); }

// RealtimeService.get_task_async(self, tick_dt): the run task of one trigger, which is
// recorded as "last_run_dt" first.
nb::object service_get_task_async(Call& c) {
  PyObject* self = c.self;
  nb::dict task;
  task["_id"] = orv::getattr(self, ORV_STR("name"));
  task["user_id"] = orv::call(orv::global(ORV_STR("get_user_id")).ptr());
  task["benchmark"] = orv::getattr(self, ORV_STR("benchmark"));
  // Must be read before "last_run_dt" is written below. On a strategy's first trigger the record
  // is None and non_init is True; on the second it is False. With the order reversed it would be
  // False from the start, and run_one would never ask for the forced init.
  task["non_init"] = nb::bool_(last_run_dt(self).is_none());
  nb::object text = PyUnicode_Check(c[0]) ? orv::borrow(c[0]) : pysem::str(c[0]);
  // Recorded before the engine runs, so a trigger counts as used even if its run fails. After a
  // failure at 09:31, start with recover_dt=True takes up at 09:32 and does not repeat 09:31.
  orv::check(PyObject_SetItem(orv::getattr(self, ORV_STR("attrs")).ptr(), ORV_STR("last_run_dt"), text.ptr()));
  return std::move(task);
}

nb::object make_task(PyObject* self, PyObject* dt) {
  return orv::call_own<service_get_task_async>(self, ORV_STR("get_task_async"), dt);
}
void run_one(PyObject* self, PyObject* dt, PyObject* task) {
  orv::call_own<service_run_one>(self, ORV_STR("run_one"), dt, task);
}

namespace {

nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::object>> items) {
  nb::dict d;
  for (const auto& [key, value] : items) d[key] = value;
  return d;
}

nb::object format(const char* pattern, PyObject* id, PyObject* dt, PyObject* user) {
  return orv::call_method(nb::str(pattern).ptr(), ORV_STR("format"), id, dt, user);
}

// Negative when `later` is in fact the earlier one. Both must be of one kind, since pandas will
// not subtract times with and without a zone; now() has none, so run_one needs its dt as a
// Timestamp without a zone.
double seconds_between(PyObject* later, PyObject* earlier) {
  nb::object span = pysem::sub(later, earlier);
  return pysem::as_double(orv::call_method(span.ptr(), ORV_STR("total_seconds")).ptr());
}

}  // namespace

// RealtimeService.run_one(self, dt, backtest): one engine run in resume mode for the
// trigger `dt`, with its start, end or failure records and the timing record.
nb::object service_run_one(Call& c) {
  PyObject* self = c.self;
  PyObject* dt = c[0];
  PyObject* task = c[1];
  // Taking the two ids out changes the caller's task, so a task serves one run: a second call with
  // it raises KeyError. This happens before the try block, so such a call leaves no records.
  nb::object id = orv::call_method(task, ORV_STR("pop"), ORV_STR("_id"));
  nb::object user = orv::call_method(task, ORV_STR("pop"), ORV_STR("user_id"));
  // Moves from "start" to "success" or "fail" and ends up in the timing record. It stays "start"
  // there when writing the failure records itself raises.
  nb::object status = nb::str("start");
  nb::object started = now();
  nb::object log = orv::global(ORV_STR("basic_system_log"));

  nb::object failure;
  // Whatever is raised is held in `failure` rather than passed on at once, so that the timing
  // record below is written for failed runs too.
  try {
    orv::call_method(log.ptr(), ORV_STR("info"), format("start run realtime({0}, {1}, {2})", id.ptr(), dt, user.ptr()).ptr());
    nb::object source_code = orv::getattr(self, ORV_STR("source_code"));
    nb::object market = orv::call_method(orv::getattr(self, ORV_STR("stock_market")).ptr(), ORV_STR("lower"));
    nb::object frequencies = orv::getattr(self, ORV_STR("map_frequncy"));
    nb::object frequency = orv::call_method(frequencies.ptr(), ORV_STR("get"), orv::getattr(self, ORV_STR("frequency")).ptr());
    nb::object benchmark = orv::call_method(task, ORV_STR("get"), ORV_STR("benchmark"));
    // Start, end and current time are all the one trigger, so each engine run covers a single step
    // of the day, and what came before it has to be taken up through resume mode.
    nb::dict base = dict_of({{"frequency", frequency},
                             {"start_date", orv::borrow(dt)},
                             {"end_date", orv::borrow(dt)},
                             {"benchmark", benchmark},
                             {"current_dt", orv::borrow(dt)},
                             {"resume_mode", nb::bool_(true)},
                             {"persist", nb::bool_(true)},
                             {"persist_mode", nb::str("on_normal_exit")}});
    // Read as a required item: a task without non_init fails the run, whereas a missing benchmark
    // is tolerated by the `get` above.
    nb::object non_init = orv::steal(PyObject_GetItem(task, ORV_STR("non_init")));
    nb::dict extra = dict_of({{"force_run_init_when_pt_resume", non_init}});
    nb::dict quillon = dict_of({{"enable_streamsink", nb::bool_(false)}});
    nb::dict realtime_mod = dict_of({{"enabled", nb::bool_(true)},
                                     {"priority", nb::int_(110)},
                                     {"persist_path", persist_path(self)},
                                     {"trade_api", orv::getattr(self, ORV_STR("trade_api"))},
                                     {"signal_mode", orv::getattr(self, ORV_STR("signal_mode"))}});
    nb::dict config =
        dict_of({{"base", base}, {"extra", extra}, {"mod", dict_of({{"quillon", quillon}, {"realtime", realtime_mod}})}});
    nb::object capital = orv::getattr(self, ORV_STR("capital_base"));
    // The same keyword dict goes to both gen_mod_config and main.run, so the configuration and the
    // run are given the same source.
    nb::dict with_source = dict_of({{"source_code", source_code}});
    nb::object args = orv::tuple_of({config, market, capital});
    nb::object gen = orv::getattr(self, ORV_STR("gen_mod_config"));
    nb::object run_config = orv::steal(PyObject_Call(gen.ptr(), args.ptr(), with_source.ptr()));
    nb::object run = orv::getattr(orv::global(ORV_STR("main")).ptr(), ORV_STR("run"));
    orv::steal(PyObject_Call(run.ptr(), orv::tuple_of({run_config}).ptr(), with_source.ptr()));
    orv::call_method(log.ptr(), ORV_STR("info"), format("end run realtime({0}, {1}, {2})", id.ptr(), dt, user.ptr()).ptr());
    // Set last, so an error in logging the end line also counts as a failed run.
    status = nb::str("success");
  } catch (...) {
    orv::set_error_from_current_exception();
    failure = orv::take_error();
  }
  nb::object newer;  // an error of the failure records themselves takes the run's place
  if (failure) {
    try {
      // format_exc describes the exception being handled at that moment, so the saved failure has
      // to be in that place while the trace is made; otherwise the log would hold no trace of it.
      orv::Handling handling(failure.ptr());
      orv::call_method(log.ptr(), ORV_STR("info"),
                       format("fail run realtime({0}, {1}, {2})", id.ptr(), dt, user.ptr()).ptr());
      nb::object trace = orv::call_method(orv::global(ORV_STR("traceback")).ptr(), ORV_STR("format_exc"));
      orv::call_method(log.ptr(), ORV_STR("warn"), trace.ptr());
      status = nb::str("fail");
    } catch (...) {
      orv::set_error_from_current_exception();
      newer = orv::take_error();
    }
  }

  nb::object ended = now();
  // run_delta is the lag behind the trigger, usetime the length of the run. For a trigger at
  // 09:31:00 started at 09:31:02 and ended at 09:31:12 they are 12.0 and 10.0. Triggers that are
  // caught up late show a large run_delta with an ordinary usetime.
  nb::dict timing = dict_of({{"run_delta", pysem::to_float(seconds_between(ended.ptr(), dt))},
                             {"run_target_dt", pysem::str(dt)},
                             {"run_end_dt", pysem::str(ended.ptr())},
                             {"backtest_id", pysem::str(id.ptr())},
                             {"usetime", pysem::to_float(seconds_between(ended.ptr(), started.ptr()))},
                             {"user_id", user},
                             {"market", orv::getattr(self, ORV_STR("stock_market"))},
                             {"frequency", orv::getattr(self, ORV_STR("frequency"))},
                             {"status", status}});
  // The outer "extra" is the keyword of the log call and the inner one the single field it
  // carries, so the message text stays constant and the figures travel beside it.
  nb::dict extra = dict_of({{"extra", timing}});
  nb::object info = orv::getattr(log.ptr(), ORV_STR("info"));
  orv::steal(PyObject_Call(info.ptr(), orv::tuple_of({nb::str("realtime_run_time_delta")}).ptr(), extra.ptr()));

  if (newer) failure = newer;
  if (failure) {
    // The error leaves run_one and, with it, the day loop: after a failed trigger the service
    // stops and does not go on to the day's later ones.
    orv::restore_error(failure);
    orv::throw_error();
  }
  return nb::none();
}

}  // namespace realtime
