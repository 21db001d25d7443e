// The tick view: one tick of one instrument with its five-level book. Every value is
// read from the tick record when asked for; the previous close and the price limits
// fall back to the instrument's day bar when the tick lacks them.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

PyObject* g_nan = nullptr;  // numpy's nan

using orv::environment;

// The two fields live in the instance dictionary (the view has no slots); every read
// of the view starts from `_tick`, read there directly while the class leaves it so.
orv::InstanceAttr g_tick("_tick");
orv::InstanceAttr g_order_book_id("_order_book_id");

// record[key] for the plain fields; the closure is the record key.
PyObject* tick_field(PyObject* self, void* key) {
  PyObject* name = static_cast<PyObject*>(key);
  PyObject* tick = g_tick.get(self);
  if (!tick) return nullptr;
  PyObject* value;
  if (PyDict_CheckExact(tick)) {
    value = Py_XNewRef(PyDict_GetItemWithError(tick, name));
    if (!value && !PyErr_Occurred()) orv::set_key_error(name);
  } else {
    value = PyObject_GetItem(tick, name);
  }
  Py_DECREF(tick);
  return value;
}

// TickObject.__init__(self, order_book_id, tick)
nb::object tick_init(Call& c) {
  orv::check(g_order_book_id.set(c.self, c[0]));
  orv::check(g_tick.set(c.self, c[1]));
  return nb::none();
}

nb::object tick_order_book_id(PyObject* self) { return orv::steal(g_order_book_id.get(self)); }

nb::object tick_daily_bar(PyObject* self) {
  nb::object env = environment();
  nb::object proxy = orv::getattr(env.ptr(), ORV_STR("data_proxy"));
  nb::object id = orv::read<tick_order_book_id>(self, ORV_STR("order_book_id"));
  nb::object now = orv::getattr(env.ptr(), ORV_STR("calendar_dt"));
  return orv::call_method(proxy.ptr(), ORV_STR("get_bar"), id.ptr(), now.ptr(), ORV_STR("1d"));
}

nb::object tick_datetime(PyObject* self) {
  nb::object value = orv::steal(tick_field(self, ORV_STR("trade_date")));
  nb::object timestamp_cls = orv::getattr(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Timestamp"));
  nb::object timestamp = orv::call(timestamp_cls.ptr(), value.ptr());
  return orv::call_method(timestamp.ptr(), ORV_STR("to_pydatetime"));
}

// The tick's value, else the day bar's (0 when it has none); a false value is no value.
nb::object fallback(PyObject* self, PyObject* key) {
  nb::object tick = orv::steal(g_tick.get(self));
  nb::object value = nb::steal<nb::object>(orv::get_field(tick.ptr(), key));
  if (!value) {
    if (PyErr_Occurred()) orv::throw_error();
    static PyObject* const zero = PyLong_FromLong(0);
    nb::object day = orv::read<tick_daily_bar>(self, ORV_STR("daily_bar"));
    nb::object day_data = orv::getattr(day.ptr(), ORV_STR("_data"));
    value = orv::call_method(day_data.ptr(), ORV_STR("get"), key, zero);
  }
  if (pysem::truthy(value.ptr())) return value;
  return orv::borrow(g_nan);
}
nb::object tick_prev_close(PyObject* self) { return fallback(self, ORV_STR("prev_close")); }
nb::object tick_high_limit(PyObject* self) { return fallback(self, ORV_STR("high_limit")); }
nb::object tick_low_limit(PyObject* self) { return fallback(self, ORV_STR("low_limit")); }

// "Tick(name: value, ...)" over the public attributes in dir() order.
nb::object tick_repr(Call& c) {
  static PyObject* const empty = PyUnicode_FromString("");
  nb::object names = orv::steal(PyObject_Dir(c.self));
  nb::list pieces;
  for (nb::handle name : names) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
      continue;
    nb::object value = orv::getattr(c.self, name.ptr());
    nb::object text = orv::steal(PyObject_Format(value.ptr(), empty));
    pieces.append(orv::steal(PyUnicode_FromFormat("%S: %U", name.ptr(), text.ptr())));
  }
  nb::object joined = orv::steal(PyUnicode_Join(ORV_STR(", "), pieces.ptr()));
  return orv::steal(PyUnicode_FromFormat("Tick(%U)", joined.ptr()));
}

// TickObject.__getitem__(self, key): the attribute of that name.
nb::object tick_getitem(Call& c) { return orv::getattr(c.self, c[0]); }

}  // namespace

ORVANA_MODULE(tick, m) {
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  g_nan = nb::object(m.attr("np").attr("nan")).release().ptr();

  orv::ClassBuilder tick(m, "TickObject", {nb::module_::import_("builtins").attr("object")});
  auto field = [&](const char* name, const char* key) {
    tick.property_raw(name, tick_field, nullptr, orv::intern(key));
  };
  tick.fast_attributes()
      .method<tick_init>("__init__", {"order_book_id", "tick"})
      .property<tick_daily_bar>("daily_bar")
      .property<tick_order_book_id>("order_book_id")
      .property<tick_datetime>("datetime");
  field("open", "open");
  field("last", "close");
  field("high", "high");
  field("low", "low");
  field("close", "close");
  tick.property<tick_prev_close>("prev_close");
  field("volume", "volume");
  field("turnover", "turnover");
  field("open_interest", "open_interest");
  field("prev_settlement", "prev_settlement");
  for (std::string side : {"b", "a"}) {
    for (int level = 1; level <= 5; ++level) {
      std::string name = side + std::to_string(level);
      field(name.c_str(), (name + "_p").c_str());
    }
    for (int level = 1; level <= 5; ++level) {
      std::string name = side + std::to_string(level) + "_v";
      field(name.c_str(), name.c_str());
    }
  }
  tick.property<tick_high_limit>("high_limit")
      .property<tick_low_limit>("low_limit")
      .method<tick_repr>("__repr__", {})
      .method<tick_getitem>("__getitem__", {"key"})
      .finish();
}
