// The column store: named datasets of bcolz tables, one table directory per symbol
// under DATA_PATH, each guarded by a lock file beside it ("<symbol>.lock").
//
// `Colshelf(name)` hands out one object per dataset name of the catalogue
// `name_config`; reading takes the table's lock shared, creating, appending and
// deleting take it exclusive.
#include "orvana_native/native.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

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

nb::object mod(PyObject* name) { return orv::global(name); }

// ---- all-or-nothing appends -----------------------------------------------------------
// bcolz appends to a table in place. In every array of the table (the table itself, or
// each column directory of a record table) it rewrites meta/sizes and writes the chunk
// files data/__<k>.blp from the first chunk that is not full (the "leftover" chunk, read
// when the table was opened) onwards. An append killed or failing midway would leave a
// table that no longer opens, or one whose last chunk is lost with its rows.
//
// So, once the table is open, an append first moves every file it may rewrite into the
// undo directory ".append-undo" inside the table directory, and bcolz writes those files
// afresh. Done, the undo directory is dropped; failed, the files the append wrote are
// removed and the old ones put back, which takes no disk space. An append found
// unfinished (its process was killed) is undone the same way the next time the table is
// appended to or attached. The undo directory holds:
//
//   active       from before the first file is moved until the append is done or undone;
//                an undo directory without it is only what a clean-up left behind
//   written      once every file is moved: from then on the chunk files from the first
//                one moved are the append's own
//   root/ (a single-array table) or columns/<name>/ (each column of a record table):
//     first-<n>  empty; n is the number of the first chunk file the append may write
//     sizes      the array's meta/sizes as it was
//     __<k>.blp  its chunk files from n on, as they were

constexpr const char* kUndoDir = ".append-undo";

// A Python path in the file system's encoding.
std::string fs_path(PyObject* path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path, &encoded)) orv::throw_error();
  nb::object held = orv::steal(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// The OSError of a failed system call on `path`, from errno.
[[noreturn]] void os_error(const std::string& path) {
  int code = errno;
  nb::object name = orv::steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  errno = code;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  orv::throw_error();
}

bool exists(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) os_error(path);
  return false;
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) os_error(path);
}

void make_mark(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) os_error(path);
  close(fd);
}

void move(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) os_error(from);
}

void remove_file(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) os_error(path);
}

// The names in directory `dir`; none when it does not exist.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  if (!listing) {
    if (errno == ENOENT) return names;
    os_error(dir);
  }
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(listing);
  return names;
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    os_error(path);
  }
  if (!S_ISDIR(st.st_mode)) return remove_file(path);
  for (const std::string& name : entries(path)) remove_tree(join(path, name));
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) os_error(path);
}

// Runs a clean-up step while another error is on its way: its own failure is dropped.
template <class F>
void quietly(F&& step) {
  try {
    step();
  } catch (nb::python_error&) {
  }
}

std::string chunk_file(const std::string& array, long long k) {
  return join(join(array, "data"), "__" + std::to_string(k) + ".blp");
}

// One array of a table, and where the undo directory keeps its old files.
struct UndoPlace {
  std::string array;  // the array's directory (holding meta/ and data/)
  std::string kept;
  long long first;    // the first chunk file an append may write
};

// The arrays an unfinished append left old files of, as its undo directory lists them.
std::vector<UndoPlace> places_in(const std::string& table, const std::string& undo) {
  std::vector<UndoPlace> places;
  auto add = [&](std::string array, std::string kept) {
    long long first = -1;
    for (const std::string& name : entries(kept))
      if (name.rfind("first-", 0) == 0) first = std::stoll(name.substr(6));
    places.push_back({std::move(array), std::move(kept), first});
  };
  if (exists(join(undo, "root"))) add(table, join(undo, "root"));
  std::string columns = join(undo, "columns");
  for (const std::string& name : entries(columns)) add(join(table, name), join(columns, name));
  return places;
}

// Undoes an unfinished append to the table at `table`, if there is one, and removes
// what is left of its undo directory. Each step can be repeated: killed midway, the
// undoing goes on the next time.
void roll_back(const std::string& table) {
  std::string undo = join(table, kUndoDir);
  if (!exists(undo)) return;
  if (exists(join(undo, "active"))) {
    std::vector<UndoPlace> places = places_in(table, undo);
    if (exists(join(undo, "written"))) {
      for (const UndoPlace& p : places)
        for (long long k = p.first; k >= 0 && exists(chunk_file(p.array, k)); ++k) remove_file(chunk_file(p.array, k));
      remove_file(join(undo, "written"));
    }
    for (const UndoPlace& p : places)
      for (const std::string& name : entries(p.kept)) {
        if (name == "sizes")
          move(join(p.kept, name), join(join(p.array, "meta"), "sizes"));
        else if (name.rfind("__", 0) == 0)
          move(join(p.kept, name), join(join(p.array, "data"), name));
      }
    remove_file(join(undo, "active"));
  }
  remove_tree(undo);
}

