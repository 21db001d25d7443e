// The quotation proxy: extends a history bar array (rows of bars in ascending time,
// columns the fields of the accompanying field list, times as int64 nanoseconds) with
// the bars the quotation services hold for a range, each completed by the row fix-up of
// its instrument type into the stored layout.
//
// `quotation_get_remote` picks one of six getters by instrument type and frequency.
// Every getter takes the same steps; what differs between them is the table below. A
// getter that fails raises; the dispatcher logs the failure and hands the array back.
#include "quoteshim.h"

#include "orvana_native/numpy.h"

namespace quoteshim {

namespace {

// Stocks differ from the other two families in three ways: facts are added to their last bar, they
// fetch through `stock_base`, and their minute fix-up gets a list of minutes to drop.
enum class Family { Stock, Futures, Option };

// `name` serves twice: the getter is registered under it at the end of the module, and the
// dispatcher looks it up by the same text.
struct Getter {
  const char* name;
  Family family;
  bool daily;
  const char* request_class;  // imported from livefetch
  const char* fix;            // the row fix-up
  const char* time_column;    // converted to nanoseconds
};

// The daily option row converts `date` instead of `trade_date`; `_data_option_fix` fills that
// column from the row's `trade_date`.
constexpr Getter kGetters[] = {
    {"option_daily_quotation_get", Family::Option, true, "OptionBaseDataRequest", "_data_option_fix", "date"},
    {"option_minute_quotation_get", Family::Option, false, "OptionBaseDataRequest", "_data_option_fix", "trade_date"},
    {"futures_minute_quotation_get", Family::Futures, false, "FutureBaseDataRequest", "_data_future_fix",
     "trade_date"},
    {"futures_daily_quotation_get", Family::Futures, true, "FutureBaseDataRequest", "_data_future_fix", "trade_date"},
    {"stock_daily_quotation_get", Family::Stock, true, "StockBaseDataRequest", "_data_fix", "trade_date"},
    {"stock_minute_quotation_get", Family::Stock, false, "StockBaseDataRequest", "_data_fix", "trade_date"},
};
// Positions in `kGetters`: a row moved or inserted there needs the same change here, or a getter
// runs with another one's settings.
enum GetterIndex { kOptionDaily, kOptionMinute, kFuturesMinute, kFuturesDaily, kStockDaily, kStockMinute };

bool contains(PyObject* names, PyObject* name) { return orv::check(PySequence_Contains(names, name)) != 0; }

// None counts as an empty frame and is answered before the attribute lookup, which it could not
// satisfy.
nb::object frame_is_empty(const nb::object& frame) {
  return frame.is_none() ? nb::bool_(true) : orv::getattr(frame.ptr(), ORV_STR("empty"));
}

// dict(zip(names, last_data[-1])): the last stored bar, by field name.
nb::object last_row(PyObject* names, PyObject* last_data) {
  // An array without rows has no item -1, so the getter raises here; under the dispatcher that is
  // logged and the array comes back unchanged.
  nb::object minus_one = pysem::to_int(-1);
  nb::object row = orv::steal(PyObject_GetItem(last_data, minus_one.ptr()));
  nb::object out = orv::steal(PyDict_New());
  nb::object keys = orv::steal(PyObject_GetIter(names));
  nb::object values = orv::steal(PyObject_GetIter(row.ptr()));
  // Pairing stops at the shorter side, as zip does. This matters for a time-only request: names
  // are then ["trade_date", "open"] against a row of one value, so `open` gets no entry and the
  // fix-ups use their defaults for it.
  for (;;) {
    nb::object key = nb::steal<nb::object>(PyIter_Next(keys.ptr()));
    if (!key) break;
    nb::object value = nb::steal<nb::object>(PyIter_Next(values.ptr()));
    if (!value) break;
    orv::check(PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()));
  }
  // PyIter_Next returns null both at the end and on an error, so the two are told apart after the
  // loop.
  if (PyErr_Occurred()) orv::throw_error();
  return out;
}

// What the stock fix-up needs of the stock besides its last bar.
void add_stock_facts(const Getter& g, PyObject* instrument, PyObject* names, PyObject* last) {
  // `limit_ratio` reads this id to recognise the ".BJ" suffix, and it fails on a missing key once
  // the last bar has a high limit.
  orv::check(PyDict_SetItem(last, ORV_STR("order_book_id"), orv::getattr(instrument, ORV_STR("order_book_id")).ptr()));
  if (contains(names, ORV_STR("factor"))) {
    nb::object id = orv::getattr(instrument, ORV_STR("order_book_id"));
    nb::object factor = orv::call(orv::global(ORV_STR("_real_factor")).ptr(), id.ptr());
    // `_real_factor` answers None when it fails. None and a factor of 0.0 both give way to the
    // factor of the last stored bar, or to None if that bar has none.
    if (!pysem::truthy(factor.ptr())) factor = orv::get_or(last, ORV_STR("factor"), Py_None);
    orv::check(PyDict_SetItem(last, ORV_STR("factor"), factor.ptr()));
  }
  // The event is looked up once per fetch, and `_data_fix` then applies the function to the last
  // stored close for each day bar. With a close of 10, an amount of 0.5 and zeros in the rest of
  // the event row, it gives (10 - 0.5) / (0 + 1/1 + 0 + 0) = 9.5. Minute bars take the close of
  // the row before instead.
  if (g.daily && contains(names, ORV_STR("prev_close"))) {
    nb::object id = orv::getattr(instrument, ORV_STR("order_book_id"));
    nb::object pre = orv::call(orv::global(ORV_STR("_real_pre_field")).ptr(), id.ptr());
    orv::check(PyDict_SetItem(last, ORV_STR("pre_field_fn"), pre.ptr()));
  }
}

// partial(<fix-up>, last_data=last[, rm_mins=["0930"]])
nb::object bound_fix(const Getter& g, PyObject* last) {
  // The partial holds this very dict, not a copy. The futures fix-up relies on that: its
  // "rm_before_dt" marker, set on one row, must be seen by the next. A fresh dict for each getter
  // call resets the marker.
  nb::dict keywords;
  keywords["last_data"] = orv::borrow(last);
  // The list does two jobs in `_data_fix`: a bar at 09:30 is dropped while one at 09:31 stays, and
  // being non-empty it marks the bars as minute bars. Day bars leave it out and get the empty
  // default.
  if (g.family == Family::Stock && !g.daily) {
    nb::list minutes;
    minutes.append("0930");
    keywords["rm_mins"] = minutes;
  }
  nb::object args = orv::tuple_of({orv::global(g.fix)});
  // With `last_data` bound by keyword, the row may come as the first positional argument, but
  // `last_symbol_dict` has to be given by keyword; a second positional value would collide with
  // `last_data`.
  return orv::steal(PyObject_Call(orv::global(ORV_STR("partial")).ptr(), args.ptr(), keywords.ptr()));
}

// The request class takes `data_fix_fn` directly. For stocks it reaches `stock_base` as an extra
// parameter, which hands it on to its request class.
nb::object with_fix(PyObject* callable, std::vector<nb::object> args, const nb::object& fix) {
  nb::object tuple = orv::tuple_of(args);
  nb::dict keywords;
  keywords["data_fix_fn"] = fix;
  return orv::steal(PyObject_Call(callable, tuple.ptr(), keywords.ptr()));
}

// Livefetch(system_log, request).get_livefetch(pd.Timestamp(start), pd.Timestamp(end), date_type)
nb::object drive(PyObject* request, PyObject* start, PyObject* end, PyObject* date_type) {
  nb::object driver = orv::call(orv::global(ORV_STR("Livefetch")).ptr(), orv::global(ORV_STR("system_log")).ptr(),
                                request);
  nb::object timestamp = orv::getattr(pd().ptr(), ORV_STR("Timestamp"));
  nb::object from = orv::call(timestamp.ptr(), start), to = orv::call(timestamp.ptr(), end);
  return orv::call_method(driver.ptr(), ORV_STR("get_livefetch"), from.ptr(), to.ptr(), date_type);
}

// The driver's frame of completed remote rows.
nb::object fetch(const Getter& g, PyObject* instrument, PyObject* start, PyObject* end, const nb::object& fix) {
  if (g.family == Family::Stock) {
    std::vector<nb::object> args = {orv::borrow(instrument), orv::borrow(start), orv::borrow(end)};
    // Minute bars pass no date type and so depend on the "minute" default of `stock_base`.
    if (g.daily) args.push_back(nb::str("daily"));
    return with_fix(orv::global(ORV_STR("stock_base")).ptr(), args, fix);
  }
  nb::object request = with_fix(orv::global(g.request_class).ptr(), {orv::borrow(instrument)}, fix);
  return drive(request.ptr(), start, end, g.daily ? ORV_STR("daily") : ORV_STR("minute"));
}

// The frame's time column as int64 nanoseconds of the naive time (midnight for day bars),
// as pd.DatetimeIndex(column) (with .normalize()) gives them.
nb::object time_ns(PyObject* frame, PyObject* column, bool daily) {
  nb::object values = orv::steal(PyObject_GetItem(frame, column));
  nb::object array = orv::getattr(values.ptr(), ORV_STR("values"));
  orv::numpy::View view;
  // Kind 'M' covers datetime64 of every unit, so the type's text is compared too: only in
  // nanoseconds can the integers be taken as they stand.
  if (orv::numpy::view(array.ptr(), &view) && view.kind == 'M' && view.nd == 1 &&
      pysem::equal(pysem::str(orv::numpy::dtype_of(array.ptr())).ptr(), ORV_STR("datetime64[ns]"))) {
    // The view shares memory with the array it came from. Without the copy, the flooring below
    // would write into that array, and possibly into the frame.
    nb::object ns = orv::call_method(orv::call_method(array.ptr(), ORV_STR("view"), ORV_STR("int64")).ptr(),
                                     ORV_STR("copy"));
    if (daily) {
      orv::numpy::View out;
      orv::numpy::view(ns.ptr(), &out);
      auto* data = reinterpret_cast<int64_t*>(out.data);
      // Each time drops to its midnight: 120,600,000,000,000 (09:30 on 2 January 1970) becomes
      // 86,400,000,000,000. NaT is a reserved integer, not a time, and has to stay as it is to
      // remain recognisable.
      for (Py_ssize_t i = 0; i < out.size(); ++i)
        if (data[i] != times::kNaT) data[i] = times::floor_day(data[i]);
    }
    return ns;
  }
  nb::object index = orv::call(orv::getattr(pd().ptr(), ORV_STR("DatetimeIndex")).ptr(), values.ptr());
  if (daily) index = orv::call_method(index.ptr(), ORV_STR("normalize"));
  // An index may hold a coarser unit, and `asi8` counts in the index's own unit: one second after
  // the epoch would read 1 instead of 1,000,000,000.
  return orv::getattr(orv::call_method(index.ptr(), ORV_STR("as_unit"), ORV_STR("ns")).ptr(), ORV_STR("asi8"));
}

// A column of plain numbers: numpy integers or floats, one dimension.
bool plain_numbers(PyObject* array) {
  // Object, boolean and unsigned columns are refused, as are values that are not a numpy array; a
  // single one sends the whole selection through the frame.
  orv::numpy::View view;
  return orv::numpy::view(array, &view) && view.nd == 1 && (view.kind == 'i' || view.kind == 'f');
}

// The new rows: frame[names].values once the time column holds nanoseconds. Columns of
// plain numbers are stacked directly, in the same common type; any others go through the
// frame itself.
nb::object new_rows(PyObject* frame, PyObject* names, const char* time_column, bool daily) {
  nb::str column(time_column);
  nb::object ns = time_ns(frame, column.ptr(), daily);
  std::vector<nb::object> parts;
  bool plain = PyList_GET_SIZE(names) > 0;
  // The loop ends at the first column that is not plain. `parts` is then incomplete, but it is
  // used only when every column passed.
  for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(names); ++i) {
    PyObject* name = PyList_GET_ITEM(names, i);
    if (pysem::equal(name, column.ptr())) {
      parts.push_back(ns);
      continue;
    }
    nb::object values = orv::steal(PyObject_GetItem(frame, name));
    nb::object array = orv::getattr(values.ptr(), ORV_STR("values"));
    plain = plain_numbers(array.ptr());
    parts.push_back(array);
  }
  if (plain) {
    nb::object list = orv::steal(PyList_New(0));
    for (const nb::object& part : parts) orv::check(PyList_Append(list.ptr(), part.ptr()));
    // Columns keep the order of `names`. Beside float columns the int64 times become float64,
    // whose step near 1.7e18 is 256 ns; whole seconds are multiples of 512 ns and so stay exact.
    return orv::call_method(orv::global(ORV_STR("np")).ptr(), ORV_STR("column_stack"), list.ptr());
  }
  // The frame still holds the original times, so the nanoseconds must be stored before the
  // selection.
  orv::set_item(frame, column.ptr(), ns.ptr());
  nb::object selected = orv::steal(PyObject_GetItem(frame, names));
  return orv::getattr(selected.ptr(), ORV_STR("values"));
}

