// Reading an XML quotation reply.
//
// The reply is GB2312 text. What the requests take from it, level by level, are direct
// children only: the root's first `DataResult`, its `CodeIndex` children (attribute
// `Code`), their `Record` children, each Record's `Item` children (attribute `Id`) and an
// Item's first `Value` child, whose text is the field value.
//
// The services write plain documents: elements, attributes and text, nothing else. Such a
// document is read here in one pass; a document with anything more (comments, character
// references, CDATA sections, namespaces, carriage returns, ...) or with a fault is read by
// the host's element-tree parser instead, which gives the same answer or its own error.
// A document type declaration is refused outright, so no entity is ever expanded.
#include "livefetch.h"

#include <algorithm>
#include <cstring>

namespace livefetch {

namespace {

enum class Role : unsigned char { Other, Root, Data, Code, Record, Item, Value };

bool name_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }
bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }

// One pass over a plain document. `run` answers false as soon as the document is not of
// the plain form (or not well formed): the element tree then reads it from the start.
class Scanner {
 public:
  Scanner(const char* begin, const char* end, XmlReply* out) : p_(begin), end_(end), out_(out) {}

  bool run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return false;
    if (starts("<?xml") && !declaration()) return false;
    while (p_ < end_) {
      if (*p_ != '<') {
        if (!text()) return false;
        continue;
      }
      if (p_ + 1 >= end_) return false;
      char next = p_[1];
      if (next == '!' || next == '?') return false;
      if (!(next == '/' ? end_tag() : start_tag())) return false;
    }
    return root_done_ && stack_.empty();
  }

 private:
  struct Open {
    std::string_view name;
    Role role;
  };

  bool starts(const char* literal) const {
    size_t n = std::strlen(literal);
    return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, literal, n) == 0;
  }

  bool skip_space() {
    const char* from = p_;
    while (p_ < end_ && space(static_cast<unsigned char>(*p_))) ++p_;
    return p_ != from;
  }

  bool name(std::string_view* out) {
    if (p_ >= end_ || !name_start(static_cast<unsigned char>(*p_))) return false;
    const char* from = p_++;
    while (p_ < end_ && name_char(static_cast<unsigned char>(*p_))) ++p_;
    *out = std::string_view(from, static_cast<size_t>(p_ - from));
    return true;
  }

  // A character that only the element tree reads as it must: markup in a value, a
  // reference, a control character, a carriage return (line ends are normalised), or
  // U+FFFE / U+FFFF, which XML does not allow.
  bool plain_char(const char* at) const {
    unsigned char c = static_cast<unsigned char>(*at);
    if (c == '&' || c == '<') return false;
    if (c < 0x20) return c == '\t' || c == '\n';
    if (c == 0xEF && end_ - at >= 3 && static_cast<unsigned char>(at[1]) == 0xBF &&
        (static_cast<unsigned char>(at[2]) == 0xBE || static_cast<unsigned char>(at[2]) == 0xBF))
      return false;
    return true;
  }

  // Name = "value" (or 'value'), after the space before it.
  bool attribute(std::string_view* key, std::string_view* value, bool nonempty) {
    if (!name(key)) return false;
    skip_space();
    if (p_ >= end_ || *p_ != '=') return false;
    ++p_;
    skip_space();
    if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return false;
    char quote = *p_++;
    const char* from = p_;
    while (p_ < end_ && *p_ != quote) {
      // tabs and line ends in a value become spaces: leave those to the element tree
      if (!plain_char(p_) || *p_ == '\t' || *p_ == '\n') return false;
      ++p_;
    }
    if (p_ >= end_) return false;
    *value = std::string_view(from, static_cast<size_t>(p_ - from));
    ++p_;
    return !nonempty || !value->empty();
  }

  // <?xml version="1.0" encoding="..." standalone="..."?> (the text is already decoded,
  // so the encoding named there plays no part).
  bool declaration() {
    p_ += 5;
    std::string_view key, value;
    if (!skip_space() || !attribute(&key, &value, true) || key != "version" || (value != "1.0" && value != "1.1"))
      return false;
    bool encoding_next = true, standalone_next = true;
    for (;;) {
      const char* mark = p_;
      if (!skip_space() || p_ >= end_ || !name_start(static_cast<unsigned char>(*p_))) {
        p_ = mark;
        break;
      }
      if (!attribute(&key, &value, true)) return false;
      if (key == "encoding" && encoding_next) {
        if (!name_start(static_cast<unsigned char>(value[0]))) return false;
        for (char c : value)
          if (!name_char(static_cast<unsigned char>(c))) return false;
        encoding_next = false;
      } else if (key == "standalone" && standalone_next) {
        if (value != "yes" && value != "no") return false;
        encoding_next = standalone_next = false;
      } else {
        return false;
      }
    }
    skip_space();
    if (!starts("?>")) return false;
    p_ += 2;
    return true;
  }

  bool text() {
    const char* from = p_;
    while (p_ < end_ && *p_ != '<') {
      if (!plain_char(p_)) return false;
      if (*p_ == ']' && end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') return false;
      if (stack_.empty() && !space(static_cast<unsigned char>(*p_))) return false;  // text outside the root
      ++p_;
    }
    if (value_pending_) {
      XmlItem& item = out_->items.back();
      item.value = std::string_view(from, static_cast<size_t>(p_ - from));
      item.has_value = true;
      value_pending_ = false;
    }
    return true;
  }

  Role role_of(std::string_view tag) {
    if (stack_.empty()) return Role::Root;
    switch (stack_.back().role) {
      case Role::Root:
        if (tag == "DataResult" && !data_seen_) {
          data_seen_ = true;
          return Role::Data;
        }
        return Role::Other;
      case Role::Data:
        out_->has_data = true;
        return tag == "CodeIndex" ? Role::Code : Role::Other;
      case Role::Code:
        return tag == "Record" ? Role::Record : Role::Other;
      case Role::Record:
        return tag == "Item" ? Role::Item : Role::Other;
      case Role::Item:
        if (tag == "Value" && !value_seen_) {
          value_seen_ = true;
          return Role::Value;
        }
        return Role::Other;
      default:
        return Role::Other;
    }
  }

  void opened(Role role, std::string_view id, bool has_id, std::string_view code, bool has_code) {
    switch (role) {
      case Role::Code:
        out_->codes.push_back(code);
        out_->has_code.push_back(has_code);
        break;
      case Role::Record:
        out_->records.push_back({out_->codes.size() - 1, out_->items.size(), out_->items.size()});
        break;
      case Role::Item: {
        XmlItem item;
        item.id = id;
        item.has_id = has_id;
        out_->items.push_back(item);
        value_seen_ = false;
        break;
      }
      default:
        break;
    }
  }

  void closed(Role role) {
    if (role == Role::Record) out_->records.back().end_item = out_->items.size();
    if (stack_.empty()) root_done_ = true;
  }

  bool start_tag() {
    if (root_done_) return false;  // a second root element
    ++p_;
    std::string_view tag;
    if (!name(&tag)) return false;
    std::string_view keys[8];
    int n_keys = 0;
    std::string_view id, code;
    bool has_id = false, has_code = false, empty = false;
    for (;;) {
      bool spaced = skip_space();
      if (p_ < end_ && *p_ == '>') {
        ++p_;
        break;
      }
      if (starts("/>")) {
        p_ += 2;
        empty = true;
        break;
      }
      std::string_view key, value;
      if (!spaced || !attribute(&key, &value, false) || key.substr(0, 5) == "xmlns" || n_keys == 8) return false;
      for (int k = 0; k < n_keys; ++k)
        if (keys[k] == key) return false;  // a repeated attribute is a fault
      keys[n_keys++] = key;
      if (key == "Id") {
        id = value;
        has_id = true;
      } else if (key == "Code") {
        code = value;
        has_code = true;
      }
    }
    Role role = role_of(tag);
    opened(role, id, has_id, code, has_code);
    value_pending_ = false;
    if (empty) {
      closed(role);
    } else {
      stack_.push_back({tag, role});
      value_pending_ = role == Role::Value;
    }
    return true;
  }

  bool end_tag() {
    p_ += 2;
    std::string_view tag;
    if (!name(&tag)) return false;
    skip_space();
    if (p_ >= end_ || *p_ != '>') return false;
    ++p_;
    if (stack_.empty() || stack_.back().name != tag) return false;
    Role role = stack_.back().role;
    stack_.pop_back();
    value_pending_ = false;
    closed(role);
    return true;
  }

  const char* p_;
  const char* end_;
  XmlReply* out_;
  std::vector<Open> stack_;
  bool data_seen_ = false;
  bool value_seen_ = false;
  bool value_pending_ = false;
  bool root_done_ = false;
};

