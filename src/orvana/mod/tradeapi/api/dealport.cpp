// `TradeAPI`: the stock cash account at the local broker terminal. Its code tables (side,
// market and price type), the holder of the process's one terminal client `TraderRPC`,
// and the query rate limit `rate_limit`, which the credit account reuses.
//
// Every query sends one terminal request through the shared client and waits for its
// reply at most `timeout` seconds (6 by default; None waits as long as it takes). A
// query that gets no reply in time fails like any other, with its own label.
#include "accounts/accounts.h"
#include "orvana_native/native.h"

#include <cctype>
#include <mutex>
#include <string_view>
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

// This text goes to the limiter of `secondary_orders` as `raise_message`. It tells the user the
// minimum interval is 3 seconds, so it has to change together with the `period` of 3 passed beside
// it at module set-up.
constexpr const char* kLimitMessage = "该查询函数使用最小间隔为3秒，请稍后重试。";

nb::object get(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
void set_attr(PyObject* obj, PyObject* name, nb::handle value) { orv::check(PyObject_SetAttr(obj, name, value.ptr())); }
nb::object integer(long value) { return pysem::to_int(value); }

// ---- record vocabularies ------------------------------------------------------------------

const acc::Form kPortfolio{
    take("available_cash", "AvailableValue"),
    take("market_value", "MarketValue"),
    take("total_value", "TotalAssets"),
    take("frozen_cash", "FrozenValue"),
};

// `position_records` indexes its result by the output name `symbol`, so the first entry must keep
// that name. `pnl` and `profit_rate` are worked out from several terminal fields by their rules,
// not copied, and only `pnl` names what stands in for absent inputs.
const acc::Form kPosition{
    by("symbol", Rule::Suffix, {"SecurityID"}),
    take("name", "SecurityName"),
    take("amount", "ActualAmt"),
    take("frozen_amount", "FrozenQty"),
    take("available_amount", "AvailableStockBalance"),
    take("market_value", "MarketValue"),
    take("cost_basis", "CostPrice"),
    take("last_price", "MarketPrice"),
    by("pnl", Rule::Pnl, {"NetMoney", "MarketPrice", "CostPrice", "ActualAmt"}, Absent::None),
    by("profit_rate", Rule::ProfitRate, {"MarketPrice", "CostPrice"}),
};

// `datetime` is put together from two terminal fields, the settlement date and the transaction
// time, and is the only entry here with an explicit choice for absent input.
const acc::Form kFill{
    by("symbol", Rule::Suffix, {"SecurityID"}),
    take("name", "SecurityName"),
    take("secondary_order_id", "OrderID"),
    take("amount", "TradeVolume"),
    by("side", Rule::Side, {"Side"}),
    take("trade_price", "AvgPx"),
    by("datetime", Rule::Stamp, {"SettleDate", "TransactTime"}, Absent::Empty),
    take("commission", "Commission"),
};

// An order as the order list shows it, as the terminal pushes it, and as the instruction
// manager lists it.
const acc::Form kListedOrder{
    by("symbol", Rule::Suffix, {"SecurityID"}),
    take("name", "SecurityName"),
    take("secondary_order_id", "OrderID"),
    take("amount", "OrderQty"),
    by("side", Rule::Side, {"Side"}),
    take("price", "OrderPrice"),
    take("price_type", "OrderTypeMsg"),
    by("datetime", Rule::Stamp, {"OrderDate", "OrderTime"}, Absent::Empty),
    take_or("status", "OrderStatusMsg", Absent::None),
    take("trade_amount", "TradeVolume"),
    take("trade_price", "AvgPx"),
};

// Close to `kListedOrder` but not interchangeable with it: the price type comes from `OrderType`
// instead of `OrderTypeMsg`, the time from `OrderEntryTime` instead of `OrderTime`, and `datetime`
// carries no `Absent::Empty`. A field added to one form usually needs a look at the other.
const acc::Form kPushedOrder{
    by("symbol", Rule::Suffix, {"SecurityID"}),
    take("name", "SecurityName"),
    take("secondary_order_id", "OrderID"),
    take("amount", "OrderQty"),
    by("side", Rule::Side, {"Side"}),
    take("price", "OrderPrice"),
    take("price_type", "OrderType"),
    by("datetime", Rule::Stamp, {"OrderDate", "OrderEntryTime"}),
    take_or("status", "OrderStatusMsg", Absent::None),
    take("trade_amount", "TradeVolume"),
    take("trade_price", "AvgPx"),
};

// The instruction manager spells its fields in lower case and gives the price type as a code, so
// `price_type` goes through a rule here while both other order forms take it as it comes. This
// form alone yields `order_id` next to `secondary_order_id`.
const acc::Form kInstruction{
    by("symbol", Rule::Suffix, {"security"}),
    take("order_id", "instructionid"),
    take("secondary_order_id", "orderid"),
    take("amount", "qty"),
    by("side", Rule::Side, {"side"}),
    take("price", "price"),
    by("price_type", Rule::PriceType, {"pricetype"}),
    by("datetime", Rule::Stamp, {"date", "time"}),
    take_or("status", "statusmsg", Absent::None),
    take("cancel_amount", "qtycancel"),
    take("trade_amount", "qtytrade"),
    take("trade_price", "avgpx"),
    take_or("message", "msg", Absent::None),
};

// ---- code tables ------------------------------------------------------------------------------

// SideMixin.revert(cls, num): the name of the member whose value is num, else num.
nb::object side_revert(Call& c) {
  // Calling an enum class with a value looks the member up, so with `SIDE` as the class 7 gives
  // the member `STOCK_SALE` and then its name. 2 is no member's value, the call raises ValueError,
  // and 2 itself is returned.
  PyObject* member = PyObject_CallOneArg(c.self, c[0]);
  if (!member) {
    // Only ValueError means "no such member". Anything else is a real failure and is passed on
    // with the Python error still set.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) orv::throw_error();
    PyErr_Clear();
    return orv::borrow(c[0]);
  }
  // `held` owns the new reference from the call, which keeps `member` valid while its name is
  // read.
  nb::object held = orv::steal(member);
  return get(member, ORV_STR("name"));
}

// A pattern of the form "^(p|q|...)\d+$" whose alternatives are letters and digits, as
// the market tables write them, is matched here exactly as the regular expression
// matches: the text begins with one of the alternatives, goes on with one or more
// decimal digits and ends there or with one newline. Other patterns go to re.match.
struct PrefixPattern {
  // False sends the pattern to `re.match`. `prefixes` may be partly filled even then, so it has a
  // meaning only while this is true.
  bool parsed = false;
  std::vector<std::string> prefixes;
};

// The reading of `pattern`, made once per pattern object (which is kept alive for it).
const PrefixPattern& prefix_pattern(PyObject* pattern) {
  // The map is keyed by object address, so two equal strings in different objects get separate
  // entries. Entries are not removed, and references into an unordered_map survive a rehash, so
  // the returned reference stays good after later insertions. There is no lock here: callers must
  // hold the GIL.
  static std::unordered_map<PyObject*, PrefixPattern> known;
  auto found = known.find(pattern);
  if (found != known.end()) return found->second;
  PrefixPattern reading;
  Py_ssize_t size = 0;
  // A pattern that is not an exact str, or that has no UTF-8 form (a lone surrogate, say), leaves
  // `text` null. The error is cleared and the empty view below fails the shape test, so the
  // pattern is recorded as not parsed instead of failing the search.
  const char* text = PyUnicode_CheckExact(pattern) ? PyUnicode_AsUTF8AndSize(pattern, &size) : nullptr;
  if (!text) PyErr_Clear();
  std::string_view whole = text ? std::string_view(text, static_cast<size_t>(size)) : std::string_view();
  constexpr std::string_view head = "^(", tail = ")\\d+$";
  // The strict comparison asks for at least one character between head (2 characters) and tail
  // (5). It also keeps the two from overlapping and the subtraction for `body` from wrapping below
  // zero.
  if (whole.size() > head.size() + tail.size() && whole.substr(0, head.size()) == head &&
      whole.substr(whole.size() - tail.size()) == tail) {
    std::string_view body = whole.substr(head.size(), whole.size() - head.size() - tail.size());
    reading.parsed = true;
    size_t start = 0;
    // The loop runs one step past the end so that the last alternative is closed in the same way
    // as one followed by `|`. For "00|12|30" the closings come at i = 2, 5 and 8, giving "00",
    // "12" and "30".
    for (size_t i = 0; i <= body.size(); ++i) {
      if (i < body.size() && body[i] != '|') {
        // Any other character could have a special meaning in a regular expression, so the whole
        // pattern is left to `re`. The cast is needed because `isalnum` is undefined for negative
        // char values.
        if (!std::isalnum(static_cast<unsigned char>(body[i]))) reading.parsed = false;
        continue;
      }
      // An empty alternative, as in "00||12", is not read here either.
      if (i == start) reading.parsed = false;
      reading.prefixes.emplace_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // The reference is kept for good. If the pattern were freed, a new string could get the same
  // address and be answered with the reading of the old one.
  Py_INCREF(pattern);
  return known.emplace(pattern, std::move(reading)).first->second;
}

// Needs a reading with `parsed` true and a str `symbol`. Alternatives are tried in turn, each from
// the start of the text, so a failure after a shorter prefix does not rule out a longer one.
bool prefix_match(const PrefixPattern& pattern, PyObject* symbol) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(symbol);
  int kind = PyUnicode_KIND(symbol);
  const void* data = PyUnicode_DATA(symbol);
  // In a regular expression `$` also matches just before a final newline, so one newline, and no
  // more than one, is left out of the length.
  if (length > 0 && PyUnicode_READ(kind, data, length - 1) == '\n') --length;
  for (const std::string& prefix : pattern.prefixes) {
    Py_ssize_t n = static_cast<Py_ssize_t>(prefix.size());
    // At least one digit must follow the prefix, so "60" alone does not match the prefix "60". The
    // test also keeps the prefix comparison inside the text.
    if (length <= n) continue;
    // One index serves both scans: it stops at the end of the prefix, and the digit scan goes on
    // from there.
    Py_ssize_t i = 0;
    while (i < n && PyUnicode_READ(kind, data, i) == static_cast<Py_UCS4>(prefix[i])) ++i;
    if (i < n) continue;
    while (i < length && Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i))) ++i;
    // The digits must reach the end. With prefix "60", "600519" stops at 6 of 6 and matches, while
    // "600519.SH" stops at 6 of 9 and does not. The decimal test takes in Unicode digits, as `\d`
    // does for str patterns.
    if (i == length) return true;
  }
  return false;
}

