// The configuration file "config.yml" and the data directories derived from it.
//
// The file is read once per process into `confile.conf`; dotted keys ("data.path")
// walk nested maps. Writes replace the file as a whole (a temporary file beside it,
// renamed over it), so it always holds either the old or the new content.
#include "orvana_native/native.h"

namespace {

using orv::Call;

nb::object path_join(nb::handle a, nb::handle b) { return orv::global("os").attr("path").attr("join")(a, b); }

nb::object home() { return orv::global("os").attr("path").attr("expanduser")("~"); }

// The steps of a dotted key, split by the key's own `split`: a key that is not text
// fails there (AttributeError, or TypeError for bytes) instead of naming another entry.
nb::list dotted_steps(nb::handle key) {
  nb::object steps = orv::call_method(key.ptr(), ORV_STR("split"), ORV_STR("."));
  nb::list list = nb::steal<nb::list>(orv::check(PySequence_List(steps.ptr())));
  if (list.size() == 0) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    orv::throw_error();
  }
  return list;
}

// confile.load(force=False)
nb::object confile_load(Call& c) {
  nb::handle cls = c.self;
  nb::object conf = cls.attr("conf");
  if (!orv::pysem::truthy(c[0]) && !conf.is_none()) return conf;

  nb::object os = orv::global("os");
  nb::object path = cls.attr("path");
  if (nb::cast<bool>(os.attr("path").attr("exists")(path))) {
    nb::object file = nb::module_::import_("builtins").attr("open")(path, "r", nb::arg("encoding") = "utf-8");
    nb::object loaded;
    try {
      loaded = orv::global("yaml").attr("safe_load")(file);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    // A file without a document (empty, or comments only) is an empty configuration.
    cls.attr("conf") = loaded.is_none() ? nb::dict() : loaded;
  } else {
    cls.attr("conf") = nb::dict();
  }
  return cls.attr("conf");
}

// confile.get(key, default=None)
nb::object confile_get(Call& c) {
  nb::object current = orv::call_method(c.self, ORV_STR("load"));
  nb::list steps = dotted_steps(c.arg(0));
  size_t n = steps.size();
  for (size_t i = 0; i + 1 < n; ++i) current = current.attr("get")(steps[i], nb::dict());
  return current.attr("get")(steps[n - 1], c.arg(1));
}

// confile.set(key, value)
nb::object confile_set(Call& c) {
  nb::handle cls = c.self;
  nb::object conf = orv::call_method(cls.ptr(), ORV_STR("load"), Py_True);
  nb::list steps = dotted_steps(c.arg(0));
  size_t n = steps.size();
  nb::object current = conf;
  for (size_t i = 0; i + 1 < n; ++i) {
    nb::object step = steps[i];
    if (!orv::check(PySequence_Contains(current.ptr(), step.ptr()))) orv::check(PyObject_SetItem(current.ptr(), step.ptr(), nb::dict().ptr()));
    current = orv::steal(PyObject_GetItem(current.ptr(), step.ptr()));
  }
  orv::check(PyObject_SetItem(current.ptr(), nb::object(steps[n - 1]).ptr(), c[1]));
  nb::object text = orv::global("yaml").attr("safe_dump")(conf);
  // The file is always either the old or the new configuration, with its rights kept.
  orv::replace_text_file(cls.attr("path"), text, orv::FileRights::KeepExisting);
  return conf;
}

}  // namespace

ORVANA_MODULE(setting, m) {
  m.doc() = "\n配置文件\n";
  m.attr("os") = nb::module_::import_("os");
  m.attr("yaml") = nb::module_::import_("yaml");

  m.attr("USER_PATH") = home();
  m.attr("ROOT_PATH") = path_join(home(), nb::str(".qlcore"));
  m.attr("CONF_PATH") = path_join(m.attr("ROOT_PATH"), nb::str("config.yml"));

  nb::object confile = orv::ClassBuilder(m, "confile")
                           .attr("conf", nb::none())
                           .attr("path", path_join(m.attr("ROOT_PATH"), nb::str("config.yml")))
                           .classmethod<confile_load>("load", {orv::arg("force") = Py_False})
                           .classmethod<confile_get>("get", {"key", orv::arg("default") = Py_None})
                           .classmethod<confile_set>("set", {"key", "value"})
                           .finish();

  nb::object root = m.attr("ROOT_PATH");
  m.attr("INFO_PATH") = path_join(confile.attr("get")("data.path", root), nb::str("qlcore"));
  m.attr("DATA_PATH") = path_join(confile.attr("get")("data.path", root), nb::str("qldata"));
  m.attr("ASKBOX_URL") = m.attr("os").attr("environ").attr("get")("ASKBOX_URL");
}
