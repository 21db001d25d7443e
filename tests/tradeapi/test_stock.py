"""The stock account: its token, the query envelope, the query failure wrapping and its log
events, the bounded wait for the terminal, and the portfolio, position and fill records."""
import gc
import time

import pandas as pd
import pytest

from account_cases import LOOKUP, queries, query_events, trace_tail
from orvana.mod.tradeapi.api.dealport import TradeAPI
from orvana.mod.tradeapi.api.marginport import Marginport
from orvana.utils.exception import TradeException
from tradeapi_peers import shape

pytestmark = pytest.mark.timeout(30)

T = pd.Timestamp


def reply_rows(terminal, req_type, rows):
    terminal.on(req_type, {"result": {"Array": rows}})


# ---- the account token ----------------------------------------------------------------------------


def test_each_account_class_takes_its_own_entry(rpc):
    reply_rows(rpc, 1201, [{"AvailableValue": 1, "MarketValue": 2, "TotalAssets": 3, "FrozenValue": 4}])
    reply_rows(rpc, 1205, [{"EnableBalance": 1, "FundAsset": 3}])
    stock, credit = TradeAPI("1001"), Marginport("1001")
    assert (stock._trade_type, credit._trade_type) == ("0", "2") and credit._account_token is None
    stock.portfolio, credit.portfolio
    assert [q["params"]["fund_token"] for q in queries(rpc, 1201) + queries(rpc, 1205)] == ["tok-stock", "tok-credit"]
    assert [list(q) for q in queries(rpc, LOOKUP)] == [["ReqType", "params", "id"]] * 2
    assert queries(rpc, LOOKUP)[0]["params"] == {"action": "getOnlineAccount"}


def test_the_token_is_fetched_once_and_on_force(rpc):
    api = TradeAPI("1001")
    assert api._get_account_token() == "tok-stock" and api._get_account_token() == "tok-stock"
    assert len(queries(rpc, LOOKUP)) == 1
    rpc.on(LOOKUP, {"result": {"Accounts": [{"AccountID": "1001", "TradeType": "0", "fund_token": "new"},
                                            {"AccountID": "1001", "TradeType": "0", "fund_token": "second"}]}})
    assert api._get_account_token(force=True) == "new" and api._account_token == "new"
    rpc.on(LOOKUP, {"result": {"Accounts": []}})
    with pytest.raises(TradeException):
        api._get_account_token(True)
    assert api._account_token == "new" and len(queries(rpc, LOOKUP)) == 3


@pytest.mark.parametrize("account, body, text", [
    (1001, {"result": {"Accounts": [{"AccountID": "1001", "TradeType": "0", "fund_token": "t"}]}}, "该账户不存在!"),
    ("1001", {"result": {"Accounts": [{"AccountID": "1001", "TradeType": 0, "fund_token": "t"}]}}, "该账户不存在!"),
    ("1001", {"error": {"message": "终端未登录"}}, "终端未登录"),
    ("1001", {"error": {"message": ""}}, "该账户不存在!"),
    ("1001", {}, "该账户不存在!"),
])
def test_an_account_the_terminal_does_not_list(rpc, account, body, text):
    rpc.on(LOOKUP, lambda request: dict(body, id=request["id"]))
    with pytest.raises(TradeException) as error:
        TradeAPI(account)._get_account_token()
    request_id = queries(rpc, LOOKUP)[-1]["id"]
    assert str(error.value) == "获取账户({})：失败({}).".format(request_id, text)


@pytest.mark.parametrize("accounts, error", [
    ([{"TradeType": "0"}, {"AccountID": "1001", "TradeType": "0", "fund_token": "t"}], KeyError),
    ([{"AccountID": "1001"}], KeyError),
    ([{"AccountID": "1001", "TradeType": "0"}], KeyError),
])
def test_malformed_entries_fail_the_lookup(rpc, accounts, error):
    rpc.on(LOOKUP, {"result": {"Accounts": accounts}})
    with pytest.raises(error):
        TradeAPI("1001")._get_account_token()
    rpc.on(LOOKUP, {"result": ["not", "a", "mapping"]})
    with pytest.raises(AttributeError):
        TradeAPI("1001")._get_account_token()


