// The bar model of the stock side: `BarObject`, the view a strategy gets of one
// instrument's bar, and `BarMap`, the strategy's bar dictionary for the current bar time.
//
// A view only holds its record and instrument; what the record lacks (price limits,
// previous close and settlement, the bar time) is read from the run's environment when
// it is asked for.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

PyObject* g_nan = nullptr;  // numpy's nan, the one float object every missing price answers

// ---- environment and record access ----------------------------------------------------------

using orv::environment;

// The frequency is read from the configuration at each call and compared as text, "1d" or "1m", by
// the callers below.
nb::object run_frequency(PyObject* env) {
  nb::object config = orv::steal(ORV_ATTR("config").get(env));
  nb::object base = orv::steal(ORV_ATTR("base").get(config.ptr()));
  return orv::steal(ORV_ATTR("frequency").get(base.ptr()));
}

bool is_day_run(PyObject* env) { return pysem::equal(run_frequency(env).ptr(), ORV_STR("1d")); }

// The view's fields live in __slots__ (with a __dict__ beside them for attributes of
// others): every read of the view goes through them.
struct BarSlots {
  // prev_close, prev_settlement and basis_spread are caches: None means not yet worked out. The
  // descriptors themselves are filled at the end of module setup, once the class exists, and no
  // accessor here works before that.
  orv::Slot dt, data, prev_close, prev_settlement, basis_spread, instrument;
} g_bar;

nb::object slot(const orv::Slot& s, PyObject* self) { return orv::steal(s.get(self)); }
void set_slot(const orv::Slot& s, PyObject* self, PyObject* value) { orv::check(s.set(self, value)); }

nb::object record(PyObject* self) { return slot(g_bar.data, self); }
nb::object instrument(PyObject* self) { return slot(g_bar.instrument, self); }

nb::object order_book_id(PyObject* self) {
  return orv::getattr(instrument(self).ptr(), ORV_STR("order_book_id"));
}

// The instrument's type is one of the group named by the module global `group`.
bool in_group(PyObject* self, PyObject* group) {
  // The test follows the instrument the view holds, not the record, so it also works for a bar
  // without data.
  nb::object type = orv::steal(ORV_ATTR("enum_type").get(instrument(self).ptr()));
  return pysem::member_in(type.ptr(), orv::global(group).ptr());
}
bool is_option(PyObject* self) { return in_group(self, ORV_STR("INST_TYPE_IN_OPTION_ACCOUNT")); }
bool is_future(PyObject* self) { return in_group(self, ORV_STR("INST_TYPE_IN_FUTURE_ACCOUNT")); }

// This is a test of identity, not of content: a separate dictionary full of NaN does not count.
// Code that wants a bar recognised as empty must hand over the very NANDict object of this module.
bool is_nan_bar(PyObject* self) { return record(self).ptr() == orv::global(ORV_STR("NANDict")).ptr(); }

// record[key], raising the record's own error for an absent field.
nb::object field(PyObject* self, PyObject* key) {
  nb::object data = record(self);
  // A null answer has two meanings, told apart by the error indicator: with an error set the
  // lookup failed, without one the field is absent.
  PyObject* value = orv::get_field(data.ptr(), key);
  if (value) return orv::steal(value);
  if (PyErr_Occurred()) orv::throw_error();
  // Absent: raise what the record raises.
  return orv::steal(PyObject_GetItem(data.ptr(), key));
}

// record.get(key, 0)
nb::object field_or_zero(PyObject* data, PyObject* key) {
  static PyObject* const zero = PyLong_FromLong(0);
  // An exact dict is read directly; a subclass or another record type is asked through its own
  // get, so that its behaviour applies. The zero is one shared int, handed out as a new reference.
  if (PyDict_CheckExact(data)) {
    PyObject* value = PyDict_GetItemWithError(data, key);
    if (value) return orv::borrow(value);
    if (PyErr_Occurred()) orv::throw_error();
    return orv::borrow(zero);
  }
  return orv::call_method(data, ORV_STR("get"), key, zero);
}

bool equals_zero(PyObject* value) {
  // NaN does not equal zero, so a NaN limit or volume is not taken for a missing one here.
  if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value) == 0.0;
  static PyObject* const zero = PyLong_FromLong(0);
  return pysem::equal(value, zero);
}

// int(value) == 1, as the comparison answers it.
nb::object flag_is_one(PyObject* value) {
  static PyObject* const one = PyLong_FromLong(1);
  // The conversion cuts off the fraction before comparing: 1.0 and 1.9 both answer true, 0.0
  // answers false. A NaN flag raises ValueError, as int(nan) does.
  nb::object number = orv::steal(PyNumber_Long(value));
  return orv::steal(PyObject_RichCompare(number.ptr(), one, Py_EQ));
}

// ---- plain record fields ----------------------------------------------------------------------
// One getter for every field read as it is stored; the closure is the field name.

// data[name], with the record's own error for an absent field. New reference or null.
PyObject* record_field(PyObject* data, PyObject* name) {
  if (PyDict_CheckExact(data)) {
    PyObject* value = PyDict_GetItemWithError(data, name);
    if (value) return Py_NewRef(value);
    // PyDict_GetItemWithError returns null without an error for an absent key, so the KeyError
    // must be set here; a null return with no error set would break the contract with the
    // interpreter.
    if (!PyErr_Occurred()) orv::set_key_error(name);
    return nullptr;
  }
  return PyObject_GetItem(data, name);
}

// The interpreter calls this as a property getter, so failures come back as null with the error
// set rather than as a C++ exception. The record's reference is held until the value has its own.
PyObject* field_get(PyObject* self, void* key) {
  PyObject* data = g_bar.data.get(self);
  if (!data) return nullptr;
  PyObject* value = record_field(data, static_cast<PyObject*>(key));
  Py_DECREF(data);
  return value;
}

// A field read through the view's own property, so a subclass's version applies.
nb::object prop(PyObject* self, PyObject* name) { return orv::read(self, name, field_get, name); }
// last, _bar_status and basis_spread take their prices through these readers, so a subclass that
// overrides close or open changes those results too.
nb::object close_of(PyObject* self) { return prop(self, ORV_STR("close")); }
nb::object open_of(PyObject* self) { return prop(self, ORV_STR("open")); }
nb::object volume_of(PyObject* self) { return prop(self, ORV_STR("volume")); }

