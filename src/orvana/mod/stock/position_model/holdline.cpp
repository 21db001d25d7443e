// One stock position: quantity, the T+1 and frozen quantities, the average price with
// every cost in it, the cumulative costs, the open date-time and the best profit rate;
// fills, settlement, order events, splits and dividends change it; it values itself
// at its last price and saves and restores its state.
//
// The fields live in the instance dictionary: the account model reads and writes them.
#include "orvana_native/native.h"

#include <cmath>

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// Set from sys.flags.optimize when the module is initialized, and consulted by set_state.
bool g_assertions = true;  // false under `python -O`, which drops assert statements

// ---- fields and numbers ------------------------------------------------------------------------

nb::object get(PyObject* self, PyObject* name) { return orv::getattr(self, name); }
void set(PyObject* self, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(self, name, value)); }
void set(PyObject* self, PyObject* name, const nb::object& value) { set(self, name, value.ptr()); }
// The fields, read where they are (the instance dictionary) without the generic lookup.
nb::object field(orv::InstanceAttr& attr, PyObject* self) { return orv::steal(attr.get(self)); }
void set(orv::InstanceAttr& attr, PyObject* self, PyObject* value) { orv::check(attr.set(self, value)); }
void set(orv::InstanceAttr& attr, PyObject* self, const nb::object& value) { set(attr, self, value.ptr()); }

using pysem::add;
using pysem::sub;
using pysem::mul;
using pysem::div;
// One shared integer, created on first use and kept for good. Callers receive a borrowed pointer
// and must not release it; orv::borrow adds a reference where an owned object is needed.
PyObject* zero() {
  static PyObject* const value = PyLong_FromLong(0);
  return value;
}
PyObject* one() {
  static PyObject* const value = PyLong_FromLong(1);
  return value;
}

// Compares by Python equality, so integer 0 and float 0.0 both count as zero.
bool is_zero(PyObject* value) { return pysem::equal(value, zero()); }

// `value != value`: NaN, as the position tells an unknown price.
bool is_nan(PyObject* value) {
  // An exact float can be tested directly. Other types are compared with themselves through
  // Python, which is true of NaN in numpy scalars as well; an error in that comparison is raised
  // and not read as NaN.
  if (PyFloat_CheckExact(value)) return std::isnan(PyFloat_AS_DOUBLE(value));
  return orv::check(PyObject_RichCompareBool(value, value, Py_NE)) != 0;
}

// isnan(value) or isinf(value), with the math functions the module binds.
bool nan_or_infinite(PyObject* value) {
  if (PyFloat_Check(value)) return !std::isfinite(PyFloat_AS_DOUBLE(value));
  // An integer that fits in a long long is finite, and that is settled without a Python call. The
  // overflow flag reports a larger one without raising an error, and it then goes on to the math
  // functions below.
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value, &overflow);
    if (!overflow) return false;
  }
  if (pysem::truthy(orv::call(orv::global(ORV_STR("isnan")).ptr(), value).ptr())) return true;
  return pysem::truthy(orv::call(orv::global(ORV_STR("isinf")).ptr(), value).ptr());
}

using orv::environment;

// `self.<name>` for the properties that go through update_invalid_nan (and so may be
// anything a subclass or the wrapper makes of them).
nb::object prop(PyObject* self, PyObject* name) { return orv::getattr(self, name); }

// ---- construction, loading and state --------------------------------------------------------------

// Holdline.__init__(self, order_book_id)
nb::object holdline_init(Call& c) {
  PyObject* base_init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  // The base initializer receives the order_book_id and has to run before the fields below are
  // set, so that the zeros written here are the values that remain.
  orv::call(base_init, c.self, c[0]);
  for (PyObject* name : {ORV_STR("_quantity"), ORV_STR("_avg_price"), ORV_STR("_non_closable"), ORV_STR("_frozen"),
                         ORV_STR("_transaction_cost")})
    set(c.self, name, zero());
  set(ORV_ATTR("_position_days"), c.self, Py_None);
  set(ORV_ATTR("_max_profit_rate"), c.self, zero());
  return nb::none();
}

// Holdline.set_holdline(self, symbol_dict)
nb::object holdline_set_holdline(Call& c) {
  // Loads from a plain dictionary and forgives gaps: a missing key stores the given default,
  // unlike set_state, which raises for its main keys. It overwrites the fields whether or not the
  // position already held something.
  auto take = [&](PyObject* key, PyObject* field, PyObject* missing) {
    set(c.self, field, orv::call_method(c[0], ORV_STR("get"), key, missing));
  };
  take(ORV_STR("order_book_id"), ORV_STR("_order_book_id"), Py_None);
  take(ORV_STR("transaction_cost"), ORV_STR("_transaction_cost"), zero());
  take(ORV_STR("last_price"), ORV_STR("_last_price"), zero());
  take(ORV_STR("quantity"), ORV_STR("_quantity"), zero());
  take(ORV_STR("forzen"), ORV_STR("_frozen"), zero());
  take(ORV_STR("non_closable"), ORV_STR("_non_closable"), zero());
  take(ORV_STR("avg_price"), ORV_STR("_avg_price"), zero());
  return nb::none();
}

