"""The stock gateway client: a session to the gateway on this machine and its login."""
import pytest

from orvana.mod.quillon.utils import paths
from orvana.mod.tradeapi.sdk import client as gateway_module
from orvana.mod.tradeapi.sdk import gatestub
from orvana.mod.tradeapi.sdk.gatestub import GatewayClient

pytestmark = pytest.mark.timeout(30)


@pytest.fixture
def local_gateway(gateway, monkeypatch):
    monkeypatch.setattr(GatewayClient, "port", gateway.port)
    monkeypatch.setattr(paths, "USER_ID", "10010")
    return gateway


def test_login_on_this_machine(local_gateway, monkeypatch):
    base_args = []
    original = gateway_module.GatewayClient.__init__
    monkeypatch.setattr(gateway_module.GatewayClient, "__init__",
                        lambda self, *args: (base_args.append(args), original(self, *args))[1])
    client = GatewayClient(None)
    assert client.account_id is None and base_args == [(None, None, None, None)]
    assert (GatewayClient.ip, gatestub.GatewayClient.__mro__[1]) == ("127.0.0.1", gateway_module.GatewayClient)
    assert local_gateway.ops() == ["protocol_comfirm", "protocol_auth", "client_auth", "client_login"]
    assert local_gateway.messages("client_auth")[0]["auth_code"] is None
    assert local_gateway.messages("client_login")[0] == {"op": "client_login", "user_id": "10010",
                                                         "platform": "orvana"}
    assert {begin for begin, _ in local_gateway.calls} == {b"\x01"}     # the session's own default
    assert (client.session.ip, client.session.port) == ("127.0.0.1", local_gateway.port)
    assert client.call_rpc_json("rpc.s", "m", {"a": 1})[1] == {"method_name": "m", "params": {"a": 1}}


def test_keywords_reach_the_session(local_gateway):
    client = GatewayClient(account_id="A1")
    session = client._make_session(begin=b"\x05")
    assert session.begin == b"\x05" and local_gateway.calls[-1][0] == b"\x05"


def test_a_failed_step_stops_the_login(local_gateway):
    local_gateway.fail("protocol_auth", "bad protocol")
    with pytest.raises(gateway_module.GatewayError, match="bad protocol"):
        GatewayClient("A1")
    assert local_gateway.ops() == ["protocol_comfirm", "protocol_auth"]


def test_the_default_address():
    assert (GatewayClient.ip, GatewayClient.port) == ("127.0.0.1", 9999)
