// What the account API modules (stock, credit, futures) share, and only they: the one
// table-driven mapper that turns the broker's rows into records of the system's own keys,
// and the query failure wrapping with its log events. Built as a small static library
// linked into those three modules alone.
//
// Names are read from the calling module's own globals at call time: `NameDict`, `pd`
// (its `Timestamp`), `system_log`, `TradeException` and `traceback`.
#pragma once

#include "orvana_native/core.h"
#include "orvana_native/times.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tradeapi::accounts {

using namespace orv;

// ---- records --------------------------------------------------------------------------------

// How a record value is made from the row's broker keys (`from`, in this order).
enum class Rule : unsigned char {
  Value,       // the broker value as it is
  Suffix,      // the code as text, then "." and MARKET.revert(code) when that is true
  Side,        // SIDE.revert(value): the side's member name, or the value itself
  PriceType,   // PRICETYPE.revert(value)
  Upper,       // value.upper()
  Stamp,       // pd.Timestamp of the date text, a blank when the date is true, the time text
  Pnl,         // (net money, price, cost, amount): the net money when true, else
               // (price - cost) * amount; either rounded to 4 places
  ProfitRate,  // (price, cost): (price - cost) / cost rounded to 4 places; None for a false cost
  Sum,         // from[0] + from[1]
};

// What the first broker key of a field gives when the row lacks it (the further keys of
// a field are always required): the missing-key error, None, the integer 0 or "".
enum class Absent : unsigned char { Fails, None, Zero, Empty };

struct Field {
  const char* key;
  Rule rule;
  Absent absent;
  std::array<const char*, 4> from;
};

// A required broker value; an optional one with what its absence gives; a rule.
inline Field take(const char* key, const char* from) { return {key, Rule::Value, Absent::Fails, {from}}; }
inline Field take_or(const char* key, const char* from, Absent absent) { return {key, Rule::Value, absent, {from}}; }
inline Field by(const char* key, Rule rule, std::array<const char*, 4> from, Absent first = Absent::Fails) {
  return {key, rule, first, from};
}

// A record vocabulary: the fields in record-key order. Its names are interned on first use.
class Form {
 public:
  Form(std::initializer_list<Field> fields) : fields_(fields) {}

  struct Compiled {
    PyObject* key;
    Rule rule;
    Absent absent;
    std::array<PyObject*, 4> from;
  };
  const std::vector<Compiled>& compiled() const;

 private:
  std::vector<Field> fields_;
  mutable std::vector<Compiled> compiled_;
};

// One conversion pass over the rows of a reply for an account object, whose SIDE, MARKET
// and PRICETYPE tables apply (read through the object, on first use). Within a pass a
// table's answer for a value is asked once (answers that give the value back unchanged
// are asked again, so 2 and 2.0 each come back as they came). The times of a list of
// rows that are in one of the common text forms are read in C++ and made into Timestamps
// together once every row is read; any other time text goes to pandas on its row.
class Mapper {
 public:
  explicit Mapper(PyObject* owner) : owner_(owner) {}

  // The record of `row`: NameDict of the fields, read and made in field order, so the
  // first missing required key ends the conversion with its KeyError.
  nb::object record(const Form& form, PyObject* row);
  // A list of records, one per row of `rows` (any iterable), in order.
  nb::object records(const Form& form, PyObject* rows);
  // A plain dictionary of the records of `rows` under their value of `key`: a later
  // record of a key replaces the earlier one in its place.
  nb::object by_key(const Form& form, PyObject* rows, PyObject* key);

