"""The futures gateway client: broker list, sites, the client description, the login
through the platform's authorisation code, the RPC envelope and the reply conversion."""
import base64
import difflib
import json
import pickle
import random
import types

import pytest
import requests
from Crypto.Cipher import DES

from orvana.mod.tradeapi.sdk import client as gateway_module
from orvana.mod.tradeapi.sdk import gatelink
from orvana.mod.tradeapi.sdk.gatelink import GatewayClient
from tradeapi_peers import FUTURES_BROKER

pytestmark = pytest.mark.timeout(30)


@pytest.fixture
def directory(broker_directory, monkeypatch):
    """The broker list and site service with the class pointed at them and its table empty."""
    monkeypatch.setattr(GatewayClient, "qs_info_url", broker_directory.info_url)
    monkeypatch.setattr(GatewayClient, "qs_site_url", broker_directory.site_url)
    monkeypatch.setattr(GatewayClient, "_qs_info", {})
    return broker_directory


def info_requests(directory):
    return [r for r in directory.requests if r[0] == directory.INFO_PATH]


# ---- the broker list --------------------------------------------------------------------------


def test_broker_list_is_fetched_once(directory):
    directory.brokers({"qsname": "甲期货", "qsid": "1", "wtid": "w1", "extra": "e"},
                      {"qsname": "乙期货", "qsid": "2", "wtid": "w2"}, {"qsname": "甲期货", "qsid": "3", "wtid": "w3"})
    table = GatewayClient.get_qs_info()
    assert table == {"甲期货": {"qsname": "甲期货", "qsid": "3", "wtid": "w3"},
                     "乙期货": {"qsname": "乙期货", "qsid": "2", "wtid": "w2"}}
    assert GatewayClient.get_qs_info() is table and GatewayClient._qs_info is table
    assert len(info_requests(directory)) == 1


def test_every_attribute_is_kept_in_document_order(directory):
    directory.xml = ('<list a="1"><x qsid="9" qsname="丙" wtid="w" zz="last">text<inner qsname="no"/></x></list>'
                     .encode("utf-8"))
    assert GatewayClient.get_qs_info() == {"丙": {"qsid": "9", "qsname": "丙", "wtid": "w", "zz": "last"}}
    assert list(GatewayClient.get_qs_info()["丙"]) == ["qsid", "qsname", "wtid", "zz"]


def test_entries_without_a_name_are_skipped(directory):
    directory.brokers({"qsid": "0", "wtid": "w0"}, FUTURES_BROKER)
    directory.site("7090", {"ip": "127.0.0.1", "port": 1})
    assert list(GatewayClient.get_qs_info()) == ["示例期货"]
    assert GatewayClient.select_site_auto("示例期货")[0] == FUTURES_BROKER


def test_an_empty_list_is_fetched_again(directory):
    assert GatewayClient.get_qs_info() == {}
    with pytest.raises(ValueError, match="^未匹配到支持的券商: 示例期货$"):
        GatewayClient.select_site_auto("示例期货")
    assert len(info_requests(directory)) == 2


@pytest.mark.parametrize("setup, error", [
    (lambda d: d.status.update({d.INFO_PATH: 500}), requests.HTTPError),
    (lambda d: setattr(d, "xml", b"<unclosed>"), Exception),
    (lambda d: setattr(d, "xml", b"<a q='\xff'/>"), UnicodeDecodeError),
])
def test_a_failed_fetch_stores_nothing(directory, setup, error):
    setup(directory)
    with pytest.raises(error):
        GatewayClient.get_qs_info()
    assert GatewayClient._qs_info == {}


def test_services_are_asked_with_a_time_out(directory, monkeypatch):
    monkeypatch.setattr(GatewayClient, "request_timeout", 0.2)
    directory.delay = 1.0
    with pytest.raises(requests.exceptions.Timeout):
        GatewayClient.get_qs_info()
    with pytest.raises(requests.exceptions.Timeout):
        GatewayClient.get_qs_site("7090")


# ---- sites ----------------------------------------------------------------------------------------


def test_sites_of_every_list_in_order(directory):
    directory.site("7090", code=0, data=[{"a": [{"ip": "1"}, {"ip": "2"}], "b": "text", "c": [{"ip": "3"}]},
                                         {"d": [{"ip": "never"}]}])
    assert GatewayClient.get_qs_site("7090") == [{"ip": "1"}, {"ip": "2"}, {"ip": "3"}]
    assert GatewayClient.get_qs_site(qsid="7090") == [{"ip": "1"}, {"ip": "2"}, {"ip": "3"}]