// Holdline.get_state(self)
nb::object holdline_get_state(Call& c) {
  PyObject* self = c.self;
  nb::dict state;
  auto put = [&](PyObject* key, nb::object value) { orv::check(PyDict_SetItem(state.ptr(), key, value.ptr())); };
  put(ORV_STR("order_book_id"), field(ORV_ATTR("_order_book_id"), self));
  put(ORV_STR("quantity"), field(ORV_ATTR("_quantity"), self));
  put(ORV_STR("avg_price"), field(ORV_ATTR("_avg_price"), self));
  put(ORV_STR("non_closable"), field(ORV_ATTR("_non_closable"), self));
  put(ORV_STR("frozen"), field(ORV_ATTR("_frozen"), self));
  put(ORV_STR("transaction_cost"), field(ORV_ATTR("_transaction_cost"), self));
  // Despite its name this entry is the date-time of the first fill, or None, and not a number of
  // days. set_state puts it back into the same field.
  put(ORV_STR("positions_days"), field(ORV_ATTR("_position_days"), self));
  put(ORV_STR("max_profit_rate"), field(ORV_ATTR("_max_profit_rate"), self));
  // Read through the property and not from the field, because the field is NaN between
  // POST_BEFORE_TRADING and the next stored price. The property then asks the board, or falls back
  // to the last known price.
  put(ORV_STR("last_price"), prop(self, ORV_STR("last_price")));
  return std::move(state);
}

// Holdline.set_state(self, state)
nb::object holdline_set_state(Call& c) {
  PyObject* self = c.self;
  PyObject* state = c[0];
  // A state belongs to one instrument, so loading another instrument's state raises AssertionError
  // before any field is changed. Under `python -O` neither the lookup of the id nor the comparison
  // takes place.
  if (g_assertions) {
    nb::object saved_id = orv::steal(PyObject_GetItem(state, ORV_STR("order_book_id")));
    if (!pysem::truthy(orv::steal(PyObject_RichCompare(saved_id.ptr(), field(ORV_ATTR("_order_book_id"), self).ptr(),
                                                       Py_EQ)).ptr())) {
      PyErr_SetNone(PyExc_AssertionError);
      orv::throw_error();
    }
  }
  // These five keys are required, and a missing one raises KeyError. The fields are written one
  // after another, so those before the missing key have by then already been replaced.
  for (auto [key, field] : {std::pair{ORV_STR("quantity"), ORV_STR("_quantity")},
                            std::pair{ORV_STR("avg_price"), ORV_STR("_avg_price")},
                            std::pair{ORV_STR("non_closable"), ORV_STR("_non_closable")},
                            std::pair{ORV_STR("frozen"), ORV_STR("_frozen")},
                            std::pair{ORV_STR("transaction_cost"), ORV_STR("_transaction_cost")}})
    set(self, field, orv::steal(PyObject_GetItem(state, key)));
  // These three are optional: a state without them still loads, and the position keeps the values
  // it has.
  for (auto [key, field] : {std::pair{ORV_STR("positions_days"), ORV_STR("_position_days")},
                            std::pair{ORV_STR("max_profit_rate"), ORV_STR("_max_profit_rate")},
                            std::pair{ORV_STR("last_price"), ORV_STR("_last_price")}}) {
    if (orv::check(PySequence_Contains(state, key))) set(self, field, orv::steal(PyObject_GetItem(state, key)));
  }
  return nb::none();
}

// ---- plain properties ---------------------------------------------------------------------------------

nb::object holdline_symbol(PyObject* self) { return field(ORV_ATTR("_order_book_id"), self); }
nb::object holdline_amount(PyObject* self) { return field(ORV_ATTR("_quantity"), self); }
nb::object holdline_quantity(PyObject* self) { return field(ORV_ATTR("_quantity"), self); }
nb::object holdline_transaction_cost(PyObject* self) { return field(ORV_ATTR("_transaction_cost"), self); }
nb::object holdline_max_profit_rate(PyObject* self) { return field(ORV_ATTR("_max_profit_rate"), self); }

nb::object holdline_sellable(PyObject* self) {
  // What may be sold is the holding less the shares bought today and less those tied up in open
  // sell orders: 1000 held, 300 bought today and 200 frozen leave 500.
  nb::object free = sub(field(ORV_ATTR("_quantity"), self).ptr(), field(ORV_ATTR("_non_closable"), self).ptr());
  return sub(free.ptr(), field(ORV_ATTR("_frozen"), self).ptr());
}
nb::object holdline_available_amount(PyObject* self) {
  return orv::read<holdline_sellable>(self, ORV_STR("sellable"));
}
nb::object holdline_cost_basis(PyObject* self) { return prop(self, ORV_STR("avg_price")); }

nb::object holdline_datetime(PyObject*) { return orv::getattr(environment().ptr(), ORV_STR("calendar_dt")); }

nb::object holdline_position_days(PyObject* self) {
  nb::object opened = field(ORV_ATTR("_position_days"), self);
  // No fill has happened yet, so there is no opening time to subtract.
  if (!pysem::truthy(opened.ptr())) return nb::int_(0);
  nb::object now = orv::read<holdline_datetime>(self, ORV_STR("datetime"));
  // The difference is a timedelta, and `days` counts whole periods of 24 hours: opened at 14:00
  // and read at 10:00 the next day still gives 0.
  return orv::getattr(sub(now.ptr(), opened.ptr()).ptr(), ORV_STR("days"));
}

