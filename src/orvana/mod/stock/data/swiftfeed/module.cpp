// The historical data source of the stock side: one `Swiftfeed` per process, over the
// local stores below INFO_PATH.
//
// The first construction opens every store once (`_init`) and keeps the object as the
// class attribute `_instance`; every later construction answers that object.
#include "swiftfeed.h"

namespace swiftfeed {

// ---- small shared helpers -------------------------------------------------------------------

nb::object timestamp_class() { return orv::getattr(pd().ptr(), ORV_STR("Timestamp")); }

namespace {
// slice(start, stop) of two small integers (None for a missing one), made once and kept.
PyObject* kept_slice(PyObject* start, PyObject* stop) {
  // PySlice_New takes references of its own and reads a null pointer as None, so the two passed in
  // are dropped here. Callers hand over fresh integers and must not use them afterwards.
  PyObject* made = PySlice_New(start, stop, nullptr);
  Py_XDECREF(start);
  Py_XDECREF(stop);
  return made;
}
}  // namespace

// An exact dict is read directly, without a method call. A dict subclass or another mapping may
// define its own `get`, so it is asked through that method. A missing key gives None on the direct
// path, just as dict.get does.
nb::object mapping_get(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    // A null value has two meanings: the key is absent, or the lookup itself failed, for example
    // on an unhashable key. Only the pending error tells them apart, and it must be raised rather
    // than turned into None.
    if (!value && PyErr_Occurred()) orv::throw_error();
    return orv::borrow(value ? value : Py_None);
  }
  return orv::call_method(mapping, ORV_STR("get"), key);
}

// The last character of a frequency, as the slice [-1:] gives it: "15m" gives "m", and "d" gives
// "d". Anything that is not an exact str takes the slice path at the end, so its own slicing rules
// apply.
nb::object unit_letter(PyObject* frequency) {
  if (PyUnicode_CheckExact(frequency)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(frequency);
    // Without this test an empty string would be read at index -1. Handing it back unchanged
    // matches Python, where ""[-1:] is "" and raises nothing.
    if (n == 0) return orv::borrow(frequency);
    switch (PyUnicode_READ_CHAR(frequency, n - 1)) {  // the common letters, interned
      case 'd':
        return orv::borrow(ORV_STR("d"));
      case 'm':
        return orv::borrow(ORV_STR("m"));
      case 'k':
        return orv::borrow(ORV_STR("k"));
      default:
        return orv::steal(PyUnicode_Substring(frequency, n - 1, n));
    }
  }
  // The slice is built on the first call that gets this far and lives as long as the process. A
  // later call pays only for the item lookup.
  static PyObject* const last = kept_slice(PyLong_FromLong(-1), nullptr);  // [-1:]
  return orv::steal(PyObject_GetItem(frequency, last));
}

// The number in front of the unit letter: "5m" gives 5 and "15d" gives 15. The unit letter itself
// is not checked here; unit_letter reads it separately.
nb::object step_of(PyObject* frequency) {
  // "1m", "5m", "15d": digits and the unit letter, read here; anything else as int() reads it
  if (PyUnicode_CheckExact(frequency) && PyUnicode_IS_ASCII(frequency)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(frequency);
    const char* text = reinterpret_cast<const char*>(PyUnicode_DATA(frequency));
    long step = 0;
    Py_ssize_t i = 0;
    // The loop stops before the last character and after at most nine digits, so step stays at or
    // below 999,999,999 and fits a 32-bit long. For "15d", n is 3: step becomes 1, then 15, and i
    // ends at 2.
    for (; i + 1 < n && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i) step = step * 10 + (text[i] - '0');
    // The quick answer counts only if at least one digit was read and just the last character is
    // left. "15d" passes with i + 1 == 3. "m" (i is 0), "-5m" and a number of ten digits do not,
    // and go on to the general conversion.
    if (i > 0 && i + 1 == n) return orv::steal(PyLong_FromLong(step));
  }
  static PyObject* const head = kept_slice(nullptr, PyLong_FromLong(-1));  // [:-1]
  nb::object text = orv::steal(PyObject_GetItem(frequency, head));
  // This is int(text) in base 10, so signs, surrounding spaces and underscores are accepted as
  // Python accepts them. A bare "m" leaves an empty text, which raises ValueError.
  if (PyUnicode_Check(text.ptr())) return orv::steal(PyLong_FromUnicodeObject(text.ptr(), 10));
  return orv::steal(PyNumber_Long(text.ptr()));
}

nb::object nan() { return orv::steal(PyFloat_FromDouble(Py_NAN)); }


