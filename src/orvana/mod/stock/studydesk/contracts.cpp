// The contracts of a futures variety on a date, the variety's terms, and the dominant
// (or second, third, ...) contract: the one the day's bars flag as the main contract
// first, then the others by their traded volume over the five trading days to yesterday.
#include "studydesk.h"

namespace studydesk {

namespace {

nb::object now() {
  nb::object cls = orv::getattr(pd().ptr(), ORV_STR("Timestamp"));
  return orv::call_method(cls.ptr(), ORV_STR("now"));
}

nb::object normalized(PyObject* date) { return orv::call_method(timestamp(date).ptr(), ORV_STR("normalize")); }

// _(text), the localised message.
nb::object translated(const nb::object& text) { return orv::call(orv::global(ORV_STR("_")).ptr(), text.ptr()); }

// `items[seq]` when 0 <= seq < len(items), else None.
nb::object entry_at(PyObject* items, PyObject* seq) {
  nb::object count = orv::steal(PyLong_FromSsize_t(length(items)));
  if (!pysem::less(seq, count.ptr())) return nb::none();
  return orv::steal(PyObject_GetItem(items, seq));
}

// get_price_future(codes, start, end, "1d", ["trade_date", <field>]) through the module global.
nb::object day_bars(PyObject* codes, PyObject* start, PyObject* end, const char* field) {
  nb::list fields;
  fields.append(orv::borrow(ORV_STR("trade_date")));
  fields.append(nb::str(field));
  nb::object fn = orv::global(ORV_STR("get_price_future"));
  return orv::call(fn.ptr(), codes, start, end, ORV_STR("1d"), fields.ptr());
}

// The contract's five-day volume: 0 for an empty frame, else sum() of its volumes.
nb::object volume_total(PyObject* frame) {
  if (pysem::truthy(orv::getattr(frame, ORV_STR("empty")).ptr())) return nb::int_(0);
  nb::object volumes = orv::steal(PyObject_GetItem(frame, ORV_STR("volume")));
  nb::object total = nb::int_(0);
  for (nb::handle v : volumes) total = pysem::add(total.ptr(), v.ptr());
  return total;
}

}  // namespace

nb::object research_date(PyObject* date) {
  nb::object env = orv::getattr(orv::global(ORV_STR("Environment")).ptr(), ORV_STR("_env"));
  if (date != Py_None) return orv::borrow(date);
  nb::object when = env.is_none() ? now() : timestamp(orv::getattr(env.ptr(), ORV_STR("trading_dt")).ptr());
  nb::object day = orv::call_method(data_proxy().ptr(), ORV_STR("previous_execution_day"), when.ptr());
  return orv::call_method(day.ptr(), ORV_STR("normalize"));
}

// get_future_code(underlying_symbol, date=None)
nb::object get_future_code(Call& c) {
  nb::object date = normalized(research_date(c[1]).ptr());
  return orv::call_method(data_proxy().ptr(), ORV_STR("get_future_contracts"), c[0], date.ptr());
}

// get_futures_info(symbol, date=None)
nb::object get_futures_info(Call& c) {
  nb::object date = normalized(research_date(c[1]).ptr());
  nb::object code = orv::call_method(c[0], ORV_STR("upper"));
  nb::object info = orv::call_method(data_proxy().ptr(), ORV_STR("get_futures_info"), code.ptr(), date.ptr());
  if (pysem::truthy(info.ptr())) return info;
  invalid(translated(orv::steal(PyUnicode_Format(orv::str_of("找不到 ‘%s’ 品种的信息").ptr(), c[0]))));
}

// get_futures_dominate(symbol, date=None, seq=0)
nb::object get_futures_dominate(Call& c) {
  PyObject* symbol = c[0];
  PyObject* seq = c[2];
  if (pysem::less(seq, orv::steal(PyLong_FromLong(0)).ptr())) invalid(translated(format("seq {} 不合法", seq)));
  nb::object proxy = data_proxy();
  nb::object date = research_date(c[1]);
  date = orv::call_method(proxy.ptr(), ORV_STR("ensure_execution_day"), timestamp(date.ptr()).ptr(),
                          orv::steal(PyLong_FromLong(-1)).ptr());
  nb::object stamp = orv::getattr(pd().ptr(), ORV_STR("Timestamp"));
  nb::object today = orv::call_method(orv::call_method(stamp.ptr(), ORV_STR("today")).ptr(), ORV_STR("normalize"));
  nb::object one_day = orv::getattr(pd().ptr(), ORV_STR("Timedelta"))(nb::arg("days") = 1);
  nb::object yesterday = pysem::sub(today.ptr(), one_day.ptr());

  nb::object listed = orv::call(orv::global(ORV_STR("get_future_code")).ptr(), symbol, date.ptr());
  if (pysem::less(today.ptr(), date.ptr())) return entry_at(listed.ptr(), seq);

  // The working list: the flagged contract leaves it, the caller's list stays whole.
  nb::object contracts = orv::steal(PySequence_List(listed.ptr()));
  nb::list ranking;
  nb::object flags = day_bars(contracts.ptr(), date.ptr(), date.ptr(), "main_contract");
  for (nb::handle code : flags) {
    nb::object frame = orv::steal(PyObject_GetItem(flags.ptr(), code.ptr()));
    if (length(frame.ptr()) == 0) continue;
    nb::object column = orv::steal(PyObject_GetItem(frame.ptr(), ORV_STR("main_contract")));
    nb::object first = orv::steal(PySequence_GetItem(orv::getattr(column.ptr(), ORV_STR("iloc")).ptr(), 0));
    if (!pysem::less(orv::steal(PyLong_FromLong(0)).ptr(), first.ptr())) continue;
    ranking.append(code);
    orv::call_method(contracts.ptr(), ORV_STR("remove"), code.ptr());
    break;
  }

  nb::object trade_days = orv::global(ORV_STR("get_trade_days"))(nb::arg("end_date") = yesterday,
                                                                 nb::arg("count") = 5);
  nb::object first_day = orv::steal(PySequence_GetItem(trade_days.ptr(), 0));
  nb::object last_day = orv::steal(PyObject_GetItem(trade_days.ptr(), orv::steal(PyLong_FromLong(-1)).ptr()));
  nb::object volumes = day_bars(contracts.ptr(), first_day.ptr(), last_day.ptr(), "volume");
  nb::object totals = orv::steal(PyDict_New());
  nb::object items = orv::call_method(volumes.ptr(), ORV_STR("items"));
  for (nb::handle pair : items) {
    nb::object code = orv::steal(PySequence_GetItem(pair.ptr(), 0));
    nb::object frame = orv::steal(PySequence_GetItem(pair.ptr(), 1));
    orv::check(PyDict_SetItem(totals.ptr(), code.ptr(), volume_total(frame.ptr()).ptr()));
  }
  // Largest first, a NaN total last; equal totals keep the order of the contract list.
  nb::object series = orv::call(orv::getattr(pd().ptr(), ORV_STR("Series")).ptr(), totals.ptr());
  nb::object sorted = series.attr("sort_values")(nb::arg("ascending") = false, nb::arg("kind") = "stable");
  nb::object order = orv::call_method(orv::getattr(sorted.ptr(), ORV_STR("index")).ptr(), ORV_STR("tolist"));
  orv::check(PyList_SetSlice(ranking.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, order.ptr()));
  return entry_at(ranking.ptr(), seq);
}

}  // namespace studydesk
