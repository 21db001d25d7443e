"""The terminal session on 127.0.0.1: request round trips, and frame encode plus decode of
bodies with Chinese text, against a plain-Python socket-and-struct session of the same
frames (struct header, json in GBK, a reader thread and a blocking queue).

    .venv/bin/python bench/bench_tetherline.py

Round trips: 10,000 sequential `call_rpc_json` calls against the fake terminal of
tests/tradeapi_peers.py running in a process of its own; wall-clock latency per call (p50,
p99) and calls per second, for both sessions.

Frames: CPU time of this process (all its threads: the receive thread, the peer's
drain and writes count for both sides alike) for writing one frame of a value and for
reading one frame and decoding it; bodies of 100 B, 10 kB and 1 MB. Both sides write
the same debug records to a logger that keeps nothing, and check the body for account
tokens the same way. Ratio: baseline time / our time (above 1 is faster).
"""
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from benchlib import best_time  # noqa: E402
from orvana.mod.tradeapi.sdk.common.tethercodes import PacketType  # noqa: E402
from orvana.mod.tradeapi.sdk.tethercall import PivoraClient  # noqa: E402
from orvana.mod.tradeapi.sdk.tetherline import PivoraSession  # noqa: E402


class NullLogger(object):
    def debug(self, message, extra=None):
        pass

    error = debug


class PlainSession(object):
    """The same frames the obvious way: struct, json, GBK, a thread and a queue."""

    def __init__(self, ip, port, begin=b"\xaa"):
        self.begin = begin
        self.logger = NullLogger()
        self._socket = socket.create_connection((ip, port))
        self._queue = queue.Queue()
        self._id = 5
        threading.Thread(target=self._recv_data, daemon=True).start()

    @staticmethod
    def _mask_needed(data):
        return b"fund_token" in data or b"\\u00" in data

    def send_packet(self, packet_type, data):
        body = json.dumps(data, separators=(",", ":")).encode("gbk")
        self._socket.sendall(struct.pack("<4sII", self.begin, packet_type.value, len(body)) + body + b"\x00")
        self.logger.debug("send_packet", extra={"length": len(body), "data": body if not self._mask_needed(body)
                                                else None})

    def _recv_exact(self, n):
        chunks, got = [], 0
        while got < n:
            chunk = self._socket.recv(n - got)
            if not chunk:
                raise ConnectionError
            chunks.append(chunk)
            got += len(chunk)
        return b"".join(chunks)

    def _recv_data(self):
        try:
            while True:
                mark, packet_type, length = struct.unpack("<4sII", self._recv_exact(12))
                raw = self._recv_exact(length + 1)
                packet = {"packet_type": PacketType(packet_type), "data": raw.rstrip(b"\x00")}
                self._queue.put((packet_type, packet))
                self.logger.debug("recv_data", extra={"length": length, "data": raw if not self._mask_needed(raw)
                                                      else None})
        except (OSError, ConnectionError):
            self._queue.put((-1, "服务端连接断开。"))

    def recv_packet(self, packet_type=None):
        while True:
            code, packet = self._queue.get()
            if code < 0:
                raise RuntimeError(packet)
            if packet_type is None or packet["packet_type"] is packet_type:
                return packet["packet_type"], json.loads(packet["data"].decode("gbk"))

    def request_json(self, args):
        self._id += 1
        request = dict(args)
        request["id"] = str(self._id)
        self.send_packet(PacketType.Request, request)
        while True:
            _, reply = self.recv_packet(PacketType.Response)
            if reply["id"] == request["id"]:
                return reply


# ---- round trips --------------------------------------------------------------------------------

