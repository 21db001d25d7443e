"""The platform RPC client: operations, replies, the time-out repeat and attribute dispatch."""
import copy
import os
import pickle
import zlib

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests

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