nb::object holdline_cost(PyObject* self) {
  nb::object held = mul(prop(self, ORV_STR("avg_price")).ptr(), field(ORV_ATTR("_quantity"), self).ptr());
  return add(held.ptr(), orv::read<holdline_transaction_cost>(self, ORV_STR("transaction_cost")).ptr());
}

nb::object holdline_profit_rate(PyObject* self) {
  // An empty position would otherwise divide by zero, so its profit rate is 0. With a cost of
  // 10000 and a pnl of 150 the rate is 0.015.
  if (is_zero(orv::read<holdline_cost>(self, ORV_STR("cost")).ptr())) return nb::int_(0);
  nb::object pnl = prop(self, ORV_STR("pnl"));
  return div(pnl.ptr(), orv::read<holdline_cost>(self, ORV_STR("cost")).ptr());
}

nb::object holdline_draw_down(PyObject* self) {
  // Both rates are turned into growth factors before they are compared. With a present rate of
  // 0.08 and a best of 0.20 the ratio is 1.08 / 1.20 = 0.9, so the result is 0.1. It is an
  // absolute value, so a rate above the stored best also gives a positive number.
  nb::object rate = add(orv::read<holdline_profit_rate>(self, ORV_STR("profit_rate")).ptr(), one());
  nb::object best = add(field(ORV_ATTR("_max_profit_rate"), self).ptr(), one());
  nb::object ratio = div(rate.ptr(), best.ptr());
  return orv::steal(PyNumber_Absolute(sub(ratio.ptr(), one()).ptr()));
}

nb::object holdline_type(PyObject*) {
  return orv::borrow(ORV_FIXED_ATTR(ORV_MEMBER("DEFAULT_ACCOUNT_TYPE", "STOCK").ptr(), "name"));
}

// ---- fills, settlement, order events, corporate actions -------------------------------------------------

// The frozen quantity less `amount`, never below zero.
nb::object unfreeze(PyObject* self, PyObject* amount) {
  nb::object left = sub(field(ORV_ATTR("_frozen"), self).ptr(), amount);
  // The amount may exceed what is still frozen, for example after reset_frozen has lowered it.
  // With 300 frozen and 500 released the result is 0, so sellable does not grow beyond the
  // unfrozen holding.
  if (pysem::compare(left.ptr(), zero(), Py_LT)) return orv::borrow(zero());
  return left;
}

// The fields a fill changes, and what it reads of the position besides.
struct FillTargets {
  orv::InstanceAttr position_days{"_position_days"}, transaction_cost{"_transaction_cost"}, quantity{"_quantity"},
      avg_price{"_avg_price"}, non_closable{"_non_closable"}, frozen{"_frozen"}, stock_t1{"stock_t1"},
      instrument{"_instrument"};
};
FillTargets& fill_targets() {
  // Built on the first fill and shared by all positions afterwards. The accessors hold attribute
  // names, not values, so nothing of one position leaks into another.
  static FillTargets targets;
  return targets;
}

// The position's fields during one call, each read and written as its class decides (a
// plain instance's own attributes in place, without making its dictionary).
struct Fields {
  PyObject* self;
  nb::object get(orv::InstanceAttr& attr) const { return orv::steal(attr.get(self)); }
  // A failed write, such as one refused by a subclass's property, is raised here and does not pass
  // silently.
  void set(orv::InstanceAttr& attr, PyObject* value) const { orv::check(attr.set(self, value)); }
  void set(orv::InstanceAttr& attr, const nb::object& value) const { set(attr, value.ptr()); }
};

orv::FillFields g_fill;
nb::object fill_field(PyObject* trade, orv::FillFields::Field field) { return g_fill.get(trade, field); }

bool is_convertible_bond(const Fields& fields, FillTargets& targets) {
  // The instrument's type is compared with the enumeration member's value, not with the member
  // itself.
  nb::object type = ORV_GETATTR(fields.get(targets.instrument).ptr(), "type");
  nb::object bond = orv::borrow(ORV_FIXED_ATTR(ORV_MEMBER("INSTRUMENT_TYPE", "CBOND").ptr(), "value"));
  // Two exact strings can be compared directly. Any other type may define its own `!=`, so that
  // operator is asked instead, as the next line does.
  if (PyUnicode_CheckExact(type.ptr()) && PyUnicode_CheckExact(bond.ptr())) return pysem::equal(type.ptr(), bond.ptr());
  return !pysem::truthy(orv::steal(PyObject_RichCompare(type.ptr(), bond.ptr(), Py_NE)).ptr());
}