// Whether `self.<name>` is still the plain record property made here: reading the record
// directly is then the same as reading the property.
bool own_field(PyObject* self, PyObject* name) {
  // The lookup is on the type, and the property found must have both this getter and this name as
  // its closure. An override in a subclass fails the test and sends the caller back to the
  // ordinary property read.
  PyObject* found = orv::type_lookup(Py_TYPE(self), name);
  return found && orv::is_native_property(found, field_get, name);
}

// ---- BarObject: construction, day bar, limits and reference prices -------------------------------

// BarObject.__init__(self, instrument, data, dt=None)
nb::object bar_init(Call& c) {
  PyObject* self = c.self;
  // None as data becomes the shared NANDict, which is_nan_bar later recognises by identity.
  PyObject* data = c.is_none(1) ? orv::global(ORV_STR("NANDict")).ptr() : c[1];
  // dt may stay None; bar_datetime then takes the time from the record. The three caches start at
  // None so that their first reading works them out.
  set_slot(g_bar.dt, self, c[2]);
  set_slot(g_bar.data, self, data);
  set_slot(g_bar.prev_close, self, Py_None);
  set_slot(g_bar.prev_settlement, self, Py_None);
  set_slot(g_bar.basis_spread, self, Py_None);
  set_slot(g_bar.instrument, self, c[0]);
  return nb::none();
}

nb::object bar_symbol(PyObject* self) { return order_book_id(self); }

nb::object bar_daily_bar(PyObject* self) {
  nb::object env = environment();
  // In a day run the view is its own day bar. In other runs the data proxy is asked for the "1d"
  // bar at the current calendar time, on each read, as nothing is kept here.
  if (is_day_run(env.ptr())) return orv::borrow(self);
  nb::object proxy = orv::getattr(env.ptr(), ORV_STR("data_proxy"));
  nb::object get_bar = orv::getattr(proxy.ptr(), ORV_STR("get_bar"));
  nb::object symbol = orv::read<bar_symbol>(self, ORV_STR("symbol"));
  nb::object now = orv::getattr(environment().ptr(), ORV_STR("calendar_dt"));
  return orv::call(get_bar.ptr(), symbol.ptr(), now.ptr(), ORV_STR("1d"));
}

// The record's limit, else the day bar's (0 when it has none); a zero limit is no limit.
nb::object limit(PyObject* self, PyObject* key) {
  nb::object data = record(self);
  nb::object value = nb::steal<nb::object>(orv::get_field(data.ptr(), key));
  if (!value) {
    if (PyErr_Occurred()) orv::throw_error();
    // In a day run daily_bar is the view itself, so an absent limit is looked for in the same
    // record again, becomes 0 and ends as NaN. In a minute run the day bar's value is used: 11.0
    // there gives 11.0, while 0 or no value gives NaN.
    nb::object day = orv::read<bar_daily_bar>(self, ORV_STR("daily_bar"));
    nb::object day_data = orv::getattr(day.ptr(), ORV_STR("_data"));
    value = field_or_zero(day_data.ptr(), key);
  }
  // The zero test covers the record's own value as well as the day bar's, so callers need to test
  // just for NaN. A NaN already stored passes through unchanged.
  if (equals_zero(value.ptr())) return orv::borrow(g_nan);
  return value;
}
// The limit properties; the closure is the field name. A non-zero float in the record is
// the answer as it stands; anything else takes the whole rule above.
PyObject* limit_get(PyObject* self, void* key) {
  nb::object held;
  // This shortcut avoids the day bar and the error machinery in the common case. A zero, an int, a
  // numpy scalar or an absent key falls through to limit(), so both paths must agree on what a
  // plain non-zero float answers.
  PyObject* data = g_bar.data.peek(self, held);
  if (data && PyDict_CheckExact(data)) {
    PyObject* value = PyDict_GetItemWithError(data, static_cast<PyObject*>(key));
    if (value && PyFloat_CheckExact(value) && PyFloat_AS_DOUBLE(value) != 0.0) return Py_NewRef(value);
  }
  PyErr_Clear();  // what peek found missing is found again, and raised, below
  // guarded is needed because limit() throws, while a raw getter has to report errors by returning
  // null.
  return orv::guarded([&] { return limit(self, static_cast<PyObject*>(key)); });
}
nb::object limit_of(PyObject* self, PyObject* name) { return orv::read(self, name, limit_get, name); }

// The record's `key`, else the view's `cache`, filled while it holds None from the data
// proxy's `fetch` for the instrument and the calendar time (and the run's frequency
// when `by_frequency`).
nb::object recorded_or_fetched(PyObject* self, PyObject* key, const orv::Slot& cache, PyObject* fetch_name,
                               bool by_frequency) {
  nb::object data = record(self);
  // The record has precedence over the cache, so a value in the data is returned without any call
  // to the data proxy.
  if (PyObject* value = orv::get_field(data.ptr(), key)) return orv::steal(value);
  if (PyErr_Occurred()) orv::throw_error();
  nb::object cached = slot(cache, self);
  // As None marks an empty cache, a fetch that answers None is repeated at the next read. A
  // fetched value stays for the life of the view and does not follow the calendar time; BarMap
  // gets fresh values by dropping its views in update_dt.
  if (!cached.is_none()) return cached;
  nb::object env = environment();
  nb::object now = orv::getattr(env.ptr(), ORV_STR("calendar_dt"));
  nb::object proxy = orv::getattr(environment().ptr(), ORV_STR("data_proxy"));
  nb::object fetch = orv::getattr(proxy.ptr(), fetch_name);
  nb::object id = order_book_id(self);
  // get_prev_close takes the run's frequency as a third argument, get_prev_settlement does not;
  // by_frequency picks the matching call.
  nb::object value = by_frequency ? orv::call(fetch.ptr(), id.ptr(), now.ptr(), run_frequency(env.ptr()).ptr())
                                  : orv::call(fetch.ptr(), id.ptr(), now.ptr());
  set_slot(cache, self, value.ptr());
  return slot(cache, self);
}

