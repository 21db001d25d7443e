"""The account APIs' code tables, the modules' public names and the terminal client holder."""
import enum
import socket

import pytest

from orvana.mod.tradeapi.api import dealport, marginport, pitport
from orvana.mod.tradeapi.api.dealport import MARKET, PRICETYPE, SIDE, SideMixin, TradeAPI
from orvana.mod.tradeapi.api.marginport import Marginport
from orvana.mod.tradeapi.api.pitport import Pitport

pytestmark = pytest.mark.timeout(30)


@pytest.mark.parametrize("table, code, name", [
    (SIDE, 0, "BUY"), (SIDE, 1, "SALE"), (SIDE, 1.0, "SALE"), (SIDE, 6, "FINANCE_BUY"), (SIDE, 16, "IPO"),
    (SIDE, 2, 2), (SIDE, "1", "1"), (SIDE, None, None), (SIDE, [1], [1]),
    (pitport.SIDE, 1, "BUY"), (pitport.SIDE, 2, "SALE"), (pitport.SIDE, 5, "REDEEM"), (pitport.SIDE, 3, 3),
    (pitport.SIDE, "2", "2"),
])
def test_side_revert(table, code, name):
    assert table.revert(code) == name
    if name == code:
        assert type(table.revert(code)) is type(code)


def test_side_tables():
    assert SIDE.__bases__ == (SideMixin, enum.Enum) and pitport.SIDE.__bases__ == (SideMixin, enum.Enum)
    assert [(m.name, m.value) for m in SIDE] == [
        ("BUY", 0), ("SALE", 1), ("PURCHASE", 4), ("REDEEM", 5), ("FINANCE_BUY", 6), ("STOCK_SALE", 7),
        ("SALE_REPAY", 8), ("BUY_REPAY", 9), ("DIRECT_REPAY", 10), ("STOCK_REPAY", 11), ("STOCK_REPAY_TRANSFER", 14),
        ("STOCK_LEFT_TRANSFER", 15), ("IPO", 16)]
    assert [(m.name, m.value) for m in pitport.SIDE] == [("BUY", 1), ("SALE", 2), ("PURCHASE", 4), ("REDEEM", 5)]
    assert TradeAPI.SIDE is SIDE and Pitport.SIDE is pitport.SIDE and Marginport.SIDE is SIDE


@pytest.mark.parametrize("symbol, stock, credit", [
    ("600000.SH", 2, 82), ("000001.SZ", 1, 81), ("430047.BJ", 3, None), ("110011.OF", 1, 81), ("510050.OF", 2, 82),
    ("210001.OF", None, None), ("1.OF", None, None), ("600000.sh", None, None), ("600000", None, None),
    (".SH", None, None),
])
def test_market_convert(symbol, stock, credit):
    assert MARKET.convert(symbol) == stock and TradeAPI.MARKET.convert(symbol) == stock
    assert marginport.MARKET.convert(symbol) == credit and Marginport.MARKET.convert(symbol) == credit


@pytest.mark.parametrize("code, suffix", [
    ("000001", "SZ"), ("300750", "SZ"), ("159915", "SZ"), ("600000", "SH"), ("688981", "SH"), ("510050", "SH"),
    ("430047", "BJ"), ("830799", "BJ"), ("920001", "BJ"), ("200001", None), ("00", None), ("600000.SH", None),
    ("700001", None), ("60000a", None),
])
def test_market_revert(code, suffix):
    assert MARKET.revert(code) == suffix and marginport.MARKET.revert(code) == suffix


def test_market_tables_read_through_the_class():
    assert marginport.MARKET.__bases__ == (MARKET,) and "re_revert" not in vars(marginport.MARKET)
    assert list(marginport.MARKET.re_convert.values()) == [81, 82, 81, 82]

    class Local(MARKET):
        re_revert = {r"^(7)\d+$": "XX"}
    assert Local.revert("700001") == "XX" and Local.revert("600000") is None and Local.convert("600000.SH") == 2
    with pytest.raises(TypeError):
        MARKET.revert(600000)


@pytest.mark.parametrize("code, label", [(0, "限价单"), (3, "市价单"), (1, None), ("0", None), (0.0, "限价单")])
def test_price_type_revert(code, label):
    assert PRICETYPE.revert(code) == label and TradeAPI.PRICETYPE.revert(code) == label


def test_public_names():
    assert dealport.__all__ == ["TradeAPI"] and marginport.__all__ == ["Marginport"]
    assert pitport.__all__ == ["Pitport"]
    from orvana.mod.tradeapi.sdk.utils import NameDict
    from orvana.utils.exception import TradeException
    from orvana.utils.logger import system_log
    assert (dealport.NameDict, dealport.TradeException, dealport.system_log) == (NameDict, TradeException, system_log)
    for name in ("TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"):
        assert getattr(marginport, name) is getattr(dealport, name)
    assert pitport.TradeAPI is TradeAPI and pitport.SideMixin is SideMixin
    assert Marginport.__bases__ == (TradeAPI,) and Pitport.__bases__ == (TradeAPI,)
    assert [k for k in vars(TradeAPI) if not k.startswith("__") or k in ("__init__", "__del__")] == [
        "SIDE", "MARKET", "PRICETYPE", "__init__", "_get_account_token", "__del__", "portfolio", "positions",
        "get_tradelogs", "secondary_orders", "_trans_inst", "get_orders", "_trans_order", "register_push"]
    assert isinstance(vars(TradeAPI)["portfolio"], property) and isinstance(vars(Pitport)["positions"], property)


# ---- the terminal client holder --------------------------------------------------------------------


def test_one_client_per_process(rpc):
    first, second = TradeAPI("1001"), TradeAPI("1002")
    assert first._trader_rpc is second._trader_rpc is dealport.TraderRPC() is dealport.TraderRPC._instance
    assert type(first._trader_rpc).__name__ == "PivoraClient"
    assert [r["ReqType"] for r in rpc.requests] == [594176]         # one handshake, no account query
    assert Marginport("1001")._trader_rpc is first._trader_rpc
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        dealport.TraderRPC(1)


def test_a_failed_first_client_keeps_nothing(rpc, monkeypatch):
    from orvana.mod.tradeapi.sdk.tethercall import PivoraClient
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    monkeypatch.setattr(dealport, "PivoraClient", lambda: PivoraClient(port=port))
    with pytest.raises(ConnectionRefusedError):
        TradeAPI("1001")
    assert dealport.TraderRPC._instance is None
    monkeypatch.setattr(dealport, "PivoraClient", lambda: PivoraClient(port=rpc.port))
    assert TradeAPI("1001")._trader_rpc is dealport.TraderRPC._instance


def test_a_refused_handshake_is_raised(rpc):
    rpc.permission = False
    with pytest.raises(AssertionError, match="^认证失败，请确认客户端是否开启$"):
        Marginport("1001")
    assert dealport.TraderRPC._instance is None
