// The configuration file "config.yml" and the data directories derived from it.
//
// The file is read once per process into `confile.conf`; dotted keys ("data.path")
// walk nested maps. Writes replace the file as a whole (a temporary file beside it,
// renamed over it), so it always holds either the old or the new content.
#include "orvana_native/native.h"

namespace {

using orv::Call;

py::object path_join(py::handle a, py::handle b) { return orv::global("os").attr("path").attr("join")(a, b); }

py::object home() { return orv::global("os").attr("path").attr("expanduser")("~"); }

// confile.load(force=False)
py::object confile_load(Call& c) {
  py::handle cls = c.self;
  py::object conf = cls.attr("conf");
  if (!orv::pysem::truthy(c[0]) && !conf.is_none()) return conf;

  py::object os = orv::global("os");
  py::object path = cls.attr("path");
  if (os.attr("path").attr("exists")(path).cast<bool>()) {
    py::object file = py::module_::import("builtins").attr("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object loaded;
    try {
      loaded = orv::global("yaml").attr("safe_load")(file);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    // A file without a document (empty, or comments only) is an empty configuration.
    cls.attr("conf") = loaded.is_none() ? py::dict() : loaded;
  } else {
    cls.attr("conf") = py::dict();
  }
  return cls.attr("conf");
}

// confile.get(key, default=None)
py::object confile_get(Call& c) {
  py::object current = orv::call_method(c.self, ORV_STR("load"));
  py::list steps = py::str(c.arg(0)).attr("split")(".");
  size_t n = steps.size();
  for (size_t i = 0; i + 1 < n; ++i) current = current.attr("get")(steps[i], py::dict());
  return current.attr("get")(steps[n - 1], c.arg(1));
}

// confile.set(key, value)
py::object confile_set(Call& c) {
  py::handle cls = c.self;
  py::object conf = orv::call_method(cls.ptr(), ORV_STR("load"), Py_True);
  py::list steps = py::str(c.arg(0)).attr("split")(".");
  size_t n = steps.size();
  py::object current = conf;
  for (size_t i = 0; i + 1 < n; ++i) {
    py::object step = steps[i];
    if (!orv::check(PySequence_Contains(current.ptr(), step.ptr()))) orv::check(PyObject_SetItem(current.ptr(), step.ptr(), py::dict().ptr()));
    current = orv::steal(PyObject_GetItem(current.ptr(), step.ptr()));
  }
  orv::check(PyObject_SetItem(current.ptr(), py::object(steps[n - 1]).ptr(), c[1]));
  py::object text = orv::global("yaml").attr("safe_dump")(conf);
  // The file is always either the old or the new configuration, with its rights kept.
  orv::replace_text_file(cls.attr("path"), text, orv::FileRights::KeepExisting);
  return conf;
}

}  // namespace

ORVANA_MODULE(setting, m) {
  m.doc() = "\n配置文件\n";
  m.attr("os") = py::module_::import("os");
  m.attr("yaml") = py::module_::import("yaml");

  m.attr("USER_PATH") = home();
  m.attr("ROOT_PATH") = path_join(home(), py::str(".qlcore"));
  m.attr("CONF_PATH") = path_join(m.attr("ROOT_PATH"), py::str("config.yml"));

  py::object confile = orv::ClassBuilder(m, "confile")
                           .attr("conf", py::none())
                           .attr("path", path_join(m.attr("ROOT_PATH"), py::str("config.yml")))
                           .classmethod<confile_load>("load", {orv::arg("force") = Py_False})
                           .classmethod<confile_get>("get", {"key", orv::arg("default") = Py_None})
                           .classmethod<confile_set>("set", {"key", "value"})
                           .finish();

  py::object root = m.attr("ROOT_PATH");
  m.attr("INFO_PATH") = path_join(confile.attr("get")("data.path", root), py::str("qlcore"));
  m.attr("DATA_PATH") = path_join(confile.attr("get")("data.path", root), py::str("qldata"));
  m.attr("ASKBOX_URL") = m.attr("os").attr("environ").attr("get")("ASKBOX_URL");
}
