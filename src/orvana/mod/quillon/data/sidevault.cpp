// The file cache of SQL query results: one Arrow Feather file per query text, named by
// the MD5 hex digest of the query's Base64 text, in the directory "extra_store.h5" under
// INFO_PATH. A query missing from the cache is asked of the platform service once and
// its answer stored; every later read of that text is served from the file.
//
// Files are written to a private temporary name in the cache directory and renamed into
// place, so a reader never sees half a file; a file that cannot be read as Feather (left
// by a crash, or damaged) counts as missing and is fetched and replaced.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

py::object mod(PyObject* name) { return orv::global(name); }

// Sidevault.__init__(self)
py::object vault_init(Call& c) {
  py::object info = orv::getattr(mod(ORV_STR("setting")).ptr(), ORV_STR("INFO_PATH"));
  py::object path = mod(ORV_STR("os")).attr("path").attr("join")(info, "extra_store.h5");
  orv::check(PyObject_SetAttr(c.self, ORV_STR("path"), path.ptr()));
  return py::none();
}

// Sidevault.__enter__(self)
py::object vault_enter(Call& c) {
  py::object path = orv::getattr(c.self, ORV_STR("path"));
  mod(ORV_STR("os")).attr("makedirs")(path, py::arg("exist_ok") = true);
  return orv::borrow(c.self);
}

// Sidevault.__exit__(self, exc_type, exc_val, exc_tb): suppresses nothing.
py::object vault_exit(Call&) { return py::none(); }

// The cached frame of `key`, or an empty object when the cache has none: no file, or a
// file that is not a readable Feather file.
py::object cached_frame(py::handle key) {
  py::object open = py::module_::import("builtins").attr("open");
  PyObject* opened = PyObject_CallFunction(open.ptr(), "Os", key.ptr(), "rb");
  if (!opened) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) orv::throw_error();
    PyErr_Clear();
    return py::object();
  }
  py::object file = orv::steal(opened);
  py::object unreadable = orv::getattr(mod(ORV_STR("pa")).ptr(), ORV_STR("ArrowException"));
  py::object frame;
  bool damaged = false;
  try {
    frame = mod(ORV_STR("feather")).attr("read_feather")(file);
  } catch (py::error_already_set& error) {
    if (!error.matches(unreadable)) {
      try {
        file.attr("close")();
      } catch (py::error_already_set&) {
      }
      throw;
    }
    damaged = true;
  }
  file.attr("close")();
  return damaged ? py::object() : frame;
}

// Writes `frame` as the Feather file `key`, through a temporary file renamed into place.
void store_frame(py::handle key, py::handle frame) {
  py::object feather = mod(ORV_STR("feather"));
  orv::replace_file(key, orv::FileRights::AsCreated,
                    [&](py::handle file) { feather.attr("write_feather")(frame, file); });
}

// Sidevault.read(self, sql)
py::object vault_read(Call& c) {
  py::object text = orv::call_method(c[0], ORV_STR("encode"), ORV_STR("utf-8"));
  py::object b64 = orv::call(orv::getattr(mod(ORV_STR("base64")).ptr(), ORV_STR("b64encode")).ptr(), text.ptr());
  py::object digest = mod(ORV_STR("hashlib")).attr("md5")(b64).attr("hexdigest")();
  py::object path = orv::getattr(c.self, ORV_STR("path"));
  py::object key = mod(ORV_STR("os")).attr("path").attr("join")(path, digest);

  if (py::object frame = cached_frame(key)) return frame;

  py::object client = mod(ORV_STR("ql_api"));
  py::object ask = orv::getattr(client.ptr(), ORV_STR("sidevault"));
  py::object frame = ask(py::arg("sql") = b64.attr("decode")());
  py::object data_frame = orv::getattr(mod(ORV_STR("pd")).ptr(), ORV_STR("DataFrame"));
  if (!orv::check(PyObject_IsInstance(frame.ptr(), data_frame.ptr()))) {
    PyErr_Format(PyExc_TypeError, "the platform answered a query with %.200s, not a data frame",
                 Py_TYPE(frame.ptr())->tp_name);
    orv::throw_error();
  }
  store_frame(key, frame);
  return frame;
}

}  // namespace

ORVANA_MODULE(sidevault, m) {
  m.attr("os") = py::module_::import("os");
  m.attr("base64") = py::module_::import("base64");
  m.attr("hashlib") = py::module_::import("hashlib");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("pa") = py::module_::import("pyarrow");
  m.attr("feather") = py::module_::import("pyarrow.feather");
  m.attr("setting") = py::module_::import("orvana.mod.quillon.setting");
  m.attr("ql_api") = py::module_::import("orvana.mod.quillon.utils.callwire").attr("ql_api");

  py::object object = py::module_::import("builtins").attr("object");
  orv::ClassBuilder(m, "Sidevault", {object})
      .method<vault_init>("__init__", {})
      .method<vault_enter>("__enter__", {})
      .method<vault_read>("read", {"sql"})
      .method<vault_exit>("__exit__", {"exc_type", "exc_val", "exc_tb"})
      .finish();
}
