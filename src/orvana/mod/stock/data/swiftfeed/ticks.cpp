// Ticks from the tick store, and the extra datasets (index constituents, industries,
// margin trading, money flow, fund net values) as frames indexed by date.
#include "swiftfeed.h"

namespace swiftfeed {

namespace {

[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  orv::throw_error();
}

// ---- extra datasets -------------------------------------------------------------------------

nb::object extra_store(PyObject* self, PyObject* table) {
  nb::object readers = orv::getattr(self, ORV_STR("_extra_reader"));
  nb::object store = mapping_get(readers.ptr(), table);
  if (store.is_none()) not_implemented();
  return store;
}

nb::object ns_of(PyObject* value) {
  return orv::steal(PyLong_FromLongLong(times::timestamp_ns(value, timestamp_class().ptr())));
}

// ["date"] + fields (a TypeError when `fields` is not a list)
nb::object with_date(PyObject* fields) {
  nb::list head;
  head.append(orv::borrow(ORV_STR("date")));
  return orv::steal(PyNumber_Add(head.ptr(), fields));
}

// The column dictionary without "date" as a frame indexed by the dates.
nb::object date_frame(nb::object answer) {
  nb::object index = orv::call_method(answer.ptr(), ORV_STR("pop"), ORV_STR("date"));
  nb::object dtype_text = orv::pysem::str(orv::getattr(index.ptr(), ORV_STR("dtype")).ptr());
  if (PyUnicode_Tailmatch(dtype_text.ptr(), ORV_STR("<U"), 0, PY_SSIZE_T_MAX, -1) == 1)
    index = orv::call_method(index.ptr(), ORV_STR("astype"), ORV_STR("float64"));  // texts of nanoseconds
  index = orv::call_method(index.ptr(), ORV_STR("astype"), ORV_STR("datetime64[ns]"));
  nb::object frame_class = orv::getattr(pd().ptr(), ORV_STR("DataFrame"));
  return frame_class(answer, nb::arg("index") = index);
}

// ---- ticks --------------------------------------------------------------------------------------

nb::object tick_store(PyObject* self, PyObject* order_book_id) {
  nb::object store = bar_store(self, order_book_id, ORV_STR("k"));
  if (store.is_none()) not_implemented();  // only stocks have a tick store
  return store;
}

}  // namespace

// extra_bar(table, order_book_id, dt)
nb::object sf_extra_bar(Call& c) {
  nb::object store = extra_store(c.self, c[0]);
  return orv::call_method(store.ptr(), ORV_STR("get_bar"), c[1], ns_of(c[2]).ptr());
}

// extra_bars(table, order_book_id, fields=None)
nb::object sf_extra_bars(Call& c) {
  nb::object store = extra_store(c.self, c[0]);
  nb::object fields = PyList_Check(c[2]) ? with_date(c[2]) : orv::getattr(store.ptr(), ORV_STR("fields"));
  return date_frame(orv::call_method(store.ptr(), ORV_STR("get_bars"), c[1], fields.ptr()));
}

// extra_history_bars(table, order_book_id, fields, length, end_date)
nb::object sf_extra_history_bars(Call& c) {
  nb::object store = extra_store(c.self, c[0]);
  nb::object fields = with_date(c[2]);
  nb::object end = ns_of(c[4]);
  return date_frame(orv::call_method(store.ptr(), ORV_STR("history_bars"), c[1], fields.ptr(), c[3], end.ptr()));
}

// extra_date_range_bars(table, order_book_id, fields, start_date, end_date)
nb::object sf_extra_date_range_bars(Call& c) {
  nb::object store = extra_store(c.self, c[0]);
  nb::object fields = with_date(c[2]);
  nb::object start = ns_of(c[3]);
  nb::object end = ns_of(c[4]);
  return date_frame(
      orv::call_method(store.ptr(), ORV_STR("date_range_bars"), c[1], fields.ptr(), start.ptr(), end.ptr()));
}

// get_ticks(instrument, start_dt, end_dt, fields): the store's frame, unchanged.
nb::object sf_get_ticks(Call& c) {
  nb::object order_book_id = orv::getattr(c[0], ORV_STR("order_book_id"));
  nb::object store = tick_store(c.self, order_book_id.ptr());
  return orv::call_method(store.ptr(), ORV_STR("get_ticks"), order_book_id.ptr(), c[1], c[2], c[3]);
}

// get_merge_ticks(order_book_id_list, trading_date, last_dt=None): the ticks of every id
// from `last_dt` (or the trading date) to 23:59 of the trading date, in time order.
nb::object sf_get_merge_ticks(Call& c) {
  PyObject* start = orv::pysem::truthy(c[2]) ? c[2] : c[1];
  nb::object day = orv::call(timestamp_class().ptr(), c[1]);
  nb::object end = day.attr("replace")(nb::arg("hour") = 23, nb::arg("minute") = 59);
  nb::list frames;
  for (nb::handle id : orv::borrow(c[0])) {
    nb::object store = tick_store(c.self, id.ptr());
    nb::object frame = orv::call_method(store.ptr(), ORV_STR("get_ticks"), id.ptr(), start, end.ptr());
    orv::check(PyObject_SetItem(frame.ptr(), ORV_STR("order_book_id"), id.ptr()));
    frames.append(frame);
  }
  nb::object pandas = pd();
  nb::object frame_class = orv::getattr(pandas.ptr(), ORV_STR("DataFrame"));
  nb::object merged = frames.empty()
                          ? frame_class()
                          : pandas.attr("concat")(frames, nb::arg("axis") = 0, nb::arg("ignore_index") = true);
  if (orv::pysem::truthy(orv::getattr(merged.ptr(), ORV_STR("empty")).ptr())) return frame_class();
  nb::list order;
  order.append(nb::str("trade_date"));
  order.append(nb::str("order_book_id"));
  nb::object sorted = merged.attr("sort_values")(nb::arg("by") = order, nb::arg("axis") = 0,
                                                  nb::arg("ascending") = true);
  return sorted.attr("reset_index")(nb::arg("drop") = true);
}

// history_ticks(instrument, bar_count, fields, dt): the last `bar_count` ticks up to `dt`.
nb::object sf_history_ticks(Call& c) {
  nb::object order_book_id = orv::getattr(c[0], ORV_STR("order_book_id"));
  nb::object store = tick_store(c.self, order_book_id.ptr());
  nb::object get_ticks = orv::getattr(store.ptr(), ORV_STR("get_ticks"));
  nb::object frame = get_ticks(order_book_id, nb::none(), orv::borrow(c[3]), orv::borrow(c[2]),
                               nb::arg("bar_count") = orv::borrow(c[1]));
  nb::object from = orv::steal(PyNumber_Negative(c[1]));
  nb::object rows = orv::steal(PySlice_New(from.ptr(), nullptr, nullptr));
  nb::object iloc = orv::getattr(frame.ptr(), ORV_STR("iloc"));
  return orv::steal(PyObject_GetItem(iloc.ptr(), rows.ptr()));
}

}  // namespace swiftfeed
