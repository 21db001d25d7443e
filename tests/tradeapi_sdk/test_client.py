"""The terminal client: construction on the loopback address, requests, push callbacks
and their threads, and the end of the process."""
import json
import queue
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from orvana.mod.tradeapi.sdk import tethercall
from orvana.mod.tradeapi.sdk.common.tethercodes import PacketType
from orvana.mod.tradeapi.sdk.tethercall import PivoraClient
from orvana.utils import logger
from tradeapi_peers import HANDSHAKE, eventually

pytestmark = pytest.mark.timeout(30)


def callback_threads():
    return {t for t in threading.enumerate() if t.name == "PivoraClient-callback"}


class Recorder(object):
    """A push function: keeps (packet type, body, thread) of every call."""

    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on

    def __call__(self, kind, body):
        self.calls.append((kind, body, threading.current_thread()))
        if self.fail_on is not None and body.get("n") == self.fail_on:
            raise RuntimeError("push function failed")

    def bodies(self):
        return [body for _, body, _ in self.calls]


def test_defaults_reach_the_session(monkeypatch):
    seen = []

    class Session(object):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs))

        def client_auth(self):
            seen.append("auth")

        def close(self):
            pass

    monkeypatch.setattr(tethercall, "PivoraSession", Session)
    client = PivoraClient()
    assert (client.ip, client.port) == ("127.0.0.1", 9999)
    assert client.logger is logger.system_log
    assert isinstance(client.session, Session)
    PivoraClient("127.0.0.2", 1234)
    assert seen == [(("127.0.0.1", 9999), {}), "auth", (("127.0.0.2", 1234), {}), "auth"]


@pytest.mark.parametrize("ip", ["10.0.0.1", "192.168.1.5", "0.0.0.0", "example.com", "localhost", "", None, 2130706433])
def test_addresses_off_this_machine_are_refused(monkeypatch, ip):
    monkeypatch.setattr(tethercall, "PivoraSession", lambda *a, **k: pytest.fail("connected"))
    with pytest.raises(ValueError, match="回环地址"):
        PivoraClient(ip, 9999)


def test_handshake_failures_close_the_session(terminal):
    terminal.permission = False
    before = {t for t in threading.enumerate() if t.name == "PivoraSession-recv"}
    with pytest.raises(AssertionError, match="^认证失败，请确认客户端是否开启$"):
        PivoraClient(port=terminal.port)
    eventually(lambda: {t for t in threading.enumerate() if t.name == "PivoraSession-recv"} <= before)


def test_no_terminal():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(ConnectionRefusedError):
        PivoraClient(port=port)


def test_call_rpc_json_passes_the_reply_unchanged(terminal, pivora_client):
    terminal.on(11, {"result": {"x": [1, "二"]}, "error": None, "msg": "ok"})
    request = {"ReqType": 11, "method": "query", "params": {"FunID": "410501"}}
    reply = pivora_client.call_rpc_json(request)
    assert reply == {"id": "7", "result": {"x": [1, "二"]}, "error": None, "msg": "ok"}
    assert request == {"ReqType": 11, "method": "query", "params": {"FunID": "410501"}}
    assert terminal.requests[0]["ReqType"] == HANDSHAKE and terminal.requests[0]["id"] == "6"


def test_pushes_reach_the_function_in_order_on_its_thread(terminal, pivora_client):
    record = Recorder()
    pivora_client.register_callback(record)
    for n in range(20):
        terminal.push({"params": {"n": n, "名": "委托"}})
    eventually(lambda: len(record.calls) == 20)
    assert [body["params"]["n"] for body in record.bodies()] == list(range(20))
    assert {kind for kind, _, _ in record.calls} == {PacketType.Push}
    (thread,) = {t for _, _, t in record.calls}
    assert thread is not threading.current_thread() and thread.daemon


def test_a_second_registration_takes_over_and_ends_the_first_thread(terminal, pivora_client):
    first, second = Recorder(), Recorder()
    pivora_client.register_callback(first)
    terminal.push({"n": 1})
    eventually(lambda: len(first.calls) == 1)
    (old_thread,) = {t for _, _, t in first.calls}
    pivora_client.register_callback(second)
    old_thread.join(5)
    assert not old_thread.is_alive()
    terminal.push({"n": 2})
    eventually(lambda: len(second.calls) == 1)
    time.sleep(0.05)
    assert first.bodies() == [{"n": 1}] and second.bodies() == [{"n": 2}]


def test_an_undecodable_push_is_skipped(terminal, pivora_client, sdk_logs):
    record = Recorder()
    pivora_client.register_callback(record)
    terminal.wait_connections()
    terminal.send_raw(terminal.frame(4, b'{"n":') + terminal.frame(4, {"n": 2}))
    eventually(lambda: len(record.calls) == 1)
    assert record.bodies() == [{"n": 2}]
    assert len(sdk_logs.system_log.events("recv_packet_fail")) == 1


# The host reports the push function's error as the callback thread's own.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_raising_function_ends_its_thread_and_later_pushes_are_dropped(terminal, pivora_client):
    record = Recorder(fail_on=1)
    pivora_client.register_callback(record)
    session = pivora_client.session
    route = session.packet_queue[PacketType.Push]
    terminal.push({"n": 1})
    eventually(lambda: session.packet_queue[PacketType.Push] is None)
    (thread,) = {t for _, _, t in record.calls}
    thread.join(5)
    assert not thread.is_alive()
    for n in range(2, 50):
        terminal.push({"n": n})
    assert pivora_client.call_rpc_json({"ReqType": 1})["id"] == "7"   # every push before it was read
    assert route.qsize() == 0 and session._queue.qsize() == 0
    assert record.bodies() == [{"n": 1}]
    again = Recorder()
    pivora_client.register_callback(again)
    terminal.push({"n": 99})
    eventually(lambda: again.bodies() == [{"n": 99}])


def test_a_push_function_may_call_the_terminal(terminal, pivora_client):
    replies = queue.Queue()
    pivora_client.register_callback(lambda kind, body: replies.put(pivora_client.call_rpc_json({"ReqType": 3})))
    terminal.push({"n": 1})
    assert replies.get(timeout=5)["id"] == "7"


def test_callback_threads_end_with_the_session(terminal, pivora_client):
    before = callback_threads()
    pivora_client.register_callback(Recorder())
    (thread,) = callback_threads() - before
    terminal.close_connections()
    thread.join(5)
    assert not thread.is_alive()


def test_close(pivora_client):
    client = PivoraClient.__new__(PivoraClient)
    assert client.close() is None
    pivora_client.close()
    pivora_client.close()
    assert pivora_client.session._closed is True


def test_nothing_keeps_the_process_alive(terminal):
    """A process that connects, registers a push function and leaves ends at once, even
    with its push function busy and the terminal keeping the connection open."""
    code = textwrap.dedent("""
        import json, sys, time
        from orvana.mod.tradeapi.sdk.tethercall import PivoraClient
        client = PivoraClient(port=int(sys.argv[1]))
        def busy(kind, body):
            time.sleep(30)
        client.register_callback(busy)
        print(json.dumps(client.call_rpc_json({"ReqType": 1, "params": {"n": 1}})), flush=True)
        time.sleep(0.2)
    """)
    process = subprocess.Popen([sys.executable, "-c", code, str(terminal.port)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    terminal.wait_requests(2, timeout=20)
    terminal.push({"params": {"n": 2}})
    try:
        out, err = process.communicate(timeout=15)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert json.loads(out) == {"id": "7", "result": {"n": 1}}
    assert err == ""
