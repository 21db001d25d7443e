# Stand-in for the engine core's `qlcore.api`: the functions a strategy's code is given.
"""Strategy functions. Orders are market orders that fill at the current bar's close
(see qlcore.core.broker); each order function answers the order, or None when there is
nothing to order. `export_as_api` adds a function to the names given to strategy code."""
import numpy as np

from qlcore.const import EXECUTION_PHASE, POSITION_EFFECT, SIDE
from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from qlcore.model.order import Order
from qlcore.utils import is_valid_price
from qlcore.utils.attr_dict import AttrDict
from qlcore.utils.logger import user_log, user_system_log

__all__ = ["order_shares", "order_value", "order_target_percent", "history_bars", "update_universe", "plot",
           "all_instruments", "logger"]

logger = user_log


def export_as_api(func):
    """Offer `func` to strategy code under its own name."""
    globals()[func.__name__] = func
    if func.__name__ not in __all__:
        __all__.append(func.__name__)
    return func


def _instrument(order_book_id):
    instrument = Environment.get_instance().data_proxy.instruments(order_book_id)
    if instrument is None:
        raise ValueError("unknown order book id or symbol {!r}".format(order_book_id))
    return instrument


def _held(order_book_id):
    """(account, quantity held) of the account that trades `order_book_id`."""
    account = Environment.get_instance().portfolio.account_for(order_book_id)
    position = account.positions.get(order_book_id)
    return account, (position.quantity if position is not None else 0)


def _close(order_book_id):
    return Environment.get_instance().bar_dict[order_book_id].close


def order_shares(order_book_id, amount):
    """Buy `amount` shares (sell, when negative). Buys are rounded down to whole lots; sells
    too, unless they sell the whole position."""
    instrument = _instrument(order_book_id)
    order_book_id = instrument.order_book_id
    side = SIDE.BUY if amount > 0 else SIDE.SELL
    quantity = abs(int(amount))
    lot = int(getattr(instrument, "round_lot", 1) or 1)
    if side == SIDE.BUY or quantity != _held(order_book_id)[1]:
        quantity -= quantity % lot
    if quantity == 0:
        user_system_log.warn("{}: {} shares round to no whole lot of {}; nothing ordered".format(
            order_book_id, amount, lot))
        return None
    effect = POSITION_EFFECT.OPEN if side == SIDE.BUY else POSITION_EFFECT.CLOSE
    order = Order(order_book_id, quantity, side, effect, frozen_price=_close(order_book_id))
    return Environment.get_instance().broker.submit_order(order)


def order_value(order_book_id, cash_amount):
    """Buy shares worth `cash_amount` at the current close (sell, when negative); a buy is cut
    down by whole lots until the account's cash pays for it with its costs."""
    instrument = _instrument(order_book_id)
    order_book_id = instrument.order_book_id
    price = _close(order_book_id)
    if not is_valid_price(price):
        user_system_log.warn("{}: no valid price on this bar; nothing ordered".format(order_book_id))
        return None
    shares = cash_amount / price
    if shares != shares or shares in (float("inf"), float("-inf")):
        raise ValueError("order_value: the amount must be a finite number, not {!r}".format(cash_amount))
    shares = int(shares)
    if shares > 0:
        env = Environment.get_instance()
        account = env.portfolio.account_for(order_book_id)
        lot = int(getattr(instrument, "round_lot", 1) or 1)
        cash = account.cash

        def cost(lots):
            return sum(env.broker.transaction_cost(account, order_book_id, SIDE.BUY, POSITION_EFFECT.OPEN, price,
                                                   lots * lot))

        top = shares // lot
        top_cost = cost(top) if top > 0 else 0
        if top > 0 and price * top * lot + top_cost > cash:
            # Costs grow with the quantity (and have a minimum): the most lots the cash pays
            # for lie near what it buys at the costs' rate at the top.
            rate = top_cost / (price * top * lot)
            guess = int(cash / (price * lot * (1 + rate)))
            top = _last_fitting(lambda lots: price * lots * lot + cost(lots) <= cash, guess, top - 1)
        shares = top * lot
    else:
        held = _held(order_book_id)[1]
        if -shares >= held:
            shares = -held
    if shares == 0:
        user_system_log.warn("{}: {:.2f} buys no whole lot; nothing ordered".format(order_book_id, cash_amount))
        return None
    return order_shares(order_book_id, shares)


