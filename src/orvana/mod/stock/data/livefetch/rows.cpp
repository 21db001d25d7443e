// Remote rows: field values read from the reply, the row fix-up loop, and the frame of the
// rows the fix-up kept.
#include "livefetch.h"

#include "orvana_native/numpy.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

namespace livefetch {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The value of a run of decimal digits (at most eighteen).
uint64_t number(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

nb::object text_of(std::string_view s) { return orv::str_of(s); }

// Clears an error of the ordinary exception family (a value that does not convert);
// anything else, an interrupt say, goes on.
void swallow_ordinary() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
  PyErr_Clear();
}

// float(text): an empty object when the text is no number.
nb::object float_of(std::string_view text) {
  bool plain = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '_') plain = false;
  if (!plain) {
    nb::object str = text_of(text);
    PyObject* value = PyFloat_FromString(str.ptr());
    if (!value) swallow_ordinary();
    return nb::steal<nb::object>(value);
  }
  size_t b = 0, e = text.size();
  while (b < e && ascii_space(text[b])) ++b;
  while (e > b && ascii_space(text[e - 1])) --e;
  if (b == e) return nb::object();
  // A plain decimal number is read here, correctly rounded as the interpreter reads it;
  // signs, infinities, NaN and whatever does not read are left to the interpreter.
  if (text[b] != '+') {
    double v = 0;
    auto [end, error] = std::from_chars(text.data() + b, text.data() + e, v);
    if (error == std::errc() && end == text.data() + e && std::isfinite(v)) return pysem::to_float(v);
  }
  std::string digits(text.substr(b, e - b));
  char* end = nullptr;
  double v = PyOS_string_to_double(digits.c_str(), &end, nullptr);
  if (v == -1.0 && PyErr_Occurred()) {
    swallow_ordinary();
    return nb::object();
  }
  if (end != digits.c_str() + digits.size()) return nb::object();
  return pysem::to_float(v);
}

PyObject* numpy_fn(const char* name) {
  nb::object numpy = nb::module_::import_("numpy");
  return numpy.attr(name).inc_ref().ptr();  // kept for the process
}

// A new one-dimensional numpy array of `n` elements of `dtype`, and its elements.
template <class T>
T* new_array(Py_ssize_t n, const char* dtype, nb::object* array) {
  static PyObject* const empty = numpy_fn("empty");
  nb::object size = orv::steal(PyLong_FromSsize_t(n));
  *array = orv::call(empty, size.ptr(), nb::str(dtype).ptr());
  orv::numpy::View view;
  orv::numpy::view(array->ptr(), &view);
  return reinterpret_cast<T*>(view.data);
}

// Reads the bar times of one reply, with the pandas and codec objects of the call.
class TimeReader {
 public:
  TimeReader() : cls_(timestamp_class()), own_codec_(own_convert_dt()) {}

  // The times of a whole XML reply that C++ can decode, made into timestamps at once:
  // pandas boxes a column of times far faster than it builds them one by one.
  void prepare(const XmlReply& reply, TimeForm form) {
    std::vector<size_t> at_items;
    std::vector<times::TextTime> values;
    for (size_t k = 0; k < reply.items.size(); ++k) {
      const XmlItem& item = reply.items[k];
      int64_t ns;
      if (item.has_id && item.has_value && item.id == "1" && fast_ns(item.value, form, &ns)) {
        at_items.push_back(k);
        values.push_back({ns, 0});  // whole minutes: the resolution pandas gives their text
      }
    }
    if (values.size() < kBatch) return;
    std::vector<nb::object> stamps = times::timestamps_of(values, pd().ptr());
    batch_.resize(reply.items.size());
    for (size_t i = 0; i < at_items.size(); ++i) batch_[at_items[i]] = std::move(stamps[i]);
  }

  // The value of Id "1" (the item at `k` of the reply) under `form`; an empty object
  // when it cannot be read.
  nb::object read(size_t k, const XmlItem& item, TimeForm form) {
    if (k < batch_.size() && batch_[k]) return batch_[k];
    if (!item.has_value) return nb::object();  // no Value, or no text: nothing to read
    int64_t ns;
    if (fast_ns(item.value, form, &ns)) return minute_timestamp(cls_.ptr(), ns);
    nb::object text = text_of(item.value);
    if (resolve(item.value, form) == TimeForm::Date) return guarded_call(cls_.ptr(), text.ptr());
    PyObject* code = PyLong_FromUnicodeObject(text.ptr(), 10);  // int(text)
    if (!code) {
      swallow_ordinary();
      return nb::object();
    }
    nb::object held = nb::steal<nb::object>(code);
    try {
      return convert_dt_global(held.ptr());
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return nb::object();
    }
  }