TERMINAL = """
import sys
sys.path.insert(0, sys.argv[1])
from tradeapi_peers import FakeTerminal
terminal = FakeTerminal()
print(terminal.port, flush=True)
sys.stdin.read()
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def round_trips(call, count=10000):
    request = {"ReqType": 1, "method": "query", "params": {"FunID": "410502", "fund_token": "T", "名称": "持仓"}}
    for _ in range(200):
        call(request)
    latencies = []
    clock = time.perf_counter
    start = clock()
    for _ in range(count):
        t0 = clock()
        call(request)
        latencies.append(clock() - t0)
    total = clock() - start
    return percentile(latencies, 50), percentile(latencies, 99), count / total


def bench_round_trips():
    terminal = subprocess.Popen([sys.executable, "-c", TERMINAL, os.path.join(HERE, "..", "tests")],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(terminal.stdout.readline())
        client = PivoraClient(port=port)
        client.session.logger = NullLogger()
        ours = round_trips(client.call_rpc_json)
        client.close()
        plain = PlainSession("127.0.0.1", port)
        theirs = round_trips(plain.request_json)
    finally:
        terminal.stdin.close()
        terminal.wait(10)
    print("10,000 sequential call_rpc_json round trips against the fake terminal (its own process)")
    print("  %-10s %10s %10s %12s" % ("", "p50 (us)", "p99 (us)", "calls/s"))
    for name, (p50, p99, rate) in (("ours", ours), ("plain", theirs)):
        print("  %-10s %10.1f %10.1f %12.0f" % (name, p50 * 1e6, p99 * 1e6, rate))


# ---- frames -------------------------------------------------------------------------------------


def value_of_size(size):
    """A reply of about `size` body bytes: rows of a position list with Chinese text."""
    row = {"stock_code": "600000", "stock_name": "浦发银行", "market": "上海A股", "amount": 1200, "price": 10.25,
           "cost": 9.876543, "remark": "委托已成交，部分撤单"}
    if size < 200:
        return {"id": "7", "result": {"stock_name": "浦发银行", "remark": "委托已成交"}}
    count = max(1, size // (len(json.dumps(row, separators=(",", ":"))) + 1))
    return {"id": "7", "result": [dict(row, amount=n) for n in range(count)]}


def drain(sock):
    buffer = bytearray(1 << 20)
    try:
        while sock.recv_into(buffer):
            pass
    except OSError:
        pass


def pair(make):
    listener = socket.create_server(("127.0.0.1", 0))
    session = make("127.0.0.1", listener.getsockname()[1])
    peer, _ = listener.accept()
    listener.close()
    session.logger = NullLogger()
    threading.Thread(target=drain, args=(peer,), daemon=True).start()
    return session, peer


def bench_frames():
    print("frame encode plus decode, bodies with Chinese text (CPU ms per frame)")
    print("  %-16s %9s %9s %9s %9s %9s %9s %8s" % ("body (bytes)", "enc ours", "enc plain", "dec ours", "dec plain",
                                                  "sum ours", "sum plain", "ratio"))
    ours, ours_peer = pair(PivoraSession)
    plain, plain_peer = pair(PlainSession)
    for label, size, count in (("100 B", 100, 4000), ("10 kB", 10000, 400), ("1 MB", 1000000, 6)):
        value = value_of_size(size)
        body = json.dumps(value, separators=(",", ":")).encode("gbk")
        label = "%s (%d)" % (label, len(body))
        frame = struct.pack("<4sII", b"\xaa\x00\x00\x00", 4, len(body)) + body + b"\x00"

        def encode(session):
            for _ in range(count):
                session.send_packet(PacketType.Push, value)

        def decode(session, peer):
            for _ in range(count):
                peer.sendall(frame)
                session.recv_packet()

        assert ours._encode_json_data(value) == body
        times = [best_time(encode, ours) / count, best_time(encode, plain) / count,
                 best_time(decode, ours, ours_peer) / count, best_time(decode, plain, plain_peer) / count]
        ours_sum, plain_sum = times[0] + times[2], times[1] + times[3]
        print("  %-16s %9.4f %9.4f %9.4f %9.4f %9.4f %9.4f %7.2fx" % (
            label, *(t * 1e3 for t in times), ours_sum * 1e3, plain_sum * 1e3, plain_sum / ours_sum))
    ours.close()


def main():
    bench_frames()
    bench_round_trips()


if __name__ == "__main__":
    main()
