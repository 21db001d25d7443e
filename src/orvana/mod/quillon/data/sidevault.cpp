// The file cache of SQL query results: one Arrow Feather file per query text, named by
// the MD5 hex digest of the query's Base64 text, in the directory "extra_store.h5" under
// INFO_PATH. A query missing from the cache is asked of the platform service once and
// its answer stored; every later read of that text is served from the file.
//
// Files are written to a private temporary name in the cache directory and renamed into
// place, so a reader never sees half a file; a file that cannot be read as Feather
// (damaged) counts as missing and is fetched and replaced.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

nb::object mod(PyObject* name) { return orv::global(name); }

// Sidevault.__init__(self)
nb::object vault_init(Call& c) {
  nb::object info = orv::getattr(mod(ORV_STR("setting")).ptr(), ORV_STR("INFO_PATH"));
  nb::object path = mod(ORV_STR("os")).attr("path").attr("join")(info, "extra_store.h5");
  orv::check(PyObject_SetAttr(c.self, ORV_STR("path"), path.ptr()));
  return nb::none();
}

// Sidevault.__enter__(self)
nb::object vault_enter(Call& c) {
  nb::object path = orv::getattr(c.self, ORV_STR("path"));
  mod(ORV_STR("os")).attr("makedirs")(path, nb::arg("exist_ok") = true);
  return orv::borrow(c.self);
}

// Sidevault.__exit__(self, exc_type, exc_val, exc_tb): suppresses nothing.
nb::object vault_exit(Call&) { return nb::none(); }

// The cached frame of `key`, or an empty object when the cache has none: no file, or a
// file that does not read as a whole Feather file, whatever the reader finds wrong.
// Damage can pass the reader's own checks (offsets into the data, say) and then crash
// the conversion to a frame, so the table is checked in full before it is converted.
nb::object cached_frame(nb::handle key) {
  nb::object open = nb::module_::import_("builtins").attr("open");
  PyObject* opened = PyObject_CallFunction(open.ptr(), "Os", key.ptr(), "rb");
  if (!opened) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) orv::throw_error();
    PyErr_Clear();
    return nb::object();
  }
  nb::object file = orv::steal(opened);
  nb::object frame;
  bool damaged = false;
  try {
    nb::object table = mod(ORV_STR("feather")).attr("read_table")(file);
    table.attr("validate")(nb::arg("full") = true);
    frame = table.attr("to_pandas")(nb::arg("use_threads") = true);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_Exception)) {
      try {
        file.attr("close")();
      } catch (nb::python_error&) {
      }
      throw;
    }
    damaged = true;
  }
  file.attr("close")();
  return damaged ? nb::object() : frame;
}

// Writes `frame` as the Feather file `key`, through a temporary file renamed into place.
void store_frame(nb::handle key, nb::handle frame) {
  nb::object feather = mod(ORV_STR("feather"));
  orv::replace_file(key, orv::FileRights::AsCreated,
                    [&](nb::handle file) { feather.attr("write_feather")(frame, file); });
}

// Sidevault.read(self, sql)
nb::object vault_read(Call& c) {
  nb::object text = orv::call_method(c[0], ORV_STR("encode"), ORV_STR("utf-8"));
  nb::object b64 = orv::call(orv::getattr(mod(ORV_STR("base64")).ptr(), ORV_STR("b64encode")).ptr(), text.ptr());
  nb::object digest = mod(ORV_STR("hashlib")).attr("md5")(b64).attr("hexdigest")();
  nb::object path = orv::getattr(c.self, ORV_STR("path"));
  nb::object key = mod(ORV_STR("os")).attr("path").attr("join")(path, digest);

  if (nb::object frame = cached_frame(key)) return frame;

  nb::object client = mod(ORV_STR("ql_api"));
  nb::object ask = orv::getattr(client.ptr(), ORV_STR("sidevault"));
  nb::object frame = ask(nb::arg("sql") = b64.attr("decode")());
  nb::object data_frame = orv::getattr(mod(ORV_STR("pd")).ptr(), ORV_STR("DataFrame"));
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
  m.attr("os") = nb::module_::import_("os");
  m.attr("base64") = nb::module_::import_("base64");
  m.attr("hashlib") = nb::module_::import_("hashlib");
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("pa") = nb::module_::import_("pyarrow");
  m.attr("feather") = nb::module_::import_("pyarrow.feather");
  m.attr("setting") = nb::module_::import_("orvana.mod.quillon.setting");
  m.attr("ql_api") = nb::module_::import_("orvana.mod.quillon.utils.callwire").attr("ql_api");

  nb::object object = nb::module_::import_("builtins").attr("object");
  orv::ClassBuilder(m, "Sidevault", {object})
      .method<vault_init>("__init__", {})
      .method<vault_enter>("__enter__", {})
      .method<vault_read>("read", {"sql"})
      .method<vault_exit>("__exit__", {"exc_type", "exc_val", "exc_tb"})
      .finish();
}
