// Times as pandas counts them: int64 nanoseconds since 1970-01-01 00:00 of a naive
// (exchange-local) clock, with pandas' not-a-time integer for a missing time.
//
// `timestamp_ns` answers what `pandas.Timestamp(value).value` would (of `.normalize()`
// with `normalize`), working the common inputs out in C++ (None, Python integers taken as
// nanoseconds, naive `datetime`, `date`, naive `Timestamp`) and handing anything else to
// the `Timestamp` class the caller passes (the module's own, looked up at call time).
#pragma once

#include "core.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace orv::times {

constexpr int64_t kNaT = INT64_MIN;
constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day);

inline int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int64_t floor_day(int64_t ns) { return floor_div(ns, kDay) * kDay; }

// pandas.Timestamp(value).value, or of Timestamp(value).normalize(). Errors are pandas'.
int64_t timestamp_ns(PyObject* value, PyObject* timestamp_type, bool normalize = false);

// The C++ part of timestamp_ns alone: true with *out set for None, Python integers, naive
// datetimes and dates (and, when `timestamp_type` is given, naive Timestamps); false for
// anything that needs pandas. Lets a caller skip looking the Timestamp class up.
bool quick_ns(PyObject* value, PyObject* timestamp_type, bool normalize, int64_t* out);

// `value.value`, the nanoseconds of a naive object of exactly `timestamp_type` as quick_ns
// reads them: a new reference (the int the object gives), or null with no error set for
// any other object. Errors of the read throw.
PyObject* stamp_value(PyObject* value, PyObject* timestamp_type);

// quick_ns without normalising and without NaT: true with *out set when `value` is a
// time quick_ns reads and not a missing one; false for everything else, a Timestamp
// beyond the nanosecond range included (no error is left set).
bool known_ns(PyObject* value, PyObject* timestamp_type, int64_t* out);

// The wall-clock nanoseconds of `value` (a time zone, if any, is dropped, not converted);
// kNaT for None and not-a-time.
int64_t wall_ns(PyObject* value, PyObject* timestamp_type);

// `ns` with its hour and minute replaced (seconds and finer parts kept), as
// Timestamp.replace(hour=..., minute=...) does.
inline int64_t replace_hour_minute(int64_t ns, int hour, int minute) {
  int64_t day = floor_day(ns);
  return day + hour * kHour + minute * kMinute + (ns - day) % kMinute;
}

// The wall-clock fields of a date-time read in place: true with `out` set for a
// datetime.datetime or an object of exactly `timestamp_type` (a pandas Timestamp is a
// datetime); false for anything else, pandas' not-a-time among them.
struct Fields {
  int year, month, day, hour, minute, second;
};
bool datetime_fields(PyObject* value, PyObject* timestamp_type, Fields* out);

// Whether the fields name a real date and time of the proleptic Gregorian calendar.
bool valid_civil(int64_t year, int month, int day, int hour, int minute, int second = 0);
// A date-time text in one of the common layouts, read as pandas.Timestamp(text) reads it:
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" (a "T" in place of the blank
// allowed), or "YYYYMMDD HH:MM:SS"; the seconds may be followed by a point and 1 to 9
// digits. The nanoseconds since the epoch, and the resolution pandas gives such a text:
// `digits` 0, 3, 6 or 9 (seconds, milli-, micro-, nanoseconds: the fraction's digits
// rounded up to a multiple of 3).
struct TextTime {
  int64_t ns;
  int digits;
};
// True with `out` set for such a text; false for any other (a zone, other layouts, years
// outside 1678 to 2261), which is pandas' to read.
bool parse_text(std::string_view text, TextTime* out);
// The pandas Timestamps of read texts, made in bulk (one DatetimeIndex per resolution of
// the `pandas` module given): made[i] equals pandas.Timestamp of the text times[i] was
// read from, unit included.
std::vector<nb::object> timestamps_of(const std::vector<TextTime>& times, PyObject* pandas);

// pandas.Timestamp(ns) through the given class; datetime.date of the day of `ns`.
nb::object timestamp(PyObject* timestamp_type, int64_t ns);
nb::object date_of(int64_t ns);

}  // namespace orv::times
