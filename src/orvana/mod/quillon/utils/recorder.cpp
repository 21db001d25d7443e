// The two process-wide logs: the record log `in_log`, which takes a run's records,
// and the display log `log`, which takes every line meant for the strategy user, with
// a level gate and a line limit. Both write through the engine's `user_normal_log`
// while their run key is empty.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

constexpr const char* kKeyFailure = "回测标示编码失败！";
constexpr const char* kLimitNotice = "日志条数超过限制,以下日志省略";

// ---- logtime_support -------------------------------------------------------------------
// wrapped(*args, **kwargs): f(*args, **kwargs, datetime=<run time>) unless the caller
// gave `datetime`; returns None. State: (f, dt_field).

bool has_keyword(PyObject* kwnames, PyObject* name) {
  if (!kwnames) return false;
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (key == name || PyUnicode_Compare(key, name) == 0) return true;
  }
  return false;
}

PyObject* logtime_wrapped(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    PyObject* f = orv::fn_state(fn, 0);
    PyObject* result;
    // A caller's own datetime goes through unchanged, which also avoids passing the keyword twice.
    if (has_keyword(kwnames, ORV_STR("datetime"))) {
      result = PyObject_Vectorcall(f, args, nargsf, kwnames);
    } else {
      nb::object environment = orv::global(ORV_STR("Environment"));
      nb::object env = orv::getattr(environment.ptr(), ORV_STR("_env"));
      // The environment is read at each call, so the stamp follows its current state. When it has
      // no attribute of the name in dt_field, as when _env is None, datetime is passed as None.
      PyObject* dt = orv::getattr_or_null(env.ptr(), orv::fn_state(fn, 1));
      nb::object when = dt ? nb::steal<nb::object>(dt) : nb::none();
      static PyObject* const datetime_only = PyTuple_Pack(1, ORV_STR("datetime"));
      result = orv::forward_with_keyword(f, args, nargsf, kwnames, datetime_only, when.ptr());
    }
    orv::steal(result);
    return nb::none();
  });
}

nb::object log_support(Call& c) {
  nb::handle dt_field = orv::fn_state(c.fn, 0);
  nb::object wrapped = orv::make_raw_function("wrapped", "logtime_support.<locals>._log_support.<locals>.wrapped",
                                              logtime_wrapped, nb::make_tuple(c.arg(0), dt_field));
  return orv::global("wraps")(c.arg(0))(wrapped);
}

// logtime_support(dt_field)
nb::object logtime_support(Call& c) {
  return orv::make_function("_log_support", "logtime_support.<locals>._log_support", {"f"}, log_support, false,
                            nullptr, nb::make_tuple(c.arg(0)));
}

// ---- LogEncoder --------------------------------------------------------------------------

// LogEncoder.default(obj): the standard answer, or the text form of obj.
nb::object encoder_default(Call& c) {
  nb::object json_default = orv::global("json").attr("JSONEncoder").attr("default");
  if (PyObject* value = PyObject_CallFunctionObjArgs(json_default.ptr(), c.self, c[0], nullptr))
    return orv::steal(value);
  // JSONEncoder.default raises TypeError for whatever it is given, so the text form is what values
  // unknown to json get: Decimal('1.5') is written as the string 1.5.
  PyErr_Clear();
  return pysem::str(c[0]);
}

// ---- Log -------------------------------------------------------------------------------

// A field of the log (its own, or the class's).
nb::object field(PyObject* self, PyObject* name) { return orv::getattr(self, name); }
void set_field(PyObject* self, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(self, name, value)); }

// self.LIMIT_MSG[name]
nb::object level(PyObject* self, PyObject* name) {
  nb::object table = orv::getattr(self, ORV_STR("LIMIT_MSG"));
  return orv::steal(PyObject_GetItem(table.ptr(), name));
}

// `self.limited > self.LIMIT_MSG[name]`: the call is gated away.
bool gated(PyObject* self, PyObject* name) {
  nb::object limited = field(self, ORV_STR("limited"));
  // A call passes when its level is at least `limited`. After set_limited('warn') the limit is 2:
  // info has 1 and is dropped, warn has 2 and error 3, so both pass. The starting value ALL, 0,
  // drops nothing.
  return orv::check(PyObject_RichCompareBool(limited.ptr(), level(self, name).ptr(), Py_GT)) != 0;
}

