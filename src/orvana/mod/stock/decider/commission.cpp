// Commission deciders per account type: the commission of one fill, by the local cost
// rules. Stock and fund fills pay a rate on traded value with a minimum (or the fund's
// own fee rate, or a fixed cost per fill); futures fills pay the contract's open, close
// and close-today fees, on traded value or per contract; option fills a fixed amount
// per contract. Cost styles registered per symbol override the defaults.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// The fill's fields, read where the fill keeps them.
orv::FillFields g_fill;
nb::object fill_field(PyObject* trade, orv::FillFields::Field field) { return g_fill.get(trade, field); }

using orv::environment;

nb::object get(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
void set(PyObject* obj, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(obj, name, value)); }

// The deciders' own fields, read on every fill, live in slots (beside an instance
// dictionary for anything else).
struct Fields {
  // Bound to the finished classes at the end of the module initializer. `cal_styles` belongs to
  // the base class and the other three to StockCommission, so code for futures and options must
  // not use those three.
  orv::Slot cal_styles, rate, multiplier, min_commission;
} g_fields;
nb::object get(const orv::Slot& field, PyObject* self) { return orv::steal(field.get(self)); }
void set(const orv::Slot& field, PyObject* self, PyObject* value) { orv::check(field.set(self, value)); }

using pysem::add;
using pysem::sub;
using pysem::mul;
nb::object to_float(PyObject* value) { return orv::steal(PyNumber_Float(value)); }


bool is_instance(PyObject* obj, const char* class_name) {
  // PyObject_IsInstance answers -1 on an error, which orv::check has to catch before the
  // comparison with 0 would turn it into true. The class is looked up by name at each call.
  return orv::check(PyObject_IsInstance(obj, orv::global(class_name).ptr())) != 0;
}

// style.values.get(key, fallback)
nb::object setting(PyObject* style, PyObject* key, PyObject* fallback) {
  nb::object values = orv::steal(ORV_ATTR("values").get(style));
  // The direct lookup is kept to exact dicts, because a subclass or another mapping may define its
  // own `get`, which is then called instead.
  if (PyDict_CheckExact(values.ptr())) {
    // Returns a borrowed reference, and null both for a missing key and for a failed lookup. The
    // PyErr_Occurred test tells the two apart, so an error is not mistaken for an absent setting.
    PyObject* value = PyDict_GetItemWithError(values.ptr(), key);
    if (value) return orv::borrow(value);
    if (PyErr_Occurred()) orv::throw_error();
    return orv::borrow(fallback);
  }
  return orv::call_method(values.ptr(), ORV_STR("get"), key, fallback);
}

// ---- BaseCommission --------------------------------------------------------------------------

// BaseCommission.__init__(self)
nb::object base_init(Call& c) {
  // A defaultdict with PerShare as its factory: reading an unknown symbol creates a PerShare(),
  // stores it under that symbol and returns it. Style lookups therefore do not fail for
  // unregistered symbols, but they do add entries.
  nb::object styles = orv::call(orv::global(ORV_STR("defaultdict")).ptr(), orv::global(ORV_STR("PerShare")).ptr());
  set(g_fields.cal_styles, c.self, styles.ptr());
  return nb::none();
}

// BaseCommission.get_commission(self, trade)
nb::object base_get_commission(Call&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  orv::throw_error();
}

// BaseCommission.set_symbol_cal_style(self, cal_style)
nb::object set_symbol_cal_style(Call& c) {
  nb::object styles = get(g_fields.cal_styles, c.self);
  // The style names its own symbol. Registering a second style for the same symbol replaces the
  // first.
  orv::check(PyObject_SetItem(styles.ptr(), get(c[0], ORV_STR("symbol")).ptr(), c[0]));
  return nb::none();
}

// BaseCommission.get_symbol_cal_style(self, symbol='default')
nb::object get_symbol_cal_style(Call& c) {
  nb::object styles = get(g_fields.cal_styles, c.self);
  // Uses subscription and not `get`, because the default factory of the dictionary runs on
  // subscription alone.
  return orv::subscript(styles.ptr(), c[0]);
}

// The style that stock fills use, looked up under "default" and not under the fill's own symbol.
// It goes through the method name, so that a subclass can supply another style.
nb::object default_style(PyObject* self) {
  return orv::call_own<get_symbol_cal_style>(self, ORV_STR("get_symbol_cal_style"), ORV_STR("default"));
}

