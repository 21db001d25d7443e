// The simulation base: a short run request completed into an engine run configuration
// from per-market tables (account type, data bundle, the mods and their settings), the
// service's step and frequency map, and the market's trading-day test.
#include "orvana_native/native.h"

namespace {

using orv::Call;

nb::object global(PyObject* name) { return orv::global(name); }
void set(PyObject* self, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(self, name, value)); }

// {key: value, ...} in the order given.
nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::object>> items) {
  nb::dict d;
  for (const auto& [key, value] : items) d[key] = value;
  return d;
}

// A copy of `value` whose dictionaries, at every depth, are new ones; everything else
// is shared. The engine may change what a run configuration holds, and the market rows
// are merged again for every later request.
nb::object copy_dicts(PyObject* value) {
  if (!PyDict_Check(value)) return orv::borrow(value);
  nb::dict copy;
  PyObject *key, *item;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) orv::check(PyDict_SetItem(copy.ptr(), key, copy_dicts(item).ptr()));
  return std::move(copy);
}

nb::object timedelta(const char* unit) {
  nb::object cls = orv::getattr(global(ORV_STR("pd")).ptr(), ORV_STR("Timedelta"));
  return cls(nb::arg(unit) = 1);
}

// One row of `market_mod_config`: the data bundle of ["qlcore", bundle] first, then the
// further base entries; mod "quillon" first, then the further mods.
nb::dict market_row(const char* bundle, nb::dict further_base, nb::dict quillon, nb::dict further_mods) {
  nb::list where;
  where.append(nb::str("qlcore"));
  where.append(nb::str(bundle));
  nb::dict base;
  base["data_bundle_path"] = orv::call(global(ORV_STR("backtest_path")).ptr(), where.ptr());
  orv::check(PyDict_Update(base.ptr(), further_base.ptr()));
  nb::dict mod;
  mod["quillon"] = quillon;
  orv::check(PyDict_Update(mod.ptr(), further_mods.ptr()));
  return dict_of({{"base", base}, {"mod", mod}});
}

nb::dict enabled() { return dict_of({{"enabled", nb::bool_(true)}}); }
nb::dict quillon_setting() { return dict_of({{"enabled", nb::bool_(true)}, {"daily_collect_trade", nb::bool_(false)}}); }
nb::dict paper(const char* mod) { return dict_of({{mod, enabled()}}); }

// SimulateService.__init__(self, stock_market, frequency, start_time, end_time)
nb::object service_init(Call& c) {
  PyObject* self = c.self;
  set(self, ORV_STR("stock_market"), c[0]);
  bool minute = PyUnicode_Check(c[1]) && PyUnicode_CompareWithASCIIString(c[1], "MINUTE") == 0;
  set(self, ORV_STR("time_delta"), timedelta(minute ? "minutes" : "days").ptr());
  set(self, ORV_STR("start_time"), c[2]);
  set(self, ORV_STR("end_time"), c[3]);
  nb::dict frequencies =
      dict_of({{"DAILY", nb::str("1d")}, {"MINUTE", nb::str("1m")}, {"TICK", nb::str("tick")}});
  set(self, ORV_STR("map_frequncy"), frequencies.ptr());
  nb::dict accounts;
  for (auto [market, account] : {std::pair{"stock", "stock"}, {"futures", "stock"}, {"stkfus", "stock"},
                                 {"metal", "metal"}, {"forex", "forex"}, {"tick", "stock"}, {"fund", "fund"}})
    accounts[market] = nb::str(account);
  set(self, ORV_STR("market_accounts"), accounts.ptr());

  nb::dict rows;
  rows["stock"] = market_row("stock", nb::dict(), quillon_setting(), paper("stock_paper"));
  rows["futures"] = market_row("stock", nb::dict(), quillon_setting(), paper("stock_paper"));
  rows["stkfus"] = market_row("stock", nb::dict(), quillon_setting(), paper("stock_paper"));
  rows["metal"] = market_row("metal", nb::dict(), quillon_setting(), paper("metal_paper"));
  nb::dict forex_quillon = quillon_setting();
  forex_quillon["daily_last_event"] = orv::getattr(global(ORV_STR("EVENT")).ptr(), ORV_STR("POST_SETTLEMENT"));
  rows["forex"] = market_row("forex", nb::dict(), forex_quillon, paper("forex_paper"));
  rows["tick"] = market_row("tick", dict_of({{"frequency", nb::str("tick")}, {"matching_type", nb::str("last")}}),
                            enabled(),
                            dict_of({{"tick", enabled()}, {"memory", dict_of({{"enabled", nb::bool_(false)}})}}));
  rows["fund"] = market_row("fund", nb::dict(), quillon_setting(), paper("fund_paper"));
  set(self, ORV_STR("market_mod_config"), rows.ptr());
  return nb::none();
}

