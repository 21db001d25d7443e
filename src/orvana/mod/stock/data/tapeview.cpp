// The price board of the stock side: the prices of one instrument at the current bar
// time, from the run's bar dictionary and, for the next open and the user-defined bars
// "open_auction" and "open_bar", from the historical data source's offset bars.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// Null until the module initializer stores numpy's nan here. The getters return new references to
// it through orv::borrow, and this file never releases the stored one.
PyObject* g_nan = nullptr;  // numpy's nan

nb::object bar_dict(PyObject* self) { return orv::getattr(self, ORV_STR("_bar_dict")); }
// None before the first bar. The readers below test for that before they look up a bar or convert
// the time, and then answer NaN, 0 or False.
nb::object current_dt(PyObject* self) { return orv::getattr(bar_dict(self).ptr(), ORV_STR("dt")); }
// PyObject_GetItem returns a new reference, or null with a Python error set, so the result is
// stolen and not borrowed.
nb::object bar_of(PyObject* self, PyObject* order_book_id) {
  return orv::steal(PyObject_GetItem(bar_dict(self).ptr(), order_book_id));
}

nb::object run_frequency(PyObject* self) {
  nb::object env = orv::getattr(self, ORV_STR("_env"));
  nb::object config = orv::getattr(env.ptr(), ORV_STR("config"));
  return orv::getattr(orv::getattr(config.ptr(), ORV_STR("base")).ptr(), ORV_STR("frequency"));
}

// The bar name of the current time: its `bar_name`, or an empty object when it has none.
nb::object bar_name_attr(PyObject* dt) { return orv::attr_or_null(dt, ORV_STR("bar_name")); }
// Turns the empty object into None, so that callers can test it with is_none() and hand its
// pointer to pysem::equal without passing a null pointer.
nb::object bar_name(PyObject* dt) {
  nb::object name = bar_name_attr(dt);
  return name ? name : nb::none();
}

