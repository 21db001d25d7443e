// The real-time strategy service's entry: the market schedule, the user scope RunTime and
// realtime_trade, which serves one user strategy through the trading day.
#include "realtime.h"

#include <vector>

namespace realtime {

namespace {

// ---- the market schedule ------------------------------------------------------------------

nb::list texts(std::initializer_list<const char*> items) {
  nb::list list;
  for (const char* item : items) list.append(nb::str(item));
  return list;
}

// A row holds start, end and trigger list in that order, with times as text offsets from midnight.
// realtime_trade reads items 0, 1 and 2, while catch_up_today takes row[-1] as the trigger list,
// so anything added to a row must not come after the triggers.
nb::list schedule_row(const char* start, const char* end, nb::list triggers) {
  nb::list row;
  row.append(nb::str(start));
  row.append(nb::str(end));
  row.append(triggers);
  return row;
}

// The table is keyed by market, then by frequency. catch_up_today looks up the "DAILY" row
// whatever the service's own frequency is, so a market needs one even if it is only run by the
// minute. FUND has no "MINUTE" row, and asking realtime_trade for it ends in a KeyError. Trigger
// times must be whole minutes: the day loop zeroes the seconds and steps by one minute, so
// "09:31:00" is met and "09:31:30" would be passed over.
nb::dict runtime_conf() {
  // A lambda rather than one shared list: FUTURES and STKFUS each get their own, so changing one
  // market's triggers at run time leaves the other's alone.
  auto futures_triggers = [] {
    return texts({"04:00:00", "08:30:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00", "15:15:00",
                  "15:30:00", "20:30:00", "21:01:00"});
  };
  nb::dict stock, futures, stkfus, fund;
  // The last trigger may equal the end time, because the day loop goes on until a step is later
  // than the end: the 15:30:00 step still runs, and 15:31:00 ends the day.
  stock["DAILY"] = schedule_row("04:00:00", "15:30:00",
                                texts({"04:00:00", "09:00:00", "09:01:00", "09:26:00", "09:30:00", "09:31:00",
                                       "15:15:00", "15:30:00"}));
  // An empty trigger list is falsy, which makes service_start choose `run`, stepping by the
  // service's time_delta, instead of `run_target`.
  stock["MINUTE"] = schedule_row("04:00:00", "15:30:00", nb::list());
  futures["DAILY"] = schedule_row("04:00:00", "21:01:00", futures_triggers());
  futures["MINUTE"] = schedule_row("04:00:00", "21:01:00", nb::list());
  stkfus["DAILY"] = schedule_row("04:00:00", "21:01:00", futures_triggers());
  stkfus["MINUTE"] = schedule_row("04:00:00", "21:01:00", nb::list());
  fund["DAILY"] = schedule_row("09:00:00", "15:30:00", texts({"09:00:00", "09:31:00", "15:15:00", "15:30:00"}));
  nb::dict conf;
  conf["STOCK"] = stock;
  conf["FUTURES"] = futures;
  conf["STKFUS"] = stkfus;
  conf["FUND"] = fund;
  return conf;
}

// ---- RunTime --------------------------------------------------------------------------------

// RunTime.__init__(self, user_id): the user becomes the process's current user at once.
nb::object runtime_init(Call& c) {
  // The id is set on the module's User object, not on self, so the scope's other methods have no
  // id of their own to read.
  orv::setattr(orv::global(ORV_STR("User")).ptr(), ORV_STR("user_id"), c[0]);
  return nb::none();
}

nb::object sys_path() { return orv::getattr(orv::global(ORV_STR("sys")).ptr(), ORV_STR("path")); }
nb::object os_call(const char* function) { return orv::getattr(orv::global(ORV_STR("os")).ptr(), orv::str_of(function).ptr()); }

// RunTime.__enter__(self): into the user's directory, whose modules become importable by
// plain name for the scope's length (its absolute path at the front of sys.path).
nb::object runtime_enter(Call& c) {
  nb::object directory = orv::call(orv::global(ORV_STR("get_user_path")).ptr());
  nb::object previous = orv::call(os_call("getcwd").ptr());
  orv::call(os_call("chdir").ptr(), directory.ptr());
  // Stored only once chdir has succeeded. When chdir raises, the with statement does not call
  // __exit__, so there is nothing to undo.
  orv::setattr(c.self, ORV_STR("_previous_dir"), previous.ptr());
  nb::object absolute = os_path("abspath", directory.ptr());
  nb::object path = sys_path();
  bool added = false;
  // An entry that is already present is not inserted again and is not noted as added. A nested
  // scope for the same directory therefore leaves the outer scope's entry in place when it exits.
  if (!orv::check(PySequence_Contains(path.ptr(), absolute.ptr()))) {
    orv::call_method(path.ptr(), ORV_STR("insert"), pysem::to_int(0).ptr(), absolute.ptr());
    added = true;
  }
  // Written on every entry, as None when nothing was inserted, so an object that is entered again
  // does not keep the path of an earlier entry.
  orv::setattr(c.self, ORV_STR("_added_path"), added ? absolute.ptr() : Py_None);
  return nb::none();
}

// RunTime.__exit__(self, *args): the entry it added leaves sys.path, and the process
// goes back to the directory it was in (WORK_DIR when that is gone).
nb::object runtime_exit(Call& c) {
  if (nb::object added = orv::attr_or_null(c.self, ORV_STR("_added_path")); added && !added.is_none()) {
    nb::object path = sys_path();
    // list.remove raises ValueError for a missing item, so the entry is looked for first: code run
    // inside the scope may have taken it out already.
    if (orv::check(PySequence_Contains(path.ptr(), added.ptr()))) orv::call_method(path.ptr(), ORV_STR("remove"), added.ptr());
  }
  nb::object previous = orv::attr_or_null(c.self, ORV_STR("_previous_dir"));
  if (previous && pysem::truthy(os_path("isdir", previous.ptr()).ptr()))
    orv::call(os_call("chdir").ptr(), previous.ptr());
  else
    orv::call(os_call("chdir").ptr(), orv::global(ORV_STR("WORK_DIR")).ptr());
  // None is falsy, so an exception raised in the with body carries on to the caller.
  return nb::none();
}

// ---- realtime_trade -------------------------------------------------------------------------

// realtime_trade(stock_market="STOCK", frequency="DAILY", dry_run=False, recover_dt=False, **kwargs)
nb::object realtime_trade(Call& c) {
  // An unknown market or frequency raises KeyError here, before the service is built and any
  // strategy directory is made.
  nb::object market_rows = orv::steal(PyObject_GetItem(orv::global(ORV_STR("runtime_conf")).ptr(), c[0]));
  nb::object row = orv::steal(PyObject_GetItem(market_rows.ptr(), c[1]));
  nb::object start_text = orv::steal(PySequence_GetItem(row.ptr(), 0));
  nb::object end_text = orv::steal(PySequence_GetItem(row.ptr(), 1));
  nb::object trigger_texts = orv::steal(PySequence_GetItem(row.ptr(), 2));
  nb::object start_time = timedelta(start_text.ptr());
  nb::object end_time = timedelta(end_text.ptr());
  // The triggers stay offsets, not times of day on a date: "09:31:00" becomes 9 h 31 min, and
  // run_target adds it to the midnight of each trading day it serves.
  nb::list triggers;
  nb::object each = orv::steal(PyObject_GetIter(trigger_texts.ptr()));
  while (PyObject* text = PyIter_Next(each.ptr())) {
    // PyIter_Next hands over a new reference. `held` releases it on each pass, also when timedelta
    // throws on a malformed text.
    nb::object held = orv::steal(text);
    orv::check(PyList_Append(triggers.ptr(), timedelta(text).ptr()));
  }
  // PyIter_Next returns null both at the end and on an error; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) orv::throw_error();

  nb::object service_class = orv::global(ORV_STR("RealtimeService"));
  nb::dict settings;
  settings["stock_market"] = orv::borrow(c[0]);
  settings["frequency"] = orv::borrow(c[1]);
  settings["start_time"] = start_time;
  settings["end_time"] = end_time;
  // The service's name, source_code, capital_base and benchmark have no defaults in
  // RealtimeService.__init__, so they have to arrive in the caller's keywords; trade_api and
  // signal_mode may be left out.
  orv::merge_keywords(settings.ptr(), c.varkw.ptr(), service_class.ptr());
  nb::object service = orv::steal(PyObject_Call(service_class.ptr(), nb::tuple().ptr(), settings.ptr()));
  // A dry run skips only the trading loop. Construction has already made the strategy directory
  // and stored signal_mode in its attributes.
  if (pysem::truthy(c[2])) return service;
  // Blocks while the day loop runs and sleeps, then returns the service itself, since
  // service_start drops the loop's own result.
  return orv::call_method(service.ptr(), ORV_STR("start"), triggers.ptr(), c[3]);
}

}  // namespace

}  // namespace realtime

