"""Terminal frames: packet types, the writer and reader on the socket, the body codec and
the masking of account tokens in the debug records."""
import collections
import json
import struct

import pytest

from orvana.mod.tradeapi.sdk.common.tethercodes import PacketType
from orvana.mod.tradeapi.sdk.utils import NameDict
from tradeapi_peers import eventually, read_session_frame, shape, terminal_frame

pytestmark = pytest.mark.timeout(30)


def test_packet_type_members():
    assert [(m.name, m.value) for m in PacketType] == [("Request", 1), ("Response", 2), ("Push", 4)]
    assert PacketType(4) is PacketType.Push and PacketType["Push"] is PacketType.Push
    assert PacketType.Push != 4 and {PacketType.Push: 1}[PacketType(4)] == 1
    for number in (0, 3):
        with pytest.raises(ValueError):
            PacketType(number)


# ---- writing ---------------------------------------------------------------------------------


def test_worked_example_is_written_byte_for_byte(wired, sdk_logs):
    session, peer = wired
    session.send_packet(PacketType.Request, {"id": "6"})
    data = peer.recv(100)
    assert data == bytes.fromhex("aa000000" "01000000" "0a000000" "7b226964223a2236227d" "00")
    (record,) = sdk_logs.system_log.events("send_packet")
    assert record.level == "DEBUG" and record.extra == {"length": 10, "data": b'{"id":"6"}'}


@pytest.mark.parametrize("value, body", [
    ({}, b"{}"),
    ({"a": "认证"}, b'{"a":"\\u8ba4\\u8bc1"}'),
    ({"k": [1, 2.5, None, True]}, b'{"k":[1,2.5,null,true]}'),
])
def test_bodies_are_compact_ascii(wired, value, body):
    session, peer = wired
    session.send_packet(PacketType.Push, value)
    mark, packet_type, got, trailing = read_session_frame(peer)
    assert (mark, packet_type, got, trailing) == (b"\xaa\x00\x00\x00", 4, body, b"\x00")


def test_two_byte_begin_mark_is_padded(terminal):
    from orvana.mod.tradeapi.sdk.tetherline import PivoraSession
    session = PivoraSession("127.0.0.1", terminal.port, begin=b"\xab\xcd")
    try:
        session.send_packet(PacketType.Request, {"id": "1"})
        terminal.wait_requests(1)
        assert terminal.frames[0][0] == b"\xab\xcd\x00\x00"
    finally:
        session.close()


@pytest.mark.parametrize("begin, error", [(b"", ValueError), (b"12345", ValueError), ("\xaa", TypeError),
                                          (bytearray(b"\xaa"), TypeError)])
def test_begin_mark_must_be_one_to_four_bytes(terminal, begin, error):
    from orvana.mod.tradeapi.sdk.tetherline import PivoraSession
    with pytest.raises(error, match="1 to 4 bytes|must be bytes"):
        PivoraSession("127.0.0.1", terminal.port, begin=begin)
    session = PivoraSession("127.0.0.1", terminal.port)
    try:
        with pytest.raises(error, match="1 to 4 bytes|must be bytes"):    # and so on assignment
            session.begin = begin
        assert session.begin == b"\xaa"
        session.begin = b"\xab\xcd"
        session.send_packet(PacketType.Request, {"id": "1"})
        terminal.wait_requests(1)
        assert terminal.frames[0][0] == b"\xab\xcd\x00\x00"
    finally:
        session.close()


def test_unwritable_value_sends_nothing(wired, sdk_logs):
    session, peer = wired
    with pytest.raises(TypeError, match="not JSON serializable"):
        session.send_packet(PacketType.Request, {"x": object()})
    assert sdk_logs.system_log.events("send_packet") == []
    peer.settimeout(0.1)
    with pytest.raises(OSError):
        peer.recv(1)


# ---- reading ---------------------------------------------------------------------------------


def test_worked_example_is_read_back(wired, sdk_logs):
    session, peer = wired
    peer.sendall(bytes.fromhex("aa000000010000000a0000007b226964223a2236227d00"))
    assert session.recv_packet() == (PacketType.Request, {"id": "6"})
    eventually(lambda: sdk_logs.system_log.events("recv_data"))
    (record,) = sdk_logs.system_log.events("recv_data")
    assert record.extra == {"length": 10, "data": b'{"id":"6"}\x00'}