// The first chunk file that an append to the open bcolz array `array` may write: the
// one after its full chunks.
long long first_open_chunk(nb::handle array) {
  Py_ssize_t rows = PyObject_Length(array.ptr());
  if (rows < 0) orv::throw_error();
  long long chunklen = PyLong_AsLongLong(orv::getattr(array.ptr(), ORV_STR("chunklen")).ptr());
  if (chunklen == -1 && PyErr_Occurred()) orv::throw_error();
  return chunklen > 0 ? static_cast<long long>(rows) / chunklen : 0;
}

// Moves the files that an append to `table` (open, in directory `dir`) may rewrite into
// the undo directory.
void keep_aside(const std::string& dir, nb::handle table) {
  std::string undo = join(dir, kUndoDir);
  nb::object record_table = orv::getattr(mod(ORV_STR("bcolz")).ptr(), ORV_STR("ctable"));
  bool record = orv::check(PyObject_IsInstance(table.ptr(), record_table.ptr())) != 0;
  std::vector<UndoPlace> places;
  auto add = [&](nb::handle array, std::string kept) {
    std::string root = fs_path(orv::getattr(array.ptr(), ORV_STR("rootdir")).ptr());
    places.push_back({std::move(root), std::move(kept), first_open_chunk(array)});
  };
  if (record) {
    nb::object columns = orv::getattr(table.ptr(), ORV_STR("cols"));
    nb::object names = orv::getattr(table.ptr(), ORV_STR("names"));
    for (nb::handle name : names)
      add(orv::steal(PyObject_GetItem(columns.ptr(), name.ptr())), join(join(undo, "columns"), fs_path(name.ptr())));
  } else {
    add(table, join(undo, "root"));
  }
  try {
    make_dir(undo);
    if (record) make_dir(join(undo, "columns"));
    for (const UndoPlace& p : places) {
      make_dir(p.kept);
      make_mark(join(p.kept, "first-" + std::to_string(p.first)));
    }
  } catch (...) {
    quietly([&] { remove_tree(undo); });
    throw;
  }
  try {
    make_mark(join(undo, "active"));
    for (const UndoPlace& p : places) {
      move(join(join(p.array, "meta"), "sizes"), join(p.kept, "sizes"));
      for (long long k = p.first; exists(chunk_file(p.array, k)); ++k)
        move(chunk_file(p.array, k), join(p.kept, "__" + std::to_string(k) + ".blp"));
    }
    make_mark(join(undo, "written"));
  } catch (...) {
    quietly([&] { roll_back(dir); });
    throw;
  }
}

// The append to the table in `dir` is done: its undo directory goes.
void drop_undo(const std::string& dir) {
  std::string undo = join(dir, kUndoDir);
  try {
    remove_file(join(undo, "active"));
  } catch (...) {
    quietly([&] { roll_back(dir); });
    throw;
  }
  quietly([&] { remove_tree(undo); });
}

// ---- module functions -------------------------------------------------------------------

nb::object make_lock(PyObject* rootdir, PyObject* share) {
  nb::object path = orv::steal(PyNumber_Add(rootdir, ORV_STR(".lock")));
  nb::object file_lock = mod(ORV_STR("FileLock"));
  static PyObject* const kwnames = Py_BuildValue("(s)", "share");
  PyObject* argv[] = {nullptr, path.ptr(), share};
  return orv::steal(PyObject_Vectorcall(file_lock.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// lock(rootdir, share=False)
nb::object lock(Call& c) { return make_lock(c[0], c[1]); }

// attach(rootdir, mode="r", **kwargs). A table that an unfinished append left is
// first brought back under the exclusive lock.
nb::object attach(Call& c) {
  bool unfinished = false;
  auto open_table = [&] {
    nb::object open = orv::getattr(mod(ORV_STR("bcolz")).ptr(), ORV_STR("open"));
    nb::tuple args = nb::make_tuple(orv::borrow(c[0]), orv::borrow(c[1]));
    return orv::steal(PyObject_Call(open.ptr(), args.ptr(), c.varkw.ptr()));
  };
  nb::object table = orv::with_scope(make_lock(c[0], Py_True), [&] {
    unfinished = exists(join(fs_path(c[0]), kUndoDir));
    return unfinished ? nb::none() : open_table();
  });
  if (!unfinished) return table;
  orv::with_scope(make_lock(c[0], Py_False), [&] {
    roll_back(fs_path(c[0]));
    return nb::none();
  });
  return orv::with_scope(make_lock(c[0], Py_True), open_table);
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
    std::string dir = fs_path(rootdir.ptr());
    roll_back(dir);  // what an append that was killed left
    nb::object open = orv::getattr(mod(ORV_STR("bcolz")).ptr(), ORV_STR("open"));
    nb::object table = open(nb::arg("rootdir") = rootdir, nb::arg("mode") = "a");
    keep_aside(dir, table);
    try {
      orv::call_method(table.ptr(), ORV_STR("append"), c[1]);
      orv::call_method(table.ptr(), ORV_STR("flush"));
    } catch (...) {
      quietly([&] { roll_back(dir); });
      throw;
    }
    drop_undo(dir);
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
