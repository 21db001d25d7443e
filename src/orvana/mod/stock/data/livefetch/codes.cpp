// Time codes of the quotation services, remote codes of instruments and the trading
// sessions.
//
// Packed minute code: (year - 1900) * 2**20 + month * 2**16 + day * 2**11 + hour * 2**6
// + minute, 28 bits for the years 1900 to 2155. Decimal minute code: the digits of
// (year - 1990), then MMDD, then HHMM ("2908211500" is 2019-08-21 15:00).
//
// The common forms are worked out here; whatever else is handed over is read by pandas,
// as the codec's text steps say, so unusual input gets pandas' own answer or error.
#include "livefetch.h"

#include <cstdio>

namespace livefetch {

namespace {

PyObject* g_convert_dt = nullptr;  // the module's own `_convert_dt` (borrowed: the module holds it)

constexpr int64_t kPackedLimit = int64_t{1} << 28;

int64_t packed(int64_t year, int month, int day, int hour, int minute) {
  return (year - kFixedYear) * (int64_t{1} << 20) + month * (1 << 16) + day * (1 << 11) + hour * (1 << 6) + minute;
}

[[noreturn]] void before_fixed_year(int64_t year) {
  orv::raise(PyExc_ValueError, "year " + std::to_string(year) + " is before " + std::to_string(kFixedYear) +
                                   ", the first year of a packed minute code");
}

}  // namespace

bool fourteen_digits(PyObject* text, times::Fields* f) {
  if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text) || PyUnicode_GET_LENGTH(text) != 14) return false;
  const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(text));
  for (int i = 0; i < 14; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  auto num = [s](int at, int width) {
    int v = 0;
    for (int i = at; i < at + width; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  *f = {num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2)};
  return f->year >= 1000 && times::valid_civil(f->year, f->month, f->day, f->hour, f->minute, f->second);
}

namespace {

// Text to packed minute code.
nb::object encode(PyObject* text) {
  times::Fields f;
  if (!fourteen_digits(text, &f)) {
    nb::object cls = timestamp_class();
    nb::object ts = orv::call(cls.ptr(), text);
    if (!times::datetime_fields(ts.ptr(), cls.ptr(), &f))
      orv::raise(PyExc_ValueError, "cannot encode " + orv::utf8(ts) + " as a packed minute code");
  }
  if (f.year < kFixedYear) before_fixed_year(f.year);
  return pysem::to_int(packed(f.year, f.month, f.day, f.hour, f.minute));
}

// Packed minute code to timestamp.
nb::object decode_packed(PyObject* value) {
  nb::object code = orv::steal(PyNumber_Index(value));
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) orv::throw_error();
  if (overflow || v < 0 || v >= kPackedLimit)
    orv::raise(PyExc_ValueError, "packed minute code out of range (0 to 2**28 - 1): " + orv::utf8(code));
  int64_t year = v / (int64_t{1} << 20) + kFixedYear;
  int month = static_cast<int>((v >> 16) % 16), day = static_cast<int>((v >> 11) % 32);
  int hour = static_cast<int>((v >> 6) % 32), minute = static_cast<int>(v % 64);
  nb::object cls = timestamp_class();
  int64_t ns;
  if (civil_ns(year, month, day, hour, minute, &ns)) return minute_timestamp(cls.ptr(), ns);
  // Not a real minute: pandas says why.
  std::string text = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) + " " +
                     std::to_string(hour) + ":" + std::to_string(minute);
  return orv::call(cls.ptr(), orv::str_of(text).ptr());
}

// Decimal minute code (any value: its decimal text is read) to timestamp.
nb::object decode_decimal(PyObject* value) {
  nb::object cls = timestamp_class();
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) orv::throw_error();
    int64_t ns;
    if (!overflow && v >= 0 && decimal_code_ns(static_cast<uint64_t>(v), &ns)) return minute_timestamp(cls.ptr(), ns);
  }
  nb::object text = pysem::str(value);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  nb::object head = orv::steal(PyUnicode_Substring(text.ptr(), 0, n > 8 ? n - 8 : 0));
  nb::object year_offset = orv::steal(PyLong_FromUnicodeObject(head.ptr(), 10));
  nb::object year = pysem::add(year_offset.ptr(), pysem::to_int(kFixedYearOld).ptr());
  nb::object month_day = orv::steal(PyUnicode_Substring(text.ptr(), n - 8, n - 4));
  nb::object hour_minute = orv::steal(PyUnicode_Substring(text.ptr(), n - 4, n));
  nb::object joined = orv::steal(PyUnicode_FromFormat("%S%S %S", year.ptr(), month_day.ptr(), hour_minute.ptr()));
  return orv::call(cls.ptr(), joined.ptr());
}

