"""The platform RPC client: operations, replies, the time-out repeat and attribute dispatch."""
import copy
import io
import math
import os
import pickle
import sys
import zlib

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import orvana
from orvana.mod.quillon.utils import callwire
from orvana.utils.exception import APIException

from platform_server import pickle_body, rpc_body

OPERATIONS = [
    ("api_usage", 10), ("instruments", 10), ("trading_dates", 10), ("sidevault", 10),
    ("arsenal_request", 10), ("data_array", 10), ("all_api", 30), ("run_api", 30),
    ("trade_api", 30), ("upload_file", 30), ("download_file", 30), ("get_fundamentals", 60),
]


def test_operations_table():
    table = callwire.APIClient.request_methods
    assert list(table) == [name for name, _ in OPERATIONS]
    for name, timeout in OPERATIONS:
        entry = {"_method": "POST", "_path": "api/sdk_" + name}
        if timeout != 10:
            entry["_timeout"] = timeout
        assert table[name] == entry


@pytest.mark.parametrize("name, timeout", OPERATIONS)
def test_each_operation_posts_its_path_headers_body_and_timeout(platform_server, platform_client, http, name,
                                                                timeout):
    platform_server.rpc(name, {"ok": name})
    token = platform_client._get_token()
    del platform_server.requests[:]

    assert getattr(platform_client, name)(code="600000.XSHG", data={"n": 1}) == {"ok": name}

    (request,) = platform_server.requests
    assert (request.method, request.path) == ("POST", "api/sdk_" + name)
    assert request.decoded == {"code": "600000.XSHG", "data": {"n": 1}}
    assert list(request.decoded) == ["code", "data"]                    # keys in the caller's order
    ours = [(k, v) for k, v in request.headers if k in ("serialize-type", "x-consumer-sdk-version", "Authorization")]
    assert ours == [("serialize-type", "0"), ("x-consumer-sdk-version", orvana.__version__),
                    ("Authorization", "Bearer " + token)]
    (call,) = [c for c in http.calls if c[0] == "request"]
    assert call[1:3] == ("POST", platform_server.url + "api/sdk_" + name)
    assert call[3]["timeout"] == timeout


def test_caller_keywords_of_request_override_and_are_not_sent(platform_server, platform_client, http):
    platform_server.rpc("trade_api", "fine")
    platform_client.trade_api(_timeout=3, _headers={"Authorization": "Bearer mine", "x-extra": "1"},
                              atype="futures", url="u")
    request = platform_server.calls("api/sdk_trade_api")[0]
    assert request.decoded == {"atype": "futures", "url": "u"}
    names = [k for k, _ in request.headers]
    assert names.index("serialize-type") < names.index("x-consumer-sdk-version") < names.index("Authorization") \
        < names.index("x-extra")
    assert request.header["Authorization"] == "Bearer mine"
    assert [c[3]["timeout"] for c in http.calls if c[0] == "request"] == [3]


@pytest.mark.parametrize("headers", [None, ["a", "b"], 5])
def test_headers_must_be_a_mapping(platform_server, platform_client, headers):
    platform_client._get_token()
    before = len(platform_server.requests)
    with pytest.raises(TypeError, match="not a mapping"):
        platform_client.sidevault(_headers=headers, sql="x")
    assert len(platform_server.requests) == before


def test_reading_an_operation_sends_nothing(platform_server, platform_client):
    del platform_server.requests[:]
    platform_client._get_token.cache_clear()
    operation = platform_client.sidevault
    assert operation.keywords == {"_method": "POST", "_path": "api/sdk_sidevault"}
    assert platform_server.requests == []
    with pytest.raises(TypeError, match="multiple values"):
        operation("positional")


@pytest.mark.parametrize("name", ["sidevaults", "_private", "__deepcopy__", "login_"])
def test_unknown_names_raise_api_exception(platform_client, name):
    with pytest.raises(APIException) as raised:
        getattr(platform_client, name)
    assert str(raised.value) == "该方法(%s)暂不支持." % name


