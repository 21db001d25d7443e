// The analyser mod: records the portfolio, its accounts and their positions after every
// settlement (and once after the strategy's initialisation) and every fill of a run; at
// a successful end it measures the asset curve against the benchmark and answers the
// result dictionary (summary and date-indexed tables), which it also pickles and hands
// to the report writer and the plotter as its settings ask.
#include "orvana_native/native.h"
#include "orvana_native/numpy.h"
#include "orvana_native/records.h"
#include "orvana_native/times.h"

#include <vector>

namespace {

using orv::Call;
namespace pysem = orv::pysem;

PyObject* g_round = nullptr;        // builtins.round
PyObject* g_safe_convert = nullptr; // AnalyserMod._safe_convert's function, while it is the class's own

nb::object get(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
void set(PyObject* obj, PyObject* name, PyObject* value) { orv::check(PyObject_SetAttr(obj, name, value)); }
void put(PyObject* dict, PyObject* key, PyObject* value) { orv::check(PyDict_SetItem(dict, key, value)); }
void put(PyObject* dict, PyObject* key, const nb::object& value) { put(dict, key, value.ptr()); }
nb::object item(PyObject* obj, PyObject* key) { return orv::steal(PyObject_GetItem(obj, key)); }

nb::object env_of(PyObject* self) { return get(self, ORV_STR("_env")); }
nb::object base_config(PyObject* env) {
  return get(get(env, ORV_STR("config")).ptr(), ORV_STR("base"));
}

// (key, value) of one pair of a mapping walk.
std::pair<nb::object, nb::object> pair_of(PyObject* pair) {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
    return {orv::borrow(PyTuple_GET_ITEM(pair, 0)), orv::borrow(PyTuple_GET_ITEM(pair, 1))};
  nb::object parts = pysem::unpack(pair, 2);
  return {orv::borrow(PyTuple_GET_ITEM(parts.ptr(), 0)), orv::borrow(PyTuple_GET_ITEM(parts.ptr(), 1))};
}

// `for key, value in six.iteritems(mapping): body(key, value)`, with the module's `six`
// read at call time.
template <class Body>
void for_each_item(PyObject* mapping, Body&& body) {
  nb::object pairs = orv::call_method(orv::global(ORV_STR("six")).ptr(), ORV_STR("iteritems"), mapping);
  nb::object walk = orv::steal(PyObject_GetIter(pairs.ptr()));
  while (PyObject* next = PyIter_Next(walk.ptr())) {
    nb::object pair = orv::steal(next);
    auto [key, value] = pair_of(pair.ptr());
    body(key, value);
  }
  if (PyErr_Occurred()) orv::throw_error();
}

// ---- _safe_convert -------------------------------------------------------------------------

bool is_instance(PyObject* obj, PyObject* cls) { return orv::check(PyObject_IsInstance(obj, cls)) != 0; }

nb::object safe_convert(PyObject* value, PyObject* ndigits) {
  if (PyFloat_CheckExact(value) && PyLong_CheckExact(ndigits)) {
    int overflow = 0;
    long n = PyLong_AsLongAndOverflow(ndigits, &overflow);
    if (!overflow && n >= -400 && n <= 400)
      return pysem::to_float(pysem::round(PyFloat_AS_DOUBLE(value), static_cast<int>(n)));
  }
  // Exact ints, texts, booleans and None are no enumeration members and no floats.
  if (PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || PyBool_Check(value) || value == Py_None)
    return orv::borrow(value);
  if (is_instance(value, orv::global(ORV_STR("Enum")).ptr())) return get(value, ORV_STR("name"));
  bool floating = PyFloat_Check(value);
  if (!floating) {
    PyObject* np = orv::global(ORV_STR("np")).ptr();
    floating = is_instance(value, ORV_FIXED_ATTR(np, "float32")) || is_instance(value, ORV_FIXED_ATTR(np, "float16"));
  }
  if (floating) return orv::call(g_round, value, ndigits);
  return orv::borrow(value);
}

PyObject* four() {
  static PyObject* const value = PyLong_FromLong(4);
  return value;
}

// AnalyserMod._safe_convert(value, ndigits=4)
nb::object mod_safe_convert(Call& c) { return safe_convert(c[0], c[1]); }

// self._safe_convert(value[, ndigits]) as the record builders call it: the class's own
// conversion straight, an override or a patch through the attribute.
nb::object convert(PyObject* self, PyObject* value, PyObject* ndigits = nullptr) {
  nb::object method = get(self, ORV_STR("_safe_convert"));
  if (method.ptr() == g_safe_convert) return safe_convert(value, ndigits ? ndigits : four());
  return ndigits ? orv::call(method.ptr(), value, ndigits) : orv::call(method.ptr(), value);
}

// ---- record builders ----------------------------------------------------------------------------

nb::object mod_symbol(Call& c) {
  nb::object proxy = get(env_of(c.self).ptr(), ORV_STR("data_proxy"));
  nb::object instrument = orv::call_method(proxy.ptr(), ORV_STR("instruments"), c[0]);
  return get(instrument.ptr(), ORV_STR("symbol"));
}
nb::object symbol(PyObject* self, PyObject* order_book_id) {
  return orv::call_own<mod_symbol>(self, ORV_STR("_symbol"), order_book_id);
}

// AnalyserMod._to_portfolio_record(date, portfolio)
nb::object mod_to_portfolio_record(Call& c) {
  PyObject* self = c.self;
  PyObject* portfolio = c[1];
  static PyObject* const six = PyLong_FromLong(6);
  nb::dict record;
  put(record.ptr(), ORV_STR("date"), c[0]);
  for (PyObject* name : {ORV_STR("cash"), ORV_STR("total_value"), ORV_STR("market_value")})
    put(record.ptr(), name, convert(self, get(portfolio, name).ptr()));
  put(record.ptr(), ORV_STR("unit_net_value"), convert(self, get(portfolio, ORV_STR("unit_net_value")).ptr(), six));
  put(record.ptr(), ORV_STR("units"), get(portfolio, ORV_STR("units")));
  put(record.ptr(), ORV_STR("static_unit_net_value"),
      convert(self, get(portfolio, ORV_STR("static_unit_net_value")).ptr()));
  return std::move(record);
}

// AnalyserMod._to_account_record(date, account)
nb::object mod_to_account_record(Call& c) {
  PyObject* self = c.self;
  PyObject* account = c[1];
  nb::dict record;
  put(record.ptr(), ORV_STR("date"), c[0]);
  for (PyObject* name : {ORV_STR("cash"), ORV_STR("transaction_cost"), ORV_STR("market_value"), ORV_STR("total_value")})
    put(record.ptr(), name, convert(self, get(account, name).ptr()));
  nb::object table = get(self, ORV_STR("ACCOUNT_FIELDS_MAP"));
  nb::object type = get(account, ORV_STR("type"));
  nb::object fields = orv::call_method(table.ptr(), ORV_STR("get"), type.ptr(), orv::steal(PyList_New(0)).ptr());
  nb::object walk = orv::steal(PyObject_GetIter(fields.ptr()));
  while (PyObject* name = PyIter_Next(walk.ptr())) {
    nb::object field = orv::steal(name);
    put(record.ptr(), field.ptr(), convert(self, orv::steal(PyObject_GetAttr(account, field.ptr())).ptr()));
  }
  if (PyErr_Occurred()) orv::throw_error();
  return std::move(record);
}

// The rows of one position: every element of its output_json as a new dictionary (a copy
// of a dictionary, or the dictionary made from another mapping) with "order_book_id",
// "symbol" and "date" set on top, in this order; a single record gives one row. The rows
// are appended to `rows` (a list).
// `event` and `now`, when given, are the event being handled and the environment's time:
// the position's records are those of that event, which the record output may have built
// already (orv::records).
void add_position_rows(PyObject* rows, PyObject* date, PyObject* order_book_id, PyObject* symbol,
                       PyObject* position, PyObject* event = nullptr, PyObject* now = nullptr) {
  nb::object records = orv::records::output_json(event, position, now);
  auto add = [&](PyObject* element) {
    nb::object row = PyDict_CheckExact(element) ? orv::steal(PyDict_Copy(element))
                                                : orv::call(reinterpret_cast<PyObject*>(&PyDict_Type), element);
    put(row.ptr(), ORV_STR("order_book_id"), order_book_id);
    put(row.ptr(), ORV_STR("symbol"), symbol);
    put(row.ptr(), ORV_STR("date"), date);
    orv::check(PyList_Append(rows, row.ptr()));
  };
  if (PyList_Check(records.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) add(PyList_GET_ITEM(records.ptr(), i));
  } else {
    add(records.ptr());
  }
}

// AnalyserMod._to_position_record(date, order_book_id, position)
nb::object mod_to_position_record(Call& c) {
  nb::object name = symbol(c.self, c[1]);   // asked before the position
  nb::list rows;
  add_position_rows(rows.ptr(), c[0], c[1], name.ptr(), c[2]);
  return std::move(rows);
}

nb::object timestamp_text(PyObject* when) {
  return orv::call_method(when, ORV_STR("strftime"), ORV_STR("%Y-%m-%d %H:%M:%S"));
}

// AnalyserMod._to_trade_record(trade)
nb::object mod_to_trade_record(Call& c) {
  PyObject* self = c.self;
  PyObject* trade = c[0];
  nb::dict record;
  put(record.ptr(), ORV_STR("datetime"), timestamp_text(get(trade, ORV_STR("datetime")).ptr()));
  put(record.ptr(), ORV_STR("trading_datetime"), timestamp_text(get(trade, ORV_STR("trading_datetime")).ptr()));
  put(record.ptr(), ORV_STR("order_book_id"), get(trade, ORV_STR("order_book_id")));
  put(record.ptr(), ORV_STR("symbol"), symbol(self, get(trade, ORV_STR("order_book_id")).ptr()));
  put(record.ptr(), ORV_STR("side"), convert(self, get(trade, ORV_STR("side")).ptr()));
  put(record.ptr(), ORV_STR("position_effect"), convert(self, get(trade, ORV_STR("position_effect")).ptr()));
  for (PyObject* name : {ORV_STR("exec_id"), ORV_STR("tax"), ORV_STR("commission"), ORV_STR("last_quantity")})
    put(record.ptr(), name, get(trade, name));
  put(record.ptr(), ORV_STR("last_price"), convert(self, get(trade, ORV_STR("last_price")).ptr()));
  put(record.ptr(), ORV_STR("order_id"), get(trade, ORV_STR("order_id")));
  put(record.ptr(), ORV_STR("transaction_cost"), get(trade, ORV_STR("transaction_cost")));
  return std::move(record);
}

// ---- life cycle and collection ------------------------------------------------------------------

nb::object new_defaultdict_of_lists() {
  return orv::call(orv::global(ORV_STR("defaultdict")).ptr(), reinterpret_cast<PyObject*>(&PyList_Type));
}

// AnalyserMod.__init__(self)
nb::object mod_init(Call& c) {
  PyObject* self = c.self;
  set(self, ORV_STR("_env"), Py_None);
  set(self, ORV_STR("_mod_config"), Py_None);
  set(self, ORV_STR("_enabled"), Py_False);
  for (PyObject* name : {ORV_STR("_orders"), ORV_STR("_trades"), ORV_STR("_total_portfolios")})
    set(self, name, orv::steal(PyList_New(0)).ptr());
  set(self, ORV_STR("_sub_accounts"), new_defaultdict_of_lists().ptr());
  set(self, ORV_STR("_positions"), new_defaultdict_of_lists().ptr());
  return nb::none();
}

// AnalyserMod.start_up(env, mod_config)
nb::object mod_start_up(Call& c) {
  PyObject* self = c.self;
  set(self, ORV_STR("_env"), c[0]);
  set(self, ORV_STR("_mod_config"), c[1]);
  nb::object enabled;
  for (PyObject* name : {ORV_STR("record"), ORV_STR("plot"), ORV_STR("output_file"), ORV_STR("plot_save_file"),
                         ORV_STR("report_save_path")}) {
    enabled = get(get(self, ORV_STR("_mod_config")).ptr(), name);
    if (pysem::truthy(enabled.ptr())) break;
  }
  set(self, ORV_STR("_enabled"), enabled.ptr());
  if (!pysem::truthy(enabled.ptr())) return nb::none();
  nb::object bus = get(c[0], ORV_STR("event_bus"));
  nb::object event = orv::global(ORV_STR("EVENT"));
  for (auto [type, handler] : {std::pair{ORV_STR("POST_USER_INIT"), ORV_STR("_process_init")},
                               std::pair{ORV_STR("POST_SETTLEMENT"), ORV_STR("_collect_daily")},
                               std::pair{ORV_STR("TRADE"), ORV_STR("_collect_trade")},
                               std::pair{ORV_STR("ORDER_CREATION_PASS"), ORV_STR("_collect_order")}})
    orv::call_method(bus.ptr(), ORV_STR("add_listener"), get(event.ptr(), type).ptr(), get(self, handler).ptr());
  return nb::none();
}

nb::object mod_collect_daily(Call& c);

// AnalyserMod._process_init(event)
nb::object mod_process_init(Call& c) {
  nb::object env = env_of(c.self);
  nb::object proxy = get(env.ptr(), ORV_STR("data_proxy"));
  nb::object start = get(base_config(env.ptr()).ptr(), ORV_STR("start_date"));
  nb::object date = orv::call_method(proxy.ptr(), ORV_STR("get_previous_trading_date"), start.ptr());
  orv::call_own<mod_collect_daily>(c.self, ORV_STR("_collect_daily"), c[0], date.ptr());
  return nb::none();
}

// AnalyserMod._collect_trade(event)
nb::object mod_collect_trade(Call& c) {
  nb::object trade = get(c[0], ORV_STR("trade"));
  nb::object record = orv::call_own<mod_to_trade_record>(c.self, ORV_STR("_to_trade_record"), trade.ptr());
  orv::call_method(get(c.self, ORV_STR("_trades")).ptr(), ORV_STR("append"), record.ptr());
  return nb::none();
}

// AnalyserMod._collect_order(event)
nb::object mod_collect_order(Call& c) {
  nb::object order = get(c[0], ORV_STR("order"));
  orv::call_method(get(c.self, ORV_STR("_orders")).ptr(), ORV_STR("append"), order.ptr());
  return nb::none();
}

void append(PyObject* list, PyObject* value) {
  if (PyList_CheckExact(list)) {
    orv::check(PyList_Append(list, value));
  } else {
    orv::call_method(list, ORV_STR("append"), value);
  }
}

// The rows of every position of one account added to the account's rows in `positions`,
// as `self._positions[key] += self._to_position_record(date, order_book_id, position)` does
// for each position; the key is made once a position is walked.
void collect_positions(PyObject* self, PyObject* positions, PyObject* key, PyObject* date, PyObject* held,
                       PyObject* event, PyObject* now) {
  // While the builders are the class's own and the store is a plain defaultdict of lists,
  // the account's list is read once and extended in place, and the data proxy is read once.
  const bool own = orv::is_own<mod_to_position_record>(self, ORV_STR("_to_position_record")) &&
                   orv::is_own<mod_symbol>(self, ORV_STR("_symbol")) &&
                   Py_TYPE(positions) == reinterpret_cast<PyTypeObject*>(orv::global(ORV_STR("defaultdict")).ptr());
  nb::object rows_so_far, instruments;
  for_each_item(held, [&](const nb::object& order_book_id, const nb::object& position) {
    if (own) {
      if (!rows_so_far) {
        rows_so_far = item(positions, key);
        nb::object proxy = get(env_of(self).ptr(), ORV_STR("data_proxy"));
        instruments = get(proxy.ptr(), ORV_STR("instruments"));
      }
      if (PyList_CheckExact(rows_so_far.ptr())) {
        nb::object instrument = orv::call(instruments.ptr(), order_book_id.ptr());
        nb::object name = get(instrument.ptr(), ORV_STR("symbol"));
        const Py_ssize_t before = PyList_GET_SIZE(rows_so_far.ptr());
        try {
          add_position_rows(rows_so_far.ptr(), date, order_book_id.ptr(), name.ptr(), position.ptr(), event, now);
        } catch (...) {  // a position whose rows cannot all be made adds none of them
          PyList_SetSlice(rows_so_far.ptr(), before, PyList_GET_SIZE(rows_so_far.ptr()), nullptr);
          throw;
        }
        return;
      }
    }
    nb::object before = item(positions, key);
    nb::object rows = orv::call_own<mod_to_position_record>(self, ORV_STR("_to_position_record"), date,
                                                            order_book_id.ptr(), position.ptr());
    nb::object joined = orv::steal(PyNumber_InPlaceAdd(before.ptr(), rows.ptr()));
    orv::check(PyObject_SetItem(positions, key, joined.ptr()));
  });
}

// AnalyserMod._collect_daily(event, date=None)
nb::object mod_collect_daily(Call& c) {
  PyObject* self = c.self;
  nb::object date = orv::borrow(c[1]);
  if (!pysem::truthy(date.ptr()))
    date = orv::call_method(get(env_of(self).ptr(), ORV_STR("calendar_dt")).ptr(), ORV_STR("date"));
  nb::object portfolio = get(env_of(self).ptr(), ORV_STR("portfolio"));
  nb::object record =
      orv::call_own<mod_to_portfolio_record>(self, ORV_STR("_to_portfolio_record"), date.ptr(), portfolio.ptr());
  append(get(self, ORV_STR("_total_portfolios")).ptr(), record.ptr());

  nb::object accounts = get(get(env_of(self).ptr(), ORV_STR("portfolio")).ptr(), ORV_STR("accounts"));
  // The environment's time, which the shared display records are kept for; without one,
  // the records are this collection's own.
  nb::object now = nb::steal<nb::object>(orv::getattr_or_null(env_of(self).ptr(), ORV_STR("calendar_dt")));
  if (!now) PyErr_Clear();
  nb::object sub_accounts = get(self, ORV_STR("_sub_accounts"));
  nb::object positions = get(self, ORV_STR("_positions"));
  for_each_item(accounts.ptr(), [&](const nb::object& key, const nb::object& account) {
    nb::object account_record =
        orv::call_own<mod_to_account_record>(self, ORV_STR("_to_account_record"), date.ptr(), account.ptr());
    append(item(sub_accounts.ptr(), key.ptr()).ptr(), account_record.ptr());
    collect_positions(self, positions.ptr(), key.ptr(), date.ptr(), get(account.ptr(), ORV_STR("positions")).ptr(),
                      now ? c[0] : nullptr, now.ptr());
  });
  return nb::none();
}

// ---- tables ---------------------------------------------------------------------------------------
// pd.DataFrame(rows) for a list of row dictionaries: one row per dictionary, the columns
// in the order their keys first appear, NaN where a row lacks a key. The rows are read
// into columns here: columns of plain numbers become float64 (or int64) arrays, columns
// of texts or of dates object arrays (what pandas makes of them too); every other column
// goes to pandas as a list, which infers its type as it does for rows of dictionaries.

struct Column {
  PyObject* key;                  // borrowed from a row
  std::vector<PyObject*> values;  // borrowed; null where the row lacks the key
};

struct Table {
  Py_ssize_t rows = 0;
  std::vector<Column> columns;
};

// The columns of `rows`, or false when it is not a non-empty list of plain dictionaries
// (pandas then builds the frame itself). The rows must stay alive while the table is used.
bool read_columns(PyObject* rows, Table* table) {
  const Py_ssize_t n = PyList_CheckExact(rows) ? PyList_GET_SIZE(rows) : 0;
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!PyDict_CheckExact(PyList_GET_ITEM(rows, i))) return false;
  table->rows = n;
  nb::dict positions;                 // key -> column position
  std::vector<size_t> order;          // the column of each key of the row before, by place
  std::vector<PyObject*> order_keys;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PyList_GET_ITEM(rows, i);
    Py_ssize_t cursor = 0, place = 0;
    PyObject *key, *value;
    while (PyDict_Next(row, &cursor, &key, &value)) {
      size_t j;
      if (static_cast<size_t>(place) < order_keys.size() && order_keys[place] == key) {
        j = order[place];             // rows mostly repeat the keys of the row before
      } else {
        PyObject* found = PyDict_GetItemWithError(positions.ptr(), key);
        if (found) {
          j = PyLong_AsSize_t(found);
        } else {
          if (PyErr_Occurred()) orv::throw_error();
          j = table->columns.size();
          put(positions.ptr(), key, orv::steal(PyLong_FromSize_t(j)));
          table->columns.push_back({key, std::vector<PyObject*>(static_cast<size_t>(n), nullptr)});
        }
        if (static_cast<size_t>(place) < order_keys.size()) {
          order_keys[place] = key;
          order[place] = j;
        } else {
          order_keys.push_back(key);
          order.push_back(j);
        }
      }
      table->columns[j].values[static_cast<size_t>(i)] = value;
      ++place;
    }
  }
  return true;
}

