// The live account sync verb: a real-time strategy in signal mode replaces the engine's
// portfolio by the funds and positions of the broker account bound to its run.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

constexpr const char* kUnbound = "暂未绑定trade_api接口, 同步不生效.";
constexpr const char* kNoSignalMode = "非signal_mode时, 同步不生效.";
constexpr const char* kSyncFailed = "同步资金和持仓失败,请检查绑定trade_api是否正常.";
constexpr const char* kSyncFailedReason = "同步资金和持仓失败,失败原因: ";

// The logger is looked up by its global name at each warning, so the two log targets below share
// one path and differ just in the name passed.
void warn(PyObject* logger_name, const nb::object& text) {
  orv::call_method(orv::global(logger_name).ptr(), ORV_STR("warn"), text.ptr());
}

// export_as_api(func)
nb::object export_as_api(Call& c) { return orv::export_as_api(c[0]); }

nb::object trade_proxy(const nb::object& env, PyObject* name) {
  nb::object proxy = orv::getattr(env.ptr(), ORV_STR("_trade_proxy"));
  return orv::getattr(proxy.ptr(), name);
}

// sync_trade_api()
nb::object sync_trade_api(Call&) {
  // The checks run in this order: a bound trade API, then signal mode, then the sync itself. Both
  // checks stand outside the try, so an error while reading the proxy goes to the caller instead
  // of becoming a False.
  nb::object env = orv::environment();
  if (trade_proxy(env, ORV_STR("trade_api")).is_none()) {
    warn(ORV_STR("user_system_log"), nb::str(kUnbound));
    return nb::bool_(false);
  }
  if (!pysem::truthy(trade_proxy(env, ORV_STR("signal_mode")).ptr())) {
    warn(ORV_STR("user_system_log"), nb::str(kNoSignalMode));
    return nb::bool_(false);
  }
  try {
    nb::object sync = trade_proxy(env, ORV_STR("sync_to_portfolio"));
    nb::object portfolio = orv::getattr(env.ptr(), ORV_STR("portfolio"));
    nb::object synced = orv::call(sync.ptr(), portfolio.ptr());
    // The portfolio is assigned after the sync call has returned, so a failing sync leaves the
    // environment's old portfolio attribute in place.
    orv::check(PyObject_SetAttr(env.ptr(), ORV_STR("portfolio"), synced.ptr()));
  } catch (nb::python_error& error) {
    // KeyboardInterrupt, SystemExit and others outside Exception pass on; the rest turn into two
    // warnings and a False.
    if (!error.matches(PyExc_Exception)) throw;
    nb::object exc = nb::borrow(error.value());
    orv::Handling handling(exc.ptr());  // the warnings are written while it is being handled
    warn(ORV_STR("user_system_log"), nb::str(kSyncFailed));
    // A null format spec gives the exception's plain text, as format(exc) would. The general
    // message goes to the user log and the reason to the system log.
    nb::object reason = orv::steal(PyObject_Format(exc.ptr(), nullptr));
    warn(ORV_STR("system_log"), orv::steal(PyUnicode_Concat(nb::str(kSyncFailedReason).ptr(), reason.ptr())));
    return nb::bool_(false);
  }
  return nb::bool_(true);
}

}  // namespace

ORVANA_MODULE(syncdesk, m) {
  m.attr("decorate_api_exc") = nb::module_::import_("qlcore.api.api_base").attr("decorate_api_exc");
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  nb::module_ logger = nb::module_::import_("qlcore.utils.logger");
  m.attr("user_system_log") = logger.attr("user_system_log");
  m.attr("system_log") = logger.attr("system_log");
  m.attr("__all__") = nb::list();

  nb::object export_api = orv::def_function<export_as_api>(m, "export_as_api", {"func"});
  // The exported verb is what the module's own export_api makes of the native function, so
  // export_as_api has to be defined first.
  m.attr("sync_trade_api") = export_api(orv::make_function("sync_trade_api", "sync_trade_api", {}, sync_trade_api,
                                                           false, "\n    作用：同步真实账号资金、持仓信息\n    "));
}