  // pd.Timestamp(str(value)) for a JSON value.
  nb::object from_json(PyObject* value) {
    PyObject* text = PyObject_Str(value);
    if (!text) {
      swallow_ordinary();
      return nb::object();
    }
    nb::object held = nb::steal<nb::object>(text);
    return guarded_call(cls_.ptr(), held.ptr());
  }

  // _convert_dt(value, 1) for a JSON value.
  nb::object packed_json(PyObject* value) {
    try {
      return convert_dt_global(value, Py_True);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return nb::object();
    }
  }

 private:
  static constexpr size_t kBatch = 64;  // fewer times are made one by one

  static size_t code_points(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }

  // Options read eight characters as a date and anything else as a minute code.
  static TimeForm resolve(std::string_view text, TimeForm form) {
    if (form != TimeForm::ByLength) return form;
    return code_points(text) == 8 ? TimeForm::Date : TimeForm::DecimalMinute;
  }

  // The common forms, worked out without pandas: "20190821" and "2019-08-21" for
  // pd.Timestamp(text); the digits of a decimal minute code for _convert_dt(int(text)),
  // while `_convert_dt` is the module's own.
  bool fast_ns(std::string_view text, TimeForm form, int64_t* ns) const {
    if (resolve(text, form) == TimeForm::DecimalMinute)
      return own_codec_ && text.size() <= 18 && all_digits(text) && decimal_code_ns(number(text), ns);
    bool compact = text.size() == 8 && all_digits(text);
    bool dashed = text.size() == 10 && text[4] == '-' && text[7] == '-' && all_digits(text.substr(0, 4)) &&
                  all_digits(text.substr(5, 2)) && all_digits(text.substr(8, 2));
    if (!compact && !dashed) return false;
    int gap = dashed ? 1 : 0;
    return civil_ns(static_cast<int64_t>(number(text.substr(0, 4))), static_cast<int>(number(text.substr(4 + gap, 2))),
                    static_cast<int>(number(text.substr(6 + 2 * gap, 2))), 0, 0, ns);
  }

  nb::object guarded_call(PyObject* fn, PyObject* arg) {
    PyObject* argv[] = {nullptr, arg};
    PyObject* value = PyObject_Vectorcall(fn, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!value) swallow_ordinary();
    return nb::steal<nb::object>(value);
  }

  nb::object cls_;
  bool own_codec_;
  std::vector<nb::object> batch_;
};

// The local field name of a reply's field id: fields[fields_id.index(id)], asked of the
// request's own lists once per id and reply.
class FieldKeys {
 public:
  FieldKeys(nb::object fields, nb::object ids) : fields_(std::move(fields)), ids_(std::move(ids)) {}

  // An XML Item's Id (None when the Item has none).
  PyObject* key(std::string_view id, bool has_id) {
    if (has_id)
      for (auto& entry : texts_)
        if (entry.first == id) return entry.second.ptr();
    nb::object name = lookup(has_id ? text_of(id).ptr() : Py_None);
    if (!has_id) return keep(name);
    texts_.emplace_back(std::string(id), name);
    return texts_.back().second.ptr();
  }

  // A JSON bar object's key.
  PyObject* key(PyObject* id) {
    for (auto& entry : objects_)
      if (pysem::equal(entry.first.ptr(), id)) return entry.second.ptr();
    nb::object name = lookup(id);
    objects_.emplace_back(orv::borrow(id), name);
    return objects_.back().second.ptr();
  }

 private:
  nb::object lookup(PyObject* id) {
    nb::object at = orv::call_method(ids_.ptr(), ORV_STR("index"), id);
    return orv::steal(PyObject_GetItem(fields_.ptr(), at.ptr()));
  }
  PyObject* keep(nb::object name) {
    others_.push_back(name);
    return name.ptr();
  }

  nb::object fields_, ids_;
  std::vector<std::pair<std::string, nb::object>> texts_;
  std::vector<std::pair<nb::object, nb::object>> objects_;
  std::vector<nb::object> others_;
};

