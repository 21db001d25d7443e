// What the data source knows of one instrument on one day: dividends and the share ratio
// of splits and stock dividends, suspension and special treatment, settlement and close
// prices of the day and of the trading date before, margin terms.
#include "swiftfeed.h"

namespace swiftfeed {

namespace {

nb::object dividends(PyObject* self) { return orv::getattr(self, ORV_STR("_dividends")); }

// record.get(name): a field of a day record, None when it has no such field.
nb::object field_of(PyObject* record, PyObject* name) { return orv::call_method(record, ORV_STR("get"), name); }

// The day store's record of `order_book_id` at the day of `dt`; a clear error when the
// type has no day store or the store has no record of that day.
nb::object day_record(PyObject* self, PyObject* order_book_id, PyObject* dt) {
  nb::object store = need_store(self, order_book_id, ORV_STR("d"));
  nb::object key = day_key(self, dt);
  nb::object record = orv::call_method(store.ptr(), ORV_STR("get_bar"), order_book_id, key.ptr());
  if (record.is_none()) {
    nb::object message = orv::steal(PyUnicode_FromFormat("%R has no day bar on %R", order_book_id, dt));
    PyErr_SetObject(PyExc_KeyError, message.ptr());
    orv::throw_error();
  }
  return record;
}

bool is_nan_value(PyObject* value) {
  // NaN is the one value not equal to itself.
  return !orv::pysem::truthy(orv::steal(PyObject_RichCompare(value, value, Py_EQ)).ptr());
}

}  // namespace

// get_dividend(order_book_id, dt): the dividend store's answer for the ex-date `dt`.
nb::object sf_get_dividend(Call& c) {
  return orv::call_method(dividends(c.self).ptr(), ORV_STR("get_dividends_with_ex_date"), c[0], c[1]);
}

// get_split(order_book_id, dt): the share ratio of the day's split and stock dividend, or None.
nb::object sf_get_split(Call& c) {
  nb::object store = dividends(c.self);
  nb::object ratio = orv::steal(PyLong_FromLong(0));
  nb::object split = orv::call_method(store.ptr(), ORV_STR("get_splits_with_ex_date"), c[0], c[1]);
  const bool has_split = orv::pysem::truthy(split.ptr());
  if (has_split) {
    nb::object split_ratio = orv::getattr(split.ptr(), ORV_STR("split_ratio"));
    nb::object one = orv::steal(PyLong_FromLong(1));
    nb::object shares = orv::steal(PyNumber_TrueDivide(one.ptr(), split_ratio.ptr()));
    ratio = orv::steal(PyNumber_Add(ratio.ptr(), shares.ptr()));
  }
  nb::object bonus = orv::call_method(store.ptr(), ORV_STR("get_stock_dividends_with_ex_date"), c[0], c[1]);
  if (orv::pysem::truthy(bonus.ptr())) {
    nb::object shares = orv::getattr(bonus.ptr(), ORV_STR("dividend_ratio"));
    nb::object base = orv::steal(PyLong_FromLong(has_split ? 0 : 1));
    shares = orv::steal(PyNumber_Add(shares.ptr(), base.ptr()));
    ratio = orv::steal(PyNumber_Add(ratio.ptr(), shares.ptr()));
  }
  if (!orv::pysem::truthy(ratio.ptr())) return nb::none();
  return ratio;
}

// is_suspended(order_book_id, trading_dates): the days' "is_paused" flags, in date order.
nb::object sf_is_suspended(Call& c) {
  nb::list flags;
  for (nb::handle date : orv::borrow(c[1])) {
    nb::object record = day_record(c.self, c[0], date.ptr());
    flags.append(field_of(record.ptr(), ORV_STR("is_paused")));
  }
  return orv::steal(PyList_AsTuple(flags.ptr()));
}

// is_st(order_book_id, trading_dates): the "is_st" flag of the one date `trading_dates`.
nb::object sf_is_st(Call& c) {
  nb::object record = day_record(c.self, c[0], c[1]);
  return field_of(record.ptr(), ORV_STR("is_st"));
}

// get_settle_price(instrument, date)
nb::object sf_get_settle_price(Call& c) {
  nb::object bar = day_bar(c.self, c[0], c[1]);
  if (bar.is_none()) return nan();
  return orv::steal(PyObject_GetItem(bar.ptr(), ORV_STR("settle")));
}

// get_close_price(instrument, trade_date): the day's close; over days without a close
// (suspended), the close of the nearest trading date before; NaN at a day without a bar
// or at the start of the calendar. A loop, so no run of empty days can exhaust the stack.
nb::object sf_get_close_price(Call& c) {
  nb::object day = orv::borrow(c[1]);
  static PyObject* const nan_value = PyFloat_FromDouble(Py_NAN);
  while (true) {
    nb::object bar = day_bar(c.self, c[0], day.ptr());
    if (bar.is_none()) return nan();
    nb::object close = orv::call_method(bar.ptr(), ORV_STR("get"), ORV_STR("close"), nan_value);
    if (!is_nan_value(close.ptr())) return close;
    nb::object before = orv::call_method(c.self, ORV_STR("get_pre_trade_date"), day.ptr());
    if (before.is_none()) return nan();
    day = before;
  }
}

// get_pre_close_price(instrument, trade_date): the close of the trading date before.
nb::object sf_get_pre_close_price(Call& c) {
  nb::object before = orv::call_method(c.self, ORV_STR("get_pre_trade_date"), c[1]);
  if (before.is_none()) return nan();
  return orv::call_method(c.self, ORV_STR("get_close_price"), c[0], before.ptr());
}

// get_pre_settle_price(instrument, trade_date): the day record's "prev_settle"; when it
// cannot be read, the settlement price of the trading date before.
nb::object sf_get_pre_settle_price(Call& c) {
  nb::object bar = day_bar(c.self, c[0], c[1]);
  if (PyObject* value = PyObject_GetItem(bar.ptr(), ORV_STR("prev_settle"))) return orv::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
  PyErr_Clear();
  nb::object before = orv::call_method(c.self, ORV_STR("get_pre_trade_date"), c[1]);
  if (before.is_none()) return nan();
  return orv::call_method(c.self, ORV_STR("get_settle_price"), c[0], before.ptr());
}

// get_margin_info(instrument)
nb::object sf_get_margin_info(Call& c) {
  nb::dict info;
  info["margin_type"] = orv::getattr(c[0], ORV_STR("account_type"));
  nb::object margin = orv::getattr(c[0], ORV_STR("margin"));
  info["long_margin_ratio"] = margin;
  info["short_margin_ratio"] = margin;
  return std::move(info);
}

// is_livefetch(end_dt): whether `end_dt` already lies in the past.
nb::object sf_is_livefetch(Call& c) {
  nb::object ts = timestamp_class();
  nb::object now = orv::call_method(ts.ptr(), ORV_STR("now"));
  nb::object end = orv::call(ts.ptr(), c[0]);
  return orv::steal(PyObject_RichCompare(now.ptr(), end.ptr(), Py_GT));
}

}  // namespace swiftfeed
