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
    const std::pair<int, char> two[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                        {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
    for (const auto& [c, l] : two) {
      kind[c] = 1;
      letter[c] = l;
    }
  }
};
const EscapeTable kEscape;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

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

  void unicode_escape(Py_UCS4 c) {
    char e[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
    out_.append(e, 6);
  }

  void escape(Py_UCS4 c) {
    if (c < 256 && kEscape.kind[c] == 1) {
      out_.push_back('\\');
      out_.push_back(kEscape.letter[c]);
    } else if (c >= 0x10000) {
      c -= 0x10000;
      unicode_escape(0xd800 | (c >> 10));
      unicode_escape(0xdc00 | (c & 0x3ff));
    } else {
      unicode_escape(c);
    }
  }

  bool text(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    out_.push_back('"');
    if (kind == PyUnicode_1BYTE_KIND) {
      const Py_UCS1* p = static_cast<const Py_UCS1*>(data);
      Py_ssize_t i = 0;
      while (i < n) {
        Py_ssize_t j = i;
        while (j < n && kEscape.kind[p[j]] == 0) ++j;
        out_.append(reinterpret_cast<const char*>(p + i), static_cast<size_t>(j - i));
        if (j < n) escape(p[j]);
        i = j + 1;
      }
    } else {
      out_.reserve(out_.size() + static_cast<size_t>(n) * 6 + 2);
      for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\')
          out_.push_back(static_cast<char>(c));
        else
          escape(c);
      }
    }
    out_.push_back('"');
    return true;
  }

  bool integer(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
      if (v == -1 && PyErr_Occurred()) orv::throw_error();
      char buf[24];
      auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
      out_.append(buf, static_cast<size_t>(end - buf));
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
    out_.push_back('{');
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    bool first = true;
    while (PyDict_Next(d, &pos, &key, &item)) {
      if (!PyUnicode_CheckExact(key)) return false;
      if (!first) out_.push_back(',');
      first = false;
      text(key);
      out_.push_back(':');
      if (!value(item, depth + 1)) return false;
    }
    out_.push_back('}');
    return true;
  }

  bool array(PyObject* seq, int depth) {
    out_.push_back('[');
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) out_.push_back(',');
      if (!value(items[i], depth + 1)) return false;
    }
    out_.push_back(']');
    return true;
  }

  std::string& out_;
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
int hex_value(Py_UCS4 c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// A JSON reader over one text of code units Ch. Every method answers a new reference,
// or null when the text is not what this reader takes (no error set, or the runtime's
// error set); the caller then hands the text to the json module.
template <class Ch>
class Reader {
 public:
  Reader(const Ch* p, size_t n) : p_(p), end_(p + n) {}

  PyObject* document() {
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
      case '"':
        return text();
      case '{':
        return depth < kMaxDepth ? object(depth) : nullptr;
      case '[':
        return depth < kMaxDepth ? array(depth) : nullptr;
      case 'n':
        return literal("null") ? new_ref(Py_None) : nullptr;
      case 't':
        return literal("true") ? new_ref(Py_True) : nullptr;
      case 'f':
        return literal("false") ? new_ref(Py_False) : nullptr;
      case 'N':
        return literal("NaN") ? PyFloat_FromDouble(std::nan("")) : nullptr;
      case 'I':
        return literal("Infinity") ? PyFloat_FromDouble(HUGE_VAL) : nullptr;
      case '-':
        if (literal("-Infinity")) return PyFloat_FromDouble(-HUGE_VAL);
        return number();
      default:
        return is_digit(*p_) ? number() : nullptr;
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
    std::string digits(n, '\0');
    for (size_t i = 0; i < n; ++i) digits[i] = static_cast<char>(start[i]);
    if (real) {
      double v = PyOS_string_to_double(digits.c_str(), nullptr, nullptr);
      if (v == -1.0 && PyErr_Occurred()) return nullptr;
      return PyFloat_FromDouble(v);
    }
    if (n <= 18) {
      long long v = 0;
      std::from_chars(digits.data(), digits.data() + n, v);
      return PyLong_FromLongLong(v);
    }
    return PyLong_FromString(digits.c_str(), nullptr, 10);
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
    chars_.assign(start, p_);
    Py_UCS4 widest = 0;
    for (Py_UCS4 c : chars_) widest = c > widest ? c : widest;
    while (p_ < end_) {
      Py_UCS4 c = *p_;
      if (c == '"') {
        ++p_;
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(chars_.size()), widest);
        if (!s) return nullptr;
        int kind = PyUnicode_KIND(s);
        void* data = PyUnicode_DATA(s);
        for (size_t i = 0; i < chars_.size(); ++i) PyUnicode_WRITE(kind, data, i, chars_[i]);
        return s;
      }
      if (c < 0x20) return nullptr;
      ++p_;
      if (c == '\\') {
        if (p_ >= end_) return nullptr;
        Py_UCS4 e = *p_++;
        switch (e) {
          case '"': case '\\': case '/': c = e; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'u': {
            int u = hex4();
            if (u < 0) return nullptr;
            c = static_cast<Py_UCS4>(u);
            // A high surrogate followed by the escape of a low one is one character.
            if (c >= 0xd800 && c <= 0xdbff && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const Ch* back = p_;
              p_ += 2;
              int low = hex4();
              if (low < 0) return nullptr;
              if (low >= 0xdc00 && low <= 0xdfff)
                c = 0x10000 + (((c - 0xd800) << 10) | (static_cast<Py_UCS4>(low) - 0xdc00));
              else
                p_ = back;
            }
            break;
          }
          default:
            return nullptr;
        }
      }
      widest = c > widest ? c : widest;
      chars_.push_back(c);
    }
    return nullptr;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    p_ += 4;
    return v;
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
  std::vector<Py_UCS4> chars_;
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
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, mask_copy(PyList_GET_ITEM(v, i), found).release().ptr());
    return out;
  }
  return orv::borrow(v);
}

bool contains(const char* p, size_t n, const char* needle) {
  return ::memmem(p, n, needle, std::strlen(needle)) != nullptr;
}

}  // namespace

nb::object encode_body(PyObject* value) {
  thread_local std::string out;
  out.clear();
  if (!Writer(out).value(value, 0)) return library_body(value);
  nb::object body = orv::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  if (out.capacity() > (size_t(4) << 20)) std::string().swap(out);
  return body;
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