// pd.Timestamp(dt).value
nb::object nanoseconds(PyObject* dt) {
  nb::object timestamp_cls = orv::getattr(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Timestamp"));
  // The time goes through pd.Timestamp because the `value` read next is an attribute of that
  // class: whole nanoseconds since the epoch, the form in which index_dt is passed to
  // get_offset_bars.
  nb::object timestamp = orv::call(timestamp_cls.ptr(), dt);
  return orv::getattr(timestamp.ptr(), ORV_STR("value"));
}

// data_source.get_offset_bars(order_book_id, index_dt, frequency[, offset])[entry]
nb::object offset_bar_entry(PyObject* self, PyObject* order_book_id, PyObject* index_dt, PyObject* frequency,
                            PyObject* offset, PyObject* entry) {
  nb::object env = orv::getattr(self, ORV_STR("_env"));
  nb::object proxy = orv::getattr(env.ptr(), ORV_STR("data_proxy"));
  nb::object source = orv::getattr(proxy.ptr(), ORV_STR("_data_source"));
  // A null offset leaves the argument out of the call altogether, so the data source's own default
  // applies. Passing None in its place would be a different call.
  nb::object bar = offset ? orv::call_method(source.ptr(), ORV_STR("get_offset_bars"), order_book_id, index_dt,
                                             frequency, offset)
                          : orv::call_method(source.ptr(), ORV_STR("get_offset_bars"), order_book_id, index_dt,
                                             frequency);
  return orv::steal(PyObject_GetItem(bar.ptr(), entry));
}

// A plain read of the current bar; NaN before the first bar.
nb::object plain_read(Call& c, PyObject* name) {
  // The time is tested before the bar is looked up, so order_book_id is not used at all while
  // there is no current bar.
  if (current_dt(c.self).is_none()) return orv::borrow(g_nan);
  return orv::getattr(bar_of(c.self, c[0]).ptr(), name);
}

// Tapeview.__init__(self)
nb::object board_init(Call& c) {
  PyObject* init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  orv::call(init, c.self);
  return nb::none();
}

nb::object get_last_price(Call& c) { return plain_read(c, ORV_STR("last")); }
nb::object get_open_price(Call& c) { return plain_read(c, ORV_STR("open")); }
nb::object get_prev_close_price(Call& c) { return plain_read(c, ORV_STR("prev_close")); }
nb::object get_settle_price(Call& c) { return plain_read(c, ORV_STR("settle")); }
nb::object get_limit_up(Call& c) { return plain_read(c, ORV_STR("high_limit")); }
nb::object get_limit_down(Call& c) { return plain_read(c, ORV_STR("low_limit")); }

// Chooses between three sources: the current bar's open in a daily run, the day's open during the
// auction, and otherwise the open one offset further on at the run's frequency.
nb::object get_next_open(Call& c) {
  nb::object frequency = run_frequency(c.self);
  nb::object dt = current_dt(c.self);
  nb::object name = bar_name(dt.ptr());
  // Must come before nanoseconds(), which needs a real time. The bar_name call above copes with
  // None, since a missing attribute simply gives None.
  if (dt.is_none()) return orv::borrow(g_nan);
  // Goes through the Python method and not the C++ function, so a subclass that overrides
  // get_open_price also changes the next open of daily runs. This test precedes the auction test,
  // so a daily run takes this path whatever the bar is called.
  if (pysem::equal(frequency.ptr(), ORV_STR("1d"))) return orv::call_method(c.self, ORV_STR("get_open_price"), c[0]);
  static PyObject* const one = PyLong_FromLong(1);
  nb::object when = nanoseconds(dt.ptr());
  // In the auction the price comes from the daily bar, even though the run's own frequency is
  // finer.
  if (pysem::equal(name.ptr(), ORV_STR("open_auction")))
    return offset_bar_entry(c.self, c[0], when.ptr(), ORV_STR("1d"), nullptr, ORV_STR("open"));
  // Offset 1 at the run's frequency: in a 1m run this asks for the minute bar one step on from the
  // current time.
  return offset_bar_entry(c.self, c[0], when.ptr(), frequency.ptr(), one, ORV_STR("open"));
}

// The bar name decides the source. A bar without a name gives its own close, "open_auction" gives
// the day's open, and "open_bar" in a 1m run gives the close of a later minute bar. Other cases
// fall through to the current bar's close.
nb::object get_close_price(Call& c) {
  nb::object dt = current_dt(c.self);
  if (dt.is_none()) return orv::borrow(g_nan);
  nb::object name = bar_name(dt.ptr());
  if (name.is_none()) return orv::getattr(bar_of(c.self, c[0]).ptr(), ORV_STR("close"));
  if (pysem::equal(name.ptr(), ORV_STR("open_auction"))) {
    nb::object when = nanoseconds(dt.ptr());
    // The entry read is "open" although a close was asked for: during the auction the day's
    // opening price serves as the current price.
    return offset_bar_entry(c.self, c[0], when.ptr(), ORV_STR("1d"), nullptr, ORV_STR("open"));
  }
  if (pysem::equal(name.ptr(), ORV_STR("open_bar")) && pysem::equal(run_frequency(c.self).ptr(), ORV_STR("1m"))) {
    // Forward to the next minute :01 or :31: minutes ((m mod -30) - 1) taken off.
    static PyObject* const minus_thirty = PyLong_FromLong(-30);
    static PyObject* const one = PyLong_FromLong(1);
    nb::object minute = orv::getattr(dt.ptr(), ORV_STR("minute"));
    // Python's remainder takes the sign of the divisor, so the result lies between -29 and 0:
    // minute 0 gives 0, 15 gives -15, 30 gives 0 and 31 gives -29. C++'s % would give positive
    // values here and break the step.
    nb::object rest = orv::steal(PyNumber_Remainder(minute.ptr(), minus_thirty));
    // The extra 1 lands the time on :01 or :31 and keeps the step from being zero: the result lies
    // between -30 and -1.
    nb::object minutes = orv::steal(PyNumber_Subtract(rest.ptr(), one));
    nb::object pd = orv::global(ORV_STR("pd"));
    nb::object timestamp = orv::call(orv::getattr(pd.ptr(), ORV_STR("Timestamp")).ptr(), dt.ptr());
    nb::dict kwargs;
    kwargs["minutes"] = minutes;
    static PyObject* const no_args = PyTuple_New(0);
    nb::object delta =
        orv::steal(PyObject_Call(orv::getattr(pd.ptr(), ORV_STR("Timedelta")).ptr(), no_args, kwargs.ptr()));
    // Subtracting a negative delta moves forward. At 9:30 the delta is -1 and the target 9:31; at
    // 9:45 it is -16 and the target 10:01; at 9:31 it is -30, so the target is again 10:01 and not
    // the same minute.
    nb::object target = orv::steal(PyNumber_Subtract(timestamp.ptr(), delta.ptr()));
    nb::object when = orv::getattr(target.ptr(), ORV_STR("value"));
    return offset_bar_entry(c.self, c[0], when.ptr(), ORV_STR("1m"), nullptr, ORV_STR("close"));
  }
  return orv::getattr(bar_of(c.self, c[0]).ptr(), ORV_STR("close"));
}

// A bar over the shared NaN record is no bar.
bool is_nan_bar(PyObject* bar) {
  // The test is for the very same object, not for equal contents. A bar without `_data` gives a
  // null pointer here, which does not match the record, so it counts as a bar.
  nb::object nan_record = orv::module_attr(ORV_STR("orvana.mod.stock.bar"), ORV_STR("NANDict"));
  return orv::attr_or_null(bar, ORV_STR("_data")).ptr() == nan_record.ptr();
}

nb::object is_exist_bar(Call& c) {
  nb::object dt = current_dt(c.self);
  // A named bar or the "tick" frequency counts as existing without a look at the bar. This comes
  // before the None test, so "tick" answers True even before the first bar.
  if (bar_name_attr(dt.ptr()) || pysem::equal(c[1], ORV_STR("tick"))) return orv::borrow(Py_True);
  if (dt.is_none()) return orv::borrow(Py_False);
  nb::object bar = bar_of(c.self, c[0]);
  if (is_nan_bar(bar.ptr())) return orv::borrow(Py_False);
  nb::object when = orv::getattr(bar.ptr(), ORV_STR("datetime"));
  // A bar whose datetime is empty or otherwise false cannot be matched to the current time, so it
  // counts as missing.
  if (!pysem::truthy(when.ptr())) return orv::borrow(Py_False);
  // A minute bar has to carry exactly the current time; a bar left over from an earlier minute
  // does not count.
  if (pysem::equal(c[1], ORV_STR("1m"))) return nb::bool_(pysem::equal(dt.ptr(), when.ptr()));
  static PyObject* const zero = PyLong_FromLong(0);
  nb::dict kwargs;
  kwargs["minute"] = orv::borrow(zero);
  kwargs["hour"] = orv::borrow(zero);
  static PyObject* const no_args = PyTuple_New(0);
  // For the remaining frequencies the current time is taken back to midnight before the
  // comparison, as with daily bars: 14:30 becomes 00:00 of the same day and matches a bar stamped
  // with that day.
  nb::object day = orv::steal(PyObject_Call(orv::getattr(dt.ptr(), ORV_STR("replace")).ptr(), no_args, kwargs.ptr()));
  return nb::bool_(pysem::equal(day.ptr(), when.ptr()));
}

// The best quote of the bar record; 0 for a missing or NaN quote.
nb::object best_quote(Call& c, PyObject* key) {
  // Quotes answer 0 where the price getters answer NaN, so callers see one value for "no quote"
  // before the first bar, for a missing key and for NaN.
  if (current_dt(c.self).is_none()) return nb::int_(0);
  nb::object bar = bar_of(c.self, c[0]);
  nb::object data = orv::getattr(bar.ptr(), ORV_STR("_data"));
  nb::object quote = orv::call_method(data.ptr(), ORV_STR("get"), key);
  if (quote.is_none()) return nb::int_(0);
  bool nan;
  // Covers float and its subclasses, numpy's float64 among them, without a Python call. Other
  // number types, such as float32, go through numpy's isnan.
  if (PyFloat_Check(quote.ptr())) {
    nan = std::isnan(PyFloat_AS_DOUBLE(quote.ptr()));
  } else {
    nb::object isnan = orv::getattr(orv::global(ORV_STR("np")).ptr(), ORV_STR("isnan"));
    nan = pysem::truthy(orv::call(isnan.ptr(), quote.ptr()).ptr());
  }
  if (nan) return nb::int_(0);
  return quote;
}
nb::object get_a1(Call& c) { return best_quote(c, ORV_STR("a1_p")); }
nb::object get_b1(Call& c) { return best_quote(c, ORV_STR("b1_p")); }

constexpr const char* kNextOpenDoc = "回测默认最新价规则：当前有效开盘价（分钟级为下一根bar的开盘价，日级为当前bar的开盘价）";
constexpr const char* kClosePriceDoc = "模拟默认最新价规则：当前有效收盘价";

}  // namespace

