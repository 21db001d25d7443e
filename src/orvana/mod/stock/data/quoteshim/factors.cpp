// Today's adjustment factor of a stock, and the function that turns its last stored close
// into today's ex-rights previous close.
//
// The factors of all stocks are loaded once a day from the remote table
// `last_stock_factor` through the query cache, into `real_factor_cache` under
// "<date>-<symbol>"; the cache's `date` marks the day loaded. A day whose answer is empty
// is neither marked nor kept in the query cache, so a later call asks again; a load that
// fails is logged and leaves the day unmarked as well.
#include "quoteshim.h"

namespace quoteshim {

namespace {

constexpr const char* kFactorQuery = "select symbol, factor from last_stock_factor where trade_date = '%U';";

nb::object now() {
  nb::object module = orv::global(ORV_STR("datetime"));
  nb::object cls = orv::getattr(module.ptr(), ORV_STR("datetime"));
  return orv::call_method(cls.ptr(), ORV_STR("now"));
}

// The query cache keeps every answer; an empty factor answer must not stay there, or that
// day's factors could never load. Its file is named by the MD5 digest of the Base64 text
// of the query, in the cache's directory.
void forget_answer(PyObject* vault, PyObject* sql) {
  nb::object encoded = orv::call_method(sql, ORV_STR("encode"), ORV_STR("utf-8"));
  nb::object b64 = orv::call_method(orv::global(ORV_STR("base64")).ptr(), ORV_STR("b64encode"), encoded.ptr());
  nb::object digest = orv::call_method(
      orv::call_method(orv::global(ORV_STR("hashlib")).ptr(), ORV_STR("md5"), b64.ptr()).ptr(), ORV_STR("hexdigest"));
  nb::object os = orv::global(ORV_STR("os"));
  nb::object path = orv::getattr(os.ptr(), ORV_STR("path")).attr("join")(orv::getattr(vault, ORV_STR("path")), digest);
  if (pysem::truthy(orv::getattr(os.ptr(), ORV_STR("path")).attr("exists")(path).ptr())) os.attr("remove")(path);
}

// Loads `day`'s factors into `cache`; a failure is logged and leaves the day unmarked.
void load_factors(PyObject* cache, PyObject* day) {
  try {
    if (pysem::equal(orv::getattr(cache, ORV_STR("date")).ptr(), day)) return;  // loaded meanwhile
    nb::object sql = orv::steal(PyUnicode_FromFormat(kFactorQuery, day));
    nb::object vault = orv::call(orv::global(ORV_STR("Sidevault")).ptr());
    nb::object answer = orv::with_scope(vault, [&](const nb::object& entered) {
      return orv::call_method(entered.ptr(), ORV_STR("read"), sql.ptr());
    });
    Py_ssize_t n = PyObject_Size(answer.ptr());
    if (n < 0) orv::throw_error();
    if (n == 0) {
      forget_answer(vault.ptr(), sql.ptr());
      return;
    }
    nb::object symbols = orv::call_method(orv::steal(PyObject_GetItem(answer.ptr(), ORV_STR("symbol"))).ptr(),
                                          ORV_STR("tolist"));
    nb::object factors;
    nb::object columns = orv::getattr(answer.ptr(), ORV_STR("columns"));
    if (orv::check(PySequence_Contains(columns.ptr(), ORV_STR("factor"))))
      factors = orv::call_method(orv::steal(PyObject_GetItem(answer.ptr(), ORV_STR("factor"))).ptr(),
                                 ORV_STR("tolist"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(symbols.ptr()); ++i) {
      nb::object key = orv::steal(PyUnicode_FromFormat("%U-%S", day, PyList_GET_ITEM(symbols.ptr(), i)));
      PyObject* factor = factors.is_valid() ? PyList_GET_ITEM(factors.ptr(), i) : Py_None;
      orv::check(PyObject_SetItem(cache, key.ptr(), factor));
    }
    orv::check(PyObject_SetAttr(cache, ORV_STR("date"), day));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::dict extra;
    extra["date"] = orv::borrow(day);
    extra["reason"] = reason_of(e.value().ptr());
    nb::object log = orv::global(ORV_STR("system_log"));
    orv::getattr(log.ptr(), ORV_STR("warn"))("real_factor_load_fail", nb::arg("extra") = extra);
  }
}

// A zero where a ratio divides: the local dividend store writes zero for a part that the
// event does not have, which for a split ratio means one new share for each old one.
PyObject* ratio(PyObject* value, PyObject* one) {
  bool zero = (PyFloat_Check(value) && PyFloat_AS_DOUBLE(value) == 0.0) ||
              (PyLong_Check(value) && PyObject_Not(value) == 1);
  return zero ? one : value;
}

// The previous-close function of a day with an ex-rights event: the eight values of the
// dividend row after its date, in the state.
nb::object ex_rights_close(Call& c) {
  PyObject* values = orv::fn_state(c.fn, 0);
  auto v = [values](Py_ssize_t i) { return PyTuple_GET_ITEM(values, i); };
  nb::object one = pysem::to_int(1), hundred = pysem::to_int(100);
  PyObject *amount = v(0), *dividend_ratio = v(1), *split_ratio = ratio(v(2), one.ptr()), *allotment_price = v(3),
           *allotment_num = v(4), *consideration_cash = v(5), *consideration_num = v(6),
           *share_split_num = ratio(v(7), one.ptr());
  nb::object paid = pysem::sub(pysem::add(pysem::sub(c[0], amount).ptr(),
                                          pysem::mul(allotment_price, allotment_num).ptr()).ptr(),
                               consideration_cash);
  nb::object shares = pysem::add(pysem::add(pysem::add(dividend_ratio, pysem::div(one.ptr(), split_ratio).ptr()).ptr(),
                                            allotment_num).ptr(),
                                 consideration_num);
  nb::object cents = pysem::mul(pysem::div(pysem::div(paid.ptr(), shares.ptr()).ptr(), share_split_num).ptr(),
                                hundred.ptr());
  static PyObject* const round = orv::module_attr(ORV_STR("builtins"), ORV_STR("round")).release().ptr();
  return pysem::div(orv::call(round, cents.ptr()).ptr(), hundred.ptr());
}

nb::object same_close(Call& c) { return orv::borrow(c[0]); }

}  // namespace

// _real_factor(symbol): today's factor as a float, or None.
nb::object qs_real_factor(Call& c) {
  try {
    nb::object day = orv::call_method(now().ptr(), ORV_STR("strftime"), ORV_STR("%Y-%m-%d"));
    nb::object cache = orv::global(ORV_STR("real_factor_cache"));
    if (!pysem::equal(orv::getattr(cache.ptr(), ORV_STR("date")).ptr(), day.ptr())) load_factors(cache.ptr(), day.ptr());
    nb::object key = orv::steal(PyUnicode_FromFormat("%U-%S", day.ptr(), c[0]));
    nb::object factor = orv::call_method(cache.ptr(), ORV_STR("get"), key.ptr());
    return orv::steal(PyNumber_Float(factor.ptr()));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

// _real_pre_field(symbol): the function from the last stored close to today's previous
// close; the identity on a day without an ex-rights event.
nb::object qs_real_pre_field(Call& c) {
  nb::object feed_class = orv::module_attr(ORV_STR("orvana.mod.stock.data.swiftfeed"), ORV_STR("Swiftfeed"));
  nb::object feed = orv::call(feed_class.ptr());
  nb::object timestamp = orv::getattr(pd().ptr(), ORV_STR("Timestamp"));
  nb::object today = pysem::to_int(times::timestamp_ns(now().ptr(), timestamp.ptr(), true));
  nb::object dividends = orv::getattr(feed.ptr(), ORV_STR("_dividends"));
  nb::object rows = orv::call_method(dividends.ptr(), ORV_STR("get_pre_with_symbol"), c[0], today.ptr(), today.ptr());
  Py_ssize_t n = rows.is_none() ? 0 : PyObject_Size(rows.ptr());
  if (n < 0) orv::throw_error();
  if (n == 0)
    return orv::make_function("same_close", "_real_pre_field.<locals>.same_close", {"x"}, same_close, false);
  nb::object first = orv::steal(PySequence_GetItem(rows.ptr(), 0));
  nb::object values = pysem::unpack(first.ptr(), 9);  // the ex-rights date, then the eight used
  nb::object used = orv::steal(PyTuple_GetSlice(values.ptr(), 1, 9));
  return orv::make_function("ex_rights_close", "_real_pre_field.<locals>.ex_rights_close", {"x"}, ex_rights_close,
                            false, nullptr, orv::tuple_of({used}));
}

}  // namespace quoteshim
