// The column store: named datasets of bcolz tables, one table directory per symbol
// under DATA_PATH, each guarded by a lock file beside it ("<symbol>.lock").
//
// `Colshelf(name)` hands out one object per dataset name of the catalogue
// `name_config`; reading takes the table's lock shared, creating, appending and
// deleting take it exclusive.
#include "orvana_native/native.h"

#include <initializer_list>

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// ---- the catalogue ------------------------------------------------------------------------

using Names = std::initializer_list<const char*>;

const Names kStockDaily = {"trade_date", "open",          "high",     "low",    "close",     "volume",
                           "is_paused",  "high_limit",    "low_limit", "quote_rate", "turnover_rate", "amp_rate",
                           "factor",     "avg_price",     "prev_close", "turnover", "is_st"};
const Names kStockMinute = {"trade_date", "open",     "high",          "low",    "close",
                            "volume",     "turnover", "turnover_rate", "factor", "is_paused"};
const Names kFundDaily = {"trade_date", "open",       "high",      "low",        "close",         "volume",
                          "is_paused",  "high_limit", "low_limit", "quote_rate", "turnover_rate", "amp_rate",
                          "factor",     "avg_price",  "prev_close", "turnover"};
const Names kFuturesDaily = {"trade_date",     "open",           "high",           "low",
                             "close",          "high_limit",     "low_limit",      "volume",
                             "turnover",       "change",         "change1",        "quote_rate",
                             "open_interest",  "avg_price",      "settle",         "prev_settle",
                             "pos_change",     "amp_rate",       "prev_close",     "main_contract",
                             "buy_margin",     "sell_margin",    "flat_fee",       "float_fee",
                             "float_today",    "d1_buy_margin",  "d1_sell_margin", "d2_buy_margin",
                             "d2_sell_margin", "d3_buy_margin",  "d3_sell_margin"};
const Names kFuturesMinute = {"trade_date", "open",     "high",     "low",     "close",   "volume",
                              "turnover",   "out_size", "in_size",  "deal_cnt", "open_interest"};
const Names kRepo = {"trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close",
                     "turnover"};
const Names kOptionDaily = {"date",   "prev_settle", "open",       "high",     "low",   "close",
                            "settle", "prev_close",  "change",     "change1",  "quote_rate", "volume",
                            "turnover", "delta",     "implied_volatility", "exercise_amount"};
const Names kOptionMinute = {"trade_date", "prev_close", "open",  "high",   "low",        "close",
                             "avg_price",  "quote_rate", "quote", "volume", "volume_num", "turnover"};
const Names kMetalDaily = {"trade_date", "open",   "high",     "low",    "close",
                           "weighted_avg_price", "volume", "turnover", "change", "change_rate"};
const Names kMetalMinute = {"trade_date", "open", "high", "low", "close", "volume", "turnover"};
const Names kForex = {"trade_date", "open", "high", "low", "close"};
const Names kFundNetValue = {"date", "unit_net_value", "acc_net_value", "pre_net_value", "fund_unit_income",
                             "seven_day_annual_rate_return", "size"};
const Names kFundOtaFee = {"date",          "fee_type_code",  "fee_mode_code",      "exchange_code",
                           "fee_order",     "value_downlimit", "value_uplimit",     "holding_down_limit",
                           "holding_up_limit", "fee_rate",     "fee_per"};
const Names kFundOtaQuota = {"date",          "quota_obj",         "quota_type",  "sale_organ",      "first_low_amount",
                             "append_low_amount", "include_fee",   "first_low_share", "is_latest", "append_low_share",
                             "high_amount",   "high_share",        "exchange"};
