// The stock gateway client `GatewayClient`: a gateway session to a gateway on this
// machine, logged in with the gateway handshake and the platform user's login alone.
#include "orvana_native/native.h"

namespace {

using orv::Call;

// __init__(self, account_id)
nb::object client_init(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("account_id"), c[0]));
  PyObject* base_init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  orv::call(base_init, c.self, Py_None, Py_None, Py_None, Py_None);
  return nb::none();
}

// _make_session(self, **kwargs)
nb::object client_make_session(Call& c) {
  nb::object ip = orv::getattr(c.self, ORV_STR("ip"));
  nb::object port = orv::getattr(c.self, ORV_STR("port"));
  nb::tuple args = nb::make_tuple(ip, port);
  nb::object session = orv::steal(PyObject_Call(orv::global(ORV_STR("GatewaySession")).ptr(), args.ptr(),
                                                c.varkw.is_valid() ? c.varkw.ptr() : nullptr));
  orv::call_method(session.ptr(), ORV_STR("protocol_comfirm"));
  orv::call_method(session.ptr(), ORV_STR("protocol_auth"));
  orv::call_method(session.ptr(), ORV_STR("client_auth"));
  nb::object user_id = orv::call(orv::global(ORV_STR("get_user_id")).ptr());
  orv::call_method(session.ptr(), ORV_STR("client_login"), user_id.ptr(), ORV_STR("orvana"));
  return session;
}

}  // namespace

ORVANA_MODULE(gatestub, m) {
  m.attr("get_user_id") = nb::module_::import_("orvana.mod.quillon.utils.paths").attr("get_user_id");
  nb::object client = nb::module_::import_("orvana.mod.tradeapi.sdk.client");
  m.attr("_GatewayClient") = client.attr("GatewayClient");
  m.attr("GatewaySession") = client.attr("GatewaySession");

  // The gateway's address on this machine.
  orv::ClassBuilder(m, "GatewayClient", {m.attr("_GatewayClient")})
      .attr("ip", nb::str("127.0.0.1"))
      .attr("port", nb::int_(9999))
      .method<client_init>("__init__", {"account_id"})
      .method<client_make_session>("_make_session", {orv::varkw("kwargs")})
      .finish();
}
