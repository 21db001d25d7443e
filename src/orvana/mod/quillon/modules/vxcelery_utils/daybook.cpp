// Trading-day helpers on "%Y%m%d" text, over one trading calendar shared by every
// market key: all trading days, the previous and next trading day of a time, whether a
// date is a trading day or the market has opened, the trading day before a date, the
// trading days between two dates and a count of trading days from a date.
//
// The calendar is fetched once per argument list and kept in a small least-recently-used
// cache; every caller of `getRawTradeDays` and `getAllTradeDays` receives its own copy.
// The text helpers search the cached, ascending list of day texts by bisection and
// answer slices of it, so they neither copy nor sort the calendar.
#include "orvana_native/native.h"
#include "orvana_native/numpy.h"
#include "orvana_native/times.h"

#include <cstdio>

namespace {

using orv::Call;
namespace pysem = orv::pysem;

const char* const kMarkets[] = {"A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"};

PyObject* g_all_trade_days = nullptr;  // the published getAllTradeDays (strong)
PyObject* g_cached_texts = nullptr;    // the least-recently-used cache beneath it (strong)

// Market_Calendar_API[market]()
nb::object fetch_calendar(PyObject* market) {
  nb::object table = orv::global(ORV_STR("Market_Calendar_API"));
  nb::object calendar = orv::steal(PyObject_GetItem(table.ptr(), market));
  return orv::call(calendar.ptr());
}

// getRawTradeDays(market="A"), beneath its caches
nb::object raw_trade_days(Call& c) { return fetch_calendar(c[0]); }

// The "%Y%m%d" texts of a calendar that is a DatetimeIndex of nanoseconds without a time
// zone, whose dates all have four-digit years, made from its nanoseconds as strftime
// writes them; an empty object for any other calendar.
nb::object day_texts_of_index(PyObject* calendar) {
  nb::object index_type = nb::module_::import_("pandas").attr("DatetimeIndex");
  if (!PyObject_TypeCheck(calendar, reinterpret_cast<PyTypeObject*>(index_type.ptr()))) return nb::object();
  nb::object zone = orv::getattr(calendar, ORV_STR("tz"));
  if (!zone.is_none()) return nb::object();
  nb::object dtype = orv::steal(PyObject_Str(orv::getattr(calendar, ORV_STR("dtype")).ptr()));
  if (orv::utf8(dtype) != "datetime64[ns]") return nb::object();
  nb::object values = orv::numpy::contiguous_int64(orv::getattr(calendar, ORV_STR("asi8")));
  orv::numpy::View v;
  orv::numpy::view(values.ptr(), &v);
  const auto* ns = reinterpret_cast<const int64_t*>(v.data);
  nb::object texts = orv::steal(PyList_New(v.size()));
  for (Py_ssize_t i = 0; i < v.size(); ++i) {
    int64_t year;
    unsigned month, day;
    if (ns[i] == orv::times::kNaT) return nb::object();
    orv::times::civil_from_days(orv::times::floor_div(ns[i], orv::times::kDay), &year, &month, &day);
    if (year < 1000 || year > 9999) return nb::object();
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(year), month, day);
    PyList_SET_ITEM(texts.ptr(), i, orv::steal(PyUnicode_FromString(text)).release().ptr());
  }
  return texts;
}

// getAllTradeDays(market="A"), beneath its caches
nb::object all_trade_days(Call& c) {
  nb::object calendar = fetch_calendar(c[0]);
  if (nb::object texts = day_texts_of_index(calendar.ptr())) return texts;
  nb::object texts = orv::call_method(calendar.ptr(), ORV_STR("strftime"), ORV_STR("%Y%m%d"));
  return orv::steal(PySequence_List(texts.ptr()));
}

// The ascending day texts of `market`, not to be changed: the cached list itself while
// getAllTradeDays is the module's own, else whatever the replacement answers.
nb::object day_texts(PyObject* market) {
  nb::object current = orv::global(ORV_STR("getAllTradeDays"));
  nb::object texts = current.ptr() == g_all_trade_days ? orv::call(g_cached_texts, market)
                                                       : orv::call(current.ptr(), market);
  if (!PyList_Check(texts.ptr())) texts = orv::steal(PySequence_List(texts.ptr()));
  return texts;
}

