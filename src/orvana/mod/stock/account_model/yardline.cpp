// The benchmark account: a stock account that spends its cash on the run's benchmark
// at the first valid price, a bar's close or a tick's last, and then holds it.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

using orv::environment;

// Yardline.__init__(self, total_cash, positions, backward_trade_set=None, dividend_receivable=None)
nb::object yardline_init(Call& c) {
  // Each account built without a set of its own gets a new empty one.
  nb::object trades = c.is_none(2) ? orv::steal(PySet_New(nullptr)) : orv::borrow(c[2]);
  PyObject* base_init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  orv::call(base_init, c.self, c[0], c[1], trades.ptr(), c[3]);
  nb::object config = orv::getattr(environment().ptr(), ORV_STR("config"));
  nb::object benchmark = orv::getattr(orv::getattr(config.ptr(), ORV_STR("base")).ptr(), ORV_STR("benchmark"));
  orv::check(PyObject_SetAttr(c.self, ORV_STR("benchmark"), benchmark.ptr()));
  return nb::none();
}

// Yardline.register_event(self): the account's handlers, ahead of every other. Besides
// the purchase and the base's settlement and start of day, the benchmark position's last
// price follows the day's close and opens anew each day, as a stock account's positions
// do: a day on which the benchmark has no bar then keeps the close before it.
nb::object yardline_register_event(Call& c) {
  nb::object bus = orv::getattr(environment().ptr(), ORV_STR("event_bus"));
  nb::object event = orv::global(ORV_STR("EVENT"));
  for (auto [type, handler] : {std::pair{ORV_STR("SETTLEMENT"), ORV_STR("_on_settlement")},
                               std::pair{ORV_STR("SETTLEMENT"), ORV_STR("_update_last_prices")},
                               std::pair{ORV_STR("PRE_BEFORE_TRADING"), ORV_STR("_before_trading")},
                               std::pair{ORV_STR("POST_BEFORE_TRADING"), ORV_STR("_update_last_prices")},
                               std::pair{ORV_STR("PRE_BAR"), ORV_STR("_on_bar")},
                               std::pair{ORV_STR("TICK"), ORV_STR("_on_tick")}}) {
    orv::call_method(bus.ptr(), ORV_STR("prepend_listener"), orv::getattr(event.ptr(), type).ptr(),
                     orv::getattr(c.self, handler).ptr());
  }
  return nb::none();
}

// Yardline._update_last_prices(self, event): every position's update_last_price(event).
nb::object yardline_update_last_prices(Call& c) {
  nb::object positions = orv::getattr(c.self, ORV_STR("_positions"));
  nb::object held = orv::call_method(positions.ptr(), ORV_STR("values"));
  for (nb::handle position : held) orv::call_method(position.ptr(), ORV_STR("update_last_price"), c[0]);
  return nb::none();
}

bool waiting(PyObject* self) {
  nb::object positions = orv::getattr(self, ORV_STR("_positions"));
  return orv::check(PyObject_Size(positions.ptr())) == 0;
}

// All the cash into the benchmark at `price`, in whole units.
void buy(PyObject* self, PyObject* price) {
  nb::object positions = orv::getattr(self, ORV_STR("_positions"));
  nb::object benchmark = orv::getattr(self, ORV_STR("benchmark"));
  nb::object position = orv::call_method(positions.ptr(), ORV_STR("get_or_create"), benchmark.ptr());
  nb::object cash = orv::getattr(self, ORV_STR("_total_cash"));
  nb::object units = orv::steal(PyNumber_TrueDivide(cash.ptr(), price));
  nb::object quantity = orv::steal(PyNumber_Long(units.ptr()));
  orv::check(PyObject_SetAttr(position.ptr(), ORV_STR("_quantity"), quantity.ptr()));
  orv::check(PyObject_SetAttr(position.ptr(), ORV_STR("_avg_price"), price));
  nb::object spent = orv::steal(PyNumber_Multiply(quantity.ptr(), price));
  orv::check(PyObject_SetAttr(self, ORV_STR("_total_cash"), orv::steal(PyNumber_Subtract(cash.ptr(), spent.ptr())).ptr()));
}

bool valid(PyObject* price) {
  return pysem::truthy(orv::call(orv::global(ORV_STR("is_valid_price")).ptr(), price).ptr());
}

// Yardline._on_bar(self, event)
nb::object yardline_on_bar(Call& c) {
  if (!waiting(c.self)) return nb::none();
  nb::object bars = orv::getattr(c[0], ORV_STR("bar_dict"));
  nb::object bar = orv::steal(PyObject_GetItem(bars.ptr(), orv::getattr(c.self, ORV_STR("benchmark")).ptr()));
  nb::object price = orv::getattr(bar.ptr(), ORV_STR("close"));
  if (valid(price.ptr())) buy(c.self, price.ptr());
  return nb::none();
}

// Yardline._on_tick(self, event)
nb::object yardline_on_tick(Call& c) {
  if (!waiting(c.self)) return nb::none();
  nb::object tick = orv::getattr(c[0], ORV_STR("tick"));
  nb::object id = orv::getattr(tick.ptr(), ORV_STR("order_book_id"));
  if (!pysem::truthy(orv::steal(PyObject_RichCompare(id.ptr(), orv::getattr(c.self, ORV_STR("benchmark")).ptr(),
                                                     Py_EQ)).ptr()))
    return nb::none();
  nb::object price = orv::getattr(tick.ptr(), ORV_STR("last"));
  if (valid(price.ptr())) buy(c.self, price.ptr());
  return nb::none();
}

}  // namespace

ORVANA_MODULE(yardline, m) {
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  m.attr("EVENT") = nb::module_::import_("qlcore.events").attr("EVENT");
  m.attr("is_valid_price") = nb::module_::import_("qlcore.utils").attr("is_valid_price");
  nb::object base = nb::module_::import_("orvana.mod.stock.account_model.stock_account").attr("StockAccount");
  m.attr("StockAccount") = base;

  orv::ClassBuilder(m, "Yardline", {base})
      .method<yardline_init>("__init__", {"total_cash", "positions", orv::arg("backward_trade_set") = Py_None,
                                          orv::arg("dividend_receivable") = Py_None})
      .method<yardline_register_event>("register_event", {})
      .method<yardline_update_last_prices>("_update_last_prices", {"event"})
      .method<yardline_on_bar>("_on_bar", {"event"})
      .method<yardline_on_tick>("_on_tick", {"event"})
      .finish();
}
