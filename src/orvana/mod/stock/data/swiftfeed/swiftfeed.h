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
inline py::object pd() { return orv::global(ORV_STR("pd")); }
inline py::object np() { return orv::global(ORV_STR("np")); }
py::object timestamp_class();  // pd.Timestamp

// self.<name>, raising the ordinary AttributeError when missing.
inline py::object attr(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
// mapping.get(key): a dict answers directly; anything else through its own `get`.
py::object mapping_get(PyObject* mapping, PyObject* key);
// `frequency[-1:]` and `int(frequency[:-1])`, with Python's errors.
py::object unit_letter(PyObject* frequency);
py::object step_of(PyObject* frequency);
// float('nan')
py::object nan();

// ---- routing (routing.cpp) -------------------------------------------------------------------
// The class word of an order book id (get_symbol_type_rough), and the store or loader of
// (order book id, unit letter): None when the catalogue has no such key. These honour a
// subclass's own get_symbol_type_rough / _convert_to_type_bar_obj / _covert_to_type_loader_obj.
py::object class_word(PyObject* self, PyObject* order_book_id);
py::object bar_store(PyObject* self, PyObject* order_book_id, PyObject* unit);
py::object loader(PyObject* self, PyObject* order_book_id, PyObject* unit);
// The same with NotImplementedError in place of None.
py::object need_store(PyObject* self, PyObject* order_book_id, PyObject* unit);
// self.get_bar(instrument, dt, "1d"), the day bar record or None.
py::object day_bar(PyObject* self, PyObject* instrument, PyObject* dt);
// The "d" day-key normaliser of the catalogue, applied to `value`.
py::object day_key(PyObject* self, PyObject* value);

// The time normalisers of `_frequncy_dt_normal` (made once).
py::object day_normaliser();
py::object time_normaliser();

// ---- bodies, by source file ---------------------------------------------------------------
// module.cpp
py::object sf_new(Call& c);
py::object sf_init_noop(Call& c);
py::object sf_init(Call& c);

// routing.cpp
py::object sf_normalize_instryment(Call& c);
py::object sf_get_bar(Call& c);
py::object sf_get_offset_bars(Call& c);
py::object sf_get_symbol_type_rough(Call& c);
py::object sf_convert_to_type_bar_obj(Call& c);
py::object sf_covert_to_type_loader_obj(Call& c);
py::object sf_history_window(Call& c);
py::object sf_history_bars(Call& c);
py::object sf_date_range_bars(Call& c);
// Marks the class's own routing members, so a call can tell when a subclass replaced them.
void remember_routing(PyObject* cls);

// ticks.cpp
py::object sf_extra_bar(Call& c);
py::object sf_extra_bars(Call& c);
py::object sf_extra_history_bars(Call& c);
py::object sf_extra_date_range_bars(Call& c);
py::object sf_get_ticks(Call& c);
py::object sf_get_merge_ticks(Call& c);
py::object sf_history_ticks(Call& c);

// calendar.cpp
py::object sf_get_trading_calendar(Call& c);
py::object sf_get_trading_minutes_for(Call& c);
py::object sf_get_pre_trade_date(Call& c);
py::object sf_get_after_trade_date(Call& c);
py::object sf_get_trading_date(Call& c);
py::object sf_trading_calendar_nano(Call& c);
py::object sf_available_data_range(Call& c);

// instruments.cpp
py::object sf_instruments(Call& c);
py::object sf_instrument_dict(Call& c);
py::object sf_instruments_dict(Call& c);
py::object sf_get_de_list_date(Call& c);
py::object sf_convert_int(Call& c);
py::object sf_convert_percentage(Call& c);
py::object sf_instruments_df(Call& c);
py::object sf_date_instryments(Call& c);
py::object sf_get_futures_info(Call& c);

// dayfacts.cpp
py::object sf_get_dividend(Call& c);
py::object sf_get_split(Call& c);
py::object sf_is_suspended(Call& c);
py::object sf_is_st(Call& c);
py::object sf_get_settle_price(Call& c);
py::object sf_get_close_price(Call& c);
py::object sf_get_pre_close_price(Call& c);
py::object sf_get_pre_settle_price(Call& c);
py::object sf_get_margin_info(Call& c);
py::object sf_is_livefetch(Call& c);

}  // namespace swiftfeed