// The row fix-up, called as fix(row) or fix(row, last_symbol_dict=previous). A
// functools.partial is called through its parts, as the partial itself calls them (its
// function with its arguments, the row, its keywords and the call's own), which spares
// the merge of its keywords into a new mapping for every row.
class FixCall {
 public:
  FixCall(nb::object fix, bool with_previous) : fn_(std::move(fix)) {
    static PyObject* const partial = orv::module_attr(ORV_STR("functools"), ORV_STR("partial")).release().ptr();
    std::vector<nb::object> names;
    if (reinterpret_cast<PyObject*>(Py_TYPE(fn_.ptr())) == partial) {
      nb::object partial_args = orv::getattr(fn_.ptr(), ORV_STR("args"));
      nb::object keywords = orv::getattr(fn_.ptr(), ORV_STR("keywords"));
      fn_ = orv::getattr(fn_.ptr(), ORV_STR("func"));
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(partial_args.ptr()); ++i)
        fixed_.push_back(orv::borrow(PyTuple_GET_ITEM(partial_args.ptr(), i)));
      row_at_ = fixed_.size();
      fixed_.emplace_back();  // the row
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(keywords.ptr(), &pos, &key, &value)) {
        if (with_previous && pysem::equal(key, ORV_STR("last_symbol_dict"))) previous_at_ = fixed_.size();
        names.push_back(orv::borrow(key));
        fixed_.push_back(orv::borrow(value));
      }
    } else {
      fixed_.emplace_back();  // the row
    }
    if (with_previous && previous_at_ == kNone) {
      previous_at_ = fixed_.size();
      names.push_back(orv::borrow(ORV_STR("last_symbol_dict")));
      fixed_.emplace_back();
    }
    if (!names.empty()) kwnames_ = orv::tuple_of(names);
    argv_.assign(fixed_.size() + 1, nullptr);
    for (size_t i = 0; i < fixed_.size(); ++i) argv_[i + 1] = fixed_[i].ptr();
  }

  // A new reference, or null with the error set.
  PyObject* operator()(PyObject* row, PyObject* previous) {
    argv_[row_at_ + 1] = row;
    if (previous_at_ != kNone) argv_[previous_at_ + 1] = previous;
    size_t positional = fixed_.size() - (kwnames_ ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames_.ptr())) : 0);
    return PyObject_Vectorcall(fn_.ptr(), argv_.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               kwnames_ ? kwnames_.ptr() : nullptr);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  nb::object fn_;
  std::vector<nb::object> fixed_;  // the arguments that stay, positional then keyword values
  std::vector<PyObject*> argv_;    // one free slot first, for the offset flag
  nb::object kwnames_;
  size_t row_at_ = 0;
  size_t previous_at_ = kNone;
};

// Each parsed row through the request's row fix-up, in reply order: the kept rows, and
// a record when a reply's every row was dropped by a fix-up failing.
class RowLoop {
 public:
  RowLoop(PyObject* request, bool with_previous) : request_(request), rows_(orv::steal(PyList_New(0))) {
    nb::object fix = orv::getattr(request, ORV_STR("data_fix_fn"));
    if (pysem::truthy(fix.ptr())) fix_ = std::make_unique<FixCall>(fix, with_previous);
    previous_ = orv::steal(PyDict_New());
  }

  void take(nb::object row) {
    ++parsed_;
    if (!fix_) {
      keep(row);
      return;
    }
    if (PyObject* fixed = (*fix_)(row.ptr(), previous_.ptr())) {
      keep(nb::steal<nb::object>(fixed));
      return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
    nb::object error = orv::take_error();
    if (!deliberate(error.ptr()) && !failed_++) first_reason_ = reason_of(error.ptr());
  }

  nb::object finish() {
    if (parsed_ && !PyList_GET_SIZE(rows_.ptr()) && failed_) {
      nb::dict extra;
      extra["symbol"] = orv::getattr(request_, ORV_STR("symbol"));
      extra["count"] = failed_;
      extra["reason"] = first_reason_;
      extra["tradeType"] = orv::getattr(request_, ORV_STR("type"));
      nb::object log = orv::global(ORV_STR("system_log"));
      orv::getattr(log.ptr(), ORV_STR("warn"))("get_livefetch_rows_dropped", nb::arg("extra") = extra);
    }
    return frame_of_rows(rows_.ptr());
  }

 private:
  // The fix-ups' own way of leaving a row out.
  static bool deliberate(PyObject* error) {
    nb::object text = pysem::str(error);
    return pysem::equal(text.ptr(), ORV_STR("useless value."));
  }

  void keep(nb::object row) {
    orv::check(PyList_Append(rows_.ptr(), row.ptr()));
    previous_ = std::move(row);
  }

  PyObject* request_;
  std::unique_ptr<FixCall> fix_;
  nb::object previous_;
  nb::object rows_;
  size_t parsed_ = 0, failed_ = 0;
  nb::object first_reason_;
};

void set_value(PyObject* row, PyObject* key, const nb::object& value) {
  orv::check(PyDict_SetItem(row, key, value ? value.ptr() : Py_None));
}

// ---- the frame ----------------------------------------------------------------------------------

enum class Kind { Unknown, Number, Integer, Time, Text, Other };

// What one column's values make in a frame built from row mappings: float64 (numbers,
// None or a missing key as NaN), int64 (integers only, none missing), datetime64[ns]
// (naive timestamps, NaT for None or missing) or object (texts; a missing key NaN; None
// throughout unless a key is missing). Anything else: Other, left to pandas.
struct Column {
  PyObject* name;
  std::vector<PyObject*> cells;  // borrowed from the rows; null: the row lacks the key
  bool missing_or_none = false;
  bool missing = false;
  bool has_float = false;
  Kind kind = Kind::Unknown;

