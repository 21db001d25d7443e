"""The terminal session: construction, handshake, request ids, routing, the ended state,
concurrent requests and the bound on frame bodies."""
import queue
import socket
import string
import threading
import time

import pytest

from orvana.mod.tradeapi.sdk import tetherline
from orvana.mod.tradeapi.sdk.common.tethercodes import PacketType
from orvana.mod.tradeapi.sdk.tetherline import PivoraSession
from tradeapi_peers import HANDSHAKE, eventually, read_session_frame, terminal_frame

pytestmark = pytest.mark.timeout(30)
DISCONNECTED = "服务端连接断开。"


@pytest.fixture
def session(terminal):
    s = PivoraSession("127.0.0.1", terminal.port)
    yield s
    s.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_construction_sets_the_documented_state(terminal):
    routes = {}
    s = PivoraSession("127.0.0.1", terminal.port, packet_queue=routes)
    try:
        assert (s.ip, s.port, s.begin, s._id_counter, s._closed) == ("127.0.0.1", terminal.port, b"\xaa", 5, False)
        assert s.packet_queue is routes and isinstance(s._queue, queue.Queue)
        assert s._recv_d.is_alive() and s._recv_d.daemon
        assert s._socket.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
        assert terminal.requests == []                       # no handshake of its own
    finally:
        s.close()


def receive_threads():
    return {t for t in threading.enumerate() if t.name == "PivoraSession-recv"}


def test_nothing_listening_fails_at_once_and_starts_no_thread():
    before = receive_threads()
    with pytest.raises(ConnectionRefusedError):
        PivoraSession("127.0.0.1", free_port())
    assert receive_threads() <= before


def test_program_key(session):
    keys = {session._gen_key() for _ in range(200)}
    for key in keys | {session._key}:
        assert len(key) == 8 and len(set(key)) == 8 and set(key) <= set(string.ascii_letters + string.digits)
    assert len(keys) > 150


def test_handshake_and_request_ids(terminal, session):
    session.client_auth()
    args = {"ReqType": 1, "id": "mine", "params": {}}
    reply = session.request_json(args)
    assert args == {"ReqType": 1, "id": "mine", "params": {}}
    first, second = terminal.requests
    assert first == {"ReqType": HANDSHAKE, "params": {"ProgramName": "pivora_sdk",
                                                    "ProgramID": "pivora_sdk_" + session._key}, "id": "6"}
    assert list(first) == ["ReqType", "params", "id"]
    assert list(second) == ["ReqType", "id", "params"] and second["id"] == "7"
    assert reply == {"id": "7", "result": {}}
    with pytest.raises(TypeError):
        session.request_json(None)


@pytest.mark.parametrize("permission", [False, 0, None, ""])
def test_refused_handshake(terminal, session, permission):
    terminal.permission = permission
    with pytest.raises(AssertionError, match="^认证失败，请确认客户端是否开启$"):
        session.client_auth()


@pytest.mark.parametrize("reply, missing", [({"other": 1}, "result"), ({"result": {}}, "Permission")])
def test_malformed_handshake_reply(terminal, session, reply, missing):
    terminal.on(HANDSHAKE, reply)
    with pytest.raises(KeyError, match=missing):
        session.client_auth()


@pytest.mark.parametrize("faults", [
    ("wrong_id",), ("push_first",), ("push_between",), ("split",), ("coalesce",), ("bad_mark",), ("unknown_type",),
    ("raw_gbk",), ("wrong_id", "push_first", "split", "bad_mark", "unknown_type"),
])
def test_the_matching_reply_is_returned_through_faults(terminal, session, faults):
    terminal.on(9, lambda request: {"result": {"名称": "浦发银行", "n": request["params"]["n"]}})
    terminal.fault(*faults)
    assert session.request_json({"ReqType": 9, "params": {"n": 1}}) == {"id": "6", "result": {"名称": "浦发银行", "n": 1}}
    assert session.request_json({"ReqType": 9, "params": {"n": 2}})["result"]["n"] == 2


