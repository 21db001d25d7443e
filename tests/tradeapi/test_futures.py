"""The futures account against the fake gateway: construction and login, order placement
with its checks, dry runs and policy, the open and close verbs, cancellation, and the
fund, position, fill, order and transfer queries."""
import numpy as np
import pandas as pd
import pytest

from account_cases import answer, query_events, trace_tail
from orvana.mod.tradeapi.api.pitport import Pitport
from orvana.mod.tradeapi.sdk.gatelink import GatewayClient
from orvana.utils.exception import OrderException, TradeException
from tradeapi_peers import shape

pytestmark = pytest.mark.timeout(30)

T = pd.Timestamp


def script(gateway, **replies):
    """Answers each gateway method with its reply: one answer, or the rows of a stream; a
    callable reply is given the message."""
    def handler(message):
        reply = replies[message["method_name"]]
        if callable(reply):
            reply = reply(message)
        if message["stream"]:
            return {"ok": True, "rows": reply}
        return dict({"ok": True}, **reply)
    gateway.rpc_handler = handler


def sent(gateway, method):
    """The parameters of every call of one gateway method, without the investor key."""
    calls = [m for m in gateway.messages("rpc") if m["method_name"] == method]
    return [{k: v for k, v in m["params"].items() if k != "investor_key"} for m in calls]


def user_lines(logs, level=None):
    return [r.message for r in logs.user_log.records if level is None or r.level == level]


# ---- construction ------------------------------------------------------------------------------------


def test_construction(futures_env, securities, logs):
    account = Pitport(broker_id="示例期货", account_id=8001, password=123456, encoding="gbk")
    assert [k for k in vars(account)] == ["broker_id", "account_id", "password", "encoding", "user_id",
                                          "order_policy", "ignore_order_exception", "_trader_rpc"]
    assert (account.broker_id, account.account_id, account.encoding, account.user_id) == ("示例期货", "8001", "gbk",
                                                                                          "10086")
    assert account.password == "123456" and account.order_policy is None and account.ignore_order_exception is False
    assert isinstance(account._trader_rpc, GatewayClient) and account._trader_rpc.account_id == "8001"
    assert futures_env.gateway.ops().count("request") == 1 and query_events(logs.system_log) == []
    assert all("123456" not in repr(r) for r in logs.user_log.records + logs.system_log.records)
    assert not hasattr(account, "_account_token") and not hasattr(account, "timeout")
    old = account._trader_rpc
    account._connect_rpc()
    assert account._trader_rpc is not old and futures_env.gateway.ops().count("request") == 2


def test_construction_failures(futures_env, securities):
    with pytest.raises(ValueError, match="^未匹配到支持的券商: 不存在的券商$"):
        Pitport("不存在的券商", "8001", "pw")
    futures_env.gateway.login(error_code=3, error_text="资金账号或密码错误")
    with pytest.raises(ValueError, match="^登录失败: 资金账号或密码错误$"):
        Pitport("示例期货", "8001", "pw")


def test_handle_exception(futures, logs):
    account = futures.account
    with pytest.raises(OrderException, match="^abc$"):
        account._handle_exception(OrderException("abc"))
    account.ignore_order_exception = True
    assert account._handle_exception(OrderException("abc")) is None
    assert [(r.level, r.message) for r in logs.user_log.records] == [("ERROR", "abc")]
    error = TradeException("def")
    with pytest.raises(TradeException) as raised:
        account._handle_exception(error)
    assert raised.value is error


# ---- order placement ----------------------------------------------------------------------------------


def record(**entries):
    base = {"direction": 1, "order_price_type": 4, "volume_total_original": 1, "instrument_id": "rb2410",
            "comb_offset_flag": "0", "comb_hedge_flag": "0"}
    if "limit_price" in entries:
        base = dict({"limit_price": entries.pop("limit_price")}, **base)
    base.update(entries)
    return list(base.items())


