"""Peers of the broker connectivity SDK on 127.0.0.1, for the tests of every folder.

    from tradeapi_peers import FakeTerminal, FakeGateway, BrokerDirectory, terminal_frame

FakeTerminal: a broker terminal speaking the terminal frames ("<4sII" header, GBK JSON
body, trailing 0x00). It answers the program handshake (594176) with `permission`, every
other request through the handler registered for its "ReqType" (`on`; by default the
request's "params" come back as "result"), and keeps every request it read in
`requests`. `push` sends a push; `fault` scripts what goes wrong with
the next reply; `send_raw` writes any bytes.

    terminal.on(1001, {"result": [...]})                   # a fixed reply body
    terminal.on(1001, lambda request: {"result": ...})     # computed; "id" is added
    terminal.fault("push_first", "split")                  # applied to the next reply
    terminal.push({"params": {...}})

FakeGateway: a trading gateway for the gateway session stand-in (one `begin` byte, a
uint32 length, a UTF-8 JSON body). It answers the handshake steps, the login request
(investor key `investor_key`) and RPC calls (`rpc_handler(message) -> reply`), keeps
every message in `calls` as (begin byte, message), and serves scripted replies
(`reply`, `fail`) in their place.

BrokerDirectory: the futures broker list (XML) and the gateway configuration service
(JSON) over HTTP, with `brokers(...)` and `site(qsid, ...)` to fill them and every
request kept in `requests`.

Fixtures (import them into a conftest.py): `terminal`, `pivora_client` (a client of the
terminal, past its handshake), `wired` (a bare session and the test's end of its socket;
`read_session_frame(peer)` reads what the session wrote), `gateway`, `broker_directory`,
and `futures_env`, which
points the futures gateway client at all of them and at the platform service
(`platform_server`), so `GatewayClient("示例期货", "8001", "pw")` logs in to `gateway`.
"""
import base64
import http.server
import json
import socket
import struct
import threading
import time
import types
import urllib.parse
from xml.sax.saxutils import quoteattr

import pytest

HANDSHAKE = 594176
REQUEST, RESPONSE, PUSH = 1, 2, 4


