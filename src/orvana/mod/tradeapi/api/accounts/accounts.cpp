/*
 * Turns broker rows into records and runs the terminal queries that fetch them. For each row,
 * Mapper::fill() walks the compiled Form, value() applies the rule of each field, and finish()
 * gives the record. For lists of rows, times that C++ can parse wait in pending_ until settle()
 * writes them, which has to happen before finish(). stock_query() builds the envelope, then sends
 * it, tests the reply, logs and converts under wrapped(), which turns ordinary failures into
 * TradeException.
 */
#include "accounts.h"

#include "orvana_native/pysem.h"
#include "orvana_native/times.h"

namespace tradeapi::accounts {

namespace {

nb::object log_event(PyObject* level, const char* event, const char* suffix, const char* status,
                     nb::handle items) {
  nb::object logger = global(ORV_STR("system_log"));
  nb::object method = getattr(logger.ptr(), level);
  nb::object message = str_of(std::string(event) + suffix);
  nb::object extra = event_extra(status, items);
  static PyObject* const kwnames = Py_BuildValue("(s)", "extra");
  // The first slot stays free because PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use argv[-1]
  // for a moment, for example to put `self` there. The count 1 covers the message only; `extra` is
  // passed by keyword.
  PyObject* argv[] = {nullptr, message.ptr(), extra.ptr()};
  return steal(PyObject_Vectorcall(method.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// The first broker key of a field, with what its absence gives.
nb::object first(const Form::Compiled& field, PyObject* row) {
  switch (field.absent) {
    case Absent::Fails: return get_item(row, field.from[0]);
    case Absent::None: return get_or(row, field.from[0], Py_None);
    case Absent::Zero: return get_or(row, field.from[0], pysem::to_int(0).ptr());
    case Absent::Empty: return get_or(row, field.from[0], ORV_STR(""));
  }
  return nb::none();
}

}  // namespace

// ---- records --------------------------------------------------------------------------------

const std::vector<Form::Compiled>& Form::compiled() const {
  // Built in a local vector and swapped in when complete, so a throw while interning leaves
  // compiled_ empty and the next call starts over. Once filled it is not changed again, so the
  // returned reference and the key pointers in it stay good as long as the Form lives.
  if (compiled_.empty()) {
    std::vector<Compiled> made;
    made.reserve(fields_.size());
    for (const Field& f : fields_) {
      Compiled c{intern(f.key), f.rule, f.absent, {}};
      // Unused places in `from` stay null; a rule must read only the places its fields fill.
      for (size_t i = 0; i < f.from.size(); ++i) c.from[i] = f.from[i] ? intern(f.from[i]) : nullptr;
      made.push_back(c);
    }
    compiled_.swap(made);
  }
  return compiled_;
}

// Exact floats are rounded in C++, so 3.14159 gives 3.1416. Exact integers have no decimals to
// round and come back as the same object. Anything else, such as a Decimal, a bool or a float
// subclass, goes through Python's round().
nb::object round4(PyObject* value) {
  if (PyFloat_CheckExact(value)) return pysem::to_float(pysem::round(PyFloat_AS_DOUBLE(value), 4));
  if (PyLong_CheckExact(value)) return borrow(value);
  static PyObject* const round = nb::object(nb::module_::import_("builtins").attr("round")).release().ptr();
  nb::object digits = pysem::to_int(4);
  return call(round, value, digits.ptr());
}

nb::object Mapper::revert(Table& table, PyObject* value) {
  if (!table.revert.is_valid()) {
    // owner_ is a bare pointer, so the account object has to outlive the Mapper.
    nb::object codes = getattr(owner_, intern(table.attr));
    table.revert = getattr(codes.ptr(), ORV_STR("revert"));
    table.answers = steal(PyDict_New());
  }
  PyObject* known = PyDict_GetItemWithError(table.answers.ptr(), value);
  if (known) return borrow(known);
  // An unhashable value, such as a list, makes the lookup raise TypeError. That error is cleared
  // and the value still goes to the table, but its answer cannot be remembered. Other lookup
  // errors go on.
  bool hashable = !PyErr_Occurred();
  if (!hashable) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
    PyErr_Clear();
  }
  nb::object answer = call(table.revert.ptr(), value);
  // Equal values share one dictionary slot, so an answer that is the value itself must not be
  // stored: it would be handed out for an equal value of another type.
  if (hashable && answer.ptr() != value) check(PyDict_SetItem(table.answers.ptr(), value, answer.ptr()));
  return answer;
}

nb::object Mapper::symbol(PyObject* code) {
  nb::object market = revert(market_, code);
  // A code 600000 whose market is SH gives "600000.SH"; with a false market the result is just
  // "600000".
  if (pysem::truthy(market.ptr())) return steal(PyUnicode_FromFormat("%S.%S", code, market.ptr()));
  return pysem::str(code);
}

nb::object Mapper::stamp_text(const Form::Compiled& field, PyObject* row) {
  nb::object date = first(field, row);
  nb::object time = get_item(row, field.from[1]);
  nb::object text = pysem::str(date.ptr());
  // Date 20240102 and time 09:30:00 give "20240102 09:30:00", and an empty date text gives
  // "09:30:00" alone. The result is text even when the broker sends numbers.
  if (pysem::truthy(date.ptr())) text = steal(PyUnicode_Concat(text.ptr(), ORV_STR(" ")));
  return steal(PyUnicode_Concat(text.ptr(), pysem::str(time.ptr()).ptr()));
}

nb::object Mapper::stamp(PyObject* text) {
  if (!timestamp_.is_valid()) timestamp_ = getattr(global(ORV_STR("pd")).ptr(), ORV_STR("Timestamp"));
  return call(timestamp_.ptr(), text);
}

// Makes the parked times into Timestamps in one call; entry i of `read`, `stamps` and pending_
// belong together. Each Timestamp replaces the None that fill() put under the key, so the field
// order does not change. The record pointers are bare, so this has to run while all_fields() still
// holds the dictionaries.
void Mapper::settle() {
  std::vector<times::TextTime> read;
  read.reserve(pending_.size());
  for (const Pending& p : pending_) read.push_back(p.time);
  std::vector<nb::object> stamps = times::timestamps_of(read, global(ORV_STR("pd")).ptr());
  for (size_t i = 0; i < pending_.size(); ++i)
    check(PyDict_SetItem(pending_[i].record, pending_[i].key, stamps[i].ptr()));
  pending_.clear();
}

nb::object Mapper::value(const Form::Compiled& field, PyObject* row) {
  switch (field.rule) {
    case Rule::Value:
      return first(field, row);
    case Rule::Suffix:
      return symbol(first(field, row).ptr());
    case Rule::Side:
      return revert(side_, first(field, row).ptr());
    case Rule::PriceType:
      return revert(price_type_, first(field, row).ptr());
    case Rule::Upper:
      return call_method(first(field, row).ptr(), ORV_STR("upper"));
    case Rule::Stamp:
      return stamp(stamp_text(field, row).ptr());
    case Rule::Pnl: {
      nb::object net = first(field, row);
      // The other three keys are read only when the net money is false, so a row with a true one
      // may lack them. Otherwise price 10.5, cost 10 and amount 200 give 0.5 * 200 = 100.0.
      if (pysem::truthy(net.ptr())) return round4(net.ptr());
      nb::object price = get_item(row, field.from[1]);
      nb::object cost = get_item(row, field.from[2]);
      nb::object move = pysem::sub(price.ptr(), cost.ptr());
      nb::object amount = get_item(row, field.from[3]);
      return round4(pysem::mul(move.ptr(), amount.ptr()).ptr());
    }
    case Rule::ProfitRate: {
      nb::object price = first(field, row);
      nb::object cost = get_item(row, field.from[1]);
      // Tested before the division, so a cost of 0 gives None and no ZeroDivisionError. Price 11
      // and cost 8 give 3 / 8 = 0.375.
      if (!pysem::truthy(cost.ptr())) return nb::none();
      nb::object move = pysem::sub(price.ptr(), cost.ptr());
      return round4(pysem::div(move.ptr(), cost.ptr()).ptr());
    }
    case Rule::Sum: {
      nb::object a = first(field, row);
      nb::object b = get_item(row, field.from[1]);
      return pysem::add(a.ptr(), b.ptr());
    }
  }
  return nb::none();
}

nb::object Mapper::new_fields() {
  if (!name_dict_.is_valid()) name_dict_ = global(ORV_STR("NameDict"));
  if (in_place_ < 0) {
    auto* type = reinterpret_cast<PyTypeObject*>(name_dict_.ptr());
    // fill() stores with PyDict_SetItem, which bypasses a subclass's own __setitem__ and
    // constructor. Filling in place is therefore allowed only if NameDict inherits dict's init,
    // new and item assignment; otherwise a plain dict is filled and passed to NameDict in
    // finish(). The answer is kept for the life of the Mapper.
    in_place_ = PyType_Check(name_dict_.ptr()) && PyType_IsSubtype(type, &PyDict_Type) &&
                type->tp_init == PyDict_Type.tp_init && type->tp_new == PyDict_Type.tp_new && type->tp_as_mapping &&
                type->tp_as_mapping->mp_ass_subscript == PyDict_Type.tp_as_mapping->mp_ass_subscript;
  }
  return in_place_ ? call(name_dict_.ptr()) : steal(PyDict_New());
}

// Needs new_fields() to have run first: it sets name_dict_ and in_place_, whose starting value -1
// would count as true here.
nb::object Mapper::finish(nb::object fields) { return in_place_ ? fields : call(name_dict_.ptr(), fields.ptr()); }

void Mapper::fill(const Form& form, PyObject* row, PyObject* out) {
  for (const Form::Compiled& field : form.compiled()) {
    nb::object v;
    // Deferral applies only to lists of rows; record() leaves deferring_ false, so value() makes
    // its Timestamp at once.
    if (field.rule == Rule::Stamp && deferring_) {
      nb::object text = stamp_text(field, row);
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
      if (!utf8) throw_error();
      Pending read{out, field.key, {0, 0}};
      if (times::parse_text(std::string_view(utf8, static_cast<size_t>(size)), &read.time)) {
        pending_.push_back(read);
        // None holds the key's place in the record until settle() puts the Timestamp there.
        v = nb::none();
      } else {
        // The text is not in a form the C++ parser reads, so pandas gets it now and a bad time
        // fails on its own row.
        v = stamp(text.ptr());
      }
    } else {
      v = value(field, row);
    }
    check(PyDict_SetItem(out, field.key, v.ptr()));
  }
}

std::vector<nb::object> Mapper::all_fields(const Form& form, PyObject* rows) {
  std::vector<nb::object> plain;
  deferring_ = true;
  nb::object walk = steal(PyObject_GetIter(rows));
  while (PyObject* row = PyIter_Next(walk.ptr())) {
    nb::object held = steal(row);
    // Stored in `plain` before filling, because Pending keeps only a bare pointer to the
    // dictionary. Growth of the vector moves the handles, not the dictionaries, so those pointers
    // stay valid.
    plain.push_back(new_fields());
    fill(form, row, plain.back().ptr());
  }
  deferring_ = false;
  // PyIter_Next returns null both at the end and on an error, so the error has to be tested before
  // the times are settled.
  if (PyErr_Occurred()) throw_error();
  settle();
  return plain;
}

nb::object Mapper::record(const Form& form, PyObject* row) {
  nb::object out = new_fields();
  fill(form, row, out.ptr());
  return finish(std::move(out));
}

nb::object Mapper::records(const Form& form, PyObject* rows) {
  CollectorPause pause;
  std::vector<nb::object> filled = all_fields(form, rows);
  nb::object out = steal(PyList_New(static_cast<Py_ssize_t>(filled.size())));
  // The times are already in place here, as finish() may copy the fields into a new NameDict.
  // PyList_SET_ITEM steals the reference, hence release().
  for (size_t i = 0; i < filled.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), finish(std::move(filled[i])).release().ptr());
  return out;
}

nb::object Mapper::by_key(const Form& form, PyObject* rows, PyObject* key) {
  CollectorPause pause;
  std::vector<nb::object> filled = all_fields(form, rows);
  nb::object out = steal(PyDict_New());
  for (nb::object& fields : filled) {
    // `key` is a key of the finished record, not of the broker's row. It is read before `fields`
    // is moved into finish().
    nb::object name = get_item(fields.ptr(), key);
    check(PyDict_SetItem(out.ptr(), name.ptr(), finish(std::move(fields)).ptr()));
  }
  return out;
}

// ---- query failure wrapping -------------------------------------------------------------------

nb::object event_extra(const char* status, nb::handle items) {
  nb::object extra = steal(PyDict_New());
  check(PyDict_SetItem(extra.ptr(), ORV_STR("status"), str_of(status).ptr()));
  // Items go in after the status, so an item named "status" would replace it.
  check(PyDict_Update(extra.ptr(), items.ptr()));
  return extra;
}

void log_success(const char* event, nb::handle items) {
  log_event(ORV_STR("info"), event, "_success", "success", items);
}

void log_failure(const char* event, nb::handle items) { log_event(ORV_STR("error"), event, "_fail", "fail", items); }

nb::object caught() {
  set_error_from_current_exception();
  // KeyboardInterrupt and SystemExit do not derive from Exception, so they are thrown on and do
  // not become a TradeException.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
  return take_error();
}

nb::object format_exc(nb::handle exc) {
  // traceback.format_exc() takes no exception argument and reports the one being handled, so `exc`
  // has to be in that role during the call.
  Handling handling(exc.ptr());
  return call_method(global(ORV_STR("traceback")).ptr(), ORV_STR("format_exc"));
}

void raise_trade(const std::string& text, nb::handle cause) {
  nb::object type = global(ORV_STR("TradeException"));
  {
    // PyErr_SetObject takes the context from the exception being handled at that moment, so the
    // error is set inside this scope; the C++ throw follows once the scope has closed.
    Handling handling(cause.is_valid() ? cause.ptr() : nullptr);
    PyErr_SetObject(type.ptr(), str_of(text).ptr());
  }
  throw_error();
}

std::string text_or(PyObject* value, const char* fallback) {
  return pysem::truthy(value) ? utf8(value) : std::string(fallback);
}

// ---- terminal queries -------------------------------------------------------------------------

nb::object account_token(PyObject* self) { return call_method(self, ORV_STR("_get_account_token")); }

nb::object exchange(PyObject* self, nb::handle request) {
  nb::object client = getattr(self, ORV_STR("_trader_rpc"));
  // An account object without a `timeout` attribute is treated like one whose timeout is None.
  nb::object bound = attr_or_null(self, ORV_STR("timeout"));
  nb::object timeout = bound.is_valid() ? bound : nb::none();
  nb::object call_rpc = getattr(client.ptr(), ORV_STR("call_rpc_json"));
  static PyObject* const kwnames = Py_BuildValue("(s)", "timeout");
  PyObject* argv[] = {nullptr, request.ptr(), timeout.ptr()};
  return steal(PyObject_Vectorcall(call_rpc.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object logged_request(nb::handle envelope) {
  // Both levels are copied, because a copy of the envelope alone would share "params", and
  // deleting the token would then take it out of the request still to be sent. An envelope without
  // "params", or params without a token, passes unchanged.
  nb::object shown = steal(PyDict_Copy(envelope.ptr()));
  if (PyObject* params = PyDict_GetItemWithError(shown.ptr(), ORV_STR("params"))) {
    nb::object copy = steal(PyDict_Copy(params));
    if (PyDict_DelItem(copy.ptr(), ORV_STR("fund_token")) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
      PyErr_Clear();
    }
    check(PyDict_SetItem(shown.ptr(), ORV_STR("params"), copy.ptr()));
  } else if (PyErr_Occurred()) {
    throw_error();
  }
  return shown;
}

void raise_failed_reply(const char* label, PyObject* reply) {
  nb::object id = get_item(reply, ORV_STR("id"));
  nb::object none_yet = steal(PyDict_New());
  nb::object error = get_or(reply, ORV_STR("error"), none_yet.ptr());
  nb::object message = get_or(error.ptr(), ORV_STR("message"), Py_None);
  // With label "Q", id "7" and no error message the text is "Q(7): 参数输入有误". In stock_query() this
  // is raised under the guard, so it is logged as a failure and its trace ends up in the text of
  // the outer TradeException.
  raise_trade(std::string(label) + "(" + utf8(id) + "): " + text_or(message.ptr(), "参数输入有误"));
}

nb::object reply_rows(PyObject* reply, PyObject* key) {
  nb::object result = get_item(reply, ORV_STR("result"));
  nb::object none_listed = steal(PyList_New(0));
  return get_or(result.ptr(), key, none_listed.ptr());
}

nb::object first_row(PyObject* reply) {
  nb::object result = get_item(reply, ORV_STR("result"));
  nb::object rows = get_item(result.ptr(), ORV_STR("Array"));
  // An empty "Array" fails here with IndexError.
  return steal(PySequence_GetItem(rows.ptr(), 0));
}

nb::object stock_query(PyObject* self, const Query& query, Convert convert) {
  nb::object params = steal(PyDict_New());
  check(PyDict_SetItem(params.ptr(), ORV_STR("FunID"), pysem::to_int(query.fun_id).ptr()));
  // Fetched before wrapped() starts, so a failure to get the token reaches the caller as it is,
  // with no failure event.
  check(PyDict_SetItem(params.ptr(), ORV_STR("fund_token"), account_token(self).ptr()));
  nb::object envelope = steal(PyDict_New());
  check(PyDict_SetItem(envelope.ptr(), ORV_STR("ReqType"), pysem::to_int(query.req_type).ptr()));
  check(PyDict_SetItem(envelope.ptr(), ORV_STR("method"), ORV_STR("stockqrt")));
  check(PyDict_SetItem(envelope.ptr(), ORV_STR("params"), params.ptr()));
  // Made once, before the exchange, so the success and failure events show the same request.
  nb::object shown = logged_request(envelope);
  return wrapped(query.label, query.event, shown, [&] {
    nb::object reply = exchange(self, envelope);
    nb::object result = get_or(reply.ptr(), ORV_STR("result"), Py_None);
    // Tests truth, not presence, so an empty "result" counts as a failed reply too.
    if (!pysem::truthy(result.ptr())) raise_failed_reply(query.label, reply.ptr());
    // Logged before the conversion: if convert() then fails, the same query also gets a failure
    // event.
    log_success(query.event, shown);
    return convert(self, reply.ptr());
  });
}

}  // namespace tradeapi::accounts