@pytest.mark.parametrize("args, params, expected", [
    (("rb2410", 1), {}, record()),
    (("rb2410", 1, 0), {}, record()),
    (("rb2410", 2, 3500), {}, record(limit_price=3500.0, order_price_type=1, volume_total_original=2)),
    (("rb2410", -3, 3500.5), {}, record(limit_price=3500.5, order_price_type=1, direction=2,
                                        volume_total_original=3)),
    (("rb2410", -3.0), {}, record(direction=2, volume_total_original=3)),
    (("rb2410", np.int64(4)), {}, record(volume_total_original=4)),
    (("rb2410", -1), {"direction": 1}, record(volume_total_original=1)),
    (("rb2410", 1), {"comb_hedge_flag": "1", "extra": 5}, record(comb_hedge_flag="1", extra=5)),
    (("if2409", 1), {}, record(instrument_id="if2409")),
    (("au2412", 1), {}, record(instrument_id="au2412")),
    (("Zz9999", 1), {}, record(instrument_id="Zz9999")),
])
def test_dry_run_records(futures, securities, logs, args, params, expected):
    result = futures.account.order(*args, dry_run=True, **params)
    assert type(result) is dict and list(result.items()) == expected
    assert type(result["volume_total_original"]) is int and type(result.get("limit_price", 0.0)) is float
    assert securities.asked == [args[0].upper()]
    assert futures.gateway.messages("rpc") == [] and logs.user_log.records == [] and logs.system_log.records == []


@pytest.mark.parametrize("price", [float("nan"), float("inf"), -float("inf"), np.nan])
def test_a_price_that_is_not_finite(futures, logs, price):
    account = futures.account
    with pytest.raises(OrderException, match=r"^委托失败: 价格输入格式错误 (nan|inf|-inf)$"):
        account.order("rb2410", 0, price)
    account.ignore_order_exception = True
    assert account.buy_open("rb2410", 1, price) is None
    assert user_lines(logs, "ERROR") == ["委托失败: 价格输入格式错误 " + str(price)]
    assert futures.gateway.messages("rpc") == [] and logs.system_log.records == []


def test_a_zero_amount(futures, logs, securities):
    assert futures.account.order("rb2410", 0, 3500) is None
    assert futures.account.sell_open("rb2410", 0.0, dry_run=True) is None
    assert [(r.level, r.message) for r in logs.user_log.records] == [
        ("WARNING", "Symbol rb2410 委托失败: 委托数量不能为0")] * 2
    assert securities.asked == [] and futures.gateway.messages("rpc") == []


@pytest.mark.parametrize("amount, price, text", [
    (0.4, None, "Symbol rb2410 委托失败: 委托数量必须为整数手 0.4"),
    (2.7, 3500, "Symbol rb2410 委托失败: 委托数量必须为整数手 2.7"),
    (-1.5, 3500, "Symbol rb2410 委托失败: 委托数量必须为整数手 -1.5"),
    (float("nan"), 3500, "Symbol rb2410 委托失败: 委托数量输入格式错误 nan"),
    (float("inf"), None, "Symbol rb2410 委托失败: 委托数量输入格式错误 inf"),
    (1, -3500, "委托失败: 价格不能为负数 -3500"),
    (2, -0.5, "委托失败: 价格不能为负数 -0.5"),
])
def test_amounts_and_prices_that_cannot_be_sent(futures, logs, securities, amount, price, text):
    account = futures.account
    for dry_run in (True, False):
        with pytest.raises(OrderException) as error:
            account.order("rb2410", amount, price, dry_run=dry_run)
        assert str(error.value) == text
    account.ignore_order_exception = True
    assert account.buy_close("rb2410", amount, price) is None and user_lines(logs, "ERROR") == [text]
    assert futures.gateway.messages("rpc") == [] and securities.asked == [] and logs.system_log.records == []


def test_a_text_price_is_not_wrapped(futures):
    with pytest.raises(TypeError):
        futures.account.order("rb2410", 1, "3500")
    assert futures.gateway.messages("rpc") == []


def test_order_policy(futures_env, securities, logs):
    seen = []

    class Varied(object):
        def __init__(self, amount, price):
            self.amount, self.price = amount, price

        def get_vary_amount(self):
            return self.amount

        def get_vary_price(self):
            return self.price

    def policy(symbol, amount, price):
        seen.append((symbol, amount, price))
        return {"rb2410": None, "RB2410": Varied(5, None)}.get(symbol, Varied(-2, 3600))

    account = Pitport("示例期货", "8001", "pw", order_policy=policy)
    assert dict(account.order("rb2410", 1, 3500, dry_run=True))["limit_price"] == 3500.0
    assert list(account.order("RB2410", 1, 3500, dry_run=True).items())[:3] == [
        ("direction", 1), ("order_price_type", 4), ("volume_total_original", 5)]
    assert dict(account.sell_open("x", 1, dry_run=True))["volume_total_original"] == 2
    assert seen == [("rb2410", 1, 3500), ("RB2410", 1, 3500), ("x", 1, None)]