// Holdline.apply_trade(self, trade): each field read once and written once, in the order
// the rules give.
nb::object holdline_apply_trade(Call& c) {
  using pysem::Number;
  using F = orv::FillFields;
  PyObject* self = c.self;
  PyObject* trade = c[0];
  FillTargets& t = fill_targets();
  Fields fields{self};
  // Stamps the opening time on the first fill. Later fills find it set and leave it alone, so
  // position_days counts from the first one.
  if (fields.get(t.position_days).is_none())
    fields.set(t.position_days, orv::read<holdline_datetime>(self, ORV_STR("datetime")));
  Number cost(fill_field(trade, F::kTransactionCost));
  // The cumulative cost grows with both buys and sells, before the side is looked at.
  fields.set(t.transaction_cost, (Number(fields.get(t.transaction_cost)) + cost).object());
  nb::object side = fill_field(trade, F::kSide);
  Number amount(fill_field(trade, F::kLastQuantity));
  // The quantity before the fill. It is held in a local, so the new average can be worked out from
  // the old quantity although the field is written afterwards.
  Number quantity(fields.get(t.quantity));
  if (pysem::equal(side.ptr(), ORV_MEMBER("SIDE", "BUY").ptr())) {
    // (avg_price * quantity + amount * price + cost) / (quantity + amount)
    Number price(fill_field(trade, F::kLastPrice));
    Number paid = Number(fields.get(t.avg_price)) * quantity;
    paid = paid + amount * price;
    paid = paid + cost;
    // Costs raise the average price of the holding. With 100 shares at 10 and a buy of 100 at 12
    // with cost 5: (1000 + 1200 + 5) / 200 = 11.025.
    fields.set(t.avg_price, (paid / (quantity + amount)).object());
    fields.set(t.quantity, (quantity + amount).object());
    // T+1: shares bought today are not sellable before the next settlement (convertible
    // bonds excepted).
    if (pysem::truthy(fields.get(t.stock_t1).ptr()) && !is_convertible_bond(fields, t))
      fields.set(t.non_closable, (Number(fields.get(t.non_closable)) + amount).object());
    // A buy ends here and leaves the frozen quantity alone, since buy orders do not freeze shares.
    return nb::none();
  }
  // From here on the fill is treated as a sell, whatever its side is, as long as it is not BUY.
  quantity = quantity - amount;
  fields.set(t.quantity, quantity.object());
  // Tested on the quantity after the sale, because the cost is next divided by it. Selling the
  // last share takes the other branch and sets the average price to zero.
  if (quantity.truthy()) {
    Number avg(fields.get(t.avg_price));
    // The selling cost is spread over the shares that remain; the sale price does not enter.
    // Selling 100 of 200 shares at an average of 10 with cost 5 gives 10 + 5 / 100 = 10.05.
    fields.set(t.avg_price, (avg + cost / quantity).object());
  } else {
    fields.set(t.avg_price, zero());
  }
  // max(frozen - amount, 0)
  Number left = Number(fields.get(t.frozen)) - amount;
  // The fill releases the shares its order had frozen. An order of 500 filled with 200 leaves 300
  // frozen; a sale larger than the frozen quantity leaves 0.
  if (Number::compare(Number(zero()), left, Py_GT)) {
    fields.set(t.frozen, zero());
  } else {
    fields.set(t.frozen, left.object());
  }
  return nb::none();
}

// Holdline.apply_settlement(self)
nb::object holdline_apply_settlement(Call& c) {
  set(ORV_ATTR("_non_closable"), c.self, zero());
  // The lines below keep the higher of the stored best and the present rate, while the zero
  // written above makes the shares bought today sellable from now on.
  nb::object best = field(ORV_ATTR("_max_profit_rate"), c.self);
  nb::object rate = orv::read<holdline_profit_rate>(c.self, ORV_STR("profit_rate"));
  // A best of 0.20 against a rate of 0.15 stays. An equal or higher rate is stored, and so is a
  // rate that cannot be ordered against the best, such as NaN, for which the comparison is false.
  if (orv::check(PyObject_RichCompareBool(best.ptr(), rate.ptr(), Py_GT))) return nb::none();
  set(ORV_ATTR("_max_profit_rate"), c.self, orv::read<holdline_profit_rate>(c.self, ORV_STR("profit_rate")));
  return nb::none();
}

// Holdline.reset_frozen(self, frozen)
nb::object holdline_reset_frozen(Call& c) {
  set(ORV_ATTR("_frozen"), c.self, c[0]);
  return nb::none();
}

// Holdline.cal_close_today_amount(self, *args)
nb::object holdline_cal_close_today_amount(Call&) { return nb::int_(0); }

// Holdline.split_(self, ratio)
nb::object holdline_split(Call& c) {
  PyObject* self = c.self;
  PyObject* ratio = c[0];
  // Quantities are multiplied by the ratio and prices divided by it, so the value of the holding
  // stays about the same: 100 shares at 12 with ratio 1.5 become 150 at 8.
  nb::object scaled = mul(field(ORV_ATTR("_quantity"), self).ptr(), ratio);
  set(ORV_ATTR("_quantity"), self, orv::steal(PyObject_CallMethodNoArgs(scaled.ptr(), ORV_STR("__round__"))));
  set(ORV_ATTR("_frozen"), self, mul(field(ORV_ATTR("_frozen"), self).ptr(), ratio));
  set(ORV_ATTR("_non_closable"), self, mul(field(ORV_ATTR("_non_closable"), self).ptr(), ratio));
  set(ORV_ATTR("_avg_price"), self, div(field(ORV_ATTR("_avg_price"), self).ptr(), ratio));
  set(ORV_ATTR("_last_price"), self, div(field(ORV_ATTR("_last_price"), self).ptr(), ratio));
  return nb::none();
}

