// Benchmark probe: the same method and property through the builder and through nanobind's
// own function dispatcher.
#include "orvana_native/native.h"

namespace {

// Probe.__init__(self, close): self._data = {"close": close}
nb::object probe_init(orv::Call& c) {
  nb::dict data;
  orv::check(PyDict_SetItem(data.ptr(), ORV_STR("close"), c[0]));  // interned, as a Python literal key
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_data"), data.ptr()));
  return nb::none();
}

// self._data["close"], borrowed (the instance's dictionary holds it)
PyObject* close_of(PyObject* self) {
  nb::object data = orv::attr_or_null(self, ORV_STR("_data"));
  return data ? PyDict_GetItemWithError(data.ptr(), ORV_STR("close")) : nullptr;
}

// Probe.scaled(self, factor): close * factor
nb::object probe_scaled(orv::Call& c) { return orv::steal(PyNumber_Multiply(close_of(c.self), c[0])); }

// Probe.echo(self, value): value — the call itself and nothing else
nb::object probe_echo(orv::Call& c) { return orv::borrow(c[0]); }

// Probe.close: self._data["close"]
PyObject* probe_close(PyObject* self, void*) {
  PyObject* close = close_of(self);
  if (!close) return orv::guarded([] () -> nb::object { orv::raise(PyExc_KeyError, "close"); });
  return Py_NewRef(close);
}

}  // namespace

ORVANA_MODULE(builder_probe, m) {
  nb::object cls = orv::ClassBuilder(m, "Probe", {nb::module_::import_("builtins").attr("object")})
                       .method<probe_init>("__init__", {"close"})
                       .method<probe_scaled>("scaled", {"factor"})
                       .method<probe_echo>("echo", {"value"})
                       .property_raw("close", probe_close, nullptr, nullptr)
                       .finish();
  // The same three, through nanobind's generic dispatcher.
  cls.attr("scaled_dispatched") = nb::cpp_function(
      [](nb::handle self, nb::handle factor) { return orv::steal(PyNumber_Multiply(close_of(self.ptr()), factor.ptr())); },
      nb::name("scaled_dispatched"), nb::is_method(), nb::arg("factor"));
  cls.attr("echo_dispatched") = nb::cpp_function([](nb::handle, nb::handle value) { return orv::borrow(value.ptr()); },
                                                 nb::name("echo_dispatched"), nb::is_method(), nb::arg("value"));
  cls.attr("close_dispatched") = nb::module_::import_("builtins").attr("property")(
      nb::cpp_function([](nb::handle self) { return orv::borrow(close_of(self.ptr())); }));
}