// One getter call: (instrument, start_dt, end_dt, field, last_data).
nb::object run(const Getter& g, Call& c) {
  PyObject* instrument = c[0];
  PyObject* last_data = c[4];
  nb::object names = orv::steal(PySequence_List(c[3]));  // the caller's list stays as it is
  // For options either `date` or `trade_date` alone makes a time-only request, as their fix-up
  // writes `date` as well.
  bool only_time = PyList_GET_SIZE(names.ptr()) == 1 &&
                   (contains(names.ptr(), ORV_STR("trade_date")) ||
                    (g.family == Family::Option && contains(names.ptr(), ORV_STR("date"))));
  if (only_time) orv::check(PyList_Append(names.ptr(), ORV_STR("open")));  // a field the fetch can complete
  nb::object last = last_row(names.ptr(), last_data);
  // The facts must be in `last` before the fetch, because the fix-up reads them while the rows are
  // being completed.
  if (g.family == Family::Stock) add_stock_facts(g, instrument, names.ptr(), last.ptr());

  nb::object frame = fetch(g, instrument, c[1], c[2], bound_fix(g, last.ptr()));
  // With nothing new, the caller gets its own array back, not a copy.
  if (pysem::truthy(frame_is_empty(frame).ptr())) return orv::borrow(last_data);

  // The helper field has to go before the rows are built: concatenation needs as many columns as
  // `last_data` has.
  if (only_time) orv::call_method(names.ptr(), ORV_STR("remove"), ORV_STR("open"));
  nb::object rows = new_rows(frame.ptr(), names.ptr(), g.time_column, g.daily);
  nb::object both = orv::tuple_of({orv::borrow(last_data), rows});
  // The result is a new array and `last_data` is left alone. Nothing is sorted or deduplicated
  // here, so ascending time depends on the requested range and the frame's order.
  return orv::call_method(orv::global(ORV_STR("np")).ptr(), ORV_STR("concatenate"), both.ptr());
}