bool keyless(PyObject* self) {
  static PyObject* const empty = PyBytes_FromString("");
  nb::object key = field(self, ORV_STR("key"));
  // A plain bytes key is settled by its length, without a comparison; a key of another type is
  // judged by its own ==.
  if (PyBytes_CheckExact(key.ptr())) return PyBytes_GET_SIZE(key.ptr()) == 0;
  return pysem::truthy(orv::steal(PyObject_RichCompare(key.ptr(), empty, Py_EQ)).ptr());
}

// Writing: the engine's user_normal_log at the given level, with the one message.
void write(PyObject* level_method, PyObject* message) {
  nb::object logger = orv::global(ORV_STR("user_normal_log"));
  orv::call_method(logger.ptr(), level_method, message);
}

// The display line: every positional value as text, joined by single spaces.
nb::object line_text(const nb::object& values) {
  Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
  if (n == 1 && PyUnicode_CheckExact(PyTuple_GET_ITEM(values.ptr(), 0)))
    return orv::borrow(PyTuple_GET_ITEM(values.ptr(), 0));  // what the join of one text gives
  nb::object parts = orv::steal(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyTuple_GET_ITEM(values.ptr(), i);
    // The list slot takes over one reference, so a text gets a new one and a converted value gives
    // up its own. The values ('a', 1) become the line 'a 1'.
    PyList_SET_ITEM(parts.ptr(), i, PyUnicode_Check(v) ? Py_NewRef(v) : pysem::str(v).release().ptr());
  }
  return orv::steal(PyUnicode_Join(ORV_STR(" "), parts.ptr()));
}

// Under a key only the first error counts: it latches has_error and re-raises.
nb::object first_error_under_key(PyObject* self) {
  if (pysem::truthy(orv::getattr(self, ORV_STR("has_error")).ptr())) return nb::none();
  // The latch is set before the re-raise, since nothing after a raise would run. It lands on the
  // object and hides the class's False; later errors under the key then return None quietly, and
  // set_key does not clear it.
  set_field(self, ORV_STR("has_error"), Py_True);
  orv::reraise_handled();
  return nb::none();
}

// Log.__init__()
nb::object log_init(Call& c) {
  static PyObject* const empty = PyBytes_FromString("");
  set_field(c.self, ORV_STR("key"), empty);
  set_field(c.self, ORV_STR("limited"), level(c.self, ORV_STR("ALL")).ptr());
  set_field(c.self, ORV_STR("log_num"), nb::int_(0).ptr());
  set_field(c.self, ORV_STR("is_limit"), Py_True);
  return nb::none();
}

// Log.set_key(key)
nb::object log_set_key(Call& c) {
  // The count restarts before the key is encoded, so it is reset even if encoding fails.
  set_field(c.self, ORV_STR("log_num"), nb::int_(0).ptr());
  set_field(c.self, ORV_STR("is_limit"), Py_True);
  if (PyBytes_Check(c[0])) {
    set_field(c.self, ORV_STR("key"), c[0]);
    return nb::none();
  }
  PyObject* encoded = PyObject_CallMethod(c[0], "encode", "s", "utf-8");
  if (!encoded) {
    // Ordinary exceptions are wrapped, such as the AttributeError for a key without `encode`;
    // KeyboardInterrupt and others outside Exception pass unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);
    nb::object cause = nb::steal<nb::object>(value);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    orv::global("system_log").attr("error")(kKeyFailure);
    nb::object error = orv::call(PyExc_Exception, nb::str(kKeyFailure).ptr());
    // Both setters take over a reference, hence the two inc_ref calls on top of the one that
    // `cause` holds. The outcome is that of `raise ... from`: the caller sees the new message and,
    // chained to it, the original error.
    PyException_SetContext(error.ptr(), cause.inc_ref().ptr());
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(PyExc_Exception, error.ptr());
    orv::throw_error();
  }
  set_field(c.self, ORV_STR("key"), orv::steal(encoded).ptr());
  return nb::none();
}