def test_unrouted_pushes_go_to_the_main_queue_and_requests_drop_them(terminal, session):
    terminal.wait_connections()
    terminal.push({"n": 1})
    assert session.recv_packet() == (PacketType.Push, {"n": 1})
    terminal.push({"n": 2})
    eventually(lambda: session._queue.qsize() == 1)
    session.request_json({"ReqType": 1})
    assert session._queue.qsize() == 0


def test_routed_pushes(terminal, session):
    pushes = queue.Queue()
    terminal.wait_connections()
    session.update_packet_queue({PacketType.Push: pushes})
    for n in range(3):
        terminal.push({"n": n})
    entries = [pushes.get(timeout=5) for _ in range(3)]
    assert [code for code, _ in entries] == [4, 4, 4]
    assert [session._decode_json_data(packet.data)["n"] for _, packet in entries] == [0, 1, 2]
    assert session._queue.qsize() == 0
    terminal.push(b'{"bad"')
    with pytest.raises(ValueError):
        session.recv_packet(queue=pushes)
    terminal.push({"n": 3})
    assert session.recv_packet(queue=pushes) == (PacketType.Push, {"n": 3})


def test_recv_packet_skips_other_packet_types(wired):
    s, peer = wired
    peer.sendall(terminal_frame(4, {"push": 1}) + terminal_frame(2, {"id": "x"}))
    assert s.recv_packet(packet_type=PacketType.Response) == (PacketType.Response, {"id": "x"})
    assert s._queue.qsize() == 0


@pytest.mark.parametrize("fault, error", [("bad_json", ValueError), ("bad_gbk", UnicodeDecodeError),
                                          ("no_id", KeyError)])
def test_unreadable_replies_fail_the_request(terminal, session, sdk_logs, fault, error):
    terminal.fault(fault)
    with pytest.raises(error):
        session.request_json({"ReqType": 1})
    if fault != "no_id":
        (record,) = sdk_logs.system_log.events("recv_packet_fail")
        assert record.level == "ERROR" and record.extra["reason"]
    assert session.request_json({"ReqType": 1})["id"] == "7"


def test_empty_reply_body_is_a_type_error(wired):
    s, peer = wired
    worker = _Call(s.request_json, {"ReqType": 1})
    read_session_frame(peer)
    peer.sendall(terminal_frame(2, b""))
    with pytest.raises(TypeError):
        worker.result()


# ---- the ended state --------------------------------------------------------------------------


class _Call(object):
    """`fn(*args)` on a thread of its own; `result()` waits for it (and raises its error)."""

    def __init__(self, fn, *args, **kwargs):
        self._done = threading.Event()
        self._value = self._error = None
        thread = threading.Thread(target=self._run, args=(fn, args, kwargs), daemon=True)
        thread.start()

    def _run(self, fn, args, kwargs):
        try:
            self._value = fn(*args, **kwargs)
        except BaseException as error:
            self._error = error
        self._done.set()

    def result(self, timeout=5.0):
        assert self._done.wait(timeout), "the call did not end"
        if self._error is not None:
            raise self._error
        return self._value


def test_disconnect_wakes_every_waiter_now_and_later(wired):
    s, peer = wired
    pushes = queue.Queue()
    s.update_packet_queue({PacketType.Push: pushes})
    waiting = [_Call(s.request_json, {"ReqType": n}) for n in range(3)]
    reading = [_Call(s.recv_packet), _Call(s.recv_packet, queue=pushes)]
    for _ in waiting:
        read_session_frame(peer)
    peer.close()
    for call in waiting + reading:
        with pytest.raises(RuntimeError, match="^" + DISCONNECTED + "$"):
            call.result()
    s._recv_d.join(5)
    assert not s._recv_d.is_alive() and s._closed is True
    later = queue.Queue()
    s.update_packet_queue({PacketType.Response: later})
    for call in [_Call(s.recv_packet), _Call(s.recv_packet, queue=later), _Call(s.request_json, {"ReqType": 1})]:
        with pytest.raises((RuntimeError, OSError)):
            call.result()