nb::object bar_prev_close(PyObject* self) {
  // NANDict has no prev_close entry, so even a bar without data asks the data proxy here.
  return recorded_or_fetched(self, ORV_STR("prev_close"), g_bar.prev_close, ORV_STR("get_prev_close"), true);
}

nb::object bar_prev_settle(PyObject* self) {
  // NANDict does hold prev_settle, so a bar without data answers NaN at once, unlike prev_close.
  return recorded_or_fetched(self, ORV_STR("prev_settle"), g_bar.prev_settlement, ORV_STR("get_prev_settlement"),
                             false);
}

// Options trade on their open; so does everything in a day run.
nb::object bar_last(PyObject* self) {
  // The option test comes first, so an option answers its open in a minute run as well, where
  // other instruments answer their close.
  if (is_option(self)) return open_of(self);
  if (is_day_run(environment().ptr())) return open_of(self);
  return close_of(self);
}

nb::object bar_datetime(PyObject* self) {
  nb::object dt = slot(g_bar.dt, self);
  // A time given at construction wins over the record's. A view on NANDict needs one, since that
  // dictionary has neither of the keys below and the read would raise KeyError.
  if (!dt.is_none()) return dt;
  PyObject* key = ORV_STR("trade_date");
  // Option records of a day run carry their time under "date"; the other cases read "trade_date".
  if (is_option(self) && is_day_run(environment().ptr())) key = ORV_STR("date");
  nb::object value = field(self, key);
  nb::object timestamp_cls = orv::getattr(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Timestamp"));
  nb::object timestamp = orv::call(timestamp_cls.ptr(), value.ptr());
  // The Timestamp accepts the forms pandas can parse; the last step hands the strategy a standard
  // library datetime instead of a pandas type.
  return orv::call_method(timestamp.ptr(), ORV_STR("to_pydatetime"));
}

nb::object bar_instrument(PyObject* self) { return instrument(self); }

nb::object bar_symbol_alias(PyObject* self) { return orv::getattr(instrument(self).ptr(), ORV_STR("symbol")); }

nb::object bar_is_trading(PyObject* self) {
  static PyObject* const zero = PyLong_FromLong(0);
  nb::object volume = field(self, ORV_STR("volume"));
  // A NaN volume compares false, so a bar without data is not trading. The answer is whatever the
  // comparison returns, which for a numpy volume is a numpy bool.
  return orv::steal(PyObject_RichCompare(volume.ptr(), zero, Py_GT));
}

// ---- BarObject: derived values --------------------------------------------------------------------

nb::object bar_is_st(PyObject* self) {
  nb::object env = environment();
  // Futures are answered before the record is touched, so their records need no such flag.
  if (is_future(self)) return orv::borrow(Py_False);
  // A bar without data carries no flag (and no time to ask the data source with).
  if (is_nan_bar(self)) return orv::borrow(Py_False);
  static PyObject* const one = PyLong_FromLong(1);
  // In a minute run the flag comes from the data source, asked with the bar's own trade_date. This
  // is why a bar without data has to leave earlier: its record has no trade_date and the read
  // would raise.
  if (pysem::equal(run_frequency(env.ptr()).ptr(), ORV_STR("1m"))) {
    nb::object proxy = orv::getattr(env.ptr(), ORV_STR("data_proxy"));
    nb::object source = orv::getattr(proxy.ptr(), ORV_STR("_data_source"));
    nb::object id = order_book_id(self);
    nb::object when = field(self, ORV_STR("trade_date"));
    nb::object flag = orv::call_method(source.ptr(), ORV_STR("is_st"), id.ptr(), when.ptr());
    return orv::steal(PyObject_RichCompare(flag.ptr(), one, Py_EQ));
  }
  // In other runs the flag is the record's, and a record without one counts as 0, hence not ST.
  return flag_is_one(field_or_zero(record(self).ptr(), ORV_STR("is_st")).ptr());
}

nb::object bar_is_paused(PyObject* self) {
  if (is_future(self)) return orv::borrow(Py_False);
  // NANDict has no is_paused entry, so a bar without data takes the default 0 and answers False.
  return flag_is_one(field_or_zero(record(self).ptr(), ORV_STR("is_paused")).ptr());
}

// np.isnan(value) taken for its truth.
bool isnan(PyObject* value) {
  // The check includes subclasses of float, so a numpy float64 also takes the short path; other
  // types, such as float32, go to numpy.
  if (PyFloat_Check(value)) return std::isnan(PyFloat_AS_DOUBLE(value));
  nb::object np_isnan = orv::getattr(orv::global(ORV_STR("np")).ptr(), ORV_STR("isnan"));
  return pysem::truthy(orv::call(np_isnan.ptr(), value).ptr());
}

#define STATUS(member) ORV_MEMBER("BAR_STATUS", member)

nb::object bar_status(PyObject* self) {
  // The cases are tried in order and the first that fits wins. With limits 11.0 and 9.0, a close
  // of 11.0 gives LIMIT_UP, 9.0 gives LIMIT_DOWN and 10.0 gives NORMAL. An ST instrument answers
  // ERROR whatever its price.
  if (pysem::truthy(orv::read<bar_is_st>(self, ORV_STR("is_st")).ptr())) return STATUS("ERROR");
  // A NaN high limit stands for no limit known, and this also catches a bar without data. It must
  // precede the comparisons, because a comparison with NaN is false and the bar would come out as
  // NORMAL.
  if (isnan(limit_of(self, ORV_STR("high_limit")).ptr())) return STATUS("ERROR");
  nb::object close = close_of(self);
  nb::object high = limit_of(self, ORV_STR("high_limit"));
  if (orv::check(PyObject_RichCompareBool(close.ptr(), high.ptr(), Py_GE))) return STATUS("LIMIT_UP");
  // Close and limits are read anew for each comparison. In a minute run whose record has no
  // limits, each limit read can fetch the day bar again, so repeated reading of the status is
  // costly.
  close = close_of(self);
  nb::object low = limit_of(self, ORV_STR("low_limit"));
  if (orv::check(PyObject_RichCompareBool(close.ptr(), low.ptr(), Py_LE))) return STATUS("LIMIT_DOWN");
  return STATUS("NORMAL");
}

nb::object bar_basis_spread(PyObject* self) {
  nb::object data = record(self);
  if (PyObject* value = PyObject_GetItem(data.ptr(), ORV_STR("basis_spread"))) return orv::steal(value);
  // A dict reports a missing field as KeyError and a numpy record as ValueError; other errors are
  // not about a missing field and go on at once.
  if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_ValueError)) orv::throw_error();
  // The record lacks the field; its error goes back to the caller unless this is a
  // futures contract in a paper-trading run.
  nb::object error = orv::take_error();
  nb::object inst = instrument(self);
  nb::object type = orv::getattr(inst.ptr(), ORV_STR("type"));
  // The error is held aside while the conditions are checked, since Python calls must not run with
  // an error set. The run type is looked up just for futures.
  bool reraise = !pysem::equal(type.ptr(), ORV_STR("futures"));
  if (!reraise) {
    nb::object config = orv::getattr(environment().ptr(), ORV_STR("config"));
    nb::object run_type = orv::getattr(orv::getattr(config.ptr(), ORV_STR("base")).ptr(), ORV_STR("run_type"));
    nb::object paper = ORV_MEMBER("RUN_TYPE", "PAPER_TRADING");
    reraise = !pysem::equal(run_type.ptr(), paper.ptr());
  }
  if (reraise) {
    // The record's own error is put back, so the caller sees the same exception as for a plain
    // field read.
    orv::restore_error(std::move(error));
    orv::throw_error();
  }
  nb::object cached = slot(g_bar.basis_spread, self);
  if (!cached.is_none()) return cached;
  nb::object variety = orv::getattr(inst.ptr(), ORV_STR("underlying_symbol"));
  if (pysem::equal(variety.ptr(), ORV_STR("IH")) || pysem::equal(variety.ptr(), ORV_STR("IC")) ||
      pysem::equal(variety.ptr(), ORV_STR("IF"))) {
    // INDEX_MAP is read through the view, so a subclass can supply another table. It gives the id
    // of the index on which the contract is written, for example "000300.XSHG" for "IF".
    nb::object table = orv::getattr(self, ORV_STR("INDEX_MAP"));
    nb::object index_id = orv::steal(PyObject_GetItem(table.ptr(), variety.ptr()));
    nb::object proxy = orv::getattr(environment().ptr(), ORV_STR("data_proxy"));
    nb::object index_bar = orv::call_method(proxy.ptr(), ORV_STR("get_bar"), index_id.ptr(), Py_None, ORV_STR("1m"));
    nb::object mine = close_of(self);
    nb::object theirs = orv::getattr(index_bar.ptr(), ORV_STR("close"));
    // The spread is the contract's close less the index's: 3900.0 against 3910.0 gives -10.0. It
    // is kept in the view, so later reads do not fetch the index bar again.
    nb::object spread = orv::steal(PyNumber_Subtract(mine.ptr(), theirs.ptr()));
    set_slot(g_bar.basis_spread, self, spread.ptr());
  } else {
    // Other contracts have no index to compare with here. Their NaN is cached too, and since it is
    // not None the next read returns it directly.
    set_slot(g_bar.basis_spread, self, g_nan);
  }
  return slot(g_bar.basis_spread, self);
}

