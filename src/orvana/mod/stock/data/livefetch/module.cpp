// The remote quotation client: today's bars that the local stores do not hold yet, from
// the quotation services behind the platform client's `arsenal_request`.
//
// `Livefetch` drives one fetch: it normalises the range for the bar kind, hands it to a
// request (stock, futures or option) and runs the request's handler with up to three
// tries, logging each failed one; the request sends one quotation request, reads the
// reply into rows and passes each row through the row fix-up it was built with.
#include "livefetch.h"

namespace livefetch {

namespace {

// `level` is the name of a logger method, such as "info" or "warn", looked up afresh for each
// record. An exception raised by the logger goes through to the caller, so in `request_data` it
// ends the retry loop early.
nb::object logger_call(PyObject* self, PyObject* level, const char* message, const nb::dict& extra) {
  nb::object logger = orv::getattr(self, ORV_STR("logger"));
  return orv::getattr(logger.ptr(), level)(message, nb::arg("extra") = extra);
}

// Livefetch.__init__(self, logger, request)
nb::object lf_init(Call& c) {
  set(c.self, ORV_STR("request"), c.arg(1));
  set(c.self, ORV_STR("logger"), c.arg(0));
  set(c.self, ORV_STR("key_format"), nb::str("real_{date_type}_{symbol}"));
  return nb::none();
}

// request_daily_data(self), request_minute_data(self)
nb::object lf_request_daily_data(Call& c) {
  // The handler is found by name on the request, so stock, futures and option requests each run
  // their own, and its result goes back unchanged.
  return orv::call_method(orv::getattr(c.self, ORV_STR("request")).ptr(), ORV_STR("handle_daily"));
}
nb::object lf_request_minute_data(Call& c) {
  return orv::call_method(orv::getattr(c.self, ORV_STR("request")).ptr(), ORV_STR("handle_minute"));
}

// request_data(self, type): up to three tries, one straight after the other.
nb::object lf_request_data(Call& c) {
  PyObject* self = c.self;
  // There is no loop condition: a handler's result returns, and a failure either goes round again
  // or is thrown on. `attempt` runs 0, 1, 2.
  for (int attempt = 0;; ++attempt) {
    try {
      if (equal_text(c[0], ORV_STR("daily")))
        return orv::call_own<lf_request_daily_data>(self, ORV_STR("request_daily_data"));
      if (equal_text(c[0], ORV_STR("minute")))
        return orv::call_own<lf_request_minute_data>(self, ORV_STR("request_minute_data"));
      // Raised inside the try, so an unknown kind takes the same path as a failed request: three
      // log records, then NotImplementedError reaches the caller.
      PyErr_SetNone(PyExc_NotImplementedError);
      orv::throw_error();
    } catch (nb::python_error& e) {
      // KeyboardInterrupt and SystemExit are not under Exception, so they leave at once, with no
      // record and no further try.
      if (!e.matches(PyExc_Exception)) throw;
      orv::Handling handling(e.value().ptr());
      nb::dict extra;
      extra["times"] = attempt + 1;
      extra["reason"] = reason_of(e.value().ptr());
      extra["tradeType"] = orv::getattr(orv::getattr(self, ORV_STR("request")).ptr(), ORV_STR("type"));
      logger_call(self, ORV_STR("warn"), "get_livefetch_retry", extra);
      if (attempt == 2) throw;  // the third failure: the same exception goes on
    }
  }
}

// get_livefetch(self, start, end, date_type)
nb::object lf_get_livefetch(Call& c) {
  PyObject* self = c.self;
  PyObject* start = c[0];
  // Held as an owned object because the adjustments below may replace it; `start` and `date_type`
  // stay as the caller's references.
  nb::object end = orv::borrow(c[1]);
  PyObject* date_type = c[2];
  static PyObject* const zero = PyLong_FromLong(0);
  // Calls value.replace(hour=..., minute=...), so seconds are kept: 15:30:20 cut to midnight gives
  // 00:00:20. Both values travel as keywords, hence a positional count of zero; the null first
  // slot is what the offset flag requires.
  auto at = [](nb::handle value, long hour, long minute) {
    static PyObject* const kwnames = Py_BuildValue("(ss)", "hour", "minute");
    nb::object replace = orv::getattr(value.ptr(), ORV_STR("replace"));
    nb::object h = pysem::to_int(hour), m = pysem::to_int(minute);
    PyObject* argv[] = {nullptr, h.ptr(), m.ptr()};
    return orv::steal(PyObject_Vectorcall(replace.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  };
  // Both parts must be zero: an end of 2024-05-06 00:00 becomes 23:59 that day, while 09:30 stays
  // as given. Otherwise a range from that midnight to itself would span no time.
  if (equal_text(date_type, ORV_STR("minute")) && pysem::equal(orv::getattr(end.ptr(), ORV_STR("hour")).ptr(), zero) &&
      pysem::equal(orv::getattr(end.ptr(), ORV_STR("minute")).ptr(), zero))
    end = at(end, 23, 59);  // a minute range to midnight asks for the whole day
  if (equal_text(date_type, ORV_STR("daily"))) end = at(end, 0, 0);

  nb::object request = orv::getattr(self, ORV_STR("request"));
  // Both ends become fourteen-digit texts, such as "20240506093000". For day bars the request
  // recognises this form and takes the first eight digits, "20240506", without going through
  // pandas.
  nb::object start_text = orv::call_method(start, ORV_STR("strftime"), ORV_STR("%Y%m%d%H%M%S"));
  nb::object end_text = orv::call_method(end.ptr(), ORV_STR("strftime"), ORV_STR("%Y%m%d%H%M%S"));
  nb::dict extra;
  extra["freType"] = orv::borrow(date_type);
  extra["tradeType"] = orv::getattr(request.ptr(), ORV_STR("type"));
  extra["getDataWay"] = "http";
  extra["symbol"] = orv::getattr(request.ptr(), ORV_STR("symbol"));
  extra["start"] = start_text;
  extra["end"] = end_text;
  // The range must be set before `request_data`, because the handlers read it from the request,
  // where it starts as None. Set once outside the retry loop, it is the same for all tries. It
  // also stays on the request afterwards, so two fetches must not share one request at the same
  // time.
  orv::call_method(request.ptr(), ORV_STR("set_start"), start_text.ptr());
  orv::call_method(request.ptr(), ORV_STR("set_end"), end_text.ptr());
  logger_call(self, ORV_STR("info"), "get_data_real_start", extra);

  nb::object result = orv::call_own<lf_request_data>(self, ORV_STR("request_data"), date_type);
  // None and an empty frame both come back as `empty_frame()`, so callers need no None check. A
  // third failure is not turned into an empty frame; it passes through here as an exception.
  if (!result.is_none() && !pysem::truthy(orv::getattr(result.ptr(), ORV_STR("empty")).ptr())) return result;
  return empty_frame();
}

// get_cache_data(self, key)
nb::object lf_get_cache_data(Call& c) {
  nb::object kind = orv::getattr(orv::getattr(c.self, ORV_STR("request")).ptr(), ORV_STR("type"));
  // Stock requests leave with None before `cache_support` is looked up; the other kinds go on to
  // load the key.
  if (equal_text(kind.ptr(), ORV_STR("stock"))) return nb::none();
  return orv::call_method(orv::getattr(c.self, ORV_STR("cache_support")).ptr(), ORV_STR("load"), c[0]);
}

// set_cache_data(self, key, data)
nb::object lf_set_cache_data(Call& c) {
  // None is tested first because it has no length, and asking for its size would raise a
  // TypeError.
  if (c.is_none(1)) return nb::none();
  Py_ssize_t n = PyObject_Size(c[1]);
  if (n < 0) orv::throw_error();
  // Zero rows are skipped, so an empty result is never handed to the cache.
  if (n) orv::call_method(orv::getattr(c.self, ORV_STR("cache_support")).ptr(), ORV_STR("store"), c[0], c[1]);
  return nb::none();
}

// transfer_data(self, raw_data): the frame as UTF-8 JSON records, times as text.
nb::object lf_transfer_data(Call& c) {
  // The time column is overwritten below; working on a copy leaves the caller's frame with its
  // timestamps.
  nb::object copy = orv::call_method(c[0], ORV_STR("copy"));
  nb::object column = orv::steal(PyObject_GetItem(copy.ptr(), ORV_STR("trade_date")));
  nb::object texts = orv::steal(PyList_New(0));
  nb::object iterator = orv::steal(PyObject_GetIter(column.ptr()));
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    // Takes over the new reference from the iterator, so it is released even when the formatting
    // below throws.
    nb::object held = nb::steal<nb::object>(next);
    nb::object text = orv::call_method(next, ORV_STR("strftime"), ORV_STR("%Y%m%d%H%M%S"));
    orv::check(PyList_Append(texts.ptr(), text.ptr()));
  }
  // PyIter_Next returns null both at the end and on an error, so only this check keeps a failed
  // iteration from passing as a shorter column.
  if (PyErr_Occurred()) orv::throw_error();
  // A plain list is assigned by position, whatever the frame's index holds, and needs one text per
  // row. The texts are needed because the json module cannot write timestamps.
  orv::set_item(copy.ptr(), ORV_STR("trade_date"), texts.ptr());
  // `drop` discards the old index; otherwise it would become a column and appear in each record.
  nb::object reset = orv::getattr(copy.ptr(), ORV_STR("reset_index"))(nb::arg("drop") = true);
  nb::object records = orv::getattr(reset.ptr(), ORV_STR("to_dict"))(nb::arg("orient") = "records");
  // Gives one object per row, such as {"trade_date": "20240506093100", ...}. A missing number is
  // written as NaN, which strict JSON readers refuse.
  nb::object text = orv::call_method(orv::global(ORV_STR("json")).ptr(), ORV_STR("dumps"), records.ptr());
  return orv::call_method(text.ptr(), ORV_STR("encode"), ORV_STR("utf-8"));
}

nb::list text_list(std::initializer_list<const char*> items) {
  nb::list out;
  for (const char* item : items) out.append(nb::str(item));
  return out;
}

nb::object object_class() { return nb::module_::import_("builtins").attr("object"); }

}  // namespace

}  // namespace livefetch

ORVANA_MODULE(livefetch, m) {
  using namespace livefetch;
  // The handlers look up `sys`, `json`, `time`, `system_log` and the field lists under these names
  // when they run, so renaming one here breaks calls and not the import.
  m.attr("sys") = nb::module_::import_("sys");
  m.attr("json") = nb::module_::import_("json");
  m.attr("time") = nb::module_::import_("time");
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("ET") = nb::module_::import_("xml.etree.ElementTree");
  m.attr("system_log") = nb::module_::import_("qlcore.utils.logger").attr("system_log");
  // Each request keeps its own reference from the moment it is built, so replacing this attribute
  // later affects new requests only.
  m.attr("ql_api") = nb::module_::import_("orvana.mod.quillon.utils.callwire").attr("ql_api");
  m.attr("setting") = nb::module_::import_("orvana.mod.quillon.setting");
  m.attr("FIXED_YEAR") = kFixedYear;
  m.attr("FIXED_YEAR_OLD") = kFixedYearOld;

  m.attr("STOCK_FIELDS_REMOTE") =
      text_list({"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"});
  // Names and ids pair by position: "1" is `trade_date`, "7" is `open`. The ids are joined into
  // the request's "datatype", and a reply's id is turned back into a name through its index here,
  // so both lists must change together. Id "5" is asked for but skipped when rows are read, since
  // `ticker` comes from the record's code.
  m.attr("STOCK_FIELDS_REMOTE_ID") = text_list({"5", "1", "7", "8", "9", "11", "13", "19"});
  m.attr("FUTURE_FIELDS_REMOTE") = text_list({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                              "out_size", "in_size", "deal_cnt", "open_interest"});
  // The order follows the names and not the numbers: "19" is `turnover`, then "14" is `out_size`
  // and "15" is `in_size`.
  m.attr("FUTURE_FIELDS_ID") = text_list({"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"});
  m.attr("FUTURE_DAILY_REMOTE") = text_list(
      {"trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "settle", "avg_price"});
  m.attr("FUTURE_DAILY_REMOTE_ID") = text_list({"1", "7", "8", "9", "11", "13", "19", "65", "72", "54"});
  m.attr("OPTION_FIELDS_REMOTE") =
      text_list({"trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover", "settle"});
  // Here "18" (`volume_num`) comes before "19" (`turnover`), the reverse of the futures minute
  // list, so the lists cannot be swapped for one another.
  m.attr("OPTION_FIELDS_REMOTE_ID") = text_list({"1", "7", "8", "9", "11", "13", "18", "19", "72"});

  // A quotation reply larger than this is refused before it is parsed (the setting
  // "quotation.max_reply_bytes" of the configuration file, when given, takes its place),
  // and the reason of a log record keeps at most MAX_REASON_LENGTH characters.
  m.attr("MAX_REPLY_BYTES") = 32 * 1024 * 1024;
  m.attr("MAX_REASON_LENGTH") = 512;

  nb::object convert = orv::def_function<lf_convert_dt>(m, "_convert_dt", {"date_obj", orv::arg("binary") = nb::int_(0)});
  // Minute codes are decoded directly in C++ only while `_convert_dt` is still the module's own
  // function; this keeps the object to compare with.
  remember_convert_dt(convert.ptr());

  // Built first because the three request classes below take it as their base. Its two handlers
  // only raise NotImplementedError, so a subclass has to supply both.
  nb::object base = orv::ClassBuilder(m, "BaseDataRequest", {object_class()})
                        .method<base_init>("__init__", {"instrument", orv::arg("extra_params") = nb::dict(),
                                                        orv::arg("data_fix_fn") = nb::none()})
                        .method<base_set_start>("set_start", {"start"})
                        .method<base_set_end>("set_end", {"end"})
                        .method<base_handle_daily>("handle_daily", {})
                        .method<base_handle_minute>("handle_minute", {})
                        .finish();

  orv::def_function<lf_trans_quillon_code>(m, "trans_quillon_code",
                                           {"instrument", orv::arg("with_market") = nb::bool_(false)});

  // `handle_daily` calls `handle_minute` with "d", so one body serves both bar kinds. The
  // constructor passes its arguments to the base unchanged.
  orv::ClassBuilder(m, "StockBaseDataRequest", {base})
      .method<stock_init>("__init__", {orv::varargs("args"), orv::varkw("kwargs")})
      .method<stock_handle_minute>("handle_minute", {orv::arg("freq") = nb::str("m")})
      .method<stock_handle_daily>("handle_daily", {})
      .finish();

  // Only two arguments are positional here, so `data_fix_fn` must be given by keyword. The
  // handlers pass the quotation request to `arsenal_quota` as keywords.
  orv::ClassBuilder(m, "FutureBaseDataRequest", {base})
      .method<future_init>("__init__", {"instrument", orv::arg("extra_params") = nb::dict(), orv::varkw("kwargs")})
      .method<future_handle_minute>("handle_minute", {})
      .method<future_handle_daily>("handle_daily", {})
      .method<future_arsenal_quota>("arsenal_quota", {"freq", orv::varkw("params")})
      .finish();

  // Both handlers run `gen_params`, then `base` with the resulting mapping as keywords, which
  // sends the request and gives the reply to `parse_result`.
  orv::ClassBuilder(m, "OptionBaseDataRequest", {base})
      .method<option_init>("__init__", {orv::varargs("args"), orv::varkw("kwargs")})
      .method<option_gen_params>("gen_params", {"fre_type"})
      .method<option_parse_result>("parse_result", {"return_data"})
      .method<option_base>("base", {orv::varkw("params")})
      .method<option_handle_daily>("handle_daily", {})
      .method<option_handle_minute>("handle_minute", {})
      .finish();

  orv::def_function<lf_is_valid_future_date>(m, "is_valid_future_date", {"now"});
  orv::def_function<lf_is_valid_stock_date>(m, "is_valid_stock_date", {"now"});

  // The method bodies read arguments by position, so the order of names here must match them:
  // `logger` is argument 0 and `request` argument 1.
  orv::ClassBuilder(m, "Livefetch", {object_class()})
      .method<lf_init>("__init__", {"logger", "request"})
      .method<lf_get_livefetch>("get_livefetch", {"start", "end", "date_type"})
      .method<lf_request_daily_data>("request_daily_data", {})
      .method<lf_request_minute_data>("request_minute_data", {})
      .method<lf_request_data>("request_data", {"type"})
      .method<lf_get_cache_data>("get_cache_data", {"key"})
      .method<lf_set_cache_data>("set_cache_data", {"key", "data"})
      .method<lf_transfer_data>("transfer_data", {"raw_data"})
      .finish();
}
