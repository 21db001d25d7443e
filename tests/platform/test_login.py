"""Login, the two-hour token cache, logout, and the token and notice files."""
import base64
import os
import stat

import pytest
import requests

from orvana.mod.quillon import setting
from orvana.mod.quillon.utils import callwire
from orvana.utils.exception import APIException

from platform_server import plain_loads, rpc_body


@pytest.fixture
def root(tmp_path, monkeypatch):
    path = tmp_path / "qlroot"
    path.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(path))
    callwire.APIClient._get_token.cache_clear()
    yield path
    callwire.APIClient._get_token.cache_clear()


@pytest.fixture
def client(platform_server, root):
    return callwire.APIClient(base_url=platform_server.url)


def refreshes(server):
    return [r.decoded for r in server.calls("login") if r.decoded and r.decoded.get("action") == "refresh"]


def mode(path):
    return stat.S_IMODE(os.stat(str(path)).st_mode)


def test_not_logged_in(platform_server, client):
    assert client._refresh_token is None
    with pytest.raises(APIException) as raised:
        client._get_token()
    assert str(raised.value) == "账号未登录, 请先登录!"
    with pytest.raises(APIException, match="账号未登录"):
        client.sidevault(sql="eA==")
    assert platform_server.requests == []


def test_login_sends_the_passport_and_keeps_the_token(platform_server, client, root):
    assert client.login("alice", "secret") is True
    (request,) = platform_server.calls("login")
    assert list(request.decoded) == ["passport", "action"] and request.decoded["action"] == "login"
    assert plain_loads(base64.b64decode(request.decoded["passport"])) == ("alice", "secret")
    assert request.header["Content-Type"] == "application/json"
    assert "Authorization" not in request.header and "x-consumer-sdk-version" not in request.header
    assert client._refresh_token == "L-alice"
    assert (root / "auth").read_text() == "L-alice"
    assert mode(root / "auth") == 0o600
    assert not (root / "notice").exists()


def test_token_file_stays_owner_only_when_it_existed_with_wider_rights(platform_server, client, root):
    (root / "auth").write_text("old token")
    os.chmod(str(root / "auth"), 0o644)
    client.login("alice", "secret")
    assert (root / "auth").read_text() == "L-alice" and mode(root / "auth") == 0o600
    assert sorted(os.listdir(str(root))) == ["auth"]                     # no temporary file left


def test_refresh_is_cached_for_two_hours(platform_server, client, clock, root):
    client.login("alice", "secret")
    first = client._get_token()
    clock.now += 7199
    assert client._get_token() == first
    assert refreshes(platform_server) == [{"passport": "L-alice", "action": "refresh"}]
    clock.now += 2
    second = client._get_token()
    assert second != first
    assert refreshes(platform_server)[-1] == {"passport": first, "action": "refresh"}
    assert (root / "auth").read_text() == "L-alice"                      # refreshes never rewrite the file


def test_operations_use_the_cached_token(platform_server, client, clock):
    client.login("alice", "secret")
    platform_server.rpc("sidevault", "ok")
    client.sidevault(sql="a")
    client.sidevault(sql="b")
    assert len(refreshes(platform_server)) == 1
    tokens = {r.header["Authorization"] for r in platform_server.calls("api/sdk_sidevault")}
    assert tokens == {"Bearer R1-L-alice"}


def test_one_cache_entry_for_the_whole_process(platform_server, root, clock):
    one = callwire.APIClient(base_url=platform_server.url)
    two = callwire.APIClient(base_url=platform_server.url)
    one.login("alice", "secret")
    two.login("bob", "hunter2")
    one._get_token(), two._get_token(), one._get_token()
    assert [r["passport"] for r in refreshes(platform_server)] == ["L-alice", "L-bob", "R1-L-alice"]


@pytest.mark.parametrize("code", [403, "200", None])
def test_refused_refresh(platform_server, client, code):
    client._refresh_token = "stale"
    platform_server.on("login", body={"meta": {"code": code, "message": "no"}, "data": {"token": "x"}})
    for _ in range(2):
        with pytest.raises(APIException) as raised:
            client._get_token()
        assert str(raised.value) == "账号认证失败, 请重新登录!"
    assert client._refresh_token == "stale"
    assert len(platform_server.calls("login")) == 2                    # nothing cached: asked again


