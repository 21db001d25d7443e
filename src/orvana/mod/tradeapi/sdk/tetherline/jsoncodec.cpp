// The terminal's body codec: JSON text in GBK.
//
// Bodies are written as the host's JSON writer writes them with the separators "," and
// ":" and ASCII escapes, and read as its JSON reader reads them. The common values
// (plain dicts with text keys, lists, tuples, texts, numbers, true, false, null) are
// written and read here directly on the bytes; anything else, and every text that is not
// valid JSON, goes to the `json` module itself, so results and error messages are
// always exactly its own.
#include "tetherline.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tether {

namespace {

// Deeper values than this are left to the json module (which raises RecursionError for
// what it cannot nest, and ValueError for a circular reference).
constexpr int kMaxDepth = 512;

const char kHex[] = "0123456789abcdef";

// ---- writing --------------------------------------------------------------------------

// For each Latin-1 character: 0 written as it is, 1 written as a two-character escape,
// 2 written as \u00XX.
struct EscapeTable {
  unsigned char kind[256];
  char letter[256];
  EscapeTable() {
    for (int c = 0; c < 256; ++c) {
      kind[c] = (c >= 0x20 && c <= 0x7e) ? 0 : 2;
      letter[c] = 0;
    }
    const std::pair<int, char> two[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                        {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
    for (const auto& [c, l] : two) {
      kind[c] = 1;
      letter[c] = l;
    }
  }
};
const EscapeTable kEscape;

// A growing byte buffer, written through raw pointers.
class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { std::free(data_); }

  // Room for `more` bytes at the end; write there, then commit the new end.
  char* room(size_t more) {
    if (size_ + more > capacity_) grow(size_ + more);
    return data_ + size_;
  }
  void commit(char* end) { size_ = static_cast<size_t>(end - data_); }
  void put(char c) {
    *room(1) = c;
    ++size_;
  }
  void append(const char* p, size_t n) {
    std::memcpy(room(n), p, n);
    size_ += n;
  }
  void append(const char* literal) { append(literal, std::strlen(literal)); }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  // Empties the buffer, giving back the memory a large value needed.
  void reset() {
    size_ = 0;
    if (capacity_ > (size_t(4) << 20)) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
    }
  }

 private:
  void grow(size_t need) {
    size_t capacity = std::max({need, capacity_ * 2, size_t(256)});
    char* grown = static_cast<char*>(std::realloc(data_, capacity));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

char* unicode_escape(char* w, Py_UCS4 c) {
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(c >> 12) & 15];
  w[3] = kHex[(c >> 8) & 15];
  w[4] = kHex[(c >> 4) & 15];
  w[5] = kHex[c & 15];
  return w + 6;
}

// Writes one character of a text at `w` (at most 12 bytes); answers the new end.
char* text_char(char* w, Py_UCS4 c) {
  if (c < 256) {
    switch (kEscape.kind[c]) {
      case 0: *w = static_cast<char>(c); return w + 1;
      case 1:
        w[0] = '\\';
        w[1] = kEscape.letter[c];
        return w + 2;
      default: return unicode_escape(w, c);
    }
  }
  if (c >= 0x10000) {
    c -= 0x10000;
    w = unicode_escape(w, 0xd800 | (c >> 10));
    return unicode_escape(w, 0xdc00 | (c & 0x3ff));
  }
  return unicode_escape(w, c);
}

template <class T>
char* text_chars(char* w, const T* p, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) w = text_char(w, p[i]);
  return w;
}

class Writer {
 public:
  explicit Writer(Out& out) : out_(out) {}

  // False when the value holds something this writer leaves to the json module.
  bool value(PyObject* o, int depth) {
    if (o == Py_None) return append("null");
    if (o == Py_True) return append("true");
    if (o == Py_False) return append("false");
    if (PyUnicode_CheckExact(o)) return text(o);
    if (PyLong_CheckExact(o)) return integer(o);
    if (PyFloat_CheckExact(o)) return real(PyFloat_AS_DOUBLE(o));
    if (depth >= kMaxDepth) return false;
    if (PyDict_CheckExact(o)) return object(o, depth);
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return array(o, depth);
    return false;
  }

 private:
  bool append(const char* literal) {
    out_.append(literal);
    return true;
  }

  bool text(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void* data = PyUnicode_DATA(s);
    char* w = out_.room(static_cast<size_t>(n) * 12 + 2);
    *w++ = '"';
    switch (PyUnicode_KIND(s)) {
      case PyUnicode_1BYTE_KIND: w = text_chars(w, static_cast<const Py_UCS1*>(data), n); break;
      case PyUnicode_2BYTE_KIND: w = text_chars(w, static_cast<const Py_UCS2*>(data), n); break;
      default: w = text_chars(w, static_cast<const Py_UCS4*>(data), n); break;
    }
    *w++ = '"';
    out_.commit(w);
    return true;
  }

