// Price history per code, read from the historical data source through the module's
// data proxy: futures contracts with their own field vocabulary, the quantity halving of
// three exchanges and the calendar-date column; and stocks, funds and indexes as the
// data source gives them.
#include "studydesk.h"

namespace studydesk {

namespace {

// The exchanges whose quantities count both sides of a trade before 2020-01-02; the
// research answers count one side, so those figures are halved.
const char* const kHalvingExchanges[] = {"上海期货交易所", "郑州商品交易所", "大连商品交易所"};
const char* const kQuantityFields[] = {"volume", "turnover", "open_interest", "pos_change"};

[[noreturn]] void unsupported_step(PyObject* fre_step) { invalid(format("Unsupported fre_step: {}", fre_step)); }

bool contains(PyObject* sequence, PyObject* item) { return orv::check(PySequence_Contains(sequence, item)) != 0; }

// A list of the elements of `list` that are not equal to `name`, in order.
nb::object without(PyObject* list, PyObject* name) {
  nb::list kept;
  for (nb::handle item : orv::borrow(list))
    if (!pysem::equal(item.ptr(), name)) kept.append(item);
  return std::move(kept);
}

// The field list sent for a contract: the unit's whole list (a copy, so the constants
// stay as they are), or the caller's list checked against it, with "trade_date" first.
nb::object settled_fields(PyObject* fields, PyObject* unit_fields) {
  if (fields == Py_None) return orv::steal(PySequence_List(unit_fields));
  if (!PyList_Check(fields)) return orv::borrow(fields);
  nb::list unknown;
  for (nb::handle name : orv::borrow(fields))
    if (!contains(unit_fields, name.ptr()) && !contains(unknown.ptr(), name.ptr())) unknown.append(name);
  if (nb::len(unknown)) invalid(format("Unknown fields: {}", unknown.ptr()));
  if (PyList_GET_SIZE(fields) == 0) invalid(orv::str_of("fields can not be empty"));
  nb::list settled;
  settled.append(orv::borrow(ORV_STR("trade_date")));
  for (nb::handle name : orv::borrow(fields))
    if (!pysem::equal(name.ptr(), ORV_STR("trade_date"))) settled.append(name);
  return std::move(settled);
}

// Halves the quantity columns of the field list on the bars stamped before 2020-01-02.
void halve_early_quantities(PyObject* frame, PyObject* fields) {
  nb::object index = orv::getattr(frame, ORV_STR("index"));
  nb::object early = orv::steal(PyObject_RichCompare(index.ptr(), orv::str_of("2020-01-02").ptr(), Py_LT));
  if (!pysem::truthy(orv::call_method(early.ptr(), ORV_STR("any")).ptr())) return;
  for (const char* name : kQuantityFields) {
    nb::str column(name);
    if (!contains(fields, column.ptr())) continue;
    nb::object values = orv::steal(PyObject_GetItem(frame, column.ptr()));
    nb::object halves = orv::steal(PyNumber_TrueDivide(values.ptr(), nb::int_(2).ptr()));
    nb::object changed = orv::call_method(values.ptr(), ORV_STR("mask"), early.ptr(), halves.ptr());
    orv::set_item(frame, column.ptr(), changed.ptr());
  }
}

// The trading date of every bar, one data-source call a row, as the column "calendar_date".
void add_calendar_dates(PyObject* frame) {
  nb::object column = orv::steal(PyObject_GetItem(frame, ORV_STR("trade_date")));
  // the bar times as Timestamps, made by pandas in one pass
  nb::object stamps = orv::call(orv::getattr(pd().ptr(), ORV_STR("DatetimeIndex")).ptr(),
                                datetimes(orv::getattr(column.ptr(), ORV_STR("values")).ptr()).ptr());
  nb::object trading_date = orv::getattr(data_source().ptr(), ORV_STR("get_trading_date"));
  nb::object dates = orv::steal(PyList_New(0));
  for (nb::handle when : stamps)
    orv::check(PyList_Append(dates.ptr(), orv::call(trading_date.ptr(), when.ptr()).ptr()));
  orv::set_item(frame, ORV_STR("calendar_date"), dates.ptr());
}

// The codes asked for: one text code as a list of it, a list as it is; anything else is refused
// with `refusal` filled with it.
nb::object code_list(PyObject* codes, const char* refusal) {
  if (is_text(codes)) return list_of(codes);
  if (!PyList_Check(codes)) invalid(format(refusal, codes));
  return orv::borrow(codes);
}

nb::object bars(PyObject* order_book_id, PyObject* end, PyObject* bar_count, PyObject* fre_step, PyObject* fields,
                PyObject* skip_paused, PyObject* fq, PyObject* start) {
  nb::object source = data_source();
  PyObject* argv[] = {source.ptr(), order_book_id, end, bar_count, fre_step, fields, skip_paused, fq, start};
  return orv::steal(PyObject_VectorcallMethod(ORV_STR("history_window"), argv, 9 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
}

}  // namespace

// get_price_future(symbol_list, start_date, end_date, fre_step, fields=None, skip_paused=False,
//                  fq=None, bar_count=0, is_panel=0)
nb::object get_price_future(Call& c) {
  PyObject* symbol_list = c[0];
  PyObject* fre_step = c[3];
  nb::object fields = orv::borrow(c[4]);
  PyObject* skip_paused = c[5];
  PyObject* fq = c[6];
  PyObject* bar_count = c[7];

  bool calendar = false;
  if (pysem::truthy(fields.ptr()) && PyList_Check(fields.ptr()) && contains(fields.ptr(), ORV_STR("calendar_date"))) {
    calendar = true;
    fields = without(fields.ptr(), ORV_STR("calendar_date"));
  }

  const bool text = is_text(symbol_list);
  nb::object codes = code_list(symbol_list, "Unknown symbol_list type: {}");

  nb::object unit = orv::steal(PySequence_GetItem(fre_step, -1));
  const bool daily = pysem::equal(unit.ptr(), ORV_STR("d"));
  if (!daily && !pysem::equal(unit.ptr(), ORV_STR("m"))) unsupported_step(fre_step);

  nb::object start = bound_ns(c[1]);
  nb::object end = bound_ns(c[2]);

  nb::object head = orv::steal(PySequence_GetSlice(fre_step, 0, length(fre_step) - 1));
  PyObject* count = PyUnicode_Check(head.ptr()) ? PyLong_FromUnicodeObject(head.ptr(), 10) : PyNumber_Long(head.ptr());
  if (!count) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) orv::throw_error();
    PyErr_Clear();
    unsupported_step(fre_step);
  }
  if (!pysem::less(orv::steal(PyLong_FromLong(0)).ptr(), orv::steal(count).ptr())) unsupported_step(fre_step);