std::string_view keep(XmlReply* out, PyObject* text) {
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &n);
  if (!data) orv::throw_error();
  out->kept.emplace_back(data, static_cast<size_t>(n));
  return out->kept.back();
}

// ET.fromstring(text) and the same walk over the element tree.
void read_tree(XmlReply* out) {
  nb::object et = orv::global(ORV_STR("ET"));
  nb::object root = orv::call_method(et.ptr(), ORV_STR("fromstring"), out->text.ptr());
  nb::object data = orv::call_method(root.ptr(), ORV_STR("find"), ORV_STR("DataResult"));
  if (data.is_none() || orv::check(PyObject_Size(data.ptr())) == 0) return;
  out->has_data = true;
  nb::object codes = orv::call_method(data.ptr(), ORV_STR("findall"), ORV_STR("CodeIndex"));
  for (nb::handle code_index : codes) {
    nb::object code = orv::call_method(code_index.ptr(), ORV_STR("get"), ORV_STR("Code"));
    out->has_code.push_back(!code.is_none());
    out->codes.push_back(code.is_none() ? std::string_view() : keep(out, code.ptr()));
    nb::object records = orv::call_method(code_index.ptr(), ORV_STR("findall"), ORV_STR("Record"));
    for (nb::handle record : records) {
      XmlRecord entry{out->codes.size() - 1, out->items.size(), out->items.size()};
      nb::object items = orv::call_method(record.ptr(), ORV_STR("findall"), ORV_STR("Item"));
      for (nb::handle element : items) {
        XmlItem item;
        nb::object id = orv::call_method(element.ptr(), ORV_STR("get"), ORV_STR("Id"));
        if (!id.is_none()) {
          item.id = keep(out, id.ptr());
          item.has_id = true;
        }
        nb::object value = orv::call_method(element.ptr(), ORV_STR("find"), ORV_STR("Value"));
        if (!value.is_none()) {
          nb::object text = orv::getattr(value.ptr(), ORV_STR("text"));
          if (!text.is_none()) {
            item.value = keep(out, text.ptr());
            item.has_value = true;
          }
        }
        out->items.push_back(item);
      }
      entry.end_item = out->items.size();
      out->records.push_back(entry);
    }
  }
}

