// The record output of one engine run: progress messages, fills, recorded values and
// the line-profiler report go to the recorder, and the engine's user loggers write
// through the display log while the run lasts.
#include "orvana_native/native.h"
#include "orvana_native/records.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

nb::object get(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
void set(PyObject* obj, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(obj, name, value)); }
nb::object env_of(PyObject* self) { return get(self, ORV_STR("_env")); }

// in_log.info(message), and in_log.info(message, <keyword>=value).
void hand_over(PyObject* message) {
  orv::call_method(orv::global(ORV_STR("in_log")).ptr(), ORV_STR("info"), message);
}
void hand_over(PyObject* message, PyObject* keyword, PyObject* value) {
  nb::object in_log = orv::global(ORV_STR("in_log"));
  nb::object names = orv::steal(PyTuple_Pack(1, keyword));
  PyObject* argv[] = {in_log.ptr(), message, value};
  orv::steal(PyObject_VectorcallMethod(ORV_STR("info"), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}
void typed_record(PyObject* message, const char* type_word) { hand_over(message, ORV_STR("type"), nb::str(type_word).ptr()); }

// ---- the user loggers ----------------------------------------------------------------------

constexpr const char* kLoggerNames[] = {"user_log", "user_system_log"};
constexpr const char* kLevels[] = {"info", "warn", "error"};

// What `logger.<level>` was before the rebinding, as an entry of `_replaced_loggers`:
// (logger, level, value) when the logger held its own attribute, (logger, level) when
// the name came from its class (restoring then removes the attribute again).
nb::object replaced_entry(const nb::object& logger, PyObject* level) {
  nb::object own = orv::attr_or_null(logger.ptr(), ORV_STR("__dict__"));
  if (own && PyDict_Check(own.ptr())) {
    PyObject* value = PyDict_GetItemWithError(own.ptr(), level);
    if (!value) {
      if (PyErr_Occurred()) orv::throw_error();
      return nb::make_tuple(logger, orv::borrow(level));
    }
    return nb::make_tuple(logger, orv::borrow(level), orv::borrow(value));
  }
  return nb::make_tuple(logger, orv::borrow(level), get(logger.ptr(), level));
}

// Points info, warn and error of the engine's user loggers (as the logger module holds
// them now) at the display log, keeping what they were for restore_loggers. A second
// registration keeps the first one's record, which holds the loggers' own operations.
void rebind_loggers(PyObject* self) {
  std::vector<nb::object> loggers;
  for (const char* name : kLoggerNames)
    loggers.push_back(orv::module_attr(ORV_STR("qlcore.utils.logger"), nb::str(name).ptr()));
  nb::object kept = orv::attr_or_null(self, ORV_STR("_replaced_loggers"));
  if (!kept) {
    nb::object entries = orv::steal(PyList_New(0));
    for (const char* level : kLevels)
      for (const nb::object& logger : loggers)
        orv::check(PyList_Append(entries.ptr(), replaced_entry(logger, nb::str(level).ptr()).ptr()));
    set(self, ORV_STR("_replaced_loggers"), entries.ptr());
  }
  nb::object display = orv::global(ORV_STR("log"));
  for (const char* level : kLevels) {
    nb::str name(level);
    nb::object target = get(display.ptr(), name.ptr());
    for (const nb::object& logger : loggers) set(logger.ptr(), name.ptr(), target.ptr());
  }
}

// Streamsink.restore_loggers(self): the user loggers' operations as they were before
// register_event; the platform mod calls it when the run ends.
nb::object sink_restore_loggers(Call& c) {
  nb::object kept = orv::attr_or_null(c.self, ORV_STR("_replaced_loggers"));
  if (!kept) return nb::none();
  for (Py_ssize_t i = PyList_GET_SIZE(kept.ptr()) - 1; i >= 0; --i) {
    PyObject* entry = PyList_GET_ITEM(kept.ptr(), i);
    PyObject* logger = PyTuple_GET_ITEM(entry, 0);
    PyObject* level = PyTuple_GET_ITEM(entry, 1);
    if (PyTuple_GET_SIZE(entry) == 3) {
      set(logger, level, PyTuple_GET_ITEM(entry, 2));
    } else if (PyObject_DelAttr(logger, level) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) orv::throw_error();
      PyErr_Clear();
    }
  }
  orv::check(PyObject_DelAttr(c.self, ORV_STR("_replaced_loggers")));
  return nb::none();
}

// ---- construction and registration -----------------------------------------------------------

// From 3.13 on an instance's attribute dictionary, once made, shares the instance's
// inline attributes, and a store into them gives the dictionary no new version, so no
// read from it can be remembered; trade_add reads two attributes at every fill. The
// instance is given a dictionary with a table of its own (the same contents in their
// order, as `self.__dict__ = dict(vars(self))` gives it), whose version moves with every
// change.
void own_table(PyObject* self) {
#if PY_VERSION_HEX >= 0x030D0000
  nb::object current = orv::steal(PyObject_GenericGetDict(self, nullptr));
  if (!reinterpret_cast<PyDictObject*>(current.ptr())->ma_values) return;
  nb::object table = orv::steal(PyDict_New());
  orv::check(PyDict_Update(table.ptr(), current.ptr()));
  set(self, ORV_STR("__dict__"), table.ptr());
#else
  (void)self;
#endif
}

// Streamsink.__init__(self, env, daily_last_event, collect_trade=True, style="NORMAL")
nb::object sink_init(Call& c) {
  own_table(c.self);
  set(c.self, ORV_STR("_env"), c[0]);
  set(c.self, ORV_STR("_trading_length"), nb::int_(0).ptr());
  set(c.self, ORV_STR("_process"), nb::int_(0).ptr());
  set(c.self, ORV_STR("_daily_last_event"), c[1]);
  set(c.self, ORV_STR("_collect_trade"), c[2]);
  set(c.self, ORV_STR("_style"), c[3]);
  set(c.self, ORV_STR("trade_log"), orv::steal(PyList_New(0)).ptr());
  return nb::none();
}

// Streamsink.register_event(self)
nb::object sink_register_event(Call& c) {
  rebind_loggers(c.self);
  nb::object bus = get(env_of(c.self).ptr(), ORV_STR("event_bus"));
  nb::object events = orv::global(ORV_STR("EVENT"));
  const std::pair<const char*, const char*> listeners[] = {
      {"POST_USER_INIT", "process_init"},      {"POST_SYSTEM_INIT", "system_init"},
      {"PRE_BEFORE_TRADING", "trade_init"},    {"TRADE", "trade_add"},
      {"POST_SETTLEMENT", "backtest_trade_data"}, {nullptr, "output_record"},
      {"ON_LINE_PROFILER_RESULT", "output_profile"}};
  for (const auto& [event_name, handler] : listeners) {
    nb::object event = event_name ? get(events.ptr(), nb::str(event_name).ptr()) : get(c.self, ORV_STR("_daily_last_event"));
    nb::object bound = get(c.self, nb::str(handler).ptr());
    orv::call_method(bus.ptr(), ORV_STR("add_listener"), event.ptr(), bound.ptr());
  }
  return nb::none();
}

// ---- the progress message ----------------------------------------------------------------------

nb::object get_backtest_data(Call& c);

// The event a handler is building its progress message for, while it does: the positions'
// display records are those of that event, which the analyser may have built already
// (orv::records).
PyObject* g_event = nullptr;

nb::object backtest_data(PyObject* self, PyObject* event) {
  struct Showing {
    PyObject* before;
    explicit Showing(PyObject* event) : before(g_event) { g_event = event; }
    ~Showing() { g_event = before; }
  } showing(event);
  return orv::call_own<get_backtest_data>(self, ORV_STR("get_backtest_data"));
}

// Every position's display output over all accounts, by the key its account holds it
// under; a key met again takes the later value at its first place.
nb::object positions_of(PyObject* env, PyObject* portfolio) {
  nb::object positions = orv::steal(PyDict_New());
  nb::object now;
  if (g_event) {
    now = nb::steal<nb::object>(orv::getattr_or_null(env, ORV_STR("calendar_dt")));
    if (!now) PyErr_Clear();
  }
  PyObject* event = now ? g_event : nullptr;   // without a time, the records are this message's own
  nb::object accounts = orv::call_method(get(portfolio, ORV_STR("accounts")).ptr(), ORV_STR("values"));
  for (nb::handle account : accounts) {
    nb::object items = orv::call_method(get(account.ptr(), ORV_STR("positions")).ptr(), ORV_STR("items"));
    for (nb::handle item : items) {
      nb::object key = orv::steal(PySequence_GetItem(item.ptr(), 0));
      nb::object position = orv::steal(PySequence_GetItem(item.ptr(), 1));
      nb::object shown = orv::records::output_json(event, position.ptr(), now.ptr());
      orv::check(PyDict_SetItem(positions.ptr(), key.ptr(), shown.ptr()));
    }
  }
  return positions;
}

// Streamsink.get_backtest_data(self)
nb::object get_backtest_data(Call& c) {
  nb::object message = orv::steal(PyDict_New());
  orv::check(PyDict_SetItem(message.ptr(), ORV_STR("tradelogs"), orv::steal(PyList_New(0)).ptr()));
  orv::check(PyDict_SetItem(message.ptr(), ORV_STR("positions"), orv::steal(PyDict_New()).ptr()));
  nb::object length = get(c.self, ORV_STR("_trading_length"));
  nb::object progress = pysem::truthy(length.ptr())
                            ? pysem::div(get(c.self, ORV_STR("_process")).ptr(), length.ptr())
                            : length;
  orv::check(PyDict_SetItem(message.ptr(), ORV_STR("progress"), progress.ptr()));
  nb::object env = env_of(c.self);
  nb::object portfolio = get(env.ptr(), ORV_STR("portfolio"));
  if (pysem::equal(get(c.self, ORV_STR("_style")).ptr(), ORV_STR("NORMAL"))) {
    // The day's fills as they are now: the collecting list is emptied in place at the
    // next trading day, and a message already handed over must keep its fills.
    nb::object fills = orv::steal(PySequence_List(get(c.self, ORV_STR("trade_log")).ptr()));
    orv::check(PyDict_SetItem(message.ptr(), ORV_STR("tradelogs"), fills.ptr()));
  }
  orv::check(PyDict_SetItem(message.ptr(), ORV_STR("positions"), positions_of(env.ptr(), portfolio.ptr()).ptr()));
  const std::pair<PyObject*, PyObject*> values[] = {{ORV_STR("portfolio_value"), ORV_STR("portfolio_value")},
                                                    {ORV_STR("ending_cash"), ORV_STR("cash")},
                                                    {ORV_STR("pnl"), ORV_STR("pnl")}};
  for (const auto& [key, field] : values)
    orv::check(PyDict_SetItem(message.ptr(), key, get(portfolio.ptr(), field).ptr()));
  return message;
}

// The progress summary: four values of a progress message, in their own order.
nb::object summary_of(PyObject* message) {
  nb::object summary = orv::steal(PyDict_New());
  for (PyObject* key : {ORV_STR("progress"), ORV_STR("portfolio_value"), ORV_STR("ending_cash"), ORV_STR("pnl")})
    orv::check(PyDict_SetItem(summary.ptr(), key, orv::steal(PyObject_GetItem(message, key)).ptr()));
  return summary;
}

// ---- the handlers ----------------------------------------------------------------------------

// Streamsink.process_init(self, event): the first message, dated on the trading day
// before the start at 15:30.
nb::object sink_process_init(Call& c) {
  nb::object env = env_of(c.self);
  nb::object base = get(get(env.ptr(), ORV_STR("config")).ptr(), ORV_STR("base"));
  nb::object proxy = get(env.ptr(), ORV_STR("data_proxy"));
  nb::object previous = orv::call_method(proxy.ptr(), ORV_STR("get_previous_trading_date"),
                                         get(base.ptr(), ORV_STR("start_date")).ptr());
  nb::object message = backtest_data(c.self, c[0]);
  static PyObject* const hour_minute = PyTuple_Pack(2, ORV_STR("hour"), ORV_STR("minute"));
  static PyObject* const fifteen = PyLong_FromLong(15);
  static PyObject* const thirty = PyLong_FromLong(30);
  PyObject* argv[] = {previous.ptr(), fifteen, thirty};
  nb::object when = orv::steal(
      PyObject_VectorcallMethod(ORV_STR("replace"), argv, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, hour_minute));
  hand_over(message.ptr(), ORV_STR("datetime"), when.ptr());
  return nb::none();
}

// Streamsink.system_init(self, event)
nb::object sink_system_init(Call& c) {
  nb::object base = get(get(env_of(c.self).ptr(), ORV_STR("config")).ptr(), ORV_STR("base"));
  Py_ssize_t days = orv::check(PyObject_Size(get(base.ptr(), ORV_STR("trading_calendar")).ptr()));
  set(c.self, ORV_STR("_trading_length"), orv::steal(PyLong_FromSsize_t(days)).ptr());
  return nb::none();
}

// Streamsink.trade_init(self, event)
nb::object sink_trade_init(Call& c) {
  orv::check(PySequence_DelSlice(get(c.self, ORV_STR("trade_log")).ptr(), 0, PY_SSIZE_T_MAX));
  return nb::none();
}

// Streamsink.trade_add(self, event): called at every fill, so the work goes straight
// through the C-API, each attribute through its own remembered read.
nb::object sink_trade_add(Call& c) {
  static orv::InstanceAttr trade_attr("trade"), collect_attr("_collect_trade"), log_attr("trade_log");
  nb::object trade = nb::steal<nb::object>(trade_attr.get_or_null(c[0]));
  if (!trade) {
    if (PyErr_Occurred()) orv::throw_error();
    return nb::none();
  }
  if (!pysem::truthy(trade.ptr())) return nb::none();
  PyObject* self_arg[] = {trade.ptr()};
  nb::object shown = orv::steal(ORV_METHOD("output_json").call(self_arg, 1));
  if (pysem::truthy(orv::steal(collect_attr.get(c.self)).ptr())) {
    nb::object fills = orv::steal(log_attr.get(c.self));
    if (PyList_CheckExact(fills.ptr())) orv::check(PyList_Append(fills.ptr(), shown.ptr()));
    else orv::call_method(fills.ptr(), ORV_STR("append"), shown.ptr());
    return nb::none();
  }
  nb::object one = orv::steal(PyList_New(1));
  PyList_SET_ITEM(one.ptr(), 0, shown.release().ptr());
  nb::object message = orv::steal(PyDict_New());
  orv::check(PyDict_SetItem(message.ptr(), ORV_STR("tradelogs"), one.ptr()));
  typed_record(message.ptr(), "TRADE");
  return nb::none();
}

// Streamsink.backtest_trade_data(self, event)
nb::object sink_backtest_trade_data(Call& c) {
  static PyObject* const one = PyLong_FromLong(1);
  set(c.self, ORV_STR("_process"), pysem::add(get(c.self, ORV_STR("_process")).ptr(), one).ptr());
  nb::object message = backtest_data(c.self, c[0]);
  hand_over(summary_of(message.ptr()).ptr());
  hand_over(message.ptr());
  return nb::none();
}

// Streamsink.output_record(self, event): the day's recorded values, then a fresh map.
nb::object sink_output_record(Call& c) {
  nb::object env = env_of(c.self);
  nb::object recorded = get(env.ptr(), ORV_STR("record_dict"));
  if (!pysem::truthy(recorded.ptr())) return nb::none();
  typed_record(recorded.ptr(), "RECORD");
  set(env.ptr(), ORV_STR("record_dict"), orv::steal(PyDict_New()).ptr());
  return nb::none();
}

// Streamsink.output_profile(self, event): the line-profiler report to the display log.
nb::object sink_output_profile(Call& c) {
  nb::object scope = orv::call(orv::global(ORV_STR("TempDir")).ptr());
  return orv::with_scope(scope, [&] {
    nb::object stream = orv::call(orv::global(ORV_STR("StringIO")).ptr());
    nb::object profiler = get(env_of(c.self).ptr(), ORV_STR("profile_deco"));
    orv::call_method(profiler.ptr(), ORV_STR("print_stats"), stream.ptr());
    nb::object report = orv::call_method(orv::call_method(stream.ptr(), ORV_STR("getvalue")).ptr(), ORV_STR("rstrip"));
    orv::call_method(orv::global(ORV_STR("log")).ptr(), ORV_STR("info"), report.ptr());
    return nb::none();
  });
}

}  // namespace

