// Translation of user-facing messages: the gettext domain "messages" in the language
// "zh_Hans_CN", from the "translations" directory beside this module. Without a
// catalogue every message stays as written.
#include "orvana_native/native.h"

namespace {

using orv::Call;

// Localization.__init__(self, trans=None)
nb::object localization_init(Call& c) {
  // NullTranslations gives messages back unchanged, so a new object can translate before
  // set_locale() has run.
  nb::object trans = c.is_none(0) ? orv::call(orv::global("NullTranslations").ptr()) : orv::borrow(c[0]);
  orv::check(PyObject_SetAttr(c.self, ORV_STR("trans"), trans.ptr()));
  return nb::none();
}

// Localization.set_locale(self, locales, trans_dir=None)
nb::object localization_set_locale(Call& c) {
  // Only the first locale decides which branch is taken. `locales` has to be a non-empty sequence,
  // as an empty one fails here with IndexError, outside the try below.
  nb::object first = orv::steal(PySequence_GetItem(c[0], 0));
  auto null_translations = [&] {
    nb::object trans = orv::call(orv::global("NullTranslations").ptr());
    orv::check(PyObject_SetAttr(c.self, ORV_STR("trans"), trans.ptr()));
    return nb::none();
  };
  if (first.is_none()) return null_translations();
  nb::object lowered = orv::call_method(first.ptr(), ORV_STR("lower"));
  // A substring test on the lowered name, so "en" and "en_US" both keep the messages as written.
  if (orv::check(PySequence_Contains(lowered.ptr(), ORV_STR("en")))) return null_translations();

  nb::object languages = orv::borrow(c[0]);
  // "cn" and "zh_CN" both become the catalogue's directory name zh_Hans_CN. Other names, such as
  // "fr_FR", are looked up as given, with the whole list.
  if (orv::check(PySequence_Contains(lowered.ptr(), ORV_STR("cn")))) {
    nb::list only;
    only.append(nb::str("zh_Hans_CN"));
    languages = only;
  }
  try {
    nb::object trans_dir = orv::borrow(c[1]);
    if (trans_dir.is_none()) {
      nb::object path = orv::global("os").attr("path");
      // abspath comes before dirname, so a relative `__file__` still gives a full directory.
      nb::object here = path.attr("dirname")(path.attr("abspath")(orv::global("__file__")));
      trans_dir = path.attr("join")(here, "translations");
    }
    // With fallback false a missing catalogue raises instead of returning a null translation,
    // which lets the catch below log it.
    nb::object trans = orv::global("translation")(nb::arg("domain") = "messages", nb::arg("localedir") = trans_dir,
                                                  nb::arg("languages") = languages, nb::arg("fallback") = false);
    orv::check(PyObject_SetAttr(c.self, ORV_STR("trans"), trans.ptr()));
  } catch (nb::python_error& e) {
    // KeyboardInterrupt and SystemExit are not of the Exception family and go on to the caller.
    if (!e.matches(PyExc_Exception)) throw;
    orv::global("system_log").attr("debug")(e.value());
    return null_translations();
  }
  return nb::none();
}

// gettext(message)
nb::object gettext(Call& c) {
  nb::object localization = orv::global(ORV_STR("localization"));
  // The locale is set again on each call, so a locale chosen earlier on the shared `localization`
  // object does not last past the next gettext(). Setting it also replaces that object's `trans`,
  // which is why `trans` is read afterwards.
  nb::list cn;
  cn.append(nb::str("cn"));
  orv::call_method(localization.ptr(), ORV_STR("set_locale"), cn.ptr());
  nb::object trans = orv::getattr(localization.ptr(), ORV_STR("trans"));
  nb::object text = orv::call_method(trans.ptr(), ORV_STR("gettext"), c[0]);
  return orv::call(orv::global(ORV_STR("to_utf8")).ptr(), text.ptr());
}

}  // namespace

ORVANA_MODULE(i18n, m) {
  m.attr("os") = nb::module_::import_("os");
  nb::module_ std_gettext = nb::module_::import_("gettext");
  m.attr("translation") = std_gettext.attr("translation");
  m.attr("NullTranslations") = std_gettext.attr("NullTranslations");
  m.attr("system_log") = nb::module_::import_("qlcore.utils.logger").attr("system_log");
  m.attr("to_utf8") = nb::module_::import_("qlcore.utils.py2").attr("to_utf8");

  nb::object cls = orv::ClassBuilder(m, "Localization", {nb::module_::import_("builtins").attr("object")})
                       .method<localization_init>("__init__", {orv::arg("trans") = Py_None})
                       .method<localization_set_locale>("set_locale", {"locales", orv::arg("trans_dir") = Py_None})
                       .finish();
  // Has to follow the assignments above, because the constructor reads NullTranslations from the
  // module globals.
  m.attr("localization") = cls();
  orv::def_function<gettext>(m, "gettext", {"message"});
}