// Log.set_limited(values, is_limit=True)
nb::object log_set_limited(Call& c) {
  nb::object lowered = orv::call_method(c[0], ORV_STR("lower"));
  // Set before the name is looked at, so is_limit takes effect even with an unknown name.
  set_field(c.self, ORV_STR("is_limit"), c[1]);
  const std::pair<PyObject*, PyObject*> names[] = {
      {ORV_STR("info"), ORV_STR("INFO")}, {ORV_STR("warn"), ORV_STR("WARN")}, {ORV_STR("error"), ORV_STR("ERROR")}};
  // A name outside these three leaves `limited` as it was, 'all' included. After 'info' the limit
  // is 1, which still lets all three levels through.
  for (const auto& [text, name] : names) {
    if (!pysem::truthy(orv::steal(PyObject_RichCompare(lowered.ptr(), text, Py_EQ)).ptr())) continue;
    set_field(c.self, ORV_STR("limited"), level(c.self, name).ptr());
    break;
  }
  return nb::none();
}

// Log.set_tofile(filename)
nb::object log_set_tofile(Call& c) {
  // A log that holds a key writes nothing to user_normal_log, so no file is attached and the
  // caller gets False; otherwise the answer is that of log_tofile.
  if (!keyless(c.self)) return nb::bool_(false);
  return orv::global("log_tofile")(orv::global(ORV_STR("user_normal_log")), c.arg(0));
}

// The base class leaves writing to its subclasses; both BacktestLog and ShowLog replace info and
// error.
nb::object log_info(Call&) { orv::raise(PyExc_NotImplementedError, "log.info"); }
nb::object log_error(Call&) { orv::raise(PyExc_NotImplementedError, "log.error"); }

// ---- BacktestLog ---------------------------------------------------------------------------

// BacktestLog.info(message, *args, **kwargs)
nb::object backtest_info(Call& c) {
  // No level gate and no line limit apply here. The first argument alone is written, further ones
  // are accepted and left out, and under a key the message is dropped.
  if (keyless(c.self)) write(ORV_STR("info"), c[0]);
  return nb::none();
}

// BacktestLog.error(message, *args, **kwargs)
nb::object backtest_error(Call& c) {
  if (keyless(c.self)) {
    write(ORV_STR("error"), c[0]);
    return nb::none();
  }
  return first_error_under_key(c.self);
}

// ---- ShowLog ---------------------------------------------------------------------------------

// ShowLog.info(*args, **kwargs)
nb::object show_info(Call& c) {
  if (gated(c.self, ORV_STR("INFO"))) return nb::none();
  nb::object line = line_text(c.varargs);
  if (pysem::truthy(field(c.self, ORV_STR("is_limit")).ptr())) {
    nb::object count = field(c.self, ORV_STR("log_num"));
    nb::object limit = orv::getattr(c.self, ORV_STR("LOG_LIMIT_NUM"));
    // With the limit at 10000, counts 0 to 9999 write their lines, count 10000 writes the notice
    // in place of its line, and from 10001 on the call returns here. The count then stays at 10001
    // until set_key resets it.
    if (orv::check(PyObject_RichCompareBool(count.ptr(), limit.ptr(), Py_GT))) return nb::none();
    if (orv::check(PyObject_RichCompareBool(count.ptr(), limit.ptr(), Py_EQ))) line = nb::str(kLimitNotice);
    static PyObject* const one = PyLong_FromLong(1);
    // Counted before the key is checked, so lines under a key use up the limit too, though they
    // are not written. With is_limit false nothing is counted.
    set_field(c.self, ORV_STR("log_num"), orv::steal(PyNumber_Add(count.ptr(), one)).ptr());
  }
  if (keyless(c.self)) write(ORV_STR("info"), line.ptr());
  return nb::none();
}

// ShowLog.warn(*args, **kwargs)
nb::object show_warn(Call& c) {
  // Warnings pass through the level gate but are neither counted nor limited, so they still appear
  // after info has gone silent.
  if (gated(c.self, ORV_STR("WARN"))) return nb::none();
  nb::object line = line_text(c.varargs);
  if (keyless(c.self)) write(ORV_STR("warn"), line.ptr());
  return nb::none();
}

