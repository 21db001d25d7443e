// `PivoraClient`: the account APIs' way to the local broker terminal. It opens one
// `PivoraSession` on the loopback address, passes the terminal's program handshake, sends
// each request through the session, and hands the terminal's pushes to a function of the
// caller's on a callback thread (a daemon thread) of its own.
//
// Only the newest registration receives pushes: `register_callback` ends the thread of
// the one before. A push function that raises ends its thread, and the pushes that come
// after it are dropped (not queued) until the next registration. Callback threads end
// when the session does.
#include "orvana_native/native.h"

namespace {

using orv::Call;
namespace pysem = orv::pysem;

constexpr const char* kReplaced = "推送回调已被替换。";
constexpr double kExitWait = 2.0;  // seconds the exit waits for callback threads, in all

nb::object attr(PyObject* obj, PyObject* name) { return orv::getattr(obj, name); }
void set_attr(PyObject* obj, PyObject* name, nb::handle value) { orv::check(PyObject_SetAttr(obj, name, value.ptr())); }

nb::object push_type() { return attr(orv::global(ORV_STR("PacketType")).ptr(), ORV_STR("Push")); }

// The queue the session routes pushes to: a new reference, Py_None for a route that
// drops them, null when there is none.
PyObject* push_route(PyObject* session) {
  nb::object routes = attr(session, ORV_STR("packet_queue"));
  PyObject* found = PyObject_GetItem(routes.ptr(), push_type().ptr());
  if (!found) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) orv::throw_error();
    PyErr_Clear();
  }
  return found;
}

bool routes_to(PyObject* session, PyObject* queue) {
  PyObject* route = push_route(session);
  Py_XDECREF(route);
  return route == queue;
}

// The route of a push function that raised: its pushes are dropped from now on, and
// those still queued for it are let go.
void drop_route(PyObject* session, PyObject* queue) {
  if (routes_to(session, queue)) {
    nb::object routes = attr(session, ORV_STR("packet_queue"));
    orv::check(PyObject_SetItem(routes.ptr(), push_type().ptr(), Py_None));
  }
  while (orv::check_value(PyLong_AsSsize_t(orv::call_method(queue, ORV_STR("qsize")).ptr())) > 0) {
    PyObject* entry = PyObject_CallMethodNoArgs(queue, ORV_STR("get_nowait"));
    if (!entry) {
      PyErr_Clear();
      break;
    }
    Py_DECREF(entry);
  }
}

// The next push of a registration's queue: a new reference to the pair (packet type,
// body), or null (no error set) once the thread is to end: its session has ended, or a
// later registration took the pushes over. A push that cannot be read is skipped.
PyObject* next_push(PyObject* client, PyObject* queue) {
  static PyObject* const kwnames = Py_BuildValue("(s)", "queue");
  for (;;) {
    nb::object session = attr(client, ORV_STR("session"));
    nb::object recv = attr(session.ptr(), ORV_STR("recv_packet"));
    PyObject* argv[] = {nullptr, queue};
    if (PyObject* pair = PyObject_Vectorcall(recv.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames))
      return pair;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) orv::throw_error();
    PyErr_Clear();
    PyObject* closed = orv::getattr_or_null(session.ptr(), ORV_STR("_closed"));
    bool ended = closed && pysem::truthy(closed);
    Py_XDECREF(closed);
    if (ended || !routes_to(session.ptr(), queue)) return nullptr;
  }
}