// ---- StockCommission ---------------------------------------------------------------------------

// StockCommission.__init__(self, multiplier, min_commission=5)
nb::object stock_init(Call& c) {
  PyObject* init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  // The base initializer creates `cal_styles`. Without it the slot would be unset and the first
  // style lookup would fail.
  orv::call(init, c.self);
  set(g_fields.rate, c.self, pysem::to_float(0.00025).ptr());
  set(g_fields.multiplier, c.self, c[0]);
  set(g_fields.min_commission, c.self, c[1]);
  return nb::none();
}

// StockCommission.get_per_trade_cost(self)
nb::object stock_get_per_trade_cost(Call& c) {
  // A PerTrade style gives its "cost" times the multiplier, with the minimum commission standing
  // in for a missing "cost". With another kind of style the plain minimum is returned, without the
  // multiplier.
  nb::object style = default_style(c.self);
  nb::object minimum = get(g_fields.min_commission, c.self);
  if (!is_instance(style.ptr(), "PerTrade")) return minimum;
  nb::object cost = to_float(setting(style.ptr(), ORV_STR("cost"), minimum.ptr()).ptr());
  return mul(cost.ptr(), get(g_fields.multiplier, c.self).ptr());
}

// StockCommission.get_rate(self)
nb::object stock_get_rate(Call& c) {
  nb::object style = default_style(c.self);
  nb::object rate = get(g_fields.rate, c.self);
  if (!is_instance(style.ptr(), "PerShare")) return rate;
  // "cost" means a rate on traded value in a PerShare style, but an amount per fill in a PerTrade
  // style, which is why the kind of style is tested first.
  return setting(style.ptr(), ORV_STR("cost"), rate.ptr());
}

// StockCommission.get_min_commission(self)
nb::object stock_get_min_commission(Call& c) {
  nb::object style = default_style(c.self);
  nb::object minimum = get(g_fields.min_commission, c.self);
  if (!is_instance(style.ptr(), "PerShare")) return minimum;
  // A PerShare style may set a rate and leave the minimum out; the minimum already held by the
  // decider then stays in force.
  return setting(style.ptr(), ORV_STR("min_trade_cost"), minimum.ptr());
}

// StockCommission.get_commission(self, trade)
nb::object stock_get_commission(Call& c) {
  using pysem::Number;
  PyObject* self = c.self;
  PyObject* trade = c[0];
  nb::object id = fill_field(trade, orv::FillFields::kOrderBookId);
  nb::object env = environment();
  nb::object style = default_style(self);
  nb::object proxy = ORV_GETATTR(env.ptr(), "data_proxy");
  PyObject* ask[] = {proxy.ptr(), id.ptr()};
  // The instrument decides the whole rule. Public funds leave through their own branch below, and
  // everything else is charged by style, rate and minimum.
  nb::object inst = orv::steal(ORV_METHOD("instruments").call(ask, 2));
  if (pysem::equal(ORV_GETATTR(inst.ptr(), "type").ptr(), ORV_STR("PublicFund"))) {
    // Funds carry their own fee rate: no style and no minimum.
    nb::object rate;
    if (pysem::equal(fill_field(trade, orv::FillFields::kSide).ptr(), ORV_MEMBER("SIDE", "BUY").ptr())) {
      nb::object r = orv::call_method(proxy.ptr(), ORV_STR("public_fund_commission"), id.ptr(), Py_True);
      static PyObject* const one = PyLong_FromLong(1);
      // On a buy the traded value is taken to contain the fee, so the rate r becomes r / (1 + r).
      // With r = 0.015 a value of 10150 pays 10150 * 0.015 / 1.015 = 150, which is 1.5 % of the
      // remaining 10000.
      rate = orv::steal(PyNumber_TrueDivide(r.ptr(), add(one, r.ptr()).ptr()));
    } else {
      // Other sides pay the rate unchanged on the traded value: 10000 at 0.005 gives 50 before the
      // multiplier.
      rate = orv::call_method(proxy.ptr(), ORV_STR("public_fund_commission"), id.ptr(), Py_False);
    }
    nb::object value = mul(fill_field(trade, orv::FillFields::kLastPrice).ptr(),
                           fill_field(trade, orv::FillFields::kLastQuantity).ptr());
    return mul(mul(value.ptr(), rate.ptr()).ptr(), get(g_fields.multiplier, self).ptr());
  }
  // A style without any values, such as one with nothing configured, leaves the decider's own rate
  // and minimum untouched.
  if (pysem::truthy(ORV_GETATTR(style.ptr(), "values").ptr())) {
    // A fixed cost per fill is final: it returns here, so neither the traded value nor the minimum
    // plays a part.
    if (is_instance(style.ptr(), "PerTrade"))
      return orv::call_own<stock_get_per_trade_cost>(self, ORV_STR("get_per_trade_cost"));
    // The style's minimum and rate are written into the decider's fields, because the calculation
    // below reads them from there. They remain after this fill and serve as the fallback when a
    // later style lacks a setting.
    if (is_instance(style.ptr(), "PerShare")) {
      set(g_fields.min_commission, self,
          orv::call_own<stock_get_min_commission>(self, ORV_STR("get_min_commission")).ptr());
      set(g_fields.rate, self, orv::call_own<stock_get_rate>(self, ORV_STR("get_rate")).ptr());
    }
  }
  // last_price * last_quantity * rate * multiplier, left to right, one object at the end
  Number commission = Number(fill_field(trade, orv::FillFields::kLastPrice));
  commission = commission * Number(fill_field(trade, orv::FillFields::kLastQuantity));
  commission = commission * Number(get(g_fields.rate, self));
  // The multiplier is applied before the comparison with the minimum, so it scales the commission
  // but not the floor.
  commission = commission * Number(get(g_fields.multiplier, self));
  Number minimum(get(g_fields.min_commission, self));
  // With the initial rate 0.00025, a minimum of 5 and a multiplier of 1, 1000 shares at 10 come to
  // 2.5 and are raised to 5, while 10000 shares at 10 come to 25 and stay. Equality keeps the
  // computed commission.
  if (Number::compare(commission, minimum, Py_LT)) return minimum.object();
  return commission.object();
}

