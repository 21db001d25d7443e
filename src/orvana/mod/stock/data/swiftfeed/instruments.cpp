// The instrument table: the store over "instruments.pk" and the dictionary by order book
// id (both rebuilt every 8 hours), the table as a frame (built once), the instruments
// listed on a date, a futures variety's terms, and two conversion helpers.
#include "swiftfeed.h"

namespace swiftfeed {

// _instruments (ttllazyval, 8 hours): InstrumentStore(<_path>/instruments.pk, "stock", Instrument)
nb::object sf_instruments(Call& c) {
  nb::object root = orv::getattr(c.self, ORV_STR("_path"));
  nb::object file = orv::global(ORV_STR("os")).attr("path").attr("join")(root, nb::str("instruments.pk"));
  nb::object store = orv::global(ORV_STR("InstrumentStore"));
  return orv::call(store.ptr(), file.ptr(), ORV_STR("stock"), orv::global(ORV_STR("Instrument")).ptr());
}

// instrument_dict (ttllazyval, 8 hours): order book id -> instrument; a later duplicate wins.
nb::object sf_instrument_dict(Call& c) {
  forget_routes();  // the words remembered per id came from the table this one replaces
  nb::object all = orv::call_method(c.self, ORV_STR("get_all_instruments"));
  nb::object result = orv::steal(PyDict_New());
  for (nb::handle instrument : all) {
    nb::object id = orv::getattr(instrument.ptr(), ORV_STR("order_book_id"));
    orv::check(PyDict_SetItem(result.ptr(), id.ptr(), instrument.ptr()));
  }
  return result;
}

// _instruments_dict (activedictval): a live view of the instrument dictionary of the moment.
nb::object sf_instruments_dict(Call& c) { return orv::getattr(c.self, ORV_STR("instrument_dict")); }

// _get_de_list_date(trading_date): the last day the instrument trades (the trading date
// before its de-listing date); the far-future date 2200-01-01 stays as it is.
nb::object sf_get_de_list_date(Call& c) {
  nb::object far = orv::call(timestamp_class().ptr(), ORV_STR("2200-01-01 00:00:00"));
  if (orv::pysem::truthy(orv::steal(PyObject_RichCompare(c[0], far.ptr(), Py_EQ)).ptr())) return orv::borrow(c[0]);
  return orv::call_method(c.self, ORV_STR("get_pre_trade_date"), c[0]);
}

namespace {

// Runs `convert` on the entry; a ValueError stores `fallback()` instead.
template <class Convert, class Fallback>
void convert_entry(PyObject* target, PyObject* key, Convert convert, Fallback fallback) {
  nb::object value = orv::steal(PyObject_GetItem(target, key));
  PyObject* converted = convert(value.ptr());
  if (!converted) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) orv::throw_error();
    PyErr_Clear();
    orv::check(PyObject_SetItem(target, key, fallback().ptr()));
    return;
  }
  nb::object owned = orv::steal(converted);
  orv::check(PyObject_SetItem(target, key, converted));
}

}  // namespace

// _convert_int(target_dict, target_mapping): entries to int, defaults where that fails.
nb::object sf_convert_int(Call& c) {
  PyObject* target = c[0];
  PyObject* mapping = c[1];
  for (nb::handle key : orv::borrow(mapping)) {
    convert_entry(
        target, key.ptr(), [](PyObject* v) { return PyNumber_Long(v); },
        [&] { return orv::steal(PyObject_GetItem(mapping, key.ptr())); });
  }
  return orv::borrow(target);
}

// _convert_percentage(target_dict, target_mapping): float(entry) / divisor, the default
// where the float conversion fails.
nb::object sf_convert_percentage(Call& c) {
  PyObject* target = c[0];
  PyObject* mapping = c[1];
  for (nb::handle key : orv::borrow(mapping)) {
    nb::object pair = orv::steal(PyObject_GetItem(mapping, key.ptr()));
    convert_entry(
        target, key.ptr(),
        [&](PyObject* v) -> PyObject* {
          PyObject* number = PyNumber_Float(v);
          if (!number) return nullptr;
          nb::object owned = orv::steal(number);
          nb::object divisor = orv::steal(PySequence_GetItem(pair.ptr(), 1));
          return PyNumber_TrueDivide(number, divisor.ptr());
        },
        [&] { return orv::steal(PySequence_GetItem(pair.ptr(), 0)); });
  }
  return orv::borrow(target);
}

// instruments_df (built once): one row per instrument of the store, one column per attribute.
nb::object sf_instruments_df(Call& c) {
  nb::object store = orv::getattr(c.self, ORV_STR("_instruments"));
  nb::object all = orv::call_method(store.ptr(), ORV_STR("get_all_instruments"));
  nb::list rows;
  for (nb::handle instrument : all) rows.append(orv::getattr(instrument.ptr(), ORV_STR("__dict__")));
  return orv::getattr(pd().ptr(), ORV_STR("DataFrame"))(rows);
}

// date_instryments(date): the rows of instruments listed on `date` (both ends inclusive).
nb::object sf_date_instryments(Call& c) {
  nb::object df = orv::getattr(c.self, ORV_STR("instruments_df"));
  nb::object date = orv::borrow(c[0]);
  nb::object listed = df["listed_date"].attr("__le__")(date);
  nb::object not_gone = df["de_listed_date"].attr("__ge__")(date);
  return df.attr("__getitem__")(listed.attr("__and__")(not_gone));
}

// get_futures_info(symbol, symbol_date): the terms of the first contract of the variety.
nb::object sf_get_futures_info(Call& c) {
  nb::object all = orv::call_method(c.self, ORV_STR("get_all_instruments"));
  for (nb::handle instrument : all) {
    PyObject* code = orv::getattr_or_null(instrument.ptr(), ORV_STR("futures_variety_code"));
    nb::object owned = nb::steal<nb::object>(code ? code : orv::borrow(Py_None).release().ptr());
    if (!orv::pysem::truthy(orv::steal(PyObject_RichCompare(owned.ptr(), c[0], Py_EQ)).ptr())) continue;
    auto get = [&](PyObject* name) { return orv::getattr(instrument.ptr(), name); };
    nb::dict info;
    info["symbol"] = owned;
    info["name"] = get(ORV_STR("futures_variety_name"));
    info["commission"] = get(ORV_STR("transaction_fee"));
    info["margin_rate"] = get(ORV_STR("margin"));
    info["contract_multiplier"] = get(ORV_STR("contract_multiplier"));
    info["exchange"] = get(ORV_STR("exchange"));
    info["unit"] = get(ORV_STR("min_price_change"));
    return std::move(info);
  }
  return nb::none();
}

}  // namespace swiftfeed
