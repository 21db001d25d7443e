// The calendar up to a day cut into weeks (Monday to Sunday), months or years: the
// interval of the day itself, from its first day to the day, preceded by complete earlier
// intervals, oldest first. An interval is (first day at 00:00:00, last day at 23:59:59,
// whole days from start to end), the texts in the form "%Y-%m-%d %H:%M:%S".
//
// The arithmetic is done on day numbers; the day is read by the date-time module's own
// parser, and every error is the one that module would raise.
#include "studydesk.h"

namespace studydesk {

namespace {

const int64_t kFirstDay = times::days_from_civil(1, 1, 1);  // datetime.min

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil civil(int64_t days) {
  Civil c{};
  times::civil_from_days(days, &c.year, &c.month, &c.day);
  return c;
}

bool leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned month_length(int64_t year, unsigned month) {
  static const unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : lengths[month - 1];
}

// The reference day: datetime.strptime(dtstr[:8], "%Y%m%d"), as a day number.
int64_t reference_day(PyObject* dtstr) {
  nb::object text = orv::steal(PySequence_GetSlice(dtstr, 0, 8));
  nb::object datetime_class = orv::getattr(orv::global(ORV_STR("datetime")).ptr(), ORV_STR("datetime"));
  nb::object day = orv::call_method(datetime_class.ptr(), ORV_STR("strptime"), text.ptr(), ORV_STR("%Y%m%d"));
  auto field = [&](PyObject* name) { return pysem::as_int(orv::getattr(day.ptr(), name).ptr()); };
  return times::days_from_civil(field(ORV_STR("year")), static_cast<unsigned>(field(ORV_STR("month"))),
                                static_cast<unsigned>(field(ORV_STR("day"))));
}

// The number of complete intervals before the current one: n - 1, none for n <= 1.
int64_t complete_count(PyObject* n) {
  nb::object index = orv::steal(PyNumber_Index(n));
  long long count = PyLong_AsLongLong(index.ptr());
  if (count == -1 && PyErr_Occurred()) orv::throw_error();
  return count > 1 ? count - 1 : 0;
}

// What datetime(year, month, day) raises for a year outside 1 to 9999.
[[noreturn]] void raise_year_error(int64_t year, unsigned month, unsigned day) {
  nb::object datetime_class = orv::getattr(orv::global(ORV_STR("datetime")).ptr(), ORV_STR("datetime"));
  orv::call(datetime_class.ptr(), orv::steal(PyLong_FromLongLong(year)).ptr(),
            orv::steal(PyLong_FromLong(month)).ptr(), orv::steal(PyLong_FromLong(day)).ptr());
  throw std::logic_error("datetime accepted the year " + std::to_string(year));
}

// What date arithmetic past datetime.min raises.
[[noreturn]] void raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "date value out of range");
  orv::throw_error();
}

// Two decimal digits of `value` at `out`.
void two_digits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// A day at a time of day, "%Y-%m-%d %H:%M:%S" as datetime.strftime writes it.
PyObject* day_text(int64_t days, int hour, int minute, int second) {
  Civil c = civil(days);
  if (c.year >= 1000) {
    char text[19] = {0, 0, 0, 0, '-', 0, 0, '-', 0, 0, ' ', 0, 0, ':', 0, 0, ':', 0, 0};
    two_digits(text, static_cast<unsigned>(c.year / 100));
    two_digits(text + 2, static_cast<unsigned>(c.year % 100));
    two_digits(text + 5, c.month);
    two_digits(text + 8, c.day);
    two_digits(text + 11, static_cast<unsigned>(hour));
    two_digits(text + 14, static_cast<unsigned>(minute));
    two_digits(text + 17, static_cast<unsigned>(second));
    return PyUnicode_FromStringAndSize(text, sizeof text);
  }
  // years below 1000 are written as the platform's strftime writes them
  nb::object datetime_class = orv::getattr(orv::global(ORV_STR("datetime")).ptr(), ORV_STR("datetime"));
  nb::object when = datetime_class(c.year, c.month, c.day, hour, minute, second);
  return orv::call_method(when.ptr(), ORV_STR("strftime"), ORV_STR("%Y-%m-%d %H:%M:%S")).release().ptr();
}

PyObject* interval(int64_t first, int64_t last) {
  nb::object start = orv::steal(day_text(first, 0, 0, 0));
  nb::object end = orv::steal(day_text(last, 23, 59, 59));
  nb::object count = orv::steal(PyLong_FromLongLong(last - first));
  return PyTuple_Pack(3, start.ptr(), end.ptr(), count.ptr());
}

// The interval list: `count` complete intervals, oldest first, then the current one.
template <class Complete>
nb::object interval_list(int64_t count, Complete complete, int64_t current_first, int64_t day) {
  nb::object result = orv::steal(PyList_New(0));
  for (int64_t k = count - 1; k >= 0; --k) {
    int64_t first, last;
    complete(k, &first, &last);
    orv::check(PyList_Append(result.ptr(), orv::steal(interval(first, last)).ptr()));
  }
  orv::check(PyList_Append(result.ptr(), orv::steal(interval(current_first, day)).ptr()));
  return result;
}

}  // namespace

// get_wek_interval(dtstr, n): weeks from Monday to Sunday
nb::object get_wek_interval(Call& c) {
  const int64_t day = reference_day(c[0]);
  const int64_t count = complete_count(c[1]);
  const int64_t weekday = day + 3 - times::floor_div(day + 3, 7) * 7 + 1;  // ISO: Monday 1 .. Sunday 7
  auto complete = [&](int64_t k, int64_t* first, int64_t* last) {
    *last = day - (weekday + 7 * k);  // a Sunday
    *first = *last - 6;
  };
  if (count) {
    int64_t first, last;
    complete(count - 1, &first, &last);
    if (first < kFirstDay) raise_out_of_range();
  }
  return interval_list(count, complete, day - (weekday - 1), day);
}

// get_mon_interval(dtstr, n): calendar months
nb::object get_mon_interval(Call& c) {
  const int64_t day = reference_day(c[0]);
  const int64_t count = complete_count(c[1]);
  const Civil d = civil(day);
  const int64_t months = d.year * 12 + (d.month - 1);  // the reference month, counted from year 0
  auto month_of = [&](int64_t k, int64_t* year, unsigned* month) {
    const int64_t m = months - (k + 1);
    *year = times::floor_div(m, 12);
    *month = static_cast<unsigned>(m - *year * 12 + 1);
  };
  auto complete = [&](int64_t k, int64_t* first, int64_t* last) {
    int64_t year;
    unsigned month;
    month_of(k, &year, &month);
    *first = times::days_from_civil(year, month, 1);
    *last = *first + month_length(year, month) - 1;
  };
  if (count) {
    int64_t year;
    unsigned month;
    month_of(count - 1, &year, &month);
    if (year < 1) raise_year_error(year, month, 1);
  }
  return interval_list(count, complete, times::days_from_civil(d.year, d.month, 1), day);
}

// get_yea_interval(dtstr, n): calendar years
nb::object get_yea_interval(Call& c) {
  const int64_t day = reference_day(c[0]);
  const int64_t count = complete_count(c[1]);
  const int64_t year = civil(day).year;
  auto complete = [&](int64_t k, int64_t* first, int64_t* last) {
    *first = times::days_from_civil(year - k - 1, 1, 1);
    *last = times::days_from_civil(year - k - 1, 12, 31);
  };
  if (count && year - count < 1) raise_year_error(year - count, 1, 1);
  return interval_list(count, complete, times::days_from_civil(year, 1, 1), day);
}

}  // namespace studydesk