// ShowLog.error(*args, **kwargs)
nb::object show_error(Call& c) {
  if (gated(c.self, ORV_STR("ERROR"))) return nb::none();
  nb::object line = line_text(c.varargs);
  if (keyless(c.self)) {
    write(ORV_STR("error"), line.ptr());
    // Unlike BacktestLog.error, a keyless display log re-raises the exception being handled; the
    // line is written first because the re-raise would leave the method.
    orv::reraise_handled();
    return nb::none();
  }
  return first_error_under_key(c.self);
}

}  // namespace

ORVANA_MODULE(recorder, m) {
  m.doc() = "记录中间数据、日志数据的接口";
  m.attr("json") = nb::module_::import_("json");
  m.attr("wraps") = nb::module_::import_("functools").attr("wraps");
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  nb::module_ logger = nb::module_::import_("qlcore.utils.logger");
  // Put on the module because the functions above fetch them by name through orv::global when they
  // run.
  for (const char* name : {"system_log", "user_normal_log", "log_tofile"}) m.attr(name) = logger.attr(name);
  m.attr("__all__") = nb::list(nb::make_tuple("in_log", "log"));

  nb::object support = orv::def_function<logtime_support>(m, "logtime_support", {"dt_field"});
  nb::object object = nb::module_::import_("builtins").attr("object");

  orv::ClassBuilder(m, "LogEncoder", {m.attr("json").attr("JSONEncoder")})
      .method<encoder_default>("default", {"obj"})
      .finish();

  // One dictionary shared by the log classes: gated compares these numbers, so their order is what
  // ranks the levels.
  nb::dict limits;
  limits["ALL"] = 0;
  limits["INFO"] = 1;
  limits["WARN"] = 2;
  limits["ERROR"] = 3;
  // Every keyword is accepted and ignored; `datetime`, which the time stamping always
  // adds, is named so that binding it builds no keyword dictionary.
  auto message_params = orv::Params{"message", orv::varargs("args"), orv::kwonly("datetime") = Py_None,
                                     orv::varkw("kwargs")};
  auto any_params = orv::Params{orv::varargs("args"), orv::kwonly("datetime") = Py_None, orv::varkw("kwargs")};

  // These are class attributes; the constructor sets key, limited, log_num and is_limit on the
  // object, while has_error stays the class's False until the first error under a key.
  nb::object log = orv::ClassBuilder(m, "Log", {object})
                       .doc("记录数据，送入消息中间件")
                       .attr("topic", nb::str("Log"))
                       .attr("has_error", nb::bool_(false))
                       .attr("LIMIT_MSG", limits)
                       .attr("LOG_LIMIT_NUM", nb::int_(10000))
                       .method<log_init>("__init__", {})
                       .method<log_set_key>("set_key", {"key"})
                       .method<log_set_limited>("set_limited", {"values", orv::arg("is_limit") = Py_True})
                       .method<log_set_tofile>("set_tofile", {"filename"}, "只有研究平台生效")
                       .method<log_info>("info", message_params)
                       .method<log_error>("error", message_params)
                       .finish();

  // BacktestLog's methods are stamped with the environment's calendar_dt; those of ShowLog, below,
  // use trading_dt.
  nb::object calendar_dt = support("calendar_dt");
  nb::object backtest = orv::ClassBuilder(m, "BacktestLog", {log})
                            .doc("记录内部计算用的日志信息")
                            .decorated("info", message_params, backtest_info, calendar_dt)
                            .decorated("error", message_params, backtest_error, calendar_dt)
                            .finish();

  nb::object trading_dt = support("trading_dt");
  nb::object show = orv::ClassBuilder(m, "ShowLog", {log})
                        .doc("记录外部展示用的日志信息")
                        .decorated("info", any_params, show_info, trading_dt)
                        .decorated("error", any_params, show_error, trading_dt)
                        .decorated("warn", any_params, show_warn, trading_dt)
                        .finish();

  // Made once at import, so all importers share them. Each has its own key, level and count:
  // set_key on one leaves the other as it was.
  m.attr("in_log") = backtest();
  m.attr("log") = show();
}