// Binds numpy, pandas and the base class as module attributes, since the functions above fetch
// `pd` and `np` by name at call time, and then builds the class on BarDictPriceBoard.
ORVANA_MODULE(tapeview, m) {
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("pd") = nb::module_::import_("pandas");
  nb::object base = nb::module_::import_("qlcore.core.bar_dict_price_board").attr("BarDictPriceBoard");
  m.attr("BarDictPriceBoard") = base;
  // release() gives up the wrapper's ownership without dropping the count, so the global keeps a
  // reference of its own even if the module's `np` is later rebound.
  g_nan = nb::object(m.attr("np").attr("nan")).release().ptr();

  orv::ClassBuilder(m, "Tapeview", {base})
      .method<board_init>("__init__", {})
      .method<get_last_price>("get_last_price", {"order_book_id"})
      .method<get_open_price>("get_open_price", {"order_book_id"})
      .method<get_next_open>("get_next_open", {"order_book_id"}, kNextOpenDoc)
      .method<get_close_price>("get_close_price", {"order_book_id"}, kClosePriceDoc)
      .method<get_prev_close_price>("get_prev_close_price", {"order_book_id"})
      .method<get_settle_price>("get_settle_price", {"order_book_id"})
      .method<is_exist_bar>("is_exist_bar", {"order_book_id", "frequency"})
      .method<get_limit_up>("get_limit_up", {"order_book_id"})
      .method<get_limit_down>("get_limit_down", {"order_book_id"})
      .method<get_a1>("get_a1", {"order_book_id"})
      .method<get_b1>("get_b1", {"order_book_id"})
      .finish();
}
