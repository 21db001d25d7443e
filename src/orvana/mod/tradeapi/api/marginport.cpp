// `Marginport`: a credit (margin-trading) account at the local broker terminal, a
// `TradeAPI` with the credit account's request numbers, broker keys and market codes.
// Its order list query has a rate limit of its own, shared by every credit account
// object and apart from the stock account's.
#include "accounts/accounts.h"
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace acc = tradeapi::accounts;
using acc::Absent;
using acc::by;
using acc::Rule;
using acc::take;
using acc::take_or;

// The wording names a 3 second interval, so it has to be changed together with the `period` given
// to `rate_limit` at the bottom of the module.
constexpr const char* kLimitMessage = "该查询函数使用最小间隔为3秒，请稍后重试。";

// ---- record vocabularies ------------------------------------------------------------------

const acc::Form kPortfolio{
    take("available_cash", "EnableBalance"),
    take_or("market_value", "MarketValue", Absent::Zero),
    take("total_value", "FundAsset"),
    take_or("frozen_cash", "FrozenBalance", Absent::Zero),
    take_or("finance_debt", "FinCompactalance", Absent::Zero),
    take_or("stock_debt", "SloCompactBalance", Absent::Zero),
    take_or("total_debt", "TotalDebit", Absent::Zero),
    take_or("net_assets", "WT_ZJ_JZC", Absent::Zero),
    take_or("finance_available", "FinEnableQuota", Absent::Zero),
    take_or("available_margin", "AvailableMargin", Absent::Zero),
};

// `pnl` draws on four broker fields and falls back to None, while `profit_rate` needs just the
// last and average price and states no fallback.
const acc::Form kPosition{
    by("symbol", Rule::Suffix, {"SecurityID"}),
    take("name", "Symbol"),
    take("amount", "ActualAmt"),
    take("frozen_amount", "FrozenAmt"),
    take("available_amount", "AvailableAmt"),
    take("market_value", "OutMainCntryUIndex"),
    take("cost_basis", "AvgPx"),
    take("last_price", "LastPx"),
    by("pnl", Rule::Pnl, {"NetMoney", "LastPx", "AvgPx", "ActualAmt"}, Absent::None),
    by("profit_rate", Rule::ProfitRate, {"LastPx", "AvgPx"}),
};

// The time stamp joins two broker fields, and the date half differs by record: fills take
// `SettleDate`, orders take `TradeDate`.
const acc::Form kFill{
    by("symbol", Rule::Suffix, {"SecurityID"}),
    take("name", "Symbol"),
    take("secondary_order_id", "OrderID"),
    take("amount", "TradeVolume"),
    by("side", Rule::Side, {"Side"}),
    take("trade_price", "AvgPx"),
    by("datetime", Rule::Stamp, {"SettleDate", "TransactTime"}, Absent::Empty),
};

// `amount` is the quantity ordered and `trade_amount` the quantity filled. The broker key
// `TradeVolume` therefore feeds `trade_amount` here but `amount` in a fill.
const acc::Form kOrder{
    by("symbol", Rule::Suffix, {"SecurityID"}),
    take("name", "Symbol"),
    take("secondary_order_id", "OrderID"),
    take("amount", "OrderQty"),
    by("side", Rule::Side, {"Side"}),
    take("price", "Price"),
    take_or("price_type", "OrderTypeMsg", Absent::None),
    by("datetime", Rule::Stamp, {"TradeDate", "OrderEntryTime"}, Absent::Empty),
    take_or("status", "OrderStatusMsg", Absent::None),
    take("trade_amount", "TradeVolume"),
    take("trade_price", "AvgPx"),
};

// No field here has a fallback rule, in contrast to the optional fields of the forms above.
const acc::Form kMarginable{
    by("symbol", Rule::Suffix, {"SecurityID"}),
    take("name", "Symbol"),
    take("market", "MarketName"),
};

// An account has one set of funds, so just the first row of the reply is mapped. The other
// converters read the rows under the reply's "Array" key.
nb::object portfolio_record(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).record(kPortfolio, acc::first_row(reply).ptr());
}

// Positions are keyed by the mapped `symbol`, that is after the suffix rule has run, not by the
// broker's raw `SecurityID`.
nb::object position_records(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).by_key(kPosition, acc::reply_rows(reply, ORV_STR("Array")).ptr(), ORV_STR("symbol"));
}

nb::object fill_records(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).records(kFill, acc::reply_rows(reply, ORV_STR("Array")).ptr());
}

nb::object order_records(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).records(kOrder, acc::reply_rows(reply, ORV_STR("Array")).ptr());
}