nb::object bar_avg_price(PyObject* self) {
  // The three property reads go to the record itself while the properties are ours.
  nb::object data;
  // The record is fetched once, and just when both properties are the plain ones. If either is
  // overridden, data stays empty and all the reads go through the properties.
  if (own_field(self, ORV_STR("volume")) && own_field(self, ORV_STR("turnover"))) data = record(self);
  auto read = [&](PyObject* name) { return data ? orv::steal(record_field(data.ptr(), name)) : prop(self, name); };
  nb::object volume = read(ORV_STR("volume"));
  // With no volume the average is the int 0, which avoids a division by zero. NaN is not zero, so
  // a bar without data goes on and yields NaN.
  if (equals_zero(volume.ptr())) return nb::int_(0);
  // The average is turnover over volume: 1050000.0 over 100000.0 gives 10.5. Turnover is made a
  // float first, so the division below works on floats even for integer records.
  nb::object turnover = orv::steal(PyNumber_Float(read(ORV_STR("turnover")).ptr()));
  volume = read(ORV_STR("volume"));
  // Volume has been read a second time, so its zero test is repeated before the C++ division.
  // Anything but a non-zero exact float is divided by Python, which raises ZeroDivisionError where
  // C++ would give an infinity or NaN.
  if (PyFloat_CheckExact(volume.ptr()) && PyFloat_AS_DOUBLE(volume.ptr()) != 0.0)
    return pysem::to_float(PyFloat_AS_DOUBLE(turnover.ptr()) / PyFloat_AS_DOUBLE(volume.ptr()));
  return orv::steal(PyNumber_TrueDivide(turnover.ptr(), volume.ptr()));
}

// The frequency and end time of a history request (the first steps of mavg and vwap).
struct HistoryRequest {
  nb::object proxy, frequency, dt;
};

HistoryRequest history_request(PyObject* frequency) {
  HistoryRequest r;
  r.frequency = orv::borrow(frequency);
  // "day" and "minute" are accepted as other names for "1d" and "1m"; another frequency is passed
  // on as given. The comparison further down relies on this having been done.
  if (pysem::equal(frequency, ORV_STR("day"))) {
    r.frequency = orv::borrow(ORV_STR("1d"));
  } else if (pysem::equal(frequency, ORV_STR("minute"))) {
    r.frequency = orv::borrow(ORV_STR("1m"));
  }
  nb::object env = environment();
  r.proxy = orv::getattr(env.ptr(), ORV_STR("data_proxy"));
  r.dt = orv::getattr(env.ptr(), ORV_STR("calendar_dt"));
  // Daily bars asked for in a minute run end at the previous trading day, so the current,
  // unfinished day does not enter the average. On a Wednesday at 10:30 with Tuesday a trading day,
  // the request ends on Tuesday.
  bool previous_day = pysem::equal(run_frequency(env.ptr()).ptr(), ORV_STR("1m")) &&
                      pysem::equal(r.frequency.ptr(), ORV_STR("1d"));
  if (!previous_day) {
    // Before trading the current day has no bars yet, so the end moves back for every frequency.
    // The phase is queried just when the first test has not settled the matter.
    nb::object phase = orv::call_method(orv::global(ORV_STR("ExecutionContext")).ptr(), ORV_STR("phase"));
    nb::object before = ORV_MEMBER("EXECUTION_PHASE", "BEFORE_TRADING");
    previous_day = pysem::equal(phase.ptr(), before.ptr());
  }
  if (previous_day) {
    // The calendar's previous trading date is used rather than a day less, so weekends and
    // holidays are skipped.
    nb::object day = orv::call_method(r.dt.ptr(), ORV_STR("date"));
    r.dt = orv::call_method(r.proxy.ptr(), ORV_STR("get_previous_trading_date"), day.ptr());
  }
  return r;
}