// The result of the first row of the class's table `table` whose pattern matches symbol.
nb::object search(PyObject* cls, PyObject* table_name, PyObject* symbol) {
  // The table is read from the class on each call, so a subclass or a later assignment can replace
  // it. The quick way below needs an exact dict and a str symbol; other input takes the general
  // way and raises whatever `re.match` raises.
  nb::object table = get(cls, table_name);
  if (PyDict_CheckExact(table.ptr()) && PyUnicode_Check(symbol)) {
    // While every pattern is one read here no other code runs, so the rows are read in place.
    PyObject *pattern, *result;
    Py_ssize_t pos = 0;
    // The first pattern that is not parsed ends the quick way, and the general loop starts again
    // from the first row. That cannot change the answer, since the rows already passed did not
    // match. `re_revert` as built here is read entirely in place; `re_convert` falls through at
    // its first row.
    bool all_read = true;
    while (all_read && PyDict_Next(table.ptr(), &pos, &pattern, &result)) {
      const PrefixPattern& reading = prefix_pattern(pattern);
      if (!reading.parsed) all_read = false;
      else if (prefix_match(reading, symbol)) return orv::borrow(result);
    }
    // Every row was tried without a match, so there is no need to ask `re`.
    if (all_read) return nb::none();
  }
  nb::object match = get(orv::global(ORV_STR("re")).ptr(), ORV_STR("match"));
  nb::object rows = orv::call_method(table.ptr(), ORV_STR("items"));
  nb::object walk = orv::steal(PyObject_GetIter(rows.ptr()));
  // PyIter_Next returns null both at the end and on an error, which is why the error indicator is
  // checked after the loop.
  while (PyObject* row = PyIter_Next(walk.ptr())) {
    nb::object pair = pysem::unpack(orv::steal(row).ptr(), 2);
    PyObject* pattern = PyTuple_GET_ITEM(pair.ptr(), 0);
    if (pysem::truthy(orv::call(match.ptr(), pattern, symbol).ptr()))
      return orv::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
  }
  if (PyErr_Occurred()) orv::throw_error();
  return nb::none();
}

