// `DateTime`: a date-time that also carries the name of a user-defined bar.
#include "orvana_native/native.h"


namespace {

using orv::Call;

// Looks the class up through this module's `datetime` global on each call, so the import in
// ORVANA_MODULE has to stay under that name.
nb::object base_class() { return orv::getattr(orv::global(ORV_STR("datetime")).ptr(), ORV_STR("datetime")); }

// DateTime.__new__(cls, *args, **kwargs): the base's value with `bar_name` (keyword only).
nb::object datetime_new(Call& c) {
  nb::object kwargs = c.varkw;  // the binder's own dictionary
  nb::object name = orv::borrow(Py_None);
  // The base's __new__ knows no `bar_name` and would raise TypeError on it, so the key is taken
  // out here. The lookup returns a borrowed reference, so `name` takes its own before the delete
  // can drop the value. A null result means either a missing key or a failed lookup, hence the
  // PyErr_Occurred() branch.
  if (PyObject* given = PyDict_GetItemWithError(kwargs.ptr(), ORV_STR("bar_name"))) {
    name = orv::borrow(given);
    orv::check(PyDict_DelItem(kwargs.ptr(), ORV_STR("bar_name")));
  } else if (PyErr_Occurred()) {
    orv::throw_error();
  }
  Py_ssize_t n = PyTuple_GET_SIZE(c.varargs.ptr());
  nb::object args = orv::steal(PyTuple_New(n + 1));
  // __new__ is a static method, so the class goes in front of the arguments: DateTime(2024, 1, 2)
  // has n = 3 and gives (cls, 2024, 1, 2). Passing c[0] rather than the base makes the result an
  // instance of the class that was called. PyTuple_SET_ITEM steals a reference, hence the
  // Py_NewRef calls.
  PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(c[0]));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(args.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(c.varargs.ptr(), i)));
  nb::object base_new = orv::getattr(base_class().ptr(), ORV_STR("__new__"));
  nb::object value = orv::steal(PyObject_Call(base_new.ptr(), args.ptr(), kwargs.ptr()));
  // Set even when no name was given, then as None, because replace() reads the attribute without a
  // default.
  orv::check(PyObject_SetAttr(value.ptr(), ORV_STR("bar_name"), name.ptr()));
  return value;
}

// DateTime.replace(self, year=None, month=None, day=None, hour=None, minute=None,
//                  second=None, microsecond=None, tzinfo=True)
nb::object datetime_replace(Call& c) {
  PyObject* self = c.self;
  PyObject* const fields[] = {ORV_STR("year"), ORV_STR("month"),  ORV_STR("day"),        ORV_STR("hour"),
                              ORV_STR("minute"), ORV_STR("second"), ORV_STR("microsecond")};
  nb::object args = orv::steal(PyTuple_New(8));
  for (int i = 0; i < 7; ++i) {
    // None keeps the current value while 0 is a real one: replace(hour=0) sets the hour to 0 and
    // copies the other six fields from `self`.
    nb::object value = c.is_none(i) ? orv::getattr(self, fields[i]) : orv::borrow(c[i]);
    PyTuple_SET_ITEM(args.ptr(), i, value.release().ptr());
  }
  // None is a valid tzinfo, the one that removes the zone, so the default that means "keep" has to
  // be another value, True.
  nb::object zone = c[7] == Py_True ? orv::getattr(self, ORV_STR("tzinfo")) : orv::borrow(c[7]);
  PyTuple_SET_ITEM(args.ptr(), 7, zone.release().ptr());
  nb::dict kwargs;
  kwargs["bar_name"] = orv::getattr(self, ORV_STR("bar_name"));
  // Calling the object's own type keeps a subclass a subclass and sets the name again on the new
  // object. The base checks the ranges, so month=13 raises its ValueError.
  return orv::steal(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), args.ptr(), kwargs.ptr()));
}