// BarObject.mavg(self, intervals, frequency='1d')
nb::object bar_mavg(Call& c) {
  HistoryRequest r = history_request(c[1]);
  nb::object id = order_book_id(c.self);
  // The history ends at the time chosen by history_request, and the mean is the plain average of
  // the closes it returns, with no correction if fewer than `intervals` come back.
  nb::object bars = orv::call_method(r.proxy.ptr(), ORV_STR("fast_history"), id.ptr(), c[0], r.frequency.ptr(),
                                     ORV_STR("close"), r.dt.ptr());
  return orv::call_method(bars.ptr(), ORV_STR("mean"));
}

// BarObject.vwap(self, intervals, frequency='1d')
nb::object bar_vwap(Call& c) {
  HistoryRequest r = history_request(c[1]);
  nb::object id = order_book_id(c.self);
  nb::list fields;
  fields.append(nb::str("close"));
  fields.append(nb::str("volume"));
  nb::object bars = orv::call_method(r.proxy.ptr(), ORV_STR("fast_history"), id.ptr(), c[0], r.frequency.ptr(),
                                     fields.ptr(), r.dt.ptr());
  nb::object volumes = orv::steal(PyObject_GetItem(bars.ptr(), ORV_STR("volume")));
  nb::object total = orv::call_method(volumes.ptr(), ORV_STR("sum"));
  // The zero total is caught before the division; the answer is then the int 0, as for avg_price.
  if (equals_zero(total.ptr())) return nb::int_(0);
  nb::object closes = orv::steal(PyObject_GetItem(bars.ptr(), ORV_STR("close")));
  volumes = orv::steal(PyObject_GetItem(bars.ptr(), ORV_STR("volume")));
  nb::object dot = orv::getattr(orv::global(ORV_STR("np")).ptr(), ORV_STR("dot"));
  // This is the sum of close times volume over the sum of volume. Closes 10 and 11 with volumes
  // 100 and 300 give (1000 + 3300) / 400 = 10.75. Each bar's close stands for all the trades in
  // that bar.
  nb::object weighted = orv::call(dot.ptr(), closes.ptr(), volumes.ptr());
  return orv::steal(PyNumber_TrueDivide(weighted.ptr(), total.ptr()));
}

// ---- BarObject: text form and item access -----------------------------------------------------------

// "name: text" for each pair, joined by ", ".
nb::object join_pairs(const std::vector<std::pair<PyObject*, nb::object>>& pairs) {
  static PyObject* const empty = PyUnicode_FromString("");
  nb::list pieces;
  for (const auto& [name, value] : pairs) {
    // %U needs real str objects, so each value is first turned into text with an empty format
    // spec. The names are bare pointers and must be kept alive by the caller.
    nb::object text = orv::steal(PyObject_Format(value.ptr(), empty));
    pieces.append(orv::steal(PyUnicode_FromFormat("%U: %U", name, text.ptr())));
  }
  return orv::steal(PyUnicode_Join(ORV_STR(", "), pieces.ptr()));
}

bool instrument_in(PyObject* env, PyObject* symbol, PyObject* group) {
  nb::object proxy = orv::getattr(env, ORV_STR("data_proxy"));
  // The instrument is looked up anew by symbol rather than taken from the view, so an overridden
  // symbol property decides which group applies.
  nb::object inst = orv::call_method(proxy.ptr(), ORV_STR("instruments"), symbol);
  nb::object type = orv::getattr(inst.ptr(), ORV_STR("enum_type"));
  return pysem::member_in(type.ptr(), orv::global(group).ptr());
}

nb::object bar_repr(Call& c) {
  PyObject* self = c.self;
  std::vector<std::pair<PyObject*, nb::object>> base;
  // Values are read as attributes, so overrides apply and a failing property makes the repr fail
  // as well. These entries show the value's repr, while the record fields added further down show
  // its plain text.
  auto shown = [&](PyObject* name) { base.emplace_back(name, pysem::repr(orv::getattr(self, name).ptr())); };
  for (PyObject* name : {ORV_STR("symbol"), ORV_STR("datetime"), ORV_STR("high_limit"), ORV_STR("low_limit"),
                         ORV_STR("prev_close"), ORV_STR("avg_price")})
    shown(name);
  nb::object env = environment();
  // The settlement prices are shown for futures in a day run; the frequency test comes first and
  // spares the instrument lookup in other runs.
  if (is_day_run(env.ptr()) &&
      instrument_in(env.ptr(), orv::getattr(self, ORV_STR("symbol")).ptr(), ORV_STR("INST_TYPE_IN_FUTURE_ACCOUNT"))) {
    shown(ORV_STR("settle"));
    shown(ORV_STR("prev_settle"));
  }
  if (instrument_in(env.ptr(), orv::getattr(self, ORV_STR("symbol")).ptr(), ORV_STR("INST_TYPE_IN_STOCK_ACCOUNT"))) {
    shown(ORV_STR("is_st"));
    shown(ORV_STR("is_paused"));
  }
  // An empty bar ends here. Going on would list the NaN fields of NANDict one after another.
  if (is_nan_bar(self)) {
    base.emplace_back(ORV_STR("error"), pysem::repr(ORV_STR("DATA UNAVAILABLE")));
    nb::object text = join_pairs(base);
    return orv::steal(PyUnicode_FromFormat("Bar(%U NaN BAR)", text.ptr()));
  }
  static PyObject* const show_fields = [] {
    const char* names[] = {"symbol",     "open",      "close",      "volume",    "turnover", "datetime",
                           "high_limit", "low_limit", "prev_close", "avg_price", "is_st",    "is_paused"};
    PyObject* t = PyTuple_New(12);
    for (int i = 0; i < 12; ++i) PyTuple_SET_ITEM(t, i, orv::intern(names[i]));
    return t;
  }();
  nb::object data = record(self);
  nb::object names;
  // A dict record gives its names as keys; any other record is taken for a numpy structured one,
  // which lists its fields in its dtype.
  if (PyDict_Check(data.ptr())) {
    nb::object pairs = orv::call(orv::global(ORV_STR("iteritems")).ptr(), data.ptr());
    nb::list keys;
    for (nb::handle pair : pairs) keys.append(pair[nb::int_(0)]);
    names = keys;
  } else {
    names = orv::getattr(orv::getattr(data.ptr(), ORV_STR("dtype")).ptr(), ORV_STR("names"));
  }
  for (nb::handle name : names) {
    // The record decides which names appear and in what order, while the values come from the
    // view's properties. Record fields outside the list are left out.
    if (!orv::check(PySequence_Contains(show_fields, name.ptr()))) continue;
    base.emplace_back(name.ptr(), orv::steal(PyObject_GetAttr(self, name.ptr())));
  }
  // `names` keeps the keys alive while the pairs point at them.
  nb::object text = join_pairs(base);
  return orv::steal(PyUnicode_FromFormat("Bar(%U)", text.ptr()));
}