// ---- FutureCommission --------------------------------------------------------------------------

// FutureCommission.__init__(self, multiplier, hedge_type=HEDGE_TYPE.SPECULATION)
nb::object future_init(Call& c) {
  PyObject* init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  orv::call(init, c.self);
  set(c.self, ORV_STR("multiplier"), c[0]);
  set(c.self, ORV_STR("hedge_type"), c[1]);
  return nb::none();
}

// The style of a variety overrides the contract's fields when it is meant for it.
void apply_style(PyObject* style, PyObject* contract, PyObject* variety) {
  nb::object values = orv::steal(ORV_ATTR("values").get(style));
  // The cost keys are copied to the fee names, in the style itself.
  for (auto [cost, fee] : {std::pair{ORV_STR("open_cost"), ORV_STR("open_position_fee")},
                           std::pair{ORV_STR("close_cost"), ORV_STR("close_position_fee")},
                           std::pair{ORV_STR("close_today_cost"), ORV_STR("close_today_position_fee")}}) {
    // This copying happens before the symbol and type tests, so a style that is then found not to
    // apply has still gained the fee names. A cost key that is absent leaves its fee name as it
    // was.
    if (!orv::check(PySequence_Contains(values.ptr(), cost))) continue;
    orv::check(PyObject_SetItem(values.ptr(), fee, orv::steal(PyObject_GetItem(values.ptr(), cost)).ptr()));
  }
  nb::object meant_for = orv::call_method(values.ptr(), ORV_STR("get"), ORV_STR("symbol"), ORV_STR("IGNORESYMBOLE"));
  // A style without a "symbol" value is compared as the text IGNORESYMBOLE, which no longer
  // matches an ordinary variety code, so the contract keeps its own fees.
  if (!pysem::truthy(orv::steal(PyObject_RichCompare(meant_for.ptr(), variety, Py_EQ)).ptr())) return;
  nb::object kind = orv::call_method(get(style, ORV_STR("type")).ptr(), ORV_STR("upper"));
  nb::object future = orv::borrow(ORV_FIXED_ATTR(ORV_MEMBER("DEFAULT_ACCOUNT_TYPE", "FUTURE").ptr(), "name"));
  // The style's type, in upper case, must equal the name of the futures account type; styles
  // written for another account type are ignored.
  if (!pysem::truthy(orv::steal(PyObject_RichCompare(kind.ptr(), future.ptr(), Py_EQ)).ptr())) return;
  nb::object fields = get(contract, ORV_STR("__dict__"));
  nb::object keys = orv::steal(PySequence_List(values.ptr()));
  for (nb::handle key : keys) {
    // Just the names the contract already holds in its instance dictionary are overwritten. Other
    // entries of the style are passed over and do not become new attributes of the contract.
    if (!orv::check(PySequence_Contains(fields.ptr(), key.ptr()))) continue;
    set(contract, key.ptr(), orv::steal(PyObject_GetItem(style, key.ptr())).ptr());
  }
}

