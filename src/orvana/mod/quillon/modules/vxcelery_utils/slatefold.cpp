// The paper account view: a read-only view of a real-time strategy's paper account as
// the engine last persisted it. Its first read starts an engine environment of its own
// for the strategy's market and frequency, takes a fresh portfolio from that
// environment's simulated broker and restores the saved portfolio (and broker) state
// into it.
#include "orvana_native/native.h"

namespace {

using orv::Call;

constexpr const char* kDoc =
    "实时读取simulate序列化信息获取数据\n"
    "    portfolio读取当前交易组合相关信息\n"
    "    ps:trade_logs交易日志将考虑像回测日志一样实时落库\n"
    "    ";

nb::object global(PyObject* name) { return orv::global(name); }
nb::object get(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
void set(PyObject* obj, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(obj, name, value)); }

// datetime.datetime.now(), through the module's own `datetime`.
nb::object now() {
  nb::object datetime_class = get(global(ORV_STR("datetime")).ptr(), ORV_STR("datetime"));
  return orv::call_method(datetime_class.ptr(), ORV_STR("now"));
}

// Slatefold.__init__(self, stock_market, frequency, paper_id, capital_base, path)
nb::object slate_init(Call& c) {
  set(c.self, ORV_STR("stock_market"), c[0]);
  set(c.self, ORV_STR("frequency"), c[1]);
  set(c.self, ORV_STR("paper_id"), c[2]);
  set(c.self, ORV_STR("capital_base"), c[3]);
  // Only the store is opened here; the engine environment waits for the first read of `portfolio`,
  // which loads the saved states from this same store.
  nb::object store = orv::call(global(ORV_STR("DiskPersistProvider")).ptr(), c[4]);
  set(c.self, ORV_STR("cluster_conn"), store.ptr());
  return nb::none();
}

// Slatefold.portfolio (computed once, by lazy_property)
nb::object slate_portfolio(Call& c) {
  PyObject* self = c.self;
  nb::object none = nb::none();
  // The service serves here only as a source of the frequency map and of the engine configuration;
  // no strategy is run through it.
  nb::object service = orv::call(global(ORV_STR("SimulateService")).ptr(), none.ptr(), none.ptr(), none.ptr(), none.ptr());
  nb::object frequencies = get(service.ptr(), ORV_STR("map_frequncy"));
  // The view's frequency is translated into the engine's own. A failed lookup throws before any
  // environment exists, so nothing is left to release.
  nb::object frequency = orv::steal(PyObject_GetItem(frequencies.ptr(), get(self, ORV_STR("frequency")).ptr()));
  nb::dict request;
  nb::dict base;
  base["frequency"] = frequency;
  request["base"] = base;
  nb::object market = orv::call_method(get(self, ORV_STR("stock_market")).ptr(), ORV_STR("lower"));
  nb::object config = orv::call_method(service.ptr(), ORV_STR("gen_mod_config"), request.ptr(), market.ptr(),
                                       get(self, ORV_STR("capital_base")).ptr());

  // The environment is stored on the view before start-up, so that `__del__` can still find it
  // when a later step throws.
  nb::object env = orv::call(global(ORV_STR("Environment")).ptr(), config.ptr());
  // The view releases at its end only the environment it made here.
  set(self, ORV_STR("_environment"), env.ptr());
  nb::object handler = orv::call(global(ORV_STR("ModHandler")).ptr());
  orv::call_method(handler.ptr(), ORV_STR("set_env"), env.ptr());
  // Start-up has to come before the reads of `data_proxy` and `broker` below, and the handler must
  // have been given the environment first.
  orv::call_method(handler.ptr(), ORV_STR("start_up"));

  // One moment is taken for both the bar map and the environment's `calendar_dt`, so the two agree
  // however long the steps between them take.
  nb::object built_at = now();
  nb::object run_frequency = get(get(get(env.ptr(), ORV_STR("config")).ptr(), ORV_STR("base")).ptr(), ORV_STR("frequency"));
  nb::object bar_dict =
      orv::call(global(ORV_STR("BarMap")).ptr(), get(env.ptr(), ORV_STR("data_proxy")).ptr(), run_frequency.ptr());
  orv::call_method(bar_dict.ptr(), ORV_STR("update_dt"), built_at.ptr());
  orv::call_method(env.ptr(), ORV_STR("set_bar_dict"), bar_dict.ptr());
  set(env.ptr(), ORV_STR("calendar_dt"), built_at.ptr());

  nb::object portfolio = orv::call_method(get(env.ptr(), ORV_STR("broker")).ptr(), ORV_STR("get_portfolio"));
  nb::object store = get(self, ORV_STR("cluster_conn"));
  nb::object state = orv::call_method(store.ptr(), ORV_STR("load"), nb::str("portfolio").ptr());
  // With nothing saved under "portfolio", the broker's fresh portfolio is answered as it is, built
  // from the configured capital base.
  if (!state.is_none()) orv::call_method(portfolio.ptr(), ORV_STR("set_state"), state.ptr());

  bool restores_broker = false;
  // The raw call is used because a failed read gives null instead of throwing, which here just
  // means that there is no broker state to restore.
  if (PyObject* broker = PyObject_GetAttr(env.ptr(), ORV_STR("broker"))) {
    restores_broker = PyObject_HasAttr(broker, ORV_STR("set_state_conf"));
    Py_DECREF(broker);
  }
  // Drops the AttributeError of a failed read above; left pending, it would surface in some later,
  // unrelated Python call.
  PyErr_Clear();
  // The portfolio is put on the environment before the broker gets its state, so a broker that
  // looks it up there during `set_state_conf` finds the restored one. A broker without that method
  // skips both steps.
  if (restores_broker) {
    set(env.ptr(), ORV_STR("portfolio"), portfolio.ptr());
    nb::object broker_state = orv::call_method(store.ptr(), ORV_STR("load"), nb::str("broker").ptr());
    if (!broker_state.is_none())
      orv::call_method(get(env.ptr(), ORV_STR("broker")).ptr(), ORV_STR("set_state_conf"), broker_state.ptr());
  }
  return portfolio;
}

// Goes through the `portfolio` attribute rather than calling slate_portfolio, so these properties
// share the one object kept by lazy_property. Whichever is read first pays for starting the
// environment.
nb::object portfolio_attr(PyObject* self, PyObject* name) {
  return get(get(self, ORV_STR("portfolio")).ptr(), name);
}
nb::object slate_total_asset_value(PyObject* self) { return portfolio_attr(self, ORV_STR("total_value")); }
nb::object slate_ending_cash(PyObject* self) { return portfolio_attr(self, ORV_STR("available_cash")); }
nb::object slate_market_value(PyObject* self) { return portfolio_attr(self, ORV_STR("market_value")); }
nb::object slate_profit_and_loss(PyObject* self) { return portfolio_attr(self, ORV_STR("pnl")); }

// Slatefold.positions: one dated record per record of every position.
nb::object slate_positions(PyObject* self) {
  // The stamp is taken once, ahead of the loops, so all records of one read carry the same
  // `position_date`, in a form like 2024-03-05T14:30:00. It tells when the view was read, not when
  // the engine saved the state.
  nb::object stamp = orv::call_method(now().ptr(), ORV_STR("strftime"), nb::str("%Y-%m-%dT%H:%M:%S").ptr());
  nb::list records;
  nb::object positions = portfolio_attr(self, ORV_STR("positions"));
  nb::object pairs = orv::steal(PyObject_GetIter(orv::call_method(positions.ptr(), ORV_STR("items")).ptr()));
  while (PyObject* pair = PyIter_Next(pairs.ptr())) {
    nb::object owned = orv::steal(pair);
    // Item 1 of the pair is the position; the key is left out, so a record identifies its position
    // only by what `output_json` puts in it.
    nb::object position = orv::steal(PySequence_GetItem(pair, 1));
    nb::object output = orv::call_method(position.ptr(), ORV_STR("output_json"));
    nb::object each = orv::steal(PyObject_GetIter(output.ptr()));
    while (PyObject* record = PyIter_Next(each.ptr())) {
      nb::object held = orv::steal(record);
      // The record is copied so that adding the date leaves the position's own data unchanged.
      // Anything but an exact dict goes through dict(record), which also turns other mappings into
      // plain dicts.
      nb::object copy = PyDict_CheckExact(record)
                            ? orv::steal(PyDict_Copy(record))
                            : orv::call(reinterpret_cast<PyObject*>(&PyDict_Type), record);
      orv::check(PyDict_SetItem(copy.ptr(), ORV_STR("position_date"), stamp.ptr()));
      orv::check(PyList_Append(records.ptr(), copy.ptr()));
    }
    // PyIter_Next answers null both at the end and on an error, so the pending exception has to be
    // looked at after each loop; otherwise a failure would pass for a shorter list.
    if (PyErr_Occurred()) orv::throw_error();
  }
  if (PyErr_Occurred()) orv::throw_error();
  return std::move(records);
}

// Slatefold.__del__(self): releases the environment this view made, while it is still
// the engine's current one; another (a running engine's) is left alone.
nb::object slate_del(Call& c) {
  // The attribute is absent when `portfolio` was never read, or failed before its environment was
  // made; then there is nothing to release.
  nb::object made = orv::attr_or_null(c.self, ORV_STR("_environment"));
  if (!made) return nb::none();
  nb::object environment = global(ORV_STR("Environment"));
  PyObject* current = orv::getattr_or_null(environment.ptr(), ORV_STR("_env"));
  // The test is by identity, and it is made while the reference to the current environment is
  // still held.
  bool ours = current == made.ptr();
  Py_XDECREF(current);
  // `del_instance` is called on the class and takes no environment, so the identity test above is
  // what protects an environment belonging to somebody else.
  if (ours) orv::call_method(environment.ptr(), ORV_STR("del_instance"));
  return nb::none();
}

}  // namespace