// The weekday, minute and hour of `now`, read in that order.
struct Clock {
  double weekday, minute, hour;
};

Clock read_clock(PyObject* now) {
  nb::object weekday = orv::call_method(now, ORV_STR("weekday"));
  nb::object minute = orv::getattr(now, ORV_STR("minute"));
  nb::object hour = orv::getattr(now, ORV_STR("hour"));
  return {pysem::as_double(weekday.ptr()), pysem::as_double(minute.ptr()), pysem::as_double(hour.ptr())};
}

bool in_hours(double hour, double from, double to) { return hour >= from && hour < to; }
bool in_minutes(double minute, double from, double to) { return minute >= from && minute <= to; }
bool working_day(double weekday) { return weekday >= 0 && weekday <= 5; }
// 11:00 to 11:30 and 15:00 to 15:30, on any day.
bool session_ends(const Clock& t) {
  return (t.hour == 11 && in_minutes(t.minute, 0, 30)) || (t.hour == 15 && in_minutes(t.minute, 0, 30));
}

}  // namespace

bool civil_ns(int64_t year, int month, int day, int hour, int minute, int64_t* ns) {
  // Years whose every minute pandas holds in nanoseconds; pandas answers for the others.
  if (year < 1678 || year > 2261 || !times::valid_civil(year, month, day, hour, minute)) return false;
  *ns = times::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * times::kDay +
        hour * times::kHour + minute * times::kMinute;
  return true;
}

namespace {

// The Timestamp pandas reads from the ISO text of the minute `ns`.
nb::object parsed_minute(PyObject* timestamp_type, int64_t ns) {
  int64_t year;
  unsigned month, day;
  times::civil_from_days(times::floor_div(ns, times::kDay), &year, &month, &day);
  const int64_t in_day = ns - times::floor_day(ns);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(year), month, day,
                        static_cast<long long>(in_day / times::kHour),
                        static_cast<long long>(in_day % times::kHour / times::kMinute));
  return orv::call(timestamp_type, orv::steal(PyUnicode_FromStringAndSize(text, n)).ptr());
}

// The minute Timestamps of the last few days decoded, each made once: a quotation reply
// has the same day's minutes for every symbol it lists, so most minutes come again. A
// Timestamp is an immutable value, and the one kept is the one pandas made from the
// minute's text, so a repeated minute gets an equal value of the same resolution. Only
// pandas' own Timestamp class is served from the table; anything put in its place is
// called every time.
class MinuteTable {
 public:
  static constexpr int kDays = 4;
  static constexpr int kMinutes = 24 * 60;

  explicit MinuteTable(PyObject* timestamp_type) : cls_(timestamp_type) {}
  PyObject* cls() const { return cls_; }

  // The kept Timestamp of the minute `ns` (a whole minute), made now when missing.
  nb::object get(int64_t ns) {
    const int64_t midnight = times::floor_day(ns);
    PyObject*& slot = day_of(midnight)[(ns - midnight) / times::kMinute];
    if (!slot) slot = parsed_minute(cls_, ns).release().ptr();
    return orv::borrow(slot);
  }

 private:
  struct Day {
    int64_t midnight = 0;
    bool used = false;
    PyObject* minutes[kMinutes] = {};  // strong
  };

  PyObject** day_of(int64_t midnight) {
    for (Day& d : days_)
      if (d.used && d.midnight == midnight) return d.minutes;
    Day& d = days_[next_];  // the day decoded longest ago gives way
    next_ = (next_ + 1) % kDays;
    release(d);
    d.used = true;
    d.midnight = midnight;
    return d.minutes;
  }
  static void release(Day& d) {
    for (PyObject*& m : d.minutes) Py_CLEAR(m);
    d.used = false;
  }

  PyObject* const cls_;  // pandas.Timestamp, kept for the process
  Day days_[kDays];
  int next_ = 0;
};

}  // namespace

