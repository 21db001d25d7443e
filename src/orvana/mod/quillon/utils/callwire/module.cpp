// The client of the platform RPC service: `APIClient` and the process-wide `ql_api`.
//
// Every remote operation is a POST of the pickled keyword arguments to
// "<root>api/sdk_<operation>" with a bearer token; a reply of status 200 is a pickled
// byte string holding a zlib stream of one MessagePack value (or, for table answers, of
// a pickle). Replies are never unpickled beyond plain data and an allow-list of the
// reconstructors that data frames and numeric arrays need.
//
// The bearer token comes from `_get_token`: a refresh request at the "login" path whose
// answer is cached for two hours, process-wide. `login` and `logout` keep the token file
// "auth" (owner-only) and the notice file "notice" in ROOT_PATH.
#include "orvana_native/native.h"

#include "unpack.h"

#include <cstring>

#include <cstdint>

namespace {

using orv::Call;
namespace pysem = orv::pysem;

constexpr const char* kNotSupported = "该方法(%s)暂不支持.";
constexpr const char* kNotLoggedIn = "账号未登录, 请先登录!";
constexpr const char* kAuthFailed = "账号认证失败, 请重新登录!";

// The built-in root of the service; the deployment overrides it with ORVANA_URL.
constexpr const char* kDefaultUrl = "https://platform.orvana.invalid/sdk/";
// Seconds a login or token refresh may wait for the service (as the operations do).
constexpr long kAuthTimeout = 10;
// Seconds a token refresh stays valid.
constexpr long kTokenTtl = 7200;

nb::object mod(const char* name) { return orv::global(name); }

[[noreturn]] void api_error(nb::handle message) {
  nb::object type = orv::global(ORV_STR("APIException"));
  nb::object error = orv::call(type.ptr(), message.ptr());
  PyErr_SetObject(type.ptr(), error.ptr());
  orv::throw_error();
}

[[noreturn]] void unpickling_error(const std::string& message) {
  nb::object type = mod("pickle").attr("UnpicklingError");
  orv::raise(type, message);
}

// ---- reply decoding ------------------------------------------------------------------------

// The unpickler of plain data: the pickle format's own values, nothing named.
nb::object plain_find_class(Call& c) {
  unpickling_error("global '" + orv::utf8(c.arg(0)) + "." + orv::utf8(c.arg(1)) +
                   "' is forbidden");
}

// What a pickled data frame or numeric array may name: reconstructors of the table and
// array libraries and a few plain value classes. Nothing here runs code of the pickle's
// choosing.
const char* const kFrameGlobals[][2] = {
    // numpy
    {"numpy", "ndarray"},
    {"numpy", "dtype"},
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
    // values
    {"builtins", "slice"},
    {"builtins", "complex"},
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "bytearray"},
    {"__builtin__", "slice"},
    {"__builtin__", "complex"},
    {"__builtin__", "set"},
    {"__builtin__", "frozenset"},
    {"__builtin__", "bytearray"},
    {"datetime", "datetime"},
    {"datetime", "date"},
    {"datetime", "time"},
    {"datetime", "timedelta"},
    {"datetime", "timezone"},
    {"pytz", "_p"},
    {"pytz", "_UTC"},
    {"zoneinfo", "ZoneInfo"},
    {"zoneinfo._zoneinfo", "ZoneInfo"},
    // frames, series and their managers
    {"pandas.core.frame", "DataFrame"},
    {"pandas.core.series", "Series"},
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas.core.internals.managers", "SingleBlockManager"},
    {"pandas._libs.internals", "_unpickle_block"},
    // indexes
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.base", "Index"},
    {"pandas.core.indexes.range", "RangeIndex"},
    {"pandas.core.indexes.datetimes", "DatetimeIndex"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    {"pandas.core.indexes.timedeltas", "TimedeltaIndex"},
    {"pandas.core.indexes.period", "PeriodIndex"},
    {"pandas.core.indexes.multi", "MultiIndex"},
    {"pandas.core.indexes.category", "CategoricalIndex"},
    {"pandas.core.indexes.interval", "IntervalIndex"},
    // extension arrays and dtypes
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    {"pandas.core.arrays.datetimes", "DatetimeArray"},
    {"pandas.core.arrays.timedeltas", "TimedeltaArray"},
    {"pandas.core.arrays.period", "PeriodArray"},
    {"pandas.core.arrays.categorical", "Categorical"},
    {"pandas.core.arrays.interval", "IntervalArray"},
    {"pandas.core.arrays.integer", "IntegerArray"},
    {"pandas.core.arrays.floating", "FloatingArray"},
    {"pandas.core.arrays.boolean", "BooleanArray"},
    {"pandas.core.arrays.string_", "StringArray"},
    {"pandas.core.arrays.string_", "StringDtype"},
    {"pandas.core.arrays.integer", "Int8Dtype"},
    {"pandas.core.arrays.integer", "Int16Dtype"},
    {"pandas.core.arrays.integer", "Int32Dtype"},
    {"pandas.core.arrays.integer", "Int64Dtype"},
    {"pandas.core.arrays.integer", "UInt8Dtype"},
    {"pandas.core.arrays.integer", "UInt16Dtype"},
    {"pandas.core.arrays.integer", "UInt32Dtype"},
    {"pandas.core.arrays.integer", "UInt64Dtype"},
    {"pandas.core.arrays.floating", "Float32Dtype"},
    {"pandas.core.arrays.floating", "Float64Dtype"},
    {"pandas.core.arrays.boolean", "BooleanDtype"},
    {"pandas.core.dtypes.dtypes", "CategoricalDtype"},
    {"pandas.core.dtypes.dtypes", "DatetimeTZDtype"},
    {"pandas.core.dtypes.dtypes", "PeriodDtype"},
    {"pandas.core.dtypes.dtypes", "IntervalDtype"},
    // scalars
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle"},
    {"pandas._libs.tslibs.period", "Period"},
    {"pandas._libs.interval", "Interval"},
    {"pandas._libs.missing", "NA"},
};

// Older numpy pickles name numpy.core.*, which numpy 2 keeps as numpy._core.*.
std::string normalised_module(const std::string& module) {
  static const std::string old_core = "numpy.core";
  if (module.compare(0, old_core.size(), old_core) == 0 &&
      (module.size() == old_core.size() || module[old_core.size()] == '.'))
    return "numpy._core" + module.substr(old_core.size());
  return module;
}

bool frame_global_allowed(const std::string& module, const std::string& name) {
  for (const auto& entry : kFrameGlobals)
    if (module == entry[0] && name == entry[1]) return true;
  return false;
}

// `_codecs.encode(text, "latin1")` is how protocols 0 to 2 spell a byte string; it is
// answered by this stand-in, which encodes latin-1 only.
nb::object latin1_encode(Call& c) {
  nb::object encoding = orv::borrow(c[1]);
  std::string name = orv::utf8(encoding);
  if (!PyUnicode_Check(c[0]) || (name != "latin1" && name != "latin-1"))
    unpickling_error("global '_codecs.encode' is allowed for latin-1 text only");
  return orv::steal(PyUnicode_AsLatin1String(c[0]));
}

// The unpickler of table answers: plain data plus the allow-list above.
nb::object frame_find_class(Call& c) {
  std::string module = orv::utf8(c.arg(0));
  std::string name = orv::utf8(c.arg(1));
  if (module == "_codecs" && name == "encode") return orv::global(ORV_STR("_latin1_encode"));
  std::string real = normalised_module(module);
  PyObject* base_find = orv::super_lookup(c.cls, c.self, ORV_STR("find_class"));
  if (frame_global_allowed(real, name)) return orv::call(base_find, c.self, orv::str_of(real).ptr(), c[1]);
  // Date offsets (the frequency of a date index) are plain values of their own module.
  if (real == "pandas._libs.tslibs.offsets" && name.find('.') == std::string::npos && !name.empty() &&
      name[0] != '_') {
    nb::object offsets = nb::module_::import_("pandas._libs.tslibs.offsets");
    PyObject* found = PyObject_GetAttr(offsets.ptr(), c[1]);
    if (found) {
      nb::object cls = orv::steal(found);
      nb::object base = offsets.attr("BaseOffset");
      if (PyType_Check(cls.ptr()) && PyObject_IsSubclass(cls.ptr(), base.ptr()) == 1) return cls;
    }
    PyErr_Clear();
  }
  unpickling_error("global '" + module + "." + name + "' is forbidden");
}

// Reads an unsigned little-endian integer of `width` bytes.
uint64_t read_le(const unsigned char* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The byte string of a pickle that holds exactly one, as most peers write it (protocol
// header, frames, the bytes, a memo entry, stop): found without copying. Any other
// layout is left to the plain unpickler (false).
bool single_bytes_span(const unsigned char* p, Py_ssize_t n, Py_ssize_t* start, Py_ssize_t* length) {
  Py_ssize_t pos = 0;
  bool found = false;
  if (n >= 2 && p[0] == 0x80) {
    if (p[1] > 5) return false;
    pos = 2;
  }
  while (pos < n) {
    unsigned char op = p[pos++];
    Py_ssize_t remaining = n - pos;
    switch (op) {
      case 0x95:  // FRAME
        if (remaining < 8) return false;
        pos += 8;
        break;
      case 'C':  // SHORT_BINBYTES
      case 'B':  // BINBYTES
      case 0x8e: {  // BINBYTES8
        if (found) return false;
        int width = op == 'C' ? 1 : op == 'B' ? 4 : 8;
        if (remaining < width) return false;
        uint64_t len = read_le(p + pos, width);
        pos += width;
        if (len > static_cast<uint64_t>(n - pos)) return false;
        *start = pos;
        *length = static_cast<Py_ssize_t>(len);
        pos += static_cast<Py_ssize_t>(len);
        found = true;
        break;
      }
      case 0x94:  // MEMOIZE
        if (!found) return false;
        break;
      case 'q':  // BINPUT
        if (!found || remaining < 1) return false;
        pos += 1;
        break;
      case 'r':  // LONG_BINPUT
        if (!found || remaining < 4) return false;
        pos += 4;
        break;
      case '.':  // STOP
        return found && pos == n;
      default:
        return false;
    }
  }
  return false;
}

// Outer layer: the byte string inside the reply pickle, as a buffer over the body.
nb::object outer_layer(nb::handle body) {
  if (PyBytes_Check(body.ptr())) {
    const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(body.ptr()));
    Py_ssize_t start = 0, length = 0;
    if (single_bytes_span(p, PyBytes_GET_SIZE(body.ptr()), &start, &length)) {
      nb::object view = orv::steal(PyMemoryView_FromObject(body.ptr()));
      return orv::steal(PySequence_GetSlice(view.ptr(), start, start + length));
    }
  }
  nb::object file = orv::call(mod("io").attr("BytesIO").ptr(), body.ptr());
  nb::object unpickler = orv::call(orv::global(ORV_STR("_ReplyUnpickler")).ptr(), file.ptr());
  nb::object value = orv::call_method(unpickler.ptr(), ORV_STR("load"));
  if (!PyBytes_Check(value.ptr()))
    unpickling_error(std::string("platform reply holds ") + Py_TYPE(value.ptr())->tp_name +
                     ", not a byte string");
  return value;
}

// A MessagePack value that is one byte string (bin 8, 16 or 32) and nothing after it: its
// bytes, moved to the front of `inflated` when this is the only reference to it (which
// then becomes the answer, sparing a second buffer as large as the reply). Null
// otherwise, with `inflated` untouched.
nb::object sole_byte_string(nb::object& inflated) {
  PyObject* data = inflated.ptr();
  if (!PyBytes_CheckExact(data) || Py_REFCNT(data) != 1) return nb::object();
  const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data));
  const Py_ssize_t size = PyBytes_GET_SIZE(data);
  Py_ssize_t header = 0;
  size_t length = 0;
  if (size >= 2 && p[0] == 0xc4) {
    header = 2;
    length = p[1];
  } else if (size >= 3 && p[0] == 0xc5) {
    header = 3;
    length = static_cast<size_t>(p[1]) << 8 | p[2];
  } else if (size >= 5 && p[0] == 0xc6) {
    header = 5;
    length = static_cast<size_t>(p[1]) << 24 | static_cast<size_t>(p[2]) << 16 | static_cast<size_t>(p[3]) << 8 | p[4];
  } else {
    return nb::object();
  }
  if (length != static_cast<size_t>(size - header)) return nb::object();
  std::memmove(PyBytes_AS_STRING(data), PyBytes_AS_STRING(data) + header, length);
  PyObject* owned = inflated.release().ptr();
  if (_PyBytes_Resize(&owned, static_cast<Py_ssize_t>(length)) != 0) orv::throw_error();  // frees it on failure
  return orv::steal(owned);
}