@pytest.mark.parametrize("template", [False, True], ids=["plain address", "address with a placeholder"])
def test_the_broker_id_travels_as_a_query_parameter(directory, monkeypatch, template):
    if template:                                            # the deployment's form: "...?qsidList={}"
        monkeypatch.setattr(GatewayClient, "qs_site_url", directory.site_url + "?qsidList={}")
    for qsid in ("7090&qsidList=1", "期货 7/#?%"):
        directory.site(qsid, {"ip": "x"})
        assert GatewayClient.get_qs_site(qsid) == [{"ip": "x"}]
        assert directory.requests[-1] == (directory.SITE_PATH, {"qsidList": [qsid]})


@pytest.mark.parametrize("reply", [{"code": 0, "data": []}, {"code": 1, "data": [{"a": [{"ip": "1"}]}]},
                                   {"code": 0, "data": None}, {"code": "0", "data": [{"a": []}]}])
def test_no_site(directory, reply):
    directory.site("7090", **reply)
    with pytest.raises(ValueError, match="^该券商无可用站点!$"):
        GatewayClient.get_qs_site("7090")


def test_a_site_service_error_status_is_raised(directory):
    directory.status[directory.SITE_PATH] = 503
    with pytest.raises(requests.HTTPError):
        GatewayClient.get_qs_site("7090")


# ---- choosing a broker and a site -----------------------------------------------------------------

BROKERS = [{"qsname": "华泰期货", "qsid": "101", "wtid": "w"}, {"qsname": "中信期货", "qsid": "102", "wtid": "w"},
           {"qsname": "国泰君安期货", "qsid": "103", "wtid": "w"}, {"qsname": "ab", "qsid": "201", "wtid": "w"},
           {"qsname": "ac", "qsid": "202", "wtid": "w"}]


@pytest.fixture
def brokers(directory):
    directory.brokers(*BROKERS)
    for entry in BROKERS:
        directory.site(entry["qsid"], {"ip": "10.0.0.%s" % entry["qsid"], "port": "4170%s" % entry["qsid"][-1]})
    return directory


@pytest.mark.parametrize("text, qsid", [
    ("中信期货", "102"),          # the exact name
    ("103", "103"),              # the exact id
    ("国泰君安期", "103"),         # a close name (ratio 0.91)
    ("a", "202"),                # equal scores: the greatest name wins
])
def test_broker_choice(brokers, text, qsid):
    entry, site = GatewayClient.select_site_auto(text)
    assert entry is GatewayClient._qs_info[entry["qsname"]] and entry["qsid"] == qsid
    assert site == {"ip": "10.0.0." + qsid, "port": int("4170" + qsid[-1])}
    assert list(site) == ["ip", "port"]


@pytest.mark.parametrize("text", ["平安期货有限公司", "泰", "zhongxin", "1"])
def test_a_weak_match_is_refused(brokers, text):
    best = max(difflib.SequenceMatcher(None, name, text).ratio() for name in GatewayClient.get_qs_info())
    assert best < 0.6
    with pytest.raises(ValueError, match="^未匹配到支持的券商: %s$" % text):
        GatewayClient.select_site_auto(text)


def test_a_site_is_chosen_at_random(directory, monkeypatch):
    directory.brokers(FUTURES_BROKER)
    directory.site("7090", {"ip": "a", "port": 1}, {"ip": "b", "port": 2.7}, {"ip": "c", "port": "3"})
    monkeypatch.setattr(gatelink, "random", random.Random(4))
    chosen = {GatewayClient.select_site_auto("示例期货")[1]["ip"] for _ in range(30)}
    assert chosen == {"a", "b", "c"}
    monkeypatch.setattr(gatelink, "random", types.SimpleNamespace(choice=lambda sites: sites[1]))
    assert GatewayClient.select_site_auto("示例期货")[1] == {"ip": "b", "port": 2}


def test_no_site_entries_at_all(directory):
    directory.brokers(FUTURES_BROKER)
    directory.site("7090", code=0, data=[{"tcp": []}])
    with pytest.raises(IndexError):
        GatewayClient.select_site_auto("示例期货")


# ---- the client description -----------------------------------------------------------------------


