"""The credit account: construction, its request numbers, and its portfolio, position,
fill, order and marginable security records."""
import pandas as pd
import pytest

from account_cases import queries, query_events, trace_tail
from orvana.mod.tradeapi.api.marginport import Marginport
from orvana.utils.exception import TradeException
from tradeapi_peers import shape

pytestmark = pytest.mark.timeout(30)

T = pd.Timestamp


def credit(rpc, req_type, rows):
    rpc.on(req_type, {"result": {"Array": rows}})
    return Marginport("1001")


def test_construction(rpc):
    account = Marginport(account_id="1001")
    assert account._trade_type == "2" and account.timeout == 6 and account._account_token is None
    assert [r["ReqType"] for r in rpc.requests] == [594176]
    with pytest.raises(TypeError):
        Marginport()


@pytest.mark.parametrize("query, req_type, fun_id, event", [
    (lambda a: a.portfolio, 1205, 501001, "portfolio"),
    (lambda a: a.positions, 1206, 501002, "positions"),
    (lambda a: a.get_tradelogs(), 1208, 501004, "tradelogs"),
    (lambda a: a.secondary_orders(), 1204, 500013, "orders"),
    (lambda a: a.get_stocks(), 1435, 501005, "stocks"),
])
def test_requests(rpc, logs, query, req_type, fun_id, event):
    rpc.on(req_type, {"result": {"Array": [{"EnableBalance": 1, "FundAsset": 2}] if req_type == 1205 else []}})
    query(Marginport("1001"))
    (request,) = queries(rpc, req_type)
    assert request["method"] == "stockqrt" and request["params"] == {"FunID": fun_id, "fund_token": "tok-credit"}
    assert query_events(logs.system_log) == [event + "_success"]


@pytest.mark.parametrize("query, label", [
    (lambda a: a.portfolio, "账号资金查询失败"), (lambda a: a.positions, "账号持仓查询失败"),
    (lambda a: a.get_tradelogs(), "账号成交查询失败"), (lambda a: a.secondary_orders(), "账号委托查询失败"),
    (lambda a: a.get_stocks(), "标的查询失败"),
])
def test_failed_replies(rpc, logs, query, label):
    for req_type in (1204, 1205, 1206, 1208, 1435):
        rpc.on(req_type, {"result": {}})
    with pytest.raises(TradeException, match="^{}: ".format(label)) as error:
        query(Marginport("1001"))
    assert trace_tail(error).endswith("{}({}): 参数输入有误".format(label, rpc.requests[-1]["id"]))
    assert [r.level for r in logs.system_log.records if r.level != "DEBUG"] == ["ERROR"]


def test_portfolio_record(rpc):
    full = {"EnableBalance": 100.5, "MarketValue": 200, "FundAsset": 300.5, "FrozenBalance": 1, "FinCompactalance": 2,
            "SloCompactBalance": 3, "TotalDebit": 5, "WT_ZJ_JZC": 295.5, "FinEnableQuota": 1000,
            "AvailableMargin": 800}
    record = credit(rpc, 1205, [full, {"EnableBalance": 0, "FundAsset": 0}]).portfolio
    assert shape(list(record.items())) == shape([
        ("available_cash", 100.5), ("market_value", 200), ("total_value", 300.5), ("frozen_cash", 1),
        ("finance_debt", 2), ("stock_debt", 3), ("total_debt", 5), ("net_assets", 295.5), ("finance_available", 1000),
        ("available_margin", 800)])
    sparse = credit(rpc, 1205, [{"EnableBalance": "9", "FundAsset": 10, "FinCompactBalance": 7}]).portfolio
    assert list(sparse.values()) == ["9", 0, 10, 0, 0, 0, 0, 0, 0, 0] and type(sparse.finance_debt) is int
    rpc.on(1205, {"result": {"Array": [{"EnableBalance": 1}]}})
    with pytest.raises(TradeException) as error:
        Marginport("1001").portfolio
    assert trace_tail(error) == "KeyError: 'FundAsset'"


def position(code, last=10.5, cost=10, amount=200, **more):
    row = {"SecurityID": code, "Symbol": "名称", "ActualAmt": amount, "FrozenAmt": 10, "AvailableAmt": amount - 10,
           "OutMainCntryUIndex": last * amount, "AvgPx": cost, "LastPx": last}
    row.update(more)
    return row


