// Strategy event hooks: a strategy's `on_order` and `on_trade` become listeners of the
// engine's order and trade events when the strategy is about to run.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

// The events whose order reaches `on_order`, in the order its listener is added.
constexpr const char* kOrderEvents[] = {
    "ORDER_PENDING_NEW",       "ORDER_CREATION_PASS",       "ORDER_CREATION_REJECT",    "ORDER_PENDING_CANCEL",
    "ORDER_CANCELLATION_PASS", "ORDER_CANCELLATION_REJECT", "ORDER_UNSOLICITED_UPDATE", "TRADE"};

// A listener; state (strategy, user function, name of the event's attribute handed on).
// It calls the function with the strategy's context of the moment and that attribute,
// and answers the function's result to the bus.
nb::object listener(Call& c) {
  static orv::InstanceAttr user_context("user_context"), order("order"), trade("trade");
  nb::object context = orv::steal(user_context.get(orv::fn_state(c.fn, 0)));
  PyObject* name = orv::fn_state(c.fn, 2);
  orv::InstanceAttr* attr = name == order.name() ? &order : name == trade.name() ? &trade : nullptr;
  nb::object carried = attr ? orv::steal(attr->get(c[0])) : orv::getattr(c[0], name);
  // Straight through the function's own vectorcall entry, as the bus's own call of a
  // Python listener would go: the generic call adds nothing a user function needs.
  PyObject* func = orv::fn_state(c.fn, 1);
  PyObject* argv[] = {nullptr, context.ptr(), carried.ptr()};
  constexpr size_t nargsf = 2 | PY_VECTORCALL_ARGUMENTS_OFFSET;
  if (vectorcallfunc entry = PyVectorcall_Function(func)) return orv::steal(entry(func, argv + 1, nargsf, nullptr));
  return orv::steal(PyObject_Vectorcall(func, argv + 1, nargsf, nullptr));
}

nb::object make_listener(const nb::object& strategy, const nb::object& func, PyObject* carried) {
  return orv::make_function("listener", "Hookboard.load_strategy.<locals>.listener", {"event"}, listener, false,
                            nullptr, nb::make_tuple(strategy, func, orv::borrow(carried)));
}

void add_listener(PyObject* self, const char* event_name, const nb::object& handler) {
  nb::object bus = orv::getattr(orv::getattr(self, ORV_STR("_env")).ptr(), ORV_STR("event_bus"));
  nb::object event = orv::getattr(orv::global(ORV_STR("EVENT")).ptr(), nb::str(event_name).ptr());
  orv::call_method(bus.ptr(), ORV_STR("add_listener"), event.ptr(), handler.ptr());
}

// Hookboard.__init__(self, env)
nb::object board_init(Call& c) {
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_env"), c[0]));
  return nb::none();
}

// The decorator `register` answers; state (class, name).
nb::object register_decorator(Call& c) {
  PyObject* cls = orv::fn_state(c.fn, 0);
  PyObject* name = orv::fn_state(c.fn, 1);
  nb::object attr = pysem::truthy(name) ? orv::borrow(name) : orv::getattr(c[0], ORV_STR("__name__"));
  nb::object method = orv::steal(PyStaticMethod_New(c[0]));
  orv::check(PyObject_SetAttr(cls, attr.ptr(), method.ptr()));
  return orv::borrow(c[0]);
}

// Hookboard.register(cls, name=None)
nb::object board_register(Call& c) {
  return orv::make_function("decorator", "Hookboard.register.<locals>.decorator", {"func"}, register_decorator, false,
                            nullptr, nb::make_tuple(orv::borrow(c.self), orv::borrow(c[0])));
}

// Hookboard.register_event(self)
nb::object board_register_event(Call& c) {
  nb::object load = orv::getattr(c.self, ORV_STR("load_strategy"));
  add_listener(c.self, "PRE_STRATEGY_RUN", load);
  return nb::none();
}

// Hookboard.load_strategy(self, event)
nb::object board_load_strategy(Call& c) {
  nb::object env = orv::getattr(c.self, ORV_STR("_env"));
  nb::object strategy = orv::call_method(env.ptr(), ORV_STR("get_user_strategy"));
  nb::object scope = orv::getattr(strategy.ptr(), ORV_STR("scope"));
  nb::object on_order = orv::call_method(scope.ptr(), ORV_STR("get"), ORV_STR("on_order"));
  if (pysem::truthy(on_order.ptr())) {
    nb::object hook = make_listener(strategy, on_order, ORV_STR("order"));
    for (const char* event : kOrderEvents) add_listener(c.self, event, hook);
  }
  nb::object on_trade = orv::call_method(scope.ptr(), ORV_STR("get"), ORV_STR("on_trade"));
  if (pysem::truthy(on_trade.ptr())) add_listener(c.self, "TRADE", make_listener(strategy, on_trade, ORV_STR("trade")));
  return nb::none();
}

}  // namespace

ORVANA_MODULE(hookboard, m) {
  m.attr("EVENT") = nb::module_::import_("qlcore.events").attr("EVENT");

  orv::ClassBuilder(m, "Hookboard", {nb::module_::import_("builtins").attr("object")})
      .method<board_init>("__init__", {"env"})
      .classmethod<board_register>("register", {orv::arg("name") = Py_None})
      .method<board_register_event>("register_event", {})
      .method<board_load_strategy>("load_strategy", {"event"})
      .finish();
}