 private:
  struct Table {
    const char* attr;    // SIDE, MARKET, PRICETYPE
    nb::object revert;   // its bound revert, once read
    nb::object answers;  // value -> answer of this pass
  };
  // A time read in C++, its Timestamp to be put under `key` of `record` (a dictionary
  // of this pass, held by it).
  struct Pending {
    PyObject* record;
    PyObject* key;
    times::TextTime time;
  };
  nb::object revert(Table& table, PyObject* value);
  // The market suffix rule: the symbol of a broker code.
  nb::object symbol(PyObject* code);
  nb::object value(const Form::Compiled& field, PyObject* row);
  // An empty dictionary for a record: a NameDict itself when NameDict is a dict that
  // makes and stores its items as dict does (then filling it in place is building it
  // from the plain mapping), else a plain dict; and the record of such a dictionary.
  nb::object new_fields();
  nb::object finish(nb::object fields);
  void fill(const Form& form, PyObject* row, PyObject* out);
  // The time text of a Stamp field: the date text, a blank when the date is true, the
  // time text.
  nb::object stamp_text(const Form::Compiled& field, PyObject* row);
  nb::object stamp(PyObject* text);
  // The dictionaries of a list of rows, their pending times made and put in.
  std::vector<nb::object> all_fields(const Form& form, PyObject* rows);
  void settle();

  PyObject* owner_;
  Table side_{"SIDE", {}, {}};
  Table market_{"MARKET", {}, {}};
  Table price_type_{"PRICETYPE", {}, {}};
  nb::object timestamp_;
  nb::object name_dict_;
  int in_place_ = -1;  // whether records are NameDicts filled in place; -1 not known yet
  bool deferring_ = false;
  std::vector<Pending> pending_;
};

// round(value, 4) as the built-in rounds it.
nb::object round4(PyObject* value);

// ---- query failure wrapping -------------------------------------------------------------------

// {"status": status, **items}: the `extra` of a query event.
nb::object event_extra(const char* status, nb::handle items);
// system_log.info("<event>_success", extra=...) / system_log.error("<event>_fail", extra=...).
void log_success(const char* event, nb::handle items);
void log_failure(const char* event, nb::handle items);

// The exception in flight as an exception object, when it is of the ordinary exception
// family; anything else (an interrupt) goes on. Call it from a catch block.
nb::object caught();
// traceback.format_exc() while `exc` is being handled.
nb::object format_exc(nb::handle exc);
// Raises TradeException(text) while `cause` is being handled (it becomes the context).
[[noreturn]] void raise_trade(const std::string& text, nb::handle cause = nb::handle());
// text of `value`, or `fallback` when the value is false (None, empty).
std::string text_or(PyObject* value, const char* fallback);

// Runs `body` under the query failure wrapping: a failure of the ordinary exception
// family logs "<event>_fail" with `items` after the status and raises TradeException
// "<label>: <trace of the failure>".
template <class Body>
nb::object wrapped(const char* label, const char* event, nb::handle items, Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    nb::object exc = caught();
    log_failure(event, items);
    raise_trade(std::string(label) + ": " + utf8(format_exc(exc)), exc);
  }
}

// ---- terminal queries of the stock and credit accounts -------------------------------------

// self._get_account_token()
nb::object account_token(PyObject* self);
// self._trader_rpc.call_rpc_json(request, timeout=self.timeout): one exchange with the
// terminal, its wait bounded by the object's `timeout` (None: no bound).
nb::object exchange(PyObject* self, nb::handle request);
// What a query event shows of its request: the envelope's keys in order, its "params" a
// copy without the account token.
nb::object logged_request(nb::handle envelope);
// The failed reply of a terminal query: TradeException "<label>(<id>): <message>", the
// message being the reply's error "message" or "参数输入有误".
[[noreturn]] void raise_failed_reply(const char* label, PyObject* reply);

// The rows of a terminal reply: the list under `key` in its "result" (none when the
// result has no such key), and the first row under "Array" (both keys required).
nb::object reply_rows(PyObject* reply, PyObject* key);
nb::object first_row(PyObject* reply);

struct Query {
  long req_type;
  long fun_id;
  const char* label;
  const char* event;
};
using Convert = nb::object (*)(PyObject* self, PyObject* reply);

// One "stockqrt" query: the envelope with the account token (outside the guard), then,
// under the query failure wrapping, the exchange, the reply test on "result", the success
// event and the conversion of the reply.
nb::object stock_query(PyObject* self, const Query& query, Convert convert);

}  // namespace tradeapi::accounts
