// The gateway frame of one protobuf message: a little-endian uint32 holding the length
// of the message's full name plus one, the name in UTF-8, a 0x00 byte, and the message's
// serialisation up to the end of the frame.
#include "orvana_native/native.h"

#include <cstdint>
#include <cstring>

namespace {

using orv::Call;

// encode(s)
nb::object encode(Call& c) {
  nb::object payload = orv::call_method(c[0], ORV_STR("SerializeToString"));
  nb::object descriptor = orv::getattr(c[0], ORV_STR("DESCRIPTOR"));
  nb::object name = orv::getattr(descriptor.ptr(), ORV_STR("full_name"));
  Py_ssize_t name_size = 0;
  const char* name_utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &name_size);
  if (!name_utf8) orv::throw_error();
  if (!PyBytes_Check(payload.ptr())) {
    PyErr_Format(PyExc_TypeError, "SerializeToString() returned %.200s, not bytes", Py_TYPE(payload.ptr())->tp_name);
    orv::throw_error();
  }
  if (static_cast<uint64_t>(name_size) + 1 > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "message name too long for a gateway frame");
    orv::throw_error();
  }
  uint32_t length = static_cast<uint32_t>(name_size) + 1;
  Py_ssize_t payload_size = PyBytes_GET_SIZE(payload.ptr());
  nb::object frame = orv::steal(PyBytes_FromStringAndSize(nullptr, 4 + name_size + 1 + payload_size));
  auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(frame.ptr()));
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(length >> (8 * i));
  std::memcpy(out + 4, name_utf8, name_size);
  out[4 + name_size] = 0;
  std::memcpy(out + 5 + name_size, PyBytes_AS_STRING(payload.ptr()), payload_size);
  return frame;
}

// decode(s): the payload, a tail of `s` of its own type. Nothing is verified: a short
// input, or a name length that runs past the end, gives an empty tail.
nb::object decode(Call& c) {
  PyObject* s = c[0];
  Py_buffer view;
  if (PyObject_GetBuffer(s, &view, PyBUF_SIMPLE) < 0) orv::throw_error();
  const auto* p = static_cast<const unsigned char*>(view.buf);
  Py_ssize_t size = view.len;
  uint64_t name_length = 0;
  for (Py_ssize_t i = 0; i < 4 && i < size; ++i) name_length |= static_cast<uint64_t>(p[i]) << (8 * i);
  uint64_t start = 4 + name_length;
  Py_ssize_t begin = start >= static_cast<uint64_t>(size) ? size : static_cast<Py_ssize_t>(start);
  if (PyBytes_CheckExact(s)) {
    nb::object tail = orv::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p) + begin, size - begin));
    PyBuffer_Release(&view);
    return tail;
  }
  PyBuffer_Release(&view);
  return orv::steal(PySequence_GetSlice(s, begin, PY_SSIZE_T_MAX));
}

}  // namespace

ORVANA_MODULE(framecodec, m) {
  orv::def_function<encode>(m, "encode", {"s"});
  orv::def_function<decode>(m, "decode", {"s"});
}