nb::object numpy_array(Py_ssize_t n, const char* dtype, orv::numpy::View* view) {
  nb::object np = orv::global(ORV_STR("np"));
  nb::object array = orv::call(get(np.ptr(), ORV_STR("empty")).ptr(), orv::steal(PyLong_FromSsize_t(n)).ptr(),
                               nb::str(dtype).ptr());
  orv::numpy::view(array.ptr(), view);
  return array;
}

PyObject* nan_object() {
  static PyObject* const nan = PyFloat_FromDouble(NAN);
  return nan;
}

PyTypeObject* date_type() {
  static PyTypeObject* const type =
      reinterpret_cast<PyTypeObject*>(nb::module_::import_("datetime").attr("date").inc_ref().ptr());
  return type;
}

enum class Kind { Float, Int, Object, Inferred };

// What pandas makes of a column: float64 when it holds plain floats or ints and a float or a
// missing value, int64 for plain ints only, object for texts or dates (and missing values),
// and for anything else what its own inference says.
Kind kind_of(const Column& column) {
  bool missing = false, floats = false, ints = false, objects = false;
  for (PyObject* v : column.values) {
    if (!v) {
      missing = true;
    } else if (PyFloat_CheckExact(v)) {
      floats = true;
    } else if (PyLong_CheckExact(v)) {
      int overflow = 0;
      PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow) return Kind::Inferred;
      ints = true;
    } else if (PyUnicode_CheckExact(v) || Py_IS_TYPE(v, date_type())) {
      objects = true;
    } else {
      return Kind::Inferred;
    }
  }
  if (objects) return ints || floats ? Kind::Inferred : Kind::Object;
  return floats || missing ? Kind::Float : Kind::Int;
}

