// JSONAttrs: the strategy's attribute file "__attrs__", one JSON object read and written
// whole at every access.
#include "realtime.h"

#include "orvana_native/files.h"

namespace realtime {

// JSONAttrs.__init__(self, path)
nb::object attrs_init(Call& c) {
  orv::setattr(c.self, ORV_STR("path"), c[0]);
  return nb::none();
}

// JSONAttrs.exists
nb::object attrs_exists(PyObject* self) { return os_path("exists", orv::getattr(self, ORV_STR("path")).ptr()); }

nb::object read_text(PyObject* path) {
  nb::object open = orv::module_attr(ORV_STR("builtins"), ORV_STR("open"));
  PyObject* file = PyObject_CallOneArg(open.ptr(), path);
  if (!file) {
    if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) orv::throw_error();
    PyErr_Clear();
    return nb::object();
  }
  nb::object handle = orv::steal(file);
  nb::object text;
  try {
    text = orv::call_method(file, ORV_STR("read"));
  } catch (...) {
    orv::call_method(file, ORV_STR("close"));
    throw;
  }
  orv::call_method(file, ORV_STR("close"));
  return text;
}

// JSONAttrs.read(self): the file's JSON value, an empty dictionary when there is no file.
nb::object attrs_read(Call& c) {
  nb::object text = read_text(orv::getattr(c.self, ORV_STR("path")).ptr());
  if (!text) return nb::dict();
  return orv::call_method(orv::global(ORV_STR("json")).ptr(), ORV_STR("loads"), text.ptr());
}

nb::object read(PyObject* self) { return orv::call_own<attrs_read>(self, ORV_STR("read")); }

// JSONAttrs.get(self, name, default=None)
nb::object attrs_get(Call& c) {
  nb::object content = read(c.self);
  return orv::call_method(content.ptr(), ORV_STR("get"), c[0], c[1]);
}

// JSONAttrs.__getitem__(self, name)
nb::object attrs_getitem(Call& c) {
  nb::object content = read(c.self);
  return orv::steal(PyObject_GetItem(content.ptr(), c[0]));
}

// JSONAttrs.__setitem__(self, name, value): the new text is made first and replaces the
// file whole (a temporary file beside it, renamed over it), so a failed serialisation or
// write leaves the old content. Without the strategy directory nothing is written.
nb::object attrs_setitem(Call& c) {
  nb::object content = read(c.self);
  nb::object updated = orv::call(reinterpret_cast<PyObject*>(&PyDict_Type), content.ptr());
  orv::check(PyObject_SetItem(updated.ptr(), c[0], c[1]));
  nb::object text = orv::call_method(orv::global(ORV_STR("json")).ptr(), ORV_STR("dumps"), updated.ptr());
  try {
    orv::replace_text_file(orv::getattr(c.self, ORV_STR("path")), text, orv::FileRights::KeepExisting);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_FileNotFoundError)) throw;
  }
  return nb::none();
}

}  // namespace realtime
