// The trade-log reader: the strategy's "trade_logs" file, one JSON object per line, read
// into rows whose "dt" is a pandas Timestamp, bounded and in time order.
//
// Lines are parsed in C++ (flat objects of texts, numbers, truth values and nulls, the
// rows the engine writes); anything else goes to the module's `json`, which also gives the
// error of a broken line. Times in the usual ISO layouts are read in C++ and made into
// Timestamps in bulk; any other is handed to `Timestamp` itself.
#include "realtime.h"

#include "orvana_native/times.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace realtime {

namespace {

namespace times = orv::times;

// ---- one line of JSON ---------------------------------------------------------------------

// A time read from a row's "dt" text in C++: the text and what it reads as.
struct DtText {
  std::string_view text;
  times::TextTime time{0, 0};
};

class LineParser {
 public:
  // The row of one line as a new dict, or null (no error set) when the line is not one
  // this parser reads; the caller then asks `json`. A "dt" text in an ISO layout is read
  // into `time` and its place in the row holds None until the Timestamp is made.
  PyObject* parse(std::string_view line, bool read_times, DtText* time) {
    p_ = line.data();
    end_ = p_ + line.size();
    time_ = read_times ? time : nullptr;
    if (time) time->text = std::string_view();
    pairs_.clear();
    skip_space();
    if (!take('{')) return nullptr;
    skip_space();
    if (!take('}')) {
      for (;;) {
        skip_space();
        PyObject* key = this->key();
        if (!key) return nullptr;
        skip_space();
        if (!take(':')) return nullptr;
        skip_space();
        nb::object value = key == dt_key_ ? dt_value() : this->value();
        if (!value) return nullptr;
        pairs_.emplace_back(key, std::move(value));
        skip_space();
        if (take(',')) continue;
        if (take('}')) break;
        return nullptr;
      }
    }
    skip_space();
    if (p_ != end_) return nullptr;
    return build().release().ptr();
  }

