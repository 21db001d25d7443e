// `PivoraSession`: the TCP session with the local broker terminal.
//
// One receive thread (a daemon thread) reads terminal frames, a 12-byte header "<4sII"
// (begin mark, packet type, body length), a GBK JSON body and a trailing 0x00 byte, and
// sorts them: frames of a routed packet type go to their queue (a route to None drops
// them), responses go to the request waiting for their "id", everything else goes to
// the main queue. Requests may be made from several threads at once: frames are written
// whole under one lock and each reply reaches the request that carries its id. A request
// may bound its wait (`timeout`); a reply that comes after it gave up is dropped.
//
// When the connection ends (the terminal closes it, the socket fails, `close`, or a
// frame longer than `max_body_length`), the session stays ended: every waiting request,
// every routed queue and the main queue receive the disconnect entry, and so does every
// later one, so nothing waits for a reply that cannot come.
//
// Debug records "send_packet" and "recv_data" carry the body with every "fund_token"
// value masked; the bytes on the wire and the packets handed on are unchanged.
#include "tetherline.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;
using tether::Wire;

constexpr const char* kDisconnected = "服务端连接断开。";
constexpr const char* kAuthFailed = "认证失败，请确认客户端是否开启";
constexpr long kHandshakeType = 0x91100;  // 594176
constexpr long long kDefaultMaxBody = 64LL << 20;
constexpr double kExitWait = 2.0;  // seconds the exit waits for receive threads, in all

nb::object attr(PyObject* self, PyObject* name) { return orv::getattr(self, name); }
void set_attr(PyObject* self, PyObject* name, nb::handle value) {
  orv::check(PyObject_SetAttr(self, name, value.ptr()));
}

nb::object bytes_of(const char* data, size_t size) {
  return orv::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
}