// Holdline.dividend_(self, dividend_per_share)
nb::object holdline_dividend(Call& c) {
  set(ORV_ATTR("_avg_price"), c.self, sub(field(ORV_ATTR("_avg_price"), c.self).ptr(), c[0]));
  set(ORV_ATTR("_last_price"), c.self, sub(field(ORV_ATTR("_last_price"), c.self).ptr(), c[0]));
  return nb::none();
}

bool is_sell(PyObject* order) {
  return pysem::equal(orv::getattr(order, ORV_STR("side")).ptr(), ORV_MEMBER("SIDE", "SELL").ptr());
}

// Holdline.on_order_pending_new_(self, order)
nb::object holdline_on_order_pending_new(Call& c) {
  // A sell order ties up its full quantity as soon as it is pending, so a second order cannot
  // count on the same shares. Buy orders pass through here without effect.
  if (!is_sell(c[0])) return nb::none();
  set(ORV_ATTR("_frozen"), c.self, add(field(ORV_ATTR("_frozen"), c.self).ptr(),
                                      orv::getattr(c[0], ORV_STR("quantity")).ptr()));
  return nb::none();
}

// Holdline.on_order_creation_reject_(self, order)
nb::object holdline_on_order_creation_reject(Call& c) {
  // A rejected order gives back its whole quantity, the same amount that on_order_pending_new_
  // added.
  if (!is_sell(c[0])) return nb::none();
  set(ORV_ATTR("_frozen"), c.self, unfreeze(c.self, orv::getattr(c[0], ORV_STR("quantity")).ptr()));
  return nb::none();
}

// Holdline.on_order_cancel_(self, order)
nb::object holdline_on_order_cancel(Call& c) {
  // A cancelled order gives back just the unfilled part, since apply_trade has already released
  // what was filled. For an order of 500 with 200 filled, 300 are released here; releasing 500
  // would free shares held for other orders.
  if (!is_sell(c[0])) return nb::none();
  set(ORV_ATTR("_frozen"), c.self, unfreeze(c.self, orv::getattr(c[0], ORV_STR("unfilled_quantity")).ptr()));
  return nb::none();
}

// ---- valuation --------------------------------------------------------------------------------------

// The getters that go through update_invalid_nan; each is a plain function of the position.
nb::object avg_price_getter(Call& c) {
  nb::object price = field(ORV_ATTR("_avg_price"), c.self);
  // An average price that is NaN or infinite is reported as 0, but the field itself keeps its
  // value, and pnl reads the field.
  if (nan_or_infinite(price.ptr())) return nb::int_(0);
  return price;
}

nb::object pnl_getter(Call& c) {
  // The last price comes through its property, so the fallbacks for an unknown price apply. With
  // 200 shares, an average of 11.025 and a last price of 12, the pnl is 200 * 0.975 = 195.
  nb::object gain = sub(prop(c.self, ORV_STR("last_price")).ptr(), field(ORV_ATTR("_avg_price"), c.self).ptr());
  nb::object pnl = mul(field(ORV_ATTR("_quantity"), c.self).ptr(), gain.ptr());
  if (nan_or_infinite(pnl.ptr())) return nb::int_(0);
  return pnl;
}

nb::object market_value_getter(Call& c) {
  return mul(field(ORV_ATTR("_quantity"), c.self).ptr(), prop(c.self, ORV_STR("last_price")).ptr());
}

nb::object holdline_prev_close_price(PyObject* self) {
  nb::object env = field(ORV_ATTR("_env"), self);
  nb::object id = field(ORV_ATTR("_order_book_id"), self);
  // Puts the previous close on today's footing: the dividend is subtracted first and the result
  // divided by the split ratio. A close of 11 with a dividend of 1 and a ratio of 2 gives (11 - 1)
  // / 2 = 5, which today's prices can be compared with.
  nb::object inst = orv::call_method(env.ptr(), ORV_STR("get_instrument"), id.ptr());
  nb::object source = orv::getattr(env.ptr(), ORV_STR("data_source"));
  nb::object now = orv::getattr(env.ptr(), ORV_STR("calendar_dt"));
  nb::object prev_close = orv::call_method(source.ptr(), ORV_STR("get_pre_close_price"), inst.ptr(), now.ptr());
  nb::object day = orv::call_method(now.ptr(), ORV_STR("date"));
  nb::object proxy = orv::getattr(env.ptr(), ORV_STR("data_proxy"));
  nb::object dividend =
      orv::call_method(proxy.ptr(), ORV_STR("get_dividend_by_book_date"), id.ptr(), day.ptr());
  nb::object amount = orv::borrow(zero());
  // A day without a dividend yields an object that has no `amount`, and the zero prepared above is
  // then subtracted.
  if (PyObject* found = orv::getattr_or_null(dividend.ptr(), ORV_STR("amount"))) amount = orv::steal(found);
  prev_close = sub(prev_close.ptr(), amount.ptr());
  nb::object ratio = orv::call_method(proxy.ptr(), ORV_STR("get_split_by_ex_date"), id.ptr(), day.ptr());
  // A false ratio, such as None on a day without a split, counts as 1.
  return div(prev_close.ptr(), pysem::truthy(ratio.ptr()) ? ratio.ptr() : one());
}