nb::object column_values(const Column& column) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(column.values.size());
  orv::numpy::View view;
  switch (kind_of(column)) {
    case Kind::Float: {
      nb::object array = numpy_array(n, "float64", &view);
      auto* out = reinterpret_cast<double*>(view.data);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = column.values[i];
        out[i] = !v ? NAN : PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
      }
      return array;
    }
    case Kind::Int: {
      nb::object array = numpy_array(n, "int64", &view);
      auto* out = reinterpret_cast<long long*>(view.data);
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyLong_AsLongLong(column.values[i]);
      return array;
    }
    case Kind::Object: {
      nb::object array = numpy_array(n, "object", &view);
      auto* out = reinterpret_cast<PyObject**>(view.data);
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* old = out[i];
        out[i] = Py_NewRef(column.values[i] ? column.values[i] : nan_object());
        Py_XDECREF(old);
      }
      return array;
    }
    case Kind::Inferred:
      break;
  }
  nb::object list = orv::steal(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(list.ptr(), i, Py_NewRef(column.values[i] ? column.values[i] : nan_object()));
  return list;
}

// pd.DataFrame(columns, index=index) of the table's columns but `skip`.
nb::object frame_of(const Table& table, const Column* skip = nullptr, PyObject* index = nullptr) {
  nb::dict data;
  for (const Column& column : table.columns)
    if (&column != skip) put(data.ptr(), column.key, column_values(column));
  nb::object frame_cls = get(orv::global(ORV_STR("pd")).ptr(), ORV_STR("DataFrame"));
  if (!index) return orv::call(frame_cls.ptr(), data.ptr());
  return frame_cls(data, nb::arg("index") = nb::handle(index));
}