def test_protocol_probes_raise_api_exception_too(platform_client):
    with pytest.raises(APIException):
        hasattr(platform_client, "no_such_thing")
    with pytest.raises(APIException):
        copy.copy(platform_client)
    assert platform_client.login.__name__ == "login"             # own attributes never reach the table
    assert platform_client.base_url.endswith("/sdk/")


# ---- the time-out repeat ------------------------------------------------------------------

@pytest.mark.parametrize("retries, tries", [(0, 1), (1, 2), (3, 4)])
def test_read_timeout_is_repeated_then_reaches_the_caller(platform_server, platform_client, retries, tries):
    platform_server.on("api/sdk_sidevault", body=rpc_body(1), delay=0.6)
    with pytest.raises(requests.exceptions.ReadTimeout):
        platform_client.sidevault(_timeout=0.15, _timeout_retry=retries, sql="x")
    assert platform_server.count("api/sdk_sidevault") == tries


def test_a_second_try_after_a_read_timeout_answers(platform_server, platform_client):
    platform_server.on("api/sdk_sidevault", body=rpc_body("late"), delay=0.6)
    platform_server.rpc("sidevault", "second")
    assert platform_client.sidevault(_timeout=0.15, sql="x") == "second"
    calls = platform_server.calls("api/sdk_sidevault")
    assert len(calls) == 2 and calls[0].body == calls[1].body and calls[0].headers == calls[1].headers


def test_connection_failure_is_not_repeated(platform_client, http):
    platform_client._get_token()
    platform_client.base_url = "http://127.0.0.1:9/sdk/"     # nothing listens on the discard port
    with pytest.raises(requests.exceptions.ConnectionError):
        platform_client.sidevault(sql="x")
    assert len([c for c in http.calls if c[0] == "request"]) == 1


# ---- replies ------------------------------------------------------------------------------

@pytest.mark.parametrize("status, body, message", [
    (201, "已创建".encode("utf-8"), "已创建"),
    (500, b"", ""),
    (404, b"missing", "missing"),
], ids=["201", "500-empty", "404"])
def test_status_other_than_200_raises_with_the_body(platform_server, platform_client, status, body, message):
    platform_server.on("api/sdk_run_api", status=status, body=body)
    with pytest.raises(APIException) as raised:
        platform_client.run_api()
    assert str(raised.value) == message


def test_body_in_another_encoding(platform_server, platform_client):
    platform_server.on("api/sdk_run_api", status=500, body="错误".encode("gbk"))
    with pytest.raises(UnicodeDecodeError):
        platform_client.run_api()
    platform_client.encoding = "gbk"
    with pytest.raises(APIException, match="错误"):
        platform_client.run_api()


@pytest.mark.parametrize("value", [
    {"a": 1, "b": [1.5, None, True], "c": {"d": "文本"}},
    b"\x00\x01<xml/>",
    b"",
    b"<row/>" * 50,        # a byte string of 16-bit length
    b"<row/>" * 20000,     # ... and of 32-bit length
    "text",
    [1, 2, 3],
    {1: "int keys"},
    None,
])
def test_messagepack_payloads(platform_server, platform_client, value):
    platform_server.rpc("arsenal_request", value)
    got = platform_client.arsenal_request(service="q", url="u", data={})
    assert got == value and type(got) is type(value)


# ---- MessagePack values, as msgpack.unpackb(raw=False, strict_map_key=False) reads them ----

def msgpack_answer(inner):
    return msgpack.unpackb(inner, raw=False, strict_map_key=False)


def answer_of(server, client, inner):
    """The client's answer to a reply whose inflated payload is `inner`."""
    server.routes.pop("api/sdk_instruments", None)                  # the reply of an earlier call kept no more
    server.on("api/sdk_instruments", body=pickle.dumps(zlib.compress(inner)))
    return client.instruments()