def test_packet_holds_type_and_raw_body(wired):
    session, peer = wired
    peer.sendall(terminal_frame(4, b'{"a":1}\x00\x00'))                 # further NULs in the body
    code, packet = session._queue.get(timeout=5)
    assert code == 4 and type(packet) is NameDict
    assert list(packet) == ["packet_type", "data"]
    assert packet.packet_type is PacketType.Push and packet.data == b'{"a":1}'


@pytest.mark.parametrize("raw, expected", [
    (b"", b""),                                   # body length 0: only the trailing byte follows
    (b'{"x":"\xc8\xcf\xd6\xa4"}', {"x": "认证"}),   # raw GBK
    (b'{"x":"\\u8ba4\\u8bc1"}', {"x": "认证"}),     # escapes
])
def test_received_bodies(wired, raw, expected):
    session, peer = wired
    peer.sendall(terminal_frame(4, raw))
    assert session.recv_packet() == (PacketType.Push, expected)


def test_last_byte_other_than_nul_stays(wired):
    session, peer = wired
    peer.sendall(struct.pack("<4sII", b"\xaa\x00\x00\x00", 4, 2) + b"[]1")
    _, packet = session._queue.get(timeout=5)
    assert packet.data == b"[]1"


def test_split_and_coalesced_frames(wired):
    session, peer = wired
    one, two = terminal_frame(4, {"n": 1}), terminal_frame(4, {"n": 2})
    for piece in (one[:5], one[5:12], one[12:14], one[14:]):
        peer.sendall(piece)
    peer.sendall(two + one)
    assert [session.recv_packet()[1]["n"] for _ in range(3)] == [1, 2, 1]


def test_bad_mark_drops_twelve_bytes_and_reads_on(wired, sdk_logs):
    session, peer = wired
    peer.sendall(b"\x55" * 12 + terminal_frame(4, {"n": 1}))
    assert session.recv_packet() == (PacketType.Push, {"n": 1})
    (record,) = sdk_logs.system_log.events("recv_packet_fail")
    assert record.extra == {"reason": "bad begin mark 55555555"}


def test_only_the_begin_bytes_of_the_mark_are_compared(terminal):
    from orvana.mod.tradeapi.sdk.tetherline import PivoraSession
    session = PivoraSession("127.0.0.1", terminal.port, begin=b"\xab\xcd")
    try:
        terminal.send_raw(terminal_frame(4, {"n": 1}, begin=b"\xab\xcd\x12\x34"))
        assert session.recv_packet() == (PacketType.Push, {"n": 1})
    finally:
        session.close()


def test_unknown_packet_type_is_dropped_and_logged_and_reading_goes_on(wired, sdk_logs):
    session, peer = wired
    peer.sendall(terminal_frame(3, {"odd": 1}) + terminal_frame(4, {"n": 1}))
    assert session.recv_packet() == (PacketType.Push, {"n": 1})
    (record,) = sdk_logs.system_log.events("recv_packet_fail")
    assert record.level == "ERROR" and record.extra == {"reason": "unknown packet type 3", "length": 9}


# ---- the body codec, against the json module ------------------------------------------------