// logger.<level>(event, extra=extra)
void log(PyObject* self, PyObject* level, const char* event, nb::handle extra) {
  nb::object logger = attr(self, ORV_STR("logger"));
  static PyObject* const kwnames = Py_BuildValue("(s)", "extra");
  nb::object method = orv::getattr(logger.ptr(), level);
  nb::str message(event);
  PyObject* argv[] = {nullptr, message.ptr(), extra.ptr()};
  orv::steal(PyObject_Vectorcall(method.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

void log_failure(PyObject* self, nb::handle reason, nb::handle length = nb::handle()) {
  nb::dict extra;
  extra["reason"] = reason;
  if (length.is_valid()) extra["length"] = length;
  log(self, ORV_STR("error"), "recv_packet_fail", extra);
}

// The text of the error being handled, for a "reason".
nb::str error_text(nb::python_error& error) { return nb::str(error.value()); }

// A debug record of one body: "length" and the body as the record shows it (masked).
void log_body(PyObject* self, const char* event, size_t length, nb::handle body, std::string_view tail) {
  nb::dict extra;
  extra["length"] = nb::int_(length);
  nb::object shown = tether::masked_for_log(body.ptr(), tail);
  if (!shown.is_valid()) {
    extra["data"] = tail.empty() ? nb::object(nb::borrow(body))
                                 : orv::steal(PyNumber_Add(body.ptr(), bytes_of(tail.data(), tail.size()).ptr()));
  } else if (!shown.is_none()) {
    extra["data"] = shown;
  }
  log(self, ORV_STR("debug"), event, extra);
}

// The session's begin mark: one to four bytes.
std::string begin_mark(PyObject* self) {
  nb::object begin = attr(self, ORV_STR("begin"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(begin.ptr(), &data, &size) < 0) orv::throw_error();
  return std::string(data, static_cast<size_t>(size));
}

Wire& wire(PyObject* self, nb::object& holder) {
  holder = attr(self, ORV_STR("_wire"));
  return tether::wire_of(holder.ptr());
}

// ---- the ended state --------------------------------------------------------------------

nb::object disconnect_entry(nb::handle message) { return nb::make_tuple(nb::int_(-1), message); }

// Puts `entry` into a queue, ignoring a queue that refuses it.
void offer(nb::handle queue, nb::handle entry) {
  if (queue.is_none()) return;
  orv::discard(PyObject_CallMethodOneArg(queue.ptr(), ORV_STR("put"), entry.ptr()));
}

void fail_waiters(Wire& w) {
  std::vector<tether::Waiter> waiting;
  waiting.swap(w.waiters);
  for (auto& waiter : waiting) {
    nb::object error = orv::call(PyExc_RuntimeError, w.end_message.ptr());
    offer(waiter.queue, nb::make_tuple(nb::bool_(false), error));
  }
}

// The receive loop has ended: the session is closed, and everyone waiting on it, now or
// later, is told at once. Nothing here may fail: a waiter left out would wait for ever.
void end_session(PyObject* self, Wire& w, nb::handle message) {
  w.ended = true;
  w.end_message = nb::borrow(message);
  fail_waiters(w);
  if (PyObject_SetAttr(self, ORV_STR("_closed"), Py_True) < 0) PyErr_Clear();
  nb::object entry = disconnect_entry(message);
  try {
    offer(attr(self, ORV_STR("_queue")), entry);
    nb::object routes = orv::call_method(attr(self, ORV_STR("packet_queue")).ptr(), ORV_STR("values"));
    for (nb::handle queue : orv::steal(PySequence_List(routes.ptr()))) offer(queue, entry);
  } catch (nb::python_error&) {
    // A session whose queues cannot be reached has no reader of them either.
  }
}

// ---- routing --------------------------------------------------------------------------------

// The queue routed for `member`: a new reference, Py_None for a route that drops its
// frames, or null when there is no route.
PyObject* route_for(PyObject* routes, PyObject* member) {
  if (PyDict_Check(routes)) {
    PyObject* found = PyDict_GetItemWithError(routes, member);
    if (!found && PyErr_Occurred()) orv::throw_error();
    Py_XINCREF(found);
    return found;
  }
  PyObject* found = PyObject_GetItem(routes, member);
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) orv::throw_error();
    PyErr_Clear();
  }
  return found;
}

void deliver(Wire& w, size_t index, nb::handle ok, nb::handle value) {
  nb::object queue = w.waiters[index].queue;
  w.waiters.erase(w.waiters.begin() + static_cast<std::ptrdiff_t>(index));
  offer(queue, nb::make_tuple(ok, value));
}

// A response while requests wait: to the request with its id. One that cannot be read,
// or has no id, fails the oldest request (the terminal answers in order); one whose id
// is no request's is dropped.
void dispatch(PyObject* self, Wire& w, nb::handle data) {
  nb::object body;
  try {
    body = orv::call_method(self, ORV_STR("_decode_json_data"), data.ptr());
  } catch (nb::python_error& error) {
    log_failure(self, error_text(error));
    // Reading the body ran Python code: the waiting requests may have changed.
    if (!w.waiters.empty()) deliver(w, 0, nb::bool_(false), error.value());
    return;
  }
  PyObject* id = PyObject_GetItem(body.ptr(), ORV_STR("id"));
  if (!id) {
    nb::object error = orv::take_error();
    if (!w.waiters.empty()) deliver(w, 0, nb::bool_(false), error);
    return;
  }
  nb::object rid = orv::steal(id);
  bool is_text = PyUnicode_Check(rid.ptr());
  std::string key = orv::utf8(rid);
  for (size_t i = 0; i < w.waiters.size(); ++i) {
    if (w.waiters[i].id != key) continue;
    if (is_text) {
      deliver(w, i, nb::bool_(true), body);
    } else {
      // The same number written as another type than the text sent: a protocol error.
      std::string message =
          "终端应答的id类型不符: 请求的id为'" + key + "', 应答的id为" + orv::utf8(pysem::repr(rid.ptr()));
      deliver(w, i, nb::bool_(false), orv::call(PyExc_RuntimeError, orv::str_of(message).ptr()));
    }
    return;
  }
}

// One frame read whole: made into a terminal packet and sorted.
void take_frame(PyObject* self, Wire& w, const tether::FrameHeader& header, const char* body) {
  size_t length = header.length;
  nb::object number = nb::int_(header.packet_type);
  PyObject* member_raw = PyObject_CallOneArg(orv::global(ORV_STR("PacketType")).ptr(), number.ptr());
  if (!member_raw) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) orv::throw_error();
    PyErr_Clear();
    log_failure(self, orv::str_of("unknown packet type " + std::to_string(header.packet_type)), nb::int_(length));
    return;
  }
  nb::object member = orv::steal(member_raw);
  size_t kept = length + 1;
  while (kept > 0 && body[kept - 1] == 0) --kept;
  nb::object data = bytes_of(body, kept);
  nb::dict fields;
  fields["packet_type"] = member;
  fields["data"] = data;
  nb::object packet = orv::call(orv::global(ORV_STR("NameDict")).ptr(), fields.ptr());
  nb::object entry = nb::make_tuple(number, packet);

  nb::object routes = attr(self, ORV_STR("packet_queue"));
  if (PyObject* route = route_for(routes.ptr(), member.ptr())) {
    nb::object queue = orv::steal(route);
    if (!queue.is_none()) orv::call_method(queue.ptr(), ORV_STR("put"), entry.ptr());
  } else if (!w.waiters.empty() &&
             member.ptr() == orv::getattr(orv::global(ORV_STR("PacketType")).ptr(), ORV_STR("Response")).ptr()) {
    dispatch(self, w, data);
  } else {
    nb::object main = attr(self, ORV_STR("_queue"));
    orv::call_method(main.ptr(), ORV_STR("put"), entry.ptr());
  }
  log_body(self, "recv_data", length, data, std::string_view(body + kept, length + 1 - kept));
}