// The file the table unpickler reads: an inflated reply held in memory, handed out as
// views of it. The unpickler reads a protocol 4 or 5 pickle a frame at a time, and a file
// of copies (io.BytesIO) would copy the whole reply once more on the way; views spare
// that, as pickle.loads reads its buffer in place. Large values outside the frames are
// read into their own objects (readinto), one copy, as pickle.loads makes them too.
struct BufferReader {
  PyObject_HEAD
  PyObject* view;  // memoryview of the bytes
  Py_ssize_t size;
  Py_ssize_t pos;
};

// read(size=-1): the next `size` bytes (all that is left for a negative or absent size),
// fewer at the end.
PyObject* reader_read(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  auto* self = reinterpret_cast<BufferReader*>(self_obj);
  Py_ssize_t want = -1;
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "read expected at most 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (nargs == 1 && args[0] != Py_None) {
    want = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
    if (want == -1 && PyErr_Occurred()) return nullptr;
  }
  const Py_ssize_t left = self->size - self->pos;
  const Py_ssize_t n = want < 0 || want > left ? left : want;
  PyObject* part = PySequence_GetSlice(self->view, self->pos, self->pos + n);
  if (part) self->pos += n;
  return part;
}

// readinto(buffer): as many of the next bytes as fit; their number.
PyObject* reader_readinto(PyObject* self_obj, PyObject* target) {
  auto* self = reinterpret_cast<BufferReader*>(self_obj);
  Py_buffer out;
  if (PyObject_GetBuffer(target, &out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
  Py_buffer in;
  if (PyObject_GetBuffer(self->view, &in, PyBUF_SIMPLE) < 0) {
    PyBuffer_Release(&out);
    return nullptr;
  }
  const Py_ssize_t left = self->size - self->pos;
  const Py_ssize_t n = out.len < left ? out.len : left;
  std::memcpy(out.buf, static_cast<const char*>(in.buf) + self->pos, static_cast<size_t>(n));
  self->pos += n;
  PyBuffer_Release(&in);
  PyBuffer_Release(&out);
  return PyLong_FromSsize_t(n);
}

// readline(): the bytes up to and including the next newline, or to the end.
PyObject* reader_readline(PyObject* self_obj, PyObject*) {
  auto* self = reinterpret_cast<BufferReader*>(self_obj);
  Py_buffer in;
  if (PyObject_GetBuffer(self->view, &in, PyBUF_SIMPLE) < 0) return nullptr;
  const char* data = static_cast<const char*>(in.buf);
  const void* newline = std::memchr(data + self->pos, '\n', static_cast<size_t>(self->size - self->pos));
  const Py_ssize_t end = newline ? static_cast<const char*>(newline) - data + 1 : self->size;
  PyBuffer_Release(&in);
  PyObject* line = PySequence_GetSlice(self->view, self->pos, end);
  if (line) self->pos = end;
  return line;
}

void reader_dealloc(PyObject* self_obj) {
  auto* self = reinterpret_cast<BufferReader*>(self_obj);
  Py_XDECREF(self->view);
  PyTypeObject* type = Py_TYPE(self_obj);
  type->tp_free(self_obj);
}

PyMethodDef g_reader_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_read)), METH_FASTCALL, nullptr},
    {"readinto", reader_readinto, METH_O, nullptr},
    {"readline", reader_readline, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject g_reader_type = [] {
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "orvana.mod.quillon.utils.callwire._BufferReader";
  t.tp_basicsize = sizeof(BufferReader);
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_dealloc = reader_dealloc;
  t.tp_methods = g_reader_methods;
  return t;
}();

// A file over `data`: a reader of a bytes object, io.BytesIO of anything else.
nb::object buffer_reader(nb::handle data) {
  if (!PyBytes_CheckExact(data.ptr())) return orv::call(mod("io").attr("BytesIO").ptr(), data.ptr());
  if (!(g_reader_type.tp_flags & Py_TPFLAGS_READY)) orv::check(PyType_Ready(&g_reader_type));
  nb::object view = orv::steal(PyMemoryView_FromObject(data.ptr()));
  auto* reader = PyObject_New(BufferReader, &g_reader_type);
  if (!reader) orv::throw_error();
  reader->size = PyMemoryView_GET_BUFFER(view.ptr())->len;
  reader->view = view.release().ptr();
  reader->pos = 0;
  return orv::steal(reinterpret_cast<PyObject*>(reader));
}

// The whole reply of status 200.
nb::object decode_reply(nb::handle body) {
  nb::object packed = outer_layer(body);
  nb::object inflated = orv::call(mod("zlib").attr("decompress").ptr(), packed.ptr());
  packed = nb::object();

  orv::CollectorPause pause;  // a large answer is millions of fresh containers, none of them garbage
  // A pickle of protocol 2 or later opens with 0x80, which MessagePack reads as a whole
  // value (an empty map): with anything after it, MessagePack is bound to fail.
  bool pickled = PyBytes_Check(inflated.ptr()) && PyBytes_GET_SIZE(inflated.ptr()) > 1 &&
                 static_cast<unsigned char>(PyBytes_AS_STRING(inflated.ptr())[0]) == 0x80;
  if (!pickled) {
    nb::object bytes = sole_byte_string(inflated);
    if (bytes.is_valid()) return bytes;
    if (PyObject* value = callwire::unpack_plain(inflated.ptr())) return orv::steal(value);
    // What the reader gives up on is msgpack's to answer.
    static PyObject* const kwnames = Py_BuildValue("(ss)", "raw", "strict_map_key");
    nb::object unpackb = orv::getattr(orv::global(ORV_STR("msgpack")).ptr(), ORV_STR("unpackb"));
    PyObject* argv[] = {nullptr, inflated.ptr(), Py_False, Py_False};
    if (PyObject* value = PyObject_Vectorcall(unpackb.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames))
      return orv::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
    PyErr_Clear();
  }

  // Not MessagePack: a pickled table.
  nb::object file = buffer_reader(inflated);
  nb::object unpickler = orv::call(orv::global(ORV_STR("_FrameUnpickler")).ptr(), file.ptr());
  return orv::call_method(unpickler.ptr(), ORV_STR("load"));
}

// ---- files -------------------------------------------------------------------------------

nb::object read_text(nb::handle path) {
  nb::object file = nb::module_::import_("builtins").attr("open")(path, "r", nb::arg("encoding") = "utf-8");
  nb::object text;
  try {
    text = file.attr("read")();
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return text;
}

void write_text(nb::handle path, nb::handle text) {
  nb::object file = nb::module_::import_("builtins").attr("open")(path, "w", nb::arg("encoding") = "utf-8");
  try {
    file.attr("write")(text);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

// ---- APIClient --------------------------------------------------------------------------

nb::object field(PyObject* self, PyObject* name) { return orv::getattr(self, name); }
void set_field(PyObject* self, PyObject* name, nb::handle value) {
  orv::check(PyObject_SetAttr(self, name, value.ptr()));
}

// __init__(self, encoding="utf-8", base_url=None)
nb::object client_init(Call& c) {
  PyObject* self = c.self;
  set_field(self, ORV_STR("encoding"), c.arg(0));
  nb::object base_url = pysem::truthy(c[1]) ? orv::borrow(c[1]) : field(self, ORV_STR("base_url"));
  set_field(self, ORV_STR("base_url"), base_url);
  nb::object os = mod("os");
  nb::object root = orv::getattr(mod("setting").ptr(), ORV_STR("ROOT_PATH"));
  nb::object token_file = os.attr("path").attr("join")(root, "auth");
  set_field(self, ORV_STR("_token_file"), token_file);
  nb::object token = nb::none();
  if (nb::cast<bool>(os.attr("path").attr("exists")(token_file))) token = read_text(token_file);
  set_field(self, ORV_STR("_refresh_token"), token);
  set_field(self, ORV_STR("_notice_file"), os.attr("path").attr("join")(root, "notice"));
  return nb::none();
}

// POSTs a JSON body to the "login" path and answers the parsed reply.
nb::object post_login(PyObject* self, nb::handle passport, const char* action) {
  nb::object url = orv::call_method(self, ORV_STR("_compose_url"), ORV_STR("login"));
  nb::dict body;
  body["passport"] = passport;
  body["action"] = action;
  nb::object timeout = orv::global(ORV_STR("AUTH_TIMEOUT"));
  nb::object response = mod("requests").attr("post")(url, nb::arg("json") = body, nb::arg("timeout") = timeout);
  return response.attr("json")();
}

bool code_ok(nb::handle reply) {
  static PyObject* const ok = PyLong_FromLong(200);
  nb::object code = reply["meta"]["code"];
  return pysem::equal(code.ptr(), ok);
}

void keep_notice(PyObject* self, nb::handle data) {
  nb::object notice = data.attr("get")("notice");
  if (!notice.is_none()) write_text(field(self, ORV_STR("_notice_file")), notice);
}

// _get_token(self): the access token, through a refresh request (the cache sits above).
nb::object client_get_token(Call& c) {
  PyObject* self = c.self;
  nb::object refresh = field(self, ORV_STR("_refresh_token"));
  if (refresh.is_none()) api_error(nb::str(kNotLoggedIn));
  nb::object reply = post_login(self, refresh, "refresh");
  if (!code_ok(reply)) api_error(nb::str(kAuthFailed));
  nb::object data = reply["data"];
  set_field(self, ORV_STR("_refresh_token"), data["token"]);
  keep_notice(self, data);
  return field(self, ORV_STR("_refresh_token"));
}

void clear_token_cache(PyObject* self) {
  nb::object get_token = orv::getattr(self, ORV_STR("_get_token"));
  orv::call_method(get_token.ptr(), ORV_STR("cache_clear"));
}

// login(self, username, password)
nb::object client_login(Call& c) {
  PyObject* self = c.self;
  nb::object pickled = mod("pickle").attr("dumps")(nb::make_tuple(c.arg(0), c.arg(1)), nb::arg("protocol") = 4);
  nb::object passport = mod("base64").attr("b64encode")(pickled).attr("decode")("ascii");
  nb::object reply = post_login(self, passport, "login");
  if (!code_ok(reply)) {
    nb::object data = reply["data"];
    api_error(pysem::truthy(data.ptr()) ? data : nb::object(reply["meta"]["message"]));
  }
  nb::object data = reply["data"];
  nb::object token = data["token"];
  set_field(self, ORV_STR("_refresh_token"), token);
  // A token answered for the previous login must not outlive it.
  clear_token_cache(self);
  orv::replace_text_file(field(self, ORV_STR("_token_file")), token, orv::FileRights::OwnerOnly);
  keep_notice(self, data);
  return nb::bool_(true);
}

// logout(self)
nb::object client_logout(Call& c) {
  PyObject* self = c.self;
  clear_token_cache(self);
  set_field(self, ORV_STR("_refresh_token"), nb::none());
  nb::object os = mod("os");
  nb::object token_file = field(self, ORV_STR("_token_file"));
  if (!nb::cast<bool>(os.attr("path").attr("exists")(token_file))) return nb::bool_(false);
  os.attr("remove")(token_file);
  return nb::none();
}

// _compose_url(self, path)
nb::object client_compose_url(Call& c) {
  nb::object base = field(c.self, ORV_STR("base_url"));
  return orv::steal(PyNumber_Add(base.ptr(), c[0]));
}

// _handle_response(self, response)
nb::object client_handle_response(Call& c) {
  static PyObject* const ok = PyLong_FromLong(200);
  nb::object status = orv::getattr(c[0], ORV_STR("status_code"));
  nb::object body = orv::getattr(c[0], ORV_STR("content"));
  if (!pysem::equal(status.ptr(), ok)) {
    nb::object encoding = field(c.self, ORV_STR("encoding"));
    api_error(orv::call_method(body.ptr(), ORV_STR("decode"), encoding.ptr()));
  }
  return decode_reply(body);
}

// Adds the items of `extra` to `headers` as `{**headers, **extra}` would: a name
// already present keeps its place and takes the new value, a new name is appended.
void merge_headers(nb::dict& headers, PyObject* extra) {
  if (!PyDict_Check(extra) && !PyObject_HasAttr(extra, ORV_STR("keys"))) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(extra)->tp_name);
    orv::throw_error();
  }
  orv::check(PyDict_Merge(headers.ptr(), extra, 1));
}

// _request(self, _method="POST", _path="", _headers={}, _timeout=10, _timeout_retry=1, **kwargs)
nb::object client_request(Call& c) {
  PyObject* self = c.self;
  nb::object url = orv::call_method(self, ORV_STR("_compose_url"), c[1]);
  nb::object token = orv::call_method(self, ORV_STR("_get_token"));

  nb::dict headers;
  headers["serialize-type"] = "0";
  headers["x-consumer-sdk-version"] = orv::global(ORV_STR("__version__"));
  headers["Authorization"] = nb::str("Bearer {}").format(token);
  merge_headers(headers, c[2]);

  nb::object body = orv::call(mod("pickle").attr("dumps").ptr(), c.varkw.ptr());
  nb::object method = orv::call_method(c[0], ORV_STR("upper"));
  nb::object timeout = orv::borrow(c[3]);

  nb::object requests = orv::global(ORV_STR("requests"));
  nb::object send = orv::getattr(requests.ptr(), ORV_STR("request"));
  nb::object read_timeout = requests.attr("exceptions").attr("ReadTimeout");
  static PyObject* const kwnames = Py_BuildValue("(sss)", "headers", "data", "timeout");
  PyObject* argv[] = {nullptr, method.ptr(), url.ptr(), headers.ptr(), body.ptr(), timeout.ptr()};
  auto try_send = [&]() { return PyObject_Vectorcall(send.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames); };

  static PyObject* const zero = PyLong_FromLong(0);
  static PyObject* const one = PyLong_FromLong(1);
  nb::object retries = orv::borrow(c[4]);
  while (orv::check(PyObject_RichCompareBool(retries.ptr(), zero, Py_GT))) {
    if (PyObject* response = try_send()) {
      nb::object held = orv::steal(response);
      return orv::call_method(self, ORV_STR("_handle_response"), held.ptr());
    }
    if (!PyErr_ExceptionMatches(read_timeout.ptr())) orv::throw_error();
    PyErr_Clear();
    retries = orv::steal(PyNumber_Subtract(retries.ptr(), one));
  }
  nb::object response = orv::steal(try_send());
  return orv::call_method(self, ORV_STR("_handle_response"), response.ptr());
}

// __getattr__(self, name): a remote operation of the table, bound to this client.
nb::object client_getattr(Call& c) {
  PyObject* self = c.self;
  nb::object table = orv::getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), ORV_STR("request_methods"));
  PyObject* entry = PyDict_GetItemWithError(table.ptr(), c[0]);
  if (!entry) {
    if (PyErr_Occurred()) orv::throw_error();
    api_error(orv::steal(PyUnicode_Format(nb::str(kNotSupported).ptr(), nb::make_tuple(orv::borrow(c[0])).ptr())));
  }
  nb::object request = orv::getattr(self, ORV_STR("_request"));
  nb::object keywords = orv::steal(PyDict_Copy(entry));
  nb::tuple args = nb::make_tuple(request);
  return orv::steal(PyObject_Call(mod("partial").ptr(), args.ptr(), keywords.ptr()));
}