def encode_body(value, ascii=True):
    """A body as the terminal writes it: compact JSON in GBK (raw GBK unless `ascii`)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=ascii).encode("gbk")


def terminal_frame(packet_type, body, begin=b"\xaa"):
    """One terminal frame; `body` is bytes or a value (written as JSON)."""
    if not isinstance(body, bytes):
        body = encode_body(body)
    return struct.pack("<4sII", begin, packet_type, len(body)) + body + b"\x00"


def _recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class _Server(object):
    """A TCP server on 127.0.0.1 with one daemon thread per connection."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self.connections = []
        self._lock = threading.Condition()
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections.append(conn)
                self._lock.notify_all()
            threading.Thread(target=self._serve_guarded, args=(conn,), daemon=True).start()

    def _serve_guarded(self, conn):
        try:
            self._serve(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def wait_connections(self, count=1, timeout=5.0):
        with self._lock:
            if not self._lock.wait_for(lambda: len(self.connections) >= count, timeout):
                raise AssertionError("no connection to the peer")
            return self.connections[-1]

    def close_connections(self):
        for conn in list(self.connections):
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def close(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)        # wakes the accepting thread
        except OSError:
            pass
        self._listener.close()
        self.close_connections()


# ---- the broker terminal -------------------------------------------------------------------


class FakeTerminal(_Server):
    FAULTS = ("wrong_id", "int_id", "no_id", "push_first", "push_between", "split", "coalesce", "bad_mark",
              "unknown_type", "raw_gbk", "bad_json", "bad_gbk", "disconnect", "silence", "huge")

    def __init__(self, permission=True, begin=b"\xaa"):
        self.permission = permission
        self.begin = begin
        self.handlers = {}
        self.requests = []
        self.frames = []          # (mark, packet type, body bytes) of every frame read
        self._faults = []
        self._send_lock = threading.Lock()
        super(FakeTerminal, self).__init__()

    # ---- programming ----------------------------------------------------------------------

    def on(self, req_type, handler):
        """Answer requests of `req_type` with `handler(request)` (or the body `handler`)."""
        self.handlers[req_type] = handler
        return self

    def fault(self, *kinds, **options):
        """What goes wrong with the next reply (several kinds apply together).

        wrong_id: a reply with another id comes first; int_id: the id comes as a number;
        no_id: the reply has no "id"; push_first / push_between: a push before the reply
        (push_between also after a wrong-id reply); split: the reply arrives in pieces;
        coalesce: a push and the reply arrive in one segment; bad_mark: a 12-byte header
        with a wrong mark comes first; unknown_type: a frame of packet type 3 comes first;
        raw_gbk: the reply carries raw GBK text; bad_json / bad_gbk: its body is not JSON
        / not GBK; disconnect: the connection is closed instead; silence: no reply;
        huge: a header announcing `length` (default 4 GiB - 1) bytes and nothing after.
        """
        unknown = set(kinds) - set(self.FAULTS)
        if unknown:
            raise ValueError("unknown faults: %s" % sorted(unknown))
        self._faults.append((set(kinds), options))
        return self

    # ---- talking --------------------------------------------------------------------------

    def frame(self, packet_type, body):
        return terminal_frame(packet_type, body, self.begin)

    def send_raw(self, data, conn=None):
        conn = conn or self.wait_connections()
        with self._send_lock:
            conn.sendall(data)

    def push(self, body, conn=None):
        self.send_raw(self.frame(PUSH, body), conn)

    def wait_requests(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.requests) < count:
            if time.monotonic() > deadline:
                raise AssertionError("the terminal got %d requests, not %d" % (len(self.requests), count))
            time.sleep(0.005)
        return self.requests

    # ---- serving --------------------------------------------------------------------------

    def _serve(self, conn):
        while True:
            header = _recv_exact(conn, 12)
            if header is None:
                return
            mark, packet_type, length = struct.unpack("<4sII", header)
            body = _recv_exact(conn, length + 1)
            if body is None:
                return
            raw = body[:length]
            self.frames.append((mark, packet_type, raw))
            request = json.loads(raw.decode("gbk"))
            self.requests.append(request)
            if self._answer(conn, request) is False:
                return

    def _body(self, request):
        handler = self.handlers.get(request.get("ReqType"))
        if handler is not None:
            reply = handler(request) if callable(handler) else dict(handler)
        elif request.get("ReqType") == HANDSHAKE:
            reply = {"result": {"Permission": self.permission}}
        else:
            reply = {"result": request.get("params")}
        if reply is None:
            return None
        if "id" not in reply:
            reply = dict({"id": request.get("id")}, **reply)
        return reply

    def _answer(self, conn, request):
        kinds, options = self._faults.pop(0) if self._faults else (set(), {})
        reply = self._body(request)
        if "disconnect" in kinds:
            conn.shutdown(socket.SHUT_RDWR)
            return False
        if reply is None or "silence" in kinds:
            return True
        before = []
        if "bad_mark" in kinds:
            before.append(struct.pack("<4sII", b"\x55\x00\x00\x00", RESPONSE, 0))
        if "unknown_type" in kinds:
            before.append(self.frame(3, {"id": reply.get("id"), "odd": True}))
        if "push_first" in kinds:
            before.append(self.frame(PUSH, options.get("push", {"params": {"first": True}})))
        if "wrong_id" in kinds or "push_between" in kinds:
            before.append(self.frame(RESPONSE, dict(reply, id=options.get("other_id", "999999"))))
        if "push_between" in kinds:
            before.append(self.frame(PUSH, options.get("push", {"params": {"between": True}})))
        if "int_id" in kinds:
            reply = dict(reply, id=int(reply["id"]))
        if "no_id" in kinds:
            reply = {k: v for k, v in reply.items() if k != "id"}
        if "huge" in kinds:
            data = struct.pack("<4sII", self.begin, RESPONSE, options.get("length", 0xffffffff))
        elif "bad_json" in kinds:
            data = self.frame(RESPONSE, b'{"id":"%s",' % str(reply.get("id")).encode("ascii"))
        elif "bad_gbk" in kinds:
            data = self.frame(RESPONSE, b'{"id":"' + str(reply.get("id")).encode("ascii") + b'","x":"\x80"}')
        else:
            data = self.frame(RESPONSE, encode_body(reply, ascii="raw_gbk" not in kinds))
        with self._send_lock:
            if "coalesce" in kinds:
                conn.sendall(self.frame(PUSH, options.get("push", {"params": {"together": True}})) + data)
            elif "split" in kinds:
                for piece in before:
                    conn.sendall(piece)
                pieces = [data[:5], data[5:12]] + [data[i:i + 3] for i in range(12, len(data), 3)]
                for piece in pieces:
                    conn.sendall(piece)
                    time.sleep(0.002)
            else:
                conn.sendall(b"".join(before) + data)
        return True


# ---- the trading gateway -------------------------------------------------------------------


def reply_meta(error_code=0, error_text=b""):
    """A reply meta as the gateway sends it."""
    if isinstance(error_text, str):
        error_text = error_text.encode("utf-8")
    return {"error_code": error_code, "error_text": base64.b64encode(error_text).decode("ascii")}


class FakeGateway(_Server):
    def __init__(self, investor_key=1234567):
        self.investor_key = investor_key
        self.calls = []
        self.replies = {}
        self.rpc_handler = None
        super(FakeGateway, self).__init__()

    def reply(self, op, **reply):
        """Queue a reply for `op` (the last one queued keeps being served)."""
        reply.setdefault("ok", True)
        self.replies.setdefault(op, []).append(reply)
        return self

    def fail(self, op, error="refused"):
        return self.reply(op, ok=False, error=error)

    def login(self, error_code=0, error_text=b"", investor_key=None, **data):
        """Script the login reply."""
        key = self.investor_key if investor_key is None else investor_key
        data = data or {"login": {"investor_key": key}}
        return self.reply("request", meta=reply_meta(error_code, error_text), data=data)

    def ops(self):
        return [message["op"] for _, message in self.calls]

    def messages(self, op):
        return [message for _, message in self.calls if message["op"] == op]

    def _default(self, message):
        op = message["op"]
        if op == "request":
            return {"ok": True, "meta": reply_meta(), "data": {"login": {"investor_key": self.investor_key}}}
        if op == "rpc":
            if self.rpc_handler is not None:
                return self.rpc_handler(message)
            data = {"method_name": message["method_name"], "params": message["params"]}
            if message["stream"]:
                return {"ok": True, "rows": [{"meta": reply_meta(), "data": data}]}
            return {"ok": True, "meta": reply_meta(), "data": data}
        return {"ok": True}

    def _serve(self, conn):
        while True:
            header = _recv_exact(conn, 5)
            if header is None:
                return
            begin, length = struct.unpack("<cI", header)
            message = json.loads(_recv_exact(conn, length).decode("utf-8"))
            self.calls.append((begin, message))
            queued = self.replies.get(message["op"])
            if queued:
                reply = queued.pop(0) if len(queued) > 1 else queued[0]
            else:
                reply = self._default(message)
            body = json.dumps(reply).encode("utf-8")
            conn.sendall(begin + struct.pack("<I", len(body)) + body)


# ---- the futures broker list and gateway configuration -------------------------------------


class BrokerDirectory(object):
    INFO_PATH = "/futures/ctp_address.xml"
    SITE_PATH = "/futgwapi/api/trade/v1/trade/gateway/config"

    def __init__(self):
        self.requests = []        # (path, query as a dict of lists)
        self.xml = b"<brokers/>"
        self.sites = {}           # qsid -> reply object
        self.status = {}          # path -> HTTP status
        self.delay = 0.0
        directory = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query)
                directory.requests.append((url.path, query))
                if directory.delay:
                    time.sleep(directory.delay)
                status = directory.status.get(url.path, 200)
                if url.path == directory.INFO_PATH:
                    body, kind = directory.xml, "application/xml"
                elif url.path == directory.SITE_PATH:
                    qsid = (query.get("qsidList") or [""])[0]
                    body = json.dumps(directory.sites.get(qsid, {"code": 1, "data": []})).encode("utf-8")
                    kind = "application/json"
                else:
                    status, body, kind = 404, b"not found", "text/plain"
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", kind)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True).start()
        root = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        self.info_url = root + self.INFO_PATH
        self.site_url = root + self.SITE_PATH

    def brokers(self, *entries):
        """The broker list: one element per entry (a mapping of attributes, in order)."""
        rows = "".join("<broker %s/>" % " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in entry.items())
                       for entry in entries)
        self.xml = ('<?xml version="1.0" encoding="utf-8"?><brokers>%s</brokers>' % rows).encode("utf-8")
        return self

    def site(self, qsid, *sites, **reply):
        """The configuration reply for `qsid`: its sites in one list, or `reply` as given."""
        self.sites[str(qsid)] = reply or {"code": 0, "data": [{"tcp": list(sites)}]}
        return self

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# ---- fixtures --------------------------------------------------------------------------------


