// The historical data source `Swiftfeed`: shared pieces of its source files.
//
// module.cpp   construction, the store catalogue and the class itself
// routing.cpp  instrument classification, store and loader choice, bars and history
// calendar.cpp the trading calendar and a trading date's minutes
// instruments.cpp the instrument table and futures information
// dayfacts.cpp dividends, splits, suspension and day prices
// ticks.cpp    ticks and the extra datasets
#pragma once

#include "orvana_native/native.h"
#include "orvana_native/times.h"

namespace swiftfeed {

using orv::Call;
namespace times = orv::times;

// ---- names the module imports, looked up at call time ------------------------------------
inline nb::object pd() { return orv::global(ORV_STR("pd")); }
inline nb::object np() { return orv::global(ORV_STR("np")); }
nb::object timestamp_class();  // pd.Timestamp

// self.<name>, raising the ordinary AttributeError when missing.
// mapping.get(key): a dict answers directly; anything else through its own `get`.
nb::object mapping_get(PyObject* mapping, PyObject* key);
// `frequency[-1:]` and `int(frequency[:-1])`, with Python's errors.
nb::object unit_letter(PyObject* frequency);
nb::object step_of(PyObject* frequency);
// float('nan')
nb::object nan();

// ---- routing (routing.cpp) -------------------------------------------------------------------
// The class word of an order book id (get_symbol_type_rough), and the store or loader of
// (order book id, unit letter): None when the catalogue has no such key. These honour a
// subclass's own get_symbol_type_rough / _convert_to_type_bar_obj / _covert_to_type_loader_obj.
nb::object class_word(PyObject* self, PyObject* order_book_id);
nb::object bar_store(PyObject* self, PyObject* order_book_id, PyObject* unit);
nb::object loader(PyObject* self, PyObject* order_book_id, PyObject* unit);
// The same with NotImplementedError in place of None.
nb::object need_store(PyObject* self, PyObject* order_book_id, PyObject* unit);
// self.get_bar(instrument, dt, "1d"), the day bar record or None.
nb::object day_bar(PyObject* self, PyObject* instrument, PyObject* dt);
// The "d" day-key normaliser of the catalogue, applied to `value`.
nb::object day_key(PyObject* self, PyObject* value);

// The time normalisers of `_frequncy_dt_normal` (made once).
nb::object day_normaliser();
nb::object time_normaliser();

// ---- bodies, by source file ---------------------------------------------------------------
// module.cpp
nb::object sf_new(Call& c);
nb::object sf_init_noop(Call& c);
nb::object sf_init(Call& c);

// routing.cpp
nb::object sf_normalize_instryment(Call& c);
nb::object sf_get_bar(Call& c);
nb::object sf_get_offset_bars(Call& c);
nb::object sf_get_symbol_type_rough(Call& c);
nb::object sf_convert_to_type_bar_obj(Call& c);
nb::object sf_covert_to_type_loader_obj(Call& c);
nb::object sf_history_window(Call& c);
nb::object sf_history_bars(Call& c);
nb::object sf_date_range_bars(Call& c);
// Marks the class's own routing members, so a call can tell when a subclass replaced them.
void remember_routing(PyObject* cls);
// Forgets the class words remembered per order book id (the instrument table is rebuilt).
void forget_routes();

// ticks.cpp
nb::object sf_extra_bar(Call& c);
nb::object sf_extra_bars(Call& c);
nb::object sf_extra_history_bars(Call& c);
nb::object sf_extra_date_range_bars(Call& c);
nb::object sf_get_ticks(Call& c);
nb::object sf_get_merge_ticks(Call& c);
nb::object sf_history_ticks(Call& c);

// calendar.cpp
nb::object sf_get_trading_calendar(Call& c);
nb::object sf_get_trading_minutes_for(Call& c);
nb::object sf_get_pre_trade_date(Call& c);
nb::object sf_get_after_trade_date(Call& c);
nb::object sf_get_trading_date(Call& c);
nb::object sf_trading_calendar_nano(Call& c);
nb::object sf_available_data_range(Call& c);

// instruments.cpp
nb::object sf_instruments(Call& c);
nb::object sf_instrument_dict(Call& c);
nb::object sf_instruments_dict(Call& c);
nb::object sf_get_de_list_date(Call& c);
nb::object sf_convert_int(Call& c);
nb::object sf_convert_percentage(Call& c);
nb::object sf_instruments_df(Call& c);
nb::object sf_date_instryments(Call& c);
nb::object sf_get_futures_info(Call& c);

// dayfacts.cpp
nb::object sf_get_dividend(Call& c);
nb::object sf_get_split(Call& c);
nb::object sf_is_suspended(Call& c);
nb::object sf_is_st(Call& c);
nb::object sf_get_settle_price(Call& c);
nb::object sf_get_close_price(Call& c);
nb::object sf_get_pre_close_price(Call& c);
nb::object sf_get_pre_settle_price(Call& c);
nb::object sf_get_margin_info(Call& c);
nb::object sf_is_livefetch(Call& c);

}  // namespace swiftfeed