// MARKET.convert(cls, symbol), MARKET.revert(cls, symbol)
nb::object market_convert(Call& c) { return search(c.self, ORV_STR("re_convert"), c[0]); }
// Takes a bare code: "600519" fails the first row, matches "60" in the second and gives "SH". A
// code that fits no row gives None.
nb::object market_revert(Call& c) { return search(c.self, ORV_STR("re_revert"), c[0]); }

// PRICETYPE.revert(cls, num)
nb::object price_type_revert(Call& c) { return orv::get_or(get(c.self, ORV_STR("price_revert")).ptr(), c[0], Py_None); }

// Needs `Enum` and `SideMixin` as module globals already, so the module body has to define
// `SideMixin` before calling this.
nb::object stock_sides() {
  nb::dict members;
  const std::pair<const char*, long> sides[] = {
      {"BUY", 0},          {"SALE", 1},          {"PURCHASE", 4},     {"REDEEM", 5},
      {"FINANCE_BUY", 6},  {"STOCK_SALE", 7},    {"SALE_REPAY", 8},   {"BUY_REPAY", 9},
      {"DIRECT_REPAY", 10}, {"STOCK_REPAY", 11}, {"STOCK_REPAY_TRANSFER", 14}, {"STOCK_LEFT_TRANSFER", 15},
      {"IPO", 16}};
  std::vector<std::pair<const char*, nb::object>> out;
  for (const auto& [name, value] : sides) out.emplace_back(name, integer(value));
  return orv::make_enum(orv::this_module(), orv::global("Enum"), "SIDE", out, true, orv::global("SideMixin"));
}