// SimulateService._is_trading_day(self, run_date): every market word of the real-time
// schedule uses the research calendar.
nb::object service_is_trading_day(Call& c) {
  nb::object research = nb::module_::import_("orvana.mod.quillon.research.studydesk");
  nb::object trade_days = orv::getattr(research.ptr(), ORV_STR("get_all_trade_days"));
  nb::dict calendar;
  for (const char* market : {"STOCK", "FUTURES", "STKFUS", "FUND"}) calendar[market] = trade_days;
  nb::object days = orv::call(orv::steal(PyObject_GetItem(calendar.ptr(), orv::getattr(c.self, ORV_STR("stock_market")).ptr())).ptr());
  return nb::bool_(orv::check(PySequence_Contains(days.ptr(), c[0])) != 0);
}

// SimulateService.gen_mod_config(self, base_config, stock_market, capital_base, **kwargs)
nb::object service_gen_mod_config(Call& c) {
  PyObject* base_config = c[0];
  nb::object accounts_table = orv::getattr(c.self, ORV_STR("market_accounts"));
  nb::object account = orv::steal(PyObject_GetItem(accounts_table.ptr(), c[1]));
  nb::dict accounts;
  orv::check(PyDict_SetItem(accounts.ptr(), account.ptr(), c[2]));
  nb::object deep_update = global(ORV_STR("deep_update"));
  orv::call(deep_update.ptr(), dict_of({{"base", dict_of({{"accounts", accounts}})}}).ptr(), base_config);
  nb::object rows = orv::getattr(c.self, ORV_STR("market_mod_config"));
  nb::object row = orv::steal(PyObject_GetItem(rows.ptr(), c[1]));
  orv::call(deep_update.ptr(), copy_dicts(row.ptr()).ptr(), base_config);
  nb::object args = orv::tuple_of({orv::borrow(base_config)});
  return orv::steal(PyObject_Call(global(ORV_STR("parse_config")).ptr(), args.ptr(), c.varkw.ptr()));
}

// SimulateService.main(self, *args, **kwargs)
nb::object service_main(Call& c) {
  return orv::steal(PyObject_Call(global(ORV_STR("main")).ptr(), c.varargs.ptr(), c.varkw.ptr()));
}

}  // namespace

ORVANA_MODULE(simulate, m) {
  m.attr("pd") = nb::module_::import_("pandas");
  // from qlcore import main
  nb::object from_list = orv::tuple_of({nb::str("main")});
  nb::object qlcore = orv::steal(PyImport_ImportModuleLevel("qlcore", nullptr, nullptr, from_list.ptr(), 0));
  m.attr("main") = qlcore.attr("main");
  m.attr("parse_config") = nb::module_::import_("qlcore.utils.config").attr("parse_config");
  m.attr("deep_update") = nb::module_::import_("qlcore.utils.dict_func").attr("deep_update");
  m.attr("EVENT") = nb::module_::import_("qlcore.events").attr("EVENT");
  m.attr("backtest_path") = nb::module_::import_("orvana.mod.quillon.utils.paths").attr("backtest_path");

  orv::ClassBuilder(m, "SimulateService", {nb::module_::import_("builtins").attr("object")})
      .method<service_init>("__init__", {"stock_market", "frequency", "start_time", "end_time"})
      .method<service_is_trading_day>("_is_trading_day", {"run_date"})
      .method<service_gen_mod_config>("gen_mod_config",
                                      {"base_config", "stock_market", "capital_base", orv::varkw("kwargs")})
      .method<service_main>("main", {orv::varargs("args"), orv::varkw("kwargs")})
      .finish();
}