// pd.DataFrame(rows), built by pandas itself.
nb::object pandas_frame(PyObject* rows) {
  return orv::call(get(orv::global(ORV_STR("pd")).ptr(), ORV_STR("DataFrame")).ptr(), rows);
}

nb::object data_frame(PyObject* rows) {
  Table table;
  return read_columns(rows, &table) ? frame_of(table) : pandas_frame(rows);
}

bool has_column(PyObject* frame, PyObject* name) {
  return orv::check(PySequence_Contains(get(frame, ORV_STR("columns")).ptr(), name)) != 0;
}

// frame["date"] = pd.to_datetime(frame["date"]); frame.set_index("date").sort_index()
nb::object dated(nb::object frame) {
  nb::object to_datetime = get(orv::global(ORV_STR("pd")).ptr(), ORV_STR("to_datetime"));
  nb::object dates = orv::call(to_datetime.ptr(), item(frame.ptr(), ORV_STR("date")).ptr());
  orv::set_item(frame.ptr(), ORV_STR("date"), dates.ptr());
  nb::object indexed = orv::call_method(frame.ptr(), ORV_STR("set_index"), ORV_STR("date"));
  return orv::call_method(indexed.ptr(), ORV_STR("sort_index"));
}

// dated(pd.DataFrame(rows)), or pd.DataFrame(rows) alone when it has no "date" column and
// `needs_date` is false. When every row holds a date (a `datetime.date`) and the dates
// never fall, the frame is built with its date index at once: what the conversion, the
// index and the (then order-keeping) sort would make of it.
nb::object dated_frame(PyObject* rows, bool needs_date) {
  Table table;
  if (!read_columns(rows, &table)) {
    nb::object frame = pandas_frame(rows);
    return needs_date || has_column(frame.ptr(), ORV_STR("date")) ? dated(std::move(frame)) : frame;
  }
  const Column* dates = nullptr;
  for (const Column& column : table.columns)
    if (PyUnicode_CheckExact(column.key) && PyUnicode_CompareWithASCIIString(column.key, "date") == 0) dates = &column;
  if (!dates || table.columns.size() == 1) {
    nb::object frame = frame_of(table);
    return needs_date || dates ? dated(std::move(frame)) : frame;
  }
  orv::numpy::View view;
  nb::object stamps = numpy_array(table.rows, "int64", &view);
  auto* ns = reinterpret_cast<int64_t*>(view.data);
  bool direct = true;
  for (Py_ssize_t i = 0; direct && i < table.rows; ++i) {
    PyObject* v = dates->values[i];
    direct = v && Py_IS_TYPE(v, date_type()) && orv::times::quick_ns(v, nullptr, false, &ns[i]) &&
             (i == 0 || ns[i - 1] <= ns[i]);
  }
  if (!direct) return dated(frame_of(table));
  nb::object pd = orv::global(ORV_STR("pd"));
  nb::object values = orv::call_method(stamps.ptr(), ORV_STR("view"), ORV_STR("M8[ns]"));
  nb::object index = get(pd.ptr(), ORV_STR("DatetimeIndex"))(values, nb::arg("name") = nb::handle(ORV_STR("date")));
  return frame_of(table, dates, index.ptr());
}