// Maps a suffixed symbol to a market number. An `.OF` symbol is told apart by its first digit: one
// starting with 1 gets the same number as `.SZ`, one starting with 5 the same as `.SH`, and any
// other `.OF` symbol matches no row and gives None.
nb::dict market_convert_table() {
  nb::dict table;
  table["^(.+)\\.SZ$"] = integer(1);
  table["^(.+)\\.SH$"] = integer(2);
  table["^(1.+)\\.OF$"] = integer(1);
  table["^(5.+)\\.OF$"] = integer(2);
  table["^(.+)\\.BJ$"] = integer(3);
  return table;
}

// Keep new rows in the form "^(p|q)\d+$" where possible, since one row of another form sends the
// rest of the search through `re`. No prefix here begins a prefix of another row, so the order of
// the rows does not affect the result; an overlapping prefix would make it matter.
nb::dict market_revert_table() {
  nb::dict table;
  table["^(00|12|30|15|16|17|18)\\d+$"] = "SZ";
  table["^(11|60|688|689|5)\\d+$"] = "SH";
  table["^(4|8|9)\\d+$"] = "BJ";
  return table;
}

// ---- the terminal client holder -------------------------------------------------------------

// Two first account objects made at once on two threads still end with one client.
std::mutex g_first_client;

// TraderRPC.__new__(cls): the process's one PivoraClient, made on first use.
nb::object trader_new(Call& c) {
  // `__new__` is registered as a static method, so the class arrives as the first argument and not
  // as `c.self`. What is returned is the client itself, not an instance of the class.
  PyObject* cls = c[0];
  nb::object client = get(cls, ORV_STR("_instance"));
  if (!client.is_none()) return client;
  {
    // The GIL is given up while waiting for the mutex. The thread that holds the mutex is running
    // the client's constructor and needs the GIL to finish, so waiting with the GIL held would
    // deadlock both.
    nb::gil_scoped_release unlocked;
    g_first_client.lock();
  }
  // The mutex was locked in the block above. The guard only takes over the unlocking, which then
  // also happens if the constructor throws.
  std::lock_guard<std::mutex> held(g_first_client, std::adopt_lock);
  // Another thread may have made the client while this one waited, so the attribute is read again
  // under the mutex.
  client = get(cls, ORV_STR("_instance"));
  if (!client.is_none()) return client;
  client = orv::call(orv::global(ORV_STR("PivoraClient")).ptr());
  // Stored only after the constructor has succeeded. A failed first attempt leaves `_instance` as
  // None and the next call tries again.
  set_attr(cls, ORV_STR("_instance"), client);
  return client;
}

// ---- the query rate limit -------------------------------------------------------------------

// kwargs.pop(key, default)
nb::object pop(PyObject* kwargs, PyObject* key, PyObject* fallback) {
  return orv::call_method(kwargs, ORV_STR("pop"), key, fallback);
}

