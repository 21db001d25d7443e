// The natural-language stock question service: a question and a date range in, lists
// of security codes per key out.
//
// Every try is one HTTP GET to `setting.ASKBOX_URL` (read afresh each time). A try that
// fails answers None, which the retry decorator turns into a second try one second
// later, and into an empty mapping after that; every failure is a warning on the
// display log, and a call that gets no answer at all is also written to the engine's
// system log, which no run key or level mutes.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

constexpr const char* kFailed = "初始化askbox股票池失败.";
constexpr const char* kNoAnswer = "初始化askbox股票池失败: 两次请求均未成功, 返回空结果. 问句: ";

void warn(nb::handle text) { orv::call_method(orv::global(ORV_STR("log")).ptr(), ORV_STR("warn"), text.ptr()); }

// Askbox.__init__(self, version=None)
nb::object askbox_init(Call& c) {
  PyObject* version = pysem::truthy(c[0]) ? c[0] : ORV_STR("");
  orv::check(PyObject_SetAttr(c.self, ORV_STR("version"), version));
  return nb::none();
}

nb::object ymd(PyObject* day) { return orv::call_method(day, ORV_STR("strftime"), ORV_STR("%Y%m%d")); }

// A true code list: commas at both ends removed, split at the others; a false one: [].
nb::object codes(PyObject* value) {
  if (!pysem::truthy(value)) return nb::list();
  nb::object stripped = orv::call_method(value, ORV_STR("strip"), ORV_STR(","));
  return orv::call_method(stripped.ptr(), ORV_STR("split"), ORV_STR(","));
}

// One request and its reply: the question result, or None after a warning.
nb::object ask_once(Call& c) {
  nb::object url = orv::getattr(orv::global(ORV_STR("setting")).ptr(), ORV_STR("ASKBOX_URL"));
  nb::list params;
  params.append(nb::make_tuple(nb::str("query"), c.arg(0)));
  params.append(nb::make_tuple(nb::str("startDate"), ymd(c[1])));
  params.append(nb::make_tuple(nb::str("endDate"), ymd(c[2])));
  params.append(nb::make_tuple(nb::str("parserVersion"), orv::getattr(c.self, ORV_STR("version"))));
  nb::object get = orv::getattr(orv::global(ORV_STR("requests")).ptr(), ORV_STR("get"));
  nb::object reply = get(url, nb::arg("params") = params, nb::arg("timeout") = 8);

  nb::object status = orv::getattr(reply.ptr(), ORV_STR("status_code"));
  if (!pysem::equal(status.ptr(), nb::int_(200).ptr())) {
    nb::object error = orv::global(ORV_STR("ContactServerError"))(nb::arg("code") = status);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    orv::throw_error();
  }
  nb::object body = orv::getattr(reply.ptr(), ORV_STR("content"));
  nb::object text = orv::call_method(orv::call_method(body.ptr(), ORV_STR("decode"), ORV_STR("utf-8")).ptr(),
                                     ORV_STR("strip"));
  nb::object answer = orv::call_method(orv::global(ORV_STR("json")).ptr(), ORV_STR("loads"), text.ptr());

  static PyObject* const minus_one = PyLong_FromLong(-1);
  nb::object code = orv::call_method(answer.ptr(), ORV_STR("get"), ORV_STR("status_code"), minus_one);
  static PyObject* const zero = PyLong_FromLong(0);
  if (pysem::equal(code.ptr(), zero)) {
    nb::object result = orv::call_method(answer.ptr(), ORV_STR("get"), ORV_STR("result"), nb::dict().ptr());
    nb::dict pools;
    nb::object items = orv::call_method(result.ptr(), ORV_STR("items"));
    for (nb::handle item : items) {
      nb::object key = item[0], value = item[1];
      pools[key] = codes(value.ptr());
    }
    return std::move(pools);
  }
  nb::object message = orv::call_method(answer.ptr(), ORV_STR("get"), ORV_STR("status_msg"));
  warn(orv::steal(PyUnicode_Format(ORV_STR("初始化askbox股票池失败: %s."), nb::make_tuple(message).ptr())));
  return nb::none();
}

// The inner `question`: one try, never raising for a failed request (None instead).
nb::object question_try(Call& c) {
  try {
    return ask_once(c);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  warn(nb::str(kFailed));
  return nb::none();
}

// Askbox.question(self, question_str, start_dt, end_dt): the retried try; state is
// (retried try, the empty mapping the decorator answers when both tries failed).
nb::object question(Call& c) {
  PyObject* retried = orv::fn_state(c.fn, 0);
  nb::object result = orv::call(retried, c.self, c[0], c[1], c[2]);
  if (result.ptr() != orv::fn_state(c.fn, 1)) return result;
  nb::object line = orv::steal(PyUnicode_Concat(nb::str(kNoAnswer).ptr(), pysem::str(c[0]).ptr()));
  orv::call_method(orv::global(ORV_STR("system_log")).ptr(), ORV_STR("error"), line.ptr());
  return nb::dict();  // a fresh one each time: callers may fill what they were given
}

}  // namespace

ORVANA_MODULE(askbox, m) {
  m.attr("json") = nb::module_::import_("json");
  m.attr("requests") = nb::module_::import_("requests");
  m.attr("setting") = nb::module_::import_("orvana.mod.quillon.setting");
  m.attr("retry_on_result") = nb::module_::import_("orvana.mod.quillon.utils.decokit").attr("retry_on_result");
  m.attr("log") = nb::module_::import_("orvana.mod.quillon.utils.recorder").attr("log");
  m.attr("ContactServerError") = nb::module_::import_("orvana.utils.exception").attr("ContactServerError");
  m.attr("system_log") = nb::module_::import_("qlcore.utils.logger").attr("system_log");

  orv::Params question_params{"question_str", "start_dt", "end_dt"};
  nb::object no_answer = nb::dict();
  nb::object retry = m.attr("retry_on_result")(nb::none(), nb::arg("except_return") = no_answer,
                                                nb::arg("tries") = 2, nb::arg("logger") = m.attr("log"));
  nb::object one_try = orv::make_function("question", "Askbox.question", question_params, question_try, true);
  nb::object retried = retry(one_try);
  nb::object wrapped = orv::make_function("question", "Askbox.question", question_params, question, true, nullptr,
                                          nb::make_tuple(retried, no_answer));
  nb::module_::import_("functools").attr("wraps")(retried)(wrapped);  // name, doc and __wrapped__ of the try

  orv::ClassBuilder(m, "Askbox", {nb::module_::import_("builtins").attr("object")})
      .method<askbox_init>("__init__", {orv::arg("version") = Py_None})
      .attr("question", wrapped)
      .finish();
}