  bool integer(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
      if (v == -1 && PyErr_Occurred()) orv::throw_error();
      char* w = out_.room(24);
      out_.commit(std::to_chars(w, w + 24, v).ptr);
      return true;
    }
    nb::object digits = orv::steal(PyLong_Type.tp_repr(o));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(digits.ptr(), &size);
    if (!utf8) orv::throw_error();
    out_.append(utf8, static_cast<size_t>(size));
    return true;
  }

  bool real(double v) {
    if (std::isnan(v)) return append("NaN");
    if (std::isinf(v)) return append(v > 0 ? "Infinity" : "-Infinity");
    char* repr = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!repr) orv::throw_error();
    out_.append(repr);
    PyMem_Free(repr);
    return true;
  }

  bool object(PyObject* d, int depth) {
    out_.put('{');
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    bool first = true;
    while (PyDict_Next(d, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return false;
      if (!first) out_.put(',');
      first = false;
      text(key);
      out_.put(':');
      if (!value(item, depth + 1)) return false;
    }
    out_.put('}');
    return true;
  }

  bool array(PyObject* seq, int depth) {
    out_.put('[');
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out_.put(',');
      if (!value(items[i], depth + 1)) return false;
    }
    out_.put(']');
    return true;
  }

  Out& out_;
};