VALUES = [
    {}, [], "", 0, -0.0, 1.0, 1e300, 5e-324, 2 ** 70, -(2 ** 64), True, None,
    {"a": [1, {"b": None}], "c": (1, 2)},
    {"t": "\"\\/\b\f\n\r\t\x00\x1f\x7f é\u8ba4\U0001f600\ud800"},
    {"f": float("inf"), "g": -float("inf")},
    NameDict(a=1), collections.OrderedDict([("b", 1), ("a", 2)]), {1: "int key", None: "n", 2.5: "f"},
    [[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]],
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_encoding_is_the_json_modules(wired, value):
    session, _ = wired
    assert session._encode_json_data(value) == json.dumps(value, separators=(",", ":")).encode("gbk")


def test_nan_is_written_as_json_does(wired):
    session, _ = wired
    assert session._encode_json_data([float("nan")]) == b"[NaN]"


def test_circular_and_too_deep_values_fail_as_json_does(wired):
    session, _ = wired
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        session._encode_json_data(loop)
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        session._encode_json_data(deep)


TEXTS = [
    b'{"a":1}', b' \t\n\r{ "a" : [ 1 , 2 ] } \n', b'"\\ud83d\\ude00"', b'"\\ud83d\\u0041"', b'"\\udc00"',
    b'[-0, 0.5, 1E5, 1e-7, -1.5e+3, 12345678901234567890123]', b'[NaN, Infinity, -Infinity]',
    b'{"a":1,"a":2,"b":3}', b'"\\"\\\\\\/\\b\\f\\n\\r\\t"', b'"\\u00e9\\u00E9"', b'"\xc8\xcf\xd6\xa4"',
    b'[1e400, -1e400]', b'"' + b"x" * 100000 + b'"', b'{"x":{"y":[{"z":[]},{}]},"n":[1.0,-0.0,10,true]}',
]


@pytest.mark.parametrize("text", TEXTS, ids=lambda t: t[:30].decode("gbk", "replace"))
def test_decoding_is_the_json_modules(wired, text):
    session, _ = wired
    ours, theirs = session._decode_json_data(text), json.loads(text.decode("gbk"))
    assert shape(ours) == shape(theirs)


BAD_TEXTS = [b'{"a":1', b'{"a":1,}', b"[1,]", b"01", b"1.", b"-", b'"\x01"', b'"\\x"', b'"\\u12g4"', b"{'a':1}",
             b"[1] 2", b"nul", b'{"a" 1}', b"\xef\xbb\xbf[]", b'["\x80"]', b"1" * 5000]


@pytest.mark.parametrize("text", BAD_TEXTS, ids=repr)
def test_bad_bodies_fail_as_gbk_and_json_do(wired, text):
    session, _ = wired
    try:
        json.loads(text.decode("gbk"))
    except Exception as error:
        expected = error
    with pytest.raises(type(expected)) as raised:
        session._decode_json_data(text)
    assert str(raised.value) == str(expected)


@pytest.mark.parametrize("empty", [b"", None, 0])
def test_false_bodies_come_back_unchanged(wired, empty):
    session, _ = wired
    assert session._decode_json_data(empty) is empty


# ---- masking ----------------------------------------------------------------------------------


def test_account_tokens_are_masked_in_records_only(terminal, sdk_logs):
    from orvana.mod.tradeapi.sdk.tethercall import PivoraClient
    terminal.on(7, lambda request: {"result": [{"fund_token": "T-back", "deep": {"fund_token": "T-deep"}}]})
    client = PivoraClient(port=terminal.port)
    try:
        reply = client.call_rpc_json({"ReqType": 7, "params": {"fund_token": "T-out", "x": "认"}})
        assert reply["result"] == [{"fund_token": "T-back", "deep": {"fund_token": "T-deep"}}]
        assert terminal.requests[-1]["params"] == {"fund_token": "T-out", "x": "认"}
        eventually(lambda: len(sdk_logs.system_log.events("recv_data")) == 2)
    finally:
        client.close()
    sent = sdk_logs.system_log.events("send_packet")[-1].extra
    received = sdk_logs.system_log.events("recv_data")[-1].extra
    assert json.loads(sent["data"]) == {"ReqType": 7, "params": {"fund_token": "******", "x": "认"}, "id": "7"}
    assert received["data"].endswith(b"\x00")
    assert json.loads(received["data"][:-1]) == {
        "id": "7", "result": [{"fund_token": "******", "deep": {"fund_token": "******"}}]}
    assert sent["length"] == len(terminal.frames[-1][2])
    for record in sdk_logs.system_log.records:
        assert b"T-" not in (record.extra.get("data") or b"")


def test_escaped_token_names_are_masked_and_unreadable_ones_left_out(wired, sdk_logs):
    session, peer = wired
    peer.sendall(terminal_frame(4, b'{"fund\\u005ftoken":"T-1"}') + terminal_frame(4, b'{"fund_token":"T-2"'))
    assert session.recv_packet() == (PacketType.Push, {"fund_token": "T-1"})
    with pytest.raises(json.JSONDecodeError):
        session.recv_packet()
    eventually(lambda: len(sdk_logs.system_log.events("recv_data")) == 2)
    first, second = [r.extra for r in sdk_logs.system_log.events("recv_data")]
    assert first == {"length": 25, "data": b'{"fund_token":"******"}\x00'}
    assert second == {"length": 19}
    (failure,) = sdk_logs.system_log.events("recv_packet_fail")
    assert "T-2" not in failure.extra["reason"]
