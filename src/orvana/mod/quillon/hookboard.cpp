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

// A listener; state (strategy, user function). It calls the function with the
// strategy's context of the moment and the event's order (or fill), and answers the
// function's result to the bus. Called on every order event and fill, so the common call
// (the event alone, by position) goes straight to the work; any other call is bound as
// the Python form binds `listener(event)`, with its errors.
constexpr const char* kListenerQualname = "Hookboard.load_strategy.<locals>.listener";

template <bool Fill>  // hands on the event's `trade` rather than its `order`
PyObject* listener(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* event;
  if (PyVectorcall_NARGS(nargsf) == 1 && !kwnames) {
    event = args[0];
  } else {
    static const orv::Signature sig(kListenerQualname, {"event"}, false);
    if (!sig.bind(args, PyVectorcall_NARGS(nargsf), kwnames, &event, nullptr, nullptr)) return nullptr;
  }
  static orv::InstanceAttr user_context("user_context");
  PyObject* context = user_context.get(orv::fn_state(fn, 0));
  if (!context) return nullptr;
  static orv::InstanceAttr carried_attr(Fill ? "trade" : "order");
  PyObject* carried = carried_attr.get(event);
  if (!carried) {
    Py_DECREF(context);
    return nullptr;
  }
  // Straight through the function's own vectorcall entry, as the bus's own call of a
  // Python listener would go: the generic call adds nothing a user function needs.
  PyObject* func = orv::fn_state(fn, 1);
  PyObject* argv[] = {nullptr, context, carried};
  constexpr size_t call_nargsf = 2 | PY_VECTORCALL_ARGUMENTS_OFFSET;
  vectorcallfunc entry = PyVectorcall_Function(func);
  PyObject* result = entry ? entry(func, argv + 1, call_nargsf, nullptr)
                           : PyObject_Vectorcall(func, argv + 1, call_nargsf, nullptr);
  Py_DECREF(context);
  Py_DECREF(carried);
  return result;
}

nb::object make_listener(const nb::object& strategy, const nb::object& func, orv::RawCall body) {
  return orv::make_raw_function("listener", kListenerQualname, body, nb::make_tuple(strategy, func), nullptr,
                                "(event)");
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
    nb::object hook = make_listener(strategy, on_order, listener<false>);
    for (const char* event : kOrderEvents) add_listener(c.self, event, hook);
  }
  nb::object on_trade = orv::call_method(scope.ptr(), ORV_STR("get"), ORV_STR("on_trade"));
  if (pysem::truthy(on_trade.ptr())) add_listener(c.self, "TRADE", make_listener(strategy, on_trade, listener<true>));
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