def test_client_description(monkeypatch):
    from orvana.mod.tradeapi.ctp import datacollect
    monkeypatch.setattr(datacollect, "get_system_info", lambda: b"collected")
    monkeypatch.setattr(gatelink.uuid, "getnode", lambda: 0x001a2b3c4d5e)
    monkeypatch.setattr(gatelink.platform, "platform", lambda: "Linux-6-x86_64")
    info = GatewayClient.get_system_info()
    assert list(info) == ["collect_info", "client_info"]
    assert info == {"collect_info": "Y29sbGVjdGVk", "client_info": "mac=00:1a:2b:3c:4d:5e|osv=Linux-6-x86_64|clientver=0.1.0"}
    assert GatewayClient.get_system_info() is not info


# ---- the login ---------------------------------------------------------------------------------------


def sealed(password, key="Qv5%mZ2k"):
    pad = 8 - len(password.encode()) % 8
    return base64.b64encode(DES.new(key.encode(), DES.MODE_ECB).encrypt(password.encode() + bytes([pad]) * pad)).decode()


def test_login(futures_env, sdk_logs, monkeypatch):
    base_args = []
    original = gateway_module.GatewayClient.__init__
    monkeypatch.setattr(gateway_module.GatewayClient, "__init__",
                        lambda self, *args: (base_args.append(args), original(self, *args))[1])
    client = GatewayClient("示例期货", "8001", "密码pw")
    gateway = futures_env.gateway

    assert (client.broker_id, client.account_id) == ("示例期货", "8001")
    assert client.password == sealed("密码pw") and base_args == [(None, None, None, client.password)]
    assert client.qsinfo == FUTURES_BROKER and client.site == {"ip": "127.0.0.1", "port": gateway.port}
    assert (client._investor_key, client._channel_key, client._service_type) == (1234567, "12345", 2 ** 23)
    assert client.session is not None

    assert gateway.ops() == ["protocol_comfirm", "protocol_auth", "client_auth", "client_login", "request"]
    assert {begin for begin, _ in gateway.calls} == {b"\x0f"}
    assert base64.b64decode(gateway.messages("client_auth")[0]["auth_code"]) == futures_env.auth_code
    assert gateway.messages("client_login")[0] == {"op": "client_login", "user_id": "10086", "platform": "orvana"}
    (login,) = gateway.messages("request")
    assert login["meta"] == {"service_name": "rpc.account", "method_name": "login"}
    assert list(login["args"]) == ["client_id", "qsid", "wtid", "login"]
    assert login["args"]["client_id"] == "10086" and login["args"]["qsid"] == "7090" and login["args"]["wtid"] == "7090-1"
    assert login["args"]["login"] == {"investor_id": "8001", "trade_password": sealed("密码pw"),
                                      "collect_info": base64.b64encode(b"host=test").decode(),
                                      "client_info": client.system_info["client_info"], "is_auto_confirm": True}
    assert list(login["args"]["login"]) == ["investor_id", "trade_password", "collect_info", "client_info",
                                            "is_auto_confirm"]

    (request,) = futures_env.platform.calls("api/sdk_trade_api")
    assert request.decoded == {"atype": "futures"}
    assert [r.message for r in sdk_logs.user_log.records] == ["券商[示例期货]匹配为[示例期货](qsid=7090)",
                                                              "登录券商[示例期货]账号[8001]成功"]


def test_the_password_key_is_a_setting(futures_env, monkeypatch):
    monkeypatch.setattr(GatewayClient, "password_des_key", "k3y-4567")
    assert GatewayClient("示例期货", "8001", "pw").password == sealed("pw", "k3y-4567")
    monkeypatch.setattr(GatewayClient, "password_des_key", "short")
    with pytest.raises(ValueError):
        GatewayClient("示例期货", "8001", "pw")


def test_credentials_stay_out_of_logs_reprs_and_pickles(futures_env, sdk_logs):
    client = GatewayClient("示例期货", "8001", "secret-pw")
    for text in [repr(client), str(client)] + [repr(r) for r in sdk_logs.user_log.records + sdk_logs.system_log.records]:
        assert "secret-pw" not in text and client.password not in text
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(client)


@pytest.mark.parametrize("investor_key, channel_key, service_type", [
    (10500, "105", 32), (1200, "12", 4), (999, "9", 1), (5, "0", 1), (0, "0", 1), (-150, "-2", 4),
])
def test_keys_from_the_investor_key(futures_env, investor_key, channel_key, service_type):
    futures_env.gateway.investor_key = investor_key
    client = GatewayClient("示例期货", "8001", "pw")
    assert (client._investor_key, client._channel_key, client._service_type) == (investor_key, channel_key,
                                                                                 service_type)


