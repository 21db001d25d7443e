// The securities listed on a date, the dividend and split events of stocks, the option
// codes that traded on the trading day before a date, and ticks.
#include "studydesk.h"

namespace studydesk {

namespace {

// The nine values of a dividend row, in the store's order.
const char* const kDividendRow[] = {"ex_date",           "amount",          "dividend_ratio",
                                    "split_ratio",       "allotment_price", "allotment_num",
                                    "consideration_cash", "consideration_num", "share_split_num"};

// A new list of the names, then the elements of `tail`.
nb::object names(std::initializer_list<const char*> head, PyObject* tail = nullptr) {
  // Each name becomes its own Python string. The list is built fresh on every call, so a caller
  // can pass it to pandas or extend it without touching the constants.
  nb::list out;
  for (const char* n : head) out.append(nb::str(n));
  // The elements of tail go in as they are and in their own order. A null tail adds nothing, so
  // the caller's fields always end up behind the fixed names.
  if (tail)
    for (nb::handle n : orv::borrow(tail)) out.append(n);
  return std::move(out);
}

// The dividend row's names, after "symbol" with `with_symbol`.
nb::object row_names(bool with_symbol) {
  nb::list out;
  if (with_symbol) out.append(nb::str("symbol"));
  for (const char* n : kDividendRow) out.append(nb::str(n));
  return std::move(out);
}

nb::object frame_class() { return orv::getattr(pd().ptr(), ORV_STR("DataFrame")); }

// An empty table with these columns, indexed by the first.
nb::object empty_table(const nb::object& columns) {
  nb::object table = frame_class()(nb::arg("columns") = columns);
  // set_index takes the first column out of the columns, so "symbol", "start_date", "end_date"
  // gives a table indexed by symbol with two columns.
  return orv::call_method(table.ptr(), ORV_STR("set_index"), orv::steal(PySequence_GetItem(columns.ptr(), 0)).ptr());
}

// Builds one code's events as a frame indexed by (ex_date, symbol), with three columns renamed to
// the names callers ask for. start and end are nanosecond integers. Both branches must finish with
// the same columns, because the caller joins the frames of several codes and then selects by name.
nb::object dividend_rows(PyObject* dividends, PyObject* code, PyObject* start, PyObject* end) {
  nb::object rows = orv::call_method(dividends, ORV_STR("get_pre_with_symbol"), code, start, end);
  // The names are attached by position, so kDividendRow has to keep the order of the values in a
  // row.
  nb::object frame = frame_class()(rows, nb::arg("columns") = row_names(false));
  if (length(frame.ptr()) == 0) {
    // Without rows there is nothing to convert, but "symbol" must still exist as a column or
    // set_index below would fail.
    frame = frame_class()(nb::arg("columns") = row_names(true));
  } else {
    // One scalar fills the column, so each row carries its code once the frames are joined.
    orv::set_item(frame.ptr(), ORV_STR("symbol"), code);
    nb::object ex_date = orv::steal(PyObject_GetItem(frame.ptr(), ORV_STR("ex_date")));
    nb::object to_datetime = orv::getattr(pd().ptr(), ORV_STR("to_datetime"));
    orv::set_item(frame.ptr(), ORV_STR("ex_date"), orv::call(to_datetime.ptr(), ex_date.ptr()).ptr());
    // old shares per new share as shares added per share; a ratio of 0 is an event without a split
    nb::object ratio = orv::steal(PyObject_GetItem(frame.ptr(), ORV_STR("split_ratio")));
    // The zero test must come before the division. A ratio of 0 is replaced by 1, which gives (1 -
    // 1) / 1 = 0 shares added instead of an infinite value.
    nb::object no_split = orv::steal(PyObject_RichCompare(ratio.ptr(), orv::steal(PyLong_FromLong(0)).ptr(), Py_EQ));
    ratio = orv::call_method(ratio.ptr(), ORV_STR("mask"), no_split.ptr(), orv::steal(PyLong_FromLong(1)).ptr());
    // A ratio of 0.5, one old share for two new ones, gives (1 - 0.5) / 0.5 = 1 share added per
    // share held.
    nb::object added = pysem::div(pysem::sub(orv::steal(PyLong_FromLong(1)).ptr(), ratio.ptr()).ptr(), ratio.ptr());
    orv::set_item(frame.ptr(), ORV_STR("split_ratio"), added.ptr());
  }
  // Only these three columns change name; the others keep the store's names. A caller's fields
  // must use the new names, since "amount" no longer exists after this step.
  nb::dict renames;
  renames["amount"] = "cash_dividends";
  renames["dividend_ratio"] = "give_stock";
  renames["split_ratio"] = "transfer_stock";
  frame = frame.attr("rename")(nb::arg("columns") = renames);
  // The level order matters: get_dividend_information reads ex_date as level 0 and symbol as level
  // 1.
  return orv::call_method(frame.ptr(), ORV_STR("set_index"), names({"ex_date", "symbol"}).ptr());
}

}  // namespace

// get_all_securities(ty=None, date=None)
nb::object get_all_securities(Call& c) {
  PyObject* ty = c[0];
  // The time of day is dropped so that the last day counts. A request for 14:30 on a day would
  // otherwise lie after an end_date stored as midnight of that same day.
  nb::object date = orv::call_method(timestamp(research_date(c[1]).ptr()).ptr(), ORV_STR("normalize"));
  nb::object all = orv::call_method(data_source().ptr(), ORV_STR("get_all_instruments"));
  const bool by_type = pysem::truthy(ty);
  nb::list rows;
  for (nb::handle instrument : all) {
    // An empty or None type switches the filter off; otherwise the instrument's type must be equal
    // to it.
    if (by_type && !pysem::equal(orv::getattr(instrument.ptr(), ORV_STR("type")).ptr(), ty)) continue;
    rows.append(orv::call_method(instrument.ptr(), ORV_STR("show_valid_fields")));
  }
  // A frame made from no rows has no "symbol" column for set_index, so this case returns early
  // with fixed columns.
  if (nb::len(rows) == 0) return empty_table(names({"symbol", "start_date", "end_date"}));
  nb::object table = orv::call_method(frame_class()(rows).ptr(), ORV_STR("set_index"), ORV_STR("symbol"));
  nb::object start = orv::steal(PyObject_GetItem(table.ptr(), ORV_STR("start_date")));
  nb::object end = orv::steal(PyObject_GetItem(table.ptr(), ORV_STR("end_date")));
  // Both comparisons include the boundary day and run over the whole column. Rows stay only where
  // both are true.
  nb::object listed = orv::steal(PyObject_RichCompare(start.ptr(), date.ptr(), Py_LE));
  nb::object not_gone = orv::steal(PyObject_RichCompare(end.ptr(), date.ptr(), Py_GE));
  return orv::steal(PyObject_GetItem(table.ptr(), orv::steal(PyNumber_And(listed.ptr(), not_gone.ptr())).ptr()));
}

// get_dividend_information(symbol, start_date, end_date, fields=None)
nb::object get_dividend_information(Call& c) {
  // A single code is wrapped in a list, because looping over a text would yield its characters.
  nb::object codes = is_text(c[0]) ? list_of(c[0]) : orv::borrow(c[0]);
  nb::object fields = c.is_none(3) ? names({"cash_dividends", "give_stock", "transfer_stock"}) : orv::borrow(c[3]);
  nb::object start = orv::steal(PyLong_FromLongLong(timestamp_ns(c[1])));
  nb::object end = orv::steal(PyLong_FromLongLong(timestamp_ns(c[2])));
  nb::object dividends = orv::getattr(data_proxy().ptr(), ORV_STR("_dividends"));
  // frames holds a frame for every code, while with_events holds only those with rows. The first
  // is the fallback when no code has an event, so the join still sees the columns.
  nb::list frames, with_events;
  for (nb::handle code : codes) {
    nb::object frame = dividend_rows(dividends.ptr(), code.ptr(), start.ptr(), end.ptr());
    frames.append(frame);
    if (length(frame.ptr())) with_events.append(frame);
  }
  // pandas refuses to join an empty list, so a request without codes gets an empty table indexed
  // by ex_date.
  if (nb::len(frames) == 0) return empty_table(names({"ex_date", "symbol"}, fields.ptr()));
  // Frames without events add no row; leaving them out keeps the value columns' types.
  nb::object joined = orv::call(orv::getattr(pd().ptr(), ORV_STR("concat")).ptr(),
                                (nb::len(with_events) ? with_events : frames).ptr());
  nb::object index = orv::getattr(joined.ptr(), ORV_STR("index"));
  // The symbol sits only in the index after the join. It is copied back into a column here, before
  // the index is cut down to the dates.
  orv::set_item(joined.ptr(), ORV_STR("symbol"),
                orv::call_method(index.ptr(), ORV_STR("get_level_values"), orv::steal(PyLong_FromLong(1)).ptr()).ptr());
  // Selecting with a list fixes the column order, symbol first and then the fields as asked, and
  // yields a new table, so setting its index leaves joined alone.
  nb::object table = orv::steal(PyObject_GetItem(joined.ptr(), names({"symbol"}, fields.ptr()).ptr()));
  nb::object dates = orv::call_method(orv::getattr(table.ptr(), ORV_STR("index")).ptr(), ORV_STR("get_level_values"),
                                      orv::steal(PyLong_FromLong(0)).ptr());
  // The index keeps only the ex-dates. A date repeats when several codes have an event on it, and
  // the rows stay grouped by code, not sorted by date.
  orv::check(PyObject_SetAttr(table.ptr(), ORV_STR("index"), dates.ptr()));
  return table;
}

// get_option_code(date=None)
nb::object get_option_code(Call& c) {
  nb::object env = orv::getattr(orv::global(ORV_STR("Environment")).ptr(), ORV_STR("_env"));
  nb::object reference;
  // An explicit date wins, then the trading time of the running environment, and the clock is used
  // only when there is neither.
  if (!c.is_none(0))
    reference = timestamp(c[0]);
  else if (!env.is_none())
    reference = timestamp(orv::getattr(env.ptr(), ORV_STR("trading_dt")).ptr());
  else
    reference = orv::call_method(orv::getattr(pd().ptr(), ORV_STR("Timestamp")).ptr(), ORV_STR("now"));
  nb::object source = data_source();
  nb::object columns = names({"symbol", "month"});
  nb::object day = orv::call_method(source.ptr(), ORV_STR("get_pre_trade_date"), reference.ptr());
  if (day.is_none()) return frame_class()(nb::list(), nb::arg("columns") = columns);  // no trading day before it
  // The day as integer nanoseconds, the form in which it is compared with the "date" of a bar.
  nb::object day_ns = orv::getattr(day.ptr(), ORV_STR("value"));

  nb::object table = orv::getattr(source.ptr(), ORV_STR("instruments_df"));
  nb::object types = orv::steal(PyObject_GetItem(table.ptr(), ORV_STR("type")));
  nb::object options = orv::steal(PyObject_GetItem(
      table.ptr(), orv::steal(PyObject_RichCompare(types.ptr(), ORV_STR("option"), Py_EQ)).ptr()));
  nb::object symbols =
      orv::getattr(orv::steal(PyObject_GetItem(options.ptr(), ORV_STR("symbol"))).ptr(), ORV_STR("values"));
  // For a name like 50ETF2003C2500 the letter run gives back its F to the single-letter part, so
  // group 1 captures 2003, the digits between the letters, and the last digits match 2500.
  nb::object pattern = orv::call_method(orv::global(ORV_STR("re")).ptr(), ORV_STR("compile"),
                                        orv::str_of(R"(^\d+[a-z,A-Z]+[\d]*[a-z,A-Z]([\d]+)[a-z,A-Z]\d+)").ptr());
  nb::list pairs;
  for (nb::handle symbol : symbols) {
    nb::object by_id = orv::getattr(source.ptr(), ORV_STR("instrument_dict"));
    nb::object instrument = orv::steal(PyObject_GetItem(by_id.ptr(), symbol.ptr()));
    nb::object bar = orv::call_method(source.ptr(), ORV_STR("get_bar"), instrument.ptr(), day.ptr(), ORV_STR("1d"));
    if (bar.is_none()) continue;  // no stored bar at all
    nb::object bar_day = orv::call_method(bar.ptr(), ORV_STR("get"), ORV_STR("date"));
    // A bar stamped with another day does not show that the option traded on this one.
    if (orv::check(PyObject_RichCompareBool(bar_day.ptr(), day_ns.ptr(), Py_NE))) continue;
    // A volume of zero, or none at all, means the option did not trade that day.
    if (!pysem::truthy(orv::call_method(bar.ptr(), ORV_STR("get"), ORV_STR("volume")).ptr())) continue;
    nb::object name = orv::getattr(instrument.ptr(), ORV_STR("name"));
    nb::object match = orv::call_method(pattern.ptr(), ORV_STR("match"), name.ptr());
    // A name that does not fit the pattern keeps its row, with None as the month.
    nb::object month = match.is_none() ? nb::none() : orv::call_method(match.ptr(), ORV_STR("group"),
                                                                        orv::steal(PyLong_FromLong(1)).ptr());
    pairs.append(nb::make_tuple(symbol, month));
  }
  return frame_class()(pairs, nb::arg("columns") = columns);
}

// get_tick(securities, start_date, end_date, fields)
nb::object get_tick(Call& c) {
  nb::object start = orv::borrow(c[1]), end = orv::borrow(c[2]);
  // The bounds are converted only when both are given. If either is missing, both go to the data
  // proxy as they came.
  if (pysem::truthy(c[1]) && pysem::truthy(c[2])) {
    start = timestamp(c[1]);
    end = timestamp(c[2]);
  }
  nb::object codes = is_text(c[0]) ? list_of(c[0]) : orv::borrow(c[0]);
  // An empty request ends here, since pandas cannot join an empty dict.
  if (!pysem::truthy(codes.ptr())) return nb::none();
  nb::object proxy = data_proxy();
  // The frames are keyed by code, so a code asked for twice appears once in the answer.
  nb::object frames = orv::steal(PyDict_New());
  for (nb::handle code : codes) {
    nb::object ticks = orv::call_method(proxy.ptr(), ORV_STR("get_ticks"), code.ptr(), start.ptr(), end.ptr(), c[3]);
    orv::check(PyDict_SetItem(frames.ptr(), code.ptr(),
                              orv::call_method(ticks.ptr(), ORV_STR("set_index"), ORV_STR("trade_date")).ptr()));
  }
  // Joining a dict turns its keys into the outer index level, which gives (code, trade_date) for
  // each tick.
  nb::object joined = orv::call(orv::getattr(pd().ptr(), ORV_STR("concat")).ptr(), frames.ptr());
  nb::object named = orv::call_method(joined.ptr(), ORV_STR("rename_axis"), names({"id_stock", "trade_date"}).ptr());
  // Both named levels become ordinary columns, leaving a plain running row number as the index.
  return orv::call_method(named.ptr(), ORV_STR("reset_index"));
}

}  // namespace studydesk