nb::object marginable_records(PyObject* self, PyObject* reply) {
  return acc::Mapper(self).records(kMarginable, acc::reply_rows(reply, ORV_STR("Array")).ptr());
}

// Marginport.__init__(self, account_id)
nb::object margin_init(Call& c) {
  // The base `__init__` is looked up past this class and called with `self` passed explicitly, as
  // `super().__init__(account_id)` would do.
  PyObject* base_init = orv::super_lookup(c.cls, c.self, ORV_STR("__init__"));
  orv::call(base_init, c.self, c[0]);
  // This is set after the base constructor has run, so that nothing assigned there can replace it.
  // The value is the string "2", not a number.
  orv::check(PyObject_SetAttr(c.self, ORV_STR("_trade_type"), orv::str_of("2").ptr()));
  return nb::none();
}

// Marginport.portfolio, Marginport.positions
nb::object margin_portfolio(PyObject* self) {
  // The braces hold the two request numbers, the message for a failed query and the event name;
  // the last argument turns the raw reply into the records handed back. The queries below follow
  // the same pattern.
  return acc::stock_query(self, {1205, 501001, "账号资金查询失败", "portfolio"}, portfolio_record);
}
nb::object margin_positions(PyObject* self) {
  return acc::stock_query(self, {1206, 501002, "账号持仓查询失败", "positions"}, position_records);
}

// Marginport.get_tradelogs(self), .secondary_orders(self), .get_stocks(self)
nb::object margin_get_tradelogs(Call& c) {
  return acc::stock_query(c.self, {1208, 501004, "账号成交查询失败", "tradelogs"}, fill_records);
}
// This function has no throttle of its own. The limit is put around it where the class is built,
// so a direct call from C++ would bypass it.
nb::object margin_secondary_orders(Call& c) {
  return acc::stock_query(c.self, {1204, 500013, "账号委托查询失败", "orders"}, order_records);
}
nb::object margin_get_stocks(Call& c) {
  return acc::stock_query(c.self, {1435, 501005, "标的查询失败", "stocks"}, marginable_records);
}

}  // namespace

ORVANA_MODULE(marginport, m) {
  m.attr("traceback") = nb::module_::import_("traceback");
  m.attr("pd") = nb::module_::import_("pandas");
  nb::object dealport = nb::module_::import_("orvana.mod.tradeapi.api.dealport");
  for (const char* name : {"TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"})
    m.attr(name) = dealport.attr(name);

  // The patterns map a suffixed symbol to a market code. For example, 000001.SZ gives 81 and
  // 600000.SH gives 82. An .OF symbol is decided by its first digit: 159915.OF gives 81 and
  // 510300.OF gives 82, while one starting with any other digit matches none of the four.
  nb::dict convert;
  convert["^(.+)\\.SZ$"] = nb::int_(81);
  convert["^(.+)\\.SH$"] = nb::int_(82);
  convert["^(1.+)\\.OF$"] = nb::int_(81);
  convert["^(5.+)\\.OF$"] = nb::int_(82);
  // A subclass carries the new table, so the `MARKET` that `TradeAPI` itself uses keeps its own
  // codes.
  nb::object market =
      orv::ClassBuilder(m, "MARKET", {m.attr("TradeAPI").attr("MARKET")}).attr("re_convert", convert).finish();

  // The limiter is made once, when the module is loaded, and wraps the one function stored on the
  // class. Making it per object would give each account a separate allowance. With one call per 3
  // seconds, a second call one second after the first is over the limit, even from another account
  // object.
  nb::object order_list_limit =
      m.attr("rate_limit")(nb::arg("calls") = 1, nb::arg("period") = 3, nb::arg("raise_message") = kLimitMessage);
  // `MARKET` is set on the class so that it hides the inherited one. `secondary_orders` goes
  // through `decorated` instead of `method` because that is where the limiter is applied.
  orv::ClassBuilder(m, "Marginport", {m.attr("TradeAPI")})
      .attr("MARKET", market)
      .method<margin_init>("__init__", {"account_id"})
      .property<margin_portfolio>("portfolio")
      .property<margin_positions>("positions")
      .method<margin_get_tradelogs>("get_tradelogs", {})
      .decorated("secondary_orders", {}, margin_secondary_orders, order_list_limit)
      .method<margin_get_stocks>("get_stocks", {})
      .finish();

  // A star import yields just the account class; `MARKET` and the names taken from `dealport` stay
  // reachable as module attributes.
  nb::list all;
  all.append("Marginport");
  m.attr("__all__") = all;
}
