// Tax deciders per account type: stock sells pay a rate on their value, everything
// else pays nothing.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// The fill's fields, read where the fill keeps them.
orv::FillFields g_fill;
nb::object fill_field(PyObject* trade, orv::FillFields::Field field) { return g_fill.get(trade, field); }


// The stock rate, read on every fill, lives in a slot (beside the instance dictionary).
orv::Slot g_rate;

// BaseTax.get_tax(self, trade)
nb::object base_get_tax(Call&) {
  PyErr_SetNone(PyExc_NotImplementedError);
  orv::throw_error();
}

// StockTax.__init__(self, rate=None)
nb::object stock_init(Call& c) {
  nb::object rate = c.is_none(0) ? pysem::to_float(0.001) : orv::borrow(c[0]);
  orv::check(g_rate.set(c.self, rate.ptr()));
  return nb::none();
}

// StockTax.cal_tax(self, symbol, price, amount, side)
nb::object stock_cal_tax(Call& c) {
  using pysem::Number;
  nb::object env = orv::environment();
  PyObject* ask[] = {env.ptr(), c[0]};
  nb::object inst = orv::steal(ORV_METHOD("get_instrument").call(ask, 2));
  if (!pysem::equal(ORV_GETATTR(inst.ptr(), "type").ptr(), ORV_STR("stock"))) return nb::int_(0);
  Number value = Number(c[1]) * Number(c[2]);
  if (!pysem::equal(c[3], ORV_MEMBER("SIDE", "SELL").ptr())) return nb::int_(0);
  return (value * Number(orv::steal(g_rate.get(c.self)))).object();
}

// StockTax.get_tax(self, trade)
nb::object stock_get_tax(Call& c) {
  PyObject* trade = c[0];
  nb::object symbol = fill_field(trade, orv::FillFields::kOrderBookId);
  nb::object price = fill_field(trade, orv::FillFields::kLastPrice);
  nb::object side = fill_field(trade, orv::FillFields::kSide);
  nb::object amount = fill_field(trade, orv::FillFields::kLastQuantity);
  return orv::call_own<stock_cal_tax>(c.self, ORV_STR("cal_tax"), symbol.ptr(), price.ptr(), amount.ptr(),
                                      side.ptr());
}

// FutureTax.__init__(self, rate=0), OptionTax.__init__(self, rate=0)
nb::object future_init(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("rate"), c[0]));
  return nb::none();
}
nb::object option_init(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("rate"), c[0]));
  return nb::none();
}

// FutureTax.get_tax(self, trade), OptionTax.get_tax(self, trade)
nb::object future_get_tax(Call&) { return nb::int_(0); }
nb::object option_get_tax(Call&) { return nb::int_(0); }

}  // namespace

ORVANA_MODULE(tax, m) {
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  m.attr("SIDE") = nb::module_::import_("qlcore.const").attr("SIDE");

  nb::object abc_meta = nb::module_::import_("abc").attr("ABCMeta");
  nb::object base = orv::ClassBuilder(m, "BaseTax", {nb::module_::import_("builtins").attr("object")}, abc_meta)
                        .abstractmethod("get_tax", {"trade"}, base_get_tax)
                        .finish();
  nb::object stock = orv::ClassBuilder(m, "StockTax", {base})
      .slots({"rate"})  // the base gives the instances their dictionary
      .method<stock_init>("__init__", {orv::arg("rate") = Py_None})
      .method<stock_get_tax>("get_tax", {"trade"})
      .method<stock_cal_tax>("cal_tax", {"symbol", "price", "amount", "side"})
      .finish();
  g_rate = orv::Slot(stock, "rate");
  orv::ClassBuilder(m, "FutureTax", {base})
      .method<future_init>("__init__", {orv::arg("rate") = nb::int_(0)})
      .method<future_get_tax>("get_tax", {"trade"})
      .finish();
  orv::ClassBuilder(m, "OptionTax", {base})
      .method<option_init>("__init__", {orv::arg("rate") = nb::int_(0)})
      .method<option_get_tax>("get_tax", {"trade"})
      .finish();
}
