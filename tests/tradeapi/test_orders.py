"""Stock orders: the order list with its rate limit, the instruction query, the order
records of the three forms, and the order pushes."""
import queue

import pandas as pd
import pytest

from account_cases import queries, query_events, trace_tail
from orvana.mod.quillon.utils.ratelimit import RateLimitException
from orvana.mod.tradeapi.api.dealport import TradeAPI, rate_limit
from orvana.mod.tradeapi.api.marginport import Marginport
from orvana.utils.exception import TradeException
from tradeapi_peers import shape

pytestmark = pytest.mark.timeout(30)

T = pd.Timestamp
LIMIT = "^该查询函数使用最小间隔为3秒，请稍后重试。$"


def listed(**more):
    row = {"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "B7", "OrderQty": 300, "Side": 1,
           "OrderPrice": 10.5, "OrderTypeMsg": "限价", "OrderType": 0, "OrderDate": "20240305",
           "OrderTime": "09:31:00", "OrderEntryTime": "09:31:02", "OrderStatusMsg": "已报", "TradeVolume": 100,
           "AvgPx": 10.49}
    row.update(more)
    return {k: v for k, v in row.items() if v is not None}


def instruction(**more):
    row = {"security": "000001", "instructionid": 42, "orderid": "B9", "qty": 500, "side": 0, "price": 12.3,
           "pricetype": 0, "date": "2024-03-05", "time": "10:00:00", "statusmsg": "部成", "qtycancel": 0,
           "qtytrade": 200, "avgpx": 12.29, "msg": "ok", "fund_token": "tok-stock"}
    row.update(more)
    return {k: v for k, v in row.items() if v is not None}


# ---- the order list --------------------------------------------------------------------------------------


@pytest.mark.parametrize("row, stamp, status", [
    (listed(), "2024-03-05 09:31:00", "已报"),
    (listed(OrderDate=None, OrderStatusMsg=None), "09:31:00", None),
])
def test_order_list_record(rpc, row, stamp, status):
    stamp = T(stamp)  # a time of day alone is today, as of when the test runs
    rpc.on(1204, {"result": {"Array": [row]}})
    (record,) = TradeAPI("1001").secondary_orders()
    assert shape(list(record.items())) == shape([
        ("symbol", "600000.SH"), ("name", "浦发银行"), ("secondary_order_id", "B7"), ("amount", 300), ("side", "SALE"),
        ("price", 10.5), ("price_type", "限价"), ("datetime", stamp), ("status", status), ("trade_amount", 100),
        ("trade_price", 10.49)])
    assert queries(rpc, 1204)[0]["params"] == {"FunID": 500013, "fund_token": "tok-stock"}


def test_order_list_failures(rpc, logs, limiter_clock):
    rpc.on(1204, {"result": {"Array": [listed(OrderTypeMsg=None)]}})
    with pytest.raises(TradeException, match="^账号委托查询失败: ") as error:
        TradeAPI("1001").secondary_orders()
    assert trace_tail(error) == "KeyError: 'OrderTypeMsg'"
    assert query_events(logs.system_log) == ["orders_success", "orders_fail"]
    limiter_clock.advance(3)
    rpc.on(1204, {"result": {"Count": 0}})
    assert TradeAPI("1001").secondary_orders() == []


# ---- the rate limit ---------------------------------------------------------------------------------------


def test_one_order_list_query_per_three_seconds_for_all_objects(rpc, logs, limiter_clock):
    rpc.on(1204, {"result": {"Array": []}})
    first, second = TradeAPI("1001"), TradeAPI("1002")
    assert first.secondary_orders() == []
    with pytest.raises(RateLimitException, match=LIMIT):
        second.secondary_orders()
    with pytest.raises(RateLimitException, match=LIMIT):
        first.secondary_orders()
    assert len(queries(rpc, 1204)) == 1 and query_events(logs.system_log) == ["orders_success"]
    limiter_clock.advance(2.9)
    with pytest.raises(RateLimitException):
        first.secondary_orders()
    limiter_clock.advance(0.2)
    assert first.secondary_orders() == [] and len(queries(rpc, 1204)) == 2