  nb::object unit_fields = orv::global(daily ? ORV_STR("FUTURES_DAILY_FIELDS") : ORV_STR("FUTURES_MINUTE_FIELDS"));
  const bool halving = pysem::equal(fq, ORV_STR("pre"));
  nb::object result = orv::steal(PyDict_New());
  nb::object proxy = data_proxy();
  for (nb::handle code : orv::steal(PySequence_List(codes.ptr()))) {
    nb::object instrument = orv::call_method(proxy.ptr(), ORV_STR("instruments"), code.ptr());
    if (instrument.is_none()) invalid(format("Unknown symbol_list: {}", code.ptr()));
    fields = settled_fields(fields.ptr(), unit_fields.ptr());
    nb::object order_book_id = orv::getattr(instrument.ptr(), ORV_STR("order_book_id"));
    nb::object frame = bars(order_book_id.ptr(), end.ptr(), bar_count, fre_step, fields.ptr(), skip_paused, fq,
                            start.ptr());
    if (halving) {
      nb::object exchange = orv::getattr(instrument.ptr(), ORV_STR("exchange"));
      for (const char* name : kHalvingExchanges) {
        if (!pysem::equal(exchange.ptr(), orv::str_of(name).ptr())) continue;
        halve_early_quantities(frame.ptr(), fields.ptr());
        break;
      }
    }
    if (calendar) add_calendar_dates(frame.ptr());
    orv::check(PyObject_DelItem(frame.ptr(), ORV_STR("trade_date")));
    orv::check(PyDict_SetItem(result.ptr(), code.ptr(), frame.ptr()));
  }
  if (text) return orv::steal(PyObject_GetItem(result.ptr(), symbol_list));
  if (pysem::truthy(c[8])) return panel_of(result.ptr());
  return result;
}

// get_price_stock(inst_id_list, start_date, end_date, fre_step="1d", fields=None, bar_count=0, fq="pre")
nb::object get_price_stock(Call& c) {
  PyObject* inst_id_list = c[0];
  PyObject* fre_step = c[3];
  PyObject* fields = c[4];
  PyObject* bar_count = c[5];
  PyObject* fq = c[6];
  nb::object codes = code_list(inst_id_list, "Unknown inst_id_list type: {}");
  if (fields == Py_None) invalid(format("Unknown fields: {}", Py_None));
  nb::object result = orv::steal(PyDict_New());
  nb::object start = bound_ns(c[1]);
  nb::object end = bound_ns(c[2]);
  for (nb::handle code : orv::steal(PySequence_List(codes.ptr()))) {
    nb::object frame = bars(code.ptr(), end.ptr(), bar_count, fre_step, fields, Py_False, fq, start.ptr());
    orv::check(PyDict_SetItem(result.ptr(), code.ptr(), frame.ptr()));
  }
  return result;
}

}  // namespace studydesk