// The benchmark's daily closes over the measured window, with their unit net value; an
// empty table when the answer holds no bar of the benchmark.
nb::object benchmark_table(PyObject* measure, PyObject* benchmark, PyObject* first, PyObject* last) {
  nb::object hq_api = get(measure, ORV_STR("hq_api"));
  nb::list codes;
  codes.append(orv::borrow(benchmark));
  nb::list fields;
  fields.append(nb::str("close"));
  nb::object answer = hq_api(codes, nb::arg("start_date") = nb::handle(first), nb::arg("end_date") = nb::handle(last),
                             nb::arg("fields") = fields);
  PyObject* found = PyObject_GetItem(answer.ptr(), benchmark);
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) orv::throw_error();
    PyErr_Clear();
  }
  nb::object frame = nb::steal<nb::object>(found);
  if (frame && !pysem::truthy(get(frame.ptr(), ORV_STR("empty")).ptr())) {
    nb::object closes = item(frame.ptr(), ORV_STR("close"));
    nb::object base = item(get(closes.ptr(), ORV_STR("iloc")).ptr(), orv::steal(PyLong_FromLong(0)).ptr());
    nb::object ratio = orv::steal(PyNumber_TrueDivide(closes.ptr(), base.ptr()));
    orv::set_item(frame.ptr(), ORV_STR("unit_net_value"), ratio.ptr());
    return frame;
  }
  nb::object pd = orv::global(ORV_STR("pd"));
  nb::object empty = orv::call(get(orv::global(ORV_STR("np")).ptr(), ORV_STR("empty")).ptr(),
                               orv::steal(PyLong_FromLong(0)).ptr());
  nb::dict columns;
  put(columns.ptr(), ORV_STR("close"), empty);
  put(columns.ptr(), ORV_STR("unit_net_value"), empty);
  nb::object index = orv::call(get(pd.ptr(), ORV_STR("DatetimeIndex")).ptr(), orv::steal(PyList_New(0)).ptr());
  return get(pd.ptr(), ORV_STR("DataFrame"))(columns, nb::arg("index") = index);
}