// The wrapper of a limited method: state (f, limiter).
PyObject* limited_call(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return orv::guarded([&]() -> nb::object {
    PyObject* f = orv::fn_state(fn, 0);
    PyObject* limiter = orv::fn_state(fn, 1);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    nb::object positional = orv::steal(PyTuple_New(nargs));
    // PyTuple_SET_ITEM takes over a reference, while `args` only lends its own, so each argument
    // needs a new one.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
    nb::object keywords = orv::steal(PyDict_New());
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // In a vectorcall the keyword values follow the positional ones, so with 2 positional
    // arguments keyword 0 is at args[2].
    for (Py_ssize_t i = 0; i < nkw; ++i)
      orv::check(PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
    // Both switches are popped so that the wrapped method does not receive them. The limiter is
    // shared by all callers of the decorated method, and its setting is written on each call,
    // default included, so a False passed once does not stay in force. A caller on another thread
    // can still see the latest value written.
    nb::object raise_on_limit = pop(keywords.ptr(), ORV_STR("raise_on_limit"), Py_True);
    set_attr(limiter, ORV_STR("raise_on_limit"), raise_on_limit);
    nb::object sleep_on_limit = pop(keywords.ptr(), ORV_STR("sleep_on_limit"), Py_False);
    // The limited function is built anew for each call and then dropped, so whatever must last
    // from one call to the next has to live in `limiter`.
    nb::object limited = orv::call(limiter, f);
    if (pysem::truthy(sleep_on_limit.ptr()))
      limited = orv::call(orv::global(ORV_STR("sleep_and_retry")).ptr(), limited.ptr());
    return orv::steal(PyObject_Call(limited.ptr(), positional.ptr(), keywords.ptr()));
  });
}

// decorator(f): state (calls, period, raise_message)
nb::object limit_decorator(Call& c) {
  // The tuple has the order in which `rate_limit` packed it: calls, period, raise_message.
  PyObject* settings = reinterpret_cast<orv::NativeFunction*>(c.fn)->state;
  nb::object limits = orv::global(ORV_STR("limits"));
  // Made once, when a function is decorated, not per call. Two functions decorated through the
  // same decorator get a limiter each.
  nb::object limiter = limits(nb::arg("calls") = orv::borrow(PyTuple_GET_ITEM(settings, 0)),
                              nb::arg("period") = orv::borrow(PyTuple_GET_ITEM(settings, 1)),
                              nb::arg("raise_message") = orv::borrow(PyTuple_GET_ITEM(settings, 2)));
  // The state order (function, limiter) must agree with the indexes 0 and 1 that `limited_call`
  // reads.
  nb::object wrapper = orv::make_raw_function("wrapper", "rate_limit.<locals>.decorator.<locals>.wrapper",
                                              limited_call, nb::make_tuple(c.arg(0), limiter));
  return orv::global(ORV_STR("wraps"))(c.arg(0))(wrapper);
}

// rate_limit(calls=1, period=3, raise_message=None)
nb::object rate_limit(Call& c) {
  return orv::make_function("decorator", "rate_limit.<locals>.decorator", {"f"}, limit_decorator, false, nullptr,
                            nb::make_tuple(c.arg(0), c.arg(1), c.arg(2)));
}

// ---- TradeAPI: the account object ---------------------------------------------------------------

// TradeAPI.__init__(self, account_id)
nb::object api_init(Call& c) {
  // No request is sent here. The token starts as None and is fetched when first needed.
  // `_trade_type` is the string "0" and is compared by Python equality with the terminal's
  // `TradeType`, so an integer 0 there would not match.
  set_attr(c.self, ORV_STR("account_id"), c.arg(0));
  set_attr(c.self, ORV_STR("_trader_rpc"), orv::call(orv::global(ORV_STR("TraderRPC")).ptr()));
  set_attr(c.self, ORV_STR("timeout"), integer(6));
  set_attr(c.self, ORV_STR("_trade_type"), orv::str_of("0"));
  set_attr(c.self, ORV_STR("_account_token"), nb::none());
  return nb::none();
}

// An exchange outside the query failure wrapping: a reply that does not come in time
// fails as `TradeException("<prefix><text of the time-out><suffix>")`.
nb::object bounded_exchange(PyObject* self, nb::handle request, const char* prefix, const char* suffix) {
  try {
    return acc::exchange(self, request);
  } catch (nb::python_error& error) {
    // Only a time-out is reworded; other Python errors go on unchanged. With the prefix and suffix
    // of the account query, a time-out with text "x" reads "获取账户：失败(x).".
    if (!error.matches(PyExc_TimeoutError)) throw;
    nb::object exc = nb::borrow(error.value());
    acc::raise_trade(prefix + orv::utf8(exc) + suffix, exc);
  }
}

// TradeAPI._get_account_token(self, force=False)
nb::object api_get_account_token(Call& c) {
  PyObject* self = c.self;
  // A true `force` skips the cached token and asks the terminal again. The cache is overwritten
  // only when the account is found, so a failed forced call leaves the earlier token in place.
  if (!pysem::truthy(c[0])) {
    nb::object cached = get(self, ORV_STR("_account_token"));
    if (!cached.is_none()) return cached;
  }
  nb::dict params;
  params["action"] = "getOnlineAccount";
  nb::dict request;
  request["ReqType"] = integer(594177);
  request["params"] = params;
  nb::object reply = bounded_exchange(self, request, "获取账户：失败(", ").");
  // Stands in for a missing `result` or `error`, so a reply without an account list walks an empty
  // list and ends in the failure at the bottom.
  nb::object nothing = orv::steal(PyDict_New());
  nb::object result = orv::get_or(reply.ptr(), ORV_STR("result"), nothing.ptr());
  nb::object none_listed = orv::steal(PyList_New(0));
  nb::object accounts = orv::get_or(result.ptr(), ORV_STR("Accounts"), none_listed.ptr());
  nb::object account_id = get(self, ORV_STR("account_id"));
  nb::object trade_type = get(self, ORV_STR("_trade_type"));
  nb::object walk = orv::steal(PyObject_GetIter(accounts.ptr()));
  while (PyObject* raw = PyIter_Next(walk.ptr())) {
    nb::object entry = orv::steal(raw);
    // Python equality, so an account id given as a number does not match one the terminal sends as
    // text. `TradeType` is read only for entries whose `AccountID` already matched.
    auto equals = [&](PyObject* key, PyObject* expected) {
      nb::object value = orv::get_item(entry.ptr(), key);
      return pysem::truthy(orv::steal(PyObject_RichCompare(value.ptr(), expected, Py_EQ)).ptr());
    };
    if (equals(ORV_STR("AccountID"), account_id.ptr()) && equals(ORV_STR("TradeType"), trade_type.ptr())) {
      nb::object token = orv::get_item(entry.ptr(), ORV_STR("fund_token"));
      set_attr(self, ORV_STR("_account_token"), token);
      return token;
    }
  }
  // Tells a broken iteration from an exhausted one; without it an error would be reported as an
  // unknown account.
  if (PyErr_Occurred()) orv::throw_error();
  nb::object id = orv::get_item(reply.ptr(), ORV_STR("id"));
  nb::object error = orv::get_or(reply.ptr(), ORV_STR("error"), nothing.ptr());
  // The terminal's own message is preferred, and the fixed text is for a reply that has none, as
  // when the list is fine but the account is not in it.
  nb::object message = orv::get_or(error.ptr(), ORV_STR("message"), Py_None);
  acc::raise_trade("获取账户(" + orv::utf8(id) + ")：失败(" + acc::text_or(message.ptr(), "该账户不存在!") + ").");
}

// TradeAPI.__del__(self)
nb::object api_del(Call& c) {
  // The attribute is absent if `__init__` failed before setting it, and that case is ignored. The
  // client itself lives on through `TraderRPC._instance`.
  if (PyObject_DelAttr(c.self, ORV_STR("_trader_rpc")) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) orv::throw_error();
    PyErr_Clear();
  }
  return nb::none();
}

