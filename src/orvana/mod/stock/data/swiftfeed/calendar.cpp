// The trading calendar of the trading-dates store: the trading dates before and after a
// day, the trading date of a night-session time, and the minutes of one trading date.
//
// Calendar answers are found by binary search on the calendar's nanoseconds: one search
// per call, however far the date lies from the next trading date.
#include "swiftfeed.h"

#include "orvana_native/numpy.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace swiftfeed {

namespace {

// The calendar's dates as int64 nanoseconds (ascending), held by `keep`.
struct Days {
  nb::object keep;  // a C-contiguous int64 array
  const int64_t* data = nullptr;
  Py_ssize_t count = 0;

  explicit Days(nb::object array) : keep(std::move(array)) {
    orv::numpy::View v;
    orv::numpy::view(keep.ptr(), &v);
    data = reinterpret_cast<const int64_t*>(v.data);
    count = v.size();
  }
  const int64_t* begin() const { return data; }
  const int64_t* end() const { return data + count; }
  Py_ssize_t size() const { return count; }
};

Days days_of(const nb::object& calendar) {
  nb::object ns = orv::attr_or_null(calendar.ptr(), ORV_STR("asi8"));
  if (!ns) ns = pd().attr("DatetimeIndex")(calendar).attr("asi8");
  return Days(orv::numpy::contiguous_int64(ns));
}

nb::object calendar_of(PyObject* self) { return orv::call_method(self, ORV_STR("get_trading_calendar")); }

// The calendar's first element is asked of an empty calendar only, so that its error is
// pandas' own; a calendar with dates needs no element boxed.
void need_days(const nb::object& calendar) {
  static PyObject* const zero = PyLong_FromLong(0);
  const Py_ssize_t count = PyObject_Size(calendar.ptr());
  if (count > 0) return;
  if (count < 0) PyErr_Clear();
  orv::steal(PyObject_GetItem(calendar.ptr(), zero));
}

// The trading date found before or after a day, as the day-by-day walk with `timedelta`
// from the day's midnight makes it: the Timestamp of a datetime, so of microseconds,
// whatever the calendar's unit.
nb::object found_day(const Days& days, Py_ssize_t i) {
  int64_t year;
  unsigned month, day;
  times::civil_from_days(times::floor_div(days.data[i], times::kDay), &year, &month, &day);
  nb::object midnight = orv::getattr(orv::global(ORV_STR("datetime")).ptr(), ORV_STR("datetime"))(year, month, day);
  return orv::call(timestamp_class().ptr(), midnight.ptr());
}

int64_t wall(PyObject* value) { return times::wall_ns(value, timestamp_class().ptr()); }

// The calendar last searched, with its dates as nanoseconds and the trading dates boxed so
// far. The trading-dates store hands out one immutable calendar object (a DatetimeIndex),
// so the searches of a run convert it once and box each date once; another object, or a
// calendar of another kind, is converted again.
struct KnownCalendar {
  nb::object calendar;  // kept, so that its identity stays meaningful
  std::unique_ptr<Days> days;
  std::vector<nb::object> boxed;
};

KnownCalendar& known_calendar() {
  static KnownCalendar* const known = new KnownCalendar();  // kept for the process
  return *known;
}

// The days of `calendar`, and whether they are those of the known calendar.
Days searched_days(const nb::object& calendar, bool* known) {
  KnownCalendar& k = known_calendar();
  *known = false;
  if (k.days && k.calendar.ptr() == calendar.ptr()) {
    *known = true;
    return *k.days;
  }
  Days days = days_of(calendar);
  nb::object index_type = pd().attr("DatetimeIndex");
  if (PyObject_TypeCheck(calendar.ptr(), reinterpret_cast<PyTypeObject*>(index_type.ptr()))) {
    k.calendar = calendar;
    k.days = std::make_unique<Days>(days);
    k.boxed.assign(static_cast<size_t>(days.size()), nb::object());
    *known = true;
  }
  return days;
}

// found_day, boxed once per date of the known calendar.
nb::object searched_day(const Days& days, Py_ssize_t i, bool known) {
  if (!known) return found_day(days, i);
  nb::object& slot = known_calendar().boxed[static_cast<size_t>(i)];
  if (!slot) slot = found_day(days, i);
  return slot;
}

// The stored minute times of one bar store's answer, as numbers of one kind.
struct MinuteTimes {
  bool integral = true;
  std::vector<int64_t> ints;
  std::vector<double> floats;
};

MinuteTimes minute_times(const nb::object& answer) {
  nb::object values = np().attr("asarray")(answer);
  orv::numpy::View v;
  orv::numpy::view(values.ptr(), &v);
  MinuteTimes out;
  out.integral = v.kind == 'i' || v.kind == 'u';
  nb::object a = out.integral ? orv::numpy::contiguous_int64(values) : orv::numpy::contiguous_float64(values);
  orv::numpy::view(a.ptr(), &v);
  if (out.integral) {
    const auto* first = reinterpret_cast<const int64_t*>(v.data);
    out.ints.assign(first, first + v.size());
  } else {
    const auto* first = reinterpret_cast<const double*>(v.data);
    out.floats.assign(first, first + v.size());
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
nb::object sf_get_trading_calendar(Call& c) {
  nb::object store = orv::getattr(c.self, ORV_STR("_trading_dates"));
  return orv::call_method(store.ptr(), ORV_STR("get_trading_calendar"));
}

// get_pre_trade_date(trading_dt): the latest trading date before trading_dt's day, or None.
nb::object sf_get_pre_trade_date(Call& c) {
  nb::object calendar = calendar_of(c.self);
  need_days(calendar);
  int64_t ns = wall(c[0]);
  if (ns == times::kNaT) return nb::none();
  const int64_t target = times::floor_day(ns) - times::kDay;
  bool known;
  Days days = searched_days(calendar, &known);
  Py_ssize_t i = std::upper_bound(days.begin(), days.end(), target) - days.begin() - 1;
  if (i < 0) return nb::none();
  return searched_day(days, i, known);
}

// get_after_trade_date(trading_dt): the earliest trading date after trading_dt's day, or None.
nb::object sf_get_after_trade_date(Call& c) {
  nb::object calendar = calendar_of(c.self);
  need_days(calendar);
  int64_t ns = wall(c[0]);
  if (ns == times::kNaT) return nb::none();
  const int64_t target = times::floor_day(ns) + times::kDay;
  bool known;
  Days days = searched_days(calendar, &known);
  Py_ssize_t i = std::lower_bound(days.begin(), days.end(), target) - days.begin();
  if (i == days.size()) return nb::none();
  return searched_day(days, i, known);
}

// get_trading_date(trading_dt): the day of trading_dt, or the next trading date after 20:00.
nb::object sf_get_trading_date(Call& c) {
  int64_t ns = wall(c[0]);
  if (ns == times::kNaT) {
    nb::object message = orv::steal(PyUnicode_FromFormat("not a time: %R", c[0]));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    orv::throw_error();
  }
  const int64_t minutes = (ns - times::floor_day(ns)) / times::kMinute;
  if (minutes <= 20 * 60) return times::date_of(ns);  // 20:00:59 is still the same day
  nb::object next = orv::call_method(c.self, ORV_STR("get_after_trade_date"), c[0]);
  if (next.is_none()) {
    nb::object message =
        orv::steal(PyUnicode_FromFormat("no trading date after %R in the trading calendar", c[0]));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    orv::throw_error();
  }
  return times::date_of(wall(next.ptr()));
}

// trading_calendar_nano (computed once): the calendar as int64 nanoseconds.
nb::object sf_trading_calendar_nano(Call& c) {
  nb::object calendar = calendar_of(c.self);
  nb::object values = orv::getattr(calendar.ptr(), ORV_STR("values"));
  return orv::call_method(values.ptr(), ORV_STR("astype"), ORV_STR("int64"));
}

// available_data_range(frequency): 2005-01-01 to the end of the current year, for every frequency.
nb::object sf_available_data_range(Call&) {
  nb::object date = orv::global(ORV_STR("date"));
  nb::object first = date(2005, 1, 1);
  nb::object today = date.attr("today")();
  return nb::make_tuple(first, today.attr("replace")(nb::arg("month") = 12, nb::arg("day") = 31));
}

// get_trading_minutes_for(instrument, trading_dt, fill_miss=False): the stored minute times
// of one trading date, from 20:00 of the trading date before it (its night session) to
// 15:30; with fill_miss, the rest of the day taken from the trading date before.
nb::object sf_get_trading_minutes_for(Call& c) {
  nb::object ts = timestamp_class();
  const int64_t day = wall(c[1]);
  nb::object trading = times::timestamp(ts.ptr(), day);
  nb::object pre = orv::call_method(c.self, ORV_STR("get_pre_trade_date"), trading.ptr());
  const bool has_pre = !pre.is_none();
  const int64_t pre_ns = has_pre ? wall(pre.ptr()) : 0;
  const int64_t start = has_pre ? times::replace_hour_minute(pre_ns, 20, 0) : times::replace_hour_minute(day, 9, 0);
  const int64_t end = times::replace_hour_minute(day, 15, 30);

  nb::object order_book_id = orv::getattr(c[0], ORV_STR("order_book_id"));
  nb::object store = need_store(c.self, order_book_id.ptr(), ORV_STR("m"));
  nb::list just_time;
  just_time.append(nb::str("trade_date"));
  nb::object answer = orv::call_method(store.ptr(), ORV_STR("get_bars"), order_book_id.ptr(),
                                       orv::steal(PyLong_FromLongLong(day)).ptr(), just_time.ptr());
  MinuteTimes stored = minute_times(answer);
  const bool fill = orv::pysem::truthy(c[2]) && has_pre;
  const int64_t pre_end = fill ? times::replace_hour_minute(pre_ns, 15, 30) : 0;

  nb::object result = orv::steal(PySet_New(nullptr));
  auto add = [&](int64_t ns) { orv::check(PySet_Add(result.ptr(), times::timestamp(ts.ptr(), ns).ptr())); };
  if (stored.integral) {
    for (int64_t t : window<int64_t>(stored.ints, start, end, fill, pre_end)) add(t);
  } else {
    for (double t : window<double>(stored.floats, start, end, fill, pre_end)) add(static_cast<int64_t>(t));
  }
  return result;
}

}  // namespace swiftfeed