def test_an_accepted_order(futures, logs):
    script(futures.gateway, insert_order=answer({"order": {"order_no": "N100", "x": 1}}))
    assert futures.account.order("rb2410", -2, 3500) == "N100"
    (message,) = futures.gateway.messages("rpc")
    assert message["service_name"] == "rpc.trader.futures" and message["stream"] is False
    assert list(message["params"]) == ["investor_key", "limit_price", "direction", "order_price_type",
                                       "volume_total_original", "instrument_id", "comb_offset_flag", "comb_hedge_flag"]
    (line,) = user_lines(logs)
    assert line.startswith("Symbol rb2410 已委托, 委托时间 ") and line.endswith(", 委托编号 N100")
    stamp = line[len("Symbol rb2410 已委托, 委托时间 "):-len(", 委托编号 N100")]
    assert abs(T(stamp) - T.now()) < pd.Timedelta(minutes=1)
    (event,) = logs.system_log.events("order_success")
    assert list(event.extra.items()) == [("status", "success"), ("order_id", "N100")] + record(
        limit_price=3500.0, order_price_type=1, direction=2, volume_total_original=2)
    script(futures.gateway, insert_order=answer({"order": {}}))
    assert futures.account.buy_open("rb2410", 1) is None and user_lines(logs)[-1].endswith(", 委托编号 None")


@pytest.mark.parametrize("ignore", [False, True])
def test_a_refused_order(futures, logs, ignore):
    script(futures.gateway, insert_order=answer({}, 31, "资金不足"))
    account = futures.account
    account.ignore_order_exception = ignore
    if ignore:
        assert account.order("rb2410", 1, 3500) is None
        assert user_lines(logs) == ["Symbol rb2410 委托失败: 资金不足"] and query_events(logs.system_log) == []
        return
    with pytest.raises(OrderException) as error:
        account.order("rb2410", 1, 3500)
    assert str(error.value) == "Symbol rb2410 委托失败: Symbol rb2410 委托失败: 资金不足"
    (event,) = logs.system_log.events("order_fail")
    assert list(event.extra)[:2] == ["status", "reason"] and event.extra["status"] == "fail"
    assert event.extra["reason"].rstrip().endswith("OrderException: Symbol rb2410 委托失败: 资金不足")
    assert event.extra["instrument_id"] == "rb2410"


@pytest.mark.parametrize("reply, reason", [
    (answer({"no": "order"}), "'order'"),
    (answer({}, 0, b"\xff"), "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
])
@pytest.mark.parametrize("ignore", [False, True])
def test_a_failure_while_sending(futures, logs, reply, reason, ignore):
    script(futures.gateway, insert_order=reply)
    account = futures.account
    account.ignore_order_exception = ignore
    if ignore:
        assert account.order("rb2410", 1) is None
        assert user_lines(logs, "ERROR") == ["Symbol rb2410 委托失败: " + reason]
    else:
        with pytest.raises(OrderException) as error:
            account.order("rb2410", 1)
        assert str(error.value) == "Symbol rb2410 委托失败: " + reason
    assert query_events(logs.system_log) == ["order_fail"]


# ---- the verbs ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("verb, kwargs, direction, flag", [
    ("buy_open", {}, 1, "0"), ("sell_open", {}, 2, "0"),
    ("sell_close", {}, 2, "1"), ("sell_close", {"close_today": True}, 2, "3"), ("sell_close", {"close_today": 1}, 2, "3"),
    ("sell_close", {"close_today": ""}, 2, "1"), ("buy_close", {}, 1, "1"), ("buy_close", {"close_today": True}, 1, "3"),
    ("buy_open", {"direction": 2}, 2, "0"), ("sell_close", {"comb_offset_flag": "4"}, 2, "4"),
])
def test_verbs(futures, verb, kwargs, direction, flag):
    result = getattr(futures.account, verb)("rb2410", -2, None, dry_run=True, **kwargs)
    assert (result["direction"], result["comb_offset_flag"], result["volume_total_original"]) == (direction, flag, 2)
    assert "close_today" not in result and "dry_run" not in result


