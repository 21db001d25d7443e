// The calculator factory: a new measure calculator per request, by market code.
#include "orvana_native/native.h"

namespace {

// get_gaugebook(market="STOCK")
nb::object get_gaugebook(orv::Call& c) {
  nb::object table = orv::global(ORV_STR("Market_Gaugebook"));
  // The market code must be a key of the table; an unlisted one raises KeyError here, with no
  // fallback to the stock calculator.
  nb::object cls = orv::steal(PyObject_GetItem(table.ptr(), c[0]));
  return orv::call(cls.ptr());
}

}  // namespace

ORVANA_MODULE(gaugetools, m) {
  nb::object stock = nb::module_::import_("orvana.mod.quillon.modules.vxcelery_utils.GaugebookQL").attr("GaugebookSTOCK");
  m.attr("GaugebookSTOCK") = stock;
  nb::dict table;
  // An explicit None selects the stock calculator; the "STOCK" default covers only an omitted
  // argument.
  table[nb::none()] = stock;
  for (const char* market : {"STOCK", "FUTURES", "STKFUS"}) table[market] = stock;
  m.attr("Market_Gaugebook") = table;
  orv::def_function<get_gaugebook>(m, "get_gaugebook", {orv::arg("market") = nb::str("STOCK")});
}