def same(a, b):
    """Equal, and of the same types all the way down, map keys and their order included."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(ka, kb) and same(va, vb)
                                        for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


INT_EDGES = [0, 1, 127, 128, 255, 256, 65535, 65536, 2 ** 32 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1,
             -1, -32, -33, -128, -129, -32768, -32769, -2 ** 31, -2 ** 31 - 1, -2 ** 63]
TEXT_EDGES = ["", "a", "x" * 31, "x" * 32, "x" * 33, "x" * 255, "x" * 256, "x" * 65535, "x" * 65536,
              "文本", "é", "\U0001f600", "abc文本" * 40, "\x7f\x00"]
BYTES_EDGES = [b"", b"\x00", b"\xff" * 255, b"b" * 256, b"b" * 65536]
ROW = {"code": "000001.XSHE", "datetime": 20240102093100000, "open": 10.25, "close": 10.5, "volume": 123456,
       "bid": [10.24, 10.23, 10.22, 10.21, 10.2]}

PACKED = [
    ("nil", msgpack.packb(None)),
    ("booleans", msgpack.packb([True, False])),
    ("ints", msgpack.packb(INT_EDGES)),
    ("int-keys", msgpack.packb({v: v for v in INT_EDGES})),
    ("floats", msgpack.packb([0.0, -0.0, 1.5, -2.25, 1e308, 5e-324, math.inf, -math.inf, math.nan])),
    ("float32", msgpack.packb([0.1, -0.0, 3.4e38, 1e-45, math.inf, math.nan, 2.5], use_single_float=True)),
    ("text", msgpack.packb(TEXT_EDGES)),
    ("bytes", msgpack.packb(BYTES_EDGES)),
    ("one-bytes-of-many", msgpack.packb([b"<row/>" * 20000])),
    ("arrays", msgpack.packb([[], [[]], list(range(15)), list(range(16)), list(range(65535)), list(range(65536))])),
    ("maps", msgpack.packb([{}, {"a": {}}, {str(i): i for i in range(15)}, {str(i): i for i in range(16)},
                            {str(i): i for i in range(65536)}])),
    ("text-keys", msgpack.packb({k: i for i, k in enumerate(TEXT_EDGES[:-5] + ["名称", "k" * 300, "\x7f\x00"])})),
    ("scalar-keys", msgpack.packb({None: 1, True: 2, False: 3, 1.5: 4, -0.5: 5, b"k": 6, b"": 7, 2 ** 64 - 1: 8})),
    ("rows", msgpack.packb([dict(ROW, datetime=ROW["datetime"] + i, code="%06d.XSHE" % i) for i in range(3000)])),
    ("nested", msgpack.packb({"a": [1, {"b": [None, {"c": ["文本", b"\x00", 1.5]}]}], "": [[[[[]]]]]})),
    ("str8-text", b"\xd9\x03abc"),                              # forms msgpack.packb does not write
    ("str16-short", b"\xda\x00\x02ab"),
    ("array16-short", b"\xdc\x00\x02\x01\x02"),
    ("map32-short", b"\xdf\x00\x00\x00\x01\xa1k\xc0"),
    ("bin32-short", b"\x91\xc6\x00\x00\x00\x02ab"),
    ("uint64-small", b"\xcf\x00\x00\x00\x00\x00\x00\x00\x05"),
    ("int64-positive", b"\xd3\x00\x00\x00\x00\x00\x00\x01\x00"),
    ("str8-key", b"\x81\xd9\x01k\x01"),
    ("duplicate-keys", b"\x83\xa1a\x01\xa1b\x02\xa1a\x03"),   # the later value, the first place
    ("duplicate-equal-keys", b"\x83\x01\xa1x\xc3\xa1y\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00\xa1z"),  # 1, True, 1.0
    ("duplicate-nan-keys", b"\x82\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00\x01\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00\x02"),
]


@pytest.mark.parametrize("inner", [p for _, p in PACKED], ids=[n for n, _ in PACKED])
def test_messagepack_values_read_as_msgpack_reads_them(platform_server, platform_client, inner):
    assert same(answer_of(platform_server, platform_client, inner), msgpack_answer(inner))


def test_duplicate_keys_keep_the_first_key_and_the_last_value(platform_server, platform_client):
    got = answer_of(platform_server, platform_client, b"\x83\x01\xa1x\xc3\xa1y\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00\xa1z")
    assert got == {1: "z"} and type(next(iter(got))) is int


def test_map_keys_are_interned_as_msgpack_interns_them(platform_server, platform_client):
    value = [{"open": 1, "k" * 40: 2, "名称": 3}, {"open": 4, "k" * 40: 5, "名称": 6}]
    got = answer_of(platform_server, platform_client, msgpack.packb(value))
    assert got == value
    for row in got:
        assert all(sys.intern(key) is key for key in row)
    assert [key is sys.intern("open") for key in got[0]] == [True, False, False]


EXT = msgpack.ExtType(5, b"xy")

LEFT_TO_MSGPACK = [
    ("ext", msgpack.packb(EXT)),
    ("ext-in-a-map", msgpack.packb({"a": [1, EXT], "b": 2})),
    ("timestamp", msgpack.packb(msgpack.Timestamp(1700000000, 5))),
    ("timestamp-96", msgpack.packb([msgpack.Timestamp(2 ** 40, 1)])),
    ("every-ext-width", msgpack.packb([msgpack.ExtType(1, b"x" * n) for n in (1, 2, 4, 8, 16, 3, 300, 70000)])),
    ("depth-600", b"\x91" * 600 + b"\xc0"),
    ("depth-1000", b"\x91" * 1000 + b"\x90"),
    ("map-depth-1000", b"\x81\xc0" * 1000 + b"\xc0"),
]


def nesting(value):
    """How deep `value` nests one-element lists or maps, and what is innermost."""
    depth = 0
    while isinstance(value, (list, dict)) and len(value) == 1:
        value = value[0] if isinstance(value, list) else value[None]
        depth += 1
    return depth, value


@pytest.mark.parametrize("inner", [p for _, p in LEFT_TO_MSGPACK], ids=[n for n, _ in LEFT_TO_MSGPACK])
def test_values_it_does_not_read_are_msgpack_answers(platform_server, platform_client, inner):
    got, expected = answer_of(platform_server, platform_client, inner), msgpack_answer(inner)
    assert nesting(got)[0] == nesting(expected)[0]
    got, expected = nesting(got)[1], nesting(expected)[1]
    assert got == expected and type(got) is type(expected)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("inner", [
    msgpack.packb([1, 2, 3])[:-1],                  # truncated
    msgpack.packb({"a": "text"})[:-2],
    msgpack.packb(1.5)[:5],
    msgpack.packb([1, 2]) + b"\xc0",                # a second value after it
    b"\xa2\xff\xfe",                                # not UTF-8
    b"\x91\xa3\xed\xa0\x80",                        # a surrogate
    b"\x81\xa2\xc0\x80\x01",                        # an overlong form, in a key
    b"\xdd\xff\xff\xff\xff",                        # lengths far past the data
    b"\xdf\xff\xff\xff\xff\x01",
    b"\x91\xdb\xff\xff\xff\xff",
    b"\x91\xc6\xff\xff\xff\xff",
    b"\x92\x01\xc1",                                # the byte MessagePack never uses
    b"\x81\x92\x01\x02\x03",                        # an array as a map key
    b"\x81\x81\x01\x02\x03",                        # a map as a map key
    b"\x91" * 1025 + b"\xc0",                       # deeper than msgpack reads
    b"\x91" * 100000 + b"\xc0",
    b"\x81\xc0" * 100000 + b"\xc0",
    b"\xdc\xff\xff" + b"\x91" * 100000,
], ids=["array-cut", "map-cut", "float-cut", "extra-value", "bad-utf8", "surrogate", "overlong-key", "huge-array",
        "huge-map", "huge-text", "huge-bytes", "c1", "array-key", "map-key", "depth-1025", "depth-100000",
        "map-depth-100000", "wide-and-deep"])
def test_messagepack_msgpack_refuses_falls_back_to_pickle(platform_server, platform_client, inner):
    with pytest.raises(Exception):
        msgpack_answer(inner)
    with pytest.raises(pickle.UnpicklingError):
        answer_of(platform_server, platform_client, inner)


msgpack_keys = (st.none() | st.booleans() | st.integers(-2 ** 63, 2 ** 64 - 1) | st.floats(allow_nan=False)
                | st.text(max_size=40) | st.binary(max_size=8))
msgpack_values = st.recursive(
    st.none() | st.booleans() | st.integers(-2 ** 63, 2 ** 64 - 1) | st.floats() | st.text(max_size=40)
    | st.binary(max_size=40),
    lambda inner: st.lists(inner, max_size=6) | st.dictionaries(msgpack_keys, inner, max_size=6),
    max_leaves=30)


def outcome(read, inner):
    try:
        value = read(inner)
    except Exception as error:
        return "error", type(error)
    return "value", value


def expected_outcome(inner):
    """msgpack's answer; where msgpack refuses (or the payload opens as a pickle does),
    the allow-list unpickler's answer or error."""
    if not (len(inner) > 1 and inner[0] == 0x80):
        answer = outcome(msgpack_answer, inner)
        if answer[0] == "value":
            return answer
    return outcome(lambda data: callwire._FrameUnpickler(io.BytesIO(data)).load(), inner)


