// The research data API of the stock side: the module, its data proxy over the one
// `Swiftfeed`, and the helpers its source files share.
#include "studydesk.h"

#include "orvana_native/numpy.h"

#include <string>

namespace studydesk {

// ---- shared helpers ---------------------------------------------------------------------------

nb::object timestamp(PyObject* value) {
  // The class is fetched from pandas on each call, and its constructor does the parsing, so
  // whatever pd.Timestamp accepts works here and its errors reach the caller.
  nb::object cls = orv::getattr(pd().ptr(), ORV_STR("Timestamp"));
  return orv::call(cls.ptr(), value);
}

// Gives the time as a plain integer for native arithmetic, such as the minute tests in
// operate_index, where timestamp gives a Python object.
int64_t timestamp_ns(PyObject* value) {
  nb::object cls = orv::getattr(pd().ptr(), ORV_STR("Timestamp"));
  return times::timestamp_ns(value, cls.ptr());
}

nb::object empty_frame() { return orv::call(orv::getattr(pd().ptr(), ORV_STR("DataFrame")).ptr()); }

// The rows are stacked in the order of the arguments, so callers put the older frame first. The
// list takes its own references, and the passed pointers need to live only through the call.
nb::object concat(std::initializer_list<PyObject*> frames) {
  nb::list items;
  for (PyObject* f : frames) items.append(orv::borrow(f));
  return orv::call(orv::getattr(pd().ptr(), ORV_STR("concat")).ptr(), items.ptr());
}

// Takes a mapping of code to frame. In pandas' Panel, the "minor" orientation makes the frames'
// columns the items and puts the codes on the minor axis.
nb::object panel_of(PyObject* mapping) {
  nb::object from_dict = orv::getattr(orv::global(ORV_STR("pd_Panel")).ptr(), ORV_STR("from_dict"));
  return from_dict(orv::borrow(mapping), nb::arg("orient") = "minor");
}

// None, an empty text or 0 all mean an open bound and give None. Anything else becomes integer
// nanoseconds, the form the price functions hand to history_window.
nb::object bound_ns(PyObject* value) {
  if (!pysem::truthy(value)) return nb::none();
  return orv::getattr(timestamp(value).ptr(), ORV_STR("value"));
}

// string_types is a tuple of types, which the instance check accepts directly. On Python 3 it
// holds str alone, so bytes do not count as text.
bool is_text(PyObject* value) {
  nb::object types = orv::getattr(orv::global(ORV_STR("six")).ptr(), ORV_STR("string_types"));
  return orv::check(PyObject_IsInstance(value, types.ptr())) != 0;
}

// The item is appended whole. Calling list() on it would split a code such as "IF" into "I" and
// "F".
nb::object list_of(PyObject* item) {
  nb::object list = orv::steal(PyList_New(0));
  orv::check(PyList_Append(list.ptr(), item));
  return list;
}

// Python reports a failure here as -1 with an error set. Turning it into an exception lets callers
// compare the result with 0 or 1 without a check of their own.
Py_ssize_t length(PyObject* obj) {
  Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) orv::throw_error();
  return n;
}

// Uses Python's own str.format, so the value is shown as Python prints it. The template needs one
// {} for the value, and a literal brace in it would have to be doubled.
nb::object format(const char* template_text, PyObject* value) {
  return orv::call_method(orv::str_of(template_text).ptr(), ORV_STR("format"), value);
}

// Does not return: the Python error is set first and then thrown. Callers such as code_list rely
// on this and go on as if the value had passed the check.
void invalid(const nb::object& message) {
  PyErr_SetObject(orv::global(ORV_STR("QLInvalidArgument")).ptr(), message.ptr());
  orv::throw_error();
}

// Values already in datetime64[ns] are not copied, so the result can share memory with the input
// and must not be written to.
nb::object datetimes(PyObject* values) {
  nb::object np = orv::global(ORV_STR("np"));
  return np.attr("asarray")(orv::borrow(values), nb::arg("dtype") = "datetime64[ns]");
}

// The view reads the same eight bytes of each time as an integer, without conversion. The array is
// made contiguous so that callers can walk it with a plain pointer. A missing time shows up as the
// smallest int64.
nb::object nanoseconds(PyObject* values) {
  return orv::numpy::contiguous_int64(datetimes(values).attr("view")("int64"));
}