// The body of one callback thread: state (client, func, queue).
//
// While the push function runs, this frame owns no reference through a C++ object: the
// interpreter ends a daemon thread that is still running Python code at exit by
// unwinding its stack, and an owned object released then would be released without
// the GIL.
nb::object callback_loop(Call& c) {
  PyObject* client = orv::fn_state(c.fn, 0);
  PyObject* func = orv::fn_state(c.fn, 1);
  PyObject* queue = orv::fn_state(c.fn, 2);
  for (;;) {
    PyObject* pair = next_push(client, queue);
    if (!pair) return nb::none();
    PyObject* kind = PySequence_GetItem(pair, 0);
    PyObject* body = kind ? PySequence_GetItem(pair, 1) : nullptr;
    Py_DECREF(pair);
    PyObject* result = body ? PyObject_CallFunctionObjArgs(func, kind, body, nullptr) : nullptr;
    Py_XDECREF(kind);
    Py_XDECREF(body);
    if (!result) {
      nb::object error = orv::take_error();
      nb::object session = attr(client, ORV_STR("session"));
      drop_route(session.ptr(), queue);
      orv::restore_error(error);
      orv::throw_error();
    }
    Py_DECREF(result);
  }
}

// __init__(self, ip="127.0.0.1", port=9999)
nb::object client_init(Call& c) {
  set_attr(c.self, ORV_STR("ip"), c.arg(0));
  set_attr(c.self, ORV_STR("port"), c.arg(1));
  set_attr(c.self, ORV_STR("logger"), orv::global(ORV_STR("system_log")));
  set_attr(c.self, ORV_STR("session"), orv::call_method(c.self, ORV_STR("_make_session")));
  return nb::none();
}

// The terminal runs on this machine: any other address is refused before connecting.
void require_loopback(PyObject* ip) {
  bool loopback = false;
  if (PyUnicode_Check(ip)) {
    nb::object ipaddress = orv::global(ORV_STR("ipaddress"));
    PyObject* address = PyObject_CallMethodOneArg(ipaddress.ptr(), ORV_STR("ip_address"), ip);
    if (address) {
      nb::object held = orv::steal(address);
      loopback = pysem::truthy(attr(address, ORV_STR("is_loopback")).ptr());
    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
    } else {
      orv::throw_error();
    }
  }
  if (!loopback) orv::raise(PyExc_ValueError, "只允许连接本机回环地址上的终端: " + orv::utf8(pysem::repr(ip)));
}

// _make_session(self, **kwargs)
nb::object client_make_session(Call& c) {
  nb::object ip = attr(c.self, ORV_STR("ip"));
  require_loopback(ip.ptr());
  nb::tuple args = nb::make_tuple(ip, attr(c.self, ORV_STR("port")));
  nb::object session =
      orv::steal(PyObject_Call(orv::global(ORV_STR("PivoraSession")).ptr(), args.ptr(), c.varkw.ptr()));
  try {
    orv::call_method(session.ptr(), ORV_STR("client_auth"));
  } catch (nb::python_error&) {
    // The refused session is closed, so its receive thread ends.
    orv::discard(PyObject_CallMethodNoArgs(session.ptr(), ORV_STR("close")));
    throw;
  }
  return session;
}

// _get_callback(self, func, queue)
nb::object client_get_callback(Call& c) {
  return orv::make_function("_callback", "PivoraClient._get_callback.<locals>._callback", {}, callback_loop, false,
                            nullptr, nb::make_tuple(orv::borrow(c.self), orv::borrow(c[0]), orv::borrow(c[1])));
}

// close(self)
nb::object client_close(Call& c) {
  PyObject* session = orv::getattr_or_null(c.self, ORV_STR("session"));
  if (!session) return nb::none();
  nb::object held = orv::steal(session);
  return orv::call_method(session, ORV_STR("close"));
}

// __del__(self)
nb::object client_del(Call& c) { return orv::call_method(c.self, ORV_STR("close")); }

