# Stand-in for the outside gateway session module `orvana.mod.tradeapi.sdk.client`: a gateway session over TCP and the base gateway client.
#
# Wire: every message is one frame, the session's one `begin` byte, a little-endian uint32
# body length and a UTF-8 JSON body. A request names its step under "op"; the gateway
# answers with {"ok": true, ...} or {"ok": false, "error": text}, which raises
# `GatewayError`. Byte values travel as Base64 text. A reply meta is {"error_code": int,
# "error_text": Base64 of the message bytes}.
import base64
import collections
import json
import socket
import struct
import threading

ReplyMeta = collections.namedtuple("ReplyMeta", "error_code error_text")


class GatewayError(Exception):
    """A step the gateway refused."""


def _pair(reply):
    meta = reply["meta"]
    return ReplyMeta(meta["error_code"], base64.b64decode(meta["error_text"])), reply.get("data")


class GatewaySession(object):
    def __init__(self, ip, port, begin=b"\x01", timeout=10.0):
        if not isinstance(begin, bytes) or len(begin) != 1:
            raise ValueError("begin must be one byte")
        self.ip = ip
        self.port = port
        self.begin = begin
        self._lock = threading.Lock()
        self._socket = socket.create_connection((ip, port), timeout=timeout)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self._socket.recv(n - len(data))
            if not chunk:
                raise GatewayError("gateway closed the connection")
            data += chunk
        return data

    def _call(self, op, **fields):
        fields["op"] = op
        body = json.dumps(fields).encode("utf-8")
        with self._lock:
            self._socket.sendall(self.begin + struct.pack("<I", len(body)) + body)
            _, length = struct.unpack("<cI", self._read(5))
            reply = json.loads(self._read(length).decode("utf-8"))
        if not reply.get("ok"):
            raise GatewayError(reply.get("error", "refused"))
        return reply

    def protocol_comfirm(self):
        self._call("protocol_comfirm")

    def protocol_auth(self):
        self._call("protocol_auth")

    def client_auth(self, auth_code=None):
        if isinstance(auth_code, str):
            auth_code = auth_code.encode("utf-8")
        code = None if auth_code is None else base64.b64encode(auth_code).decode("ascii")
        self._call("client_auth", auth_code=code)

    def client_login(self, user_id, platform):
        self._call("client_login", user_id=user_id, platform=platform)

    def request_json(self, meta, args):
        return _pair(self._call("request", meta=meta, args=args))

    def call(self, service_name, method_name, params, stream=False, **keys):
        reply = self._call("rpc", service_name=service_name, method_name=method_name, params=params,
                           stream=stream, keys=keys)
        if stream:
            return [_pair(row) for row in reply["rows"]]
        return _pair(reply)

    def close(self):
        self._socket.close()


class GatewayClient(object):
    """Keeps the gateway session that `_make_session` gives and sends RPC calls over it."""

    def __init__(self, ip, port, user, password):
        self.session = self._make_session()

    def _make_session(self, **kwargs):
        raise NotImplementedError

    def call_rpc_json(self, service_name, method_name, params, stream=False, **kwargs):
        return self.session.call(service_name, method_name, params, stream=stream, **kwargs)

    def close(self):
        self.session.close()
