// The shared strategy verbs: the benchmark, the profiler switch and the per-bar
// records, with the decorators that list a verb for the strategy API loader and
// silence it in one run mode.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

constexpr const char* kNotAList = "enable_profile 参数不是 list() 类型";

// `config.<section>` of the environment of the run in progress.
nb::object config_section(PyObject* section) {
  nb::object config = orv::getattr(orv::environment().ptr(), ORV_STR("config"));
  return orv::getattr(config.ptr(), section);
}

// ---- registration and mode decorators ---------------------------------------------------

// export_as_api(func)
nb::object export_as_api(Call& c) { return orv::export_as_api(c[0]); }

// noop(*args, **kwargs)
nb::object noop(Call&) { return nb::none(); }

// The wrapper of a mode decorator; state (func, silenced in resume mode). The mode is
// read at every call: one verb object serves resume-mode and backtest-mode runs.
PyObject* mode_wrapper(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    nb::object base = config_section(ORV_STR("base"));
    bool resume = pysem::truthy(orv::getattr(base.ptr(), ORV_STR("resume_mode")).ptr());
    if (resume == (orv::fn_state(fn, 1) == Py_True)) {
      nb::object silent = orv::global(ORV_STR("noop"));
      orv::steal(PyObject_Vectorcall(silent.ptr(), args, nargsf, kwnames));
      return nb::none();
    }
    return orv::steal(PyObject_Vectorcall(orv::fn_state(fn, 0), args, nargsf, kwnames));
  });
}

nb::object mode_decorator(PyObject* func, PyObject* silenced_in_resume, const char* qualname) {
  nb::object wrapper =
      orv::make_raw_function("wrapper", qualname, mode_wrapper, nb::make_tuple(orv::borrow(func), orv::borrow(silenced_in_resume)));
  return orv::global("wraps")(orv::borrow(func))(wrapper);
}

// resume_mode_noeffect(func), backtest_mode_noeffect(func)
nb::object resume_mode_noeffect(Call& c) {
  return mode_decorator(c[0], Py_True, "resume_mode_noeffect.<locals>.wrapper");
}
nb::object backtest_mode_noeffect(Call& c) {
  return mode_decorator(c[0], Py_False, "backtest_mode_noeffect.<locals>.wrapper");
}

// ---- the verbs -------------------------------------------------------------------------

// enable_profile(func_list=[])
nb::object enable_profile(Call& c) {
  PyObject* func_list = c[0];
  if (!PyList_Check(func_list)) {
    orv::call_method(orv::global(ORV_STR("log")).ptr(), ORV_STR("error"), nb::str(kNotAList).ptr());
    return nb::none();
  }
  // A copy: the run configuration must not share the caller's list (or the default),
  // which later appends would change behind its back.
  nb::object functions = orv::steal(PyList_GetSlice(func_list, 0, PyList_GET_SIZE(func_list)));
  nb::object extra = config_section(ORV_STR("extra"));
  orv::check(PyObject_SetAttr(extra.ptr(), ORV_STR("enable_profiler"), Py_True));
  orv::check(PyObject_SetAttr(extra.ptr(), ORV_STR("profiler_functions"), functions.ptr()));
  return nb::none();
}

// set_benchmark(order_book_id)
nb::object set_benchmark(Call& c) {
  PyObject* order_book_id = c[0];
  nb::object checker = orv::call(orv::global(ORV_STR("verify_that")).ptr(), ORV_STR("order_book_id"));
  orv::call_method(checker.ptr(), ORV_STR("_is_valid_instrument"), ORV_STR("set_benchmark"), order_book_id);
  orv::check(PyObject_SetAttr(config_section(ORV_STR("base")).ptr(), ORV_STR("benchmark"), order_book_id));
  static PyObject* const type_only = PyTuple_Pack(1, ORV_STR("type"));
  nb::object in_log = orv::global(ORV_STR("in_log"));
  PyObject* argv[] = {in_log.ptr(), order_book_id, ORV_STR("BENCHMARK")};
  orv::steal(PyObject_VectorcallMethod(ORV_STR("info"), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, type_only));
  return nb::none();
}

// The keyword arguments of a vectorcall put into the dict `mapping`, in call order.
void put_keywords(PyObject* mapping, PyObject* const* values, PyObject* kwnames) {
  for (Py_ssize_t k = 0; kwnames && k < PyTuple_GET_SIZE(kwnames); ++k)
    orv::check(PyDict_SetItem(mapping, PyTuple_GET_ITEM(kwnames, k), values[k]));
}

// The keyword arguments of a vectorcall as a new dict, in call order.
nb::object keywords(PyObject* const* values, PyObject* kwnames) {
  nb::object mapping = orv::steal(PyDict_New());
  put_keywords(mapping.ptr(), values, kwnames);
  return mapping;
}

// Whether JSON writes `value` as it is: the values nearly every record holds.
bool plain_json(PyObject* value) {
  if (value == Py_None || PyBool_Check(value) || PyFloat_CheckExact(value) || PyUnicode_CheckExact(value)) return true;
  if (!PyLong_CheckExact(value)) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0;
}