 private:
  // The row's dict. Rows of the same keys in the same order start as a copy of one such
  // row, so the dict is made at its size at once.
  nb::object build() {
    bool same = template_ && pairs_.size() == template_keys_.size();
    for (size_t i = 0; same && i < pairs_.size(); ++i) same = pairs_[i].first == template_keys_[i];
    nb::object row = orv::steal(same ? PyDict_Copy(template_.ptr()) : PyDict_New());
    for (auto& [key, value] : pairs_) orv::check(PyDict_SetItem(row.ptr(), key, value.ptr()));
    if (!same && static_cast<size_t>(PyDict_GET_SIZE(row.ptr())) == pairs_.size()) {
      template_keys_.clear();
      for (auto& pair : pairs_) template_keys_.push_back(pair.first);
      template_ = orv::steal(PyDict_Copy(row.ptr()));
    }
    return row;
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool word(const char* text, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

  // The raw bytes of a text: true with `raw` and whether it holds escapes; false for a
  // text this parser leaves to `json` (\u escapes, control characters, no end).
  bool raw_string(std::string_view* raw, bool* escaped) {
    if (!take('"')) return false;
    const char* start = p_;
    *escaped = false;
    while (p_ < end_ && *p_ != '"') {
      unsigned char ch = static_cast<unsigned char>(*p_);
      if (ch < 0x20) return false;
      if (ch == '\\') {
        if (p_ + 1 >= end_ || p_[1] == 'u') return false;
        *escaped = true;
        p_ += 2;
        continue;
      }
      ++p_;
    }
    if (p_ >= end_) return false;
    *raw = std::string_view(start, p_ - start);
    ++p_;
    return true;
  }

  static nb::object decode(std::string_view text) {
    return orv::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  }

  nb::object text(std::string_view raw, bool escaped) {
    if (!escaped) return decode(raw);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out += raw[i];
        continue;
      }
      switch (raw[++i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return nb::object();
      }
    }
    return decode(out);
  }

  // A text without escapes. Short ones (codes, kinds, sides: the same few in every row)
  // are made once and shared, as texts are values that never change.
  nb::object short_text(std::string_view raw) {
    if (raw.size() > kShortText) return decode(raw);
    size_t slot = std::hash<std::string_view>()(raw) % kTextSlots;
    auto& [known, object] = texts_[slot];
    if (object && known == raw) return object;
    nb::object made = decode(raw);
    known.assign(raw.data(), raw.size());
    object = made;
    return made;
  }

  // A key, one object per distinct key text (borrowed from the parser's own list).
  PyObject* key() {
    std::string_view raw;
    bool escaped;
    if (!raw_string(&raw, &escaped)) return nullptr;
    if (!escaped)
      for (auto& [known, object] : keys_)
        if (known == raw) return object.ptr();
    nb::object made = text(raw, escaped);
    if (!made) return nullptr;
    keys_.emplace_back(escaped ? orv::utf8(made) : std::string(raw), made);
    if (!escaped && raw == "dt") dt_key_ = made.ptr();
    return made.ptr();
  }

  // The value of "dt": an ISO text is read here (None holds its place), anything else is
  // an ordinary value. A later "dt" of the same row takes the place of an earlier one.
  nb::object dt_value() {
    if (time_) time_->text = std::string_view();
    const char* at = p_;
    std::string_view raw;
    bool escaped;
    if (time_ && p_ < end_ && *p_ == '"' && raw_string(&raw, &escaped) && !escaped &&
        times::parse_text(raw, &time_->time)) {
      time_->text = raw;
      return orv::borrow(Py_None);
    }
    p_ = at;
    return value();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, as int or float, as Python reads them.
  nb::object number() {
    const char* start = p_;
    bool negative = take('-');
    uint64_t mantissa = 0;
    int significant = 0, exponent = 0;
    auto accumulate = [&](bool fraction) {
      int d = *p_ - '0';
      if (mantissa != 0 || d != 0) {
        if (significant < 19) mantissa = mantissa * 10 + static_cast<uint64_t>(d);
        ++significant;
      }
      if (fraction) --exponent;
      ++p_;
    };
    if (take('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (digit()) accumulate(false);
    } else {
      return nb::object();
    }
    bool is_float = false;
    if (take('.')) {
      is_float = true;
      if (!digit()) return nb::object();
      while (digit()) accumulate(true);
    }
    int written_exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool minus = false;
      if (!take('+')) minus = take('-');
      if (!digit()) return nb::object();
      while (digit()) {
        if (written_exponent < 100000) written_exponent = written_exponent * 10 + (*p_ - '0');
        ++p_;
      }
      exponent += minus ? -written_exponent : written_exponent;
    }
    if (!is_float) {
      if (significant <= 18) return orv::steal(PyLong_FromLongLong(negative ? -static_cast<long long>(mantissa)
                                                                       : static_cast<long long>(mantissa)));
    } else if (significant <= 15 && exponent >= -22 && exponent <= 22) {
      // Exact: a mantissa below 2**53 and a power of ten that doubles hold exactly, so
      // one multiplication or division rounds correctly, as float() does.
      static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double value = static_cast<double>(mantissa);
      value = exponent < 0 ? value / kPowers[-exponent] : value * kPowers[exponent];
      return orv::steal(PyFloat_FromDouble(negative ? -value : value));
    }
    size_t n = p_ - start;
    char buffer[64];
    if (n >= sizeof(buffer)) return nb::object();
    std::memcpy(buffer, start, n);
    buffer[n] = '\0';
    if (is_float) {
      double value = PyOS_string_to_double(buffer, nullptr, nullptr);
      if (value == -1.0 && PyErr_Occurred()) orv::throw_error();
      return orv::steal(PyFloat_FromDouble(value));
    }
    return orv::steal(PyLong_FromString(buffer, nullptr, 10));
  }

  nb::object value() {
    if (p_ >= end_) return nb::object();
    switch (*p_) {
      case '"': {
        std::string_view raw;
        bool escaped;
        if (!raw_string(&raw, &escaped)) return nb::object();
        return escaped ? text(raw, escaped) : short_text(raw);
      }
      case 't': return word("true", 4) ? orv::borrow(Py_True) : nb::object();
      case 'f': return word("false", 5) ? orv::borrow(Py_False) : nb::object();
      case 'n': return word("null", 4) ? orv::borrow(Py_None) : nb::object();
      default: return number();
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  DtText* time_ = nullptr;
  static constexpr size_t kShortText = 16, kTextSlots = 509;
  std::vector<std::pair<std::string, nb::object>> texts_ = std::vector<std::pair<std::string, nb::object>>(kTextSlots);
  std::vector<std::pair<std::string, nb::object>> keys_;
  PyObject* dt_key_ = nullptr;  // borrowed from keys_
  std::vector<std::pair<PyObject*, nb::object>> pairs_;
  nb::object template_;
  std::vector<PyObject*> template_keys_;
};

// ---- rows -----------------------------------------------------------------------------------

struct Row {
  nb::object row;       // the dict (or whatever JSON gave)
  nb::object dt;        // its Timestamp, once made
  int64_t ns = 0;       // the time as naive nanoseconds, when `naive`
  bool naive = false;   // a naive time other than NaT
  int slot = -1;        // index into the parsed times still to be made into Timestamps
};

nb::object json_loads(std::string_view line) {
  nb::object text = orv::steal(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "strict"));
  return orv::call_method(orv::global(ORV_STR("json")).ptr(), ORV_STR("loads"), text.ptr());
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The Timestamps of the parsed times, made in bulk.
void make_times(std::vector<Row*>& rows, const std::vector<times::TextTime>& parsed) {
  std::vector<nb::object> made = times::timestamps_of(parsed, orv::global(ORV_STR("pd")).ptr());
  for (Row* row : rows)
    if (row->slot >= 0) {
      row->dt = made[row->slot];
      row->slot = -1;
    }
}

// A bound: None when its truth value is false, else Timestamp(bound), with its naive
// nanoseconds when it has them.
struct Bound {
  nb::object time;
  int64_t ns = 0;
  bool naive = false;
};

Bound bound_of(PyObject* value) {
  Bound b;
  if (!pysem::truthy(value)) return b;
  b.time = timestamp(value);
  PyObject* timestamp_type = orv::getattr(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Timestamp")).ptr();
  b.naive = times::known_ns(b.time.ptr(), timestamp_type, &b.ns);
  return b;
}

// Whether the row lies outside the bounds (a row time below the lower or above the upper).
bool outside(Row& row, const Bound& lower, const Bound& upper) {
  auto beyond = [&](const Bound& b, int op) {
    if (!b.time) return false;
    if (row.naive && b.naive) return op == Py_LT ? row.ns < b.ns : row.ns > b.ns;
    return orv::check(PyObject_RichCompareBool(row.dt.ptr(), b.time.ptr(), op)) != 0;
  };
  return beyond(lower, Py_LT) || beyond(upper, Py_GT);
}

}  // namespace

// RealtimeService.get_tradelogs(self, start_time=None, end_time=None)
//
// A strategy without fills yet has no trade-log file: no rows. The engine appends while
// a reader reads, so trailing blank lines and a last line cut short are left out.
nb::object service_get_tradelogs(Call& c) {
  Bound lower = bound_of(c[0]);
  Bound upper = bound_of(c[1]);

  nb::object path = os_path("join", orv::getattr(c.self, ORV_STR("persist_path")).ptr(), nb::str("trade_logs").ptr());
  nb::object text = read_text(path.ptr());
  if (!text) return nb::list();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) orv::throw_error();
  std::string_view content(data, static_cast<size_t>(size));

  std::vector<std::string_view> lines;
  for (size_t at = 0; at < content.size();) {
    size_t stop = content.find('\n', at);
    size_t next = stop == std::string_view::npos ? content.size() : stop + 1;
    lines.push_back(content.substr(at, next - at));
    at = next;
  }
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  const bool torn_possible = !lines.empty() && lines.back().back() != '\n';

  nb::object timestamp_class = orv::global(ORV_STR("Timestamp"));
  nb::object pandas_timestamp = orv::getattr(orv::global(ORV_STR("pd")).ptr(), ORV_STR("Timestamp"));
  const bool quick_times =
      PyType_Check(timestamp_class.ptr()) &&
      PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(timestamp_class.ptr()),
                       reinterpret_cast<PyTypeObject*>(pandas_timestamp.ptr()));

  LineParser parser;
  std::vector<Row> rows;
  rows.reserve(lines.size());
  std::vector<times::TextTime> parsed;
  std::string previous_text;
  // One Timestamp for a run of rows with the same time text (the fills of one trigger).
  auto take_time = [&](Row& r, std::string_view text, const times::TextTime& time) {
    if (parsed.empty() || previous_text != text) {
      parsed.push_back(time);
      previous_text.assign(text.data(), text.size());
    }
    r.slot = static_cast<int>(parsed.size()) - 1;
    r.ns = time.ns;
    r.naive = true;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    Row r;
    DtText time;
    if (PyObject* fast = parser.parse(line, quick_times, &time)) {
      r.row = orv::steal(fast);
    } else {
      if (PyErr_Occurred()) orv::throw_error();
      time.text = std::string_view();
      try {
        r.row = json_loads(line);
      } catch (nb::python_error& error) {
        if (i + 1 == lines.size() && torn_possible && error.matches(PyExc_ValueError)) break;
        throw;
      }
    }
    if (!time.text.empty()) {
      take_time(r, time.text, time.time);
      rows.push_back(std::move(r));
      continue;
    }
    nb::object dt_value = orv::get_item(r.row.ptr(), ORV_STR("dt"));
    PyObject* dt = dt_value.ptr();
    Py_ssize_t n = 0;
    const char* chars = quick_times && PyUnicode_CheckExact(dt) ? PyUnicode_AsUTF8AndSize(dt, &n) : nullptr;
    if (!chars) PyErr_Clear();
    times::TextTime t;
    if (chars && times::parse_text(std::string_view(chars, static_cast<size_t>(n)), &t)) {
      take_time(r, std::string_view(chars, static_cast<size_t>(n)), t);
    } else {
      r.dt = timestamp(dt);
      r.naive = times::known_ns(r.dt.ptr(), pandas_timestamp.ptr(), &r.ns);
    }
    rows.push_back(std::move(r));
  }

  // Bounds, inclusive at both ends.
  std::vector<Row*> kept;
  kept.reserve(rows.size());
  const bool bounds_by_ns = (!lower.time || lower.naive) && (!upper.time || upper.naive);
  if (!bounds_by_ns) {
    std::vector<Row*> all;
    for (Row& r : rows) all.push_back(&r);
    make_times(all, parsed);
  }
  for (Row& r : rows)
    if (!outside(r, lower, upper)) kept.push_back(&r);
  make_times(kept, parsed);
  for (Row* r : kept) orv::check(PyObject_SetItem(r->row.ptr(), ORV_STR("dt"), r->dt.ptr()));

  // In time order, rows of one time in file order.
  bool all_naive = std::all_of(kept.begin(), kept.end(), [](const Row* r) { return r->naive; });
  nb::list result;
  if (all_naive) {
    std::stable_sort(kept.begin(), kept.end(), [](const Row* a, const Row* b) { return a->ns < b->ns; });
    for (Row* r : kept) orv::check(PyList_Append(result.ptr(), r->row.ptr()));
    return std::move(result);
  }
  for (Row* r : kept) orv::check(PyList_Append(result.ptr(), r->row.ptr()));
  nb::object key = orv::call(orv::module_attr(ORV_STR("operator"), ORV_STR("itemgetter")).ptr(), ORV_STR("dt"));
  nb::dict by_time;
  by_time["key"] = key;
  nb::object sorted = orv::module_attr(ORV_STR("builtins"), ORV_STR("sorted"));
  return orv::steal(PyObject_Call(sorted.ptr(), orv::tuple_of({result}).ptr(), by_time.ptr()));
}

}  // namespace realtime