def test_release(rpc):
    api = TradeAPI("1001")
    api.__del__()
    api.__del__()
    assert not hasattr(api, "_trader_rpc")
    half = TradeAPI.__new__(TradeAPI)
    half.__del__()
    del api, half
    gc.collect()


# ---- the query envelope and the failure wrapping ------------------------------------------------------


def test_envelope_and_success_event(rpc, logs):
    reply_rows(rpc, 1202, [])
    assert TradeAPI("1001").positions == {}
    (request,) = queries(rpc, 1202)
    assert shape(list(request.items())) == shape([
        ("ReqType", 1202), ("method", "stockqrt"), ("params", {"FunID": 500015, "fund_token": "tok-stock"}),
        ("id", request["id"])])
    assert list(request["params"]) == ["FunID", "fund_token"]
    (event,) = logs.system_log.events("positions_success")
    assert event.level == "INFO"
    assert shape(list(event.extra.items())) == shape([("status", "success"), ("ReqType", 1202), ("method", "stockqrt"),
                                                      ("params", {"FunID": 500015})])
    assert logs.system_log.events("positions_fail") == []


@pytest.mark.parametrize("body, message", [
    ({}, "参数输入有误"), ({"result": {}}, "参数输入有误"), ({"result": None}, "参数输入有误"),
    ({"result": 0}, "参数输入有误"), ({"result": {}, "error": {"message": "资金账号未登录"}}, "资金账号未登录"),
    ({"error": {"message": ""}}, "参数输入有误"),
])
def test_a_failed_reply(rpc, logs, body, message):
    rpc.on(1201, body)
    with pytest.raises(TradeException) as error:
        TradeAPI("1001").portfolio
    request_id = queries(rpc, 1201)[-1]["id"]
    assert str(error.value).startswith("账号资金查询失败: ")
    assert trace_tail(error) == "orvana.utils.exception.TradeException: 账号资金查询失败({}): {}".format(
        request_id, message)
    assert logs.system_log.events("portfolio_success") == []
    (event,) = logs.system_log.events("portfolio_fail")
    assert event.level == "ERROR" and list(event.extra) == ["status", "ReqType", "method", "params"]
    assert event.extra["status"] == "fail" and event.extra["params"] == {"FunID": 500016}
    assert isinstance(error.value.__context__, TradeException)


@pytest.mark.parametrize("body", [{"result": {"Array": []}}, {"result": {"x": 1}}, {"result": {"Array": [{}]}}])
def test_a_conversion_failure_logs_both_events(rpc, logs, body):
    rpc.on(1201, body)
    with pytest.raises(TradeException, match="^账号资金查询失败: "):
        TradeAPI("1001").portfolio
    assert query_events(logs.system_log) == ["portfolio_success", "portfolio_fail"]


def test_a_token_failure_is_not_wrapped(rpc, logs):
    with pytest.raises(TradeException, match=r"^获取账户\(\d+\)：失败\(该账户不存在!\)\.$"):
        TradeAPI("9999").get_tradelogs()
    assert query_events(logs.system_log) == [] and queries(rpc, 1203) == []


def test_no_token_or_password_is_logged(rpc, logs):
    reply_rows(rpc, 1203, [])
    api = TradeAPI("1001")
    api.get_tradelogs()
    rpc.on(1204, {})
    with pytest.raises(TradeException):
        api.secondary_orders()
    rpc.on(151553, {"msg": "无权限"})
    with pytest.raises(TradeException):
        api.get_orders("x", "2024-03-01", "2024-03-05")
    assert query_events(logs.system_log) == ["tradelogs_success", "orders_fail", "get_orders_fail"]
    for record in logs.system_log.records + logs.user_log.records:
        assert "tok-stock" not in repr(record)
        assert record.level == "DEBUG" or "fund_token" not in repr(record)


def test_a_lost_connection_is_wrapped(rpc, logs):
    api = TradeAPI("1001")
    api._get_account_token()
    rpc.fault("disconnect")
    with pytest.raises(TradeException) as error:
        api.positions
    assert trace_tail(error) == "RuntimeError: 服务端连接断开。"
    assert query_events(logs.system_log) == ["positions_fail"]


