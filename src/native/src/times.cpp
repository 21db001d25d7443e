/*
 * Turns Python time values and text into 64-bit nanosecond counts from 1970, and such counts back
 * into Python objects. Common kinds take a direct path; where that answers false, timestamp_ns and
 * wall_ns build a pandas Timestamp and read its value instead. Python errors travel as C++
 * exceptions, except in known_ns, which turns them into false. The conversions, the text parser
 * and the date output share one pair of inverse day-count functions. The parser also records how
 * many fraction digits it met, which later picks the unit of the Timestamp made from the text.
 */
#include "orvana_native/times.h"

#include <datetime.h>

namespace orv::times {

namespace {

// The PyDateTime macros read through PyDateTimeAPI, a pointer private to this source file, so it
// must be filled before any of them is used.
void need_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw_error();
  }
}

// Years whose every instant pandas can hold in nanoseconds (1677-09-21 to 2262-04-11);
// values in the years at the edges go to pandas, which knows the exact bounds.
bool safe_year(int year) { return year > 1677 && year < 2262; }

// A Python int that pandas would read as nanoseconds; false when it does not fit.
bool int_ns(PyObject* value, int64_t* out) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow) return false;
  // -1 is also a legitimate value, so only a pending error tells a failure.
  if (v == -1 && PyErr_Occurred()) throw_error();
  *out = v;
  return true;
}

int64_t datetime_fields_ns(PyObject* dt) {
  int64_t days = days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt));
  return days * kDay + PyDateTime_DATE_GET_HOUR(dt) * kHour + PyDateTime_DATE_GET_MINUTE(dt) * kMinute +
         PyDateTime_DATE_GET_SECOND(dt) * kSecond + PyDateTime_DATE_GET_MICROSECOND(dt) * 1000LL;
}

bool naive(PyObject* dt) { return PyDateTime_DATE_GET_TZINFO(dt) == Py_None; }

InstanceAttr& value_attr() {
  static InstanceAttr attr(ORV_STR("value"));
  return attr;
}

// The fast paths: true with *out set when `value` is one of the common kinds.
bool plain_ns(PyObject* value, PyObject* timestamp_type, int64_t* out) {
  if (value == Py_None) {
    *out = kNaT;
    return true;
  }
  // The exact check keeps out bool, a subclass of int, so True is not taken for 1 ns here.
  if (PyLong_CheckExact(value)) return int_ns(value, out);
  need_datetime_api();
  if (PyDateTime_CheckExact(value)) {
    // Zoned values and the edge years are left to the caller's pandas path.
    if (!naive(value) || !safe_year(PyDateTime_GET_YEAR(value))) return false;
    *out = datetime_fields_ns(value);
    return true;
  }
  if (PyDate_CheckExact(value)) {
    if (!safe_year(PyDateTime_GET_YEAR(value))) return false;
    *out = days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value)) * kDay;
    return true;
  }
  if (PyObject* ns = stamp_value(value, timestamp_type)) {
    // Keeps the new reference alive until int_ns has read it, then releases it.
    nb::object owned = steal(ns);
    return int_ns(ns, out);
  }
  return false;
}

int64_t as_ns(PyObject* value) {
  int64_t ns;
  if (!PyLong_Check(value) || !int_ns(value, &ns)) {
    PyErr_SetString(PyExc_OverflowError, "time out of the nanosecond range");
    throw_error();
  }
  return ns;
}

}  // namespace

// Returns a new reference to the value attribute of a naive object whose type is exactly
// timestamp_type. Null means another type or a zoned value and sets no error; a failed attribute
// read throws.
PyObject* stamp_value(PyObject* value, PyObject* timestamp_type) {
  if (!timestamp_type || reinterpret_cast<PyObject*>(Py_TYPE(value)) != timestamp_type) return nullptr;
  need_datetime_api();
  if (!naive(value)) return nullptr;
  PyObject* ns = value_attr().get(value);
  if (!ns) throw_error();
  return ns;
}