// A single record from the first row only, where the other three builders take all rows under
// `Array`.
nb::object portfolio_record(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).record(kPortfolio, acc::first_row(reply).ptr());
}

// Keyed by the mapped `symbol`, after its rule has been applied, and not by the raw `SecurityID`.
nb::object position_records(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).by_key(kPosition, acc::reply_rows(reply, ORV_STR("Array")).ptr(), ORV_STR("symbol"));
}

nb::object fill_records(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).records(kFill, acc::reply_rows(reply, ORV_STR("Array")).ptr());
}

nb::object listed_order_records(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).records(kListedOrder, acc::reply_rows(reply, ORV_STR("Array")).ptr());
}

// TradeAPI.portfolio, TradeAPI.positions
nb::object api_portfolio(PyObject* self) {
  return acc::stock_query(self, {1201, 500016, "账号资金查询失败", "portfolio"}, portfolio_record);
}
// Like the other stock queries, this hands `stock_query` the request's numbers, the failure label
// and a short name, plus the function that turns the reply into records.
nb::object api_positions(PyObject* self) {
  return acc::stock_query(self, {1202, 500015, "账号持仓查询失败", "positions"}, position_records);
}

// TradeAPI.get_tradelogs(self)
nb::object api_get_tradelogs(Call& c) {
  return acc::stock_query(c.self, {1203, 500014, "账号成交查询失败", "tradelogs"}, fill_records);
}

// TradeAPI.secondary_orders(self), behind its rate limit
nb::object api_secondary_orders(Call& c) {
  // Runs only once `limited_call` has let the call through. `raise_on_limit` and `sleep_on_limit`
  // are taken off there, which is why this method declares no parameters.
  return acc::stock_query(c.self, {1204, 500013, "账号委托查询失败", "orders"}, listed_order_records);
}

// TradeAPI._trans_inst(self, item), TradeAPI._trans_order(self, item)
nb::object api_trans_inst(Call& c) { return acc::Mapper(c.self).record(kInstruction, c[0]); }
nb::object api_trans_order(Call& c) { return acc::Mapper(c.self).record(kPushedOrder, c[0]); }