def test_stock_and_credit_order_lists_have_their_own_limits(rpc, limiter_clock):
    rpc.on(1204, {"result": {"Array": []}})
    stock, credit = TradeAPI("1001"), Marginport("1001")
    assert stock.secondary_orders() == [] and credit.secondary_orders() == []
    with pytest.raises(RateLimitException):
        Marginport("1001").secondary_orders()
    assert [q["params"]["fund_token"] for q in queries(rpc, 1204)] == ["tok-stock", "tok-credit"]


def test_limit_options(rpc, limiter_clock):
    rpc.on(1204, {"result": {"Array": [listed()]}})
    api = TradeAPI("1001")
    api.secondary_orders()
    (record,) = api.secondary_orders(sleep_on_limit=True)
    assert record.secondary_order_id == "B7" and limiter_clock.sleeps == [pytest.approx(3)]
    assert api.secondary_orders(raise_on_limit=False) is None
    with pytest.raises(RateLimitException):
        api.secondary_orders()
    with pytest.raises(RateLimitException):
        api.secondary_orders(raise_on_limit=True, sleep_on_limit=False)
    limiter_clock.advance(3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        api.secondary_orders(other=1)
    assert len(queries(rpc, 1204)) == 2


def test_the_decorator():
    calls = []

    class Account(object):
        @rate_limit(2, 10)
        def query(self, value):
            """The query."""
            calls.append(value)
            return value * 2

    assert Account.query.__name__ == "query" and Account.query.__doc__ == "The query."
    account = Account()
    assert account.query(1) == 2 and Account().query(value=2) == 4
    with pytest.raises(RateLimitException, match="^too many calls$"):
        account.query(3)
    assert calls == [1, 2]
    with pytest.raises(TypeError):
        rate_limit(1, 3, None, 4)


# ---- the instruction query --------------------------------------------------------------------------------


@pytest.mark.parametrize("args, sent", [
    ((), {"instructionid": None}),
    ((42,), {"instructionid": 42}),
    ((None, "2024-03-01", "2024-03-05"),
     {"instructionid": None, "startdate": "2024-03-01 00:00:00", "enddate": "2024-03-05 00:00:00"}),
    ((7, T("2024-03-01 09:30:05"), pd.Timestamp("2024-03-02").date()),
     {"instructionid": 7, "startdate": "2024-03-01 09:30:05", "enddate": "2024-03-02 00:00:00"}),
    ((None, "2024-03-01", None), {"instructionid": None}),
    ((None, "", "2024-03-05"), {"instructionid": None}),
])
def test_instruction_query_request(rpc, logs, args, sent):
    rpc.on(151553, {"result": {"orders": []}})
    assert TradeAPI("1001").get_orders(*args) == []
    (request,) = queries(rpc, 151553)
    params = {"action": "query", "instructionid": sent["instructionid"], "fund_token": "tok-stock", "type": 1}
    params.update(sent)
    assert request["method"] == "new_instmanage" and list(request["params"].items()) == list(params.items())
    (event,) = logs.system_log.events("get_orders_success")
    assert "fund_token" not in event.extra["params"] and event.extra["params"]["type"] == 1


@pytest.mark.parametrize("code, label", [(0, "限价单"), (3, "市价单"), (1, None)])
def test_instruction_record(rpc, code, label):
    rows = [instruction(pricetype=code), instruction(fund_token="another"), instruction(orderid="B10")]
    rpc.on(151553, {"result": {"orders": rows}})
    first, second = TradeAPI("1001").get_orders()
    assert shape(list(first.items())) == shape([
        ("symbol", "000001.SZ"), ("order_id", 42), ("secondary_order_id", "B9"), ("amount", 500), ("side", "BUY"),
        ("price", 12.3), ("price_type", label), ("datetime", T("2024-03-05 10:00:00")), ("status", "部成"),
        ("cancel_amount", 0), ("trade_amount", 200), ("trade_price", 12.29), ("message", "ok")])
    assert second.secondary_order_id == "B10"
    assert TradeAPI("1001")._trans_inst(instruction(statusmsg=None, msg=None))["message"] is None


@pytest.mark.parametrize("body, inner", [
    ({"msg": "没有权限"}, "委托查询失败: 没有权限"),
    ({"result": {}, "error": {"message": "not read"}}, "委托查询失败: 参数输入有误"),
])
def test_instruction_query_failures(rpc, logs, body, inner):
    rpc.on(151553, body)
    with pytest.raises(TradeException, match="^委托查询失败: ") as error:
        TradeAPI("1001").get_orders()
    assert trace_tail(error) == "orvana.utils.exception.TradeException: " + inner
    assert query_events(logs.system_log) == ["get_orders_fail"]


def test_instruction_rows_of_other_accounts_and_bad_times(rpc, logs):
    rpc.on(151553, {"result": {"orders": [instruction(fund_token="x"), {"security": "000001"}]}})
    with pytest.raises(TradeException, match="^委托查询失败: "):
        TradeAPI("1001").get_orders()
    with pytest.raises(ValueError):
        TradeAPI("1001").get_orders(None, "not a time", "2024-03-05")
    assert query_events(logs.system_log) == ["get_orders_success", "get_orders_fail"]


# ---- pushes ------------------------------------------------------------------------------------------------


def pushed_record(**more):
    return list(dict({"symbol": "600000.SH", "name": "浦发银行", "secondary_order_id": "B7", "amount": 300,
                      "side": "SALE", "price": 10.5, "price_type": 0, "datetime": T("2024-03-05 09:31:02"),
                      "status": "已报", "trade_amount": 100, "trade_price": 10.49}, **more).items())


def test_pushed_order_record(rpc):
    api = TradeAPI("1001")
    assert list(api._trans_order(listed()).items()) == pushed_record()
    assert api._trans_order(listed(OrderStatusMsg=None)).status is None
    with pytest.raises(KeyError):
        api._trans_order(listed(OrderDate=None))


def test_pushes_reach_the_strategy(rpc):
    received = queue.Queue()
    api = TradeAPI("1001")
    assert api.register_push(received.put) is None
    (request,) = queries(rpc, 1601)
    assert shape(list(request.items())) == shape([
        ("ReqType", 1601), ("params", {"action": "subscribe", "Subkey": "entrustret", "fund_token": "tok-stock"}),
        ("id", request["id"])])
    rpc.push({"params": listed()})
    record = received.get(timeout=5)
    assert list(record.items()) == pushed_record() and type(record).__name__ == "NameDict"


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_push_that_cannot_be_converted_ends_the_deliveries(rpc):
    received = queue.Queue()
    api = TradeAPI("1001")
    api.register_push(received.put)
    rpc.push({"params": listed(AvgPx=None)})
    rpc.push({"params": listed()})
    with pytest.raises(queue.Empty):
        received.get(timeout=0.5)
    api.register_push(received.put)                  # a new registration receives again
    rpc.push({"params": listed(OrderID="C2")})
    assert received.get(timeout=5).secondary_order_id == "C2"


def test_a_later_registration_takes_the_pushes(rpc):
    first, second = queue.Queue(), queue.Queue()
    TradeAPI("1001").register_push(first.put)
    Marginport("1001").register_push(second.put)
    assert queries(rpc, 1601)[-1]["params"]["fund_token"] == "tok-credit"
    rpc.push({"params": listed(OrderID="C1")})
    assert second.get(timeout=5).secondary_order_id == "C1" and first.empty()


def test_a_registration_without_a_function(rpc):
    TradeAPI("1001").register_push()
    rpc.push({"params": listed()})
    rpc.on(1203, {"result": {"Array": []}})
    assert TradeAPI("1001").get_tradelogs() == []


@pytest.mark.parametrize("error, text", [({"message": "订阅失败"}, "订阅失败"), ({"code": 1}, "参数输入有误")])
def test_a_refused_subscription(rpc, error, text):
    rpc.on(1601, {"error": error})
    api = TradeAPI("1001")
    with pytest.raises(TradeException) as raised:
        api.register_push(print)
    assert str(raised.value) == "委托推送注册失败({}): {}".format(queries(rpc, 1601)[-1]["id"], text)
    rpc.on(1601, {"error": {}})
    assert api.register_push(print) is None