// BarObject.__getitem__(self, key): the view's own instance attribute of that name: one
// of the fields, or an attribute others set in its __dict__.
nb::object bar_getitem(Call& c) {
  // The keys are the slot names with their underscore. bar["_data"] works, but bar["close"] raises
  // KeyError unless someone set an attribute of that name, since properties live on the class and
  // are not looked at.
  static const std::pair<PyObject*, const orv::Slot*> fields[] = {
      {ORV_STR("_dt"), &g_bar.dt},
      {ORV_STR("_data"), &g_bar.data},
      {ORV_STR("_prev_close"), &g_bar.prev_close},
      {ORV_STR("_prev_settlement"), &g_bar.prev_settlement},
      {ORV_STR("_basis_spread"), &g_bar.basis_spread},
      {ORV_STR("_instrument"), &g_bar.instrument}};
  PyObject* key = c[0];
  if (PyUnicode_Check(key)) {
    for (const auto& [name, field] : fields) {
      if (!pysem::equal(key, name)) continue;
      if (PyObject* value = field->get(c.self)) return orv::steal(value);
      // A slot without a value reports AttributeError; the search then goes on in the __dict__.
      // Other errors are passed to the caller.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) orv::throw_error();
      PyErr_Clear();
      break;
    }
  }
  if (PyObject* dict = orv::getattr_or_null(c.self, ORV_STR("__dict__"))) {
    nb::object own = orv::steal(dict);
    // Both the slots and this dictionary have been missed when the KeyError below is set. A lookup
    // that fails with its own error, such as an unhashable key, raises that one instead.
    if (PyObject* value = orv::get_field(own.ptr(), key)) return orv::steal(value);
    if (PyErr_Occurred()) orv::throw_error();
  }
  orv::set_key_error(key);
  orv::throw_error();
}

// ---- BarMap ---------------------------------------------------------------------------------------
// The four fields live in __slots__: every lookup reads them.

struct MapSlots {
  // The cache maps order book ids to the views made for the current dt, so the two fields have to
  // change together.
  orv::Slot dt, data_proxy, frequency, cache;
} g_map;

// BarMap.__init__(self, data_proxy, frequency)
nb::object map_init(Call& c) {
  // The time is None until update_dt is called, and a lookup before that passes None to get_bar.
  set_slot(g_map.dt, c.self, Py_None);
  set_slot(g_map.data_proxy, c.self, c[0]);
  set_slot(g_map.frequency, c.self, c[1]);
  set_slot(g_map.cache, c.self, orv::steal(PyDict_New()).ptr());
  return nb::none();
}

// BarMap.update_dt(self, dt)
nb::object map_update_dt(Call& c) {
  set_slot(g_map.dt, c.self, c[0]);
  // The views belong to the old bar time, so the cache is replaced along with the time; without
  // this, lookups would go on returning the previous bars. Views a strategy already holds are not
  // touched.
  set_slot(g_map.cache, c.self, orv::steal(PyDict_New()).ptr());
  return nb::none();
}

// The universe is asked of the environment at each use, so listings, length and membership follow
// its changes.
nb::object universe() { return orv::call_method(environment().ptr(), ORV_STR("get_universe")); }

// raise patch_user_exc(error_type(message))
[[noreturn]] void raise_user_error(PyObject* error_type, PyObject* message) {
  nb::object error = orv::call(error_type, message);
  nb::object marked = orv::call(orv::global(ORV_STR("patch_user_exc")).ptr(), error.ptr());
  // The exception raised is the object patch_user_exc returns, under that object's own type, so
  // the marking is on what the caller catches.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(marked.ptr())), marked.ptr());
  orv::throw_error();
}

nb::object format_with(PyObject* templ, PyObject* key) { return orv::call_method(templ, ORV_STR("format"), key); }

bool is_text(PyObject* key) {
  // A str passes without the slower isinstance test against the module's string_types.
  if (PyUnicode_Check(key)) return true;
  return orv::check(PyObject_IsInstance(key, orv::global(ORV_STR("string_types")).ptr())) != 0;
}