const Names kFundOtaStatus = {"date", "trade_type", "status_type", "charge_mode", "money"};
const Names kSymbols = {"date", "stock_symbols"};
const Names kSymbolIndustry = {"date",           "industryid1",    "industryid2",    "industryid3",
                               "s_industryid1",  "s_industryid2",  "s_industryid3",  "c_industryid",
                               "c_industryid2",  "ci_industryid1", "ci_industryid2", "ci_industryid3",
                               "gi_industryid1", "gi_industryid2", "gi_industryid3", "gi_industryid4"};
const Names kIndexWeight = {"date", "symbol_weight"};
const Names kMtss = {"date",           "fin_value",        "fin_buy_value", "fin_refund_value", "sec_value",
                     "sec_sell_value", "sec_refund_value", "fin_sec_value", "fin_margin",       "cost"};
const Names kMoneyFlow = {"date",       "act_buy_xl", "pas_buy_xl",  "act_buy_l",  "pas_buy_l",  "act_buy_m",
                          "pas_buy_m",  "act_sell_xl", "pas_sell_xl", "act_sell_l", "pas_sell_l", "act_sell_m",
                          "pas_sell_m", "buy_l",       "sell_l",      "dde_l",      "net_flow_rate", "l_net_value"};
const Names kTick = {"trade_date", "prev_close", "open",      "high",      "low",       "current",   "volume",
                     "amount",     "cjcs",       "b1_p",      "b1_v",      "b2_p",      "b2_v",      "b3_p",
                     "b3_v",       "b4_p",       "b4_v",      "b5_p",      "b5_v",      "a1_p",      "a1_v",
                     "a2_p",       "a2_v",       "a3_p",      "a3_v",      "a4_p",      "a4_v",      "a5_p",
                     "a5_v",       "b6_p",       "b6_v",      "b7_p",      "b7_v",      "b8_p",      "b8_v",
                     "b9_p",       "b9_v",       "b10_p",     "b10_v",     "a6_p",      "a6_v",      "a7_p",
                     "a7_v",       "a8_p",       "a8_v",      "a9_p",      "a9_v",      "a10_p",     "a10_v",
                     "total_bid",  "average_bid", "total_ask", "average_ask"};

nb::list name_list(const Names& names) {
  nb::list out;
  for (const char* n : names) out.append(nb::str(n));
  return out;
}

// (date float, then one text column of `width` per further name)
nb::list record_dtype(const Names& names, const char* width, const char* second_name = nullptr) {
  nb::list out;
  bool first = true;
  for (const char* n : names) {
    if (first) {
      out.append(nb::make_tuple("date", "float"));
      first = false;
    } else {
      out.append(nb::make_tuple(second_name ? second_name : n, width));
    }
  }
  return out;
}

nb::dict entry(const Names& fields, const char* index = nullptr, nb::object dtype = nb::object()) {
  nb::dict e;
  if (dtype) e["dtype"] = dtype;
  if (index) e["index"] = index;
  e["fields"] = name_list(fields);
  return e;
}

nb::dict catalogue() {
  nb::dict c;
  c["daily"] = entry(kStockDaily);
  c["minute"] = entry(kStockMinute);
  c["daily_fund"] = entry(kFundDaily);
  c["daily_futures"] = entry(kFuturesDaily);
  c["minute_futures"] = entry(kFuturesMinute);
  c["daily_repo"] = entry(kRepo);
  c["minute_repo"] = entry(kRepo);
  c["daily_option"] = entry(kOptionDaily, "date");
  c["minute_option"] = entry(kOptionMinute);
  c["daily_metal"] = entry(kMetalDaily);
  c["minute_metal"] = entry(kMetalMinute);
  c["daily_forex"] = entry(kForex);
  c["minute_forex"] = entry(kForex);
  c["fund_net_value"] = entry(kFundNetValue, "date");
  c["fund_ota_fee"] = entry(kFundOtaFee, "date");
  c["fund_ota_quota"] = entry(kFundOtaQuota, "date");
  c["fund_ota_status"] = entry(kFundOtaStatus, "date");
  c["index_stocks"] = entry(kSymbols, "date", record_dtype(kSymbols, "<U70000"));
  c["symbol_industry"] = entry(kSymbolIndustry, "date", record_dtype(kSymbolIndustry, "<U21"));
  c["concept_stocks"] = entry(kSymbols, "date", record_dtype(kSymbols, "<U20000"));
  c["industry_stocks"] = entry(kSymbols, "date", record_dtype(kSymbols, "<U6000"));
  // The record type names the second column "stock_symbols", as the stored tables do.
  c["index_weight"] = entry(kIndexWeight, "date", record_dtype(kIndexWeight, "<U65000", "stock_symbols"));
  c["mtss"] = entry(kMtss, "date");
  c["money_flow"] = entry(kMoneyFlow, "date");
  c["tick"] = entry(kTick);
  return c;
}

