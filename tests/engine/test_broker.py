"""The simulated broker's fill rules, the order functions, and fills folded into the stock account."""
import pytest

from qlcore.api import order_shares, order_target_percent, order_value
from qlcore.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from qlcore.environment import Environment
from qlcore.events import EVENT

ID = "600000.SH"
DAYS = ["2024-01-02", "2024-01-03"]
NORMAL = {}
LIMIT_UP = {"close": 11.0, "high": 11.0}
LIMIT_DOWN = {"close": 9.0, "low": 9.0}
SUSPENDED = {"is_paused": 1.0, "volume": 0.0, "turnover": 0.0}
ORDERS = {}


def trading(plan):
    """Strategy functions that place the orders of `plan` ({day number: [shares, ...]}) and keep them."""
    orders = []

    def init(context):
        context.day = -1

    def before_trading(context):
        context.day += 1

    def handle_bar(context, bar_dict):
        for amount in plan.get(context.day, []):
            orders.append(order_shares(ID, amount))

    return {"init": init, "before_trading": before_trading, "handle_bar": handle_bar}, orders


@pytest.mark.parametrize("second_day, plan, statuses, reason", [
    (NORMAL, {0: [1000], 1: [-1000]}, ["FILLED", "FILLED"], None),
    (LIMIT_UP, {1: [1000]}, ["CANCELLED"], "limit-up"),                 # no one sells at the limit-up price
    (LIMIT_DOWN, {0: [1000], 1: [-1000]}, ["FILLED", "CANCELLED"], "limit-down"),
    (LIMIT_DOWN, {1: [1000]}, ["FILLED"], None),                        # buying at the limit-down price is fine
    (SUSPENDED, {0: [1000], 1: [-1000]}, ["FILLED", "CANCELLED"], "does not trade"),
    (None, {1: [1000]}, ["CANCELLED"], "does not trade"),                # no bar at all
    (NORMAL, {0: [1000, -1000]}, ["FILLED", "REJECTED"], "sellable"),     # T+1: bought today, sellable tomorrow
    (NORMAL, {0: [1000], 1: [-1500]}, ["FILLED", "REJECTED"], "1500 shares to sell, 1000 sellable"),
    (NORMAL, {0: [200000]}, ["REJECTED"], "cash"),
])
def test_fill_rules(crafted, run, engine_logs, second_day, plan, statuses, reason):
    crafted(DAYS, [NORMAL, second_day])
    funcs, orders = trading(plan)
    _, env = run(funcs, start_date=DAYS[0], end_date=DAYS[1], accounts={"stock": 1000000})
    assert [order.status.name for order in orders] == statuses
    refused = [order for order in orders if order.status != ORDER_STATUS.FILLED]
    if reason is None:
        assert not refused and not engine_logs.user_system_log.records
    else:
        assert reason in refused[0].message
        assert engine_logs.user_system_log.records == [("WARNING", refused[0].message)]
    position = env.portfolio.accounts["STOCK"].positions.get(ID)
    assert position is None or position._frozen == 0                  # a refused sell releases its shares


def test_a_fill_is_priced_by_the_deciders_and_folded_into_the_position(crafted, run):
    crafted(DAYS, [{"close": 10.0}, {"close": 12.0}])
    funcs, orders = trading({0: [1000], 1: [-400]})
    trades, events = [], []
    funcs["init"] = (lambda init: lambda context: (init(context), _listen(events, trades)))(funcs["init"])
    _, env = run(funcs, start_date=DAYS[0], end_date=DAYS[1])
    buy, sell = trades
    assert (buy.side, buy.last_price, buy.last_quantity, buy.commission, buy.tax) == (SIDE.BUY, 10.0, 1000, 5, 0)
    assert (sell.side, sell.last_price, sell.commission) == (SIDE.SELL, 12.0, 5)
    assert sell.tax == pytest.approx(12.0 * 400 * 0.001)
    account = env.portfolio.accounts["STOCK"]
    position = account.positions[ID]
    assert position.quantity == 600 and position._avg_price == pytest.approx(10.005 + (5 + 4.8) / 600)   # costs of a sell stay in the price
    assert account.cash == pytest.approx(1000000 - 10005 + 4800 - 5 - 4.8)
    assert account.transaction_cost == pytest.approx(9.8)               # today's costs
    assert env.portfolio.total_value == pytest.approx(account.cash + 600 * 12.0)
    assert env.portfolio.unit_net_value == pytest.approx(env.portfolio.total_value / 1000000)
    assert [order.avg_price for order in orders] == [10.0, 12.0]
    assert events == ["ORDER_PENDING_NEW", "ORDER_CREATION_PASS", "TRADE"] * 2


def _listen(events, trades):
    from qlcore.environment import Environment
    bus = Environment.get_instance().event_bus
    for member in (EVENT.ORDER_PENDING_NEW, EVENT.ORDER_CREATION_PASS, EVENT.ORDER_CREATION_REJECT,
                   EVENT.ORDER_UNSOLICITED_UPDATE, EVENT.TRADE):
        bus.add_listener(member, lambda event: events.append(event.event_type.name))
    bus.add_listener(EVENT.TRADE, lambda event: trades.append(event.trade))