# ---- the bounded wait ------------------------------------------------------------------------------


def test_a_silent_terminal_ends_the_query_with_its_label(rpc, logs):
    api = TradeAPI("1001")
    assert api.timeout == 6
    api._get_account_token()
    api.timeout = 0.2
    rpc.fault("silence")
    started = time.monotonic()
    with pytest.raises(TradeException) as error:
        api.positions
    assert time.monotonic() - started < 5
    request_id = queries(rpc, 1202)[-1]["id"]
    assert str(error.value).startswith("账号持仓查询失败: ")
    assert trace_tail(error) == "TimeoutError: 终端在0.2秒内没有应答请求'{}'".format(request_id)
    assert query_events(logs.system_log) == ["positions_fail"]
    reply_rows(rpc, 1202, [])
    assert api.positions == {}                      # the session goes on; a late reply would be dropped


def test_a_reply_after_the_wait_is_dropped(pivora_client, terminal):
    terminal.on(1, lambda request: time.sleep(0.4) or {"result": {"late": request["id"]}})
    terminal.on(2, lambda request: {"result": {"own": request["id"]}})
    with pytest.raises(TimeoutError):
        pivora_client.call_rpc_json({"ReqType": 1}, timeout=0.1)
    reply = pivora_client.call_rpc_json({"ReqType": 2}, timeout=5)
    assert reply["result"] == {"own": reply["id"]}
    assert pivora_client.call_rpc_json({"ReqType": 2})["result"]["own"]


@pytest.mark.parametrize("call, req_type, text", [
    (lambda api: api._get_account_token(), LOOKUP, "获取账户：失败(终端在0.2秒内没有应答请求'{}')."),
    (lambda api: api.register_push(), 1601, "委托推送注册失败: 终端在0.2秒内没有应答请求'{}'"),
])
def test_unwrapped_requests_are_bounded_too(rpc, call, req_type, text):
    api = TradeAPI("1001")
    if req_type != LOOKUP:
        api._get_account_token()
    api.timeout = 0.2
    rpc.fault("silence")
    with pytest.raises(TradeException) as error:
        call(api)
    assert str(error.value) == text.format(queries(rpc, req_type)[-1]["id"])


# ---- records ---------------------------------------------------------------------------------------------

PORTFOLIO_ROW = {"AvailableValue": "1000.5", "MarketValue": 2000, "TotalAssets": 3000.5, "FrozenValue": 0, "x": 1}


def test_portfolio_record(rpc):
    reply_rows(rpc, 1201, [PORTFOLIO_ROW, {"AvailableValue": 9, "MarketValue": 9, "TotalAssets": 9, "FrozenValue": 9}])
    record = TradeAPI("1001").portfolio
    assert type(record).__name__ == "NameDict" and record.available_cash == "1000.5"
    assert shape(list(record.items())) == shape([
        ("available_cash", "1000.5"), ("market_value", 2000), ("total_value", 3000.5), ("frozen_cash", 0)])


def position(code, price=10.5, cost=10, amount=200, **more):
    row = {"SecurityID": code, "SecurityName": "名称" + code, "ActualAmt": amount, "FrozenQty": 0,
           "AvailableStockBalance": amount, "MarketValue": price * amount, "CostPrice": cost, "MarketPrice": price}
    row.update(more)
    return row


@pytest.mark.parametrize("row, symbol, pnl, profit_rate", [
    (position("600000"), "600000.SH", 100.0, 0.05),
    (position("000001", NetMoney=0), "000001.SZ", 100.0, 0.05),
    (position("430047", NetMoney=12.345678), "430047.BJ", 12.3457, 0.05),
    (position("200001", cost=0), "200001", 2100.0, None),
    (position("300750", price=11, cost=9, amount=3), "300750.SZ", 6, 0.2222),
    (position("688981", amount=0), "688981.SH", 0.0, 0.05),
    (position("159915", NetMoney=None), "159915.SZ", 100.0, 0.05),
])
def test_position_record(rpc, row, symbol, pnl, profit_rate):
    reply_rows(rpc, 1202, [row])
    (key, record), = TradeAPI("1001").positions.items()
    assert key == symbol
    assert shape(list(record.items())) == shape([
        ("symbol", symbol), ("name", row["SecurityName"]), ("amount", row["ActualAmt"]), ("frozen_amount", 0),
        ("available_amount", row["ActualAmt"]), ("market_value", row["MarketValue"]),
        ("cost_basis", row["CostPrice"]), ("last_price", row["MarketPrice"]), ("pnl", pnl),
        ("profit_rate", profit_rate)])
    assert type(record["pnl"]) is type(pnl)


