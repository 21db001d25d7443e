"""A platform RPC service on 127.0.0.1, in a thread, for the tests of every subsystem.

It speaks the service's protocol: JSON login and token refresh at "<root>login", and
operations as POSTs to "<root>api/sdk_<name>" whose bodies are pickled keyword
arguments (read here as plain data only). Replies are programmed per path:

    server.rpc("arsenal_request", {"a": 1})        # pickled zlib MessagePack
    server.frame("sidevault", frame)              # pickled zlib pickle of a data frame
    server.on("api/sdk_x", status=500, body=b"boom", delay=0.5)
    server.on("api/sdk_x", handler)               # handler(request) -> (status, body)
    server.futures_auth("10086", b"code")           # trade_api: a futures authorisation code

    server.arsenal(answer)                         # quotation requests (see below)
    server.factors(table)                          # the query cache's factor queries

Programmed replies are served in order; the last one keeps being served. Every request
is kept in `server.requests` (method, path, headers in wire order, raw body, and the
decoded body: the unpickled keyword arguments or the parsed JSON).

Login answers a token for the users in `server.users` and refreshes any token it has
issued (or any token in `server.accepted`), answering a new one each time.

The quotation services answer through `arsenal_request`: `quote_xml` writes the GB2312
XML reply of the stock and option services, `quote_json` the JSON reply of the futures
services.
"""
import base64
import http.server
import io
import json
import pickle
import re
import threading
import time
import zlib
from xml.sax.saxutils import escape, quoteattr

import msgpack

SDK = "/sdk/"