// The reverse of nanoseconds: the integers are copied into a new array, which is then viewed as
// times. The result does not depend on the vector afterwards.
nb::object datetime_array(const std::vector<int64_t>& ns) {
  nb::object np = orv::global(ORV_STR("np"));
  // The array starts uninitialised, so the copy below has to fill all of it. Both sides hold
  // ns.size() elements of eight bytes.
  nb::object array = np.attr("empty")(ns.size(), nb::arg("dtype") = "int64");
  orv::numpy::View v;
  orv::numpy::view(array.ptr(), &v);
  // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
  if (!ns.empty()) std::memcpy(v.data, ns.data(), ns.size() * sizeof(int64_t));
  return array.attr("view")("datetime64[ns]");
}

namespace {

// ---- the functions and their help texts ---------------------------------------------------------

template <orv::Body F>
void define(nb::module_& m, const char* name, const orv::Params& params, const char* help = nullptr) {
  orv::def_function<F>(m, name, params, help);
}

// A function wrapped by the argument validators, one for each leading parameter.
template <orv::Body F>
void define_validated(nb::module_& m, const char* name, const orv::Params& params,
                      const std::vector<nb::object>& validators, const char* help = nullptr) {
  // Reads accepts from the module, so that attribute has to be set before the first validated
  // function is defined.
  nb::object accepts = m.attr("accepts");
  // The validators become positional arguments, matched to the parameters from the left.
  // Parameters beyond the last validator are not checked.
  nb::object decorator = orv::steal(PyObject_Call(accepts.ptr(), orv::tuple_of(validators).ptr(), nullptr));
  define<F>(m, name, params, help);
  // The plain function is defined first and then replaced under the same name by its wrapped form,
  // so a lookup by name finds the validated one.
  m.attr(name) = decorator(m.attr(name));
}

// These texts become the docstrings Python users see, so their line breaks and indentation are
// part of the output.
const char* const kFutureCodeHelp =
    "\n"
    "    获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，返回列表中第一个合约对应的就是该品种的近月合约。\n"
    "\n"
    "    :param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
    "    :param date 20160101\n"
    "    :return: list[`str`]\n"
    "\n"
    "    :example:\n"
    "    ";
const char* const kFuturesInfoHelp =
    "\n"
    "    获取合约种类的信息\n"
    "    ";
const char* const kFuturesDominateHelp =
    "\n"
    "    获取期货主力合约、次主力合约等等\n"
    "    :param symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
    "    :param date: ‘20200308’\n"
    "    :param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None\n"
    "    :return: str 期货代码\n"
    "    ";
const char* const kOptionCodeHelp =
    "\n"
    "    获取可交易的50ETF期权代码\n"
    "    :param date: 日期，不传表示当天\n"
    "    :return: pandas.DataFrame\n"
    "    ";

}  // namespace

}  // namespace studydesk