// FutureCommission.get_commission(self, trade)
nb::object future_get_commission(Call& c) {
  PyObject* trade = c[0];
  nb::object env = environment();
  nb::object commission = nb::int_(0);
  nb::object inst = orv::call_method(env.ptr(), ORV_STR("get_instrument"), get(trade, ORV_STR("order_book_id")).ptr());
  // apply_style writes fees straight onto the contract, so it must work on a copy. Without the
  // copy, one style's fees would stay on the instrument object that the environment handed out.
  nb::object contract = orv::call(orv::global(ORV_STR("deepcopy")).ptr(), inst.ptr());
  nb::object variety = get(contract.ptr(), ORV_STR("futures_variety_code"));
  // The style is looked up by variety code, so contracts of one variety share it whatever their
  // delivery month. An unregistered variety gets a fresh PerShare.
  nb::object style = orv::call_own<get_symbol_cal_style>(c.self, ORV_STR("get_symbol_cal_style"), variety.ptr());
  apply_style(style.ptr(), contract.ptr(), variety.ptr());

  // Read after apply_style, because a style may override this attribute too and so switch the
  // contract between fees on value and fees per contract.
  nb::object fee_kind = get(contract.ptr(), ORV_STR("account_type"));
  bool on_value = pysem::equal(fee_kind.ptr(), ORV_STR("按成交额")) ||
                  pysem::equal(fee_kind.ptr(), ORV_MEMBER("COMMISSION_TYPE", "BY_MONEY").ptr());
  // Fees are read from the styled copy and converted to float, so a fee configured as text or as
  // an integer works as well.
  auto fee = [&](PyObject* name) { return to_float(get(contract.ptr(), name).ptr()); };
  nb::object effect = get(trade, ORV_STR("position_effect"));
  bool opening = pysem::equal(effect.ptr(), ORV_MEMBER("POSITION_EFFECT", "OPEN").ptr());
  nb::object quantity = get(trade, ORV_STR("last_quantity"));
  nb::object today = get(trade, ORV_STR("close_today_amount"));
  // Adds one part to the running total, which starts at integer 0; a close may charge two parts,
  // one for older contracts and one for those opened today.
  auto charge = [&](nb::object part) { commission = add(commission.ptr(), part.ptr()); };
  if (on_value) {
    nb::object price = get(trade, ORV_STR("last_price"));
    nb::object units = get(contract.ptr(), ORV_STR("contract_multiplier"));
    // price × amount × contract multiplier × fee, left to right
    auto on = [&](PyObject* amount, PyObject* name) {
      return mul(mul(mul(price.ptr(), amount).ptr(), units.ptr()).ptr(), fee(name).ptr());
    };
    if (opening) {
      charge(on(quantity.ptr(), ORV_STR("open_position_fee")));
    } else if (pysem::equal(effect.ptr(), ORV_MEMBER("POSITION_EFFECT", "CLOSE_ONLY_TODAY").ptr())) {
      charge(on(today.ptr(), ORV_STR("close_today_position_fee")));
    } else {
      // Closing splits the fill into older and today's contracts. For 5 contracts, 2 of them from
      // today, at price 3500, 10 units and fees 0.0001 and 0.0002: 3 * 3500 * 10 * 0.0001 = 10.5
      // plus 2 * 3500 * 10 * 0.0002 = 14, together 24.5.
      charge(on(sub(quantity.ptr(), today.ptr()).ptr(), ORV_STR("close_position_fee")));
      charge(on(today.ptr(), ORV_STR("close_today_position_fee")));
    }
  } else if (opening) {
    charge(mul(quantity.ptr(), fee(ORV_STR("open_position_fee")).ptr()));
  } else {
    // The same split with fees per contract, so the price and the contract multiplier do not
    // enter. With 5 contracts closed, 2 of them from today, and fees 3 and 6: 3 * 3 + 2 * 6 = 21.
    charge(mul(sub(quantity.ptr(), today.ptr()).ptr(), fee(ORV_STR("close_position_fee")).ptr()));
    charge(mul(today.ptr(), fee(ORV_STR("close_today_position_fee")).ptr()));
  }
  return commission;
}