// A time of the instruction query's range: "%Y-%m-%d %H:%M:%S" of pd.Timestamp(value).
nb::object range_text(PyObject* value) {
  // Accepts whatever pd.Timestamp does; a bare date comes out with 00:00:00. A value it cannot
  // read raises here, before any request is sent.
  nb::object stamp = orv::call(get(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Timestamp")).ptr(), value);
  return orv::call_method(stamp.ptr(), ORV_STR("strftime"), ORV_STR("%Y-%m-%d %H:%M:%S"));
}

// TradeAPI.get_orders(self, order_id=None, start_time=None, end_time=None)
nb::object api_get_orders(Call& c) {
  PyObject* self = c.self;
  constexpr const char* kLabel = "委托查询失败";
  // Fetched outside the wrapped part, so a failure to find the account keeps its own message
  // instead of the label of this query. The same token later filters the rows.
  nb::object token = acc::account_token(self);
  nb::dict params;
  params["action"] = "query";
  params["instructionid"] = c.arg(0);
  params["fund_token"] = token;
  params["type"] = integer(1);
  // The range is sent only when both ends are given; with just one, the query goes out without
  // dates.
  if (pysem::truthy(c[1]) && pysem::truthy(c[2])) {
    params["startdate"] = range_text(c[1]);
    params["enddate"] = range_text(c[2]);
  }
  nb::dict envelope;
  envelope["ReqType"] = integer(151553);
  envelope["method"] = "new_instmanage";
  envelope["params"] = params;
  nb::object shown = acc::logged_request(envelope);
  return acc::wrapped(kLabel, "get_orders", shown, [&] {
    nb::object reply = acc::exchange(self, envelope);
    // A missing or empty `result` counts as a refusal, reported with the terminal's `msg` or,
    // lacking that, the fixed text.
    if (!pysem::truthy(orv::get_or(reply.ptr(), ORV_STR("result"), Py_None).ptr())) {
      nb::object msg = orv::get_or(reply.ptr(), ORV_STR("msg"), Py_None);
      acc::raise_trade(std::string(kLabel) + ": " + acc::text_or(msg.ptr(), "参数输入有误"));
    }
    acc::log_success("get_orders", shown);
    nb::object rows = acc::reply_rows(reply.ptr(), ORV_STR("orders"));
    orv::CollectorPause pause;
    acc::Mapper mapper(self);
    // Decided once before the loop. When `_trans_inst` is not overridden, the rows go straight
    // through one shared mapper; otherwise the override is called for each row.
    bool own = orv::is_own<api_trans_inst>(self, ORV_STR("_trans_inst"));
    nb::object out = orv::steal(PyList_New(0));
    nb::object walk = orv::steal(PyObject_GetIter(rows.ptr()));
    while (PyObject* raw = PyIter_Next(walk.ptr())) {
      nb::object row = orv::steal(raw);
      nb::object owner = orv::get_item(row.ptr(), ORV_STR("fund_token"));
      // Rows belonging to another account's token are left out. A row without `fund_token` raises
      // instead of being skipped.
      if (pysem::truthy(orv::steal(PyObject_RichCompare(owner.ptr(), token.ptr(), Py_NE)).ptr())) continue;
      nb::object record = own ? mapper.record(kInstruction, row.ptr())
                              : orv::call_method(self, ORV_STR("_trans_inst"), row.ptr());
      orv::check(PyList_Append(out.ptr(), record.ptr()));
    }
    if (PyErr_Occurred()) orv::throw_error();
    return out;
  });
}

// _handler(m, d): state (account object, orderpush). It runs on the client's callback
// thread; while `orderpush` runs it holds its references by hand, so that the unwinding
// with which the interpreter ends a daemon thread at exit releases nothing.
PyObject* push_handler(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  // Checked by hand because this entry receives raw vectorcall arguments. Only the second one, the
  // message, is used below.
  if (PyVectorcall_NARGS(nargsf) != 2 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "_handler() takes 2 positional arguments");
    return nullptr;
  }
  PyObject* self = orv::fn_state(fn, 0);
  PyObject* orderpush = orv::fn_state(fn, 1);
  PyObject* record = orv::guarded([&] {
    nb::object params = orv::get_item(args[1], ORV_STR("params"));
    return orv::call_own<api_trans_order>(self, ORV_STR("_trans_order"), params.ptr());
  });
  if (!record) return nullptr;
  // Gives -1 when the truth test itself raises. Neither branch then runs, and `result` stays null
  // with the error set, as a failed call must return.
  int wanted = PyObject_IsTrue(orderpush);
  PyObject* result = nullptr;
  // The same outcome as Python's `orderpush and orderpush(record)`: with None registered, the
  // handler returns None and the record is dropped.
  if (wanted > 0) result = PyObject_CallOneArg(orderpush, record);
  else if (wanted == 0) result = Py_NewRef(orderpush);
  Py_DECREF(record);
  return result;
}

// TradeAPI.register_push(self, orderpush=None)
nb::object api_register_push(Call& c) {
  PyObject* self = c.self;
  constexpr const char* kLabel = "委托推送注册失败";
  nb::dict params;
  params["action"] = "subscribe";
  params["Subkey"] = "entrustret";
  params["fund_token"] = acc::account_token(self);
  nb::dict request;
  request["ReqType"] = integer(1601);
  request["params"] = params;
  nb::object reply = bounded_exchange(self, request, "委托推送注册失败: ", "");
  nb::object error = orv::get_or(reply.ptr(), ORV_STR("error"), Py_None);
  // A refused subscription raises here, before the callback is registered, so it leaves no handler
  // behind on the client.
  if (pysem::truthy(error.ptr())) {
    nb::object id = orv::get_item(reply.ptr(), ORV_STR("id"));
    nb::object message = orv::get_or(error.ptr(), ORV_STR("message"), Py_None);
    acc::raise_trade(std::string(kLabel) + "(" + orv::utf8(id) + "): " + acc::text_or(message.ptr(), "参数输入有误"));
  }
  // The state tuple owns a reference to the account object, so the object, and `orderpush` with
  // it, stays alive for as long as the client keeps the handler.
  nb::object handler = orv::make_raw_function("_handler", "TradeAPI.register_push.<locals>._handler", push_handler,
                                              nb::make_tuple(orv::borrow(self), c.arg(0)));
  orv::call_method(get(self, ORV_STR("_trader_rpc")).ptr(), ORV_STR("register_callback"), handler.ptr());
  return nb::none();
}

}  // namespace

