// The quotation requests: one object per instrument and fetch, holding the remote code,
// the range the driver sets (as "%Y%m%d%H%M%S" texts) and the row fix-up, and sending one
// quotation request through the platform client's `arsenal_request` per handler call.
//
// A quotation request is the mapping "method", "codelist" (a code with a market, "(") or
// "code", "datetime" ("12289(<packed start>-<packed end>)" for minute bars,
// "16384(<%Y%m%d>-<%Y%m%d>)" for day bars) and "datatype" (the field ids joined by ",").
#include "livefetch.h"

namespace livefetch {

namespace {

// pd.Timestamp(x).strftime("%Y%m%d")
nb::object day_text(PyObject* value) {
  times::Fields f;
  if (fourteen_digits(value, &f)) return orv::steal(PyUnicode_Substring(value, 0, 8));
  nb::object ts = orv::call(timestamp_class().ptr(), value);
  return orv::call_method(ts.ptr(), ORV_STR("strftime"), ORV_STR("%Y%m%d"));
}

nb::object range_text(bool minute, PyObject* start, PyObject* end) {
  nb::object from = minute ? convert_dt_global(start) : day_text(start);
  nb::object to = minute ? convert_dt_global(end) : day_text(end);
  return orv::steal(PyUnicode_FromFormat("%s(%S-%S)", minute ? "12289" : "16384", from.ptr(), to.ptr()));
}

// ",".join(id for _, id in zip(fields, ids))
nb::object datatype(PyObject* fields, PyObject* ids) {
  Py_ssize_t n_fields = PyObject_Size(fields), n_ids = PyObject_Size(ids);
  if (n_fields < 0 || n_ids < 0) orv::throw_error();
  Py_ssize_t n = std::min(n_fields, n_ids);
  nb::object taken = orv::steal(PySequence_GetSlice(ids, 0, n));
  return orv::steal(PyUnicode_Join(ORV_STR(","), taken.ptr()));
}

// The quotation request for the request's range.
nb::object quote_request(PyObject* self, PyObject* code_key, PyObject* code, bool minute, PyObject* fields,
                         PyObject* ids) {
  nb::object start = orv::getattr(self, ORV_STR("start_date"));
  nb::object end = orv::getattr(self, ORV_STR("end_dates"));
  nb::dict data;
  data["method"] = "quote";
  orv::check(PyDict_SetItem(data.ptr(), code_key, code));
  data["datetime"] = range_text(minute, start.ptr(), end.ptr());
  data["datatype"] = datatype(fields, ids);
  return std::move(data);
}

// "codelist" for a code with a market ("(" in it), else "code".
PyObject* code_key(PyObject* code) {
  return orv::check(PySequence_Contains(code, ORV_STR("("))) ? ORV_STR("codelist") : ORV_STR("code");
}

// self.ql_api.arsenal_request(service=..., url=..., data=...)
nb::object arsenal(PyObject* self, const char* service, const char* url, PyObject* data) {
  static PyObject* const kwnames = Py_BuildValue("(sss)", "service", "url", "data");
  nb::object api = orv::getattr(self, ORV_STR("ql_api"));
  nb::object operation = orv::getattr(api.ptr(), ORV_STR("arsenal_request"));
  nb::str service_text(service), url_text(url);
  PyObject* argv[] = {nullptr, service_text.ptr(), url_text.ptr(), data};
  return orv::steal(PyObject_Vectorcall(operation.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object wall_clock() { return orv::call_method(orv::global(ORV_STR("time")).ptr(), ORV_STR("time")); }

// The "get_livefetch_end" record of a reply that has come back.
void log_end(PyObject* self, const nb::object& started, const nb::object& reply) {
  nb::dict extra;
  nb::object now = wall_clock();
  extra["usetime"] = pysem::sub(now.ptr(), started.ptr());
  extra["size"] = orv::call_method(orv::global(ORV_STR("sys")).ptr(), ORV_STR("getsizeof"), reply.ptr());
  extra["tradeType"] = orv::getattr(self, ORV_STR("type"));
  nb::object log = orv::global(ORV_STR("system_log"));
  orv::getattr(log.ptr(), ORV_STR("info"))("get_livefetch_end", nb::arg("extra") = extra);
}

// super().__init__(*args, **kwargs) from a request subclass.
void init_base(Call& c, nb::object args) {
  PyObject* init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  nb::object with_self = orv::steal(PyTuple_New(n + 1));
  PyTuple_SET_ITEM(with_self.ptr(), 0, Py_NewRef(c.self));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(with_self.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
  orv::steal(PyObject_Call(init, with_self.ptr(), c.varkw.ptr()));
}

// trans_quillon_code(self.instrument, with_market=True)
nb::object remote_code(PyObject* self) {
  static PyObject* const kwnames = Py_BuildValue("(s)", "with_market");
  nb::object instrument = orv::getattr(self, ORV_STR("instrument"));
  nb::object fn = orv::global(ORV_STR("trans_quillon_code"));
  PyObject* argv[] = {nullptr, instrument.ptr(), Py_True};
  return orv::steal(PyObject_Vectorcall(fn.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace

// ---- BaseDataRequest ----------------------------------------------------------------------

// BaseDataRequest.__init__(self, instrument, extra_params={}, data_fix_fn=None)
nb::object base_init(Call& c) {
  PyObject* self = c.self;
  set(self, ORV_STR("extra_params"), c.arg(1));
  set(self, ORV_STR("instrument"), c.arg(0));
  set(self, ORV_STR("symbol"), orv::getattr(c[0], ORV_STR("order_book_id")));
  set(self, ORV_STR("data_fix_fn"), c.arg(2));
  set(self, ORV_STR("start_date"), nb::none());
  set(self, ORV_STR("end_dates"), nb::none());
  set(self, ORV_STR("type"), nb::str("default"));
  set(self, ORV_STR("ql_api"), orv::global(ORV_STR("ql_api")));
  return nb::none();
}

// set_start(self, start), set_end(self, end)
nb::object base_set_start(Call& c) {
  set(c.self, ORV_STR("start_date"), c.arg(0));
  return nb::none();
}
nb::object base_set_end(Call& c) {
  set(c.self, ORV_STR("end_dates"), c.arg(0));
  return nb::none();
}

// handle_daily(self), handle_minute(self): each request kind has its own.
nb::object base_handle_daily(Call&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  orv::throw_error();
}
nb::object base_handle_minute(Call&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  orv::throw_error();
}

// ---- StockBaseDataRequest -------------------------------------------------------------------

// StockBaseDataRequest.__init__(self, *args, **kwargs)
nb::object stock_init(Call& c) {
  init_base(c, c.varargs);
  PyObject* self = c.self;
  set(self, ORV_STR("fields"), orv::global(ORV_STR("STOCK_FIELDS_REMOTE")));
  set(self, ORV_STR("fields_id"), orv::global(ORV_STR("STOCK_FIELDS_REMOTE_ID")));
  set(self, ORV_STR("type"), nb::str("stock"));
  set(self, ORV_STR("symbol"), remote_code(self));
  return nb::none();
}

// handle_minute(self, freq="m"): minute bars for "m", day bars for anything else.
nb::object stock_handle_minute(Call& c) {
  PyObject* self = c.self;
  bool minute = equal_text(c[0], ORV_STR("m"));
  nb::object symbol = orv::getattr(self, ORV_STR("symbol"));
  nb::object fields = orv::getattr(self, ORV_STR("fields"));
  nb::object ids = orv::getattr(self, ORV_STR("fields_id"));
  nb::object data = quote_request(self, code_key(symbol.ptr()), symbol.ptr(), minute, fields.ptr(), ids.ptr());
  nb::object started = wall_clock();
  nb::object reply = arsenal(self, "quotation-level2.quota", "varnek", data.ptr());
  log_end(self, started, reply);
  XmlReply parsed;
  read_xml_reply(reply.ptr(), &parsed);
  return xml_frame(self, parsed, minute ? TimeForm::DecimalMinute : TimeForm::Date);
}

// handle_daily(self)
nb::object stock_handle_daily(Call& c) {
  return orv::call_own<stock_handle_minute>(c.self, ORV_STR("handle_minute"), ORV_STR("d"));
}

// ---- FutureBaseDataRequest ------------------------------------------------------------------

// FutureBaseDataRequest.__init__(self, instrument, extra_params={}, **kwargs)
nb::object future_init(Call& c) {
  init_base(c, orv::tuple_of({orv::borrow(c[0]), orv::borrow(c[1])}));
  set(c.self, ORV_STR("symbol"), remote_code(c.self));
  set(c.self, ORV_STR("type"), nb::str("futures"));
  return nb::none();
}

namespace {

// self.arsenal_quota(freq, **<the quotation request>)
nb::object future_fetch(PyObject* self, bool minute) {
  nb::object symbol = orv::getattr(self, ORV_STR("symbol"));
  nb::object fields = orv::global(minute ? ORV_STR("FUTURE_FIELDS_REMOTE") : ORV_STR("FUTURE_DAILY_REMOTE"));
  nb::object ids = orv::global(minute ? ORV_STR("FUTURE_FIELDS_ID") : ORV_STR("FUTURE_DAILY_REMOTE_ID"));
  nb::object data = quote_request(self, code_key(symbol.ptr()), symbol.ptr(), minute, fields.ptr(), ids.ptr());
  nb::object quota = orv::getattr(self, ORV_STR("arsenal_quota"));
  nb::object args = nb::make_tuple(minute ? "m" : "d");
  return orv::steal(PyObject_Call(quota.ptr(), args.ptr(), data.ptr()));
}

}  // namespace

nb::object future_handle_minute(Call& c) { return future_fetch(c.self, true); }
nb::object future_handle_daily(Call& c) { return future_fetch(c.self, false); }

// arsenal_quota(self, freq, **params): `params` is the quotation request. Failures of the
// call and of the reply reach the driver, which tries again; an "error" the service
// answers means it has no bars.
nb::object future_arsenal_quota(Call& c) {
  PyObject* self = c.self;
  bool minute = equal_text(c[0], ORV_STR("m"));
  nb::object fields = orv::global(minute ? ORV_STR("FUTURE_FIELDS_REMOTE") : ORV_STR("FUTURE_DAILY_REMOTE"));
  nb::object ids = orv::global(minute ? ORV_STR("FUTURE_FIELDS_ID") : ORV_STR("FUTURE_DAILY_REMOTE_ID"));
  bool packed = false;
  if (minute) {
    nb::object market = orv::getattr(orv::getattr(self, ORV_STR("instrument")).ptr(), ORV_STR("market_hq"));
    packed = equal_text(market.ptr(), ORV_STR("UGFF"));
  }
  const char* service;
  try {
    nb::object market = orv::getattr(orv::getattr(self, ORV_STR("instrument")).ptr(), ORV_STR("market_hq"));
    service = equal_text(market.ptr(), ORV_STR("UGFF")) ? "qrthq-serv-ugf" : "cnfutures.quota";
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return empty_frame();  // a contract without a quote market has no service to ask
  }
  nb::object reply = arsenal(self, service, "quote", c.varkw.ptr());
  check_reply_size(reply.ptr());
  nb::object document = orv::call_method(orv::global(ORV_STR("json")).ptr(), ORV_STR("loads"), reply.ptr());
  nb::object error = orv::steal(PyObject_GetItem(document.ptr(), ORV_STR("error")));
  if (!error.is_none()) return empty_frame();
  nb::object result = orv::steal(PyObject_GetItem(document.ptr(), ORV_STR("result")));
  nb::object contracts = orv::steal(PyObject_GetItem(result.ptr(), ORV_STR("data")));
  nb::object first = orv::steal(PySequence_GetItem(contracts.ptr(), 0));
  nb::object code = orv::steal(PyObject_GetItem(first.ptr(), ORV_STR("4")));
  nb::object table = orv::steal(PyObject_GetItem(first.ptr(), ORV_STR("table")));
  return json_frame(self, code.ptr(), table.ptr(), fields.ptr(), ids.ptr(), packed);
}

// ---- OptionBaseDataRequest ------------------------------------------------------------------

// OptionBaseDataRequest.__init__(self, *args, **kwargs)
nb::object option_init(Call& c) {
  init_base(c, c.varargs);
  PyObject* self = c.self;
  set(self, ORV_STR("symbol_hq"), remote_code(self));
  set(self, ORV_STR("fields"), orv::global(ORV_STR("OPTION_FIELDS_REMOTE")));
  set(self, ORV_STR("fields_id"), orv::global(ORV_STR("OPTION_FIELDS_REMOTE_ID")));
  set(self, ORV_STR("type"), nb::str("option"));
  return nb::none();
}

// gen_params(self, fre_type): the quotation request for "minute" or "daily", else {}.
nb::object option_gen_params(Call& c) {
  PyObject* self = c.self;
  bool minute = equal_text(c[0], ORV_STR("minute"));
  if (!minute && !equal_text(c[0], ORV_STR("daily"))) return nb::dict();
  nb::object code = orv::getattr(self, ORV_STR("symbol_hq"));
  nb::object fields = orv::getattr(self, ORV_STR("fields"));
  nb::object ids = orv::getattr(self, ORV_STR("fields_id"));
  return quote_request(self, ORV_STR("codelist"), code.ptr(), minute, fields.ptr(), ids.ptr());
}

// parse_result(self, return_data)
nb::object option_parse_result(Call& c) {
  XmlReply parsed;
  read_xml_reply(c[0], &parsed);
  return xml_frame(c.self, parsed, TimeForm::ByLength);
}

// base(self, **params)
nb::object option_base(Call& c) {
  PyObject* self = c.self;
  nb::object started = wall_clock();
  nb::object reply = arsenal(self, "serv-shoptions.quota", "varnek", c.varkw.ptr());
  log_end(self, started, reply);
  return orv::call_own<option_parse_result>(self, ORV_STR("parse_result"), reply.ptr());
}

namespace {

// self.base(**self.gen_params(fre_type))
nb::object option_fetch(PyObject* self, PyObject* fre_type) {
  nb::object params = orv::call_own<option_gen_params>(self, ORV_STR("gen_params"), fre_type);
  if (!PyDict_Check(params.ptr())) {  // any mapping, as ** takes it
    nb::object copy = orv::steal(PyDict_New());
    orv::check(PyDict_Merge(copy.ptr(), params.ptr(), 1));
    params = copy;
  }
  nb::object base = orv::getattr(self, ORV_STR("base"));
  nb::object none = nb::tuple();
  return orv::steal(PyObject_Call(base.ptr(), none.ptr(), params.ptr()));
}

}  // namespace

nb::object option_handle_daily(Call& c) { return option_fetch(c.self, ORV_STR("daily")); }
nb::object option_handle_minute(Call& c) { return option_fetch(c.self, ORV_STR("minute")); }

}  // namespace livefetch
