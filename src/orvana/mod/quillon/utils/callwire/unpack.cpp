// Reading a MessagePack reply straight from its bytes: the values msgpack answers
// with its defaults (raw=False, strict_map_key=False), built as it builds them.
//
// A quotation answer is mostly rows: maps with the same few keys, holding numbers and
// short ASCII text. So map keys come from a small table of the keys already seen (one
// interned str object each, as msgpack interns its keys, with its hash computed once),
// lists are made at their final size, and ASCII text is copied without a UTF-8 decoder.
// Dictionaries start empty and grow as msgpack's do: one made for its final size would
// keep the larger table that any key type needs, not the compact one of text keys.
//
// Whatever the reader does not take on, it gives up on: everything it made is
// released and the reply goes to msgpack, so no answer or error of ours can differ
// from msgpack's.
#include "unpack.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace callwire {
namespace {

// Open containers the reader follows, one call deeper on the C stack each (msgpack's
// own reader stops at 1024); deeper values are msgpack's to answer.
constexpr int kMaxDepth = 256;

// Map keys of up to this many bytes of text are kept in the key table.
constexpr Py_ssize_t kKeyBytes = 32;
constexpr unsigned kKeySlots = 256;  // a power of two
constexpr unsigned kKeyProbes = 4;   // slots looked at for one key

inline uint16_t load16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

bool all_ascii(const unsigned char* s, Py_ssize_t n) {
  uint64_t seen = 0;
  Py_ssize_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    seen |= word;
  }
  for (; i < n; ++i) seen |= s[i];
  return (seen & 0x8080808080808080ULL) == 0;
}

// Text as msgpack decodes it: strict UTF-8.
PyObject* text(const unsigned char* s, Py_ssize_t n) {
  if (n > 1 && all_ascii(s, n)) {
    PyObject* str = PyUnicode_New(n, 127);
    if (str) std::memcpy(PyUnicode_1BYTE_DATA(str), s, static_cast<size_t>(n));
    return str;
  }
  // (one character and the empty text are the interpreter's shared objects)
  return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s), n, nullptr);
}

struct KeySlot {
  PyObject* str = nullptr;
  uint32_t hash = 0;
  Py_ssize_t size = 0;
  unsigned char bytes[kKeyBytes];
};