// The strategy's plot series, one row per date; an empty table (a column per series, an
// empty date index) when the series hold no point.
nb::object plots_table(PyObject* env) {
  nb::object store = orv::call_method(env, ORV_STR("get_plot_store"));
  nb::object plots = orv::call_method(store.ptr(), ORV_STR("get_plots"));
  nb::object rows = orv::call(orv::global(ORV_STR("defaultdict")).ptr(), reinterpret_cast<PyObject*>(&PyDict_Type));
  nb::list names;
  for_each_item(plots.ptr(), [&](const nb::object& name, const nb::object& points) {
    names.append(name);
    for_each_item(points.ptr(), [&](const nb::object& date, const nb::object& value) {
      nb::object row = item(rows.ptr(), date.ptr());
      orv::check(PyObject_SetItem(row.ptr(), name.ptr(), value.ptr()));
      orv::check(PyObject_SetItem(row.ptr(), ORV_STR("date"), date.ptr()));
    });
  });
  nb::object frame = data_frame(orv::steal(PySequence_List(orv::call_method(rows.ptr(), ORV_STR("values")).ptr())).ptr());
  if (has_column(frame.ptr(), ORV_STR("date"))) return dated(std::move(frame));
  nb::object pd = orv::global(ORV_STR("pd"));
  nb::object index = get(pd.ptr(), ORV_STR("DatetimeIndex"))(nb::list(), nb::arg("name") = nb::handle(ORV_STR("date")));
  return get(pd.ptr(), ORV_STR("DataFrame"))(nb::arg("index") = index, nb::arg("columns") = names);
}

// `from .<module> import <name>`, relative to this module's package, at the moment of use.
nb::object import_from_package(const char* module, const char* name) {
  nb::object fromlist = orv::steal(PyTuple_Pack(1, nb::str(name).ptr()));
  PyObject* globals = PyModule_GetDict(orv::this_module().ptr());
  nb::object found = orv::steal(
      PyImport_ImportModuleLevelObject(nb::str(module).ptr(), globals, nullptr, fromlist.ptr(), 1));
  if (PyObject* value = orv::getattr_or_null(found.ptr(), nb::str(name).ptr())) return orv::steal(value);
  nb::object module_name = get(found.ptr(), ORV_STR("__name__"));
  orv::raise(PyExc_ImportError, "cannot import name '" + std::string(name) + "' from '" + orv::utf8(module_name) + "'");
}

// ---- tear_down: the summary, the tables and the outputs ---------------------------------------------

// The twelve measures asked of the calculator, and the summary keys they go under (in
// the summary's order).
const char* const kWhiteList[] = {"alpha",      "beta",           "sharpe_ratio", "information_ratio",
                                  "max_drawdown", "sortino",      "tracking_error", "downside_risk",
                                  "volatility", "annual_yield",   "benchmark_yield", "benchmark_annual_yield"};
const std::pair<const char*, const char*> kSummaryMeasures[] = {
    {"alpha", "alpha"},
    {"beta", "beta"},
    {"sharpe", "sharpe_ratio"},
    {"information_ratio", "information_ratio"},
    {"downside_risk", "downside_risk"},
    {"tracking_error", "tracking_error"},
    {"sortino", "sortino"},
    {"volatility", "volatility"},
    {"max_drawdown", "max_drawdown"},
    {"annualized_returns", "annual_yield"},
    {"benchmark_total_returns", "benchmark_yield"},
    {"benchmark_annualized_returns", "benchmark_annual_yield"}};

// The factory of the measure map: NaN for a measure the calculator did not give.
nb::object nan_factory(Call&) { return get(orv::global(ORV_STR("np")).ptr(), ORV_STR("nan")); }

nb::object date_text(PyObject* record, const char* format) {
  return orv::call_method(item(record, ORV_STR("date")).ptr(), ORV_STR("strftime"), nb::str(format).ptr());
}

