"""The sample strategy over a universe: the 5/20 moving-average crossover of
examples/ma_crossover.py on every stock of the data root, with equal weights.

Each stock is held, at 95% of the portfolio divided by the number of stocks, while the
5-day average of its pre-adjusted closes is above the 20-day one, and sold whole when it
falls below; the stocks are gone through in the instrument table's order on every bar.
The sample's rules hold: shares bought today can only be sold from the next trading day
on, and a stock that is suspended or closes at its price limit cannot be traded.

The run configuration is examples/ma_crossover_universe.yml; `examples/make_sample_data.py
--stocks N --years Y` writes a universe, and `examples/backtest_example.py --config
examples/ma_crossover_universe.yml` runs it.
"""
FAST, SLOW = 5, 20
WEIGHT = 0.95


def init(context):
    context.stocks = [i.order_book_id for i in all_instruments("stock")]
    context.weight = WEIGHT / len(context.stocks) if context.stocks else 0.0
    update_universe(context.stocks)
    context.crossings = 0


def handle_bar(context, bar_dict):
    positions = context.stock_account.positions
    frequency = context.frequency
    for stock in context.stocks:
        closes = history_bars(stock, SLOW, frequency, "close")
        if len(closes) < SLOW:
            continue
        fast, slow = closes[-FAST:].mean(), closes.mean()
        position = positions.get(stock)
        held = position.quantity if position is not None else 0
        if fast > slow and held == 0:
            context.crossings += 1
            order_target_percent(stock, context.weight)
        elif fast < slow and held > 0:
            context.crossings += 1
            order_target_percent(stock, 0)


def after_trading(context):
    positions = context.stock_account.positions
    record(held=sum(1 for p in positions.values() if p.quantity > 0), crossings=context.crossings)