def test_terminal_closing_mid_request(terminal, session):
    terminal.fault("disconnect")
    with pytest.raises(RuntimeError, match="^" + DISCONNECTED + "$"):
        session.request_json({"ReqType": 1})
    session._recv_d.join(5)
    assert not session._recv_d.is_alive()
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        session.request_json({"ReqType": 1})


def test_close(terminal, session):
    waiting = _Call(session.recv_packet)
    session.close()
    session.close()
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        waiting.result()
    with pytest.raises(OSError) as raised:
        session.request_json({"ReqType": 1})
    assert type(raised.value) is OSError
    assert session._id_counter == 6


def test_half_built_session_finalises_quietly():
    s = PivoraSession.__new__(PivoraSession)
    s.close()
    s.__del__()


# ---- concurrency and protocol errors ------------------------------------------------------------


def test_concurrent_requests_get_their_own_replies(wired):
    s, peer = wired
    calls = [_Call(s.request_json, {"ReqType": 1, "params": {"n": n}}) for n in range(8)]
    requests = [s._decode_json_data(read_session_frame(peer)[2]) for _ in calls]
    # Answered in reverse order, with a push and a stranger's reply in between.
    for request in reversed(requests):
        peer.sendall(terminal_frame(4, {"push": True}) + terminal_frame(2, {"id": "999", "n": -1}) +
                     terminal_frame(2, {"id": request["id"], "n": request["params"]["n"]}))
    assert [call.result()["n"] for call in calls] == list(range(8))


def test_concurrent_frames_are_written_whole(terminal, session):
    big = "认" * 200000
    calls = [_Call(session.request_json, {"ReqType": 1, "params": {"text": big, "n": n}}) for n in range(4)]
    assert sorted(call.result(20)["result"]["n"] for call in calls) == [0, 1, 2, 3]
    assert all(request["params"]["text"] == big for request in terminal.requests)


def test_an_id_of_another_type_is_a_protocol_error(terminal, session):
    terminal.fault("int_id")
    with pytest.raises(RuntimeError, match="id"):
        session.request_json({"ReqType": 1})
    assert session.request_json({"ReqType": 1})["id"] == "7"


def test_an_oversized_body_closes_the_session(terminal, sdk_logs, monkeypatch):
    monkeypatch.setattr(tetherline.PivoraSession, "max_body_length", 1000)
    session = PivoraSession("127.0.0.1", terminal.port)
    terminal.fault("huge", length=1001)
    with pytest.raises(RuntimeError, match="1001") as raised:
        session.request_json({"ReqType": 1})
    assert str(raised.value).startswith(DISCONNECTED)
    (record,) = sdk_logs.system_log.events("recv_packet_fail")
    assert record.extra["length"] == 1001 and "1000" in record.extra["reason"]
    session._recv_d.join(5)
    assert not session._recv_d.is_alive()


def test_default_body_bound_is_64_mib(terminal, session):
    assert PivoraSession.max_body_length == 64 * 1024 * 1024
    terminal.fault("huge")
    with pytest.raises(RuntimeError, match="4294967295"):
        session.request_json({"ReqType": 1})


def test_a_route_to_none_drops_frames(wired):
    s, peer = wired
    s.update_packet_queue({PacketType.Push: None})
    peer.sendall(terminal_frame(4, {"dropped": 1}) + terminal_frame(1, {"kept": 1}))
    assert s.recv_packet() == (PacketType.Request, {"kept": 1})


def test_a_failing_route_loses_only_its_frame(wired, sdk_logs):
    s, peer = wired

    class Broken(object):
        def put(self, entry):
            raise ValueError("full")

    s.update_packet_queue({PacketType.Push: Broken()})
    peer.sendall(terminal_frame(4, {"lost": 1}) + terminal_frame(1, {"kept": 1}))
    assert s.recv_packet() == (PacketType.Request, {"kept": 1})
    assert [r.extra["reason"] for r in sdk_logs.system_log.events("recv_packet_fail")] == ["full"]

