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

py::object extra_store(PyObject* self, PyObject* table) {
  py::object readers = orv::getattr(self, ORV_STR("_extra_reader"));
  py::object store = mapping_get(readers.ptr(), table);
  if (store.is_none()) not_implemented();
  return store;
}

py::object ns_of(PyObject* value) {
  return orv::steal(PyLong_FromLongLong(times::timestamp_ns(value, timestamp_class().ptr())));
}

// ["date"] + fields (a TypeError when `fields` is not a list)
py::object with_date(PyObject* fields) {
  py::list head;
  head.append(orv::borrow(ORV_STR("date")));
  return orv::steal(PyNumber_Add(head.ptr(), fields));
}

// The column dictionary without "date" as a frame indexed by the dates.
py::object date_frame(py::object answer) {
  py::object index = orv::call_method(answer.ptr(), ORV_STR("pop"), ORV_STR("date"));
  py::object dtype_text = orv::pysem::str(orv::getattr(index.ptr(), ORV_STR("dtype")).ptr());
  if (PyUnicode_Tailmatch(dtype_text.ptr(), ORV_STR("<U"), 0, PY_SSIZE_T_MAX, -1) == 1)
    index = orv::call_method(index.ptr(), ORV_STR("astype"), ORV_STR("float64"));  // texts of nanoseconds
  index = orv::call_method(index.ptr(), ORV_STR("astype"), ORV_STR("datetime64[ns]"));
  py::object frame_class = orv::getattr(pd().ptr(), ORV_STR("DataFrame"));
  return frame_class(answer, py::arg("index") = index);
}

// ---- ticks --------------------------------------------------------------------------------------

py::object tick_store(PyObject* self, PyObject* order_book_id) {
  py::object store = bar_store(self, order_book_id, ORV_STR("k"));
  if (store.is_none()) not_implemented();  // only stocks have a tick store
  return store;
}

}  // namespace

// extra_bar(table, order_book_id, dt)
py::object sf_extra_bar(Call& c) {
  py::object store = extra_store(c.self, c[0]);
  return orv::call_method(store.ptr(), ORV_STR("get_bar"), c[1], ns_of(c[2]).ptr());
}

// extra_bars(table, order_book_id, fields=None)
py::object sf_extra_bars(Call& c) {
  py::object store = extra_store(c.self, c[0]);
  py::object fields = PyList_Check(c[2]) ? with_date(c[2]) : orv::getattr(store.ptr(), ORV_STR("fields"));
  return date_frame(orv::call_method(store.ptr(), ORV_STR("get_bars"), c[1], fields.ptr()));
}

// extra_history_bars(table, order_book_id, fields, length, end_date)
py::object sf_extra_history_bars(Call& c) {
  py::object store = extra_store(c.self, c[0]);
  py::object fields = with_date(c[2]);
  py::object end = ns_of(c[4]);
  return date_frame(orv::call_method(store.ptr(), ORV_STR("history_bars"), c[1], fields.ptr(), c[3], end.ptr()));
}

// extra_date_range_bars(table, order_book_id, fields, start_date, end_date)
py::object sf_extra_date_range_bars(Call& c) {
  py::object store = extra_store(c.self, c[0]);
  py::object fields = with_date(c[2]);
  py::object start = ns_of(c[3]);
  py::object end = ns_of(c[4]);
  return date_frame(
      orv::call_method(store.ptr(), ORV_STR("date_range_bars"), c[1], fields.ptr(), start.ptr(), end.ptr()));
}

// get_ticks(instrument, start_dt, end_dt, fields): the store's frame, unchanged.
py::object sf_get_ticks(Call& c) {
  py::object order_book_id = orv::getattr(c[0], ORV_STR("order_book_id"));
  py::object store = tick_store(c.self, order_book_id.ptr());
  return orv::call_method(store.ptr(), ORV_STR("get_ticks"), order_book_id.ptr(), c[1], c[2], c[3]);
}

// get_merge_ticks(order_book_id_list, trading_date, last_dt=None): the ticks of every id
// from `last_dt` (or the trading date) to 23:59 of the trading date, in time order.
py::object sf_get_merge_ticks(Call& c) {
  PyObject* start = orv::pysem::truthy(c[2]) ? c[2] : c[1];
  py::object day = orv::call(timestamp_class().ptr(), c[1]);
  py::object end = day.attr("replace")(py::arg("hour") = 23, py::arg("minute") = 59);
  py::list frames;
  for (py::handle id : orv::borrow(c[0])) {
    py::object store = tick_store(c.self, id.ptr());
    py::object frame = orv::call_method(store.ptr(), ORV_STR("get_ticks"), id.ptr(), start, end.ptr());
    orv::check(PyObject_SetItem(frame.ptr(), ORV_STR("order_book_id"), id.ptr()));
    frames.append(frame);
  }
  py::object pandas = pd();
  py::object frame_class = orv::getattr(pandas.ptr(), ORV_STR("DataFrame"));
  py::object merged = frames.empty()
                          ? frame_class()
                          : pandas.attr("concat")(frames, py::arg("axis") = 0, py::arg("ignore_index") = true);
  if (orv::pysem::truthy(orv::getattr(merged.ptr(), ORV_STR("empty")).ptr())) return frame_class();
  py::list order;
  order.append(py::str("trade_date"));
  order.append(py::str("order_book_id"));
  py::object sorted = merged.attr("sort_values")(py::arg("by") = order, py::arg("axis") = 0,
                                                  py::arg("ascending") = true);
  return sorted.attr("reset_index")(py::arg("drop") = true);
}

// history_ticks(instrument, bar_count, fields, dt): the last `bar_count` ticks up to `dt`.
py::object sf_history_ticks(Call& c) {
  py::object order_book_id = orv::getattr(c[0], ORV_STR("order_book_id"));
  py::object store = tick_store(c.self, order_book_id.ptr());
  py::object get_ticks = orv::getattr(store.ptr(), ORV_STR("get_ticks"));
  py::object frame = get_ticks(order_book_id, py::none(), orv::borrow(c[3]), orv::borrow(c[2]),
                               py::arg("bar_count") = orv::borrow(c[1]));
  py::object from = orv::steal(PyNumber_Negative(c[1]));
  py::object rows = orv::steal(PySlice_New(from.ptr(), nullptr, nullptr));
  py::object iloc = orv::getattr(frame.ptr(), ORV_STR("iloc"));
  return orv::steal(PyObject_GetItem(iloc.ptr(), rows.ptr()));
}

}  // namespace swiftfeed