  void classify(PyObject* timestamp) {
    for (PyObject* v : cells) {
      if (!v || v == Py_None) {
        missing_or_none = true;
        missing = missing || !v;
        continue;
      }
      Kind k = Kind::Other;
      if (PyFloat_Check(v)) {
        k = Kind::Number;
        has_float = true;
      } else if (PyLong_CheckExact(v)) {
        k = Kind::Number;
      } else if (reinterpret_cast<PyObject*>(Py_TYPE(v)) == timestamp) {
        k = Kind::Time;
      } else if (PyUnicode_CheckExact(v)) {
        k = Kind::Text;
      }
      if (kind == Kind::Unknown) kind = k;
      if (kind != k) kind = Kind::Other;
    }
    // None throughout: an object column of None, unless a row lacks the key (all NaN)
    if (kind == Kind::Unknown) kind = missing ? Kind::Number : Kind::Text;
    if (kind == Kind::Number && !has_float && !missing_or_none) kind = Kind::Integer;
  }

  // The column as a numpy array; an empty object when its values need pandas after all.
  nb::object array() {
    Py_ssize_t n = static_cast<Py_ssize_t>(cells.size());
    switch (kind) {
      case Kind::Number: {
        nb::object out;
        auto* data = new_array<double>(n, "float64", &out);
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* v = cells[static_cast<size_t>(i)];
          if (!v || v == Py_None) {
            data[i] = Py_NAN;
            continue;
          }
          data[i] = PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
          if (data[i] == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return nb::object();
          }
        }
        return out;
      }
      case Kind::Integer: {
        nb::object out;
        auto* data = new_array<int64_t>(n, "int64", &out);
        for (Py_ssize_t i = 0; i < n; ++i) {
          int overflow = 0;
          data[i] = PyLong_AsLongLongAndOverflow(cells[static_cast<size_t>(i)], &overflow);
          if (overflow) return nb::object();
        }
        return out;
      }
      case Kind::Time: {
        nb::object out;
        auto* data = new_array<int64_t>(n, "int64", &out);
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* v = cells[static_cast<size_t>(i)];
          if (!v || v == Py_None) {
            data[i] = times::kNaT;
            continue;
          }
          PyObject* tz = PyObject_GetAttr(v, ORV_STR("tzinfo"));
          if (!tz) orv::throw_error();
          bool naive = tz == Py_None;
          Py_DECREF(tz);
          if (!naive) return nb::object();
          PyObject* ns = PyObject_GetAttr(v, ORV_STR("value"));
          if (!ns) {
            PyErr_Clear();
            return nb::object();
          }
          data[i] = PyLong_AsLongLong(ns);
          Py_DECREF(ns);
          if (data[i] == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return nb::object();
          }
        }
        return orv::call_method(out.ptr(), ORV_STR("view"), nb::str("datetime64[ns]").ptr());
      }
      case Kind::Text: {
        nb::object out;
        auto** data = new_array<PyObject*>(n, "object", &out);
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyObject* v = cells[static_cast<size_t>(i)];
          PyObject* cell = v ? Py_NewRef(v) : PyFloat_FromDouble(Py_NAN);
          if (!cell) orv::throw_error();
          Py_XSETREF(data[i], cell);
        }
        return out;
      }
      default:
        return nb::object();
    }
  }
};

}  // namespace