// What the json module writes, in GBK.
nb::object library_body(PyObject* value) {
  nb::object json = orv::global(ORV_STR("json"));
  static PyObject* const kwnames = Py_BuildValue("(s)", "separators");
  static PyObject* const separators = Py_BuildValue("(ss)", ",", ":");
  nb::object dumps = orv::getattr(json.ptr(), ORV_STR("dumps"));
  PyObject* argv[] = {nullptr, value, separators};
  nb::object text = orv::steal(PyObject_Vectorcall(dumps.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  return orv::call_method(text.ptr(), ORV_STR("encode"), ORV_STR("gbk"));
}

// ---- reading --------------------------------------------------------------------------

bool is_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
// The value of each ASCII hexadecimal digit; -1 for every other code.
struct HexTable {
  signed char value[128];
  HexTable() {
    for (int c = 0; c < 128; ++c)
      value[c] = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
  }
};
const HexTable kHexValue;
int hex_value(Py_UCS4 c) { return c < 128 ? kHexValue.value[c] : -1; }

// A JSON reader over one text of code units Ch. Every method answers a new reference,
// or null when the text is not what this reader takes (no error set, or the runtime's
// error set); the caller then hands the text to the json module.
template <class Ch>
class Reader {
 public:
  Reader(const Ch* p, size_t n) : p_(p), end_(p + n) {}

  PyObject* document() {
    orv::CollectorPause pause;
    memo_ = orv::steal(PyDict_New());
    space();
    PyObject* v = value(0);
    if (!v) return nullptr;
    space();
    if (p_ != end_) {
      Py_DECREF(v);
      return nullptr;
    }
    return v;
  }

 private:
  void space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (p_[i] != static_cast<Ch>(word[i])) return false;
    p_ += n;
    return true;
  }
  static PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
  }

  PyObject* value(int depth) {
    if (p_ >= end_) return nullptr;
    switch (*p_) {
      case '"': return text();
      case '{': return depth < kMaxDepth ? object(depth) : nullptr;
      case '[': return depth < kMaxDepth ? array(depth) : nullptr;
      case 'n': return literal("null") ? new_ref(Py_None) : nullptr;
      case 't': return literal("true") ? new_ref(Py_True) : nullptr;
      case 'f': return literal("false") ? new_ref(Py_False) : nullptr;
      case 'N': return literal("NaN") ? PyFloat_FromDouble(std::nan("")) : nullptr;
      case 'I': return literal("Infinity") ? PyFloat_FromDouble(HUGE_VAL) : nullptr;
      case '-':
        if (literal("-Infinity")) return PyFloat_FromDouble(-HUGE_VAL);
        return number();
      default: return is_digit(*p_) ? number() : nullptr;
    }
  }

  PyObject* number() {
    const Ch* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return nullptr;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return nullptr;
    }
    bool real = false;
    if (p_ + 1 < end_ && *p_ == '.' && is_digit(p_[1])) {
      real = true;
      p_ += 2;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const Ch* mark = p_++;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const Ch* digits = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ > digits)
        real = true;
      else
        p_ = mark;
    }
    size_t n = static_cast<size_t>(p_ - start);
    char small[64];
    std::string large;
    char* digits = small;
    if (n >= sizeof small) {
      large.resize(n + 1);
      digits = large.data();
    }
    for (size_t i = 0; i < n; ++i) digits[i] = static_cast<char>(start[i]);
    digits[n] = '\0';
    if (real) {
      // Correctly rounded, as float() reads it; out of range (inf or 0.0) by the runtime.
      double v = 0;
      if (std::from_chars(digits, digits + n, v).ec == std::errc()) return PyFloat_FromDouble(v);
      v = PyOS_string_to_double(digits, nullptr, nullptr);
      if (v == -1.0 && PyErr_Occurred()) return nullptr;
      return PyFloat_FromDouble(v);
    }
    if (n <= 18) {
      long long v = 0;
      std::from_chars(digits, digits + n, v);
      return PyLong_FromLongLong(v);
    }
    return PyLong_FromString(digits, nullptr, 10);
  }

  // The character at `q` of a text, its escapes read; false where the text is not JSON.
  bool text_char(const Ch*& q, Py_UCS4& c) const {
    c = *q++;
    if (c < 0x20) return false;
    if (c != '\\') return true;
    if (q >= end_) return false;
    switch (*q++) {
      case '"': c = '"'; return true;
      case '\\': c = '\\'; return true;
      case '/': c = '/'; return true;
      case 'b': c = '\b'; return true;
      case 'f': c = '\f'; return true;
      case 'n': c = '\n'; return true;
      case 'r': c = '\r'; return true;
      case 't': c = '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int u = hex4(q);
    if (u < 0) return false;
    c = static_cast<Py_UCS4>(u);
    // A high surrogate followed by the escape of a low one is one character.
    if (c >= 0xd800 && c <= 0xdbff && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') {
      const Ch* low_at = q + 2;
      int low = hex4(low_at);
      if (low < 0) return false;
      if (low >= 0xdc00 && low <= 0xdfff) {
        c = 0x10000 + (((c - 0xd800) << 10) | (static_cast<Py_UCS4>(low) - 0xdc00));
        q = low_at;
      }
    }
    return true;
  }

  template <class T>
  void fill(T* out, const Ch* q) const {
    Py_UCS4 c;
    while (*q != '"') {
      text_char(q, c);
      *out++ = static_cast<T>(c);
    }
  }

  PyObject* text() {
    ++p_;  // the opening quote
    const Ch* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) ++p_;
    if (p_ >= end_ || *p_ < 0x20) return nullptr;
    if (*p_ == '"') {
      PyObject* s = PyUnicode_FromKindAndData(static_cast<int>(sizeof(Ch)), start, p_ - start);
      ++p_;
      return s;
    }
    // With escapes: one pass to measure the text, one to write it.
    Py_ssize_t count = p_ - start;
    Py_UCS4 widest = 0;
    for (const Ch* q = start; q < p_; ++q) widest = *q > widest ? *q : widest;
    const Ch* q = p_;
    for (;;) {
      if (q >= end_) return nullptr;
      if (*q == '"') break;
      Py_UCS4 c;
      if (!text_char(q, c)) return nullptr;
      widest = c > widest ? c : widest;
      ++count;
    }
    PyObject* s = PyUnicode_New(count, widest);
    if (!s) return nullptr;
    switch (PyUnicode_KIND(s)) {
      case PyUnicode_1BYTE_KIND: fill(PyUnicode_1BYTE_DATA(s), start); break;
      case PyUnicode_2BYTE_KIND: fill(PyUnicode_2BYTE_DATA(s), start); break;
      default: fill(PyUnicode_4BYTE_DATA(s), start); break;
    }
    p_ = q + 1;
    return s;
  }

  int hex4(const Ch*& q) const {
    if (end_ - q < 4) return -1;
    int a = hex_value(q[0]), b = hex_value(q[1]), c = hex_value(q[2]), d = hex_value(q[3]);
    if ((a | b | c | d) < 0) return -1;
    q += 4;
    return (a << 12) | (b << 8) | (c << 4) | d;
  }

  PyObject* object(int depth) {
    ++p_;
    nb::object d = orv::steal(PyDict_New());
    space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return d.release().ptr();
    }
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return nullptr;
      PyObject* raw_key = text();
      if (!raw_key) return nullptr;
      nb::object fresh = orv::steal(raw_key);
      // Equal keys share one text object (borrowed from the memo), as the json
      // module's reader does.
      PyObject* key = PyDict_SetDefault(memo_.ptr(), raw_key, raw_key);
      if (!key) return nullptr;
      space();
      if (p_ >= end_ || *p_ != ':') return nullptr;
      ++p_;
      space();
      PyObject* v = value(depth + 1);
      if (!v) return nullptr;
      int status = PyDict_SetItem(d.ptr(), key, v);
      Py_DECREF(v);
      if (status < 0) return nullptr;
      space();
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return d.release().ptr();
      }
      if (p_ >= end_ || *p_ != ',') return nullptr;
      ++p_;
      space();
    }
  }

  PyObject* array(int depth) {
    ++p_;
    nb::object list = orv::steal(PyList_New(0));
    space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return list.release().ptr();
    }
    for (;;) {
      PyObject* v = value(depth + 1);
      if (!v) return nullptr;
      int status = PyList_Append(list.ptr(), v);
      Py_DECREF(v);
      if (status < 0) return nullptr;
      space();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return list.release().ptr();
      }
      if (p_ >= end_ || *p_ != ',') return nullptr;
      ++p_;
      space();
    }
  }

  const Ch* p_;
  const Ch* end_;
  nb::object memo_;
};