// ---- the time normalisers -------------------------------------------------------------------

nb::object normalise_day(Call& c) {
  // The final true asks for the midnight of the day, so 14:30 and 09:31 on one date give the same
  // number. normalise_time passes false and keeps the time of day.
  return orv::steal(PyLong_FromLongLong(times::timestamp_ns(c[0], timestamp_class().ptr(), true)));
}
nb::object normalise_time(Call& c) {
  return orv::steal(PyLong_FromLongLong(times::timestamp_ns(c[0], timestamp_class().ptr(), false)));
}

nb::object day_normaliser() {
  // The function object is made once and its reference released into the static, so it is never
  // freed. Each call returns a new reference to that same object.
  static PyObject* fn = orv::make_function("normalize_day", "Swiftfeed._init.<locals>.normalize_day", {"dt"},
                                           normalise_day, false, "The midnight of `dt`'s day, in nanoseconds.")
                            .release()
                            .ptr();
  return orv::borrow(fn);
}

nb::object time_normaliser() {
  // Built and kept like the day normaliser. _init stores this one object under both "m" and "t".
  static PyObject* fn = orv::make_function("normalize_time", "Swiftfeed._init.<locals>.normalize_time", {"dt"},
                                           normalise_time, false, "`dt` itself, in nanoseconds.")
                            .release()
                            .ptr();
  return orv::borrow(fn);
}

// ---- construction ---------------------------------------------------------------------------

// Swiftfeed.__new__(cls, *args, **kwargs)
nb::object sf_new(Call& c) {
  PyObject* cls = c[0];
  // The attribute read also searches the base classes, so a subclass finds an instance already
  // kept on Swiftfeed. When one is found, the arguments of this construction are not looked at:
  // the path given first stays in force.
  PyObject* instance = PyObject_GetAttr(cls, ORV_STR("_instance"));
  if (instance) return orv::steal(instance);
  PyErr_Clear();  // any failure of the read counts as "no instance yet"

  // The base __new__ receives the class alone. The caller's arguments are meant for _init and are
  // passed on only there.
  nb::object base_new = orv::getattr(orv::super(c.cls, cls).ptr(), ORV_STR("__new__"));
  nb::object bare = orv::call(base_new.ptr(), cls);
  // _init is looked up on the new object, so a subclass can supply its own. Whatever it returns
  // becomes the instance, which is why an _init has to return self.
  nb::object init = orv::getattr(bare.ptr(), ORV_STR("_init"));
  nb::object made = orv::steal(PyObject_Call(init.ptr(), c.varargs.ptr(), c.varkw.ptr()));
  // The instance is stored only after _init has succeeded. If opening a store raises, no
  // `_instance` is set and the next construction starts again from the beginning.
  orv::check(PyObject_SetAttr(cls, ORV_STR("_instance"), made.ptr()));
  return orv::getattr(cls, ORV_STR("_instance"));
}

// Swiftfeed.__init__(self, *args, **kwargs): the object is complete once __new__ ends.
nb::object sf_init_noop(Call&) { return nb::none(); }

namespace {

void set(PyObject* self, PyObject* name, const nb::object& value) {
  orv::check(PyObject_SetAttr(self, name, value.ptr()));
}

// `path` names a directory below INFO_PATH: no absolute path, no ".." step out of it.
void check_store_dir(PyObject* path) {
  nb::object os = orv::global(ORV_STR("os"));
  // fspath turns a path object into its text and raises TypeError for a value that is no path at
  // all.
  nb::object text = os.attr("fspath")(orv::borrow(path));
  if (!PyUnicode_Check(text.ptr())) return;  // the path join reports other kinds
  bool bad = nb::cast<bool>(os.attr("path").attr("isabs")(text));
  if (!bad) {
    // Both separators split the text, whatever the platform. "a/../b" gives the parts "a", "..",
    // "b" and is refused, while "a..b" is one part and passes, because whole parts are compared.
    nb::object parts = orv::global(ORV_STR("re")).attr("split")(nb::str(R"([\\/])"), text);
    bad = orv::check(PySequence_Contains(parts.ptr(), nb::str("..").ptr())) != 0;
  }
  if (bad) {
    nb::object message = orv::steal(PyUnicode_FromFormat(
        "path must name a directory below INFO_PATH (no absolute path, no '..'), got %R", path));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    orv::throw_error();
  }
}

// One bar store to open. The key joins an instrument type and a unit letter with an underscore,
// and the class is held by name because the module's globals are filled only when the module is
// loaded.
struct BarEntry {
  const char* key;
  const char* store_class;  // module global
  const char* dataset;
};

// Each row gets a store object of its own, even where two rows name the same dataset, as stock_m
// and fund_m do with "minute". The keys are shared by `_frequncy_bars` and `_frequncy_loader`, so
// a new row here adds an entry to both.
constexpr BarEntry kBarCatalogue[] = {
    {"stock_d", "StockBarDataStore", "daily"},           {"stock_m", "StockBarDataStore", "minute"},
    {"stock_k", "StockTickDataStore", "tick"},           {"futures_d", "StockBarDataStore", "daily_futures"},
    {"futures_m", "StockBarDataStore", "minute_futures"}, {"fund_d", "StockBarDataStore", "daily_fund"},
    {"fund_m", "StockBarDataStore", "minute"},           {"repo_d", "StockBarDataStore", "daily_repo"},
    {"repo_m", "StockBarDataStore", "minute_repo"},      {"option_d", "StockBarDataStore", "daily_option"},
    {"option_m", "StockBarDataStore", "minute_option"},
};

// Each name serves twice: as the key in `_extra_reader` and as the argument its store is opened
// with.
constexpr const char* kExtraCatalogue[] = {"index_stocks",   "symbol_industry", "concept_stocks", "industry_stocks",
                                           "index_weight",   "mtss",            "money_flow",     "fund_net_value"};

}  // namespace

