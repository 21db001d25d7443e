// The research data API of the stock side: shared pieces of its source files.
//
// module.cpp     the module: the names it imports, the data proxy, the functions, __all__
// prices.cpp     futures and stock price history
// contracts.cpp  the default research date, contract lists, variety terms, dominant contracts
// intervals.cpp  week, month and year intervals up to a day
// daystep.cpp    day bars folded into candles per interval
// candles.cpp    the futures candle function and the newest minutes
// minutes.cpp    minute-bar relabelling and stepped minute bars
// listings.cpp   listed securities, dividend tables, option codes and ticks
//
// Every name the module imports is a module global, looked up when a function runs, and
// the functions call each other through their module globals too, so that replacing one
// (a test's recording `get_price`, a validator-wrapped `get_price_future`) is honoured.
#pragma once

#include "orvana_native/native.h"
#include "orvana_native/times.h"

#include <cstdint>
#include <vector>

namespace studydesk {

using orv::Call;
namespace pysem = orv::pysem;
namespace times = orv::times;

// ---- module globals ------------------------------------------------------------------------
inline nb::object pd() { return orv::global(ORV_STR("pd")); }
inline nb::object data_proxy() { return orv::global(ORV_STR("data_proxy")); }
// data_proxy._data_source, the Swiftfeed.
inline nb::object data_source() { return orv::getattr(data_proxy().ptr(), ORV_STR("_data_source")); }

// pd.Timestamp(value), pd.Timestamp(value).value, pd.DataFrame(), pd.concat(frames).
nb::object timestamp(PyObject* value);
int64_t timestamp_ns(PyObject* value);
nb::object empty_frame();
nb::object concat(std::initializer_list<PyObject*> frames);
// pd_Panel.from_dict(mapping, orient="minor")
nb::object panel_of(PyObject* mapping);

// The integer nanoseconds of pd.Timestamp(value) when `value` is true, else None.
nb::object bound_ns(PyObject* value);

// isinstance(value, six.string_types)
bool is_text(PyObject* value);
// [item]
nb::object list_of(PyObject* item);
// len(obj), raising as Python does.
Py_ssize_t length(PyObject* obj);
// `template.format(value)`
nb::object format(const char* template_text, PyObject* value);
// raise QLInvalidArgument(message)
[[noreturn]] void invalid(const nb::object& message);

// np.asarray(values, dtype="datetime64[ns]"), and its nanoseconds as one contiguous int64 array.
nb::object datetimes(PyObject* values);
nb::object nanoseconds(PyObject* values);
// A numpy datetime64[ns] array of `ns`.
nb::object datetime_array(const std::vector<int64_t>& ns);

// ---- the functions, by source file ----------------------------------------------------------
// prices.cpp
nb::object get_price_future(Call& c);
nb::object get_price_stock(Call& c);
// contracts.cpp
nb::object get_future_code(Call& c);
nb::object get_futures_info(Call& c);
nb::object get_futures_dominate(Call& c);
// intervals.cpp
nb::object get_wek_interval(Call& c);
nb::object get_mon_interval(Call& c);
nb::object get_yea_interval(Call& c);
// daystep.cpp
nb::object day_step_process(Call& c);
nb::object generate_pd_data(Call& c);
// candles.cpp
nb::object get_candle_stick_future(Call& c);
nb::object get_trade_minutes(Call& c);
// minutes.cpp
nb::object operate_index(Call& c);
nb::object minute_step_process(Call& c);
// listings.cpp
nb::object get_all_securities(Call& c);
nb::object get_dividend_information(Call& c);
nb::object get_option_code(Call& c);
nb::object get_tick(Call& c);

// get_trade_minutes(securities, None, end_date=end_date, count=count) through the module
// global, as Python datetimes, newest first.
nb::list newest_minutes(PyObject* securities, PyObject* end_date, PyObject* count);

// The default research date: `date` itself when it is not None, else the data proxy's
// previous execution day before the run's trading time (outside a run, before now), at
// midnight. Reads Environment._env once.
nb::object research_date(PyObject* date);

}  // namespace studydesk