template <class Ch>
PyObject* read_units(const void* data, Py_ssize_t n) {
  return Reader<Ch>(static_cast<const Ch*>(data), static_cast<size_t>(n)).document();
}

// The json module's reading of a text: its value or its own error.
nb::object library_value(PyObject* text) {
  nb::object json = orv::global(ORV_STR("json"));
  return orv::call_method(json.ptr(), ORV_STR("loads"), text);
}

nb::object read_text(PyObject* text) {
  PyObject* v = nullptr;
  const void* data = PyUnicode_DATA(text);
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: v = read_units<Py_UCS1>(data, n); break;
    case PyUnicode_2BYTE_KIND: v = read_units<Py_UCS2>(data, n); break;
    default: v = read_units<Py_UCS4>(data, n); break;
  }
  if (v) return orv::steal(v);
  PyErr_Clear();
  return library_value(text);
}

bool all_ascii(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

// ---- masking ----------------------------------------------------------------------------

constexpr const char* kTokenKey = "fund_token";
constexpr const char* kMask = "******";

// A copy of a read body with every "fund_token" member's value masked, at any depth.
nb::object mask_copy(PyObject* v, bool& found) {
  if (PyDict_Check(v)) {
    nb::object out = orv::steal(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(v, &pos, &key, &item)) {
      bool secret = PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kTokenKey) == 0;
      found |= secret;
      nb::object value = secret ? nb::object(nb::str(kMask)) : mask_copy(item, found);
      orv::check(PyDict_SetItem(out.ptr(), key, value.ptr()));
    }
    return out;
  }
  if (PyList_Check(v)) {
    Py_ssize_t n = PyList_GET_SIZE(v);
    nb::object out = orv::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.ptr(), i, mask_copy(PyList_GET_ITEM(v, i), found).release().ptr());
    return out;
  }
  return orv::borrow(v);
}

bool contains(const char* p, size_t n, const char* needle) {
  return ::memmem(p, n, needle, std::strlen(needle)) != nullptr;
}

}  // namespace

nb::object encode_body(PyObject* value) {
  thread_local Out out;
  out.reset();
  if (!Writer(out).value(value, 0)) return library_body(value);
  return orv::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

nb::object decode_body(PyObject* body) {
  if (!orv::pysem::truthy(body)) return orv::borrow(body);
  if (!PyBytes_Check(body)) {
    nb::object text = orv::call_method(body, ORV_STR("decode"), ORV_STR("gbk"));
    return read_text(text.ptr());
  }
  const char* p = PyBytes_AS_STRING(body);
  Py_ssize_t n = PyBytes_GET_SIZE(body);
  if (all_ascii(p, static_cast<size_t>(n))) {
    if (PyObject* v = read_units<unsigned char>(p, n)) return orv::steal(v);
    PyErr_Clear();
  }
  nb::object text = orv::steal(PyUnicode_Decode(p, n, "gbk", "strict"));
  return read_text(text.ptr());
}

nb::object masked_for_log(PyObject* body, std::string_view tail) {
  const char* p = PyBytes_AS_STRING(body);
  size_t n = static_cast<size_t>(PyBytes_GET_SIZE(body));
  // A member named fund_token shows its name in the bytes, unless it is spelt with
  // escapes of ASCII letters (\u00XX).
  if (!contains(p, n, kTokenKey) && !contains(p, n, "\\u00")) return nb::object();
  nb::object value;
  try {
    value = decode_body(body);
  } catch (nb::python_error&) {
    return nb::none();
  }
  bool found = false;
  nb::object masked = mask_copy(value.ptr(), found);
  if (!found) return nb::object();
  nb::object text = encode_body(masked.ptr());
  if (tail.empty()) return text;
  nb::object rest = orv::steal(PyBytes_FromStringAndSize(tail.data(), static_cast<Py_ssize_t>(tail.size())));
  return orv::steal(PyNumber_Add(text.ptr(), rest.ptr()));
}

}  // namespace tether