class Reader {
 public:
  Reader(const unsigned char* data, Py_ssize_t size) : p_(data), end_(data + size) {}
  ~Reader() {
    if (keys_)
      for (unsigned i = 0; i < kKeySlots; ++i) Py_XDECREF(keys_[i].str);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool at_end() const { return p_ == end_; }

  // The value at the read position, a new reference; null (an error may be set) for
  // anything given up on.
  PyObject* value(int depth) {
    if (p_ == end_) return nullptr;
    const unsigned char b = *p_++;
    if (b <= 0x7f) return PyLong_FromLong(b);
    if (b >= 0xe0) return PyLong_FromLong(static_cast<int8_t>(b));
    if (b <= 0x8f) return map(b & 0x0f, depth);
    if (b <= 0x9f) return array(b & 0x0f, depth);
    if (b <= 0xbf) return str(b & 0x1f);
    switch (b) {
      case 0xc0:
        return Py_NewRef(Py_None);
      case 0xc2:
        return Py_NewRef(Py_False);
      case 0xc3:
        return Py_NewRef(Py_True);
      case 0xc4:
        return has(1) ? bytes(*p_++) : nullptr;
      case 0xc5:
        return has(2) ? bytes(take16()) : nullptr;
      case 0xc6:
        return has(4) ? bytes(take32()) : nullptr;
      case 0xca: {
        if (!has(4)) return nullptr;
        const uint32_t bits = take32();
        float f;
        std::memcpy(&f, &bits, 4);
        return PyFloat_FromDouble(static_cast<double>(f));
      }
      case 0xcb: {
        if (!has(8)) return nullptr;
        const uint64_t bits = take64();
        double d;
        std::memcpy(&d, &bits, 8);
        return PyFloat_FromDouble(d);
      }
      case 0xcc:
        return has(1) ? PyLong_FromLong(*p_++) : nullptr;
      case 0xcd:
        return has(2) ? PyLong_FromLong(take16()) : nullptr;
      case 0xce:
        return has(4) ? PyLong_FromUnsignedLong(take32()) : nullptr;
      case 0xcf:
        return has(8) ? PyLong_FromUnsignedLongLong(take64()) : nullptr;
      case 0xd0:
        return has(1) ? PyLong_FromLong(static_cast<int8_t>(*p_++)) : nullptr;
      case 0xd1:
        return has(2) ? PyLong_FromLong(static_cast<int16_t>(take16())) : nullptr;
      case 0xd2:
        return has(4) ? PyLong_FromLong(static_cast<int32_t>(take32())) : nullptr;
      case 0xd3:
        return has(8) ? PyLong_FromLongLong(static_cast<int64_t>(take64())) : nullptr;
      case 0xd9:
        return has(1) ? str(*p_++) : nullptr;
      case 0xda:
        return has(2) ? str(take16()) : nullptr;
      case 0xdb:
        return has(4) ? str(take32()) : nullptr;
      case 0xdc:
        return has(2) ? array(take16(), depth) : nullptr;
      case 0xdd:
        return has(4) ? array(take32(), depth) : nullptr;
      case 0xde:
        return has(2) ? map(take16(), depth) : nullptr;
      case 0xdf:
        return has(4) ? map(take32(), depth) : nullptr;
      default:  // 0xc1 and the extension types
        return nullptr;
    }
  }

 private:
  bool has(Py_ssize_t n) const { return end_ - p_ >= n; }
  uint32_t take16() {
    const uint32_t v = load16(p_);
    p_ += 2;
    return v;
  }
  uint32_t take32() {
    const uint32_t v = load32(p_);
    p_ += 4;
    return v;
  }
  uint64_t take64() {
    const uint64_t v = load64(p_);
    p_ += 8;
    return v;
  }

  PyObject* str(Py_ssize_t n) {
    if (!has(n)) return nullptr;
    const unsigned char* s = p_;
    p_ += n;
    return text(s, n);
  }

  PyObject* bytes(Py_ssize_t n) {
    if (!has(n)) return nullptr;
    const unsigned char* s = p_;
    p_ += n;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s), n);
  }

  PyObject* array(Py_ssize_t n, int depth) {
    // Every element takes a byte at least: a length past the data is given up on
    // before anything is allocated for it.
    if (depth >= kMaxDepth || !has(n)) return nullptr;
    PyObject* list = PyList_New(n);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = value(depth + 1);
      if (!item) {
        Py_DECREF(list);  // (the slots not filled yet are empty)
        return nullptr;
      }
      PyList_SET_ITEM(list, i, item);
    }
    return list;
  }

  PyObject* map(Py_ssize_t n, int depth) {
    if (depth >= kMaxDepth || (end_ - p_) / 2 < n) return nullptr;
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* k = key(depth + 1);
      if (!k) {
        Py_DECREF(dict);
        return nullptr;
      }
      PyObject* v = value(depth + 1);
      // A repeated key takes the later value, as in msgpack.
      const int stored = v ? PyDict_SetItem(dict, k, v) : -1;
      Py_DECREF(k);
      Py_XDECREF(v);
      if (stored < 0) {
        Py_DECREF(dict);
        return nullptr;
      }
    }
    return dict;
  }

  static PyObject* interned(PyObject* key) {
    if (key && PyUnicode_CheckExact(key)) PyUnicode_InternInPlace(&key);
    return key;
  }

  // A map key: short text through the key table, other values as they are read
  // anywhere. A container as a key (unhashable in msgpack's reading) is given up on.
  PyObject* key(int depth) {
    if (p_ == end_) return nullptr;
    const unsigned char b = *p_;
    Py_ssize_t head, n;
    if ((b & 0xe0) == 0xa0) {
      head = 1;
      n = b & 0x1f;
    } else if (b == 0xd9 && has(2)) {
      head = 2;
      n = p_[1];
    } else {
      if ((b >= 0x80 && b <= 0x9f) || (b >= 0xdc && b <= 0xdf)) return nullptr;
      return interned(value(depth));
    }
    if (n > kKeyBytes) return interned(value(depth));
    if (end_ - p_ - head < n) return nullptr;
    const unsigned char* s = p_ + head;
    p_ += head + n;
    return known_key(s, n);
  }

  PyObject* known_key(const unsigned char* s, Py_ssize_t n) {
    if (!keys_) {  // made at the first key (off the stack: the reader recurses)
      keys_.reset(new (std::nothrow) KeySlot[kKeySlots]);
      if (!keys_) return nullptr;
    }
    uint32_t hash = 2166136261u;  // FNV-1a
    for (Py_ssize_t i = 0; i < n; ++i) hash = (hash ^ s[i]) * 16777619u;
    KeySlot* free_slot = nullptr;
    for (unsigned probe = 0; probe < kKeyProbes; ++probe) {
      KeySlot& slot = keys_[(hash + probe) & (kKeySlots - 1)];
      if (!slot.str) {  // (keys are never taken out: none lies past a free slot)
        free_slot = &slot;
        break;
      }
      if (slot.hash == hash && slot.size == n && std::memcmp(slot.bytes, s, static_cast<size_t>(n)) == 0)
        return Py_NewRef(slot.str);
    }
    PyObject* str = interned(text(s, n));  // (interning hashes it, once for all its uses)
    if (!str) return nullptr;
    KeySlot& slot = free_slot ? *free_slot : keys_[hash & (kKeySlots - 1)];
    Py_XSETREF(slot.str, Py_NewRef(str));
    slot.hash = hash;
    slot.size = n;
    std::memcpy(slot.bytes, s, static_cast<size_t>(n));
    return str;
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  std::unique_ptr<KeySlot[]> keys_;
};

}  // namespace

PyObject* unpack_plain(PyObject* data) {
  if (!PyBytes_CheckExact(data)) return nullptr;
  PyObject* value;
  {
    Reader reader(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data)), PyBytes_GET_SIZE(data));
    value = reader.value(0);
    if (value && !reader.at_end()) Py_CLEAR(value);  // bytes after the value
  }
  if (!value) PyErr_Clear();
  return value;
}

}  // namespace callwire