ORVANA_MODULE(slatefold, m) {
  auto import = [](const char* name) { return nb::module_::import_(name); };
  // The functions above find these names through orv::global when they run, so each attribute must
  // keep exactly the name used there. `lazy_property` is needed only below, while the class is
  // being built.
  m.attr("datetime") = import("datetime");
  m.attr("ModHandler") = import("qlcore.mod").attr("ModHandler");
  m.attr("Environment") = import("qlcore.environment").attr("Environment");
  m.attr("BarMap") = import("qlcore.model.bar").attr("BarMap");
  m.attr("DiskPersistProvider") = import("qlcore.utils.disk_persist_provider").attr("DiskPersistProvider");
  m.attr("lazy_property") = import("orvana.mod.quillon.utils.decokit").attr("lazy_property");
  m.attr("SimulateService") = import("orvana.mod.quillon.simulate").attr("SimulateService");

  orv::ClassBuilder(m, "Slatefold", {import("builtins").attr("object")})
      .doc(kDoc)
      .method<slate_init>("__init__", {"stock_market", "frequency", "paper_id", "capital_base", "path"})
      .decorated("portfolio", {}, slate_portfolio, m.attr("lazy_property"))
      .property<slate_total_asset_value>("total_asset_value")
      .property<slate_ending_cash>("ending_cash")
      .property<slate_market_value>("market_value")
      .property<slate_profit_and_loss>("profit_and_loss")
      .property<slate_positions>("positions")
      .method<slate_del>("__del__", {})
      .finish();
}