// The token cache's clock, read through the module's `time` at every call.
PyObject* token_clock(PyObject*, PyObject* const*, size_t, PyObject*) {
  return orv::guarded([] {
    nb::object time = orv::global(ORV_STR("time"));
    return orv::call_method(time.ptr(), ORV_STR("monotonic"));
  });
}

nb::dict request_methods() {
  struct Op {
    const char* name;
    long timeout;  // 0: the default of _request
  };
  static const Op ops[] = {{"api_usage", 0},   {"instruments", 0}, {"trading_dates", 0},  {"sidevault", 0},
                           {"arsenal_request", 0}, {"data_array", 0}, {"all_api", 30},   {"run_api", 30},
                           {"trade_api", 30},  {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60}};
  nb::dict table;
  for (const Op& op : ops) {
    nb::dict entry;
    entry["_method"] = "POST";
    entry["_path"] = std::string("api/sdk_") + op.name;
    if (op.timeout) entry["_timeout"] = op.timeout;
    table[op.name] = entry;
  }
  return table;
}

nb::object unpickler_class(nb::module_& m, const char* name, nb::handle base, bool frames) {
  orv::ClassBuilder builder(m, name, {orv::borrow(base.ptr())});
  if (frames)
    builder.method<frame_find_class>("find_class", {"module", "name"});
  else
    builder.method<plain_find_class>("find_class", {"module", "name"});
  return builder.finish();
}

}  // namespace