nb::object minute_timestamp(PyObject* timestamp_type, int64_t ns) {
  if (times::floor_div(ns, times::kMinute) * times::kMinute != ns) return parsed_minute(timestamp_type, ns);
  static MinuteTable* const table =
      new MinuteTable(nb::object(nb::module_::import_("pandas").attr("Timestamp")).release().ptr());  // kept for the process
  if (timestamp_type != table->cls()) return parsed_minute(timestamp_type, ns);
  return table->get(ns);
}

bool decimal_code_ns(uint64_t code, int64_t* ns) {
  if (code < 100000000ULL) return false;  // no year digits: int('') fails on the text path
  uint64_t offset = code / 100000000ULL;
  if (offset > 10000) return false;
  int month_day = static_cast<int>(code / 10000 % 10000), hour_minute = static_cast<int>(code % 10000);
  return civil_ns(static_cast<int64_t>(offset) + kFixedYearOld, month_day / 100, month_day % 100,
                  hour_minute / 100, hour_minute % 100, ns);
}

nb::object convert_dt(PyObject* date_obj, PyObject* binary) {
  if (PyUnicode_Check(date_obj)) return encode(date_obj);
  if (pysem::truthy(binary)) return decode_packed(date_obj);
  return decode_decimal(date_obj);
}

void remember_convert_dt(PyObject* fn) { g_convert_dt = fn; }

bool own_convert_dt() { return orv::global(ORV_STR("_convert_dt")).ptr() == g_convert_dt; }

nb::object convert_dt_global(PyObject* date_obj, PyObject* binary) {
  nb::object fn = orv::global(ORV_STR("_convert_dt"));
  if (fn.ptr() == g_convert_dt) return convert_dt(date_obj, binary ? binary : pysem::to_int(0).ptr());
  return binary ? orv::call(fn.ptr(), date_obj, binary) : orv::call(fn.ptr(), date_obj);
}

nb::object reason_of(PyObject* exc) {
  nb::object limit = orv::global(ORV_STR("MAX_REASON_LENGTH"));
  return pysem::str_cut(exc, orv::check_value(PyLong_AsSsize_t(limit.ptr())));
}

// _convert_dt(date_obj, binary=0)
nb::object lf_convert_dt(Call& c) { return convert_dt(c[0], c[1]); }

// trans_quillon_code(instrument, with_market=False)
nb::object lf_trans_quillon_code(Call& c) {
  PyObject* instrument = c[0];
  try {
    if (pysem::truthy(c[1])) {
      nb::object market = orv::getattr(instrument, ORV_STR("market_hq"));
      nb::object symbol = orv::getattr(instrument, ORV_STR("symbol_hq"));
      nb::object empty = nb::str("");
      nb::object market_text = orv::steal(PyObject_Format(market.ptr(), empty.ptr()));
      nb::object symbol_text = orv::steal(PyObject_Format(symbol.ptr(), empty.ptr()));
      return orv::steal(PyUnicode_FromFormat("%U(%U)", market_text.ptr(), symbol_text.ptr()));
    }
    return orv::getattr(instrument, ORV_STR("symbol_hq"));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  nb::object id = orv::getattr(instrument, ORV_STR("order_book_id"));
  nb::object parts = orv::call_method(id.ptr(), ORV_STR("split"), ORV_STR("."));
  return orv::steal(PySequence_GetItem(parts.ptr(), 0));
}

// is_valid_future_date(now)
nb::object lf_is_valid_future_date(Call& c) {
  Clock t = read_clock(c[0]);
  bool open = (working_day(t.weekday) &&
               (in_hours(t.hour, 9, 11) || in_hours(t.hour, 13, 15) || in_hours(t.hour, 21, 24))) ||
              session_ends(t);
  return nb::bool_(open);
}

// is_valid_stock_date(now)
nb::object lf_is_valid_stock_date(Call& c) {
  Clock t = read_clock(c[0]);
  bool open = (working_day(t.weekday) && (in_hours(t.hour, 10, 11) || in_hours(t.hour, 13, 15))) ||
              session_ends(t) || (t.hour == 9 && in_minutes(t.minute, 30, 59));
  return nb::bool_(open);
}

}  // namespace livefetch