bool contains(const char* data, size_t n, std::string_view needle) {
  return std::string_view(data, n).find(needle) != std::string_view::npos;
}

}  // namespace

void check_reply_size(PyObject* reply) {
  Py_ssize_t size = PyObject_Size(reply);
  if (size < 0) {
    PyErr_Clear();  // not sized: reading it reports what it is
    return;
  }
  nb::object setting = orv::global(ORV_STR("setting"));
  nb::object confile = orv::getattr(setting.ptr(), ORV_STR("confile"));
  nb::object fallback = orv::global(ORV_STR("MAX_REPLY_BYTES"));
  nb::object limit = orv::call_method(confile.ptr(), ORV_STR("get"), ORV_STR("quotation.max_reply_bytes"),
                                      fallback.ptr());
  Py_ssize_t bound = PyNumber_AsSsize_t(limit.ptr(), PyExc_OverflowError);
  if (bound == -1 && PyErr_Occurred()) orv::throw_error();
  if (size > bound)
    orv::raise(PyExc_ValueError, "quotation reply of " + std::to_string(size) + " bytes refused: larger than " +
                                     std::to_string(bound) + " bytes (setting \"quotation.max_reply_bytes\")");
}

void read_xml_reply(PyObject* reply, XmlReply* out) {
  check_reply_size(reply);
  if (PyBytes_Check(reply)) {
    // GB2312 writes ASCII as ASCII, and its two-byte characters use bytes above 0x7F only.
    const char* bytes = PyBytes_AS_STRING(reply);
    Py_ssize_t size = PyBytes_GET_SIZE(reply);
    bool ascii = std::all_of(bytes, bytes + size, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    out->text = orv::steal(ascii ? PyUnicode_DecodeASCII(bytes, size, "strict")
                                 : PyUnicode_Decode(bytes, size, "gb2312", "strict"));
  } else
    out->text = orv::call_method(reply, ORV_STR("decode"), ORV_STR("gb2312"));
  if (!PyUnicode_Check(out->text.ptr())) {
    PyErr_Format(PyExc_TypeError, "decoding the quotation reply gave %.200s, not text", Py_TYPE(out->text.ptr())->tp_name);
    orv::throw_error();
  }
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(out->text.ptr(), &n);
  if (!data) {
    PyErr_Clear();  // text that has no UTF-8 form: the element tree reports it
    read_tree(out);
    return;
  }
  if (contains(data, static_cast<size_t>(n), "<!DOCTYPE") || contains(data, static_cast<size_t>(n), "<!ENTITY"))
    orv::raise(PyExc_ValueError,
               "quotation reply refused: it holds a document type declaration, which may declare entities");
  if (Scanner(data, data + n, out).run()) return;
  XmlReply fresh;
  fresh.text = out->text;
  *out = std::move(fresh);
  read_tree(out);
}

}  // namespace livefetch