// The day's record goes out as JSON, written by the record log's encoder (which writes
// what JSON lacks as text): a value that even it cannot write (a container holding
// itself, a key of no JSON kind, an integer of more digits than the interpreter turns
// into text) is refused when it is given, before anything of the call is recorded.
void check_recordable(PyObject* const* values, PyObject* kwnames) {
  for (Py_ssize_t k = 0; kwnames && k < PyTuple_GET_SIZE(kwnames); ++k) {
    if (plain_json(values[k])) continue;
    nb::object encoder = orv::module_attr(ORV_STR("orvana.mod.quillon.utils.recorder"), ORV_STR("LogEncoder"));
    nb::object dumps = orv::getattr(orv::global(ORV_STR("json")).ptr(), ORV_STR("dumps"));
    PyObject* argv[] = {nullptr, values[k], encoder.ptr()};
    static PyObject* const cls_only = PyTuple_Pack(1, ORV_STR("cls"));
    PyObject* text = PyObject_Vectorcall(dumps.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, cls_only);
    if (text) {
      Py_DECREF(text);
      continue;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
    nb::object cause = orv::take_error();
    PyObject* kind = PyErr_GivenExceptionMatches(cause.ptr(), PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
    nb::object message = orv::steal(PyUnicode_FromFormat("record() cannot store the value of %R: %S",
                                                         PyTuple_GET_ITEM(kwnames, k), cause.ptr()));
    nb::object error = orv::call(kind, message.ptr());
    PyException_SetCause(error.ptr(), cause.release().ptr());
    PyErr_SetObject(kind, error.ptr());
    orv::throw_error();
  }
}

// record(**kwargs): the values accumulate in the environment's record_dict until the
// record output publishes it; a new mapping starts when it is empty. A strategy may
// call it on every bar, so the keywords go straight into the mapping it updates.
PyObject* record(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs) {
      PyErr_Format(PyExc_TypeError, "record() takes 0 positional arguments but %zd %s given", nargs,
                   nargs == 1 ? "was" : "were");
      orv::throw_error();
    }
    nb::object env = orv::getattr(orv::global(ORV_STR("Environment")).ptr(), ORV_STR("_env"));
    if (!pysem::truthy(env.ptr())) return nb::none();
    check_recordable(args, kwnames);
    nb::object current = orv::getattr(env.ptr(), ORV_STR("record_dict"));
    if (!pysem::truthy(current.ptr())) {
      orv::check(PyObject_SetAttr(env.ptr(), ORV_STR("record_dict"), keywords(args, kwnames).ptr()));
    } else if (PyDict_CheckExact(current.ptr())) {
      put_keywords(current.ptr(), args, kwnames);
    } else {
      orv::call_method(current.ptr(), ORV_STR("update"), keywords(args, kwnames).ptr());
    }
    return nb::none();
  });
}

// record_json(**kwargs): every value as its JSON text, then recorded.
nb::object record_json(Call& c) {
  nb::object dumps = orv::getattr(orv::global(ORV_STR("json")).ptr(), ORV_STR("dumps"));
  nb::object texts = orv::steal(PyDict_New());
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(c.varkw.ptr(), &pos, &key, &value))
    orv::check(PyDict_SetItem(texts.ptr(), key, orv::call(dumps.ptr(), value).ptr()));
  static PyObject* const no_args = PyTuple_New(0);
  orv::steal(PyObject_Call(orv::global(ORV_STR("record")).ptr(), no_args, texts.ptr()));
  return nb::none();
}

// A verb's own function, before its decorators.
nb::object verb(const char* name, const orv::Params& params, orv::Body body, const char* doc = nullptr) {
  return orv::make_function(name, name, params, body, false, doc);
}

}  // namespace

ORVANA_MODULE(verbshelf, m) {
  m.attr("json") = nb::module_::import_("json");
  m.attr("wraps") = nb::module_::import_("functools").attr("wraps");
  m.attr("decorate_api_exc") = nb::module_::import_("qlcore.api.api_base").attr("decorate_api_exc");
  m.attr("EXECUTION_PHASE") = nb::module_::import_("qlcore.const").attr("EXECUTION_PHASE");
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  m.attr("ExecutionContext") = nb::module_::import_("qlcore.execution_context").attr("ExecutionContext");
  m.attr("verify_that") = nb::module_::import_("qlcore.utils.arg_checker").attr("verify_that");
  nb::module_ recorder = nb::module_::import_("orvana.mod.quillon.utils.recorder");
  m.attr("log") = recorder.attr("log");
  m.attr("in_log") = recorder.attr("in_log");
  m.attr("__all__") = nb::list(nb::make_tuple("enable_profile"));

  nb::object export_api = orv::def_function<export_as_api>(m, "export_as_api", {"func"});
  orv::def_function<noop>(m, "noop", {orv::varargs("args"), orv::varkw("kwargs")});
  nb::object resume_only = orv::def_function<resume_mode_noeffect>(m, "resume_mode_noeffect", {"func"});
  orv::def_function<backtest_mode_noeffect>(m, "backtest_mode_noeffect", {"func"});

  m.attr("enable_profile") = resume_only(verb("enable_profile", {orv::arg("func_list") = nb::list()}, enable_profile));

  nb::object on_init = m.attr("ExecutionContext").attr("enforce_phase")(m.attr("EXECUTION_PHASE").attr("ON_INIT"));
  nb::object benchmark = verb("set_benchmark", {"order_book_id"}, set_benchmark, "\n    设置基准\n    ");
  m.attr("set_benchmark") = export_api(on_init(resume_only(benchmark)));

  m.attr("record") = export_api(orv::make_raw_function("record", "record", record, nb::tuple(), nullptr, "(**kwargs)"));
  m.attr("record_json") = export_api(verb("record_json", {orv::varkw("kwargs")}, record_json));
}