ORVANA_MODULE(callwire, m) {
  m.attr("os") = nb::module_::import_("os");
  m.attr("io") = nb::module_::import_("io");
  m.attr("time") = nb::module_::import_("time");
  m.attr("base64") = nb::module_::import_("base64");
  m.attr("pickle") = nb::module_::import_("pickle");
  m.attr("zlib") = nb::module_::import_("zlib");
  m.attr("msgpack") = nb::module_::import_("msgpack");
  m.attr("requests") = nb::module_::import_("requests");
  m.attr("partial") = nb::module_::import_("functools").attr("partial");
  m.attr("ttl_cache") = nb::module_::import_("cachetools.func").attr("ttl_cache");
  m.attr("setting") = nb::module_::import_("orvana.mod.quillon.setting");
  m.attr("APIException") = nb::module_::import_("orvana.utils.exception").attr("APIException");
  m.attr("__version__") = nb::module_::import_("orvana").attr("__version__");
  m.attr("DEFAULT_URL") = kDefaultUrl;
  m.attr("AUTH_TIMEOUT") = kAuthTimeout;

  nb::object unpickler = m.attr("pickle").attr("Unpickler");
  unpickler_class(m, "_ReplyUnpickler", unpickler, false);
  unpickler_class(m, "_FrameUnpickler", unpickler, true);
  orv::def_function<latin1_encode>(m, "_latin1_encode", {"obj", orv::arg("encoding") = nb::str("utf-8"),
                                                         orv::arg("errors") = nb::str("strict")});

  nb::object environ = m.attr("os").attr("environ");
  nb::object base_url = environ.attr("get")("ORVANA_URL", m.attr("DEFAULT_URL"));
  nb::object clock = orv::make_raw_function("_token_clock", "_token_clock", token_clock);
  nb::object token_cache = m.attr("ttl_cache")(nb::arg("maxsize") = 1, nb::arg("ttl") = kTokenTtl,
                                              nb::arg("timer") = clock);

  orv::ClassBuilder(m, "APIClient")
      .attr("base_url", base_url)
      .attr("request_methods", request_methods())
      .method<client_init>("__init__", {orv::arg("encoding") = nb::str("utf-8"), orv::arg("base_url") = nb::none()})
      .decorated("_get_token", {}, client_get_token, token_cache)
      .method<client_login>("login", {"username", "password"})
      .method<client_logout>("logout", {})
      .method<client_compose_url>("_compose_url", {"path"})
      .method<client_handle_response>("_handle_response", {"response"})
      .method<client_request>("_request",
                              {orv::arg("_method") = nb::str("POST"), orv::arg("_path") = nb::str(""),
                               orv::arg("_headers") = nb::dict(), orv::arg("_timeout") = nb::int_(10),
                               orv::arg("_timeout_retry") = nb::int_(1), orv::varkw("kwargs")})
      .method<client_getattr>("__getattr__", {"name"})
      .finish();

  m.attr("ql_api") = m.attr("APIClient")();
}