// The day's change over the previous close. The previous close is asked for once: both
// its uses fall within this one read, at one time of the run, and the environment, the
// data source and the data proxy it is read from answer the same question alike while
// the time stands (their stores do not change during a run); a subclass's own
// `prev_close_price` is read twice, as it may answer each read afresh.
nb::object markup_getter(Call& c) {
  nb::object last = prop(c.self, ORV_STR("last_price"));
  nb::object previous = orv::read<holdline_prev_close_price>(c.self, ORV_STR("prev_close_price"));
  // The change uses the first reading of the previous close and the division below the second,
  // where a subclass makes one. With a last price of 10.5 and a previous close of 10 the result is
  // 0.05.
  nb::object change = sub(last.ptr(), previous.ptr());
  static orv::ClassMemo<bool> memo;
  if (!orv::own_property(memo, c.self, ORV_STR("prev_close_price"), &orv::Adapt<holdline_prev_close_price>::get,
                         nullptr))
    previous = orv::read<holdline_prev_close_price>(c.self, ORV_STR("prev_close_price"));
  return div(change.ptr(), previous.ptr());
}

nb::object price_board() { return orv::getattr(environment().ptr(), ORV_STR("price_board")); }

// The last price the position knew before the day opened (`_known_price`, put aside when
// POST_BEFORE_TRADING clears `_last_price`), or an empty object when it has none.
nb::object known_price(PyObject* self) {
  nb::object known = nb::steal<nb::object>(ORV_ATTR("_known_price").get_or_null(self));
  // A null result means either that the attribute was never set or that reading it failed. Only
  // the failure is raised; a missing attribute is the normal state before the first
  // POST_BEFORE_TRADING.
  if (!known && PyErr_Occurred()) orv::throw_error();
  if (known && is_nan(known.ptr())) known.reset();
  return known;
}

nb::object last_price_getter(Call& c) {
  nb::object price = field(ORV_ATTR("_last_price"), c.self);
  // Three sources are tried in order: the stored price, the board's price, and the price known
  // before the day opened. The stored field is not changed here, so the board is asked again on
  // each read until update_last_price stores a price.
  if (!is_nan(price.ptr())) return price;
  nb::object board = price_board();
  price = orv::call_method(board.ptr(), ORV_STR("get_last_price"), field(ORV_ATTR("_order_book_id"), c.self).ptr());
  if (!is_nan(price.ptr())) return price;
  // No price for the day (a suspended stock, a bar without one): the position keeps the
  // close before the gap rather than be worth nothing.
  if (nb::object known = known_price(c.self)) return known;
  // None of the sources had a price, so the NaN from the board is passed on as it is.
  return price;
}

nb::object holdline_value_percent(PyObject* self) {
  nb::object portfolio = orv::getattr(environment().ptr(), ORV_STR("portfolio"));
  nb::object accounts = orv::getattr(portfolio.ptr(), ORV_STR("accounts"));
  nb::object name = holdline_type(self);  // the stock account's key
  // Without a stock account there is no total to measure against, so the share is 0. An account
  // whose total value is zero gives the same answer below, which avoids a division by zero.
  if (!orv::check(PySequence_Contains(accounts.ptr(), name.ptr()))) return nb::int_(0);
  nb::object account = orv::steal(PyObject_GetItem(accounts.ptr(), name.ptr()));
  nb::object total = orv::getattr(account.ptr(), ORV_STR("total_value"));
  if (is_zero(total.ptr())) return nb::int_(0);
  return div(prop(self, ORV_STR("market_value")).ptr(), total.ptr());
}

// Holdline.update_last_price(self, event=None)
nb::object holdline_update_last_price(Call& c) {
  PyObject* self = c.self;
  nb::object id = field(ORV_ATTR("_order_book_id"), self);
  nb::object price;
  PyObject* reader = ORV_STR("get_last_price");
  bool at_close = false;
  // Without an event, or with one not named below, the board's last price is stored. The event's
  // type just selects the reader, or clears the field and returns.
  if (!c.is_none(0)) {
    nb::object type = orv::getattr(c[0], ORV_STR("event_type"));
    // Both of these events store the board's close price. They also allow the fallback further
    // down, because a stored value is needed there for later corporate actions to adjust.
    if (pysem::equal(type.ptr(), ORV_MEMBER("EVENT", "SETTLEMENT").ptr()) ||
        pysem::equal(type.ptr(), ORV_MEMBER("EVENT", "BEFORE_TRADING").ptr())) {
      reader = ORV_STR("get_close_price");
      at_close = true;
    } else if (pysem::equal(type.ptr(), ORV_MEMBER("EVENT", "POST_BEFORE_TRADING").ptr())) {
      // The day's prices come from the board from now on; the price known so far is kept
      // for a day on which the board has none.
      nb::object last = field(ORV_ATTR("_last_price"), self);
      // A NaN does not replace the known price, so it lasts through several days without a price.
      // A close of 10.2 is put aside here, and last_price then returns 10.2 for as long as the
      // board has nothing.
      if (!is_nan(last.ptr())) set(ORV_ATTR("_known_price"), self, last);
      set(ORV_ATTR("_last_price"), self, pysem::to_float(NAN));
      return nb::none();
    }
  }
  price = orv::call_method(price_board().ptr(), reader, id.ptr());
  // A NaN from the board does not overwrite a stored price. If the field is NaN too and this is a
  // closing event, the price put aside goes back into it: after a suspended day 10.2 is stored
  // again, and a later dividend_ of 0.2 makes it 10.0.
  if (!is_nan(price.ptr())) {
    set(ORV_ATTR("_last_price"), self, price);
  } else if (at_close && is_nan(field(ORV_ATTR("_last_price"), self).ptr())) {
    // A close without a price (the stock did not trade) keeps the close before it, which
    // a split or dividend of a later day then adjusts like any stored price.
    if (nb::object known = known_price(self)) set(ORV_ATTR("_last_price"), self, known);
  }
  return nb::none();
}