def test_verbs_pass_everything_else_on(futures):
    script(futures.gateway, insert_order=answer({"order": {"order_no": "N7"}}))
    account = futures.account
    result = account.buy_open("rb2410", 3, 3500, dry_run=True, close_today=True)
    assert result["comb_offset_flag"] == "0" and result["close_today"] is True
    assert account.sell_close(symbol="rb2410", amount=3, price=3500, close_today=True) == "N7"
    assert sent(futures.gateway, "insert_order")[0]["comb_offset_flag"] == "3"


# ---- cancellation ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("data, number", [({"order": {"order_no": "B-9"}}, "B-9"), ({"order": {"order_no": ""}}, 77),
                                          ({"order": {}}, 77)])
def test_a_cancellation(futures, logs, data, number):
    script(futures.gateway, cancel_order=answer(data))
    result = futures.account.cancel_order(77)
    assert type(result).__name__ == "NameDict" and list(result.items()) == [("order_id", number)]
    assert sent(futures.gateway, "cancel_order") == [{"order_no": 77}]
    (line,) = user_lines(logs)
    assert line.startswith("Order {} 撤单成功, 撤单时间 ".format(number))
    (event,) = logs.system_log.events("cancel_success")
    assert event.extra == {"status": "success", "order_no": 77}


@pytest.mark.parametrize("reply, inner", [
    (answer({}, 5, ""), "orvana.utils.exception.TradeException: 撤单失败: 参数输入有误"),
    (answer({}, 5, "已成交"), "orvana.utils.exception.TradeException: 撤单失败: 已成交"),
    (answer({"x": 1}), "KeyError: 'order'"),
])
def test_a_failed_cancellation(futures, logs, reply, inner):
    script(futures.gateway, cancel_order=reply)
    futures.account.ignore_order_exception = True
    with pytest.raises(TradeException, match="^撤单失败: ") as error:
        futures.account.cancel_order("N1")
    assert trace_tail(error) == inner
    (event,) = logs.system_log.events("cancel_fail")
    assert event.level == "ERROR" and event.extra == {"status": "fail", "order_no": "N1"}


# ---- funds and positions ---------------------------------------------------------------------------------

ASSET = {"available": 1000.5, "curr_margin": 200, "market_value": 0, "commission": 3.5, "frozen_cash": 10,
         "position_profit": -20, "close_profit": 50}


def test_portfolio(futures, logs):
    script(futures.gateway, query_asset=answer(ASSET))
    result = futures.account.portfolio
    assert shape(list(result.items())) == shape([
        ("available_cash", 1000.5), ("margin", 200), ("market_value", 0), ("total_value", 1200.5),
        ("transaction_cost", 3.5), ("frozen_cash", 10), ("pnl", -20), ("realized_pnl", 50)])
    assert sent(futures.gateway, "query_asset") == [{}]
    (event,) = logs.system_log.events("portfolio_success")
    assert event.extra == {"status": "success"}
    script(futures.gateway, query_asset=answer({k: v for k, v in ASSET.items() if k != "close_profit"}))
    assert futures.account.portfolio.realized_pnl is None


def test_portfolio_failures(futures, logs):
    script(futures.gateway, query_asset=answer({k: v for k, v in ASSET.items() if k != "available"}))
    with pytest.raises(TradeException, match="^账号资金查询失败: "):
        futures.account.portfolio
    assert query_events(logs.system_log) == ["portfolio_success", "portfolio_fail"]
    script(futures.gateway, query_asset=answer(None, 9, "查询过于频繁"))
    with pytest.raises(TradeException) as error:
        futures.account.portfolio
    assert trace_tail(error) == "orvana.utils.exception.TradeException: 账号资金查询失败: 查询过于频繁"
    assert logs.system_log.events("portfolio_fail")[-1].extra == {"status": "fail"}


def row(instrument, direction, position, today=0, price=3500.0, **more):
    data = {"instrument_id": instrument, "position": position, "open_volume": position, "close_volume": 0,
            "posi_direction": direction, "today_position": today, "use_margin": 100.0 * position,
            "frozen_margin": 0, "average_position_cost": price, "position_profit": 5.0}
    data.update(more)
    return answer(data)