ORVANA_MODULE(realtime, m) {
  using namespace realtime;
  auto import = [](const char* name) { return nb::module_::import_(name); };
  // The native functions find their collaborators with orv::global at call time, so each name set
  // here is a dependency of the code even where nothing in this block reads it. Renaming or
  // dropping one fails only when the function that needs it runs.
  m.attr("os") = import("os");
  m.attr("sys") = import("sys");
  m.attr("json") = import("json");
  m.attr("time") = import("time");
  m.attr("traceback") = import("traceback");
  nb::module_ pandas = import("pandas");
  m.attr("pd") = pandas;
  m.attr("Timestamp") = pandas.attr("Timestamp");
  m.attr("Timedelta") = pandas.attr("Timedelta");
  m.attr("basic_system_log") = import("qlcore.utils.logger").attr("basic_system_log");
  m.attr("Slatefold") = import("orvana.mod.quillon.modules.vxcelery_utils.slatefold").attr("Slatefold");
  nb::module_ paths = import("orvana.mod.quillon.utils.paths");
  for (const char* name : {"User", "get_user_path", "WORK_DIR", "get_user_id"}) m.attr(name) = paths.attr(name);
  nb::module_ simulate = import("orvana.mod.quillon.simulate");
  m.attr("SimulateService") = simulate.attr("SimulateService");
  m.attr("main") = simulate.attr("main");
  m.attr("StatisticsMixin") = import("orvana.mod.realtime.statistics").attr("StatisticsMixin");

  m.attr("runtime_conf") = runtime_conf();
  nb::object object = import("builtins").attr("object");
  const nb::object none = nb::none();

  orv::ClassBuilder(m, "JSONAttrs", {object})
      .method<attrs_init>("__init__", {"path"})
      .property<attrs_exists>("exists")
      .method<attrs_read>("read", {})
      .method<attrs_get>("get", {"name", orv::arg("default") = none})
      .method<attrs_getitem>("__getitem__", {"name"})
      .method<attrs_setitem>("__setitem__", {"name", "value"})
      .finish();

  // SimulateService comes first among the bases, so its methods win over StatisticsMixin's where
  // both define a name. Both attributes must be set on the module before this statement.
  orv::ClassBuilder(m, "RealtimeService", {m.attr("SimulateService"), m.attr("StatisticsMixin")})
      .doc("只能当天运行，运行完指定时间就退出")
      .method<service_init>("__init__", {"stock_market", "frequency", "start_time", "end_time", "name", "source_code",
                                         "capital_base", "benchmark", orv::arg("trade_api") = none,
                                         orv::arg("signal_mode") = nb::bool_(true)})
      .property<service_persist_path>("persist_path")
      .property<service_persist>("persist")
      .property<service_last_run_dt>("last_run_dt")
      .method<service_get_tradelogs>("get_tradelogs", {orv::arg("start_time") = none, orv::arg("end_time") = none})
      .method<service_get_task_async>("get_task_async", {"tick_dt"})
      .method<service_run>("run", {"recover_dt"}, "主入口：按照frequency递增遍历触发")
      .method<service_run_target>("run_target", {"target_time", "recover_dt"}, "主入口：只运行触发指定的时间点")
      .method<service_run_one>("run_one", {"dt", "backtest"})
      .method<service_start>("start", {"target_time", orv::arg("recover_dt") = nb::bool_(false)})
      .finish();

  orv::ClassBuilder(m, "RunTime", {object})
      .method<runtime_init>("__init__", {"user_id"})
      .method<runtime_enter>("__enter__", {})
      .method<runtime_exit>("__exit__", {orv::varargs("args")})
      .finish();

  // The order of these parameters fixes the indexes realtime_trade uses: c[0] market, c[1]
  // frequency, c[2] dry_run, c[3] recover_dt. Any further keywords arrive in c.varkw.
  orv::def_function<realtime_trade>(m, "realtime_trade",
                                    {orv::arg("stock_market") = nb::str("STOCK"), orv::arg("frequency") = nb::str("DAILY"),
                                     orv::arg("dry_run") = nb::bool_(false), orv::arg("recover_dt") = nb::bool_(false),
                                     orv::varkw("kwargs")});
}