void report_lost_frame(PyObject* self, nb::handle reason) {
  try {
    log_failure(self, reason);
  } catch (nb::python_error&) {
  }
}

// ---- PivoraSession -------------------------------------------------------------------------

// A begin mark is bytes, one to four of them: an empty one would match every header.
void check_begin(PyObject* begin) {
  if (!PyBytes_Check(begin)) {
    PyErr_Format(PyExc_TypeError, "begin must be bytes, not %.200s", Py_TYPE(begin)->tp_name);
    orv::throw_error();
  }
  Py_ssize_t size = PyBytes_GET_SIZE(begin);
  if (size < 1 || size > 4) orv::raise(PyExc_ValueError, "begin must be 1 to 4 bytes, not " + std::to_string(size));
}

// PivoraSession.begin: held in the instance dictionary under its own name, and checked
// on every assignment as the constructor checks it.
nb::object session_begin(PyObject* self) {
  PyObject* begin = orv::dict_item(self, ORV_STR("begin"));
  if (!begin) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'begin'", Py_TYPE(self)->tp_name);
    orv::throw_error();
  }
  return orv::borrow(begin);
}

void session_set_begin(PyObject* self, nb::handle begin) {
  check_begin(begin.ptr());
  orv::check(PyDict_SetItem(orv::instance_dict(self), ORV_STR("begin"), begin.ptr()));
}

// __init__(self, ip, port, begin=b"\xaa", packet_queue=None)
nb::object session_init(Call& c) {
  PyObject* self = c.self;
  check_begin(c[2]);
  set_attr(self, ORV_STR("ip"), c.arg(0));
  set_attr(self, ORV_STR("port"), c.arg(1));
  set_attr(self, ORV_STR("begin"), c.arg(2));
  set_attr(self, ORV_STR("_id_counter"), nb::int_(5));
  orv::call_method(self, ORV_STR("connect"));
  set_attr(self, ORV_STR("packet_queue"), c.is_none(3) ? nb::object(nb::dict()) : orv::borrow(c[3]));
  set_attr(self, ORV_STR("logger"), orv::global(ORV_STR("system_log")));
  nb::object queue_module = orv::global(ORV_STR("queue"));
  set_attr(self, ORV_STR("_queue"), orv::call(orv::getattr(queue_module.ptr(), ORV_STR("Queue")).ptr()));
  nb::object threading = orv::global(ORV_STR("threading"));
  nb::object thread = threading.attr("Thread")(nb::arg("target") = attr(self, ORV_STR("_recv_data")),
                                               nb::arg("name") = "PivoraSession-recv", nb::arg("daemon") = true);
  set_attr(self, ORV_STR("_recv_d"), thread);
  thread.attr("start")();
  orv::call_method(orv::global(ORV_STR("_sessions")).ptr(), ORV_STR("add"), self);
  set_attr(self, ORV_STR("_key"), orv::call_method(self, ORV_STR("_gen_key")));
  return nb::none();
}