nb::object frame_of_rows(PyObject* rows) {
  nb::object frame_class = orv::getattr(pd().ptr(), ORV_STR("DataFrame"));
  Py_ssize_t n = PyList_GET_SIZE(rows);
  if (n == 0) return orv::call(frame_class.ptr());
  auto by_pandas = [&] { return orv::call(frame_class.ptr(), rows); };

  std::vector<Column> columns;
  nb::object position = orv::steal(PyDict_New());  // name -> column number
  for (Py_ssize_t r = 0; r < n; ++r) {
    PyObject* row = PyList_GET_ITEM(rows, r);
    if (!PyDict_CheckExact(row)) return by_pandas();
    Py_ssize_t pos = 0, j = 0;
    PyObject *key, *value;
    while (PyDict_Next(row, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return by_pandas();
      size_t at = static_cast<size_t>(j);
      if (at >= columns.size() || (columns[at].name != key && !pysem::equal(columns[at].name, key))) {
        PyObject* found = PyDict_GetItemWithError(position.ptr(), key);
        if (found) {
          at = PyLong_AsSize_t(found);
        } else {
          if (PyErr_Occurred()) orv::throw_error();
          at = columns.size();
          columns.push_back({key, std::vector<PyObject*>(static_cast<size_t>(n), nullptr)});
          nb::object number = orv::steal(PyLong_FromSize_t(at));
          orv::check(PyDict_SetItem(position.ptr(), key, number.ptr()));
        }
      }
      columns[at].cells[static_cast<size_t>(r)] = value;
      ++j;
    }
  }

  nb::object timestamp = timestamp_class();
  nb::object data = orv::steal(PyDict_New());
  for (Column& column : columns) {
    column.classify(timestamp.ptr());
    nb::object array = column.array();
    if (!array) return by_pandas();
    orv::check(PyDict_SetItem(data.ptr(), column.name, array.ptr()));
  }
  static PyObject* const kwnames = Py_BuildValue("(s)", "copy");
  PyObject* argv[] = {nullptr, data.ptr(), Py_False};  // the columns are the frame's own
  return orv::steal(PyObject_Vectorcall(frame_class.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object xml_frame(PyObject* request, const XmlReply& reply, TimeForm form) {
  if (!reply.has_data) return empty_frame();
  orv::CollectorPause pause;  // every row made here is kept
  FieldKeys keys(orv::getattr(request, ORV_STR("fields")), orv::getattr(request, ORV_STR("fields_id")));
  TimeReader times_of;
  times_of.prepare(reply, form);
  RowLoop loop(request, true);
  std::vector<nb::object> tickers;
  for (size_t i = 0; i < reply.codes.size(); ++i)
    tickers.push_back(reply.has_code[i] ? text_of(reply.codes[i]) : orv::borrow(Py_None));
  for (const XmlRecord& record : reply.records) {
    nb::object row = orv::steal(PyDict_New());
    orv::check(PyDict_SetItem(row.ptr(), ORV_STR("ticker"), tickers[record.code].ptr()));
    for (size_t k = record.first_item; k < record.end_item; ++k) {
      const XmlItem& item = reply.items[k];
      if (item.has_id && item.id == "5") continue;
      bool is_time = item.has_id && item.id == "1";
      nb::object value = is_time ? times_of.read(k, item, form)
                                 : (item.has_value ? float_of(item.value) : nb::object());
      set_value(row.ptr(), keys.key(item.id, item.has_id), value);
    }
    loop.take(std::move(row));
  }
  return loop.finish();
}

nb::object json_frame(PyObject* request, PyObject* code, PyObject* table, PyObject* fields, PyObject* fields_id,
                      bool packed) {
  orv::CollectorPause pause;  // every row made here is kept
  FieldKeys keys(orv::borrow(fields), orv::borrow(fields_id));
  TimeReader times_of;
  RowLoop loop(request, false);
  nb::object bars = orv::steal(PyObject_GetIter(table));
  while (PyObject* next = PyIter_Next(bars.ptr())) {
    nb::object bar = nb::steal<nb::object>(next);
    nb::object row = orv::steal(PyDict_New());
    orv::check(PyDict_SetItem(row.ptr(), ORV_STR("ticker"), code));
    nb::object pairs = orv::steal(PyObject_GetIter(orv::call_method(bar.ptr(), ORV_STR("items")).ptr()));
    while (PyObject* pair = PyIter_Next(pairs.ptr())) {
      nb::object held = nb::steal<nb::object>(pair);
      nb::object key = orv::steal(PySequence_GetItem(pair, 0));
      nb::object raw = orv::steal(PySequence_GetItem(pair, 1));
      if (pysem::equal(key.ptr(), ORV_STR("5"))) continue;
      nb::object value;
      if (pysem::equal(key.ptr(), ORV_STR("1"))) {
        value = packed ? times_of.packed_json(raw.ptr()) : times_of.from_json(raw.ptr());
      } else {
        PyObject* number = PyNumber_Float(raw.ptr());
        if (!number) swallow_ordinary();
        value = nb::steal<nb::object>(number);
      }
      set_value(row.ptr(), keys.key(key.ptr()), value);
    }
    if (PyErr_Occurred()) orv::throw_error();
    loop.take(std::move(row));
  }
  if (PyErr_Occurred()) orv::throw_error();
  return loop.finish();
}

}  // namespace livefetch