// The six getters, each with its row of the table.
nb::object option_daily_get(Call& c) { return run(kGetters[kOptionDaily], c); }
nb::object option_minute_get(Call& c) { return run(kGetters[kOptionMinute], c); }
nb::object futures_minute_get(Call& c) { return run(kGetters[kFuturesMinute], c); }
nb::object futures_daily_get(Call& c) { return run(kGetters[kFuturesDaily], c); }
nb::object stock_daily_get(Call& c) { return run(kGetters[kStockDaily], c); }
nb::object stock_minute_get(Call& c) { return run(kGetters[kStockMinute], c); }

// stock_base(instrument, start_dt=None, end_dt=None, date_type="minute", **extra_params)
nb::object stock_base(Call& c) {
  nb::object request = orv::steal(PyObject_Call(orv::global(ORV_STR("StockBaseDataRequest")).ptr(),
                                                orv::tuple_of({orv::borrow(c[0])}).ptr(), c.varkw.ptr()));
  return drive(request.ptr(), c[1], c[2], c[3]);
}

// quotation_get_remote(instrument, start_date, end_date, last_data, fre, fields)
nb::object quotation_get_remote(Call& c) {
  PyObject* instrument = c[0];
  PyObject* last_data = c[3];
  try {
    nb::object kind = orv::getattr(instrument, ORV_STR("enum_type"));
    // Any frequency other than "1d" is served as minute bars.
    bool daily_fre = pysem::equal(c[4], ORV_STR("1d"));
    const Getter* g = nullptr;
    // The groups are tried in turn and the first one holding the type decides.
    if (pysem::member_in(kind.ptr(), orv::global(ORV_STR("INST_TYPE_IN_FUTURE_ACCOUNT")).ptr()))
      g = &kGetters[daily_fre ? kFuturesDaily : kFuturesMinute];
    else if (pysem::member_in(kind.ptr(), orv::global(ORV_STR("INST_TYPE_IN_STOCK_ACCOUNT")).ptr()))
      g = &kGetters[daily_fre ? kStockDaily : kStockMinute];
    else if (pysem::member_in(kind.ptr(), orv::global(ORV_STR("INST_TYPE_IN_OPTION_ACCOUNT")).ptr()))
      g = &kGetters[daily_fre ? kOptionDaily : kOptionMinute];
    // A type in none of the groups is not treated as a failure: the array goes back without a log
    // record.
    if (!g) return orv::borrow(last_data);
    nb::object fn = orv::global(g->name);
    // The getters take the field list before the array, the reverse of this function's own
    // parameters.
    return orv::call(fn.ptr(), instrument, c[1], c[2], c[5], last_data);
  } catch (nb::python_error& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through to the
    // caller.
    if (!e.matches(PyExc_Exception)) throw;
    orv::Handling handling(e.value().ptr());
    nb::dict extra;
    extra["symbol"] = orv::getattr(instrument, ORV_STR("order_book_id"));
    extra["start_date"] = pysem::str(c[1]);
    extra["end_date"] = pysem::str(c[2]);
    extra["reason"] = reason_of(e.value().ptr());
    nb::object log = orv::global(ORV_STR("system_log"));
    orv::getattr(log.ptr(), ORV_STR("error"))("quotation_get_remote_fail", nb::arg("extra") = extra);
    // The result looks the same as after an empty reply; the log record is what tells a failure
    // apart.
    return orv::borrow(last_data);
  }
}

}  // namespace