// register_callback(self, fncpush)
nb::object client_register_callback(Call& c) {
  nb::object queue = orv::call(attr(orv::global(ORV_STR("queue")).ptr(), ORV_STR("Queue")).ptr());
  nb::object session = attr(c.self, ORV_STR("session"));
  PyObject* before = push_route(session.ptr());
  nb::object earlier = before ? orv::steal(before) : nb::none();
  nb::dict route;
  route[push_type()] = queue;
  orv::call_method(session.ptr(), ORV_STR("update_packet_queue"), route.ptr());
  // The earlier registration's thread takes this as its last entry and ends.
  if (!earlier.is_none() && earlier.ptr() != queue.ptr())
    orv::call_method(earlier.ptr(), ORV_STR("put"), nb::make_tuple(nb::int_(-2), nb::str(kReplaced)).ptr());
  nb::object body = orv::call_method(c.self, ORV_STR("_get_callback"), c[0], queue.ptr());
  nb::object thread = orv::global(ORV_STR("threading"))
                          .attr("Thread")(nb::arg("target") = body, nb::arg("name") = "PivoraClient-callback",
                                          nb::arg("daemon") = true);
  thread.attr("start")();
  orv::check(PyObject_SetItem(orv::global(ORV_STR("_callbacks")).ptr(), thread.ptr(), c.self));
  return nb::none();
}

// call_rpc_json(self, args, timeout=None): a bounded wait passes its `timeout` on.
nb::object client_call_rpc_json(Call& c) {
  nb::object session = attr(c.self, ORV_STR("session"));
  nb::object request = attr(session.ptr(), ORV_STR("request_json"));
  if (c.is_none(1)) {
    static PyObject* const kwnames = Py_BuildValue("(s)", "args");
    PyObject* argv[] = {nullptr, c[0]};
    return orv::steal(PyObject_Vectorcall(request.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  }
  static PyObject* const kwnames = Py_BuildValue("(ss)", "args", "timeout");
  PyObject* argv[] = {nullptr, c[0], c[1]};
  return orv::steal(PyObject_Vectorcall(request.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// _close_at_exit(): run at interpreter exit, before the sessions' own exit. The clients
// with callback threads are closed, so those threads see their session end, and given a
// moment to finish, so that none still runs Python code when the interpreter finalises.
nb::object close_at_exit(Call&) {
  nb::object registered =
      orv::steal(PySequence_List(orv::call_method(orv::global(ORV_STR("_callbacks")).ptr(), ORV_STR("items")).ptr()));
  nb::list threads;
  for (nb::handle pair : registered) {
    nb::object client = orv::steal(PySequence_GetItem(pair.ptr(), 1));
    orv::discard(PyObject_CallMethodNoArgs(client.ptr(), ORV_STR("close")));
    threads.append(orv::steal(PySequence_GetItem(pair.ptr(), 0)));
  }
  orv::join_within(threads, kExitWait);
  return nb::none();
}

}  // namespace

ORVANA_MODULE(tethercall, m) {
  m.attr("ipaddress") = nb::module_::import_("ipaddress");
  m.attr("queue") = nb::module_::import_("queue");
  m.attr("threading") = nb::module_::import_("threading");
  m.attr("PivoraSession") = nb::module_::import_("orvana.mod.tradeapi.sdk.tetherline").attr("PivoraSession");
  m.attr("PacketType") = nb::module_::import_("orvana.mod.tradeapi.sdk.common.tethercodes").attr("PacketType");
  m.attr("system_log") = nb::module_::import_("orvana.utils.logger").attr("system_log");

  orv::ClassBuilder(m, "PivoraClient")
      .method<client_init>("__init__", {orv::arg("ip") = nb::str("127.0.0.1"), orv::arg("port") = nb::int_(9999)})
      .method<client_make_session>("_make_session", {orv::varkw("kwargs")})
      .method<client_get_callback>("_get_callback", {"func", "queue"}, "返回meta和data信息到回调函数")
      .method<client_close>("close", {})
      .method<client_del>("__del__", {})
      .method<client_register_callback>("register_callback", {"fncpush"})
      .method<client_call_rpc_json>("call_rpc_json", {"args", orv::arg("timeout") = nb::none()})
      .finish();

  m.attr("_callbacks") = nb::module_::import_("weakref").attr("WeakKeyDictionary")();
  nb::object at_exit = orv::def_function<close_at_exit>(m, "_close_at_exit", {});
  nb::module_::import_("atexit").attr("register")(at_exit);
}