nb::object lookup(PyObject* self, PyObject* key) {
  if (!is_text(key))
    raise_user_error(PyExc_ValueError,
                     format_with(ORV_STR("invalid key {} (use order_book_id please)"), key).ptr());
  nb::object proxy = slot(g_map.data_proxy, self);
  PyObject* ask[] = {proxy.ptr(), key};
  // The data proxy resolves the key, which may be an order book id or a symbol. The instrument
  // found is used for the cache key and for the view of a missing bar.
  nb::object inst = orv::steal(ORV_METHOD("instruments").call(ask, 2));
  if (inst.is_none())
    raise_user_error(PyExc_ValueError, format_with(ORV_STR("invalid order book id or symbol: {}"), key).ptr());
  // The cache is keyed by the instrument's id, not by the key given, so a symbol and an id for the
  // same instrument share one view.
  nb::object id = orv::steal(ORV_ATTR("order_book_id").get(inst.ptr()));
  nb::object cache = slot(g_map.cache, self);
  // An exact dict needs a single lookup, whose borrowed result is given its own reference. The
  // other branch serves a cache that was replaced by some other mapping.
  if (PyDict_CheckExact(cache.ptr())) {
    if (PyObject* hit = PyDict_GetItemWithError(cache.ptr(), id.ptr())) return orv::borrow(hit);
    if (PyErr_Occurred()) orv::throw_error();
  } else if (orv::check(PySequence_Contains(cache.ptr(), id.ptr()))) {
    return orv::steal(PyObject_GetItem(cache.ptr(), id.ptr()));
  }
  nb::object dt = slot(g_map.dt, self);
  nb::object frequency = slot(g_map.frequency, self);
  PyObject* argv[] = {proxy.ptr(), id.ptr(), dt.ptr(), frequency.ptr()};
  PyObject* bar = ORV_METHOD("get_bar").call(argv, 4);
  if (!bar) {
    // Errors outside Exception, such as KeyboardInterrupt, pass through. Others are logged and
    // turned into a KeyError that names the key as the strategy wrote it.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
    nb::object error = orv::take_error();
    // The original error must count as being handled while it is logged and the new one raised, so
    // the log can show its traceback.
    orv::Handling handling(error.ptr());
    nb::object log = orv::global(ORV_STR("system_log"));
    orv::call_method(log.ptr(), ORV_STR("exception"), error.ptr());
    nb::object message = orv::call(orv::global(ORV_STR("_")).ptr(), ORV_STR("id_or_symbols {} does not exist"));
    raise_user_error(PyExc_KeyError, format_with(message.ptr(), key).ptr());
  }
  nb::object result = orv::steal(bar);
  if (result.is_none()) {
    nb::object bar_cls = orv::global(ORV_STR("BarObject"));
    // When the proxy has no bar, the strategy gets a view full of NaN instead of an error. It
    // carries dt because NANDict has no time of its own, and it is not cached, so the next lookup
    // asks the proxy again.
    return orv::call(bar_cls.ptr(), inst.ptr(), orv::global(ORV_STR("NANDict")).ptr(), dt.ptr());
  }
  if (PyDict_CheckExact(cache.ptr())) orv::check(PyDict_SetItem(cache.ptr(), id.ptr(), result.ptr()));
  else orv::check(PyObject_SetItem(cache.ptr(), id.ptr(), result.ptr()));
  return result;
}

// BarMap.__getitem__(self, key)
nb::object map_getitem(Call& c) { return lookup(c.self, c[0]); }

// Steps of the lazy listings; the state is the bar dictionary.
PyObject* step_key(PyObject*, PyObject* item) { return Py_NewRef(item); }
// The item is read through the map's own __getitem__, so the cache, the errors and a subclass's
// override all apply.
PyObject* step_value(PyObject* self, PyObject* item) { return PyObject_GetItem(self, item); }
PyObject* step_item(PyObject* self, PyObject* item) {
  PyObject* bar = PyObject_GetItem(self, item);
  if (!bar) return nullptr;
  // PyTuple_Pack takes its own references, so the one held on the bar is released whether or not
  // the tuple could be made.
  PyObject* pair = PyTuple_Pack(2, item, bar);
  Py_DECREF(bar);
  return pair;
}

// The universe is fetched when the listing is asked for, but each bar is looked up as the listing
// reaches it. If update_dt is called in between, the remaining bars are those of the new time.
nb::object map_keys(Call& c) { return orv::map_iterator(universe(), step_key, c.self); }
nb::object map_values(Call& c) { return orv::map_iterator(universe(), step_value, c.self); }
nb::object map_items(Call& c) { return orv::map_iterator(universe(), step_item, c.self); }

// BarMap.__contains__(self, o)
nb::object map_contains(Call& c) {
  // The key is tested as written, without resolving it, and the test is on the universe. Lookup
  // does not consult the universe, so map[key] can succeed for an instrument for which `key in
  // map` is false.
  return nb::bool_(orv::check(PySequence_Contains(universe().ptr(), c[0])) != 0);
}

// BarMap.__len__(self)
nb::object map_len(Call&) { return orv::steal(PyLong_FromSsize_t(orv::check(PyObject_Size(universe().ptr())))); }

nb::object map_dt(PyObject* self) { return slot(g_map.dt, self); }

nb::object map_repr(Call& c) {
  // The keys come from the method on the object, so an override applies. They are put into a list
  // because the count and the first ten are both needed.
  nb::object keys = orv::steal(PySequence_List(orv::call_method(c.self, ORV_STR("keys")).ptr()));
  Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
  nb::object first = orv::steal(PyList_GetSlice(keys.ptr(), 0, 10));
  nb::object text = orv::steal(PyUnicode_Join(ORV_STR(", "), first.ptr()));
  // Twelve instruments show the first ten ids followed by " ..."; exactly ten show them all
  // without the mark.
  if (n > 10) text = orv::steal(PyUnicode_Concat(text.ptr(), ORV_STR(" ...")));
  nb::object name = orv::getattr(reinterpret_cast<PyObject*>(Py_TYPE(c.self)), ORV_STR("__name__"));
  return orv::steal(PyUnicode_FromFormat("%U(%U)", name.ptr(), text.ptr()));
}

constexpr const char* kBarStatusDoc = "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！";

}  // namespace

