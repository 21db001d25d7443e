"""Random, truncated, oversized and mark-damaged frames for the frame readers, and random
values for the terminal's body codec: no crash, no hang, a clear error each time."""
import json
import socket
import struct

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from orvana.mod.tradeapi.sdk.protogen import framecodec
from orvana.mod.tradeapi.sdk.tetherline import PivoraSession
from tradeapi_peers import shape

pytestmark = pytest.mark.timeout(120)

LIMIT = 4096
CLEAR_ERRORS = (RuntimeError, ValueError, UnicodeDecodeError, KeyError, TypeError)

bodies = st.one_of(
    st.binary(max_size=64),
    st.builds(lambda v: json.dumps(v, ensure_ascii=False).encode("gbk", "replace"),
              st.recursive(st.none() | st.booleans() | st.integers() | st.text(max_size=8),
                           lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner,
                                                                                       max_size=3),
                           max_leaves=8)),
)


@st.composite
def frames(draw):
    body = draw(bodies)
    mark = draw(st.sampled_from([b"\xaa\x00\x00\x00", b"\xaa\x12\x34\x56"]) | st.binary(min_size=4, max_size=4))
    packet_type = draw(st.sampled_from([1, 2, 4]) | st.integers(0, 2 ** 32 - 1))
    length = draw(st.just(len(body)) | st.integers(0, 2 ** 32 - 1) | st.integers(LIMIT + 1, LIMIT + 100))
    frame = struct.pack("<4sII", mark, packet_type, length) + body + b"\x00"
    cut = draw(st.none() | st.integers(0, len(frame)))
    return frame if cut is None else frame[:cut]


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(stream=st.lists(frames(), min_size=1, max_size=5))
def test_session_reader_survives_any_stream(stream):
    saved = PivoraSession.max_body_length
    PivoraSession.max_body_length = LIMIT
    listener = socket.create_server(("127.0.0.1", 0))
    try:
        session = PivoraSession("127.0.0.1", listener.getsockname()[1])
        peer, _ = listener.accept()
        peer.sendall(b"".join(stream))
        peer.close()
        outcomes = []
        while True:
            try:
                outcomes.append(session.recv_packet())
            except RuntimeError as error:
                assert str(error).startswith("服务端连接断开。")
                break
            except CLEAR_ERRORS as error:
                assert str(error)
                outcomes.append(error)
            assert len(outcomes) <= len(stream) * 2
        session._recv_d.join(10)
        assert not session._recv_d.is_alive()
        session.close()
    finally:
        PivoraSession.max_body_length = saved
        listener.close()


@settings(max_examples=300, deadline=None)
@given(data=st.binary(max_size=64) | st.builds(lambda n, rest: struct.pack("<I", n) + rest,
                                                st.integers(0, 70), st.binary(max_size=64)))
def test_gateway_frame_decoder_never_fails_on_bytes(data):
    payload = framecodec.decode(data)
    length = struct.unpack("<I", data[:4].ljust(4, b"\x00"))[0]
    assert data.endswith(payload) and len(payload) == max(0, len(data) - 4 - length)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner) |
    st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=20)


@pytest.fixture(scope="module")
def codec():
    listener = socket.create_server(("127.0.0.1", 0))
    session = PivoraSession("127.0.0.1", listener.getsockname()[1])
    peer, _ = listener.accept()
    yield session
    session.close()
    peer.close()
    listener.close()


@settings(max_examples=400, deadline=None)
@given(value=json_values)
def test_body_codec_agrees_with_the_json_module(codec, value):
    text = json.dumps(value, separators=(",", ":"))
    body = codec._encode_json_data(value)
    assert body == text.encode("gbk")
    assert shape(codec._decode_json_data(body)) == shape(json.loads(text))
    raw = json.dumps(value, ensure_ascii=False).encode("gbk", "ignore")
    try:
        expected = json.loads(raw.decode("gbk"))
    except ValueError as error:
        with pytest.raises(type(error)):
            codec._decode_json_data(raw)
    else:
        assert shape(codec._decode_json_data(raw)) == shape(expected)
