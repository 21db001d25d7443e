// Translation of user-facing messages: the gettext domain "messages" in the language
// "zh_Hans_CN", from the "translations" directory beside this module. Without a
// catalogue every message stays as written.
#include "orvana_native/native.h"

namespace {

using orv::Call;

// Localization.__init__(self, trans=None)
py::object localization_init(Call& c) {
  py::object trans = c.is_none(0) ? orv::call(orv::global("NullTranslations").ptr()) : orv::borrow(c[0]);
  orv::check(PyObject_SetAttr(c.self, ORV_STR("trans"), trans.ptr()));
  return py::none();
}

// Localization.set_locale(self, locales, trans_dir=None)
py::object localization_set_locale(Call& c) {
  py::object first = orv::steal(PySequence_GetItem(c[0], 0));
  auto null_translations = [&] {
    py::object trans = orv::call(orv::global("NullTranslations").ptr());
    orv::check(PyObject_SetAttr(c.self, ORV_STR("trans"), trans.ptr()));
    return py::none();
  };
  if (first.is_none()) return null_translations();
  py::object lowered = orv::call_method(first.ptr(), ORV_STR("lower"));
  if (orv::check(PySequence_Contains(lowered.ptr(), ORV_STR("en")))) return null_translations();

  py::object languages = orv::borrow(c[0]);
  if (orv::check(PySequence_Contains(lowered.ptr(), ORV_STR("cn")))) {
    py::list only;
    only.append(py::str("zh_Hans_CN"));
    languages = only;
  }
  try {
    py::object trans_dir = orv::borrow(c[1]);
    if (trans_dir.is_none()) {
      py::object path = orv::global("os").attr("path");
      py::object here = path.attr("dirname")(path.attr("abspath")(orv::global("__file__")));
      trans_dir = path.attr("join")(here, "translations");
    }
    py::object trans = orv::global("translation")(py::arg("domain") = "messages", py::arg("localedir") = trans_dir,
                                                  py::arg("languages") = languages, py::arg("fallback") = false);
    orv::check(PyObject_SetAttr(c.self, ORV_STR("trans"), trans.ptr()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    orv::global("system_log").attr("debug")(e.value());
    return null_translations();
  }
  return py::none();
}

// gettext(message)
py::object gettext(Call& c) {
  py::object localization = orv::global(ORV_STR("localization"));
  py::list cn;
  cn.append(py::str("cn"));
  orv::call_method(localization.ptr(), ORV_STR("set_locale"), cn.ptr());
  py::object trans = orv::getattr(localization.ptr(), ORV_STR("trans"));
  py::object text = orv::call_method(trans.ptr(), ORV_STR("gettext"), c[0]);
  return orv::call(orv::global(ORV_STR("to_utf8")).ptr(), text.ptr());
}

}  // namespace

ORVANA_MODULE(i18n, m) {
  m.attr("os") = py::module_::import("os");
  py::module_ std_gettext = py::module_::import("gettext");
  m.attr("translation") = std_gettext.attr("translation");
  m.attr("NullTranslations") = std_gettext.attr("NullTranslations");
  m.attr("system_log") = py::module_::import("qlcore.utils.logger").attr("system_log");
  m.attr("to_utf8") = py::module_::import("qlcore.utils.py2").attr("to_utf8");

  py::object cls = orv::ClassBuilder(m, "Localization", {py::module_::import("builtins").attr("object")})
                       .method<localization_init>("__init__", {orv::arg("trans") = Py_None})
                       .method<localization_set_locale>("set_locale", {"locales", orv::arg("trans_dir") = Py_None})
                       .finish();
  m.attr("localization") = cls();
  orv::def_function<gettext>(m, "gettext", {"message"});
}