// update_packet_queue(self, packet_queue): merged into the routing map. On an ended
// session the new queues receive the disconnect entry at once.
nb::object session_update_packet_queue(Call& c) {
  nb::object routes = attr(c.self, ORV_STR("packet_queue"));
  orv::call_method(routes.ptr(), ORV_STR("update"), c[0]);
  nb::object holder;
  Wire& w = wire(c.self, holder);
  if (w.ended) {
    nb::object values = orv::steal(PySequence_List(orv::call_method(c[0], ORV_STR("values")).ptr()));
    for (nb::handle queue : values) offer(queue, disconnect_entry(w.end_message));
  }
  return nb::none();
}

// connect(self)
nb::object session_connect(Call& c) {
  PyObject* self = c.self;
  nb::object socket = orv::global(ORV_STR("socket"));
  nb::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  set_attr(self, ORV_STR("_socket"), sock);
  sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_KEEPALIVE"), 1);
  sock.attr("connect")(nb::make_tuple(attr(self, ORV_STR("ip")), attr(self, ORV_STR("port"))));
  set_attr(self, ORV_STR("_closed"), nb::bool_(false));
  long fd = PyLong_AsLong(sock.attr("fileno")().ptr());
  if (fd == -1 && PyErr_Occurred()) orv::throw_error();
  set_attr(self, ORV_STR("_wire"), tether::make_wire(static_cast<int>(fd)));
  return nb::none();
}

// _recv_data(self): the receive loop.
nb::object session_recv_data(Call& c) {
  PyObject* self = c.self;
  nb::object holder;
  Wire& w = wire(self, holder);
  std::string begin = begin_mark(self);
  tether::Buffer body;
  nb::object message = nb::str(kDisconnected);
  // A setting that cannot be read ends the session too: it must not end without telling.
  try {
    for (;;) {
      if (pysem::truthy(attr(self, ORV_STR("_closed")).ptr())) break;
      long long limit = pysem::as_int(attr(self, ORV_STR("max_body_length")).ptr());
      tether::FrameHeader header{};
      int error = 0;
      tether::ReadStatus status;
      // The GIL is released and taken back by hand (see send_frame).
      PyThreadState* saved = PyEval_SaveThread();
      status = tether::read_frame(w.fd, begin, limit < 0 ? 0 : static_cast<uint64_t>(limit), header, body, error);
      PyEval_RestoreThread(saved);
      if (status == tether::ReadStatus::EndOfStream || status == tether::ReadStatus::SocketError) break;
      try {
        if (status == tether::ReadStatus::BadMark) {
          // Dropped; the next 12 bytes are read as a header.
          char mark[12];
          std::snprintf(mark, sizeof mark, "%02x%02x%02x%02x", header.mark[0], header.mark[1], header.mark[2],
                        header.mark[3]);
          log_failure(self, orv::str_of(std::string("bad begin mark ") + mark));
          continue;
        }
        if (status == tether::ReadStatus::TooLarge) {
          std::string detail = "body length " + std::to_string(header.length) + " exceeds the limit of " +
                               std::to_string(limit) + " bytes";
          log_failure(self, orv::str_of(detail), nb::int_(header.length));
          message = orv::str_of(std::string(kDisconnected) + "(" + detail + ")");
          tether::shut(w);
          break;
        }
        take_frame(self, w, header, body.data());
      } catch (nb::python_error& error) {
        if (error.matches(PyExc_OSError)) break;
        // The frame is lost; the loop goes on with the next one.
        report_lost_frame(self, error_text(error));
      } catch (std::exception& error) {
        report_lost_frame(self, nb::str(error.what()));
      }
    }
  } catch (nb::python_error& error) {
    report_lost_frame(self, error_text(error));
  }
  end_session(self, w, message);
  return nb::none();
}

