// Benchmark probe: the same method and property through the builder and through pybind11.
#include "orvana_native/native.h"

namespace {

// Probe.__init__(self, close): self._data = {"close": close}
py::object probe_init(orv::Call& c) {
  py::dict data;
  orv::check(PyDict_SetItem(data.ptr(), ORV_STR("close"), c[0]));  // interned, as a Python literal key
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_data"), data.ptr()));
  return py::none();
}

// self._data["close"], borrowed (the instance's dictionary holds it)
PyObject* close_of(PyObject* self) {
  py::object data = orv::attr_or_null(self, ORV_STR("_data"));
  return data ? PyDict_GetItemWithError(data.ptr(), ORV_STR("close")) : nullptr;
}

// Probe.scaled(self, factor): close * factor
py::object probe_scaled(orv::Call& c) { return orv::steal(PyNumber_Multiply(close_of(c.self), c[0])); }

// Probe.echo(self, value): value — the call itself and nothing else
py::object probe_echo(orv::Call& c) { return orv::borrow(c[0]); }

// Probe.close: self._data["close"]
PyObject* probe_close(PyObject* self, void*) {
  PyObject* close = close_of(self);
  if (!close) return orv::guarded([] () -> py::object { orv::raise(PyExc_KeyError, "close"); });
  return Py_NewRef(close);
}

}  // namespace

ORVANA_MODULE(builder_probe, m) {
  py::object cls = orv::ClassBuilder(m, "Probe", {py::module_::import("builtins").attr("object")})
                       .method<probe_init>("__init__", {"close"})
                       .method<probe_scaled>("scaled", {"factor"})
                       .method<probe_echo>("echo", {"value"})
                       .property_raw("close", probe_close, nullptr, nullptr)
                       .finish();
  // The same two, through pybind11's generic dispatcher.
  cls.attr("scaled_pybind11") = py::cpp_function(
      [](py::handle self, py::handle factor) { return orv::steal(PyNumber_Multiply(close_of(self.ptr()), factor.ptr())); },
      py::name("scaled_pybind11"), py::is_method(cls), py::arg("factor"));
  cls.attr("echo_pybind11") = py::cpp_function([](py::handle, py::handle value) { return orv::borrow(value.ptr()); },
                                               py::name("echo_pybind11"), py::is_method(cls), py::arg("value"));
  cls.attr("close_pybind11") = py::module_::import("builtins").attr("property")(
      py::cpp_function([](py::handle self) { return orv::borrow(close_of(self.ptr())); }));
}
