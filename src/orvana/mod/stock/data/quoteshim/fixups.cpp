// Row fix-ups: each completes one remote row into the field layout of the stored bars
// (or drops it by raising), from the row itself, the last stored bar (`last_data`) and,
// for stocks and options, the row kept before it in the same reply (`last_symbol_dict`).
//
// Mappings are read with defaults that apply only to a missing key: a key present with
// None gives None, which fails where arithmetic needs a number. A value is "set" when it
// tests true (NaN does). Rates divide as floating-point numbers do: a zero divisor gives
// an infinite or NaN rate, not a failure.
#include "quoteshim.h"

#include <cmath>

namespace quoteshim {

namespace {

using Key = PyObject*;

PyObject* small_int(long v) { return PyLong_FromLong(v); }  // the interpreter keeps small ints
PyObject* const kZero = small_int(0);
PyObject* const kOne = small_int(1);

nb::object item(PyObject* mapping, Key key) { return orv::steal(PyObject_GetItem(mapping, key)); }
bool has(PyObject* mapping, Key key) { return orv::check(PySequence_Contains(mapping, key)) != 0; }

// A row value as a number for arithmetic; None (a value that did not convert) and other
// non-numbers fail, naming the field.
double num(PyObject* v, const char* field) {
  if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
  if (v != Py_None && !PyUnicode_Check(v) && PyNumber_Check(v)) return pysem::as_double(v);
  PyErr_Format(PyExc_TypeError, "%s is %.100s, not a number", field, Py_TYPE(v)->tp_name);
  orv::throw_error();
}

// One field of a mapping, read once: its value, or nothing when the key is missing.
class Field {
 public:
  Field(PyObject* mapping, Key key) {
    static PyObject* const missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    nb::object value = orv::get_or(mapping, key, missing);
    if (value.ptr() != missing) value_ = std::move(value);
  }
  // mapping.get(key, fallback)
  PyObject* get(PyObject* fallback = Py_None) const { return value_ ? value_.ptr() : fallback; }
  nb::object value(PyObject* fallback = Py_None) const { return orv::borrow(get(fallback)); }
  // The value as a number, `fallback` when the key is missing.
  double number(double fallback, const char* name) const { return value_ ? num(value_.ptr(), name) : fallback; }
  // Present and true.
  bool is_set() const { return value_ && pysem::truthy(value_.ptr()); }

 private:
  nb::object value_;
};

nb::object flt(double v) { return pysem::to_float(v); }

nb::object timestamp_type() { return orv::getattr(pd().ptr(), ORV_STR("Timestamp")); }

// The bar time's hour and minute as "%H%M" gives them.
nb::object hour_minute(PyObject* when) {
  times::Fields f;
  if (times::datetime_fields(when, timestamp_type().ptr(), &f)) {
    static PyObject* texts[24 * 60] = {};  // made once each, kept
    PyObject*& text = texts[f.hour * 60 + f.minute];
    if (!text) {
      char digits[4] = {static_cast<char>('0' + f.hour / 10), static_cast<char>('0' + f.hour % 10),
                        static_cast<char>('0' + f.minute / 10), static_cast<char>('0' + f.minute % 10)};
      text = orv::check(PyUnicode_FromStringAndSize(digits, 4));
    }
    return orv::borrow(text);
  }
  return orv::call_method(when, ORV_STR("strftime"), ORV_STR("%H%M"));
}

[[noreturn]] void useless_value() { orv::raise(PyExc_Exception, "useless value."); }

struct Entry {
  Key key;
  nb::object value;
};
void put_all(PyObject* mapping, std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) orv::check(PyObject_SetItem(mapping, e.key, e.value.ptr()));
}

// The price-limit ratio of a stock row.
double limit_ratio(PyObject* row, PyObject* last) {
  if (!Field(last, ORV_STR("high_limit")).is_set()) return NAN;  // no limits stored: none computed
  nb::object id = item(last, ORV_STR("order_book_id"));
  if (pysem::truthy(orv::call_method(id.ptr(), ORV_STR("endswith"), ORV_STR(".BJ")).ptr())) return 0.3;
  static PyObject* const wide = Py_BuildValue("(sss)", "30", "688", "689");
  nb::object ticker = item(row, ORV_STR("ticker"));
  if (pysem::truthy(orv::call_method(ticker.ptr(), ORV_STR("startswith"), wide).ptr())) return 0.2;
  if (Field(last, ORV_STR("is_st")).is_set()) return 0.05;
  return 0.1;
}

}  // namespace