// ---- OptionCommission ---------------------------------------------------------------------------

// OptionCommission.__init__(self)
nb::object option_init(Call& c) {
  PyObject* init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  orv::call(init, c.self);
  set(c.self, ORV_STR("cost"), nb::int_(5).ptr());
  return nb::none();
}

// OptionCommission.get_commission(self, trade): selling to open is free.
nb::object option_get_commission(Call& c) {
  PyObject* trade = c[0];
  // Both conditions must hold. Selling to close and buying to open are charged like any other
  // fill.
  if (pysem::equal(get(trade, ORV_STR("side")).ptr(), ORV_MEMBER("SIDE", "SELL").ptr()) &&
      pysem::equal(get(trade, ORV_STR("position_effect")).ptr(), ORV_MEMBER("POSITION_EFFECT", "OPEN").ptr()))
    return nb::int_(0);
  // With the initial cost of 5, a fill of 3 contracts pays 15. The cost is an ordinary attribute,
  // so it can be changed on the instance.
  return mul(get(trade, ORV_STR("last_quantity")).ptr(), get(c.self, ORV_STR("cost")).ptr());
}

}  // namespace

// Binds the names that the functions above look up at call time, and then builds the classes. The
// base has to be finished first, because the other three are built on it.
ORVANA_MODULE(commission, m) {
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  nb::module_ engine_const = nb::module_::import_("qlcore.const");
  for (const char* name : {"HEDGE_TYPE", "COMMISSION_TYPE", "SIDE", "DEFAULT_ACCOUNT_TYPE"})
    m.attr(name) = engine_const.attr(name);
  // Taken from the stock module's own constants and not from qlcore.const like the names in the
  // loop above. Fills are compared with members of this enumeration, so the two sources must not
  // be swapped carelessly.
  m.attr("POSITION_EFFECT") = nb::module_::import_("orvana.mod.stock.utils.const").attr("POSITION_EFFECT");
  nb::module_ model = nb::module_::import_("orvana.mod.stock.model");
  m.attr("PerShare") = model.attr("PerShare");
  m.attr("PerTrade") = model.attr("PerTrade");
  m.attr("defaultdict") = nb::module_::import_("collections").attr("defaultdict");
  m.attr("deepcopy") = nb::module_::import_("copy").attr("deepcopy");

  nb::object abc_meta = nb::module_::import_("abc").attr("ABCMeta");
  // ABCMeta with an abstract get_commission keeps the base from being instantiated. The "__dict__"
  // slot lets subclasses hold plain attributes, such as the futures multiplier and the option
  // cost.
  nb::object base = orv::ClassBuilder(m, "BaseCommission", {nb::module_::import_("builtins").attr("object")}, abc_meta)
                        .slots({"cal_styles", "__dict__"})
                        .method<base_init>("__init__", {})
                        .abstractmethod("get_commission", {"trade"}, base_get_commission)
                        .method<set_symbol_cal_style>("set_symbol_cal_style", {"cal_style"})
                        .method<get_symbol_cal_style>("get_symbol_cal_style", {orv::arg("symbol") = nb::str("default")})
                        .finish();
  nb::object stock = orv::ClassBuilder(m, "StockCommission", {base})
      .slots({"rate", "multiplier", "min_commission"})
      .method<stock_init>("__init__", {"multiplier", orv::arg("min_commission") = nb::int_(5)})
      .method<stock_get_per_trade_cost>("get_per_trade_cost", {})
      .method<stock_get_rate>("get_rate", {})
      .method<stock_get_min_commission>("get_min_commission", {})
      .method<stock_get_commission>("get_commission", {"trade"})
      .finish();
  // The slots can be bound only once both classes exist. No method that uses them runs earlier,
  // since that would need an instance.
  g_fields = {orv::Slot(base, "cal_styles"), orv::Slot(stock, "rate"), orv::Slot(stock, "multiplier"),
              orv::Slot(stock, "min_commission")};
  orv::ClassBuilder(m, "FutureCommission", {base})
      .method<future_init>("__init__",
                           {"multiplier", orv::arg("hedge_type") = m.attr("HEDGE_TYPE").attr("SPECULATION")})
      .method<future_get_commission>("get_commission", {"trade"})
      .finish();
  orv::ClassBuilder(m, "OptionCommission", {base})
      .method<option_init>("__init__", {})
      .method<option_get_commission>("get_commission", {"trade"})
      .finish();
}