def test_a_refused_login(futures_env, sdk_logs):
    futures_env.gateway.login(error_code=3, error_text="资金账号或密码错误")
    with pytest.raises(ValueError, match="^登录失败: 资金账号或密码错误$"):
        GatewayClient("示例期货", "8001", "pw")
    assert [r.message for r in sdk_logs.user_log.records] == ["券商[示例期货]匹配为[示例期货](qsid=7090)"]


@pytest.mark.parametrize("script, error", [
    (lambda g: g.login(error_code=3, error_text="no"), ValueError),
    (lambda g: g.login(other={}), KeyError),
    (lambda g: g.login(login={"investor_key": "12345"}), TypeError),
    (lambda g: g.fail("protocol_auth"), gateway_module.GatewayError),
])
def test_a_failed_login_leaves_the_state_as_it_was(futures_env, script, error):
    client = GatewayClient("示例期货", "8001", "pw")
    before = (client.qsinfo, client.site, client._investor_key, client._channel_key, client._service_type)
    futures_env.platform.futures_auth(futures_env.user_id, futures_env.auth_code)
    futures_env.gateway.investor_key = 99999
    script(futures_env.gateway)
    with pytest.raises(error):
        client._make_session()
    assert (client.qsinfo, client.site, client._investor_key, client._channel_key, client._service_type) == before


def test_a_second_begin_is_refused_before_any_session(futures_env):
    client = GatewayClient("示例期货", "8001", "pw")
    connections = len(futures_env.gateway.connections)
    futures_env.platform.futures_auth(futures_env.user_id, futures_env.auth_code)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'begin'"):
        client._make_session(begin=b"\x01")
    assert len(futures_env.gateway.connections) == connections


def test_an_empty_authorisation_code_reaches_the_gateway(futures_env):
    futures_env.platform.reset()
    info = json.dumps({"auth_code": ""}).encode("utf-8")
    futures_env.platform.rpc("trade_api", {"data": base64.b16encode(info).decode("ascii"), "exp": "x"})
    GatewayClient("示例期货", "8001", "pw")
    assert futures_env.gateway.messages("client_auth")[0]["auth_code"] == ""


def test_a_platform_failure_stops_the_login(futures_env):
    futures_env.platform.reset()
    futures_env.platform.on("api/sdk_trade_api", status=500, body="维护中".encode())
    from orvana.utils.exception import APIException
    with pytest.raises(APIException, match="维护中"):
        GatewayClient("示例期货", "8001", "pw")
    assert futures_env.gateway.calls == []


# ---- the RPC envelope and replies --------------------------------------------------------------------


@pytest.fixture
def logged_in(futures_env):
    return GatewayClient("示例期货", "8001", "pw")


def test_call_rpc_envelope(logged_in, futures_env):
    meta, data = logged_in.call_rpc("query_asset")
    assert data == {"method_name": "query_asset", "params": {"investor_key": 1234567}}
    (message,) = futures_env.gateway.messages("rpc")
    assert message["service_name"] == "rpc.trader.futures" and message["stream"] is False
    assert message["keys"] == {"channel_key": "12345", "service_type": 2 ** 23}

    args = {"investor_key": 5, "x": 1}
    meta, data = logged_in.call_rpc("insert_order", args, False, "rpc.other")
    assert list(data["params"].items()) == [("investor_key", 5), ("x", 1)] and args == {"investor_key": 5, "x": 1}
    assert futures_env.gateway.messages("rpc")[-1]["service_name"] == "rpc.other"

    rows = logged_in.call_rpc(method_name="query_trade", stream=True)
    assert [logged_in.make_return(*row)["success"] for row in rows] == [True]
    with pytest.raises(TypeError):
        logged_in.call_rpc("query_asset", None)


def test_make_return(logged_in):
    result = object()
    meta = gateway_module.ReplyMeta(0, "成交".encode())
    assert logged_in.make_return(meta, result) == {"success": True, "msg": "成交", "result": result}
    assert logged_in.make_return(meta=gateway_module.ReplyMeta(3, b""), result=result)["success"] is False
    assert logged_in.make_return(meta, result)["result"] is result
    with pytest.raises(UnicodeDecodeError):
        logged_in.make_return(gateway_module.ReplyMeta(0, b"\xff"), None)