def test_order_functions(crafted, run, engine_logs):
    crafted(DAYS, [{"close": 10.0}, {"close": 10.0}])
    results = {}

    def init(context):
        context.day = 0

    def handle_bar(context, bar_dict):
        if context.day == 0:
            results["odd lot"] = order_shares(ID, 150).quantity               # whole lots only
            results["no lot"] = order_shares(ID, 50)
            results["value"] = order_value(ID, 2000.0).quantity
            results["all cash"] = order_target_percent(ID, 1.0).quantity     # what the cash pays with its costs
        else:
            results["close"] = order_target_percent(ID, 0).quantity          # the whole position, odd lots too
        context.day += 1

    _, env = run({"init": init, "handle_bar": handle_bar}, start_date=DAYS[0], end_date=DAYS[1],
                 accounts={"stock": 100000})
    assert results == {"odd lot": 100, "no lot": None, "value": 200, "all cash": 9600, "close": 9900}
    assert env.portfolio.accounts["STOCK"].positions[ID].quantity == 0
    assert any("no whole lot" in message for _, message in engine_logs.user_system_log.records)
    with pytest.raises(ValueError, match="between 0 and 1"):
        order_target_percent(ID, 1.5)
    for amount in (float("nan"), float("inf"), -float("inf")):
        with pytest.raises(ValueError, match="finite number"):
            order_value(ID, amount)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("cash, close, amount", [
    (1042.0, 10.37, 2000.0),             # one lot and the minimum commission, to the cent
    (1041.0, 10.37, 2000.0),             # a cent short: nothing
    (5000.0, 10.37, 9999.0),             # under the minimum commission
    (123456.78, 3.33, 200000.0),
    (10000000.0, 3.33, 12000000.0),
    (1000000.0, 10.37, 1e13),            # lot by lot, this never ended
    (1000000.0, 10.37, 1e300),
])
def test_order_value_buys_the_most_lots_the_cash_pays_for(crafted, run, cash, close, amount):
    crafted(DAYS, [{"close": close}, {"close": close}])
    seen = {}

    def handle_bar(context, bar_dict):
        if seen:
            return
        env = Environment.get_instance()
        account = env.portfolio.account_for(ID)
        before = account.cash                                   # the buy fills at once and spends it

        def fits(shares):
            costs = env.broker.transaction_cost(account, ID, SIDE.BUY, POSITION_EFFECT.OPEN, close, shares)
            return close * shares + sum(costs) <= before

        shares = int(amount / close) // 100 * 100
        if shares < 10 ** 6:                                    # the lot-by-lot answer, where it finishes
            while shares > 0 and not fits(shares):
                shares -= 100
            seen["expected"] = shares
        order = order_value(ID, amount)
        seen["got"] = order.quantity if order is not None else 0
        seen["fits"] = [fits(seen["got"]) if seen["got"] else True, fits(seen["got"] + 100)]

    run({"handle_bar": handle_bar}, start_date=DAYS[0], end_date=DAYS[1], accounts={"stock": cash})
    assert seen["fits"] == [True, False] and seen.get("expected", seen["got"]) == seen["got"]
    assert seen["got"] % 100 == 0 and (seen["got"] > 0) == (cash != 1041.0)


def test_dividends_and_bonus_shares_reach_the_account(sample_data, run):
    """600000.SH: 0.32 cash and 0.3 bonus shares per share, ex-date 2024-07-15 (payable the same day)."""
    def init(context):
        context.bought = False

    def handle_bar(context, bar_dict):
        if not context.bought:
            order_shares(ID, 1000)
            context.bought = True

    seen = {}

    def after_trading(context):
        account = context.stock_account
        seen[context.now.date().isoformat()] = (account.positions[ID].quantity, account.cash)

    run({"init": init, "handle_bar": handle_bar, "after_trading": after_trading}, start_date="2024-07-11",
        end_date="2024-07-16")
    (before, cash_before), (after, cash_after) = seen["2024-07-12"], seen["2024-07-15"]
    assert (before, after) == (1000, 1300)
    assert cash_after - cash_before == pytest.approx(320.0)


def test_the_total_value_follows_each_fill_and_each_bar(crafted, run):
    # Orders of one bar size themselves on the total value: a fill between two of them, and
    # the next bar's price, must show in it.
    crafted(DAYS, [{"close": 10.0}, {"open": 11.0, "close": 12.0, "high_limit": 13.0}])
    seen = []

    def handle_bar(context, bar_dict):
        portfolio = context.portfolio
        if context.now.date().isoformat() == DAYS[0]:
            for amount in (1000, 500):
                seen.append(portfolio.total_value - portfolio.cash)
                order_shares(ID, amount)
        seen.append(portfolio.total_value - portfolio.cash)

    _, env = run({"handle_bar": handle_bar}, start_date=DAYS[0], end_date=DAYS[1])
    assert seen == [0, 1000 * 10.0, 1500 * 10.0, 1500 * 11.0]              # a day bar's last price is its open
    assert env.portfolio.accounts["STOCK"].market_value == 1500 * 12.0       # at the stored close


@pytest.mark.parametrize("held, value", [
    ([(100, 10.5), (300, 2)], 1650.0),
    ([(200, float("inf")), (100, 10.0)], 1000.0),       # the position's NaN guard: 0
    ([(0, float("inf")), (0, 5.0)], 0),
])
def test_the_account_is_worth_what_its_positions_say(crafted, run, held, value, monkeypatch):
    from orvana.mod.stock.account_model.stock_account import StockAccount
    from orvana.mod.stock.position_model.holdline import Holdline
    crafted(DAYS, [NORMAL, NORMAL])
    run({}, start_date=DAYS[0], end_date=DAYS[0])
    account = StockAccount(1000, {})
    for order_book_id, (quantity, price) in zip([ID, "000300.SH"], held):
        position = account.positions.get_or_create(order_book_id)
        position._quantity, position._last_price = quantity, price
    total = sum(p.market_value for p in account.positions.values())
    assert account.market_value == value == total and type(account.market_value) is type(total)
    monkeypatch.setattr(Holdline, "market_value", property(lambda self: 1))     # a patched position class
    assert account.market_value == len(held)