// Swiftfeed._init(self, path="stock"): opens the stores below INFO_PATH/<path>.
nb::object sf_init(Call& c) {
  PyObject* self = c.self;
  PyObject* path = c[0];
  // This check must stay ahead of the join and the makedirs below. os.path.join drops INFO_PATH
  // when the second part is absolute, and the directory would then be created elsewhere.
  check_store_dir(path);
  nb::object os = orv::global(ORV_STR("os"));
  nb::object join = os.attr("path").attr("join");
  nb::object info_path = orv::getattr(orv::global(ORV_STR("setting")).ptr(), ORV_STR("INFO_PATH"));
  // `_path` is set before any store is opened because the instrument table is found through it:
  // sf_instruments joins it with "instruments.pk".
  nb::object root = join(info_path, orv::borrow(path));
  set(self, ORV_STR("_path"), root);
  // A missing directory is created together with its missing parents, so the stores that follow
  // are given a root that exists.
  if (!nb::cast<bool>(os.attr("path").attr("exists")(root))) os.attr("makedirs")(root);

  nb::object dates_file = join(root, nb::str("trading_dates.bcolz"));
  set(self, ORV_STR("_trading_dates"),
      orv::call(orv::global(ORV_STR("TradingDatesStore")).ptr(), dates_file.ptr(), path));

  nb::dict bars;
  for (const BarEntry& e : kBarCatalogue) {
    nb::object view = orv::getattr(self, ORV_STR("_instruments_dict"));  // a view of its own per store
    // The class is looked up by its global name at construction time, so a name rebound in the
    // module before the first construction takes effect here.
    nb::object store_class = orv::global(e.store_class);
    bars[nb::str(e.key)] = orv::call(store_class.ptr(), nb::str(e.dataset).ptr(), view.ptr());
  }
  set(self, ORV_STR("_frequncy_bars"), bars);

  nb::dict normalisers;
  // Day bars are keyed by midnight, so a time within the day has to be cut back to find them.
  // Minute keys need the time of day kept.
  normalisers["d"] = day_normaliser();
  normalisers["m"] = time_normaliser();
  normalisers["t"] = time_normaliser();
  set(self, ORV_STR("_frequncy_dt_normal"), normalisers);

  set(self, ORV_STR("_dividends"), orv::call(orv::global(ORV_STR("DividendStore")).ptr()));

  nb::dict loaders;
  // `_dividends` has to be set before this read. All loaders share this one DividendStore, which
  // is also the one that get_dividend and get_split ask.
  nb::object dividends = orv::getattr(self, ORV_STR("_dividends"));
  nb::object history_loader = orv::global(ORV_STR("HistoryLoader"));
  // A loader wraps the very store object held in `bars` under the same key, so direct reads and
  // history reads go through one store and nothing is opened twice.
  for (auto item : bars) loaders[item.first] = orv::call(history_loader.ptr(), item.second.ptr(), dividends.ptr());
  set(self, ORV_STR("_frequncy_loader"), loaders);

  nb::dict extras;
  nb::object extra_store = orv::global(ORV_STR("ExtraDataStore"));
  for (const char* name : kExtraCatalogue) extras[nb::str(name)] = orv::call(extra_store.ptr(), nb::str(name).ptr());
  set(self, ORV_STR("_extra_reader"), extras);
  // sf_new keeps this return value as `_instance`, so returning anything else would replace the
  // data source.
  return orv::borrow(self);
}

}  // namespace swiftfeed