// close(self)
nb::object session_close(Call& c) {
  PyObject* self = c.self;
  set_attr(self, ORV_STR("_closed"), nb::bool_(true));
  if (PyObject* capsule = orv::getattr_or_null(self, ORV_STR("_wire"))) {
    nb::object held = orv::steal(capsule);
    tether::shut(tether::wire_of(capsule));
  }
  if (PyObject* sock = orv::getattr_or_null(self, ORV_STR("_socket"))) {
    nb::object held = orv::steal(sock);
    orv::call_method(sock, ORV_STR("close"));
  }
  return nb::none();
}

// __del__(self)
nb::object session_del(Call& c) { return orv::call_method(c.self, ORV_STR("close")); }

// send_packet(self, packet_type, data)
nb::object session_send_packet(Call& c) {
  PyObject* self = c.self;
  nb::object body = orv::call_method(self, ORV_STR("_encode_json_data"), c[1]);
  if (!PyBytes_Check(body.ptr())) orv::raise(PyExc_TypeError, "_encode_json_data must return bytes");
  nb::object value = orv::getattr(c[0], ORV_STR("value"));
  unsigned long type = PyLong_AsUnsignedLong(value.ptr());
  if (type == static_cast<unsigned long>(-1) && PyErr_Occurred()) orv::throw_error();
  if (type > 0xffffffffUL) orv::raise(PyExc_OverflowError, "packet type out of range");
  size_t size = static_cast<size_t>(PyBytes_GET_SIZE(body.ptr()));
  if (size > 0xffffffffULL) orv::raise(PyExc_OverflowError, "body too long for a terminal frame");
  std::string begin = begin_mark(self);
  unsigned char header[12] = {0};
  std::memcpy(header, begin.data(), std::min<size_t>(begin.size(), 4));
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<unsigned char>(type >> (8 * i));
    header[8 + i] = static_cast<unsigned char>(size >> (8 * i));
  }
  nb::object holder;
  tether::send_frame(wire(self, holder), header, PyBytes_AS_STRING(body.ptr()), size);
  log_body(self, "send_packet", size, body, std::string_view());
  return nb::none();
}

// recv_packet(self, packet_type=None, queue=None)
nb::object session_recv_packet(Call& c) {
  PyObject* self = c.self;
  nb::object queue = c.is_none(1) ? attr(self, ORV_STR("_queue")) : orv::borrow(c[1]);
  for (;;) {
    nb::object entry = orv::call_method(queue.ptr(), ORV_STR("get"));
    nb::object code = orv::steal(PySequence_GetItem(entry.ptr(), 0));
    nb::object packet = orv::steal(PySequence_GetItem(entry.ptr(), 1));
    if (pysem::less(code.ptr(), nb::int_(0).ptr())) {
      // Kept for the next reader of this queue: an ended session stays ended.
      orv::call_method(queue.ptr(), ORV_STR("put"), entry.ptr());
      PyErr_SetObject(PyExc_RuntimeError, packet.ptr());
      orv::throw_error();
    }
    nb::object kind = orv::steal(PyObject_GetItem(packet.ptr(), ORV_STR("packet_type")));
    if (!c.is_none(0) && !pysem::equal(kind.ptr(), c[0])) continue;
    nb::object data = orv::steal(PyObject_GetItem(packet.ptr(), ORV_STR("data")));
    try {
      nb::object value = orv::call_method(self, ORV_STR("_decode_json_data"), data.ptr());
      return nb::make_tuple(kind, value);
    } catch (nb::python_error& error) {
      log_failure(self, error_text(error));
      throw;
    }
  }
}

// _encode_json_data(self, d), _decode_json_data(self, d)
nb::object session_encode(Call& c) { return tether::encode_body(c[0]); }
nb::object session_decode(Call& c) { return tether::decode_body(c[0]); }