def test_positions_are_merged_per_instrument(futures, logs):
    script(futures.gateway, query_position=[
        row("rb2410", 2, 3, today=1), row("RB2410", 3, 2, price=3600.0), answer(None, 1, "结果为空"),
        row("ag2412", "2", 1, price=5000.0), row("rb2410", 2, 1, today=1)])
    positions = futures.account.positions
    assert type(positions) is dict and list(positions) == ["RB2410", "AG2412"]
    rb = positions["RB2410"]
    assert shape(list(rb.items())) == shape([
        ("symbol", "RB2410"), ("amount", 6), ("open_amount", 6), ("close_amount", 0),
        ("long_amount", 4), ("long_today_amount", 2), ("long_margin", 400.0), ("long_frozen_margin", 0),
        ("long_avg_price", 3500.0), ("long_pnl", 10.0),
        ("short_amount", 2), ("short_today_amount", 0), ("short_margin", 200.0), ("short_frozen_margin", 0),
        ("short_avg_price", 3600.0), ("short_pnl", 5.0)])
    assert [k for k in positions["AG2412"] if k.startswith("long")] == [] and positions["AG2412"].short_amount == 1
    assert type(rb).__name__ == "NameDict" and sent(futures.gateway, "query_position") == [{}]
    assert futures.gateway.messages("rpc")[-1]["stream"] is True
    assert query_events(logs.system_log) == ["positions_success"]


def test_average_prices_are_weighted_by_position(futures):
    script(futures.gateway, query_position=[
        row("rb2410", 2, 3, today=0, price=3500.0), row("rb2410", 2, 1, today=1, price=3700.0),
        row("ag2412", 3, 2, price=0.1), row("ag2412", 3, 1, price=0.1), row("cu2410", 2, 0, price=70000.0),
        row("ni2501", 2, 2, price=130000)])
    positions = futures.account.positions
    assert positions["RB2410"].long_avg_price == pytest.approx(3550.0)
    assert positions["AG2412"].short_avg_price == 0.1
    assert positions["CU2410"].long_avg_price == 0
    # One row's average is its price as sent, of its own type.
    assert type(positions["NI2501"].long_avg_price) is int and positions["NI2501"].long_avg_price == 130000


@pytest.mark.parametrize("rows", [[], [answer(None, 1, "查询结果为空")]])
def test_no_positions(futures, logs, rows):
    script(futures.gateway, query_position=rows)
    assert futures.account.positions == {} and query_events(logs.system_log) == ["positions_success"]


def test_a_refused_position_row_fails_the_read(futures, logs):
    script(futures.gateway, query_position=[row("rb2410", 2, 3), answer(None, 2, "")])
    with pytest.raises(TradeException, match="^账号持仓查询失败: ") as error:
        futures.account.positions
    assert trace_tail(error) == "orvana.utils.exception.TradeException: 账号持仓查询失败: 参数输入有误"
    assert query_events(logs.system_log) == ["positions_fail"]


# ---- fills, orders and transfers ---------------------------------------------------------------------------


def trade(**more):
    data = {"instrument_id": "rb2410", "order_no": "N1", "volume": 2, "offset_flag": "0", "direction": 1,
            "price": 3500.0, "trade_date": "20240305", "trade_time": "21:05:00", "commission": 2.5}
    data.update(more)
    return answer({k: v for k, v in data.items() if v is not None})


def test_fills(futures, logs):
    script(futures.gateway, query_trade=[trade(), answer(None, 1, "结果为空"), trade(direction=3, trade_date=None),
                                         trade(direction="2", trade_date="", instrument_id="Ag2412")])
    first, second, third = futures.account.get_tradelogs()
    assert shape(list(first.items())) == shape([("symbol", "RB2410"), ("secondary_order_id", "N1"), ("amount", 2),
                                                ("offset_flag", "0"), ("side", "BUY"), ("trade_price", 3500.0),
                                                ("datetime", T("2024-03-05 21:05:00")), ("commission", 2.5)])
    assert (second.side, second.datetime, third.side, third.symbol) == (3, T("21:05:00"), "2", "AG2412")
    (event,) = logs.system_log.events("tradelogs_success")
    assert event.extra == {"status": "success"}