// The factor loader uses this as well, so both kinds of failure record cut their reason alike.
nb::object reason_of(PyObject* exc) {
  nb::object limit = orv::global(ORV_STR("MAX_REASON_LENGTH"));
  return pysem::str_cut(exc, orv::check_value(PyLong_AsSsize_t(limit.ptr())));
}

}  // namespace quoteshim

// Names fetched with `orv::global` have to be set here under exactly the same text. A missing one
// does not show at import but at the first call that needs it.
ORVANA_MODULE(quoteshim, m) {
  using namespace quoteshim;
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("partial") = nb::module_::import_("functools").attr("partial");
  m.attr("TTLCache") = nb::module_::import_("cachetools").attr("TTLCache");
  m.attr("system_log") = nb::module_::import_("qlcore.utils.logger").attr("system_log");
  m.attr("Sidevault") = nb::module_::import_("orvana.mod.quillon.data.sidevault").attr("Sidevault");
  nb::object model = nb::module_::import_("orvana.mod.stock.model");
  for (const char* group : {"INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
    m.attr(group) = model.attr(group);
  nb::object client = nb::module_::import_("orvana.mod.stock.data.livefetch");
  for (const char* name : {"FutureBaseDataRequest", "Livefetch", "StockBaseDataRequest", "OptionBaseDataRequest"})
    m.attr(name) = client.attr(name);
  // the clock of the factor day, and what finds a query's file in the query cache
  m.attr("datetime") = nb::module_::import_("datetime");
  m.attr("os") = nb::module_::import_("os");
  m.attr("base64") = nb::module_::import_("base64");
  m.attr("hashlib") = nb::module_::import_("hashlib");
  // the reason of a log record keeps at most this many characters
  m.attr("MAX_REASON_LENGTH") = 512;

  using orv::arg;
  // One list serves all six getters, in the order in which the dispatcher passes its positional
  // arguments.
  const orv::Params getter_params = {"instrument", "start_dt", "end_dt", "field", "last_data"};
  orv::def_function<quotation_get_remote>(m, "quotation_get_remote",
                                          {"instrument", "start_date", "end_date", "last_data", "fre", "fields"});
  orv::def_function<option_daily_get>(m, kGetters[kOptionDaily].name, getter_params);
  orv::def_function<option_minute_get>(m, kGetters[kOptionMinute].name, getter_params);
  orv::def_function<futures_minute_get>(m, kGetters[kFuturesMinute].name, getter_params);
  orv::def_function<futures_daily_get>(m, kGetters[kFuturesDaily].name, getter_params);
  orv::def_function<stock_base>(m, "stock_base",
                                {"instrument", arg("start_dt") = nb::none(), arg("end_dt") = nb::none(),
                                 arg("date_type") = nb::str("minute"), orv::varkw("extra_params")});
  orv::def_function<stock_daily_get>(m, kGetters[kStockDaily].name, getter_params);
  orv::def_function<stock_minute_get>(m, kGetters[kStockMinute].name, getter_params);

  // 72000 seconds are 20 hours, so factors loaded at 09:00 last until 05:00 the next day.
  // Leftovers do no harm then, since each key carries its date.
  nb::object cache = m.attr("TTLCache")(nb::arg("maxsize") = 10240, nb::arg("ttl") = 72000);
  // `_real_factor` compares this mark before it loads anything, so the attribute has to exist from
  // the start.
  cache.attr("date") = "";  // the day whose factors are loaded
  m.attr("real_factor_cache") = cache;
  orv::def_function<qs_real_factor>(m, "_real_factor", {"symbol"});
  orv::def_function<qs_real_pre_field>(m, "_real_pre_field", {"symbol"});
  // The default list is one object shared between calls; the fix-up only reads it, and must not
  // add to it.
  orv::def_function<qs_data_fix>(m, "_data_fix",
                                 {"symbol_dict", "last_data", "last_symbol_dict", arg("rm_mins") = nb::list()});
  orv::def_function<qs_data_future_fix>(m, "_data_future_fix", {"symbol_dict", "last_data"});
  orv::def_function<qs_data_option_fix>(m, "_data_option_fix", {"symbol_dict", "last_data", "last_symbol_dict"});
}