// The run's summary up to its measures (run fields and accounts).
nb::object summary_head(PyObject* base) {
  nb::object os_path = get(orv::global(ORV_STR("os")).ptr(), ORV_STR("path"));
  nb::object base_name = orv::call_method(os_path.ptr(), ORV_STR("basename"), get(base, ORV_STR("strategy_file")).ptr());
  nb::object pieces = orv::call_method(base_name.ptr(), ORV_STR("split"), ORV_STR("."));
  nb::dict summary;
  put(summary.ptr(), ORV_STR("strategy_name"), item(pieces.ptr(), orv::steal(PyLong_FromLong(0)).ptr()));
  for (PyObject* name : {ORV_STR("start_date"), ORV_STR("end_date")})
    put(summary.ptr(), name, orv::call_method(get(base, name).ptr(), ORV_STR("strftime"), ORV_STR("%Y-%m-%d")));
  put(summary.ptr(), ORV_STR("strategy_file"), get(base, ORV_STR("strategy_file")));
  put(summary.ptr(), ORV_STR("run_type"), get(get(base, ORV_STR("run_type")).ptr(), ORV_STR("value")));
  put(summary.ptr(), ORV_STR("benchmark"), get(base, ORV_STR("benchmark")));
  nb::object accounts = get(base, ORV_STR("accounts"));
  for_each_item(accounts.ptr(), [&](const nb::object& account_type, const nb::object& starting_cash) {
    put(summary.ptr(), account_type.ptr(), starting_cash);
  });
  return std::move(summary);
}

// The benchmark's measures of the calculator's batch, NaN for every one it did not give.
nb::object risk_measures(PyObject* measure, PyObject* value_list, PyObject* benchmark) {
  nb::list white_list;
  for (const char* key : kWhiteList) white_list.append(nb::str(key));
  nb::object batch = get(measure, ORV_STR("batchMeasure"))(nb::handle(value_list), nb::arg("white_list") = white_list);
  nb::object parts = pysem::unpack(batch.ptr(), 2);
  nb::object risk = orv::steal(PyDict_New());
  if (pysem::truthy(PyTuple_GET_ITEM(parts.ptr(), 0)))
    risk = orv::call_method(PyTuple_GET_ITEM(parts.ptr(), 1), ORV_STR("get"), benchmark, risk.ptr());
  nb::dict known;
  for_each_item(risk.ptr(), [&](const nb::object& key, const nb::object& value) {
    if (!value.is_none()) put(known.ptr(), key.ptr(), value);
  });
  static PyObject* const factory = orv::make_function("<lambda>", "AnalyserMod.tear_down.<locals>.<lambda>", {},
                                                      nan_factory, false).release().ptr();
  return orv::call(orv::global(ORV_STR("defaultdict")).ptr(), factory, known.ptr());
}

// AnalyserMod.tear_down(code, exception=None)
nb::object mod_tear_down(Call& c) {
  PyObject* self = c.self;
  nb::object success = get(orv::global(ORV_STR("EXIT_CODE")).ptr(), ORV_STR("EXIT_SUCCESS"));
  if (pysem::truthy(orv::steal(PyObject_RichCompare(c[0], success.ptr(), Py_NE)).ptr())) return nb::none();
  if (!pysem::truthy(get(self, ORV_STR("_enabled")).ptr())) return nb::none();
  nb::object portfolios = get(self, ORV_STR("_total_portfolios"));
  if (orv::check(PyObject_Size(portfolios.ptr())) == 0) return nb::none();

  nb::object env = env_of(self);
  nb::object base = base_config(env.ptr());
  nb::object summary = summary_head(base.ptr());
  nb::object measure = orv::call(orv::global(ORV_STR("get_gaugebook")).ptr(), get(base.ptr(), ORV_STR("stock_market")).ptr());
  nb::object benchmark = get(base.ptr(), ORV_STR("benchmark"));
  if (!pysem::truthy(benchmark.ptr())) benchmark = get(measure.ptr(), ORV_STR("default_index"));

  nb::list value_list;
  nb::object records = orv::steal(PyObject_GetIter(portfolios.ptr()));
  while (PyObject* next = PyIter_Next(records.ptr())) {
    nb::object record = orv::steal(next);
    value_list.append(orv::steal(PyTuple_Pack(2, date_text(record.ptr(), "%Y%m%d").ptr(),
                                              item(record.ptr(), ORV_STR("total_value")).ptr())));
  }
  if (PyErr_Occurred()) orv::throw_error();
  const Py_ssize_t count = PyList_GET_SIZE(value_list.ptr());
  PyObject* first_date = PyTuple_GET_ITEM(PyList_GET_ITEM(value_list.ptr(), 0), 0);
  PyObject* last_date = PyTuple_GET_ITEM(PyList_GET_ITEM(value_list.ptr(), count - 1), 0);
  orv::call_method(measure.ptr(), ORV_STR("load"), first_date, last_date, get(base.ptr(), ORV_STR("benchmark")).ptr());

  nb::object risk = risk_measures(measure.ptr(), value_list.ptr(), benchmark.ptr());
  for (const auto& [summary_key, risk_key] : kSummaryMeasures)
    put(summary.ptr(), nb::str(summary_key).ptr(), convert(self, item(risk.ptr(), nb::str(risk_key).ptr()).ptr(), four()));
  nb::object portfolio = get(env.ptr(), ORV_STR("portfolio"));
  for (PyObject* name : {ORV_STR("total_value"), ORV_STR("cash"), ORV_STR("total_returns"), ORV_STR("unit_net_value")})
    put(summary.ptr(), name, convert(self, get(portfolio.ptr(), name).ptr()));
  put(summary.ptr(), ORV_STR("units"), get(portfolio.ptr(), ORV_STR("units")));

  // The result tables.
  nb::object trades = data_frame(get(self, ORV_STR("_trades")).ptr());
  if (has_column(trades.ptr(), ORV_STR("datetime")))
    trades = orv::call_method(trades.ptr(), ORV_STR("set_index"), ORV_STR("datetime"));
  nb::dict result;
  put(result.ptr(), ORV_STR("summary"), summary);
  put(result.ptr(), ORV_STR("trades"), trades);
  put(result.ptr(), ORV_STR("portfolio"), dated_frame(portfolios.ptr(), true));
  put(result.ptr(), ORV_STR("benchmark_portfolio"),
      benchmark_table(measure.ptr(), benchmark.ptr(), first_date, last_date));
  if (!get(env.ptr(), ORV_STR("plot_store")).is_none()) put(result.ptr(), ORV_STR("plots"), plots_table(env.ptr()));
  nb::object sub_accounts = get(self, ORV_STR("_sub_accounts"));
  nb::object positions = get(self, ORV_STR("_positions"));
  nb::object keys = orv::steal(PyObject_GetIter(get(get(env.ptr(), ORV_STR("portfolio")).ptr(), ORV_STR("accounts")).ptr()));
  while (PyObject* next = PyIter_Next(keys.ptr())) {
    nb::object key = orv::steal(next);
    nb::object name = orv::call_method(key.ptr(), ORV_STR("lower"));
    nb::object account_key = orv::call_method(ORV_STR("{}_account"), ORV_STR("format"), name.ptr());
    put(result.ptr(), account_key.ptr(), dated_frame(item(sub_accounts.ptr(), key.ptr()).ptr(), true));
    nb::object table = dated_frame(item(positions.ptr(), key.ptr()).ptr(), false);
    put(result.ptr(), orv::call_method(ORV_STR("{}_positions"), ORV_STR("format"), name.ptr()).ptr(), table);
  }
  if (PyErr_Occurred()) orv::throw_error();

  // The outputs: the pickle (a whole new file or none), the report, the plot.
  nb::object settings = get(self, ORV_STR("_mod_config"));
  nb::object output_file = get(settings.ptr(), ORV_STR("output_file"));
  if (pysem::truthy(output_file.ptr())) {
    orv::replace_file(output_file, orv::FileRights::KeepExisting, [&](nb::handle file) {
      orv::call(get(orv::global(ORV_STR("pickle")).ptr(), ORV_STR("dump")).ptr(), result.ptr(), file.ptr());
    });
  }
  if (pysem::truthy(get(settings.ptr(), ORV_STR("report_save_path")).ptr())) {
    nb::object generate_report = import_from_package("report", "generate_report");
    orv::call(generate_report.ptr(), result.ptr(), get(settings.ptr(), ORV_STR("report_save_path")).ptr());
  }
  if (pysem::truthy(get(settings.ptr(), ORV_STR("plot")).ptr()) ||
      pysem::truthy(get(settings.ptr(), ORV_STR("plot_save_file")).ptr())) {
    nb::object plot_result = import_from_package("plot", "plot_result");
    orv::call(plot_result.ptr(), result.ptr(), get(settings.ptr(), ORV_STR("plot")).ptr(),
              get(settings.ptr(), ORV_STR("plot_save_file")).ptr());
  }
  return std::move(result);
}

}  // namespace