// ---- the module ---------------------------------------------------------------------------------

ORVANA_MODULE(swiftfeed, m) {
  using namespace swiftfeed;
  auto import = [](const char* name) { return nb::module_::import_(name); };
  // The names set on the module from here on are the globals that orv::global looks up while the
  // methods run. Removing or renaming one breaks its users at the call, not at load.
  m.attr("os") = import("os");
  m.attr("re") = import("re");
  m.attr("pd") = import("pandas");
  m.attr("np") = import("numpy");
  nb::module_ datetime = import("datetime");
  // `datetime` is the module, not the class: found_day takes the class from it with one more
  // attribute read. `date` and `timedelta` are the classes themselves.
  m.attr("datetime") = datetime;
  m.attr("date") = datetime.attr("date");
  m.attr("timedelta") = datetime.attr("timedelta");
  // The settings module is kept rather than the value of INFO_PATH, so the path is read when the
  // first Swiftfeed is constructed, not when this module is imported.
  m.attr("setting") = import("orvana.mod.quillon.setting");
  m.attr("BaseDataSource") = import("qlcore.data.base_data_source").attr("BaseDataSource");
  m.attr("InstrumentStore") = import("orvana.mod.quillon.data.instrument_store").attr("InstrumentStore");
  m.attr("TradingDatesStore") = import("orvana.mod.quillon.data.trading_dates_store").attr("TradingDatesStore");
  nb::module_ decokit = import("orvana.mod.quillon.utils.decokit");
  m.attr("lazy_property") = decokit.attr("lazy_property");
  m.attr("ttllazyval") = decokit.attr("ttllazyval");
  m.attr("activedictval") = decokit.attr("activedictval");
  m.attr("ensure_divider_fdx") = import("orvana.mod.quillon.data._dayshim").attr("ensure_divider_fdx");
  m.attr("HistoryLoader") = import("orvana.mod.stock.data.history_loader").attr("HistoryLoader");
  m.attr("DividendStore") = import("orvana.mod.stock.data.dividend_store").attr("DividendStore");
  nb::module_ model = import("orvana.mod.stock.model");
  for (const char* name : {"Instrument", "INSTRUMENT_TYPE", "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
    m.attr(name) = model.attr(name);
  nb::module_ bar_stores = import("orvana.mod.stock.data.stock_bar_data_store");
  // The global names differ from the class names they stand for. kBarCatalogue uses the names on
  // the left, so another storage class can be put in here without touching the catalogue.
  m.attr("StockBarDataStore") = bar_stores.attr("StockBarBcolzStore");
  m.attr("StockTickDataStore") = bar_stores.attr("StockTickBcolzStore");
  m.attr("ExtraDataStore") = import("orvana.mod.quillon.data.extra_bcolz_store").attr("ExtraBcolzStore");

  const nb::object none = nb::none();
  // A lifetime in seconds: 8 * 3600 = 28800.
  const nb::object eight_hours = nb::int_(28800);
  // ttllazyval is called with a lifetime to make a decorator, while lazy_property and
  // activedictval are passed to the builder as they are.
  nb::object ttl = m.attr("ttllazyval");
  nb::object lazy = m.attr("lazy_property");
  nb::object active = m.attr("activedictval");

  // The order of the argument names fixes the indexes the functions read: in
  // get_trading_minutes_for, c[0] is instrument, c[1] trading_dt and c[2] fill_miss, with self
  // apart in c.self. Methods also call each other by these Python names, as get_pre_close_price
  // calls get_pre_trade_date, so a subclass can override a step and a rename must be made in both
  // places.
  nb::object cls =
      orv::ClassBuilder(m, "Swiftfeed", {m.attr("BaseDataSource")})
          .staticmethod<sf_new>("__new__", {"cls", orv::varargs("args"), orv::varkw("kwargs")})
          .method<sf_init_noop>("__init__", {orv::varargs("args"), orv::varkw("kwargs")})
          .method<sf_init>("_init", {orv::arg("path") = nb::str("stock")})
          .decorated("_instruments", {}, sf_instruments, ttl(eight_hours))
          .decorated("instrument_dict", {}, sf_instrument_dict, ttl(eight_hours))
          .decorated("_instruments_dict", {}, sf_instruments_dict, active)
          .method<sf_get_de_list_date>("_get_de_list_date", {"trading_date"})
          .method<sf_convert_int>("_convert_int", {"target_dict", "target_mapping"})
          .method<sf_convert_percentage>("_convert_percentage", {"target_dict", "target_mapping"})
          .decorated("instruments_df", {}, sf_instruments_df, lazy)
          .method<sf_date_instryments>("date_instryments", {"date"})
          .method<sf_normalize_instryment>("normalize_instryment", {"order_book_id", orv::arg("ty") = none})
          .method<sf_get_bar>("get_bar", {"instrument", "dt", "frequency"})
          .method<sf_get_offset_bars>("get_offset_bars",
                                      {"order_book_id", "index_dt", "frequency", orv::arg("offset") = nb::int_(0)})
          .method<sf_get_futures_info>("get_futures_info", {"symbol", "symbol_date"})
          .method<sf_get_symbol_type_rough>("get_symbol_type_rough", {"order_book_id"})
          .method<sf_convert_to_type_bar_obj>("_convert_to_type_bar_obj", {"order_book_id", "date_type"})
          .method<sf_covert_to_type_loader_obj>("_covert_to_type_loader_obj", {"order_book_id", "date_type"})
          .method<sf_history_window>("history_window",
                                     {"symbol", "end_dt", "bar_count", "frequency", "fields", "skip_paused", "fq",
                                      orv::arg("start_dt") = none, orv::arg("fq_date") = none,
                                      orv::arg("df") = nb::bool_(true)})
          .method<sf_history_bars>("history_bars",
                                   {"instrument", "bar_count", "frequency", "fields", "dt",
                                    orv::arg("skip_suspended") = nb::bool_(false),
                                    orv::arg("include_now") = nb::bool_(false), orv::arg("adjust_type") = none,
                                    orv::arg("adjust_orig") = none})
          .method<sf_date_range_bars>("date_range_bars",
                                      {"instrument", "start_date", "end_date", "frequency", "fields",
                                       orv::arg("skip_suspended") = nb::bool_(false),
                                       orv::arg("include_now") = nb::bool_(false), orv::arg("adjust_type") = none,
                                       orv::arg("adjust_orig") = none})
          .method<sf_extra_bar>("extra_bar", {"table", "order_book_id", "dt"})
          .method<sf_extra_bars>("extra_bars", {"table", "order_book_id", orv::arg("fields") = none})
          .method<sf_extra_history_bars>("extra_history_bars", {"table", "order_book_id", "fields", "length", "end_date"})
          .method<sf_extra_date_range_bars>("extra_date_range_bars",
                                            {"table", "order_book_id", "fields", "start_date", "end_date"})
          .method<sf_get_trading_calendar>("get_trading_calendar", {})
          .method<sf_get_trading_minutes_for>("get_trading_minutes_for",
                                              {"instrument", "trading_dt", orv::arg("fill_miss") = nb::bool_(false)})
          .method<sf_get_pre_trade_date>("get_pre_trade_date", {"trading_dt"})
          .method<sf_get_after_trade_date>("get_after_trade_date", {"trading_dt"})
          .method<sf_get_trading_date>("get_trading_date", {"trading_dt"})
          .decorated("trading_calendar_nano", {}, sf_trading_calendar_nano, lazy)
          .method<sf_available_data_range>("available_data_range", {"frequency"})
          .method<sf_get_dividend>("get_dividend", {"order_book_id", "dt"})
          .method<sf_get_split>("get_split", {"order_book_id", "dt"})
          .method<sf_is_suspended>("is_suspended", {"order_book_id", "trading_dates"})
          .method<sf_is_st>("is_st", {"order_book_id", "trading_dates"})
          .method<sf_get_settle_price>("get_settle_price", {"instrument", "date"})
          .method<sf_get_close_price>("get_close_price", {"instrument", "trade_date"})
          .method<sf_get_pre_close_price>("get_pre_close_price", {"instrument", "trade_date"})
          .method<sf_get_pre_settle_price>("get_pre_settle_price", {"instrument", "trade_date"})
          .method<sf_get_margin_info>("get_margin_info", {"instrument"})
          .method<sf_is_livefetch>("is_livefetch", {"end_dt"})
          .method<sf_get_ticks>("get_ticks", {"instrument", "start_dt", "end_dt", "fields"})
          .method<sf_get_merge_ticks>("get_merge_ticks",
                                      {"order_book_id_list", "trading_date", orv::arg("last_dt") = none})
          .method<sf_history_ticks>("history_ticks", {"instrument", "bar_count", "fields", "dt"})
          .finish();
  // This comes last because it takes the finished class, which exists only after finish().
  remember_routing(cls.ptr());
}
