// GaugebookSTOCK: the measure calculator fed by the stock side, taking benchmark closes
// from the stock price history (price adjustment "pre") and its trading days from the
// stock calendar; everything else is Gaugebook's.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// GaugebookSTOCK.__init__(self)
nb::object stock_init(Call& c) {
  orv::call(orv::super_lookup(c.cls, c.self, ORV_STR("__init__")), c.self);
  orv::check(PyObject_SetAttr(c.self, ORV_STR("hq_api"), orv::global(ORV_STR("get_price_stock")).ptr()));
  orv::check(PyObject_SetAttr(c.self, ORV_STR("fq"), ORV_STR("pre")));
  return nb::none();
}

// GaugebookSTOCK.get_index_price(self, symbol, start_date, end_date): the "close" column
// of the symbol's frame, or an empty series
nb::object stock_get_index_price(Call& c) {
  PyObject* kwnames = [] {
    static PyObject* const names =
        PyTuple_Pack(4, ORV_STR("start_date"), ORV_STR("end_date"), ORV_STR("fields"), ORV_STR("fq"));
    return names;
  }();
  nb::list symbols, fields;
  symbols.append(orv::borrow(c[0]));
  fields.append(nb::str("close"));
  nb::object price = orv::getattr(c.self, ORV_STR("hq_api"));
  nb::object fq = orv::getattr(c.self, ORV_STR("fq"));
  PyObject* argv[] = {nullptr, symbols.ptr(), c[1], c[2], fields.ptr(), fq.ptr()};
  nb::object frames =
      orv::steal(PyObject_Vectorcall(price.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  nb::object frame = orv::steal(PyObject_GetItem(frames.ptr(), c[0]));
  if (pysem::truthy(orv::getattr(frame.ptr(), ORV_STR("empty")).ptr()))
    return orv::call_method(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Series"));
  return orv::steal(PyObject_GetItem(frame.ptr(), ORV_STR("close")));
}

// GaugebookSTOCK.get_all_trade_days(self): the stock calendar's days
nb::object stock_get_all_trade_days(Call&) {
  return orv::call(orv::global(ORV_STR("getAllTradeDays")).ptr(), ORV_STR("STOCK"));
}

}  // namespace

ORVANA_MODULE(GaugebookQL, m) {
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("Gaugebook") = nb::module_::import_("orvana.mod.quillon.modules.vxcelery_utils.Gaugebook").attr("Gaugebook");
  m.attr("getAllTradeDays") =
      nb::module_::import_("orvana.mod.quillon.modules.vxcelery_utils.daybook").attr("getAllTradeDays");
  m.attr("get_price_stock") = nb::module_::import_("orvana.mod.stock.studydesk").attr("get_price_stock");

  orv::ClassBuilder(m, "GaugebookSTOCK", {m.attr("Gaugebook")})
      .doc("The measure calculator of the stock side: benchmark closes from the stock price history with the "
           "price adjustment \"pre\", trading days from the stock calendar.")
      .method<stock_init>("__init__", {})
      .method<stock_get_index_price>("get_index_price", {"symbol", "start_date", "end_date"})
      .method<stock_get_all_trade_days>("get_all_trade_days", {})
      .finish();
}