ORVANA_MODULE(bar, m) {
  nb::module_ six = nb::module_::import_("six");
  m.attr("string_types") = six.attr("string_types");
  m.attr("iteritems") = six.attr("iteritems");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("ExecutionContext") = nb::module_::import_("qlcore.execution_context").attr("ExecutionContext");
  m.attr("Environment") = nb::module_::import_("qlcore.environment").attr("Environment");
  nb::module_ engine_const = nb::module_::import_("qlcore.const");
  m.attr("RUN_TYPE") = engine_const.attr("RUN_TYPE");
  m.attr("_") = nb::module_::import_("orvana.mod.stock.utils.i18n").attr("gettext");
  m.attr("system_log") = nb::module_::import_("qlcore.utils.logger").attr("system_log");
  m.attr("patch_user_exc") = nb::module_::import_("qlcore.utils.exception").attr("patch_user_exc");
  m.attr("EXECUTION_PHASE") = engine_const.attr("EXECUTION_PHASE");
  m.attr("BAR_STATUS") = engine_const.attr("BAR_STATUS");
  nb::module_ model = nb::module_::import_("orvana.mod.stock.model");
  for (const char* name : {"INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_STOCK_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT"})
    m.attr(name) = model.attr(name);

  // The reference is released into the global and is never given back, so the object lives as long
  // as the process. This must come before the dictionary below, which is filled from it.
  g_nan = nb::object(m.attr("np").attr("nan")).release().ptr();
  // These are the fields an empty bar answers with NaN. Adding a name changes behaviour elsewhere:
  // prev_close is absent here and is therefore fetched, and is_st and is_paused fall back to 0.
  const char* names[] = {"open",     "close",         "low",           "high",           "settle",       "high_limit",
                         "low_limit", "volume",       "turnover",      "discount_rate",  "acc_net_value", "unit_net_value",
                         "open_interest", "basis_spread", "prev_settle", "datetime"};
  nb::list name_list;
  nb::dict nan_dict;
  for (const char* name : names) {
    name_list.append(nb::str(name));
    nan_dict[nb::str(name)] = nb::handle(g_nan);
  }
  m.attr("NAMES") = name_list;
  m.attr("NANDict") = nan_dict;

  // The field name is both the property's name and the closure that field_get receives. The null
  // setter makes the property read-only.
  auto plain = [](orv::ClassBuilder& b, const char* name, const char* doc) -> orv::ClassBuilder& {
    return b.property_raw(name, field_get, nullptr, orv::intern(name), doc);
  };
  nb::object object = nb::module_::import_("builtins").attr("object");
  nb::dict index_map;
  index_map["IF"] = "000300.XSHG";
  index_map["IH"] = "000016.XSHG";
  index_map["IC"] = "000905.XSHG";

  orv::ClassBuilder bar(m, "BarObject", {object});
  // "__dict__" among the slots lets others set attributes on a view; __getitem__ searches it after
  // the fields.
  bar.slots({"_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_instrument", "__dict__"})
      .fast_attributes()
      .method<bar_init>("__init__", {"instrument", "data", orv::arg("dt") = Py_None})
      .property<bar_daily_bar>("daily_bar");
  plain(bar, "open", "[float] 当日开盘价");
  plain(bar, "close", nullptr);
  plain(bar, "low", "[float] 截止到当前的最低价");
  plain(bar, "high", "[float] 截止到当前的最高价");
  // The limits have a getter of their own because a stored zero must come out as NaN and an absent
  // value is sought in the day bar, which field_get does not do.
  bar.property_raw("high_limit", limit_get, nullptr, orv::intern("high_limit"))
      .property_raw("low_limit", limit_get, nullptr, orv::intern("low_limit"))
      .property<bar_prev_close>("prev_close")
      .property<bar_status>("_bar_status", kBarStatusDoc)
      .property<bar_last>("last", "[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close");
  plain(bar, "volume", "[float] 截止到当前的成交量");
  plain(bar, "turnover", "[float] 截止到当前的成交额");
  plain(bar, "discount_rate", nullptr);
  plain(bar, "acc_net_value", nullptr);
  plain(bar, "unit_net_value", nullptr);
  bar.attr("INDEX_MAP", index_map).property<bar_basis_spread>("basis_spread");
  plain(bar, "settle", "[float] 结算价（期货专用）");
  bar.property<bar_prev_settle>("prev_settle", "[float] 昨日结算价（期货专用）");
  plain(bar, "open_interest", "[float] 截止到当前的持仓量（期货专用）");
  bar.property<bar_datetime>("datetime")
      .property<bar_instrument>("instrument")
      .property<bar_symbol>("symbol", "[str] 交易标的代码")
      .property<bar_symbol_alias>("symbol_alias", "[str] 合约简称")
      .property<bar_is_trading>("is_trading")
      .property<bar_avg_price>("avg_price")
      .property<bar_is_st>("is_st")
      .property<bar_is_paused>("is_paused")
      .method<bar_mavg>("mavg", {"intervals", orv::arg("frequency") = nb::str("1d")})
      .method<bar_vwap>("vwap", {"intervals", orv::arg("frequency") = nb::str("1d")})
      .method<bar_repr>("__repr__", {})
      .method<bar_getitem>("__getitem__", {"key"});
  nb::object bar_cls = bar.finish();
  // The descriptors are taken from the finished class, and the order here must match the order of
  // the members in BarSlots, as they are filled by position. A swap would compile and silently mix
  // up the fields.
  g_bar = {orv::Slot(bar_cls, "_dt"),           orv::Slot(bar_cls, "_data"),
           orv::Slot(bar_cls, "_prev_close"),   orv::Slot(bar_cls, "_prev_settlement"),
           orv::Slot(bar_cls, "_basis_spread"), orv::Slot(bar_cls, "_instrument")};

  nb::object bar_map = orv::ClassBuilder(m, "BarMap", {object})
      .slots({"_dt", "_data_proxy", "_frequency", "_cache", "__dict__"})
      .method<map_init>("__init__", {"data_proxy", "frequency"})
      .method<map_update_dt>("update_dt", {"dt"})
      .method<map_items>("items", {})
      .method<map_keys>("keys", {})
      .method<map_values>("values", {})
      .method<map_contains>("__contains__", {"o"})
      .method<map_len>("__len__", {})
      .method<map_getitem>("__getitem__", {"key"})
      .property<map_dt>("dt")
      .method<map_repr>("__repr__", {})
      .finish();
  // The same rule holds here: the positions follow MapSlots, and the class has to be finished
  // before its slots can be bound.
  g_map = {orv::Slot(bar_map, "_dt"), orv::Slot(bar_map, "_data_proxy"), orv::Slot(bar_map, "_frequency"),
           orv::Slot(bar_map, "_cache")};
}
