// The remote quotation client: shared pieces of its source files.
//
// module.cpp   the module's names and field-id tables, the classes, the driver `Livefetch`
// codes.cpp    the minute codes (`_convert_dt`), remote codes and trading-session windows
// requests.cpp the stock, futures and option requests
// xmlreply.cpp reading an XML quotation reply
// rows.cpp     field values, the row fix-up loop and the result frame
#pragma once

#include "orvana_native/native.h"
#include "orvana_native/times.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace livefetch {

using orv::Call;
namespace pysem = orv::pysem;
namespace times = orv::times;

constexpr int kFixedYear = 1900;     // base year of the packed minute code
constexpr int kFixedYearOld = 1990;  // base year of the decimal minute code

// ---- names the module imports, looked up at call time ------------------------------------
inline nb::object pd() { return orv::global(ORV_STR("pd")); }
inline nb::object timestamp_class() { return orv::getattr(pd().ptr(), ORV_STR("Timestamp")); }
inline bool equal_text(PyObject* obj, PyObject* text) { return pysem::equal(obj, text); }
// self.<name> = value
inline void set(PyObject* self, PyObject* name, nb::handle value) {
  orv::check(PyObject_SetAttr(self, name, value.ptr()));
}
// pd.DataFrame()
inline nb::object empty_frame() { return orv::call(orv::getattr(pd().ptr(), ORV_STR("DataFrame")).ptr()); }

// str(exception), cut to the length a log record keeps.
nb::object reason_of(PyObject* exc);

// ---- time codes (codes.cpp) --------------------------------------------------------------------
// _convert_dt(date_obj, binary) as the module's own function computes it.
nb::object convert_dt(PyObject* date_obj, PyObject* binary);
// _convert_dt(date_obj, binary) through the module global, which a user may replace;
// a null `binary` leaves the argument out.
nb::object convert_dt_global(PyObject* date_obj, PyObject* binary = nullptr);
// "20190821093000": fourteen ASCII digits of a valid date and time, with their fields.
bool fourteen_digits(PyObject* text, times::Fields* f);
// Whether the module global `_convert_dt` is still the module's own function.
bool own_convert_dt();
void remember_convert_dt(PyObject* fn);
// A non-negative decimal minute code read as the module's `_convert_dt` reads it: true
// with *ns set when C++ can answer alone; false when the code's text must go the whole
// way (fewer than nine digits, a year outside the nanosecond range, fields that name no
// real minute), where pandas gives its own answer or error.
bool decimal_code_ns(uint64_t code, int64_t* ns);
// A calendar date and time checked as pandas checks it; answers nanoseconds.
bool civil_ns(int64_t year, int month, int day, int hour, int minute, int64_t* ns);
// The Timestamp that pandas reads from the text of the minute `ns` (ISO form), so its
// resolution is the one a parsed text gets (seconds), not that of a nanosecond count.
nb::object minute_timestamp(PyObject* timestamp_type, int64_t ns);

nb::object lf_convert_dt(Call& c);
nb::object lf_trans_quillon_code(Call& c);
nb::object lf_is_valid_future_date(Call& c);
nb::object lf_is_valid_stock_date(Call& c);

// ---- XML quotation replies (xmlreply.cpp) ---------------------------------------------------------
// What the reply readers take from a reply: DataResult's CodeIndex codes, their Records
// and each Record's Items (Id, the text of the first Value child), as views into the
// decoded document or into strings the reply owns.
struct XmlItem {
  std::string_view id;
  std::string_view value;
  bool has_id = false;
  bool has_value = false;  // a Value child with text
};
struct XmlRecord {
  size_t code = 0;  // index into `codes`
  size_t first_item = 0;
  size_t end_item = 0;
};
struct XmlReply {
  bool has_data = false;  // DataResult exists and has children
  std::vector<std::string_view> codes;
  std::vector<bool> has_code;
  std::vector<XmlRecord> records;
  std::vector<XmlItem> items;
  nb::object text;               // the decoded document, which views point into
  std::deque<std::string> kept;  // strings read through the element tree
};

// Refuses a reply larger than the configured bound (before anything is parsed).
void check_reply_size(PyObject* reply);
// Decodes the GB2312 reply and reads it: refuses document type declarations, then
// reads the plain form of the services' documents directly and anything else through
// the host's element-tree parser, with the same answer.
void read_xml_reply(PyObject* reply, XmlReply* out);

// ---- rows (rows.cpp) -------------------------------------------------------------------------------
// How a reply's bar time ("1") is read.
enum class TimeForm {
  DecimalMinute,  // int(text), then _convert_dt (stock minute bars)
  Date,           // pd.Timestamp(text) (stock day bars)
  ByLength,       // eight characters: a date; else a decimal minute code (options)
};

// The rows of an XML reply, each passed through the request's row fix-up, as the
// request's result frame.
nb::object xml_frame(PyObject* request, const XmlReply& reply, TimeForm form);
// The rows of a JSON reply's bar table, for futures requests; `packed` selects the
// packed minute decoder for "1".
nb::object json_frame(PyObject* request, PyObject* code, PyObject* table, PyObject* fields, PyObject* fields_id,
                      bool packed);
// pd.DataFrame(rows) for a list of row mappings, built column by column where the
// columns are plain numbers, times or texts.
nb::object frame_of_rows(PyObject* rows);

// ---- requests (requests.cpp) ------------------------------------------------------------------------
nb::object base_init(Call& c);
nb::object base_set_start(Call& c);
nb::object base_set_end(Call& c);
nb::object base_handle_daily(Call& c);
nb::object base_handle_minute(Call& c);
nb::object stock_init(Call& c);
nb::object stock_handle_minute(Call& c);
nb::object stock_handle_daily(Call& c);
nb::object future_init(Call& c);
nb::object future_handle_minute(Call& c);
nb::object future_handle_daily(Call& c);
nb::object future_arsenal_quota(Call& c);
nb::object option_init(Call& c);
nb::object option_gen_params(Call& c);
nb::object option_parse_result(Call& c);
nb::object option_base(Call& c);
nb::object option_handle_daily(Call& c);
nb::object option_handle_minute(Call& c);

}  // namespace livefetch