// The number of entries of the ascending list `days` below `text` (bisect_left), or at or
// below it (bisect_right).
Py_ssize_t bisect(PyObject* days, PyObject* text, bool right) {
  Py_ssize_t lo = 0, hi = PyList_GET_SIZE(days);
  while (lo < hi) {
    Py_ssize_t mid = lo + (hi - lo) / 2;
    PyObject* item = PyList_GET_ITEM(days, mid);
    bool before = right ? !orv::check(PyObject_RichCompareBool(text, item, Py_LT))
                        : orv::check(PyObject_RichCompareBool(item, text, Py_LT)) != 0;
    if (before)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

bool contains_at(PyObject* days, Py_ssize_t p, PyObject* text) {
  return p < PyList_GET_SIZE(days) && pysem::equal(PyList_GET_ITEM(days, p), text);
}

nb::object now() {
  nb::object datetime = orv::global(ORV_STR("datetime"));
  return orv::call_method(orv::getattr(datetime.ptr(), ORV_STR("datetime")).ptr(), ORV_STR("now"));
}

// myTime, or the current local time when it is false
nb::object time_or_now(PyObject* my_time) { return pysem::truthy(my_time) ? orv::borrow(my_time) : now(); }

nb::object day_text(PyObject* time) { return orv::call_method(time, ORV_STR("strftime"), ORV_STR("%Y%m%d")); }

nb::object slice(PyObject* days, Py_ssize_t lo, Py_ssize_t hi) {
  Py_ssize_t n = PyList_GET_SIZE(days);
  lo = std::clamp<Py_ssize_t>(lo, 0, n);
  hi = std::clamp<Py_ssize_t>(hi, 0, n);
  return orv::steal(PyList_GetSlice(days, lo, hi));
}

// prev_trade_day(myTime=None, market="A")
nb::object prev_trade_day(Call& c) {
  nb::object t = time_or_now(c[0]);
  nb::object days = orv::call(orv::global(ORV_STR("getRawTradeDays")).ptr(), c[1]);
  nb::object found = orv::call_method(days.ptr(), ORV_STR("searchsorted"), t.ptr());
  long long i = pysem::as_int(found.ptr()) - 1;
  if (i < 0) i = 0;
  return orv::steal(PySequence_GetItem(days.ptr(), static_cast<Py_ssize_t>(i)));
}

// next_trade_day(myTime=None, market="A")
nb::object next_trade_day(Call& c) {
  nb::object t = time_or_now(c[0]);
  nb::object days = orv::call(orv::global(ORV_STR("getRawTradeDays")).ptr(), c[1]);
  nb::object searchsorted = orv::getattr(days.ptr(), ORV_STR("searchsorted"));
  nb::object found = searchsorted(t, nb::arg("side") = "right");
  return orv::steal(PyObject_GetItem(days.ptr(), found.ptr()));
}

// judgeTradeDay(myTime=None, market="A")
nb::object judge_trade_day(Call& c) {
  nb::object text = day_text(time_or_now(c[0]).ptr());
  nb::object days = day_texts(c[1]);
  return nb::bool_(contains_at(days.ptr(), bisect(days.ptr(), text.ptr(), false), text.ptr()));
}

// isMarketOpen(myTime=None, market="A"): a trading day, from 09:30 on
nb::object is_market_open(Call& c) {
  nb::object t = time_or_now(c[0]);
  nb::object judged = orv::call(orv::global(ORV_STR("judgeTradeDay")).ptr(), t.ptr(), c[1]);
  if (!pysem::truthy(judged.ptr())) return nb::bool_(false);
  nb::object clock = orv::call_method(t.ptr(), ORV_STR("strftime"), ORV_STR("%H%M"));
  return nb::bool_(pysem::as_int(orv::steal(PyNumber_Long(clock.ptr())).ptr()) >= 930);
}

// getLastTradeDay(myTime=None, market="A"): the last trading day strictly before the date
nb::object get_last_trade_day(Call& c) {
  nb::object text = day_text(time_or_now(c[0]).ptr());
  nb::object days = day_texts(c[1]);
  Py_ssize_t p = bisect(days.ptr(), text.ptr(), false);
  if (p == 0) return orv::steal(PySequence_GetItem(days.ptr(), 0));
  return orv::borrow(PyList_GET_ITEM(days.ptr(), p - 1));
}

// getDateRange(startTime, endTime, market="A"): the trading days s <= d <= e
nb::object get_date_range(Call& c) {
  nb::object start = day_text(c[0]);
  nb::object end = day_text(c[1]);
  nb::object days = day_texts(c[2]);
  Py_ssize_t lo = bisect(days.ptr(), start.ptr(), false);
  Py_ssize_t hi = bisect(days.ptr(), end.ptr(), true);
  return slice(days.ptr(), lo, hi < lo ? lo : hi);
}

// getDateCount(startTime, count, market="A"): count trading days from the start date,
// forward (the start day included when it trades) or back (ending with it, or with the
// last trading day before it). Going back past the calendar's first day answers the days
// that exist, as going forward past its last day does.
nb::object get_date_count(Call& c) {
  nb::object start = day_text(c[0]);
  nb::object days = day_texts(c[2]);
  static PyObject* const zero = PyLong_FromLong(0);
  int sign = orv::check(PyObject_RichCompareBool(c[1], zero, Py_LT))   ? -1
             : orv::check(PyObject_RichCompareBool(c[1], zero, Py_GT)) ? 1
                                                                        : 0;
  // The count bounds a slice, so it must be an integer even when it is zero.
  nb::object index = orv::steal(PyNumber_Index(c[1]));
  if (sign == 0) return nb::list();
  Py_ssize_t n = PyList_GET_SIZE(days.ptr());
  Py_ssize_t count = std::clamp<Py_ssize_t>(PyNumber_AsSsize_t(index.ptr(), nullptr), -n - 1, n + 1);
  if (sign > 0) {
    Py_ssize_t p = bisect(days.ptr(), start.ptr(), false);
    return slice(days.ptr(), p, p + count);
  }
  Py_ssize_t q = bisect(days.ptr(), start.ptr(), true);
  return slice(days.ptr(), q + count, q);
}

nb::object cached(nb::module_& m, const char* name, orv::Body body) {
  nb::object fn = orv::make_function(name, name, {orv::arg("market") = nb::str("A")}, body, false);
  nb::object lru = orv::global(ORV_STR("lru_cache"));
  nb::object table = m.attr("Market_Calendar_API");
  nb::object inner = lru(nb::arg("maxsize") = nb::len(table))(fn);
  return orv::global(ORV_STR("copy_val"))(inner);
}

}  // namespace

ORVANA_MODULE(daybook, m) {
  m.attr("datetime") = nb::module_::import_("datetime");
  m.attr("lru_cache") = nb::module_::import_("cachetools.func").attr("lru_cache");
  m.attr("copy_val") = nb::module_::import_("orvana.mod.quillon.utils.decokit").attr("copy_val");
  m.attr("get_all_trade_days") = nb::module_::import_("orvana.mod.quillon.research.studydesk").attr("get_all_trade_days");

  nb::dict markets;
  nb::object calendar = m.attr("get_all_trade_days");
  markets[nb::none()] = calendar;
  for (const char* key : kMarkets) markets[key] = calendar;
  m.attr("Market_Calendar_API") = markets;

  nb::str a("A");
  m.attr("getRawTradeDays") = cached(m, "getRawTradeDays", raw_trade_days);
  orv::def_function<prev_trade_day>(m, "prev_trade_day", {orv::arg("myTime") = nb::none(), orv::arg("market") = a});
  orv::def_function<next_trade_day>(m, "next_trade_day", {orv::arg("myTime") = nb::none(), orv::arg("market") = a});
  nb::object all_days = cached(m, "getAllTradeDays", all_trade_days);
  m.attr("getAllTradeDays") = all_days;
  g_all_trade_days = all_days.inc_ref().ptr();
  g_cached_texts = nb::object(all_days.attr("__wrapped__")).release().ptr();
  orv::def_function<judge_trade_day>(m, "judgeTradeDay", {orv::arg("myTime") = nb::none(), orv::arg("market") = a});
  orv::def_function<is_market_open>(m, "isMarketOpen", {orv::arg("myTime") = nb::none(), orv::arg("market") = a});
  orv::def_function<get_last_trade_day>(m, "getLastTradeDay",
                                        {orv::arg("myTime") = nb::none(), orv::arg("market") = a});
  orv::def_function<get_date_range>(m, "getDateRange", {"startTime", "endTime", orv::arg("market") = a});
  orv::def_function<get_date_count>(m, "getDateCount", {"startTime", "count", orv::arg("market") = a});
}
