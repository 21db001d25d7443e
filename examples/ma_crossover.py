"""A moving-average crossover on one stock: hold it while its fast moving average of
closes is above the slow one, hold cash otherwise.

The run configuration is examples/ma_crossover.yml; examples/backtest_example.py runs it.
At day frequency the averages are of day closes (pre-adjusted), at minute frequency of
minute closes. Shares bought today can only be sold from the next trading day on, and a
stock that is suspended or closes at its price limit cannot be traded: the engine refuses
such orders and says why in its log.

The strategy also uses the platform's verbs and hooks: it sets its benchmark, records the
day's close, its crossings and the two averages after every trading day (the record
output publishes them once a day), and hears of every fill through `on_trade`.
"""
STOCK = "600519.SH"
FAST, SLOW = 5, 20


def init(context):
    set_benchmark("000300.SH")
    update_universe(STOCK)
    context.crossings = 0


def handle_bar(context, bar_dict):
    closes = history_bars(STOCK, SLOW, context.frequency, "close")
    if len(closes) < SLOW:
        return
    fast, slow = closes[-FAST:].mean(), closes.mean()
    position = context.stock_account.positions.get(STOCK)
    held = position.quantity if position is not None else 0
    if fast > slow and held == 0:
        context.crossings += 1
        order_target_percent(STOCK, 0.95)
    elif fast < slow and held > 0:
        context.crossings += 1
        order_target_percent(STOCK, 0)


def after_trading(context):
    bar = history_bars(STOCK, SLOW, "1d", "close")
    if len(bar):
        record(close=round(float(bar[-1]), 2), crossings=context.crossings)
    if len(bar) >= SLOW:
        fast, slow = round(float(bar[-FAST:].mean()), 2), round(float(bar.mean()), 2)
        plot("fast MA", fast)
        plot("slow MA", slow)
        record(fast_ma=fast, slow_ma=slow)


def on_trade(context, trade):
    logger.info("on_trade: {:%Y-%m-%d} {} {} {} at {:.2f}".format(
        trade.trading_datetime, trade.side.name, trade.order_book_id, trade.last_quantity, trade.last_price))