// _data_fix(symbol_dict, last_data, last_symbol_dict, rm_mins=[]): a stock bar, day or
// minute (an empty rm_mins means day bars).
nb::object qs_data_fix(Call& c) {
  PyObject* row = c[0];
  PyObject* last = c[1];
  PyObject* previous = c[2];
  PyObject* rm_mins = c[3];
  nb::object when = item(row, ORV_STR("trade_date"));
  if (orv::check(PySequence_Contains(rm_mins, hour_minute(when.ptr()).ptr()))) useless_value();
  bool daily = !pysem::truthy(rm_mins);

  double ratio = limit_ratio(row, last);
  Field close(row, ORV_STR("close")), high(row, ORV_STR("high")), low(row, ORV_STR("low"));
  Field volume(row, ORV_STR("volume")), turnover(row, ORV_STR("turnover"));
  Field last_close(last, ORV_STR("close")), last_volume(last, ORV_STR("volume"));
  Field last_avg(last, ORV_STR("avg_price")), last_rate(last, ORV_STR("turnover_rate"));
  Field before_close(previous, ORV_STR("close")), before_volume(previous, ORV_STR("volume"));
  Field before_avg(previous, ORV_STR("avg_price")), before_rate(previous, ORV_STR("turnover_rate"));

  double limit_base = last_close.number(0, "close of the last bar");
  nb::object high_limit = flt(pysem::round(limit_base * (1 + ratio), 2));
  nb::object low_limit = flt(pysem::round(limit_base * (1 - ratio), 2));
  nb::object factor = Field(last, ORV_STR("factor")).value();

  nb::object prev_close;
  if (!daily)
    prev_close = before_close.value(last_close.get());
  else if (has(last, ORV_STR("pre_field_fn")))
    prev_close = orv::call(item(last, ORV_STR("pre_field_fn")).ptr(), last_close.get());
  else
    prev_close = last_close.value();

  nb::object is_paused = volume.is_set() || before_volume.is_set()
                             ? flt(0.0)
                             : orv::steal(PyNumber_Float(Field(last, ORV_STR("is_paused")).get()));
  nb::object is_st = Field(last, ORV_STR("is_st")).value();

  PyObject* volume_or_one = volume.get(kOne);
  bool traded = pysem::truthy(volume_or_one);
  nb::object avg_price = traded ? flt(turnover.number(0, "turnover") / num(volume_or_one, "volume"))
                                : before_avg.value(last_avg.get(kOne));

  nb::object quote_rate =
      flt((close.number(0, "close") / last_close.number(1, "close of the last bar") - 1) * 100);

  PyObject* volume_before = before_volume.get(last_volume.get(kOne));
  nb::object turnover_rate;
  if (traded && pysem::truthy(volume_before))
    turnover_rate = flt(volume.number(0, "volume") * num(before_rate.get(last_rate.get(kZero)), "turnover_rate") /
                        num(volume_before, "volume of the bar before"));
  else
    turnover_rate = before_rate.value(last_rate.get(kOne));

  nb::object amp_rate = flt((high.number(0, "high") - low.number(0, "low")) /
                            num(before_close.get(last_close.get(kOne)), "close of the bar before") * 100);

  put_all(row, {{ORV_STR("high_limit"), high_limit},
                {ORV_STR("low_limit"), low_limit},
                {ORV_STR("factor"), factor},
                {ORV_STR("prev_close"), prev_close},
                {ORV_STR("is_paused"), is_paused},
                {ORV_STR("is_st"), is_st},
                {ORV_STR("avg_price"), avg_price},
                {ORV_STR("quote_rate"), quote_rate},
                {ORV_STR("turnover_rate"), turnover_rate},
                {ORV_STR("amp_rate"), amp_rate}});
  return orv::borrow(row);
}