@pytest.mark.parametrize("row, symbol, pnl, rate", [
    (position("600000"), "600000.SH", 100.0, 0.05),
    (position("000001", NetMoney=0), "000001.SZ", 100.0, 0.05),
    (position("430047", NetMoney=12.345678), "430047.BJ", 12.3457, 0.05),
    (position("700001", cost=0), "700001", 2100.0, None),
])
def test_position_record(rpc, row, symbol, pnl, rate):
    (key, record), = credit(rpc, 1206, [row]).positions.items()
    assert key == symbol and list(record.items()) == [
        ("symbol", symbol), ("name", "名称"), ("amount", 200), ("frozen_amount", 10), ("available_amount", 190),
        ("market_value", row["OutMainCntryUIndex"]), ("cost_basis", row["AvgPx"]), ("last_price", row["LastPx"]),
        ("pnl", pnl), ("profit_rate", rate)]


def test_positions_merge_and_fail(rpc):
    rows = [position("600000", amount=100), position("000001"), position("600000", amount=300)]
    positions = credit(rpc, 1206, rows).positions
    assert list(positions) == ["600000.SH", "000001.SZ"] and positions["600000.SH"].amount == 300
    bad = position("000002")
    del bad["Symbol"]
    with pytest.raises(TradeException, match="^账号持仓查询失败: "):
        credit(rpc, 1206, [position("600000"), bad]).positions


def fill(**more):
    row = {"SecurityID": "600000", "Symbol": "浦发银行", "OrderID": "F1", "TradeVolume": 100, "Side": 6,
           "AvgPx": 10.2, "SettleDate": "20240305", "TransactTime": "10:15:00", "Commission": 1}
    row.update(more)
    return {k: v for k, v in row.items() if v is not None}


@pytest.mark.parametrize("row, symbol, side, stamp", [
    (fill(), "600000.SH", "FINANCE_BUY", "2024-03-05 10:15:00"),
    (fill(Side=2, SettleDate="", SecurityID="700001"), "700001", 2, "10:15:00"),
    (fill(Side=8, SettleDate=None), "600000.SH", "SALE_REPAY", "10:15:00"),
])
def test_fill_record(rpc, row, symbol, side, stamp):
    stamp = T(stamp)  # a time of day alone is today, as of when the test runs
    (record,) = credit(rpc, 1208, [row]).get_tradelogs()
    assert shape(list(record.items())) == shape([
        ("symbol", symbol), ("name", "浦发银行"), ("secondary_order_id", "F1"), ("amount", 100), ("side", side),
        ("trade_price", 10.2), ("datetime", stamp)])
    with pytest.raises(TradeException):
        credit(rpc, 1208, [row, fill(TransactTime=None)]).get_tradelogs()


def order(**more):
    row = {"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "O1", "OrderQty": 500, "Side": 7, "Price": 11.0,
           "OrderTypeMsg": "限价", "TradeDate": "20240305", "OrderEntryTime": "09:45:00", "OrderStatusMsg": "已成",
           "TradeVolume": 500, "AvgPx": 10.98}
    row.update(more)
    return {k: v for k, v in row.items() if v is not None}


@pytest.mark.parametrize("row, kind, stamp, status", [
    (order(), "限价", "2024-03-05 09:45:00", "已成"),
    (order(OrderTypeMsg=None, OrderStatusMsg=None, TradeDate=None), None, "09:45:00", None),
])
def test_order_record(rpc, row, kind, stamp, status):
    stamp = T(stamp)  # a time of day alone is today, as of when the test runs
    (record,) = credit(rpc, 1204, [row]).secondary_orders()
    assert shape(list(record.items())) == shape([
        ("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "O1"), ("amount", 500),
        ("side", "STOCK_SALE"), ("price", 11.0), ("price_type", kind), ("datetime", stamp), ("status", status),
        ("trade_amount", 500), ("trade_price", 10.98)])


@pytest.mark.parametrize("missing", ["Price", "OrderEntryTime"])
def test_an_order_row_without_a_required_key(rpc, missing):
    with pytest.raises(TradeException, match="^账号委托查询失败: ") as error:
        credit(rpc, 1204, [order(**{missing: None})]).secondary_orders()
    assert trace_tail(error) == "KeyError: '{}'".format(missing)


def test_marginable_securities(rpc):
    rows = [{"SecurityID": "600000", "Symbol": "浦发银行", "MarketName": "沪A"},
            {"SecurityID": "700001", "Symbol": "其他", "MarketName": "深A"}]
    records = credit(rpc, 1435, rows).get_stocks()
    assert [list(r.items()) for r in records] == [
        [("symbol", "600000.SH"), ("name", "浦发银行"), ("market", "沪A")],
        [("symbol", "700001"), ("name", "其他"), ("market", "深A")]]
    rpc.on(1435, {"result": {"Count": 0}})
    assert Marginport("1001").get_stocks() == []