def test_empty_token_is_a_token(platform_server, root):
    (root / "auth").write_text("")
    client = callwire.APIClient(base_url=platform_server.url)
    assert client._refresh_token == ""
    with pytest.raises(APIException, match="认证失败"):
        client._get_token()
    assert refreshes(platform_server) == [{"passport": "", "action": "refresh"}]


def test_login_as_another_user_drops_the_cached_token(platform_server, client, clock):
    client.login("alice", "secret")
    alice = client._get_token()
    client.login("bob", "hunter2")
    bob = client._get_token()
    assert bob != alice and bob.endswith("L-bob")
    client.logout()
    client.login("alice", "secret")
    assert client._get_token().endswith("L-alice")


@pytest.mark.parametrize("data, message", [
    ("用户名或密码错误", "用户名或密码错误"),
    (None, "bad login"),
    ("", "bad login"),
    ({}, "bad login"),
], ids=["text", "null", "empty-text", "empty-map"])
def test_refused_login(platform_server, root, data, message):
    (root / "auth").write_text("kept")
    client = callwire.APIClient(base_url=platform_server.url)
    platform_server.on("login", body={"meta": {"code": 401, "message": "bad login"}, "data": data})
    with pytest.raises(APIException) as raised:
        client.login("alice", "wrong")
    assert str(raised.value) == message
    assert client._refresh_token == "kept" and (root / "auth").read_text() == "kept"


@pytest.mark.parametrize("notice, written", [
    ("请注意: 服务将于今晚维护", "请注意: 服务将于今晚维护"),
    ("", ""),
    (None, "untouched"),
    ("absent", "untouched"),
], ids=["text", "empty", "null", "absent"])
def test_notice_file(platform_server, client, root, notice, written):
    (root / "notice").write_text("untouched")
    data = {"token": "T"}
    if notice != "absent":
        data["notice"] = notice
    platform_server.on("login", body={"meta": {"code": 200, "message": "ok"}, "data": data})
    client.login("alice", "secret")
    assert (root / "notice").read_text(encoding="utf-8") == written
    (root / "notice").write_text("untouched")
    client._get_token()                                                   # a refresh carries it too
    assert (root / "notice").read_text(encoding="utf-8") == written


def test_logout(platform_server, client, root):
    assert client.logout() is False
    client.login("alice", "secret")
    (root / "notice").write_text("n")
    assert client.logout() is None
    assert not (root / "auth").exists() and (root / "notice").exists()
    assert client._refresh_token is None
    with pytest.raises(APIException, match="未登录"):
        client._get_token()


def test_new_client_starts_from_the_login_token(platform_server, client, clock):
    client.login("alice", "secret")
    client._get_token()
    assert callwire.APIClient(base_url=platform_server.url)._refresh_token == "L-alice"


def test_login_and_refresh_are_bounded_by_a_timeout(platform_server, client, monkeypatch):
    monkeypatch.setattr(callwire, "AUTH_TIMEOUT", 0.15)
    platform_server.on("login", body={"meta": {"code": 200}, "data": {"token": "T"}}, delay=0.6)
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.login("alice", "secret")
    client._refresh_token = "x"
    with pytest.raises(requests.exceptions.ReadTimeout):
        client._get_token()
    assert len(platform_server.calls("login")) == 2                    # neither is repeated


def test_missing_root_directory(platform_server, root, monkeypatch):
    monkeypatch.setattr(setting, "ROOT_PATH", str(root / "missing"))
    client = callwire.APIClient(base_url=platform_server.url)
    with pytest.raises(FileNotFoundError):
        client.login("alice", "secret")
    assert client._refresh_token == "L-alice"


def test_reply_that_is_not_json(platform_server, client):
    platform_server.on("login", body=b"<html>", content_type="text/html")
    with pytest.raises(requests.exceptions.JSONDecodeError):
        client.login("alice", "secret")


def test_secrets_are_not_logged(platform_server, client, engine_logs, clock):
    platform_server.rpc("sidevault", "ok")
    client.login("alice", "secret")
    client.sidevault(sql="x")
    logged = " ".join(str(m) for lg in (engine_logs.system_log, engine_logs.user_log,
                                        engine_logs.user_system_log, engine_logs.user_normal_log)
                      for _, m in lg.records)
    assert "secret" not in logged and "L-alice" not in logged