// _data_future_fix(symbol_dict, last_data): a futures bar. The first bar of a fetch at a
// session's opening minute (09:00, 09:30, 21:00) is dropped, once per fetch: the marker
// "rm_before_dt" in last_data remembers it.
nb::object qs_data_future_fix(Call& c) {
  PyObject* row = c[0];
  PyObject* last = c[1];
  nb::object when = item(row, ORV_STR("trade_date"));
  nb::object hhmm = hour_minute(when.ptr());
  bool opening = pysem::equal(hhmm.ptr(), ORV_STR("0900")) || pysem::equal(hhmm.ptr(), ORV_STR("0930")) ||
                 pysem::equal(hhmm.ptr(), ORV_STR("2100"));
  if (opening && !has(last, ORV_STR("rm_before_dt"))) {
    orv::check(PyObject_SetItem(last, ORV_STR("rm_before_dt"), Py_True));
    useless_value();
  }
  Field row_settle(row, ORV_STR("settle")), close(row, ORV_STR("close"));
  nb::object settle = row_settle.is_set() ? row_settle.value() : close.value(kZero);
  Field last_settle(last, ORV_STR("settle"));
  double settle_before = last_settle.number(0, "settle of the last bar");
  double settle_divisor = last_settle.number(1, "settle of the last bar");
  auto copied = [last](Key key) { return Field(last, key).value(kZero); };

  nb::object change = flt(close.number(0, "close") - settle_before);
  nb::object change1 = flt(num(settle.ptr(), "settle") - settle_before);
  nb::object amp_rate = flt(
      (Field(row, ORV_STR("high")).number(0, "high") - Field(row, ORV_STR("low")).number(0, "low")) / settle_divisor *
      100);
  nb::object quote_rate = flt((close.number(0, "close") / settle_divisor - 1) * 100);
  nb::object pos_change = flt(Field(row, ORV_STR("open_interest")).number(0, "open_interest") -
                              Field(last, ORV_STR("open_interest")).number(0, "open_interest of the last bar"));
  put_all(row, {{ORV_STR("change"), change},
                {ORV_STR("change1"), change1},
                {ORV_STR("amp_rate"), amp_rate},
                {ORV_STR("high_limit"), flt(NAN)},
                {ORV_STR("low_limit"), flt(NAN)},
                {ORV_STR("settle"), settle},
                {ORV_STR("prev_close"), copied(ORV_STR("close"))},
                {ORV_STR("prev_settle"), last_settle.value(kZero)},
                {ORV_STR("buy_margin"), copied(ORV_STR("buy_margin"))},
                {ORV_STR("sell_margin"), copied(ORV_STR("sell_margin"))},
                {ORV_STR("flat_fee"), copied(ORV_STR("flat_fee"))},
                {ORV_STR("float_fee"), copied(ORV_STR("float_fee"))},
                {ORV_STR("float_today"), copied(ORV_STR("float_today"))},
                {ORV_STR("d1_buy_margin"), copied(ORV_STR("d1_buy_margin"))},
                {ORV_STR("d1_sell_margin"), copied(ORV_STR("d1_sell_margin"))},
                {ORV_STR("d2_buy_margin"), copied(ORV_STR("d2_buy_margin"))},
                {ORV_STR("d2_sell_margin"), copied(ORV_STR("d2_sell_margin"))},
                {ORV_STR("d3_buy_margin"), copied(ORV_STR("d3_buy_margin"))},
                {ORV_STR("d3_sell_margin"), copied(ORV_STR("d3_sell_margin"))},
                {ORV_STR("quote_rate"), quote_rate},
                {ORV_STR("main_contract"), copied(ORV_STR("main_contract"))},
                {ORV_STR("pos_change"), pos_change}});
  return orv::borrow(row);
}

// _data_option_fix(symbol_dict, last_data, last_symbol_dict): an option bar; every bar at
// 09:30 is dropped.
nb::object qs_data_option_fix(Call& c) {
  PyObject* row = c[0];
  PyObject* stored = c[1];
  PyObject* previous = c[2];
  nb::object when = item(row, ORV_STR("trade_date"));
  if (pysem::equal(hour_minute(when.ptr()).ptr(), ORV_STR("0930"))) useless_value();

  Field row_settle(row, ORV_STR("settle")), close(row, ORV_STR("close")), volume(row, ORV_STR("volume"));
  Field stored_settle(stored, ORV_STR("settle")), stored_close(stored, ORV_STR("close"));
  nb::object settle = row_settle.is_set() ? row_settle.value() : close.value(kZero);
  double close_value = close.number(0, "close");
  double settle_before = stored_settle.number(0, "settle of the last bar");
  auto own = [row](Key key) { return Field(row, key).value(kZero); };

  PyObject* volume_or_one = volume.get(kOne);
  nb::object avg_price =
      pysem::truthy(volume_or_one)
          ? flt(Field(row, ORV_STR("turnover")).number(0, "turnover") / num(volume_or_one, "volume") / 10000)
          : Field(previous, ORV_STR("avg_price")).value(Field(stored, ORV_STR("avg_price")).get(kOne));

  put_all(row, {{ORV_STR("change"), flt(close_value - settle_before)},
                {ORV_STR("change1"), flt(num(settle.ptr(), "settle") - settle_before)},
                {ORV_STR("prev_close"), stored_close.value(kZero)},
                {ORV_STR("prev_settle"), stored_settle.value(kZero)},
                {ORV_STR("quote"), flt(close_value - num(stored_settle.get(stored_close.get(kZero)),
                                                         "settle of the last bar"))},
                {ORV_STR("quote_rate"), flt((close_value / num(stored_settle.get(stored_close.get(kOne)),
                                                                 "settle of the last bar") -
                                             1) *
                                            100)},
                {ORV_STR("settle"), settle},
                {ORV_STR("avg_price"), avg_price},
                {ORV_STR("date"), Field(row, ORV_STR("trade_date")).value(kZero)},
                {ORV_STR("delta"), own(ORV_STR("delta"))},
                {ORV_STR("implied_volatility"), own(ORV_STR("implied_volatility"))},
                {ORV_STR("exercise_amount"), own(ORV_STR("exercise_amount"))},
                {ORV_STR("volume_num"), own(ORV_STR("volume_num"))}});
  return orv::borrow(row);
}

}  // namespace quoteshim