// The attributes set first are the module globals that the functions above look up by name when
// they run, such as `re`, `pd`, `limits` and `PivoraClient`. A renamed or dropped one shows up
// only when the function that needs it is called.
ORVANA_MODULE(dealport, m) {
  m.attr("re") = nb::module_::import_("re");
  m.attr("traceback") = nb::module_::import_("traceback");
  m.attr("pd") = nb::module_::import_("pandas");
  m.attr("Enum") = nb::module_::import_("enum").attr("Enum");
  m.attr("system_log") = nb::module_::import_("orvana.utils.logger").attr("system_log");
  m.attr("TradeException") = nb::module_::import_("orvana.utils.exception").attr("TradeException");
  m.attr("NameDict") = nb::module_::import_("orvana.mod.tradeapi.sdk.utils").attr("NameDict");
  m.attr("PivoraClient") = nb::module_::import_("orvana.mod.tradeapi.sdk.tethercall").attr("PivoraClient");
  nb::object ratelimit = nb::module_::import_("orvana.mod.quillon.utils.ratelimit");
  m.attr("limits") = ratelimit.attr("limits");
  m.attr("wraps") = ratelimit.attr("wraps");
  m.attr("sleep_and_retry") = ratelimit.attr("sleep_and_retry");

  // Must come before `stock_sides()`, which reads `SideMixin` from the module.
  orv::ClassBuilder(m, "SideMixin").classmethod<side_revert>("revert", {"num"}).finish();
  nb::object side = stock_sides();
  nb::object market = orv::ClassBuilder(m, "MARKET")
                          .attr("re_convert", market_convert_table())
                          .attr("re_revert", market_revert_table())
                          .classmethod<market_convert>("convert", {"symbol"})
                          .classmethod<market_revert>("revert", {"symbol"})
                          .finish();
  // Only 0 and 3 have labels; `PRICETYPE.revert` gives None for any other number.
  nb::dict price_labels;
  price_labels[integer(0)] = "限价单";
  price_labels[integer(3)] = "市价单";
  nb::object price_type = orv::ClassBuilder(m, "PRICETYPE")
                              .attr("price_revert", price_labels)
                              .classmethod<price_type_revert>("revert", {"num"})
                              .finish();
  // `_instance` has to exist as None from the start, because `trader_new` reads it without a
  // default.
  orv::ClassBuilder(m, "TraderRPC").attr("_instance", nb::none()).staticmethod<trader_new>("__new__", {"cls"}).finish();
  nb::object limit = orv::def_function<rate_limit>(
      m, "rate_limit",
      {orv::arg("calls") = integer(1), orv::arg("period") = integer(3), orv::arg("raise_message") = nb::none()});

  // One call per 3 seconds, matching the text of `kLimitMessage`. The decorator is made once here,
  // and its limiter belongs to the class's method, so all account objects go through the same one.
  nb::object order_list_limit =
      limit(nb::arg("calls") = 1, nb::arg("period") = 3, nb::arg("raise_message") = kLimitMessage);
  orv::ClassBuilder(m, "TradeAPI")
      .attr("SIDE", side)
      .attr("MARKET", market)
      .attr("PRICETYPE", price_type)
      .method<api_init>("__init__", {"account_id"})
      .method<api_get_account_token>("_get_account_token", {orv::arg("force") = Py_False})
      .method<api_del>("__del__", {})
      .property<api_portfolio>("portfolio")
      .property<api_positions>("positions")
      .method<api_get_tradelogs>("get_tradelogs", {})
      .decorated("secondary_orders", {}, api_secondary_orders, order_list_limit)
      .method<api_trans_inst>("_trans_inst", {"item"})
      .method<api_get_orders>("get_orders", {orv::arg("order_id") = nb::none(), orv::arg("start_time") = nb::none(),
                                             orv::arg("end_time") = nb::none()})
      .method<api_trans_order>("_trans_order", {"item"})
      .method<api_register_push>("register_push", {orv::arg("orderpush") = nb::none()})
      .finish();

  // A star import brings in `TradeAPI` alone; `rate_limit` and the other names have to be imported
  // explicitly.
  nb::list all;
  all.append("TradeAPI");
  m.attr("__all__") = all;
}