// _gen_key(self): 8 different letters and digits.
nb::object session_gen_key(Call&) {
  nb::object string = orv::global(ORV_STR("string"));
  nb::object pool = orv::steal(PyNumber_Add(string.attr("ascii_letters").ptr(), string.attr("digits").ptr()));
  nb::object chosen =
      orv::call_method(orv::global(ORV_STR("random")).ptr(), ORV_STR("sample"), pool.ptr(), nb::int_(8).ptr());
  return orv::steal(PyUnicode_Join(nb::str("").ptr(), chosen.ptr()));
}

// _get_context_id(self)
nb::object session_get_context_id(Call& c) {
  nb::object next = orv::steal(PyNumber_Add(attr(c.self, ORV_STR("_id_counter")).ptr(), nb::int_(1).ptr()));
  set_attr(c.self, ORV_STR("_id_counter"), next);
  return pysem::str(next.ptr());
}

// client_auth(self)
nb::object session_client_auth(Call& c) {
  nb::dict params;
  params["ProgramName"] = "pivora_sdk";
  params["ProgramID"] = orv::steal(PyNumber_Add(nb::str("pivora_sdk_").ptr(), attr(c.self, ORV_STR("_key")).ptr()));
  nb::dict request;
  request["ReqType"] = nb::int_(kHandshakeType);
  request["params"] = params;
  nb::object reply = orv::call_method(c.self, ORV_STR("request_json"), request.ptr());
  nb::object result = orv::steal(PyObject_GetItem(reply.ptr(), ORV_STR("result")));
  nb::object permission = orv::steal(PyObject_GetItem(result.ptr(), ORV_STR("Permission")));
  if (!pysem::truthy(permission.ptr())) orv::raise(PyExc_AssertionError, kAuthFailed);
  return nb::none();
}

// Takes the queued frames nobody is reading (pushes without a route, late replies) off
// the main queue; a disconnect entry stays.
void drop_unread(PyObject* self) {
  nb::object main = attr(self, ORV_STR("_queue"));
  nb::object end;
  while (orv::check_value(PyLong_AsSsize_t(orv::call_method(main.ptr(), ORV_STR("qsize")).ptr())) > 0) {
    PyObject* entry = PyObject_CallMethodNoArgs(main.ptr(), ORV_STR("get_nowait"));
    if (!entry) {
      PyErr_Clear();
      break;
    }
    nb::object held = orv::steal(entry);
    nb::object code = orv::steal(PySequence_GetItem(entry, 0));
    if (pysem::less(code.ptr(), nb::int_(0).ptr())) end = held;
  }
  if (end.is_valid()) orv::call_method(main.ptr(), ORV_STR("put"), end.ptr());
}

// The answer a request's waiter receives; with a `timeout` (seconds) the wait ends with
// TimeoutError when none came in that time.
nb::object wait_reply(PyObject* waiter, PyObject* timeout, PyObject* id) {
  if (timeout == Py_None) return orv::call_method(waiter, ORV_STR("get"));
  PyObject* answer = PyObject_CallMethodObjArgs(waiter, ORV_STR("get"), Py_True, timeout, nullptr);
  if (answer) return orv::steal(answer);
  nb::object error = orv::take_error();
  nb::object empty = orv::getattr(orv::global(ORV_STR("queue")).ptr(), ORV_STR("Empty"));
  if (!PyErr_GivenExceptionMatches(error.ptr(), empty.ptr())) {
    orv::restore_error(error);
    orv::throw_error();
  }
  orv::raise(PyExc_TimeoutError, "终端在" + orv::utf8(timeout) + "秒内没有应答请求'" + orv::utf8(id) + "'");
}