// DateTime.make_dt(cls, dt, delta=None, bar_name=None)
nb::object datetime_make_dt(Call& c) {
  PyObject* dt = c[0];
  nb::object hour, minute, second;
  // A true `delta` is a clock text that replaces the time of day of `dt`: "09:31:00" gives the
  // parts "09", "31" and "00". None or an empty text keeps the time of `dt`.
  if (orv::pysem::truthy(c[1])) {
    nb::object parts = orv::steal(PySequence_List(orv::call_method(c[1], ORV_STR("split"), ORV_STR(":")).ptr()));
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    // Exactly three parts are accepted, with the messages of Python's own unpacking: "09:31" has
    // two parts and ends in "expected 3, got 2".
    if (n < 3) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
      orv::throw_error();
    }
    if (n > 3) orv::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    hour = orv::borrow(PyList_GET_ITEM(parts.ptr(), 0));
    minute = orv::borrow(PyList_GET_ITEM(parts.ptr(), 1));
    second = orv::borrow(PyList_GET_ITEM(parts.ptr(), 2));
  } else {
    hour = orv::getattr(dt, ORV_STR("hour"));
    minute = orv::getattr(dt, ORV_STR("minute"));
    second = orv::getattr(dt, ORV_STR("second"));
  }
  nb::dict kwargs;
  kwargs["year"] = orv::getattr(dt, ORV_STR("year"));
  kwargs["month"] = orv::getattr(dt, ORV_STR("month"));
  kwargs["day"] = orv::getattr(dt, ORV_STR("day"));
  // Converts as int() does, so the text "09" becomes 9 and an integer stays as it is. Microseconds
  // and tzinfo of `dt` are not passed on; the result has 0 and None there.
  kwargs["hour"] = orv::steal(PyNumber_Long(hour.ptr()));
  kwargs["minute"] = orv::steal(PyNumber_Long(minute.ptr()));
  kwargs["second"] = orv::steal(PyNumber_Long(second.ptr()));
  kwargs["bar_name"] = orv::borrow(c[2]);
  static PyObject* const no_args = PyTuple_New(0);
  // In a class method c.self is the class, so a subclass makes instances of itself.
  return orv::steal(PyObject_Call(c.self, no_args, kwargs.ptr()));
}

// DateTime.__reduce_ex__(self, protocol): the base's form plus the instance attributes,
// so pickling and copying keep the bar name.
nb::object datetime_reduce_ex(Call& c) {
  nb::object base_reduce = orv::getattr(base_class().ptr(), ORV_STR("__reduce_ex__"));
  nb::object reduced = orv::call(base_reduce.ptr(), c.self, c[0]);
  nb::object state = orv::getattr(c.self, ORV_STR("__dict__"));
  nb::object callable = orv::steal(PySequence_GetItem(reduced.ptr(), 0));
  nb::object args = orv::steal(PySequence_GetItem(reduced.ptr(), 1));
  // On loading, callable(*args) rebuilds the date-time without a name, which sets `bar_name` to
  // None; the state dictionary is applied after that and puts the saved name back.
  return nb::make_tuple(callable, args, state);
}

constexpr const char* kReplaceDoc = "Return a new datetime with new values for the specified fields.";

}  // namespace

ORVANA_MODULE(candlekit, m) {
  m.attr("datetime") = nb::module_::import_("datetime");
  nb::object base = m.attr("datetime").attr("datetime");
  orv::ClassBuilder(m, "DateTime", {base})
      .staticmethod<datetime_new>("__new__", {"cls", orv::varargs("args"), orv::varkw("kwargs")})
      .method<datetime_replace>("replace",
                                {orv::arg("year") = Py_None, orv::arg("month") = Py_None, orv::arg("day") = Py_None,
                                 orv::arg("hour") = Py_None, orv::arg("minute") = Py_None, orv::arg("second") = Py_None,
                                 orv::arg("microsecond") = Py_None, orv::arg("tzinfo") = Py_True},
                                kReplaceDoc)
      .classmethod<datetime_make_dt>("make_dt", {"dt", orv::arg("delta") = Py_None, orv::arg("bar_name") = Py_None})
      .method<datetime_reduce_ex>("__reduce_ex__", {"protocol"})
      .finish();
}
