// Benchmark probe: the same method and property through the builder and through nanobind's
// own function dispatcher.
#include "orvana_native/native.h"

namespace {

// The probe's one field, in a slot read at its place in the instance.
orv::Slot g_data;

// Probe.__init__(self, close): self._data = {"close": close}
nb::object probe_init(orv::Call& c) {
  nb::dict data;
  orv::check(PyDict_SetItem(data.ptr(), ORV_STR("close"), c[0]));  // interned, as a Python literal key
  orv::check(g_data.set(c.self, data.ptr()));
  return nb::none();
}

// self._data["close"], borrowed (the record holds it); null with the error set.
PyObject* close_of(PyObject* self) {
  nb::object held;
  PyObject* data = g_data.peek(self, held);
  if (!data) return nullptr;
  if (PyDict_CheckExact(data)) {
    if (PyObject* close = PyDict_GetItemWithError(data, ORV_STR("close"))) return close;
    if (!PyErr_Occurred()) orv::set_key_error(ORV_STR("close"));
    return nullptr;
  }
  PyObject* close = PyObject_GetItem(data, ORV_STR("close"));
  Py_XDECREF(close);  // kept alive by the record, as a dict would
  return close;
}

// Probe.scaled(self, factor): close * factor
nb::object probe_scaled(orv::Call& c) {
  PyObject* close = close_of(c.self);
  if (!close) orv::throw_error();
  return orv::steal(PyNumber_Multiply(close, c[0]));
}

// Probe.echo(self, value): value — the call itself and nothing else
nb::object probe_echo(orv::Call& c) { return orv::borrow(c[0]); }

// Probe.close: self._data["close"]
PyObject* probe_close(PyObject* self, void*) { return Py_XNewRef(close_of(self)); }

}  // namespace

ORVANA_MODULE(builder_probe, m) {
  nb::object cls = orv::ClassBuilder(m, "Probe", {nb::module_::import_("builtins").attr("object")})
                       .method<probe_init>("__init__", {"close"})
                       .method<probe_scaled>("scaled", {"factor"})
                       .method<probe_echo>("echo", {"value"})
                       .property_raw("close", probe_close, nullptr, nullptr)
                       .slots({"_data", "__dict__"})
                       .finish();
  g_data = orv::Slot(cls, "_data");
  // The same three, through nanobind's generic dispatcher.
  cls.attr("scaled_dispatched") = nb::cpp_function(
      [](nb::handle self, nb::handle factor) {
        PyObject* close = close_of(self.ptr());
        if (!close) orv::throw_error();
        return orv::steal(PyNumber_Multiply(close, factor.ptr()));
      },
      nb::name("scaled_dispatched"), nb::is_method(), nb::arg("factor"));
  cls.attr("echo_dispatched") = nb::cpp_function([](nb::handle, nb::handle value) { return orv::borrow(value.ptr()); },
                                                 nb::name("echo_dispatched"), nb::is_method(), nb::arg("value"));
  cls.attr("close_dispatched") = nb::module_::import_("builtins").attr("property")(
      nb::cpp_function([](nb::handle self) {
        PyObject* close = close_of(self.ptr());
        if (!close) orv::throw_error();
        return orv::borrow(close);
      }));
}