// Days from 1970-01-01. Years are counted from March, which puts the leap day last, and grouped in
// eras of 400 years or 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and
// doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 belongs
  // to era -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, also for negative counts: -1 gives 1969-12-31. January and
// February belong to the March-based year before, hence the 1 added to their year at the end.
void civil_from_days(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

bool quick_ns(PyObject* value, PyObject* timestamp_type, bool normalize, int64_t* out) {
  int64_t ns;
  // floor_day stays in range for every value a Timestamp can hold but the first day's.
  if (!plain_ns(value, timestamp_type, &ns) || (normalize && ns != kNaT && ns <= INT64_MIN + 2 * kDay)) return false;
  *out = normalize && ns != kNaT ? floor_day(ns) : ns;
  return true;
}

// True only for a real time found without pandas. NaT, kinds the fast path leaves alone and raised
// Python errors all give false, and *out may already hold NaT then.
bool known_ns(PyObject* value, PyObject* timestamp_type, int64_t* out) {
  try {
    return quick_ns(value, timestamp_type, false, out) && *out != kNaT;
  } catch (nb::python_error&) {
    return false;
  }
}

// For a zoned value this is the instant in UTC: 08:00 at +08:00 counts as 00:00. With normalize,
// pandas cuts to midnight in the value's own zone before the count is read.
int64_t timestamp_ns(PyObject* value, PyObject* timestamp_type, bool normalize) {
  int64_t ns;
  if (quick_ns(value, timestamp_type, normalize, &ns)) return ns;
  nb::object ts = call(timestamp_type, value);
  if (normalize) ts = call_method(ts.ptr(), ORV_STR("normalize"));
  return as_ns(getattr(ts.ptr(), ORV_STR("value")).ptr());
}

// Here the zone is dropped and the clock reading kept, so 08:00 at +08:00 counts as 08:00, unlike
// in timestamp_ns.
int64_t wall_ns(PyObject* value, PyObject* timestamp_type) {
  int64_t ns;
  if (plain_ns(value, timestamp_type, &ns)) return ns;
  nb::object ts = call(timestamp_type, value);
  nb::object tz = getattr(ts.ptr(), ORV_STR("tzinfo"));
  if (!tz.is_none()) ts = call_method(ts.ptr(), ORV_STR("tz_localize"), Py_None);
  return as_ns(getattr(ts.ptr(), ORV_STR("value")).ptr());
}

// Gives the clock fields as they stand, ignoring any zone and the part below a second. The macros
// work on a Timestamp because pandas derives it from datetime.
bool datetime_fields(PyObject* value, PyObject* timestamp_type, Fields* out) {
  need_datetime_api();
  if (!PyDateTime_CheckExact(value) && reinterpret_cast<PyObject*>(Py_TYPE(value)) != timestamp_type) return false;
  out->year = PyDateTime_GET_YEAR(value);
  out->month = PyDateTime_GET_MONTH(value);
  out->day = PyDateTime_GET_DAY(value);
  out->hour = PyDateTime_DATE_GET_HOUR(value);
  out->minute = PyDateTime_DATE_GET_MINUTE(value);
  out->second = PyDateTime_DATE_GET_SECOND(value);
  return true;
}

bool valid_civil(int64_t year, int month, int day, int hour, int minute, int second) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below.
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59)
    return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Reads the whole text or returns false with *out untouched. "2024-01-02", "2024-01-02T09:30" and