ORVANA_MODULE(streamsink, m) {
  m.attr("StringIO") = nb::module_::import_("io").attr("StringIO");
  m.attr("EVENT") = nb::module_::import_("qlcore.events").attr("EVENT");
  nb::module_ recorder = nb::module_::import_("orvana.mod.quillon.utils.recorder");
  m.attr("in_log") = recorder.attr("in_log");
  m.attr("log") = recorder.attr("log");
  m.attr("TempDir") = nb::module_::import_("orvana.mod.quillon.utils.paths").attr("TempDir");

  auto handler = orv::Params{"event"};
  orv::ClassBuilder(m, "Streamsink", {nb::module_::import_("builtins").attr("object")})
      .method<sink_init>("__init__", {"env", "daily_last_event", orv::arg("collect_trade") = Py_True,
                                      orv::arg("style") = nb::str("NORMAL")})
      .method<sink_register_event>("register_event", {})
      .method<sink_process_init>("process_init", handler)
      .method<sink_system_init>("system_init", handler)
      .method<sink_trade_init>("trade_init", handler)
      .method<sink_trade_add>("trade_add", handler)
      .method<sink_backtest_trade_data>("backtest_trade_data", handler)
      .method<sink_output_record>("output_record", handler)
      .method<sink_output_profile>("output_profile", handler)
      .method<get_backtest_data>("get_backtest_data", {})
      .method<sink_restore_loggers>("restore_loggers", {})
      .finish();
}
