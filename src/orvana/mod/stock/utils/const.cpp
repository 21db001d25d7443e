// The stock side's fixed vocabulary: column lists of bar and tick records per
// instrument class and frequency, the close-today variety codes, and POSITION_EFFECT.
#include "orvana_native/native.h"

namespace {

// Every list is a fresh, mutable list of its own.
nb::list fields(std::initializer_list<const char*> names) {
  // Keeps the names in the order given and does not drop repeats, so the order written in a call
  // is the column order an importer sees.
  nb::list out;
  for (const char* n : names) out.append(nb::str(n));
  return out;
}

}  // namespace

ORVANA_MODULE(const, m) {
  nb::object custom_enum = nb::module_::import_("qlcore.const").attr("CustomEnum");
  // Also put on this module, so that the enum base can be imported from here beside the lists.
  m.attr("CustomEnum") = custom_enum;

  // Empty at import, so a membership test against it is false until something is added.
  m.attr("FUTURES_INDEX_SYMBOL") = nb::list();
  // The margin and fee columns occur in this list alone. `factor` and `is_paused`, which the stock
  // and fund lists have, are absent here.
  m.attr("FUTURES_DAILY_FIELDS") =
      fields({"trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover",
              "change", "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle",
              "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee",
              "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin",
              "d3_buy_margin", "d3_sell_margin"});
  // Shares the date, the four prices, volume, turnover and open_interest with the daily list,
  // while out_size, in_size and deal_cnt occur only here.
  m.attr("FUTURES_MINUTE_FIELDS") = fields({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                            "out_size", "in_size", "deal_cnt", "open_interest"});
  // FUND_DAILY_FIELDS has the same columns in the same order except for the last one, `is_st`, so
  // a change to a shared column has to be made in both.
  m.attr("STOCK_DAILY_FIELDS") =
      fields({"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
              "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"});
  // The same ten names as FUND_MINUTE_FIELDS, but a separate list: appending to one leaves the
  // other as it is.
  m.attr("STOCK_MINUTE_FIELDS") = fields({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                          "turnover_rate", "factor", "is_paused"});
  // A tick has the single price `latest` where a bar has open, high, low and close.
  // FUND_TICK_FIELDS repeats these twelve names in the same order.
  m.attr("STOCK_TICK_FIELDS") = fields({"trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate",
                                        "prev_close", "high_limit", "low_limit", "is_paused", "factor",
                                        "turnover_rate"});
  m.attr("FUND_DAILY_FIELDS") =
      fields({"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
              "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover"});
  m.attr("FUND_MINUTE_FIELDS") = fields({"trade_date", "open", "high", "low", "close", "volume", "turnover",
                                         "turnover_rate", "factor", "is_paused"});
  m.attr("FUND_TICK_FIELDS") = fields({"trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate",
                                       "prev_close", "high_limit", "low_limit", "is_paused", "factor",
                                       "turnover_rate"});
  m.attr("CLOSE_TODAY_CODE") = fields({"IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"});
  // The daily and minute repo lists hold the same ten columns in the same order.
  m.attr("REPO_DAILY_FIELDS") = fields({"trade_date", "open", "high", "low", "close", "volume", "quote_rate",
                                        "factor", "prev_close", "turnover"});
  m.attr("REPO_MINUTE_FIELDS") = fields({"trade_date", "open", "high", "low", "close", "volume", "quote_rate",
                                         "factor", "prev_close", "turnover"});
  // The date column is `date` here and `trade_date` in the other column lists, so code that picks
  // it by name has to treat daily option bars apart.
  m.attr("OPTION_DAILY_FIELDS") =
      fields({"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
              "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"});
  // Lacks the settlement prices, `delta` and `implied_volatility` of the daily list; `quote` and
  // `volume_num` occur only here.
  m.attr("OPTION_MINUTE_FIELDS") = fields({"trade_date", "prev_close", "open", "high", "low", "close", "avg_price",
                                           "quote_rate", "quote", "volume", "volume_num", "turnover"});

  // The value of each member is the text of its own name, so a rename has to change both strings
  // of a pair.
  orv::make_enum(m, custom_enum, "POSITION_EFFECT",
                 {{"OPEN", nb::str("OPEN")},
                  {"CLOSE", nb::str("CLOSE")},
                  {"CLOSE_TODAY", nb::str("CLOSE_TODAY")},
                  {"CLOSE_ONLY_TODAY", nb::str("CLOSE_ONLY_TODAY")}});
}