// Holdline.output_json(self): the position display record, when the position holds shares.
nb::object holdline_output_json(Call& c) {
  PyObject* self = c.self;
  nb::dict record;
  auto put = [&](PyObject* key, nb::handle value) { orv::check(PyDict_SetItem(record.ptr(), key, value.ptr())); };
  put(ORV_STR("symbol_ty"), ORV_STR("CUSTOM"));
  put(ORV_STR("asset_code"), prop(self, ORV_STR("order_book_id")));
  put(ORV_STR("profit_and_loss"), prop(self, ORV_STR("pnl")));
  put(ORV_STR("avg_price"), prop(self, ORV_STR("avg_price")));
  put(ORV_STR("close_price"), prop(self, ORV_STR("last_price")));
  put(ORV_STR("pos_amount"), orv::read<holdline_quantity>(self, ORV_STR("quantity")));
  put(ORV_STR("pos_value"), prop(self, ORV_STR("market_value")));
  put(ORV_STR("pos_type"), ORV_STR("STOCK"));
  put(ORV_STR("markup"), prop(self, ORV_STR("markup")));
  nb::list records;
  // Returns a borrowed reference that stays valid while the record holds it. The quantity is taken
  // from the record, so the test sees the same value that is shown.
  PyObject* amount = PyDict_GetItemWithError(record.ptr(), ORV_STR("pos_amount"));
  // A position with no shares gives an empty list and not an empty record, so callers can join the
  // lists of several positions without filtering.
  if (orv::check(PyObject_RichCompareBool(amount, zero(), Py_GT))) records.append(record);
  return std::move(records);
}

// The deprecated properties warn on every read.
void abandoned(const char* name) {
  // The text is translated first and filled in afterwards, because the translation is looked up by
  // the template with its {} still in place.
  nb::object message = orv::call(orv::global(ORV_STR("_")).ptr(), ORV_STR("[abandon] {} is no longer valid."));
  nb::object what = orv::steal(PyUnicode_FromFormat("holdline.%s", name));
  nb::object text = orv::call_method(message.ptr(), ORV_STR("format"), what.ptr());
  orv::call_method(orv::global(ORV_STR("user_system_log")).ptr(), ORV_STR("warn"), text.ptr());
}
nb::object holdline_bought_quantity(PyObject* self) {
  // The warning is sent before the value is read, so it appears even if the read fails. The same
  // order holds for the other deprecated properties that return a field.
  abandoned("bought_quantity");
  return field(ORV_ATTR("_quantity"), self);
}
nb::object holdline_sold_quantity(PyObject*) {
  abandoned("sold_quantity");
  return nb::int_(0);
}
nb::object holdline_bought_value(PyObject* self) {
  abandoned("bought_value");
  return mul(field(ORV_ATTR("_quantity"), self).ptr(), field(ORV_ATTR("_avg_price"), self).ptr());
}
nb::object holdline_sold_value(PyObject*) {
  abandoned("sold_value");
  return nb::int_(0);
}
nb::object holdline_average_cost(PyObject* self) {
  abandoned("average_cost");
  return field(ORV_ATTR("_avg_price"), self);
}

// Holdline.__repr__(self)
nb::object holdline_repr(Call& c) {
  PyObject* self = c.self;
  nb::dict shown;
  // A dict keeps its insertion order, so the order of these calls is the order in which the
  // entries are printed.
  auto put = [&](PyObject* key, nb::object value) { orv::check(PyDict_SetItem(shown.ptr(), key, value.ptr())); };
  put(ORV_STR("symbol"), field(ORV_ATTR("_order_book_id"), self));
  put(ORV_STR("amount"), field(ORV_ATTR("_quantity"), self));
  // Each pair gives the label shown and the attribute read, which differ for `available_amount`
  // and `pre_price`. The values go through ordinary attribute access, so printing a position can
  // query the board and the data source, and an error there makes the printing fail.
  for (auto [key, name] : {std::pair{"available_amount", "sellable"}, std::pair{"pnl", "pnl"},
                           std::pair{"market_value", "market_value"}, std::pair{"cost_basis", "cost_basis"},
                           std::pair{"last_price", "last_price"}, std::pair{"datetime", "datetime"},
                           std::pair{"position_days", "position_days"}, std::pair{"profit_rate", "profit_rate"},
                           std::pair{"draw_down", "draw_down"}, std::pair{"markup", "markup"},
                           std::pair{"pre_price", "prev_close_price"}}) {
    nb::str attribute(name);
    put(nb::str(key).ptr(), orv::getattr(self, attribute.ptr()));
  }
  return orv::steal(PyUnicode_FromFormat("Holdline(%S)", shown.ptr()));
}

}  // namespace