ORVANA_MODULE(mod, m) {
  auto import = [](const char* name) { return nb::module_::import_(name); };
  m.attr("six") = import("six");
  m.attr("os") = import("os");
  m.attr("pickle") = import("pickle");
  m.attr("np") = import("numpy");
  m.attr("pd") = import("pandas");
  m.attr("defaultdict") = import("collections").attr("defaultdict");
  m.attr("Enum") = import("enum").attr("Enum");
  nb::module_ engine_const = import("qlcore.const");
  m.attr("EXIT_CODE") = engine_const.attr("EXIT_CODE");
  m.attr("DEFAULT_ACCOUNT_TYPE") = engine_const.attr("DEFAULT_ACCOUNT_TYPE");
  m.attr("EVENT") = import("qlcore.events").attr("EVENT");
  m.attr("AbstractMod") = import("qlcore.interface").attr("AbstractMod");
  m.attr("get_gaugebook") = import("orvana.mod.quillon.modules.vxcelery_utils.gaugetools").attr("get_gaugebook");
  g_round = nb::object(import("builtins").attr("round")).release().ptr();

  nb::object account_type = m.attr("DEFAULT_ACCOUNT_TYPE");
  nb::dict fields_map;
  nb::list stock_fields;
  stock_fields.append(nb::str("dividend_receivable"));
  nb::list future_fields;
  for (const char* name : {"holding_pnl", "realized_pnl", "daily_pnl", "margin"}) future_fields.append(nb::str(name));
  fields_map[account_type.attr("STOCK").attr("name")] = stock_fields;
  fields_map[account_type.attr("FUTURE").attr("name")] = future_fields;

  nb::object cls = orv::ClassBuilder(m, "AnalyserMod", {m.attr("AbstractMod")})
      .method<mod_init>("__init__", {})
      .method<mod_start_up>("start_up", {"env", "mod_config"})
      .method<mod_process_init>("_process_init", {"event"})
      .method<mod_collect_trade>("_collect_trade", {"event"})
      .method<mod_collect_order>("_collect_order", {"event"})
      .method<mod_collect_daily>("_collect_daily", {"event", orv::arg("date") = Py_None})
      .method<mod_symbol>("_symbol", {"order_book_id"})
      .staticmethod<mod_safe_convert>("_safe_convert", {"value", orv::arg("ndigits") = nb::int_(4)})
      .method<mod_to_portfolio_record>("_to_portfolio_record", {"date", "portfolio"})
      .attr("ACCOUNT_FIELDS_MAP", fields_map)
      .method<mod_to_account_record>("_to_account_record", {"date", "account"})
      .method<mod_to_position_record>("_to_position_record", {"date", "order_book_id", "position"})
      .method<mod_to_trade_record>("_to_trade_record", {"trade"})
      .method<mod_tear_down>("tear_down", {"code", orv::arg("exception") = Py_None})
      .finish();
  g_safe_convert = nb::object(cls.attr("_safe_convert")).release().ptr();
}