def test_a_failed_fill_row_drops_the_whole_list(futures, logs):
    script(futures.gateway, query_trade=[trade(), trade(), answer(None, 4, "柜台繁忙")])
    with pytest.raises(TradeException, match="^账号成交查询失败: ") as error:
        futures.account.get_tradelogs()
    assert trace_tail(error) == "orvana.utils.exception.TradeException: 账号成交查询失败: 柜台繁忙"
    assert logs.system_log.events("tradelogs_fail")[0].extra == {"status": "fail"}
    script(futures.gateway, query_trade=[trade(trade_time=None)])
    with pytest.raises(TradeException):
        futures.account.get_tradelogs()


def futures_order(number, **more):
    data = {"instrument_id": "rb2410", "order_no": number, "volume_total_original": 3, "direction": 2,
            "limit_price": 3510.0, "order_price_type": 1, "insert_date": "20240305", "insert_time": "21:01:00",
            "order_status": "a", "volume_traded": 1, "message": "已报"}
    data.update(more)
    return answer({k: v for k, v in data.items() if v is not None})


def test_orders(futures, logs):
    rows = [futures_order("N1"), futures_order("N2", order_price_type=None, message=None, insert_date=None)]
    script(futures.gateway, query_order=rows)
    first, second = futures.account.get_orders()
    assert shape(list(first.items())) == shape([
        ("symbol", "RB2410"), ("secondary_order_id", "N1"), ("amount", 3), ("side", "SALE"), ("price", 3510.0),
        ("price_type", 1), ("datetime", T("2024-03-05 21:01:00")), ("status", "a"), ("trade_amount", 1),
        ("message", "已报")])
    assert (second.price_type, second.message, second.datetime) == (None, None, T("21:01:00"))
    assert [o.secondary_order_id for o in futures.account.get_orders("N2")] == ["N2"]
    assert futures.account.get_orders(2) == [] and len(futures.account.get_orders("")) == 2
    assert futures.account.secondary_orders() == futures.account.secondary_orders() == futures.account.get_orders()
    assert sent(futures.gateway, "query_order") == [{}] * 7
    assert set(query_events(logs.system_log)) == {"orders_success"}


def test_an_order_row_refused_without_a_message(futures):
    script(futures.gateway, query_order=[answer(None, 4, "")])
    with pytest.raises(TradeException) as error:
        futures.account.get_orders()
    assert trace_tail(error) == "orvana.utils.exception.TradeException: 账号委托查询失败: 参数输入有误"


def test_transfers(futures, logs):
    data = {"future_serial": 11, "trade_direction": "1", "results": "0", "trade_amount": 5000.0, "bank_name": "某银行",
            "currency_id": "CNY", "trade_date": "20240305", "trade_time": "10:00:00"}
    script(futures.gateway, query_transfer_serial=[answer(data)])
    (transfer,) = futures.account.get_transfers("2024-03-01 15:30", T("2024-03-05"))
    assert shape(list(transfer.items())) == shape([
        ("transfer_id", 11), ("transfer_type", "1"), ("transfer_status", "0"), ("cash", 5000.0), ("bank_name", "某银行"),
        ("currency", "CNY"), ("total_cash", 5000.0), ("datetime", T("2024-03-05 10:00:00"))])
    futures.account.get_transfers("2024-03-01")
    futures.account.get_transfers(end_date="2024-03-05")
    assert sent(futures.gateway, "query_transfer_serial") == [{"start_date": "20240301", "end_date": "20240305"}, {},
                                                              {}]
    assert list(logs.system_log.events("transfers_success")[0].extra.items()) == [
        ("status", "success"), ("start_date", "20240301"), ("end_date", "20240305")]


def test_an_unreadable_transfer_date(futures, logs):
    with pytest.raises(ValueError):
        futures.account.get_transfers("not a date", "2024-03-05")
    assert futures.gateway.messages("rpc") == [] and logs.system_log.records == []


def test_stock_terminal_operations_are_not_for_futures(futures):
    with pytest.raises(AttributeError):
        futures.account.register_push(print)
    futures.account.__del__()
    assert not hasattr(futures.account, "_trader_rpc")