// The order of the steps matters. The imports are stored as module attributes because the
// functions look up names such as "np", "six" or "get_price" when they run; the data proxy and the
// validators are then built from them, and the functions are defined last.
ORVANA_MODULE(studydesk, m) {
  using namespace studydesk;
  using orv::arg;
  // A failing import throws here and stops the loading of the whole module.
  auto import = [](const char* name) { return nb::module_::import_(name); };
  m.attr("re") = import("re");
  m.attr("six") = import("six");
  m.attr("pd") = import("pandas");
  m.attr("datetime") = import("datetime");
  m.attr("np") = import("numpy");
  m.attr("DataProxy") = import("orvana.mod.stock.data.data_proxy").attr("DataProxy");
  m.attr("Swiftfeed") = import("orvana.mod.stock.data.swiftfeed").attr("Swiftfeed");
  m.attr("QLInvalidArgument") = import("qlcore.utils.exception").attr("QLInvalidArgument");
  m.attr("pd_Panel") = import("orvana.mod.quillon.utils.compat").attr("pd_Panel");
  nb::module_ pyvalid = import("orvana.mod.quillon.utils.pyvalid");
  m.attr("accepts") = pyvalid.attr("accepts");
  m.attr("DateValidator") = pyvalid.attr("DateValidator");
  nb::module_ platform = import("orvana.mod.quillon.research.studydesk");
  // minute_step_process fetches its bars through this name, so it has to exist before that
  // function is called.
  m.attr("get_price") = platform.attr("get_price");
  m.attr("get_trade_days") = platform.attr("get_trade_days");
  nb::module_ constants = import("orvana.mod.stock.utils.const");
  m.attr("FUTURES_DAILY_FIELDS") = constants.attr("FUTURES_DAILY_FIELDS");
  m.attr("FUTURES_MINUTE_FIELDS") = constants.attr("FUTURES_MINUTE_FIELDS");
  m.attr("Environment") = import("qlcore.environment").attr("Environment");
  m.attr("_") = import("orvana.mod.stock.utils.i18n").attr("gettext");

  // One proxy over one feed is created when the module loads, and the functions share it through
  // data_proxy().
  m.attr("data_proxy") = m.attr("DataProxy")(m.attr("Swiftfeed")());

  nb::object text = import("builtins").attr("str");
  nb::object list = import("builtins").attr("list");
  nb::object integer = import("builtins").attr("int");
  // A tuple lets a parameter be either a text or a list, matching the functions that wrap a single
  // code into a list.
  nb::object text_or_list = nb::make_tuple(text, list);
  // Makes a new validator for each date parameter, so none is shared between two functions.
  auto date = [&] { return nb::object(m.attr("DateValidator")()); };
  // These defaults are immutable Python values, so many functions can share them.
  const nb::object none = nb::none();
  const nb::object no = nb::bool_(false);
  const nb::object zero = nb::int_(0);

  // Four validators cover the codes, both dates and the step; fields and the parameters after it
  // go through unchecked.
  define_validated<get_price_future>(
      m, "get_price_future",
      {"symbol_list", "start_date", "end_date", "fre_step", arg("fields") = none, arg("skip_paused") = no,
       arg("fq") = none, arg("bar_count") = zero, arg("is_panel") = zero},
      {text_or_list, date(), date(), text});
  define<get_price_stock>(m, "get_price_stock",
                          {"inst_id_list", "start_date", "end_date", arg("fre_step") = nb::str("1d"),
                           arg("fields") = none, arg("bar_count") = zero, arg("fq") = nb::str("pre")});
  define<get_candle_stick_future>(m, "get_candle_stick_future",
                                  {"securities", arg("end_date") = nb::str("20180101"), arg("fre_step") = nb::str("1d"),
                                   arg("fields") = none, arg("skip_paused") = no, arg("fq") = nb::str("pre"),
                                   arg("bar_count") = zero, arg("is_panel") = no});
  // The position in this list is the index the body reads: operate_index finds oneminute at c[2].
  // Changing the order here means changing the body too.
  define<operate_index>(m, "operate_index", {"result_frame", "end_dt", arg("oneminute") = no});
  // The body reads ten positions, with is_panel at c[9], and none of them has a default.
  define<minute_step_process>(m, "minute_step_process",
                              {"securities", "fre_step", "fields", "skip_paused", "fq", "end_date", "step",
                               "bar_count", "frequency", "is_panel"});
  // minute_query calls this function with start_date, end_date and count as keywords, so these
  // names cannot change on their own.
  define<get_trade_minutes>(m, "get_trade_minutes", {"symbol", "start_date", "end_date", "count"});
  define<day_step_process>(m, "day_step_process",
                           {"frequency", "date_list", "securities", "fields", "skip_paused", "fq", "bar_count",
                            "is_panel"});
  define<generate_pd_data>(m, "generate_pd_data", {"orgin_data", "show_fields"});
  define<get_wek_interval>(m, "get_wek_interval", {"dtstr", "n"});
  define<get_mon_interval>(m, "get_mon_interval", {"dtstr", "n"});
  define<get_yea_interval>(m, "get_yea_interval", {"dtstr", "n"});
  define_validated<get_future_code>(m, "get_future_code", {"underlying_symbol", arg("date") = none},
                                    {text, date()}, kFutureCodeHelp);
  define_validated<get_futures_info>(m, "get_futures_info", {"symbol", arg("date") = none}, {text, date()},
                                     kFuturesInfoHelp);
  define_validated<get_futures_dominate>(m, "get_futures_dominate",
                                         {"symbol", arg("date") = none, arg("seq") = zero}, {text, date(), integer},
                                         kFuturesDominateHelp);
  define_validated<get_all_securities>(m, "get_all_securities", {arg("ty") = none, arg("date") = none},
                                       {text, date()});
  // The fourth validator covers fields, which the body joins to its own column names as a list.
  define_validated<get_dividend_information>(m, "get_dividend_information",
                                             {"symbol", "start_date", "end_date", arg("fields") = none},
                                             {text_or_list, date(), date(), list});
  // Defined without validators, so a given date goes straight to pd.Timestamp in the body.
  define<get_option_code>(m, "get_option_code", {arg("date") = none}, kOptionCodeHelp);
  define_validated<get_tick>(m, "get_tick", {"securities", "start_date", "end_date", "fields"},
                             {text_or_list, date(), date(), list});

  // A star import brings in just these names. get_price_stock and the step helpers can still be
  // reached as attributes of the module. Each name here must be defined above, or the star import
  // fails.
  nb::list exported;
  for (const char* name : {"get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info",
                           "get_future_code", "get_all_securities", "get_dividend_information", "get_option_code",
                           "get_tick"})
    exported.append(nb::str(name));
  m.attr("__all__") = exported;
}