// request_json(self, args, timeout=None)
nb::object session_request_json(Call& c) {
  PyObject* self = c.self;
  nb::object id = orv::call_method(self, ORV_STR("_get_context_id"));
  nb::object request = orv::call(reinterpret_cast<PyObject*>(&PyDict_Type), c[0]);
  orv::check(PyObject_SetItem(request.ptr(), ORV_STR("id"), id.ptr()));
  drop_unread(self);

  nb::object holder;
  Wire& w = wire(self, holder);
  nb::object waiter = orv::call(orv::getattr(orv::global(ORV_STR("queue")).ptr(), ORV_STR("SimpleQueue")).ptr());
  w.waiters.push_back({orv::utf8(id), waiter});
  struct Unregister {
    Wire& w;
    PyObject* waiter;
    ~Unregister() {
      for (size_t i = 0; i < w.waiters.size(); ++i)
        if (w.waiters[i].queue.ptr() == waiter) {
          w.waiters.erase(w.waiters.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
    }
  } unregister{w, waiter.ptr()};

  nb::object request_type = orv::getattr(orv::global(ORV_STR("PacketType")).ptr(), ORV_STR("Request"));
  orv::call_method(self, ORV_STR("send_packet"), request_type.ptr(), request.ptr());
  if (w.ended) {
    PyErr_SetObject(PyExc_RuntimeError, w.end_message.ptr());
    orv::throw_error();
  }
  nb::object answer = wait_reply(waiter.ptr(), c[1], id.ptr());
  nb::object value = orv::steal(PySequence_GetItem(answer.ptr(), 1));
  if (pysem::truthy(orv::steal(PySequence_GetItem(answer.ptr(), 0)).ptr())) return value;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
  orv::throw_error();
}

// _close_at_exit(): run at interpreter exit. Every live session is closed and its receive
// thread given a moment to end, so that no thread of the session still runs Python code
// when the interpreter finalises.
nb::object close_at_exit(Call&) {
  nb::object sessions = orv::steal(PySequence_List(orv::global(ORV_STR("_sessions")).ptr()));
  nb::list threads;
  for (nb::handle session : sessions) {
    orv::discard(PyObject_CallMethodNoArgs(session.ptr(), ORV_STR("close")));
    if (PyObject* thread = orv::getattr_or_null(session.ptr(), ORV_STR("_recv_d"))) threads.append(orv::steal(thread));
  }
  orv::join_within(threads, kExitWait);
  return nb::none();
}

}  // namespace

ORVANA_MODULE(tetherline, m) {
  m.attr("socket") = nb::module_::import_("socket");
  m.attr("json") = nb::module_::import_("json");
  m.attr("random") = nb::module_::import_("random");
  m.attr("string") = nb::module_::import_("string");
  m.attr("queue") = nb::module_::import_("queue");
  m.attr("threading") = nb::module_::import_("threading");
  m.attr("PacketType") = nb::module_::import_("orvana.mod.tradeapi.sdk.common.tethercodes").attr("PacketType");
  m.attr("NameDict") = nb::module_::import_("orvana.mod.tradeapi.sdk.utils").attr("NameDict");
  m.attr("system_log") = nb::module_::import_("orvana.utils.logger").attr("system_log");

  orv::ClassBuilder(m, "PivoraSession")
      .attr("max_body_length", nb::int_(kDefaultMaxBody))
      .property<session_begin, session_set_begin>("begin", "the begin mark of every frame: one to four bytes")
      .method<session_init>(
          "__init__", {"ip", "port", orv::arg("begin") = nb::bytes("\xaa", 1), orv::arg("packet_queue") = nb::none()})
      .method<session_update_packet_queue>("update_packet_queue", {"packet_queue"})
      .method<session_connect>("connect", {})
      .method<session_recv_data>("_recv_data", {})
      .method<session_close>("close", {})
      .method<session_del>("__del__", {})
      .method<session_send_packet>("send_packet", {"packet_type", "data"})
      .method<session_recv_packet>("recv_packet",
                                   {orv::arg("packet_type") = nb::none(), orv::arg("queue") = nb::none()})
      .method<session_encode>("_encode_json_data", {"d"})
      .method<session_decode>("_decode_json_data", {"d"})
      .method<session_gen_key>("_gen_key", {})
      .method<session_get_context_id>("_get_context_id", {})
      .method<session_client_auth>("client_auth", {})
      .method<session_request_json>("request_json", {"args", orv::arg("timeout") = nb::none()})
      .finish();

  m.attr("_sessions") = nb::module_::import_("weakref").attr("WeakSet")();
  nb::object at_exit = orv::def_function<close_at_exit>(m, "_close_at_exit", {});
  nb::module_::import_("atexit").attr("register")(at_exit);
}