# Damaged payloads reach the pickle fallback, whose memo table and byte strings are sized
# by what the payload declares (a few bytes may ask for gigabytes): the examples are the
# same at every run, so that no run draws such a one where another did not.
@settings(max_examples=150, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=msgpack_values, single=st.booleans(), damage=st.one_of(
    st.none(), st.tuples(st.just("cut"), st.integers(0, 10 ** 6)),
    st.tuples(st.just("set"), st.integers(0, 10 ** 6), st.integers(0, 255)),
    st.tuples(st.just("append"), st.binary(min_size=1, max_size=4))))
def test_random_values_and_damaged_ones_answer_as_msgpack_then_pickle(platform_server, platform_client, value,
                                                                    single, damage):
    try:
        inner = msgpack.packb(value, use_single_float=single)
    except OverflowError:                                           # too large for float32
        inner = msgpack.packb(value)
    if damage and damage[0] == "cut":
        inner = inner[:damage[1] % (len(inner) + 1)]
    elif damage and damage[0] == "set":
        at = damage[1] % len(inner)
        inner = inner[:at] + bytes([damage[2]]) + inner[at + 1:]
    elif damage:
        inner += damage[1]
    got = outcome(lambda data: answer_of(platform_server, platform_client, data), inner)
    expected = expected_outcome(inner)
    assert got[0] == expected[0] and (same(got[1], expected[1]) if got[0] == "value" else got[1] is expected[1])