class PlainUnpickler(pickle.Unpickler):
    """Reads plain data only: nothing a pickle names is looked up."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError("global '%s.%s' is forbidden" % (module, name))


def plain_loads(data):
    return PlainUnpickler(io.BytesIO(data)).load()


def rpc_body(value):
    """The body of a 200 reply whose payload is `value` as MessagePack."""
    return pickle.dumps(zlib.compress(msgpack.packb(value, use_bin_type=True)))


def pickle_body(value):
    """The body of a 200 reply whose payload is `value` pickled (a table answer)."""
    return pickle.dumps(zlib.compress(pickle.dumps(value)))


def quote_xml(codes, root="Quote"):
    """An XML quotation reply, GB2312 bytes. `codes` is a list of (code, records): the code
    is the CodeIndex's "Code" (None: no attribute), each record a list of (id, value) Items;
    a value None writes an Item without a Value, an id None an Item without an Id."""
    out = ['<?xml version="1.0" encoding="gb2312"?>', "<%s><DataResult>" % root]
    for code, records in codes:
        out.append("<CodeIndex%s>" % ("" if code is None else " Code=%s" % quoteattr(code)))
        for record in records:
            out.append("<Record>")
            for item_id, value in record:
                head = "<Item>" if item_id is None else "<Item Id=%s>" % quoteattr(item_id)
                body = "" if value is None else "<Value>%s</Value>" % escape(str(value))
                out.append(head + body + "</Item>")
            out.append("</Record>")
        out.append("</CodeIndex>")
    out.append("</DataResult></%s>" % root)
    return "".join(out).encode("gb2312")


def quote_json(code, bars, error=None, more=()):
    """A JSON quotation reply (text): the contract `code` ("4") with its bar objects
    ("table"), then any further contracts of `more` (code, bars)."""
    contracts = [{"4": code, "table": bars}] + [{"4": c, "table": b} for c, b in more]
    return json.dumps({"error": error, "result": {"data": contracts}})


class Request(object):
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.decoded = None

    @property
    def header(self):
        return dict(self.headers)


class Reply(object):
    def __init__(self, status=200, body=b"", delay=0.0, handler=None, content_type=None):
        self.status = status
        self.body = body
        self.delay = delay
        self.handler = handler
        self.content_type = content_type


class PlatformServer(object):
    def __init__(self):
        self.requests = []
        self.routes = {}
        self.users = {("alice", "secret"): "L-alice", ("bob", "hunter2"): "L-bob"}
        self.accepted = set()
        self.notice = None
        self.refreshes = 0
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                path = self.path[len(SDK):] if self.path.startswith(SDK) else self.path
                request = Request("POST", path, list(self.headers.items()), body)
                with server._lock:
                    server.requests.append(request)
                status, payload, delay, content_type = server._answer(request)
                if delay:
                    time.sleep(delay)
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", content_type)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02},
                                       daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], SDK)

    # ---- programming ----------------------------------------------------------------

    def on(self, path, handler=None, status=200, body=b"", delay=0.0, content_type="application/octet-stream"):
        """Queue a reply for `path` (relative to the root, e.g. "api/sdk_sidevault")."""
        reply = Reply(status, body, delay, handler, content_type)
        self.routes.setdefault(path, []).append(reply)
        return self

    def rpc(self, operation, value, **kwargs):
        return self.on("api/sdk_" + operation, body=rpc_body(value), **kwargs)

    def frame(self, operation, frame, **kwargs):
        return self.on("api/sdk_" + operation, body=pickle_body(frame), **kwargs)

    def arsenal(self, answer, **kwargs):
        """Answer `arsenal_request` with answer(service, url, data): the reply value (XML
        bytes, JSON text), packed as the platform does."""
        def handler(request):
            keywords = request.decoded
            return 200, rpc_body(answer(keywords["service"], keywords["url"], keywords["data"]))
        return self.on("api/sdk_arsenal_request", handler, **kwargs)

    def factors(self, table, **kwargs):
        """Answer the query cache's queries of `last_stock_factor`: table(date text) gives
        the day's frame of "symbol" and "factor"."""
        def handler(request):
            sql = base64.b64decode(request.decoded["sql"]).decode("utf-8")
            day = re.search(r"last_stock_factor where trade_date = '([0-9-]+)';", sql).group(1)
            return 200, pickle_body(table(day))
        return self.on("api/sdk_sidevault", handler, **kwargs)

    def arsenal_calls(self):
        """The keyword arguments of every `arsenal_request` the service received."""
        return [r.decoded for r in self.calls("api/sdk_arsenal_request")]

    def futures_auth(self, user_id, auth_code, exp="20991231235959", version=None, **kwargs):
        """Queue a `trade_api` reply carrying `auth_code` (bytes) for a futures login.

        As the service does: the code is DES-encrypted (ECB, PKCS #5 padding) under the
        key made of hexadecimal characters 8 to 16 of the MD5 digest of user id, "exp" and
        client version, written in Base64 inside a JSON object, the whole as upper-case
        base-16 text under "data".
        """
        import base64
        import hashlib

        from Crypto.Cipher import DES

        if version is None:
            import orvana
            version = orvana.__version__
        key = hashlib.md5((user_id + exp + version).encode("utf-8")).hexdigest()[8:16]
        pad = 8 - len(auth_code) % 8
        sealed = DES.new(key.encode("utf-8"), DES.MODE_ECB).encrypt(auth_code + bytes([pad]) * pad)
        info = json.dumps({"auth_code": base64.b64encode(sealed).decode("ascii")}).encode("utf-8")
        return self.rpc("trade_api", {"data": base64.b16encode(info).decode("ascii"), "exp": exp}, **kwargs)

    def reset(self):
        with self._lock:
            del self.requests[:]
            self.routes.clear()

    # ---- reading ----------------------------------------------------------------------

    def calls(self, path):
        return [r for r in self.requests if r.path == path]

    def count(self, path):
        return len(self.calls(path))

    # ---- answering --------------------------------------------------------------------

    def _answer(self, request):
        if request.path == "login":
            try:
                request.decoded = json.loads(request.body.decode("utf-8"))
            except ValueError:
                request.decoded = None
        elif request.body:
            try:
                request.decoded = plain_loads(request.body)
            except Exception as error:  # a body the service cannot read
                request.decoded = error
        queue = self.routes.get(request.path)
        if queue:
            reply = queue.pop(0) if len(queue) > 1 else queue[0]
            if reply.handler is not None:
                status, body = reply.handler(request)
            else:
                status, body = reply.status, reply.body
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode("utf-8")
            return status, body, reply.delay, reply.content_type
        if request.path == "login":
            return (200, json.dumps(self._login(request.decoded)).encode("utf-8"), 0, "application/json")
        return 404, "no such operation: {}".format(request.path).encode("utf-8"), 0, "text/plain"

    def _login(self, message):
        data = {"token": None}
        if self.notice is not None:
            data["notice"] = self.notice
        if message and message.get("action") == "login":
            import base64
            try:
                user = plain_loads(base64.b64decode(message["passport"]))
            except Exception:
                user = None
            token = self.users.get(tuple(user) if isinstance(user, (tuple, list)) else None)
            if token is None:
                return {"meta": {"code": 401, "message": "bad login"}, "data": "用户名或密码错误"}
            self.accepted.add(token)
            data["token"] = token
            return {"meta": {"code": 200, "message": "ok"}, "data": data}
        if message and message.get("action") == "refresh" and message.get("passport") in self.accepted:
            with self._lock:
                self.refreshes += 1
                token = "R%d-%s" % (self.refreshes, message["passport"])
            self.accepted.add(token)
            data["token"] = token
            return {"meta": {"code": 200, "message": "ok"}, "data": data}
        return {"meta": {"code": 403, "message": "refused"}, "data": None}

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
