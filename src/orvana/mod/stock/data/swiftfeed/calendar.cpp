// The trading calendar of the trading-dates store: the trading dates before and after a
// day, the trading date of a night-session time, and the minutes of one trading date.
//
// Calendar answers are found by binary search on the calendar's nanoseconds: one search
// per call, however far the date lies from the next trading date.
#include "swiftfeed.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

namespace swiftfeed {

namespace {

// The calendar's dates as int64 nanoseconds (ascending), held by `keep`.
struct Days {
  py::array_t<int64_t> keep;
  const int64_t* begin() const { return keep.data(); }
  const int64_t* end() const { return keep.data() + keep.size(); }
  Py_ssize_t size() const { return keep.size(); }
};

Days days_of(const py::object& calendar) {
  py::object ns = orv::attr_or_null(calendar.ptr(), ORV_STR("asi8"));
  if (!ns) ns = pd().attr("DatetimeIndex")(calendar).attr("asi8");
  return Days{py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(ns)};
}

py::object calendar_of(PyObject* self) { return orv::call_method(self, ORV_STR("get_trading_calendar")); }

// The calendar's first element (the error of an empty calendar is pandas' own).
void need_days(const py::object& calendar) {
  static PyObject* const zero = PyLong_FromLong(0);
  orv::steal(PyObject_GetItem(calendar.ptr(), zero));
}

py::object element(const py::object& calendar, Py_ssize_t i) {
  py::object index = orv::steal(PyLong_FromSsize_t(i));
  return orv::steal(PyObject_GetItem(calendar.ptr(), index.ptr()));
}

int64_t wall(PyObject* value) { return times::wall_ns(value, timestamp_class().ptr()); }

// The stored minute times of one bar store's answer, as numbers of one kind.
struct MinuteTimes {
  bool integral = true;
  std::vector<int64_t> ints;
  std::vector<double> floats;
};

MinuteTimes minute_times(const py::object& answer) {
  py::array values = np().attr("asarray")(answer);
  MinuteTimes out;
  char kind = values.dtype().kind();
  out.integral = kind == 'i' || kind == 'u';
  if (out.integral) {
    auto a = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    out.ints.assign(a.data(), a.data() + a.size());
  } else {
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    out.floats.assign(a.data(), a.data() + a.size());
  }
  return out;
}

// The times of `all` inside [low, high], in array order; the float times compare as numpy
// compares them with an integer bound.
template <class T>
void select(const std::vector<T>& all, int64_t low, int64_t high, T shift, std::vector<T>* out) {
  const T lo = static_cast<T>(low), hi = static_cast<T>(high);
  for (T t : all)
    if (lo <= t && t <= hi) out->push_back(t + shift);
}

template <class T>
std::vector<T> window(const std::vector<T>& all, int64_t start, int64_t end, bool fill, int64_t pre_end) {
  std::vector<T> picked;
  select<T>(all, start, end, T(0), &picked);
  if (fill) {
    const int64_t pre_delta = end - pre_end;
    // From the last stored minute on, the previous trading date's timetable moved forward.
    T pre_start = picked.empty() ? static_cast<T>(start - times::kDay) : picked.back() - static_cast<T>(pre_delta);
    const T hi = static_cast<T>(pre_end);
    for (T t : all)
      if (pre_start <= t && t <= hi) picked.push_back(t + static_cast<T>(pre_delta));
  }
  return picked;
}

}  // namespace

// get_trading_calendar(): the trading-dates store's calendar.
py::object sf_get_trading_calendar(Call& c) {
  py::object store = orv::getattr(c.self, ORV_STR("_trading_dates"));
  return orv::call_method(store.ptr(), ORV_STR("get_trading_calendar"));
}

// get_pre_trade_date(trading_dt): the latest trading date before trading_dt's day, or None.
py::object sf_get_pre_trade_date(Call& c) {
  py::object calendar = calendar_of(c.self);
  need_days(calendar);
  int64_t ns = wall(c[0]);
  if (ns == times::kNaT) return py::none();
  const int64_t target = times::floor_day(ns) - times::kDay;
  Days days = days_of(calendar);
  Py_ssize_t i = std::upper_bound(days.begin(), days.end(), target) - days.begin() - 1;
  if (i < 0) return py::none();
  return element(calendar, i);
}

// get_after_trade_date(trading_dt): the earliest trading date after trading_dt's day, or None.
py::object sf_get_after_trade_date(Call& c) {
  py::object calendar = calendar_of(c.self);
  need_days(calendar);
  int64_t ns = wall(c[0]);
  if (ns == times::kNaT) return py::none();
  const int64_t target = times::floor_day(ns) + times::kDay;
  Days days = days_of(calendar);
  Py_ssize_t i = std::lower_bound(days.begin(), days.end(), target) - days.begin();
  if (i == days.size()) return py::none();
  return element(calendar, i);
}

// get_trading_date(trading_dt): the day of trading_dt, or the next trading date after 20:00.
py::object sf_get_trading_date(Call& c) {
  int64_t ns = wall(c[0]);
  if (ns == times::kNaT) {
    py::object message = orv::steal(PyUnicode_FromFormat("not a time: %R", c[0]));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    orv::throw_error();
  }
  const int64_t minutes = (ns - times::floor_day(ns)) / times::kMinute;
  if (minutes <= 20 * 60) return times::date_of(ns);  // 20:00:59 is still the same day
  py::object next = orv::call_method(c.self, ORV_STR("get_after_trade_date"), c[0]);
  if (next.is_none()) {
    py::object message =
        orv::steal(PyUnicode_FromFormat("no trading date after %R in the trading calendar", c[0]));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    orv::throw_error();
  }
  return times::date_of(wall(next.ptr()));
}

// trading_calendar_nano (computed once): the calendar as int64 nanoseconds.
py::object sf_trading_calendar_nano(Call& c) {
  py::object calendar = calendar_of(c.self);
  py::object values = orv::getattr(calendar.ptr(), ORV_STR("values"));
  return orv::call_method(values.ptr(), ORV_STR("astype"), ORV_STR("int64"));
}

// available_data_range(frequency): 2005-01-01 to the end of the current year, for every frequency.
py::object sf_available_data_range(Call&) {
  py::object date = orv::global(ORV_STR("date"));
  py::object first = date(2005, 1, 1);
  py::object today = date.attr("today")();
  return py::make_tuple(first, today.attr("replace")(py::arg("month") = 12, py::arg("day") = 31));
}

// get_trading_minutes_for(instrument, trading_dt, fill_miss=False): the stored minute times
// of one trading date, from 20:00 of the trading date before it (its night session) to
// 15:30; with fill_miss, the rest of the day taken from the trading date before.
py::object sf_get_trading_minutes_for(Call& c) {
  py::object ts = timestamp_class();
  const int64_t day = wall(c[1]);
  py::object trading = times::timestamp(ts.ptr(), day);
  py::object pre = orv::call_method(c.self, ORV_STR("get_pre_trade_date"), trading.ptr());
  const bool has_pre = !pre.is_none();
  const int64_t pre_ns = has_pre ? wall(pre.ptr()) : 0;
  const int64_t start = has_pre ? times::replace_hour_minute(pre_ns, 20, 0) : times::replace_hour_minute(day, 9, 0);
  const int64_t end = times::replace_hour_minute(day, 15, 30);

  py::object order_book_id = orv::getattr(c[0], ORV_STR("order_book_id"));
  py::object store = need_store(c.self, order_book_id.ptr(), ORV_STR("m"));
  py::list just_time;
  just_time.append(py::str("trade_date"));
  py::object answer = orv::call_method(store.ptr(), ORV_STR("get_bars"), order_book_id.ptr(),
                                       orv::steal(PyLong_FromLongLong(day)).ptr(), just_time.ptr());
  MinuteTimes stored = minute_times(answer);
  const bool fill = orv::pysem::truthy(c[2]) && has_pre;
  const int64_t pre_end = fill ? times::replace_hour_minute(pre_ns, 15, 30) : 0;

  py::object result = orv::steal(PySet_New(nullptr));
  auto add = [&](int64_t ns) { orv::check(PySet_Add(result.ptr(), times::timestamp(ts.ptr(), ns).ptr())); };
  if (stored.integral) {
    for (int64_t t : window<int64_t>(stored.ints, start, end, fill, pre_end)) add(t);
  } else {
    for (double t : window<double>(stored.floats, start, end, fill, pre_end)) add(static_cast<int64_t>(t));
  }
  return result;
}

}  // namespace swiftfeed