// "20240102 09:30:00.5" pass; "20240102" alone does not.
bool parse_text(std::string_view text, TextTime* out) {
  size_t at = 0;
  // Takes exactly `width` digits, and moves the cursor only on success.
  auto number = [&](size_t width, int* value) {
    if (at + width > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char ch = text[at + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    at += width;
    *value = v;
    return true;
  };
  auto mark = [&](char ch) {
    if (at >= text.size() || text[at] != ch) return false;
    ++at;
    return true;
  };
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!number(4, &year)) return false;
  const bool dashes = mark('-');
  if (!number(2, &month) || (dashes && !mark('-')) || !number(2, &day)) return false;
  int64_t fraction = 0;
  int places = 0;
  if (at < text.size()) {
    // A dashed date may be followed by "HH:MM", with or without seconds, after a blank
    // or a "T"; the compact date only by a blank and "HH:MM:SS".
    if (!(mark(' ') || (dashes && mark('T'))) || !number(2, &hour) || !mark(':') || !number(2, &minute)) return false;
    if (mark(':')) {
      if (!number(2, &second)) return false;
      if (mark('.')) {
        // Stops after nine digits; a tenth stays unread and fails the end-of-text check below.
        while (at < text.size() && places < 9 && text[at] >= '0' && text[at] <= '9') {
          fraction = fraction * 10 + (text[at++] - '0');
          ++places;
        }
        if (places == 0) return false;
      }
    } else if (!dashes) {
      return false;
    }
  } else if (!dashes) {
    return false;
  }
  if (at != text.size() || year < 1678 || year > 2261 || !valid_civil(year, month, day, hour, minute, second))
    return false;
  // Scales the fraction to nanoseconds: ".25" gives 25 with two places, then 250000000.
  for (int i = places; i < 9; ++i) fraction *= 10;
  out->ns = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kDay +
            hour * kHour + minute * kMinute + second * kSecond + fraction;
  // Rounds the places up to a multiple of three: 1 gives 3, 4 gives 6. timestamps_of looks for
  // just these values.
  out->digits = (places + 2) / 3 * 3;
  return true;
}

// Converts in one batch per unit, since as_unit applies to a whole index, and uses `where` to put
// each result back in its input position. An entry whose digits are not 0, 3, 6 or 9 would stay
// null.
std::vector<nb::object> timestamps_of(const std::vector<TextTime>& times, PyObject* pandas) {
  static const char* const kUnits[] = {"s", "ms", "us", "ns"};
  std::vector<nb::object> made(times.size());
  nb::object frombuffer = module_attr(ORV_STR("numpy"), ORV_STR("frombuffer"));
  nb::object index_type = getattr(pandas, ORV_STR("DatetimeIndex"));
  for (int group = 0; group < 4; ++group) {
    std::vector<int64_t> values;
    std::vector<size_t> where;
    for (size_t i = 0; i < times.size(); ++i)
      if (times[i].digits == group * 3) {
        values.push_back(times[i].ns);
        where.push_back(i);
      }
    if (values.empty()) continue;
    // PyBytes copies the values, so the array built over it does not depend on the vector.
    nb::object raw = steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                    static_cast<Py_ssize_t>(values.size() * sizeof(int64_t))));
    nb::object array = frombuffer(raw, nb::arg("dtype") = "datetime64[ns]");
    nb::object index = call(index_type.ptr(), array.ptr());
    // No digits are lost, as the unit is at least as fine as the fraction that was read.
    index = call_method(index.ptr(), ORV_STR("as_unit"), str_of(kUnits[group]).ptr());
    nb::object list = call_method(index.ptr(), ORV_STR("tolist"));
    for (size_t k = 0; k < where.size(); ++k) made[where[k]] = borrow(PyList_GET_ITEM(list.ptr(), k));
  }
  return made;
}

nb::object timestamp(PyObject* timestamp_type, int64_t ns) {
  nb::object value = steal(PyLong_FromLongLong(ns));
  return call(timestamp_type, value.ptr());
}

nb::object date_of(int64_t ns) {
  need_datetime_api();
  int64_t year;
  unsigned month, day;
  civil_from_days(floor_div(ns, kDay), &year, &month, &day);
  return steal(PyDate_FromDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)));
}

}  // namespace orv::times