// Binds the names the functions look up at call time, reads the interpreter's optimize flag, and
// then builds the class on BasePosition. update_invalid_nan has to be bound before the wrapped
// getters are made.
ORVANA_MODULE(holdline, m) {
  nb::module_ math = nb::module_::import_("math");
  m.attr("isnan") = math.attr("isnan");
  m.attr("isinf") = math.attr("isinf");
  nb::object base = nb::module_::import_("qlcore.model.base_position").attr("BasePosition");
  m.attr("BasePosition") = base;
  nb::module_ engine_const = nb::module_::import_("qlcore.const");
  m.attr("DEFAULT_ACCOUNT_TYPE") = engine_const.attr("DEFAULT_ACCOUNT_TYPE");
  m.attr("SIDE") = engine_const.attr("SIDE");
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  m.attr("_") = nb::module_::import_("orvana.mod.stock.utils.i18n").attr("gettext");
  m.attr("user_system_log") = nb::module_::import_("qlcore.utils.logger").attr("user_system_log");
  m.attr("EVENT") = nb::module_::import_("qlcore.events").attr("EVENT");
  m.attr("update_invalid_nan") = nb::module_::import_("orvana.mod.stock.utils").attr("update_invalid_nan");
  m.attr("INSTRUMENT_TYPE") = nb::module_::import_("orvana.mod.stock.model").attr("INSTRUMENT_TYPE");
  // `python -O` sets optimize to 1 and -OO to 2; either turns the check in set_state off.
  g_assertions = nb::cast<long>(nb::module_::import_("sys").attr("flags").attr("optimize")) == 0;

  // property(update_invalid_nan(getter)), as the decorators of a class body make it.
  nb::object property_type = nb::module_::import_("builtins").attr("property");
  // The getter is wrapped first and made a property last, so update_invalid_nan receives a plain
  // function and runs on each read. A property object could not be called by a wrapper.
  auto wrapped = [&](const char* name, orv::Body body) {
    nb::object getter = orv::make_function(name, std::string("Holdline.") + name, {}, body, true);
    return property_type(m.attr("update_invalid_nan")(getter));
  };
  // These names must match the properties that call abandoned(), which are registered at the end
  // of the class below. The list is published on the class as `__abandon_properties__`.
  nb::list abandoned;
  for (const char* name : {"bought_quantity", "sold_quantity", "bought_value", "sold_value", "average_cost"})
    abandoned.append(nb::str(name));

  // `stock_t1` is a class attribute that apply_trade reads through the instance, so a subclass or
  // a single position can set it to False and have its buys sellable at once. The properties made
  // by wrapped() are added as plain attributes, because .property would register the getter
  // without update_invalid_nan.
  orv::ClassBuilder(m, "Holdline", {base})
      .attr("__abandon_properties__", abandoned)
      .attr("stock_t1", nb::bool_(true))
      .attr("cash_return_by_stock_delisted", nb::bool_(true))
      .method<holdline_init>("__init__", {"order_book_id"})
      .method<holdline_repr>("__repr__", {})
      .method<holdline_set_holdline>("set_holdline", {"symbol_dict"})
      .property<holdline_symbol>("symbol")
      .property<holdline_amount>("amount")
      .property<holdline_available_amount>("available_amount")
      .property<holdline_cost_basis>("cost_basis")
      .property<holdline_datetime>("datetime")
      .property<holdline_position_days>("position_days")
      .property<holdline_profit_rate>("profit_rate")
      .property<holdline_cost>("cost")
      .property<holdline_max_profit_rate>("max_profit_rate")
      .property<holdline_draw_down>("draw_down")
      .method<holdline_get_state>("get_state", {})
      .method<holdline_set_state>("set_state", {"state"})
      .method<holdline_apply_trade>("apply_trade", {"trade"})
      .method<holdline_apply_settlement>("apply_settlement", {})
      .method<holdline_reset_frozen>("reset_frozen", {"frozen"})
      .method<holdline_cal_close_today_amount>("cal_close_today_amount", {orv::varargs("args")})
      .property<holdline_type>("type")
      .method<holdline_split>("split_", {"ratio"})
      .method<holdline_dividend>("dividend_", {"dividend_per_share"})
      .method<holdline_on_order_pending_new>("on_order_pending_new_", {"order"})
      .method<holdline_on_order_creation_reject>("on_order_creation_reject_", {"order"})
      .method<holdline_on_order_cancel>("on_order_cancel_", {"order"})
      .property<holdline_quantity>("quantity")
      .attr("avg_price", wrapped("avg_price", avg_price_getter))
      .attr("pnl", wrapped("pnl", pnl_getter))
      .property<holdline_sellable>("sellable")
      .attr("market_value", wrapped("market_value", market_value_getter))
      .property<holdline_transaction_cost>("transaction_cost")
      .property<holdline_value_percent>("value_percent")
      .property<holdline_prev_close_price>("prev_close_price")
      .attr("markup", wrapped("markup", markup_getter))
      .attr("last_price", wrapped("last_price", last_price_getter))
      .method<holdline_update_last_price>("update_last_price", {orv::arg("event") = Py_None})
      .method<holdline_output_json>("output_json", {})
      .property<holdline_bought_quantity>("bought_quantity")
      .property<holdline_sold_quantity>("sold_quantity")
      .property<holdline_bought_value>("bought_value")
      .property<holdline_sold_value>("sold_value")
      .property<holdline_average_cost>("average_cost")
      .finish();
}