@pytest.fixture
def wired():
    """A PivoraSession connected to a bare socket of the test's own: (session, peer)."""
    from orvana.mod.tradeapi.sdk.tetherline import PivoraSession

    listener = socket.create_server(("127.0.0.1", 0))
    session = PivoraSession("127.0.0.1", listener.getsockname()[1])
    peer, _ = listener.accept()
    listener.close()
    peer.settimeout(5)
    yield session, peer
    session.close()
    peer.close()


def read_session_frame(peer):
    """The next frame the session wrote: (mark, packet type, body bytes, trailing byte)."""
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = peer.recv(n - len(data))
            assert chunk, "the session closed the connection"
            data += chunk
        return data
    mark, packet_type, length = struct.unpack("<4sII", exact(12))
    rest = exact(length + 1)
    return mark, packet_type, rest[:length], rest[length:]


def shape(value):
    """`value` with the kind of every part spelled out, so that == tells 1 from 1.0 and
    True, -0.0 from 0.0 and a list from a tuple, and sees key order."""
    if isinstance(value, dict):
        return dict, [(shape(k), shape(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return type(value), [shape(v) for v in value]
    return type(value), repr(value)


def eventually(condition, timeout=5.0):
    """Waits until condition() is true (it is read on another thread's account)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.002)


@pytest.fixture
def terminal():
    peer = FakeTerminal()
    yield peer
    peer.close()


@pytest.fixture
def pivora_client(terminal):
    from orvana.mod.tradeapi.sdk.tethercall import PivoraClient
    client = PivoraClient(port=terminal.port)
    yield client
    client.close()


@pytest.fixture
def gateway():
    peer = FakeGateway()
    yield peer
    peer.close()


@pytest.fixture
def broker_directory():
    directory = BrokerDirectory()
    yield directory
    directory.close()


FUTURES_BROKER = {"qsname": "示例期货", "qsid": "7090", "wtid": "7090-1"}


@pytest.fixture
def futures_env(monkeypatch, platform_server, platform_client, broker_directory, gateway):
    """The futures gateway client wired to local peers: platform user "10086", the broker
    "示例期货" (qsid 7090) whose one site is `gateway`, and an authorisation code."""
    from orvana.mod.quillon.utils import paths
    from orvana.mod.tradeapi.ctp import datacollect
    from orvana.mod.tradeapi.sdk import gatelink

    user_id, auth_code = "10086", b"auth-code-1"
    monkeypatch.setattr(paths, "USER_ID", user_id)
    monkeypatch.setattr(gatelink, "ql_api", platform_client)
    monkeypatch.setattr(datacollect, "get_system_info", lambda: b"host=test")
    monkeypatch.setattr(gatelink.GatewayClient, "qs_info_url", broker_directory.info_url)
    monkeypatch.setattr(gatelink.GatewayClient, "qs_site_url", broker_directory.site_url)
    monkeypatch.setattr(gatelink.GatewayClient, "_qs_info", {})
    broker_directory.brokers(FUTURES_BROKER)
    broker_directory.site(FUTURES_BROKER["qsid"], {"ip": "127.0.0.1", "port": str(gateway.port)})
    platform_server.futures_auth(user_id, auth_code)
    return types.SimpleNamespace(user_id=user_id, auth_code=auth_code, broker=FUTURES_BROKER, gateway=gateway,
                                 directory=broker_directory, platform=platform_server)
