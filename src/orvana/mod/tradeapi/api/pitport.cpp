// `Pitport`: a futures account at the futures trading gateway, a `TradeAPI` that logs in
// through a `GatewayClient` of its own when it is made. It places limit and market
// orders (open, close, close today), cancels them, and reads the account's funds,
// positions (merged per instrument), fills, orders and bank transfers.
//
// An order is checked before anything is sent: a price must be a finite number and not
// negative, an amount a whole number of lots (its sign gives the direction). A side's
// average price over several position rows (today's and earlier ones) is their average
// weighted by each row's position.
#include "accounts/accounts.h"
#include "orvana_native/native.h"

#include <array>
#include <cmath>
#include <unordered_map>

namespace {

using orv::Call;
namespace pysem = orv::pysem;
namespace acc = tradeapi::accounts;
using acc::Absent;
using acc::by;
using acc::Rule;
using acc::take;
using acc::take_or;

// Stands in for the gateway's message when a refusal carries no usable text.
constexpr const char* kNoInput = "参数输入有误";

nb::object get(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
// A failed assignment raises the pending Python error through `check`, so callers need not test a
// result.
void set_attr(PyObject* obj, PyObject* name, nb::handle value) { orv::check(PyObject_SetAttr(obj, name, value.ptr())); }
nb::object integer(long value) { return pysem::to_int(value); }
// format(value, ""), as "{}".format(value) writes it.
std::string text(PyObject* value) { return orv::utf8(orv::steal(PyObject_Format(value, ORV_STR("")))); }

// ---- record vocabularies ------------------------------------------------------------------

const acc::Form kPortfolio{
    take("available_cash", "available"),
    take("margin", "curr_margin"),
    take("market_value", "market_value"),
    by("total_value", Rule::Sum, {"available", "curr_margin"}),
    take("transaction_cost", "commission"),
    take("frozen_cash", "frozen_cash"),
    take("pnl", "position_profit"),
    take_or("realized_pnl", "close_profit", Absent::None),
};

// The instrument is upper-cased here as it is in `merge_row`, so a fill's symbol can be matched
// with the keys of `positions`.
const acc::Form kFill{
    by("symbol", Rule::Upper, {"instrument_id"}),
    take("secondary_order_id", "order_no"),
    take("amount", "volume"),
    take("offset_flag", "offset_flag"),
    by("side", Rule::Side, {"direction"}),
    take("trade_price", "price"),
    by("datetime", Rule::Stamp, {"trade_date", "trade_time"}, Absent::Empty),
    take("commission", "commission"),
};

// `amount` is the original size of the order and `trade_amount` the part traded so far, so a
// partly filled order shows two different numbers.
const acc::Form kOrder{
    by("symbol", Rule::Upper, {"instrument_id"}),
    take("secondary_order_id", "order_no"),
    take("amount", "volume_total_original"),
    by("side", Rule::Side, {"direction"}),
    take("price", "limit_price"),
    take_or("price_type", "order_price_type", Absent::None),
    by("datetime", Rule::Stamp, {"insert_date", "insert_time"}, Absent::Empty),
    take("status", "order_status"),
    take("trade_amount", "volume_traded"),
    take_or("message", "message", Absent::None),
};

// `trade_amount` feeds both `cash` and `total_cash`; they differ in that `total_cash` falls back
// to None when the field is absent.
const acc::Form kTransfer{
    take("transfer_id", "future_serial"),
    take("transfer_type", "trade_direction"),
    take("transfer_status", "results"),
    take("cash", "trade_amount"),
    take("bank_name", "bank_name"),
    take("currency", "currency_id"),
    take_or("total_cash", "trade_amount", Absent::None),
    by("datetime", Rule::Stamp, {"trade_date", "trade_time"}, Absent::Empty),
};

// ---- gateway calls ------------------------------------------------------------------------------

nb::object client_of(PyObject* self) { return get(self, ORV_STR("_trader_rpc")); }

// make_return(*pair): the answer of one streamed row.
nb::object answer_of(PyObject* make_return, PyObject* pair) {
  // The streamed pair may be any iterable. It is turned into a tuple because `PyObject_Call` takes
  // its positional arguments only in that form.
  nb::object items = orv::steal(PySequence_Tuple(pair));
  return orv::steal(PyObject_Call(make_return, items.ptr(), nullptr));
}

// client.call_rpc(method, params) answered through make_return.
nb::object single_call(PyObject* client, const char* method, nb::handle params) {
  nb::object pair = orv::call_method(client, ORV_STR("call_rpc"), orv::str_of(method).ptr(), params.ptr());
  // The reply must unpack into exactly two parts. `parts` has to stay alive through the next call,
  // since `PyTuple_GET_ITEM` returns borrowed references.
  nb::object parts = pysem::unpack(pair.ptr(), 2);
  return orv::call_method(client, ORV_STR("make_return"), PyTuple_GET_ITEM(parts.ptr(), 0),
                          PyTuple_GET_ITEM(parts.ptr(), 1));
}

// client.call_rpc(method, params, stream=True): the answered rows.
nb::object stream_call(PyObject* client, const char* method, nb::handle params) {
  nb::object call_rpc = get(client, ORV_STR("call_rpc"));
  // The keyword name tuple is built once and kept for the life of the process, so it is never
  // released.
  static PyObject* const kwnames = Py_BuildValue("(s)", "stream");
  nb::object name = orv::str_of(method);
  // The empty first slot belongs to the vectorcall protocol: with the offset flag set, the callee
  // may temporarily write to the place just before the arguments it was given. Two positional
  // arguments follow, then the value for `stream`, which the count of 2 leaves out.
  PyObject* argv[] = {nullptr, name.ptr(), params.ptr(), Py_True};
  return orv::steal(PyObject_Vectorcall(call_rpc.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

bool succeeded(PyObject* answer) { return pysem::truthy(orv::get_item(answer, ORV_STR("success")).ptr()); }

// The gateway's refusal: "<label>: <message or 参数输入有误>".
[[noreturn]] void refuse(const char* label, PyObject* answer) {
  // This never returns. Callers rely on that and go on to read "result" without an else branch.
  nb::object msg = orv::get_item(answer, ORV_STR("msg"));
  acc::raise_trade(std::string(label) + ": " + acc::text_or(msg.ptr(), kNoInput));
}

// A refused row whose message says there is nothing to list.
bool nothing_listed(PyObject* answer) {
  // This is a substring test, so the phrase may stand inside a longer message. `check` turns the
  // error result -1 into an exception, which keeps it from counting as a match.
  nb::object msg = orv::get_item(answer, ORV_STR("msg"));
  return orv::check(PySequence_Contains(msg.ptr(), ORV_STR("结果为空"))) != 0;
}

// The rows of one streamed query, in order: `take` gets the "result" of each accepted
// answer; an answer that says there is nothing to list is passed over, any other
// refusal fails the query with `label`.
template <class Take>
void each_row(PyObject* self, const char* method, const char* label, nb::handle params, Take&& take) {
  nb::object client = client_of(self);
  nb::object rows = stream_call(client.ptr(), method, params);
  // `make_return` is fetched once before the loop rather than once per row.
  nb::object make_return = get(client.ptr(), ORV_STR("make_return"));
  orv::CollectorPause pause;
  nb::object walk = orv::steal(PyObject_GetIter(rows.ptr()));
  while (PyObject* raw = PyIter_Next(walk.ptr())) {
    // `PyIter_Next` hands over a new reference; `steal` takes ownership, so the row is released on
    // each way out of the pass, including `continue` and a throw.
    nb::object answer = answer_of(make_return.ptr(), orv::steal(raw).ptr());
    if (!succeeded(answer.ptr())) {
      // This test has to come before `refuse`; otherwise an account without any rows would raise
      // instead of giving an empty result.
      if (nothing_listed(answer.ptr())) continue;
      refuse(label, answer.ptr());
    }
    take(orv::get_item(answer.ptr(), ORV_STR("result")));
  }
  // `PyIter_Next` returns null both at the end and on an error. Without this test, a stream broken
  // halfway would pass for a complete but shorter list.
  if (PyErr_Occurred()) orv::throw_error();
}

// What sets one streamed query apart from another: the gateway method, the failure label, the log
// event and the record form. The form is held by reference, so it must outlive the query; the
// forms passed in are namespace constants.
struct Listing {
  const char* method;
  const char* label;
  const char* event;
  const acc::Form& form;
};

// One streamed query: a record per accepted row; with `only` (a true order number) just
// the rows of that order.
nb::object streamed(PyObject* self, const Listing& listing, nb::handle params, PyObject* only = nullptr) {
  return acc::wrapped(listing.label, listing.event, params, [&] {
    // The list is created inside the wrapped body, so a refusal or error partway through drops the
    // rows gathered so far instead of returning them.
    nb::object out = orv::steal(PyList_New(0));
    acc::Mapper mapper(self);
    each_row(self, listing.method, listing.label, params, [&](const nb::object& row) {
      // The filter runs on this side, after the gateway has sent its rows. The comparison is
      // Python's `!=`, so types matter: the text "12" does not match the number 12, and a number
      // that matches nothing gives an empty list, not an error.
      if (only) {
        nb::object number = orv::get_item(row.ptr(), ORV_STR("order_no"));
        if (pysem::truthy(orv::steal(PyObject_RichCompare(number.ptr(), only, Py_NE)).ptr())) return;
      }
      orv::check(PyList_Append(out.ptr(), mapper.record(listing.form, row.ptr()).ptr()));
    });
    // Reached only when the whole stream has been read, so a query that fails partway is not
    // logged as a success.
    acc::log_success(listing.event, params);
    return out;
  });
}

// ---- the account object -------------------------------------------------------------------------

// Pitport.__init__(self, broker_id, account_id, password, encoding="utf-8",
//                  ignore_order_exception=False, order_policy=None)
nb::object fut_init(Call& c) {
  PyObject* self = c.self;
  // The three login values are stored as text, so an account number given as the integer 123
  // becomes "123". The remaining options are stored as they were passed.
  set_attr(self, ORV_STR("broker_id"), pysem::str(c[0]));
  set_attr(self, ORV_STR("account_id"), pysem::str(c[1]));
  set_attr(self, ORV_STR("password"), pysem::str(c[2]));
  set_attr(self, ORV_STR("encoding"), c.arg(3));
  set_attr(self, ORV_STR("user_id"), orv::call(orv::global(ORV_STR("get_user_id")).ptr()));
  set_attr(self, ORV_STR("order_policy"), c.arg(5));
  set_attr(self, ORV_STR("ignore_order_exception"), c.arg(4));
  // Connecting must come last: `_connect_rpc` reads `broker_id`, `account_id` and `password` back
  // from the object. An exception there leaves the constructor, so no account object is handed
  // out.
  orv::call_method(self, ORV_STR("_connect_rpc"));
  return nb::none();
}

// Pitport._handle_exception(self, e)
nb::object fut_handle_exception(Call& c) {
  PyObject* e = c[0];
  // Both conditions are needed to swallow an error: the account was made with
  // `ignore_order_exception`, and the error is an `OrderException`. It is then logged and the
  // method returns None; everything else is raised again.
  if (pysem::truthy(get(c.self, ORV_STR("ignore_order_exception")).ptr()) &&
      orv::check(PyObject_IsInstance(e, orv::global(ORV_STR("OrderException")).ptr()))) {
    orv::call_method(orv::global(ORV_STR("user_log")).ptr(), ORV_STR("error"), pysem::str(e).ptr());
    return nb::none();
  }
  // Only an exception instance can be restored as the current error, so any other object is
  // answered with the `TypeError` that Python's own `raise` gives.
  if (!PyExceptionInstance_Check(e)) orv::raise(PyExc_TypeError, "exceptions must derive from BaseException");
  // The same exception object is raised again, not a new one built from its text, so its type and
  // attributes reach the caller.
  orv::restore_error(orv::borrow(e));
  orv::throw_error();
}

// Pitport._connect_rpc(self)
nb::object fut_connect_rpc(Call& c) {
  PyObject* self = c.self;
  // Each call builds a new client and replaces the stored one. The other methods fetch
  // `_trader_rpc` when they run, so they pick up the replacement.
  nb::object client = orv::call(orv::global(ORV_STR("GatewayClient")).ptr(), get(self, ORV_STR("broker_id")).ptr(),
                                get(self, ORV_STR("account_id")).ptr(), get(self, ORV_STR("password")).ptr());
  set_attr(self, ORV_STR("_trader_rpc"), client);
  return nb::none();
}

// What the order failure `text` comes to: self._handle_exception(OrderException(text)).
nb::object order_failure(PyObject* self, const std::string& text);

nb::object now() {
  nb::object datetime = get(orv::global(ORV_STR("datetime")).ptr(), ORV_STR("datetime"));
  return orv::call_method(datetime.ptr(), ORV_STR("now"));
}

// Why `price` (a true value) cannot be sent, or "" when it can: it must lie strictly
// between numpy's negative and positive infinity, and it must not be negative.
std::string price_fault(PyObject* price) {
  // Written as two negated "less than" tests so that NaN is caught as well: each comparison with
  // NaN is false, so its negation reports the fault. Infinity fails the second test because it is
  // not less than itself. Negative infinity is reported here as a format error before the sign
  // test is reached.
  nb::object inf = get(orv::global(ORV_STR("np")).ptr(), ORV_STR("inf"));
  nb::object minus_inf = orv::steal(PyNumber_Negative(inf.ptr()));
  if (!pysem::less(minus_inf.ptr(), price) || !pysem::less(price, inf.ptr()))
    return "委托失败: 价格输入格式错误 " + text(price);
  if (pysem::less(price, integer(0).ptr())) return "委托失败: 价格不能为负数 " + text(price);
  return std::string();
}

// Why `amount` (not zero) is no number of lots that can be sent, or "" when it is one:
// an integer, or a finite number without a fraction.
std::string lots_fault(PyObject* symbol, PyObject* amount) {
  // Python integers skip the conversion to double, which would overflow on a very large one and
  // could lose digits.
  if (PyLong_Check(amount)) return std::string();
  double value = PyFloat_AsDouble(amount);
  // -1.0 is both a valid amount (sell one lot) and the error result of `PyFloat_AsDouble`; only
  // the pending error tells them apart.
  if (value == -1.0 && PyErr_Occurred()) orv::throw_error();
  std::string head = "Symbol " + text(symbol) + " 委托失败: ";
  // This must come before the fraction test, because infinity equals its own truncation and would
  // pass as a whole number there.
  if (!std::isfinite(value)) return head + "委托数量输入格式错误 " + text(amount);
  // For example, 2.5 is refused while -3.0 passes, since truncation drops the fraction toward zero
  // and keeps the sign.
  if (value != std::trunc(value)) return head + "委托数量必须为整数手 " + text(amount);
  return std::string();
}

// The order parameter record.
nb::object order_record(PyObject* symbol, PyObject* amount, PyObject* price, PyObject* order_params) {
  // A price of None or 0 counts as no price. The record then has no `limit_price` key and gets
  // price type 4, a market order; any other price gives type 1, a limit order.
  bool limit = pysem::truthy(price);
  nb::dict record;
  if (limit) record["limit_price"] = orv::steal(PyNumber_Float(price));
  // The sign is turned into a direction and the size is sent without it: an amount of -3 gives
  // direction 2 and a volume of 3, an amount of 3 gives direction 1 and the same volume.
  record["direction"] = integer(pysem::less(amount, integer(0).ptr()) ? 2 : 1);
  record["order_price_type"] = integer(limit ? 1 : 4);
  nb::object size = orv::steal(PyNumber_Absolute(amount));
  // The conversion to an integer loses nothing, because `lots_fault` has already refused amounts
  // with a fraction.
  record["volume_total_original"] = orv::steal(PyNumber_Long(size.ptr()));
  nb::object upper = orv::call_method(symbol, ORV_STR("upper"));
  // The lookup uses the upper-case symbol, but when the security has no `symbol_hq`, or an empty
  // one, the instrument is sent just as the caller spelled it.
  nb::object info = orv::call(orv::global(ORV_STR("get_security_info")).ptr(), upper.ptr());
  nb::object quote = orv::attr_or_null(info.ptr(), ORV_STR("symbol_hq"));
  record["instrument_id"] = quote.is_valid() && pysem::truthy(quote.ptr()) ? quote : orv::borrow(symbol);
  record["comb_offset_flag"] = "0";
  record["comb_hedge_flag"] = "0";
  // The caller's parameters go in last so that they win over the values derived above. The verbs
  // depend on this: `buy_close` passes flag "1" or "3" in place of the default "0", and its
  // direction replaces the one taken from the sign.
  orv::check(PyDict_Update(record.ptr(), order_params));
  return std::move(record);
}

// Sends an order record: the broker's order number, or what a refusal or failure comes to.
nb::object send_order(PyObject* self, PyObject* symbol, nb::handle record) {
  std::string head = "Symbol " + orv::utf8(symbol) + " 委托失败: ";
  nb::object failure;
  try {
    nb::object client = client_of(self);
    nb::object answer = single_call(client.ptr(), "insert_order", record);
    if (!succeeded(answer.ptr())) {
      nb::object msg = orv::get_item(answer.ptr(), ORV_STR("msg"));
      return order_failure(self, head + acc::text_or(msg.ptr(), kNoInput));
    }
    nb::object data = orv::get_item(answer.ptr(), ORV_STR("result"));
    nb::object order = orv::get_item(data.ptr(), ORV_STR("order"));
    // An accepted answer without an order number does not fail; None is then logged and returned.
    nb::object number = orv::get_or(order.ptr(), ORV_STR("order_no"), Py_None);
    nb::object line = orv::str_of("Symbol " + text(symbol) + " 已委托, 委托时间 " + text(now().ptr()) + ", 委托编号 " +
                                  text(number.ptr()));
    orv::call_method(orv::global(ORV_STR("user_log")).ptr(), ORV_STR("info"), line.ptr());
    nb::dict items;
    items["order_id"] = number;
    // The record is merged over `order_id`, so the success log shows everything that was sent
    // beside the number it received.
    orv::check(PyDict_Update(items.ptr(), record.ptr()));
    acc::log_success("order", items);
    return number;
  } catch (abi::__forced_unwind&) {
    // On glibc, thread cancellation unwinds the stack with this exception, and the process is
    // aborted if a handler swallows it. It must therefore be passed on before the catch-all below.
    throw;
  } catch (...) {
    // The active exception is turned into a Python object here, while it can still be reached. The
    // logging and failure handling that follow run after the C++ handler has ended.
    failure = acc::caught();
  }
  nb::dict items;
  // The traceback text is stored as "reason" beside the order fields, so the log entry shows both
  // the cause and the order it belongs to.
  items["reason"] = acc::format_exc(failure);
  orv::check(PyDict_Update(items.ptr(), record.ptr()));
  acc::log_failure("order", items);
  orv::Handling handling(failure.ptr());
  return order_failure(self, head + orv::utf8(failure));
}

// Pitport.order(self, symbol, amount, price=None, **order_params)
nb::object fut_order(Call& c) {
  PyObject* self = c.self;
  nb::object symbol = orv::borrow(c[0]), amount = orv::borrow(c[1]), price = orv::borrow(c[2]);
  // The policy runs before the checks, so the amount and price it supplies are validated like the
  // caller's own. A false result from it leaves both unchanged.
  nb::object policy = get(self, ORV_STR("order_policy"));
  if (pysem::truthy(policy.ptr())) {
    nb::object varied = orv::call(policy.ptr(), symbol.ptr(), amount.ptr(), price.ptr());
    if (pysem::truthy(varied.ptr())) {
      nb::object new_amount = orv::call_method(varied.ptr(), ORV_STR("get_vary_amount"));
      nb::object new_price = orv::call_method(varied.ptr(), ORV_STR("get_vary_price"));
      amount = new_amount;
      price = new_price;
    }
  }
  // Without a price there is nothing to check, as the order goes out at market. `price_fault`
  // counts on this test having been made.
  if (pysem::truthy(price.ptr())) {
    std::string fault = price_fault(price.ptr());
    if (!fault.empty()) return order_failure(self, fault);
  }
  // A zero amount is only warned about: nothing is sent and no exception is raised, whatever
  // `ignore_order_exception` says. The test stands before `lots_fault`, which expects a nonzero
  // amount.
  if (pysem::equal(amount.ptr(), integer(0).ptr())) {
    nb::object line = orv::str_of("Symbol " + text(symbol.ptr()) + " 委托失败: 委托数量不能为0");
    return orv::call_method(orv::global(ORV_STR("user_log")).ptr(), ORV_STR("warn"), line.ptr());
  }
  std::string fault = lots_fault(symbol.ptr(), amount.ptr());
  if (!fault.empty()) return order_failure(self, fault);
  // `dry_run` has to be removed before the remaining parameters are merged into the record, or it
  // would be sent to the gateway as an order field. When it is true, the caller gets the finished
  // record and nothing is sent.
  nb::object dry_run = orv::call_method(c.varkw.ptr(), ORV_STR("pop"), ORV_STR("dry_run"), Py_False);
  nb::object record = order_record(symbol.ptr(), amount.ptr(), price.ptr(), c.varkw.ptr());
  if (pysem::truthy(dry_run.ptr())) return record;
  return send_order(self, symbol.ptr(), record);
}

// This comes back only when the exception handler swallows the error, and otherwise throws.
// Callers must return its value at once and not carry on with the order.
nb::object order_failure(PyObject* self, const std::string& text) {
  nb::object error = orv::call(orv::global(ORV_STR("OrderException")).ptr(), orv::str_of(text).ptr());
  return orv::call_own<fut_handle_exception>(self, ORV_STR("_handle_exception"), error.ptr());
}

// A verb: order(symbol, amount, price, direction=..., comb_offset_flag=..., **order_params),
// the flag "0" to open; to close, "3" when close_today (the fourth parameter) is true, else "1".
nb::object verb(Call& c, long direction, bool closing) {
  // The fourth parameter is read only for closing verbs, since the opening ones are declared
  // without `close_today`. The short-circuit on `closing` keeps `c[3]` untouched for them.
  const char* offset = !closing ? "0" : pysem::truthy(c[3]) ? "3" : "1";
  nb::dict params;
  params["direction"] = integer(direction);
  params["comb_offset_flag"] = offset;
  // The caller's keywords are applied over the verb's own, so an explicit `comb_offset_flag` or
  // `direction` replaces the preset one.
  orv::check(PyDict_Update(params.ptr(), c.varkw.ptr()));
  // `order` is looked up on the object, so an override in a subclass also takes effect for the
  // verbs.
  nb::object order = get(c.self, ORV_STR("order"));
  nb::object args = nb::make_tuple(c.arg(0), c.arg(1), c.arg(2));
  return orv::steal(PyObject_Call(order.ptr(), args.ptr(), params.ptr()));
}

// The direction says what is traded, not which position it concerns: closing a long position sells
// (2) and closing a short one buys (1). For example, `sell_close` of 2 lots sends direction 2 with
// flag "1", or "3" when `close_today` is true.
nb::object fut_buy_open(Call& c) { return verb(c, 1, false); }
nb::object fut_sell_close(Call& c) { return verb(c, 2, true); }
nb::object fut_sell_open(Call& c) { return verb(c, 2, false); }
nb::object fut_buy_close(Call& c) { return verb(c, 1, true); }

// Pitport.portfolio
nb::object fut_portfolio(PyObject* self) {
  constexpr const char* kLabel = "账号资金查询失败";
  nb::object params = orv::steal(PyDict_New());
  return acc::wrapped(kLabel, "portfolio", params, [&] {
    nb::object answer = single_call(client_of(self).ptr(), "query_asset", params);
    // The refusal is raised inside the wrapped body, so it takes the same path as an error thrown
    // by the gateway call itself.
    if (!succeeded(answer.ptr())) refuse(kLabel, answer.ptr());
    acc::log_success("portfolio", params);
    return acc::Mapper(self).record(kPortfolio, orv::get_item(answer.ptr(), ORV_STR("result")).ptr());
  });
}

// ---- the position merge ---------------------------------------------------------------------------

// The keys of one side of a position record, and the row fields they sum.
struct SideKeys {
  // The slots run parallel to `side_fields`: slot i of a side collects field i of the row. A new
  // field must be put at the same place in both tables and in both sides, and the size 6 and the
  // loop in `merge_row` must follow.
  PyObject* keys[6];
};
// The slot that cannot be summed. `merge_row` sends it to `Average`, so the constant must move
// along if the slots are reordered.
constexpr int kAvgPrice = 4;

// Index 0 is the short side and index 1 the long side, the same numbering as the `Average` pairs.
// The interned keys are made on first use and kept for the life of the process.
const SideKeys& side_keys(bool is_long) {
  static const SideKeys keys[2] = {
      {{orv::intern("short_amount"), orv::intern("short_today_amount"), orv::intern("short_margin"),
        orv::intern("short_frozen_margin"), orv::intern("short_avg_price"), orv::intern("short_pnl")}},
      {{orv::intern("long_amount"), orv::intern("long_today_amount"), orv::intern("long_margin"),
        orv::intern("long_frozen_margin"), orv::intern("long_avg_price"), orv::intern("long_pnl")}}};
  return keys[is_long ? 1 : 0];
}

PyObject* const* side_fields() {
  static PyObject* const fields[6] = {orv::intern("position"),      orv::intern("today_position"),
                                      orv::intern("use_margin"),    orv::intern("frozen_margin"),
                                      orv::intern("average_position_cost"), orv::intern("position_profit")};
  return fields;
}

// The running average price of one side of one instrument, weighted by the rows'
// positions: mean += (price - mean) * (position / held), so rows of one price keep it
// exactly. The first row that holds lots gives its price as the gateway sent it (an
// integer stays an integer), as the sum of that one row would.
struct Average {
  nb::object held = pysem::to_int(0);
  nb::object mean = pysem::to_int(0);

  void add(PyObject* price, PyObject* position) {
    bool holding = pysem::truthy(held.ptr());
    // The held total is raised before the share is taken, so the new row counts in its own weight.
    // With 3 lots at 3000 held, 1 lot at 3040 has a share of 1/4, the step is 40 * 0.25 = 10, and
    // the mean becomes 3010.
    held = pysem::add(held.ptr(), position);
    // Rows without lots leave the total at zero; stopping here avoids a division by zero and keeps
    // the mean at its starting 0.
    if (!pysem::truthy(held.ptr())) return;
    if (!holding) {
      mean = pysem::add(pysem::to_int(0).ptr(), price);
      return;
    }
    nb::object share = pysem::div(position, held.ptr());
    nb::object step = pysem::mul(pysem::sub(price, mean.ptr()).ptr(), share.ptr());
    mean = pysem::add(mean.ptr(), step.ptr());
  }
};

// record[key] += value, an absent key counting as 0.
void add_to(PyObject* record, PyObject* key, PyObject* value) {
  // The addition is Python's, so integer counts stay integers and money fields stay floats.
  nb::object sum = pysem::add(orv::get_or(record, key, integer(0).ptr()).ptr(), value);
  orv::check(PyDict_SetItem(record, key, sum.ptr()));
}

// Folds one accepted position row into its instrument's record.
void merge_row(PyObject* records, std::unordered_map<PyObject*, std::array<Average, 2>>& averages, PyObject* row) {
  // Rows are grouped by the upper-case instrument, so spellings that differ only in case fall into
  // one record, which can hold a long and a short side together.
  nb::object symbol = orv::call_method(orv::get_item(row, ORV_STR("instrument_id")).ptr(), ORV_STR("upper"));
  nb::object record = orv::get_or(records, symbol.ptr(), Py_None);
  if (record.is_none()) record = orv::steal(PyDict_New());
  orv::check(PyDict_SetItem(record.ptr(), ORV_STR("symbol"), symbol.ptr()));
  add_to(record.ptr(), ORV_STR("amount"), orv::get_item(row, ORV_STR("position")).ptr());
  add_to(record.ptr(), ORV_STR("open_amount"), orv::get_item(row, ORV_STR("open_volume")).ptr());
  add_to(record.ptr(), ORV_STR("close_amount"), orv::get_item(row, ORV_STR("close_volume")).ptr());
  nb::object direction = orv::get_item(row, ORV_STR("posi_direction"));
  // Direction 2 is the long side, and any other value is counted as short. The comparison follows
  // Python's rules, so the text "2" would not equal the number.
  bool is_long = pysem::truthy(orv::steal(PyObject_RichCompare(direction.ptr(), integer(2).ptr(), Py_EQ)).ptr());
  const SideKeys& keys = side_keys(is_long);
  for (int i = 0; i < 6; ++i) {
    nb::object value = orv::get_item(row, side_fields()[i]);
    if (i != kAvgPrice) {
      add_to(record.ptr(), keys.keys[i], value.ptr());
      continue;
    }
    // The 0 is a placeholder. It fixes the key's place in the record and marks this side as seen,
    // which `fut_positions` tests before it writes the final average.
    if (PyDict_SetDefault(record.ptr(), keys.keys[i], integer(0).ptr()) == nullptr) orv::throw_error();
    nb::object position = orv::get_item(row, ORV_STR("position"));
    // The running average is kept outside the record, under the record's address, because the
    // total it needs is working state that must not show up in the result.
    averages[record.ptr()][is_long ? 1 : 0].add(value.ptr(), position.ptr());
  }
  // For a new instrument this is the step that keeps the record alive after the function returns;
  // for a known one it stores the same object again.
  orv::check(PyDict_SetItem(records, symbol.ptr(), record.ptr()));
}

// Pitport.positions
nb::object fut_positions(PyObject* self) {
  constexpr const char* kLabel = "账号持仓查询失败";
  nb::object params = orv::steal(PyDict_New());
  return acc::wrapped(kLabel, "positions", params, [&] {
    nb::object merged = orv::steal(PyDict_New());
    // The keys are bare addresses without a reference of their own. They stay valid because
    // `merged` owns the records until the body ends, so no record may be removed or replaced in
    // between.
    std::unordered_map<PyObject*, std::array<Average, 2>> averages;
    each_row(self, "query_position", kLabel, params,
             [&](const nb::object& row) { merge_row(merged.ptr(), averages, row.ptr()); });
    orv::CollectorPause pause;
    nb::object name_dict = orv::global(ORV_STR("NameDict"));
    nb::object out = orv::steal(PyDict_New());
    PyObject *symbol, *record;
    Py_ssize_t pos = 0;
    // `PyDict_Next` gives borrowed references and does not allow the dict being walked to change
    // size. The loop writes to the inner records and to `out`, and leaves `merged` itself alone.
    while (PyDict_Next(merged.ptr(), &pos, &symbol, &record)) {
      std::array<Average, 2>& sides = averages[record];
      for (int side = 0; side < 2; ++side) {
        PyObject* key = side_keys(side == 1).keys[kAvgPrice];
        // Only a side that had a row carries the key, so an instrument held only long does not
        // gain a lone `short_avg_price`.
        if (PyDict_Contains(record, key) == 1) orv::check(PyDict_SetItem(record, key, sides[side].mean.ptr()));
      }
      // The `NameDict` is built after the averages are in place, so it receives the finished
      // numbers and not the placeholders.
      orv::check(PyDict_SetItem(out.ptr(), symbol, orv::call(name_dict.ptr(), record).ptr()));
    }
    acc::log_success("positions", params);
    return out;
  });
}

// ---- fills, orders, transfers, cancellation --------------------------------------------------------

// Pitport.get_tradelogs(self)
nb::object fut_get_tradelogs(Call& c) {
  nb::object params = orv::steal(PyDict_New());
  return streamed(c.self, {"query_trade", "账号成交查询失败", "tradelogs", kFill}, params);
}

// Pitport.get_orders(self, order_id=None)
nb::object fut_get_orders(Call& c) {
  // The parameters stay empty even when an order number is given: all orders are requested and
  // `streamed` picks out the wanted one. A false `order_id`, such as None or an empty text, lists
  // them all.
  nb::object params = orv::steal(PyDict_New());
  return streamed(c.self, {"query_order", "账号委托查询失败", "orders", kOrder}, params,
                  pysem::truthy(c[0]) ? c[0] : nullptr);
}

// Pitport.secondary_orders(self)
nb::object fut_secondary_orders(Call& c) { return orv::call_method(c.self, ORV_STR("get_orders")); }

// "%Y%m%d" of pd.Timestamp(value).
nb::object day_text(PyObject* value) {
  nb::object stamp = orv::call(get(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Timestamp")).ptr(), value);
  return orv::call_method(stamp.ptr(), ORV_STR("strftime"), ORV_STR("%Y%m%d"));
}

// Pitport.get_transfers(self, start_date=None, end_date=None)
nb::object fut_get_transfers(Call& c) {
  nb::dict params;
  // The range is sent only when both ends are given; with just one, neither is sent and the query
  // goes out without dates. The conversion happens outside the wrapped body, so a date that pandas
  // cannot read raises its own error.
  if (pysem::truthy(c[0]) && pysem::truthy(c[1])) {
    params["start_date"] = day_text(c[0]);
    params["end_date"] = day_text(c[1]);
  }
  return streamed(c.self, {"query_transfer_serial", "银证转账查询失败", "transfers", kTransfer}, params);
}

// Pitport.cancel_order(self, order_id)
nb::object fut_cancel_order(Call& c) {
  PyObject* self = c.self;
  constexpr const char* kLabel = "撤单失败";
  nb::dict params;
  params["order_no"] = c.arg(0);
  return acc::wrapped(kLabel, "cancel", params, [&] {
    nb::object answer = single_call(client_of(self).ptr(), "cancel_order", params);
    // A refused cancellation goes through `refuse`, not through `_handle_exception` as a refused
    // order does.
    if (!succeeded(answer.ptr())) refuse(kLabel, answer.ptr());
    nb::object data = orv::get_item(answer.ptr(), ORV_STR("result"));
    nb::object order = orv::get_item(data.ptr(), ORV_STR("order"));
    nb::object number = orv::get_or(order.ptr(), ORV_STR("order_no"), Py_None);
    // When the answer names no order, the number the caller asked for is used in the log line and
    // in the returned record.
    if (!pysem::truthy(number.ptr())) number = orv::borrow(c[0]);
    nb::object line = orv::str_of("Order " + text(number.ptr()) + " 撤单成功, 撤单时间 " + text(now().ptr()));
    orv::call_method(orv::global(ORV_STR("user_log")).ptr(), ORV_STR("info"), line.ptr());
    acc::log_success("cancel", params);
    nb::dict record;
    record["order_id"] = number;
    return orv::call(orv::global(ORV_STR("NameDict")).ptr(), record.ptr());
  });
}

}  // namespace

ORVANA_MODULE(pitport, m) {
  // The functions above fetch these names through `orv::global` at the time they run. A name that
  // is dropped or misspelled here therefore shows up only when the method needing it is called,
  // not when the module is loaded.
  m.attr("datetime") = nb::module_::import_("datetime");
  m.attr("traceback") = nb::module_::import_("traceback");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("Enum") = nb::module_::import_("enum").attr("Enum");
  nb::object logger = nb::module_::import_("orvana.utils.logger");
  m.attr("user_log") = logger.attr("user_log");
  m.attr("system_log") = logger.attr("system_log");
  m.attr("get_user_id") = nb::module_::import_("orvana.mod.quillon.utils.paths").attr("get_user_id");
  nb::object exception = nb::module_::import_("orvana.utils.exception");
  m.attr("TradeException") = exception.attr("TradeException");
  m.attr("OrderException") = exception.attr("OrderException");
  m.attr("get_security_info") =
      nb::module_::import_("orvana.mod.quillon.research.studydesk").attr("get_security_info");
  nb::object dealport = nb::module_::import_("orvana.mod.tradeapi.api.dealport");
  m.attr("TradeAPI") = dealport.attr("TradeAPI");
  m.attr("SideMixin") = dealport.attr("SideMixin");
  m.attr("NameDict") = nb::module_::import_("orvana.mod.tradeapi.sdk.utils").attr("NameDict");
  m.attr("GatewayClient") = nb::module_::import_("orvana.mod.tradeapi.sdk.gatelink").attr("GatewayClient");

  // BUY and SALE have the same values, 1 and 2, that `order_record` and the verbs send as the
  // direction, so the two must be kept in step.
  nb::object side = orv::make_enum(m, m.attr("Enum"), "SIDE",
                                   {{"BUY", integer(1)}, {"SALE", integer(2)}, {"PURCHASE", integer(4)},
                                    {"REDEEM", integer(5)}},
                                   true, m.attr("SideMixin"));
  nb::object none = nb::none();
  // The order of the parameters fixes the indexes used in the functions above: `close_today` must
  // stay fourth for `verb` to find it at `c[3]`, and the constructor reads its options as
  // arguments 3 to 5.
  orv::ClassBuilder(m, "Pitport", {m.attr("TradeAPI")})
      .attr("SIDE", side)
      .method<fut_init>("__init__", {"broker_id", "account_id", "password", orv::arg("encoding") = nb::str("utf-8"),
                                     orv::arg("ignore_order_exception") = Py_False, orv::arg("order_policy") = none})
      .method<fut_handle_exception>("_handle_exception", {"e"})
      .method<fut_connect_rpc>("_connect_rpc", {})
      .method<fut_order>("order", {"symbol", "amount", orv::arg("price") = none, orv::varkw("order_params")})
      .method<fut_buy_open>("buy_open", {"symbol", "amount", orv::arg("price") = none, orv::varkw("order_params")})
      .method<fut_sell_close>("sell_close", {"symbol", "amount", orv::arg("price") = none,
                                             orv::arg("close_today") = Py_False, orv::varkw("order_params")})
      .method<fut_sell_open>("sell_open", {"symbol", "amount", orv::arg("price") = none, orv::varkw("order_params")})
      .method<fut_buy_close>("buy_close", {"symbol", "amount", orv::arg("price") = none,
                                           orv::arg("close_today") = Py_False, orv::varkw("order_params")})
      .property<fut_portfolio>("portfolio")
      .property<fut_positions>("positions")
      .method<fut_get_tradelogs>("get_tradelogs", {})
      .method<fut_secondary_orders>("secondary_orders", {})
      .method<fut_get_transfers>("get_transfers", {orv::arg("start_date") = none, orv::arg("end_date") = none})
      .method<fut_get_orders>("get_orders", {orv::arg("order_id") = none})
      .method<fut_cancel_order>("cancel_order", {"order_id"})
      .finish();

  // A star import brings in the account class alone, not the helper names and modules stored on
  // this module.
  nb::list all;
  all.append("Pitport");
  m.attr("__all__") = all;
}