@pytest.mark.parametrize("protocol", [3, 4, 5])
def test_outer_pickle_protocols(platform_server, platform_client, protocol):
    body = pickle.dumps(zlib.compress(msgpack.packb({"p": protocol})), protocol=protocol)
    platform_server.on("api/sdk_data_array", body=body)
    assert platform_client.data_array() == {"p": protocol}


FRAMES = [
    pd.DataFrame({"symbol": ["000001.XSHE", "600000.XSHG"], "factor": [1.25, 3.5], "n": [1, 2],
                  "flag": [True, False]}),
    pd.DataFrame({"t": pd.to_datetime(["2024-01-02", "2024-01-03"]), "d": pd.to_timedelta([1, 2], unit="s")},
                 index=pd.date_range("2024-01-02", periods=2, freq="D")),
    pd.DataFrame({"c": pd.Categorical(["a", "b"]), "i": pd.array([1, None], dtype="Int64")},
                 index=pd.Index(["r1", "r2"])),
    pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_tuples([(1, "a"), (2, "b")])),
    pd.DataFrame(),
]


@pytest.mark.parametrize("protocol", [2, 4, 5])
@pytest.mark.parametrize("frame", FRAMES, ids=range(len(FRAMES)))
def test_pickled_frames(platform_server, platform_client, frame, protocol):
    body = pickle.dumps(zlib.compress(pickle.dumps(frame, protocol=protocol)))
    platform_server.on("api/sdk_sidevault", body=body)
    got = platform_client.sidevault(sql="eA==")
    pd.testing.assert_frame_equal(got, frame)