def test_positions_keep_the_first_place_of_a_symbol(rpc):
    reply_rows(rpc, 1202, [position("600000", amount=100), position("000001"), position("600000", amount=300)])
    positions = TradeAPI("1001").positions
    assert type(positions) is dict and list(positions) == ["600000.SH", "000001.SZ"]
    assert positions["600000.SH"].amount == 300


def test_a_result_without_rows(rpc, logs):
    rpc.on(1202, {"result": {"Count": 0}})
    rpc.on(1203, {"result": {"Count": 0}})
    api = TradeAPI("1001")
    assert api.positions == {} and api.get_tradelogs() == []
    assert query_events(logs.system_log) == ["positions_success", "tradelogs_success"]


@pytest.mark.parametrize("broken, error", [
    ({"SecurityName": None}, "KeyError: 'SecurityName'"),
    ({"SecurityID": 600000}, "TypeError"),
    ({"MarketPrice": "10.5"}, "TypeError"),
    ({"NetMoney": "12.3"}, "TypeError"),
])
def test_one_bad_row_fails_the_whole_query(rpc, broken, error):
    bad = position("000001")
    for key, value in broken.items():
        if value is None:
            del bad[key]
        else:
            bad[key] = value
    reply_rows(rpc, 1202, [position("600000"), bad])
    with pytest.raises(TradeException, match="^账号持仓查询失败: ") as caught:
        TradeAPI("1001").positions
    assert trace_tail(caught).startswith(error)


def fill(**more):
    row = {"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "A1", "TradeVolume": 100, "Side": 0,
           "AvgPx": 10.25, "SettleDate": "20240305", "TransactTime": "09:30:01", "Commission": 5}
    row.update(more)
    return {k: v for k, v in row.items() if v is not None}


@pytest.mark.parametrize("row, symbol, side, stamp", [
    (fill(), "600000.SH", "BUY", "2024-03-05 09:30:01"),
    (fill(Side=1, SecurityID="000001"), "000001.SZ", "SALE", "2024-03-05 09:30:01"),
    (fill(Side=2, SecurityID="200001"), "200001", 2, "2024-03-05 09:30:01"),
    (fill(Side="1", SettleDate=None), "600000.SH", "1", "09:30:01"),
    (fill(SettleDate="", TransactTime="2024-03-06 14:00:00"), "600000.SH", "BUY", "2024-03-06 14:00:00"),
    (fill(SettleDate=20240305, TransactTime="10:00:00.250"), "600000.SH", "BUY", "2024-03-05 10:00:00.250"),
])
def test_fill_record(rpc, row, symbol, side, stamp):
    stamp = T(stamp)  # a time of day alone is today, as of when the test runs
    reply_rows(rpc, 1203, [row, fill(OrderID="A2")])
    first, second = TradeAPI("1001").get_tradelogs()
    assert shape(list(first.items())) == shape([
        ("symbol", symbol), ("name", "浦发银行"), ("secondary_order_id", "A1"), ("amount", 100), ("side", side),
        ("trade_price", 10.25), ("datetime", stamp), ("commission", 5)])
    assert first.datetime.unit == stamp.unit and second.secondary_order_id == "A2"


def test_an_unreadable_fill_time_fails_the_query(rpc):
    reply_rows(rpc, 1203, [fill(), fill(TransactTime="25:61:00")])
    with pytest.raises(TradeException, match="^账号成交查询失败: "):
        TradeAPI("1001").get_tradelogs()