def _last_fitting(fits, guess, top):
    """The largest n in 1..top for which `fits(n)` holds, or 0 when there is none, for a test
    that holds up to some n and for none beyond it; searched outwards from `guess`, so a good
    guess costs a test or two and a bad one a number of tests logarithmic in its distance."""
    if top < 1:
        return 0
    guess = max(1, min(int(guess), top))
    step = 1
    if fits(guess):
        low = guess                                   # low fits, high does not (or lies past top)
        while low + step <= top and fits(low + step):
            low += step
            step *= 2
        high = min(low + step, top + 1)
    else:
        high = guess
        while high - step >= 1 and not fits(high - step):
            high -= step
            step *= 2
        low = max(high - step, 0)
    while high - low > 1:
        middle = (low + high) // 2
        if fits(middle):
            low = middle
        else:
            high = middle
    return low


def order_target_percent(order_book_id, percent):
    """Trade until the position is worth `percent` (0 to 1) of the portfolio's total value."""
    if not 0 <= percent <= 1:
        raise ValueError("percent must lie between 0 and 1, not {!r}".format(percent))
    order_book_id = _instrument(order_book_id).order_book_id
    held = _held(order_book_id)[1]
    if percent == 0:
        return order_shares(order_book_id, -held) if held else None
    env = Environment.get_instance()
    price = _close(order_book_id)
    return order_value(order_book_id, env.portfolio.total_value * percent - held * price)


_BEFORE_TRADING = EXECUTION_PHASE.BEFORE_TRADING


def _run_frequency(env):
    """The run's bar frequency, base.frequency of its configuration (read as items of the
    configuration's dictionaries, which answer the same without an attribute search)."""
    config = env.config
    base = config["base"] if type(config) is AttrDict else config.base
    return base["frequency"] if type(base) is AttrDict else base.frequency


def history_bars(order_book_id, bar_count, frequency, fields=None, skip_suspended=True, include_now=False,
                 adjust_type="pre"):
    """The last `bar_count` bars up to now: one field (a text) as an array, several (a list,
    or None for all) as a structured array. Day bars before trading, and in a minute run,
    end with the previous trading day."""
    env = Environment.get_instance()
    proxy = env.data_proxy
    instrument = proxy.instruments(order_book_id)
    if instrument is None:
        raise ValueError("unknown order book id or symbol {!r}".format(order_book_id))
    dt = env.calendar_dt
    if frequency == "1d":
        phase = ExecutionContext.phase()
        if phase is _BEFORE_TRADING or (type(phase) is not EXECUTION_PHASE and phase == _BEFORE_TRADING) or \
                _run_frequency(env) == "1m":
            dt = proxy.get_previous_trading_date(dt.date())
    if type(fields) is str:
        answer = proxy.history_bars(instrument.order_book_id, bar_count, frequency, [fields], dt, skip_suspended,
                                    include_now, adjust_type)
        return answer["data"][fields]
    names = [fields] if isinstance(fields, str) else fields
    answer = proxy.history_bars(instrument.order_book_id, bar_count, frequency, names, dt, skip_suspended,
                                include_now, adjust_type)
    data = answer["data"]
    if isinstance(fields, str):
        return data[fields]
    return np.rec.fromarrays([data[name] for name in data], names=list(data))


def all_instruments(type=None):
    """The instruments of the data source's instrument table (of one type text, such as
    "stock", when `type` is given), in the table's order."""
    found = Environment.get_instance().data_source.get_all_instruments()
    return [i for i in found if type is None or getattr(i, "type", None) == type]


def update_universe(id_or_ids):
    """The instruments whose bars the strategy follows (a text or a list of them)."""
    ids = [id_or_ids] if isinstance(id_or_ids, str) else list(id_or_ids)
    Environment.get_instance().update_universe([_instrument(i).order_book_id for i in ids])


def plot(series_name, value):
    """Record `value`, a number, under `series_name` for the current trading day (the analyser
    plots it). A value that the run's plot table cannot hold is refused here, not at the run's end."""
    kind = type(value)
    if isinstance(value, (str, bytes, bytearray)) or not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):
        raise TypeError("plot() takes a number for series {!r}, not {!r}".format(series_name, kind.__name__))
    try:
        float(value)
    except (TypeError, ValueError, OverflowError) as error:
        raise type(error)("plot() cannot store the value of series {!r}: {}".format(series_name, error)) from None
    env = Environment.get_instance()
    env.get_plot_store().add_plot(env.trading_dt.date(), series_name, value)