// ---- module functions -------------------------------------------------------------------

nb::object mod(PyObject* name) { return orv::global(name); }

nb::object make_lock(PyObject* rootdir, PyObject* share) {
  nb::object path = orv::steal(PyNumber_Add(rootdir, ORV_STR(".lock")));
  nb::object file_lock = mod(ORV_STR("FileLock"));
  static PyObject* const kwnames = Py_BuildValue("(s)", "share");
  PyObject* argv[] = {nullptr, path.ptr(), share};
  return orv::steal(PyObject_Vectorcall(file_lock.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// lock(rootdir, share=False)
nb::object lock(Call& c) { return make_lock(c[0], c[1]); }

// attach(rootdir, mode="r", **kwargs)
nb::object attach(Call& c) {
  nb::object held = make_lock(c[0], Py_True);
  return orv::with_scope(held, [&] {
    nb::object open = orv::getattr(mod(ORV_STR("bcolz")).ptr(), ORV_STR("open"));
    nb::tuple args = nb::make_tuple(orv::borrow(c[0]), orv::borrow(c[1]));
    return orv::steal(PyObject_Call(open.ptr(), args.ptr(), c.varkw.ptr()));
  });
}

// ---- Colshelf --------------------------------------------------------------------------

// Colshelf.__new__(cls, name)
nb::object shelf_new(Call& c) {
  PyObject* cls = c[0];
  PyObject* name = c[1];
  nb::object instances = orv::getattr(cls, ORV_STR("_instance"));
  PyObject* known = PyObject_GetItem(instances.ptr(), name);
  if (known) return orv::steal(known);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) orv::throw_error();
  PyErr_Clear();
  nb::object base_new = orv::getattr(orv::super(c.cls, cls).ptr(), ORV_STR("__new__"));
  nb::object bare = orv::call(base_new.ptr(), cls);
  nb::object made = orv::call_method(bare.ptr(), ORV_STR("_init"), name);
  orv::check(PyObject_SetItem(instances.ptr(), name, made.ptr()));
  return orv::steal(PyObject_GetItem(instances.ptr(), name));
}

[[noreturn]] void not_supported(PyObject* name) {
  nb::object message = orv::steal(PyUnicode_Format(nb::str("name (%s) is not support.").ptr(),
                                                   nb::make_tuple(orv::borrow(name)).ptr()));
  PyErr_SetObject(PyExc_KeyError, message.ptr());
  orv::throw_error();
}

// item[key], with a missing key reported as the unsupported dataset `name`
nb::object catalogue_item(PyObject* item, PyObject* key, PyObject* name) {
  PyObject* value = PyObject_GetItem(item, key);
  if (value) return orv::steal(value);
  if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    not_supported(name);
  }
  orv::throw_error();
}

void set(PyObject* self, PyObject* name, nb::handle value) { orv::check(PyObject_SetAttr(self, name, value.ptr())); }

// Colshelf._init(self, name)
nb::object shelf_init(Call& c) {
  PyObject* self = c.self;
  PyObject* name = c[0];
  nb::object config = orv::getattr(self, ORV_STR("name_config"));
  nb::object item = catalogue_item(config.ptr(), name, name);
  set(self, ORV_STR("name"), orv::borrow(name));
  nb::object root = orv::getattr(self, ORV_STR("CACHE_PATH"));
  set(self, ORV_STR("path"), mod(ORV_STR("os")).attr("path").attr("join")(root, orv::borrow(name)));
  nb::object fields = catalogue_item(item.ptr(), ORV_STR("fields"), name);
  set(self, ORV_STR("fields"), fields);
  nb::object index = orv::call_method(item.ptr(), ORV_STR("get"), ORV_STR("index"), ORV_STR("trade_date"));
  set(self, ORV_STR("index"), index);
  set(self, ORV_STR("index_col"), orv::call_method(fields.ptr(), ORV_STR("index"), index.ptr()));
  nb::object declared = orv::call_method(item.ptr(), ORV_STR("get"), ORV_STR("dtype"));
  set(self, ORV_STR("dtype"), orv::call(orv::getattr(mod(ORV_STR("np")).ptr(), ORV_STR("dtype")).ptr(), declared.ptr()));
  set(self, ORV_STR("single"), nb::bool_(!PyList_Check(declared.ptr())));
  return orv::borrow(self);
}

// A symbol names one entry directly inside the dataset directory, nothing else.
void check_symbol(PyObject* symbol) {
  bool bad = !pysem::truthy(symbol);
  if (!bad && PyUnicode_Check(symbol)) {
    nb::object os = mod(ORV_STR("os"));
    nb::str text = nb::borrow<nb::str>(symbol);
    nb::object altsep = os.attr("altsep");
    bad = text.equal(nb::str(".")) || text.equal(nb::str("..")) || nb::cast<bool>(os.attr("path").attr("isabs")(text)) ||
          orv::check(PySequence_Contains(text.ptr(), os.attr("sep").ptr())) ||
          (!altsep.is_none() && orv::check(PySequence_Contains(text.ptr(), altsep.ptr())));
  }
  if (bad) {
    nb::object message = orv::steal(PyUnicode_FromFormat("invalid symbol %R: a symbol names one table", symbol));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    orv::throw_error();
  }
}

nb::object table_dir(PyObject* self, PyObject* symbol) {
  check_symbol(symbol);
  nb::object path = orv::getattr(self, ORV_STR("path"));
  return mod(ORV_STR("os")).attr("path").attr("join")(path, orv::borrow(symbol));
}

// Colshelf.shm_path(self, symbol)
nb::object shelf_shm_path(Call& c) { return table_dir(c.self, c[0]); }

// The table directory of `symbol`, through the object's own shm_path.
nb::object shm_path(PyObject* self, PyObject* symbol) { return orv::call_method(self, ORV_STR("shm_path"), symbol); }

// Colshelf.attach(self, symbol, mode="r")
nb::object shelf_attach(Call& c) {
  nb::object rootdir = shm_path(c.self, c[0]);
  return orv::call(mod(ORV_STR("attach")).ptr(), rootdir.ptr(), c[1]);
}

// Colshelf.create(self, symbol, data)
nb::object shelf_create(Call& c) {
  PyObject* self = c.self;
  nb::object rootdir = shm_path(self, c[0]);
  bool single = pysem::truthy(orv::getattr(self, ORV_STR("single")).ptr());
  // A dataset's first table makes its directory.
  mod(ORV_STR("os")).attr("makedirs")(orv::getattr(self, ORV_STR("path")), nb::arg("exist_ok") = true);
  nb::object held = orv::call(mod(ORV_STR("lock")).ptr(), rootdir.ptr(), Py_False);
  return orv::with_scope(held, [&] {
    nb::object bcolz = mod(ORV_STR("bcolz"));
    nb::object kind = orv::getattr(bcolz.ptr(), single ? ORV_STR("carray") : ORV_STR("ctable"));
    static PyObject* const kwnames = Py_BuildValue("(s)", "rootdir");
    PyObject* argv[] = {nullptr, c[1], rootdir.ptr()};
    return orv::steal(PyObject_Vectorcall(kind.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  });
}

// Colshelf.append(self, symbol, data)
nb::object shelf_append(Call& c) {
  nb::object rootdir = shm_path(c.self, c[0]);
  nb::object held = orv::call(mod(ORV_STR("lock")).ptr(), rootdir.ptr(), Py_False);
  return orv::with_scope(held, [&] {
    nb::object open = orv::getattr(mod(ORV_STR("bcolz")).ptr(), ORV_STR("open"));
    nb::object table = open(nb::arg("rootdir") = rootdir, nb::arg("mode") = "a");
    orv::call_method(table.ptr(), ORV_STR("append"), c[1]);
    orv::call_method(table.ptr(), ORV_STR("flush"));
    return table;
  });
}

// Colshelf.delete(self, symbol, force=False)
nb::object shelf_delete(Call& c) {
  nb::object rootdir = shm_path(c.self, c[0]);
  bool force = pysem::truthy(c[1]);
  nb::object held = orv::call(mod(ORV_STR("lock")).ptr(), rootdir.ptr(), Py_False);
  return orv::with_scope(held, [&]() -> nb::object {
    nb::object os = mod(ORV_STR("os"));
    if (force) {
      nb::object exists = os.attr("path").attr("exists")(rootdir);
      if (!pysem::truthy(exists.ptr())) return exists;
    }
    mod(ORV_STR("shutil")).attr("rmtree")(rootdir);
    return nb::none();
  });
}

// Colshelf.list(self): the symbols of the dataset, one per table directory.
nb::object shelf_list(Call& c) {
  nb::object os = mod(ORV_STR("os"));
  nb::object path = orv::getattr(c.self, ORV_STR("path"));
  nb::list names = nb::borrow<nb::list>(os.attr("listdir")(path));
  nb::object isdir = os.attr("path").attr("isdir");
  nb::object join = os.attr("path").attr("join");
  nb::list tables;
  for (nb::handle name : names)
    if (nb::cast<bool>(isdir(join(path, name)))) tables.append(name);
  return tables;
}

}  // namespace

ORVANA_MODULE(colshelf, m) {
  m.attr("os") = nb::module_::import_("os");
  m.attr("shutil") = nb::module_::import_("shutil");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("bcolz") = nb::module_::import_("bcolz");
  m.attr("FileLock") = nb::module_::import_("orvana.mod.quillon.utils.filelock").attr("FileLock");
  m.attr("DATA_PATH") = nb::module_::import_("orvana.mod.quillon.setting").attr("DATA_PATH");

  orv::def_function<lock>(m, "lock", {"rootdir", orv::arg("share") = Py_False});
  orv::def_function<attach>(m, "attach", {"rootdir", orv::arg("mode") = nb::str("r"), orv::varkw("kwargs")});

  orv::ClassBuilder(m, "Colshelf", {nb::module_::import_("builtins").attr("object")})
      .attr("_instance", nb::dict())
      .attr("CACHE_PATH", m.attr("DATA_PATH"))
      .attr("name_config", catalogue())
      .slots({"name", "path", "dtype", "index", "fields", "index_col", "single"})
      .staticmethod<shelf_new>("__new__", {"cls", "name"})
      .method<shelf_init>("_init", {"name"})
      .method<shelf_shm_path>("shm_path", {"symbol"})
      .method<shelf_attach>("attach", {"symbol", orv::arg("mode") = nb::str("r")})
      .method<shelf_create>("create", {"symbol", "data"})
      .method<shelf_append>("append", {"symbol", "data"})
      .method<shelf_delete>("delete", {"symbol", orv::arg("force") = Py_False})
      .method<shelf_list>("list", {})
      .finish();
}