def test_pickled_arrays_and_series(platform_server, platform_client):
    values = [np.arange(6.0).reshape(2, 3)[:, 1], np.array(["a", "bc"]), pd.Series([1.5, 2.5], name="x"),
              np.float64(2.5), pd.Timestamp("2024-01-02 09:31")]
    platform_server.on("api/sdk_data_array", body=pickle_body(values))
    got = platform_client.data_array()
    np.testing.assert_array_equal(got[0], values[0])
    np.testing.assert_array_equal(got[1], values[1])
    pd.testing.assert_series_equal(got[2], values[2])
    assert got[3:] == values[3:]


class Boom(object):
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.system, ("touch " + self.path,))


class Spawn(object):
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        import subprocess
        return (subprocess.Popen, (["touch", self.path],))


@pytest.mark.parametrize("layer", ["outer", "inner"])
@pytest.mark.parametrize("payload", [Boom, Spawn])
def test_reply_pickles_that_name_code_are_refused(platform_server, platform_client, tmp_path, layer, payload):
    witness = tmp_path / "ran"
    evil = pickle.dumps(payload(str(witness)))
    body = evil if layer == "outer" else pickle.dumps(zlib.compress(evil))
    platform_server.on("api/sdk_sidevault", body=body)
    with pytest.raises(pickle.UnpicklingError, match="forbidden"):
        platform_client.sidevault(sql="x")
    assert not witness.exists()


@pytest.mark.parametrize("body, error", [
    (pickle.dumps("text, not bytes"), pickle.UnpicklingError),
    (pickle.dumps(zlib.compress(b"x"), protocol=2), pickle.UnpicklingError),   # bytes spelt through a function
    (pickle.dumps(b"not a zlib stream"), zlib.error),
    (b"garbage", pickle.UnpicklingError),
    (pickle.dumps(zlib.compress(b"\xc1\xc1\xc1")), pickle.UnpicklingError),   # neither MessagePack nor pickle
], ids=["text", "protocol-2-bytes", "not-zlib", "not-pickle", "neither"])
def test_malformed_replies(platform_server, platform_client, body, error):
    platform_server.on("api/sdk_instruments", body=body)
    with pytest.raises(error):
        platform_client.instruments()


@pytest.mark.parametrize("inner", [msgpack.packb(1) + msgpack.packb(2), msgpack.packb(b"ab") + b"\x00",
                                   msgpack.packb(b"<row/>" * 20000)[:-1]])
def test_messagepack_with_leftover_bytes_falls_back_to_pickle(platform_server, platform_client, inner):
    platform_server.on("api/sdk_instruments", body=pickle.dumps(zlib.compress(inner)))
    with pytest.raises(pickle.UnpicklingError):
        platform_client.instruments()


# ---- construction and the root address ---------------------------------------------------

ROOT = """
import json
from orvana.mod.quillon.utils import callwire as c
print(json.dumps([c.APIClient.base_url, c.ql_api.base_url, c.APIClient(base_url="").base_url,
                  c.APIClient(base_url="http://h/x/").base_url, c.APIClient.base_url, c.ql_api._refresh_token,
                  c.APIClient(base_url="http://h/x")._compose_url("login")]))
"""


def test_root_address_from_the_environment(fresh_python):
    default = fresh_python(ROOT)
    assert default[0] == callwire.DEFAULT_URL and default[0].startswith("https://") and default[0].endswith("/sdk/")
    assert default[1:5] == [default[0], default[0], "http://h/x/", default[0]]
    assert default[5] is None and default[6] == "http://h/xlogin"
    assert fresh_python(ROOT, env={"ORVANA_URL": "http://127.0.0.1:1/sdk/"})[:2] == ["http://127.0.0.1:1/sdk/"] * 2
    assert fresh_python(ROOT, env={"ORVANA_URL": ""})[:3] == ["", "", ""]


def test_token_file_is_read_whole_at_construction(fresh_python):
    root = fresh_python.home / ".qlcore"
    root.mkdir()
    (root / "auth").write_text("tok\n")
    assert fresh_python(ROOT)[5] == "tok\n"


def test_empty_root_fails_in_the_http_library(platform_client):
    platform_client.base_url = ""
    platform_client._get_token = lambda: "t"
    with pytest.raises(requests.exceptions.RequestException):
        platform_client.sidevault(sql="x")
