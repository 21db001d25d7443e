"""Sample market data for trying orvana, written where the historical data source reads it.

    python examples/make_sample_data.py --root ~/orvana-sample [--seed 7]
    python examples/make_sample_data.py --root ~/orvana-universe --stocks 50 --years 5

writes below <root>/qlcore/stock (the local stores of a data root whose "data.path" is
<root>):

- trading_dates.bcolz: the Shanghai Stock Exchange's trading days from 2005 on, as the
  exchange-calendars package knows them;
- instruments.pk: four stocks, two exchange-traded funds, the CSI 300 index (the
  benchmark) and six rebar futures contracts;
- day bars over the sample period (2024-01-02 to 2025-06-30 by default) for all of
  them, minute bars over its last `minute_days` trading days and stock ticks over its
  last `tick_days`; futures trade a night session on the evening before each trading day;
- dividends.bcolz: a cash and stock dividend of 600000.SH and a two-for-one split of
  000001.SZ; 600519.SH is suspended for three days and 000001.SZ is under special
  treatment for a month (5% limits);
- options on the exchange-traded fund 510300.SH: a call and a put of two expiry months,
  with day bars and ticks (one every 30 seconds) over the sample's last month;
- the reference datasets: index constituents and weights, industries, concepts,
  margin trading, money flow and fund net values.

With --stocks, it writes a universe in place of the sample (`make_universe`): that many
stocks with day bars over the last --years years up to --end, and the CSI 300 index, with
suspensions, special treatment and limit-up and limit-down days like the sample's; the
universe form of the sample strategy (examples/ma_crossover_universe.py) trades it.

Prices move as random walks inside each day's price limits, rounded to the tick; the
same seed gives the same files. Tables follow the column store's catalogue: dataset
<name>, one bcolz table per order book id, columns in catalogue order, times as
nanoseconds since the epoch (naive exchange time).
"""
import argparse
import os
import pickle
import shutil

import bcolz
import numpy as np
import pandas as pd
from exchange_calendars.exchange_calendar_xshg import XSHGExchangeCalendar

from orvana.mod.quillon.utils.colshelf import Colshelf

DAY = 86400 * 10 ** 9
MINUTE = 60 * 10 ** 9
FAR_FUTURE = "2200-01-01"          # the de-listing date of instruments still listed
CALENDAR_START = "2005-01-04"

# ---- what the sample holds -------------------------------------------------------------

STOCKS = [
    # order book id, name, first price, daily volatility, price limit, float shares, board
    ("600000.SH", "浦发银行", 7.20, 0.016, 0.10, 2.9e10, "MainBoard"),
    ("600519.SH", "贵州茅台", 1680.0, 0.015, 0.10, 1.26e9, "MainBoard"),
    ("000001.SZ", "平安银行", 9.40, 0.018, 0.10, 1.94e10, "MainBoard"),
    ("300750.SZ", "宁德时代", 160.0, 0.025, 0.20, 3.9e9, "GEM"),
]
FUNDS = [
    ("510300.SH", "沪深300ETF", 3.45, 0.011, 0.10, 9.0e10),
    ("159915.SZ", "创业板ETF", 1.80, 0.018, 0.20, 3.0e10),
]
INDEX = ("000300.SH", "沪深300", 3420.0, 0.011)
LISTED = {"600000.SH": "1999-11-10", "600519.SH": "2001-08-27", "000001.SZ": "1991-04-03",
          "300750.SZ": "2018-06-11", "510300.SH": "2012-05-28", "159915.SZ": "2011-12-09",
          "000300.SH": "2005-04-08"}
EXCHANGES = {"SH": "上海证券交易所", "SZ": "深圳证券交易所"}

FUTURES_VARIETY = dict(futures_variety_code="RB", futures_variety_name="螺纹钢", exchange="上海期货交易所",
                       contract_multiplier=10, min_price_change=1.0, margin=0.07, transaction_fee=0.0001,
                       open_position_fee=0.0001, close_position_fee=0.0001, close_today_position_fee=0.0001,
                       account_type="按成交额")
FUTURES_LIMIT = 0.05
# contract, listing date, last trading day (the delivery month's 15th, or the next trading day)
CONTRACTS = [("RB2405", "2023-05-16", "2024-05-15"), ("RB2410", "2023-10-17", "2024-10-15"),
             ("RB2501", "2024-01-16", "2025-01-15"), ("RB2505", "2024-05-16", "2025-05-15"),
             ("RB2510", "2024-10-16", "2025-10-15"), ("RB2601", "2025-01-16", "2026-01-15")]

# (order book id, ex-date, book-closure date, cash per share, bonus shares per share, split ratio)
EVENTS = [("600000.SH", "2024-07-15", "2024-07-12", 0.32, 0.3, 0.0),
          ("000001.SZ", "2024-10-15", "2024-10-14", 0.0, 0.0, 0.5)]
SUSPENDED = {"600519.SH": ("2024-09-10", "2024-09-12")}
SPECIAL_TREATMENT = {"000001.SZ": ("2024-04-01", "2024-04-30")}
ST_LIMIT = 0.05


def clock(*spans):
    """Minute bar times within a day (nanoseconds after midnight): each span's bars are
    labelled by their end, "09:31" to "11:30" for the span ("09:30", "11:30")."""
    times = []
    for begin, end in spans:
        b, e = pd.Timedelta(begin + ":00").value, pd.Timedelta(end + ":00").value
        times.extend(range(b + MINUTE, e + MINUTE, MINUTE))
    return np.array(times, dtype=np.int64)


STOCK_MINUTES = clock(("09:30", "11:30"), ("13:00", "15:00"))
FUTURES_DAY_MINUTES = clock(("09:00", "10:15"), ("10:30", "11:30"), ("13:30", "15:00"))
FUTURES_NIGHT_MINUTES = clock(("21:00", "23:00"))
TICKS_PER_MINUTE = 20          # one tick every three seconds

# Options on an exchange-traded fund. An option's name reads: the fund's code, C (call) or
# P (put), the year, "M" and the expiry month, "A" and the strike in thousandths
# ("510300C25M06A04000"); its order book id is its symbol.
OPTION_UNDERLYING = "510300.SH"
OPTION_FIRST_ID = 10008001
OPTION_MULTIPLIER = 10000
OPTION_VOLATILITY = 0.2        # a year
OPTION_RATE = 0.02
OPTION_TICK = 0.0001
OPTION_TICKS_PER_MINUTE = 2


def fields(dataset):
    return list(Colshelf.name_config[dataset]["fields"])


# ---- writing ---------------------------------------------------------------------------------

def write_table(stock_dir, dataset, symbol, data):
    """One table of a dataset: a float64 array in catalogue column order, or a record array."""
    rootdir = os.path.join(stock_dir, dataset, symbol)
    os.makedirs(os.path.dirname(rootdir), exist_ok=True)
    if os.path.exists(rootdir):
        shutil.rmtree(rootdir)
    if data.dtype.names:
        table = bcolz.ctable(data, rootdir=rootdir, mode="w")
    else:
        table = bcolz.carray(np.ascontiguousarray(data, dtype=np.float64), rootdir=rootdir, mode="w")
    table.flush()


def write_rows(stock_dir, dataset, symbol, rows):
    """Rows of dictionaries (field -> value, missing fields NaN) as one table of `dataset`."""
    names = fields(dataset)
    write_table(stock_dir, dataset, symbol,
                np.array([[row.get(f, np.nan) for f in names] for row in rows], dtype=np.float64).reshape(-1, len(names)))


def write_trading_dates(stock_dir, sessions):
    rootdir = os.path.join(stock_dir, "trading_dates.bcolz")
    if os.path.exists(rootdir):
        shutil.rmtree(rootdir)
    days = np.array(sessions.strftime("%Y%m%d"), dtype=np.int64)
    bcolz.carray(days, rootdir=rootdir, mode="w").flush()


def write_dividends(stock_dir, events):
    """Dividend and split events, each (order book id, ex-date, book-closure date, cash per share,
    bonus shares per share, split ratio), as the dividend store reads them."""
    dtype = [("order_book_id", "<U16"), ("ex_date", "i8"), ("book_date", "i8"), ("payable_date", "i8"),
             ("amount", "f8"), ("dividend_ratio", "f8"), ("split_ratio", "f8"), ("allotment_price", "f8"),
             ("allotment_num", "f8"), ("consideration_cash", "f8"), ("consideration_num", "f8"),
             ("share_split_num", "f8")]
    rows = np.zeros(len(events), dtype=dtype)
    for row, (symbol, ex_date, book_date, amount, ratio, split) in zip(rows, events):
        row["order_book_id"] = symbol
        row["ex_date"] = row["payable_date"] = pd.Timestamp(ex_date).value
        row["book_date"] = pd.Timestamp(book_date).value
        row["amount"], row["dividend_ratio"], row["split_ratio"] = amount, ratio, split
        row["share_split_num"] = 1.0 / split if split else 0.0
    rootdir = os.path.join(stock_dir, "dividends.bcolz")
    if os.path.exists(rootdir):
        shutil.rmtree(rootdir)
    bcolz.ctable(rows, rootdir=rootdir, mode="w").flush()


def write_instruments(stock_dir, records):
    """The instrument table: a pickle of plain data (a list of dictionaries of texts and numbers)."""
    with open(os.path.join(stock_dir, "instruments.pk"), "wb") as handle:
        pickle.dump(records, handle, protocol=4)


# ---- prices --------------------------------------------------------------------------------

def round_to(values, tick):
    """Prices on the tick, as the decimal numbers a quote shows (6.14, not 6.140000000000001)."""
    digits = max(0, -int(np.floor(np.log10(tick))))
    return np.round(np.round(np.asarray(values) / tick) * tick, digits)


def session_path(rng, open_price, n, vol, low, high, tick, drift=0.0):
    """Minute bars of one session starting at `open_price`: (open, high, low, close) arrays,
    each price on the tick and inside [low, high]; `drift` is the mean log step a minute."""
    steps = rng.normal(drift, vol / np.sqrt(n), n)
    closes = np.clip(round_to(open_price * np.exp(np.cumsum(steps)), tick), low, high)
    opens = np.concatenate(([open_price], closes[:-1]))
    wiggle = np.abs(rng.normal(0.0, vol / np.sqrt(n) / 2, (2, n))) * closes
    highs = np.clip(round_to(np.maximum(opens, closes) + wiggle[0], tick), low, high)
    lows = np.clip(round_to(np.minimum(opens, closes) - wiggle[1], tick), low, high)
    return opens, np.maximum(highs, np.maximum(opens, closes)), np.minimum(lows, np.minimum(opens, closes)), closes


def minute_volumes(rng, n, daily_volume, lot):
    """A U-shaped intraday volume profile summing to about `daily_volume`, in whole lots."""
    x = np.linspace(-1.0, 1.0, n)
    profile = (1.0 + 1.5 * x ** 2) * rng.lognormal(0.0, 0.4, n)
    return np.maximum(np.round(profile / profile.sum() * daily_volume / lot), 1.0) * lot


class Day(object):
    """One simulated trading day of one instrument; `minutes` is None on a suspended day."""

    def __init__(self, date, prev_close, low_limit, high_limit, minutes=None, times=None):
        self.date, self.prev_close, self.low_limit, self.high_limit = date, prev_close, low_limit, high_limit
        self.minutes, self.times = minutes, times      # minutes: (open, high, low, close, volume)


def simulate_stock(rng, days, first_price, vol, limit, tick, daily_volume, lot, events=(), suspended=(),
                   special=(), limit_moves=None):
    """Day records of a stock, fund or index (limit None: no price limits).

    Answers (list of Day, list of factor per day): on an ex-date the previous close is the
    ex-rights price and the adjustment factor grows by the ratio of the two. `limit_moves`
    maps a day to +1 or -1: that day's prices are pushed up (down) to the price limit, where
    the day closes."""
    limit_moves = limit_moves or {}
    out, factors = [], []
    close, factor = first_price, 1.0
    events = {pd.Timestamp(e[1]): e for e in events}
    for date in days:
        prev_close = close
        if date in events:
            _, _, _, amount, ratio, split = events[date]
            prev_close = round(float(round_to((close - amount) * (split or 1.0) / (1.0 + ratio), tick)), 4)
            factor *= close / prev_close
        factors.append(factor)
        pct = ST_LIMIT if date in special else limit
        if pct is None:
            low, high = 0.0, np.inf
        else:
            low = float(round_to(prev_close * (1 - pct), tick))
            high = float(round_to(prev_close * (1 + pct), tick))
        if date in suspended:
            out.append(Day(date, prev_close, low, high))
            close = prev_close
            continue
        open_price = float(np.clip(round_to(prev_close * (1 + rng.normal(0.0, vol / 4)), tick), low, high))
        move = limit_moves.get(date, 0)
        drift = move * 3 * (pct or 0.1) / len(STOCK_MINUTES)       # three limits' worth: the day ends at the limit
        o, h, l, c = session_path(rng, open_price, len(STOCK_MINUTES), vol, low, high, tick, drift)
        v = minute_volumes(rng, len(STOCK_MINUTES), daily_volume * rng.lognormal(0.0, 0.3), lot)
        out.append(Day(date, prev_close, low, high, (o, h, l, c, v), date.value + STOCK_MINUTES))
        close = float(c[-1])
    return out, factors


def stock_day_row(day, factor, float_shares, is_st):
    row = {"trade_date": day.date.value, "prev_close": day.prev_close, "factor": factor, "is_st": float(is_st),
           "high_limit": day.high_limit if np.isfinite(day.high_limit) else np.nan,
           "low_limit": day.low_limit if np.isfinite(day.high_limit) else np.nan}
    if day.minutes is None:
        row.update(is_paused=1.0, volume=0.0, turnover=0.0, quote_rate=0.0, turnover_rate=0.0, amp_rate=0.0)
        return row
    o, h, l, c, v = day.minutes
    turnover = float(np.sum(v * (o + h + l + c) / 4))
    row.update(open=o[0], high=h.max(), low=l.min(), close=c[-1], volume=v.sum(), turnover=turnover,
               is_paused=0.0, avg_price=round(turnover / v.sum(), 4),
               quote_rate=round((c[-1] / day.prev_close - 1) * 100, 4),
               amp_rate=round((h.max() - l.min()) / day.prev_close * 100, 4),
               turnover_rate=round(v.sum() / float_shares * 100, 6))
    return row


def minute_rows(day, factor, float_shares):
    o, h, l, c, v = day.minutes
    turnover = v * (o + h + l + c) / 4
    return np.column_stack([day.times.astype(np.float64), o, h, l, c, v, turnover, v / float_shares * 100,
                            np.full(len(o), factor), np.zeros(len(o))])


def tick_rows(rng, day, tick, per_minute=TICKS_PER_MINUTE):
    """Ticks of one day, `per_minute` a minute, the book ten levels deep around the last price."""
    o, h, l, c, v = day.minutes
    n = len(o)
    k = np.arange(1, per_minute + 1) / per_minute
    start = day.times - MINUTE            # the minute bar at 09:31 holds the ticks from 09:30:03
    times = (start[:, None] + (k * MINUTE)[None, :].astype(np.int64)).ravel()
    path = o[:, None] + (c - o)[:, None] * k[None, :] + rng.normal(0.0, tick, (n, per_minute))
    price = np.clip(round_to(path, tick), l[:, None], h[:, None])
    price[:, -1] = c
    price = price.ravel()
    step_volume = np.repeat(v / per_minute, per_minute)
    volume = np.cumsum(step_volume)
    columns = {"trade_date": times.astype(np.float64), "prev_close": np.full(len(times), day.prev_close),
               "open": np.full(len(times), o[0]), "high": np.maximum.accumulate(price),
               "low": np.minimum.accumulate(price), "current": price, "volume": volume,
               "amount": np.cumsum(step_volume * price), "cjcs": np.arange(1, len(times) + 1) * 7.0}
    bid_total = ask_total = bid_amount = ask_amount = 0.0
    for level in range(1, 11):
        bid_p, ask_p = price - level * tick, price + level * tick
        bid_v = np.round(rng.lognormal(3.0, 0.6, len(times))) * 100
        ask_v = np.round(rng.lognormal(3.0, 0.6, len(times))) * 100
        columns["b%d_p" % level], columns["b%d_v" % level] = bid_p, bid_v
        columns["a%d_p" % level], columns["a%d_v" % level] = ask_p, ask_v
        bid_total, ask_total = bid_total + bid_v, ask_total + ask_v
        bid_amount, ask_amount = bid_amount + bid_v * bid_p, ask_amount + ask_v * ask_p
    columns.update(total_bid=bid_total, average_bid=bid_amount / bid_total,
                   total_ask=ask_total, average_ask=ask_amount / ask_total)
    return np.column_stack([columns[f] for f in fields("tick")])


# ---- futures ----------------------------------------------------------------------------------

def simulate_futures(rng, sessions, days, stock_dir, minute_from):
    """Day and minute bars of the rebar contracts; the dominant contract of a day is the
    nearest one with more than a month to its last trading day, and it trades the most."""
    tick = FUTURES_VARIETY["min_price_change"]
    level = 3700.0
    variety = {}
    for date in days:                          # the variety's price level, one value a day
        level *= np.exp(rng.normal(0.0, 0.013))
        variety[date] = level
    records = []
    for code, listed, last in CONTRACTS:
        last_day = sessions[sessions.searchsorted(pd.Timestamp(last))]
        de_listed = sessions[sessions.searchsorted(last_day, side="right")]
        records.append(dict(FUTURES_VARIETY, order_book_id=code, symbol="螺纹钢" + code[2:], type="FUTURE",
                            listed_date=listed, de_listed_date=de_listed.strftime("%Y-%m-%d"),
                            maturity_date=last_day.strftime("%Y-%m-%d"), round_lot=1))
    lasts = {r["order_book_id"]: pd.Timestamp(r["maturity_date"]) for r in records}

    def dominant(date):
        live = [c for c, listed, _ in CONTRACTS if pd.Timestamp(listed) <= date and lasts[c] - date > pd.Timedelta(days=31)]
        return live[0] if live else None

    for basis, (code, listed, _) in zip(np.linspace(-0.02, 0.03, len(CONTRACTS)), CONTRACTS):
        sub = rng.spawn(1)[0]
        contract_days = [d for d in days if pd.Timestamp(listed) <= d <= lasts[code]]
        settle, close, interest = None, None, 50000.0
        day_rows, minute_blocks = [], []
        for date in contract_days:
            target = variety[date] * (1 + basis)
            prev_settle = settle if settle is not None else float(round_to(target, tick))
            prev_close = close if close is not None else prev_settle
            low = float(round_to(prev_settle * (1 - FUTURES_LIMIT), tick))
            high = float(round_to(prev_settle * (1 + FUTURES_LIMIT), tick))
            main = dominant(date) == code
            volume = (1.5e6 if main else 6e4) * sub.lognormal(0.0, 0.3)
            previous = sessions[sessions.searchsorted(date) - 1]
            night = (date - previous).days <= 3
            times = date.value + FUTURES_DAY_MINUTES
            if night:
                times = np.concatenate((previous.value + FUTURES_NIGHT_MINUTES, times))
            drift = np.log(target / prev_close) / len(times)      # follow the variety's level
            open_price = float(np.clip(round_to(prev_close * (1 + sub.normal(0.0, 0.003)), tick), low, high))
            o, h, l, c = session_path(sub, open_price, len(times), 0.012, low, high, tick, drift)
            v = minute_volumes(sub, len(times), volume, 1.0)
            turnover = v * (o + h + l + c) / 4 * FUTURES_VARIETY["contract_multiplier"]
            avg = float(np.sum(v * c) / np.sum(v))
            settle = float(round_to(avg, tick))
            change = float(sub.normal(0.0, 0.02)) * interest
            interest = max(interest + change, 1000.0)
            close = float(c[-1])
            margin = FUTURES_VARIETY["margin"]
            fee = FUTURES_VARIETY["transaction_fee"]
            day_rows.append({"trade_date": date.value, "open": o[0], "high": h.max(), "low": l.min(), "close": close,
                             "high_limit": high, "low_limit": low, "volume": v.sum(), "turnover": turnover.sum(),
                             "change": close - prev_settle, "change1": close - prev_close,
                             "quote_rate": round((close / prev_settle - 1) * 100, 4), "open_interest": interest,
                             "avg_price": round(avg, 2), "settle": settle, "prev_settle": prev_settle,
                             "pos_change": change, "amp_rate": round((h.max() - l.min()) / prev_settle * 100, 4),
                             "prev_close": prev_close, "main_contract": 1.0 if main else 0.0,
                             "buy_margin": margin, "sell_margin": margin, "flat_fee": fee, "float_fee": fee,
                             "float_today": fee, "d1_buy_margin": margin, "d1_sell_margin": margin,
                             "d2_buy_margin": margin, "d2_sell_margin": margin, "d3_buy_margin": margin,
                             "d3_sell_margin": margin})
            if date >= minute_from:
                inside = np.round(v * 0.5)
                minute_blocks.append(np.column_stack([times.astype(np.float64), o, h, l, c, v, turnover,
                                                      v - inside, inside, np.round(v / 3),
                                                      np.full(len(v), interest)]))
        write_rows(stock_dir, "daily_futures", code, day_rows)
        minutes = np.concatenate(minute_blocks) if minute_blocks else np.empty((0, len(fields("minute_futures"))))
        write_table(stock_dir, "minute_futures", code, minutes)
    return records


# ---- options ------------------------------------------------------------------------------------

def black_scholes(kind, spot, strike, years, vol=OPTION_VOLATILITY, rate=OPTION_RATE):
    """The option's value and delta."""
    from math import erf, exp, log, sqrt

    def cdf(x):
        return 0.5 * (1.0 + erf(x / sqrt(2.0)))
    years = max(years, 1.0 / 365)
    d1 = (log(spot / strike) + (rate + vol * vol / 2) * years) / (vol * sqrt(years))
    d2 = d1 - vol * sqrt(years)
    if kind == "C":
        return spot * cdf(d1) - strike * exp(-rate * years) * cdf(d2), cdf(d1)
    return strike * exp(-rate * years) * cdf(-d2) - spot * cdf(-d1), cdf(d1) - 1.0


def expiry_day(sessions, year, month):
    """The fourth Wednesday of the month, or the next trading day after it."""
    wednesday = pd.Timestamp(year, month, 1) + pd.offsets.WeekOfMonth(week=3, weekday=2)
    return sessions[sessions.searchsorted(wednesday)]


def option_days(rng, kind, strike, expiry, window, underlying):
    """Day bars and ticks of one option over the trading days of `window` up to its expiry:
    each day's close follows the option's value at the fund's close."""
    rows, ticks, close, settle = [], [], None, None
    n = len(STOCK_MINUTES)
    for date in [d for d in window if d <= expiry]:
        bar = underlying[date]
        years = (expiry - date).days / 365
        value, delta = black_scholes(kind, bar["close"], strike, years)
        opening = max(float(round_to(black_scholes(kind, bar["open"], strike, years + 1.0 / 365)[0], OPTION_TICK)),
                      OPTION_TICK)
        prev_close = close if close is not None else opening
        prev_settle = settle if settle is not None else prev_close
        drift = np.log(max(value, OPTION_TICK) / opening) / n
        o, h, l, c = session_path(rng, opening, n, 0.3, OPTION_TICK, np.inf, OPTION_TICK, drift)
        v = minute_volumes(rng, n, 20000 * rng.lognormal(0.0, 0.4), 1.0)
        close = float(c[-1])
        settle = float(round_to(np.sum(v * c) / np.sum(v), OPTION_TICK))
        rows.append({"date": date.value, "prev_settle": prev_settle, "open": o[0], "high": h.max(), "low": l.min(),
                     "close": close, "settle": settle, "prev_close": prev_close, "change": close - prev_settle,
                     "change1": close - prev_close, "quote_rate": round((close / prev_settle - 1) * 100, 4),
                     "volume": v.sum(), "turnover": float(np.sum(v * (o + h + l + c) / 4) * OPTION_MULTIPLIER),
                     "delta": round(delta, 4), "exercise_amount": 0.0,
                     "implied_volatility": round(OPTION_VOLATILITY + rng.normal(0.0, 0.01), 4)})
        day = Day(date, prev_close, OPTION_TICK, np.inf, (o, h, l, c, v), date.value + STOCK_MINUTES)
        ticks.append(tick_rows(rng, day, OPTION_TICK, OPTION_TICKS_PER_MINUTE))
    return rows, ticks


def simulate_options(rng, sessions, days, underlying_rows, stock_dir):
    """A call and a put at the money of the fund's first close in the sample's last month, for
    that month's expiry and the next; day bars and ticks over the month, up to expiry."""
    underlying = {pd.Timestamp(int(r["trade_date"])): r for r in underlying_rows if np.isfinite(r.get("close", np.nan))}
    window = [d for d in days if d > days[-1] - pd.DateOffset(months=1) and d in underlying]
    if not window:
        return []
    first = window[0]
    strike = round(float(underlying[first]["close"]), 1)
    records, number = [], OPTION_FIRST_ID
    for month_start in (first, first + pd.DateOffset(months=1)):
        expiry = expiry_day(sessions, month_start.year, month_start.month)
        for kind in ("C", "P"):
            code = "{}.SH".format(number)
            number += 1
            name = "{}{}{:02d}M{:02d}A{:05d}".format(OPTION_UNDERLYING[:6], kind, month_start.year % 100,
                                                     month_start.month, int(round(strike * 1000)))
            de_listed = sessions[sessions.searchsorted(expiry, side="right")]
            records.append(dict(order_book_id=code, symbol=code, name=name, type="option", exchange=EXCHANGES["SH"],
                                underlying_symbol=OPTION_UNDERLYING, option_type=kind, strike_price=strike,
                                contract_multiplier=OPTION_MULTIPLIER, listed_date=first.strftime("%Y-%m-%d"),
                                de_listed_date=de_listed.strftime("%Y-%m-%d"), round_lot=1, account_type="OPTION",
                                maturity_date=expiry.strftime("%Y-%m-%d"), margin=0.12))
            rows, ticks = option_days(rng.spawn(1)[0], kind, strike, expiry, window, underlying)
            write_rows(stock_dir, "daily_option", code, rows)
            write_table(stock_dir, "tick", code, np.concatenate(ticks) if ticks else np.empty((0, len(fields("tick")))))
    return records


# ---- the whole sample -------------------------------------------------------------------------

def instrument_record(symbol, name, kind, **extra):
    code, market = symbol.split(".")
    record = dict(order_book_id=symbol, symbol=name, type=kind, exchange=EXCHANGES[market],
                  listed_date=LISTED[symbol], de_listed_date=FAR_FUTURE, round_lot=100,
                  account_type="STOCK", margin=1.0)
    record.update(extra)
    return record


def make_sample_data(root, seed=7, start="2024-01-02", end="2025-06-30", minute_days=20, tick_days=3):
    """Write the sample below <root>/qlcore/stock and answer a short summary (a dictionary)."""
    stock_dir = os.path.join(root, "qlcore", "stock")
    os.makedirs(stock_dir, exist_ok=True)
    # every trading day from 2005 to the last year whose holidays the package records
    sessions = XSHGExchangeCalendar(start=CALENDAR_START, end=XSHGExchangeCalendar.bound_max()).sessions
    sessions = pd.DatetimeIndex(sessions.tz_localize(None) if sessions.tz is not None else sessions)
    write_trading_dates(stock_dir, sessions)
    days = sessions[(sessions >= pd.Timestamp(start)) & (sessions <= pd.Timestamp(end))]
    if not len(days):
        raise ValueError("no trading day between {} and {}".format(start, end))
    minute_from = days[-min(minute_days, len(days))] if minute_days else days[-1] + pd.Timedelta(days=1)
    tick_from = days[-min(tick_days, len(days))] if tick_days else days[-1] + pd.Timedelta(days=1)

    rng = np.random.default_rng(seed)
    records = []
    specs = [(s, n, p, v, lim, fs, "stock", "daily", 0.01, dict(board_type=board)) for s, n, p, v, lim, fs, board in STOCKS]
    specs += [(s, n, p, v, lim, fs, "ETF", "daily_fund", 0.001, {}) for s, n, p, v, lim, fs in FUNDS]
    specs.append((INDEX[0], INDEX[1], INDEX[2], INDEX[3], None, 1e12, "INDX", "daily", 0.01, dict(round_lot=1)))
    for symbol, name, price, vol, limit, float_shares, kind, dataset, tick, extra in specs:
        sub = rng.spawn(1)[0]
        events = [e for e in EVENTS if e[0] == symbol]
        suspended = SUSPENDED.get(symbol)
        suspended = set(days[(days >= suspended[0]) & (days <= suspended[1])]) if suspended else set()
        special = SPECIAL_TREATMENT.get(symbol)
        special = set(days[(days >= special[0]) & (days <= special[1])]) if special else set()
        lot = 100.0 if kind != "INDX" else 1.0
        out, factors = simulate_stock(sub, days, price, vol, limit, tick, float_shares * 0.004, lot,
                                      events, suspended, special)
        rows = [stock_day_row(d, f, float_shares, d.date in special) for d, f in zip(out, factors)]
        write_rows(stock_dir, dataset, symbol, rows)
        if symbol == OPTION_UNDERLYING:
            underlying_rows = rows
        minute = [minute_rows(d, f, float_shares) for d, f in zip(out, factors) if d.minutes is not None and d.date >= minute_from]
        write_table(stock_dir, "minute", symbol,
                    np.concatenate(minute) if minute else np.empty((0, len(fields("minute")))))
        if kind == "stock":
            ticks = [tick_rows(sub, d, tick) for d in out if d.minutes is not None and d.date >= tick_from]
            write_table(stock_dir, "tick", symbol, np.concatenate(ticks) if ticks else np.empty((0, len(fields("tick")))))
            write_reference_rows(sub, stock_dir, symbol, rows)
        if kind == "ETF":
            write_rows(stock_dir, "fund_net_value", symbol,
                       [{"date": r["trade_date"], "unit_net_value": r.get("close", np.nan),
                         "acc_net_value": r.get("close", np.nan) * 1.05, "pre_net_value": r["prev_close"],
                         "fund_unit_income": 0.0, "seven_day_annual_rate_return": 0.0, "size": float_shares}
                        for r in rows])
        records.append(instrument_record(symbol, name, kind, **extra))
    records += simulate_futures(rng.spawn(1)[0], sessions, days, stock_dir, minute_from)
    records += simulate_options(rng.spawn(1)[0], sessions, days, underlying_rows, stock_dir)
    write_instruments(stock_dir, records)
    write_dividends(stock_dir, EVENTS)
    write_index_tables(stock_dir, days)
    return {"root": root, "stock_dir": stock_dir, "days": (days[0], days[-1]), "minute_from": minute_from,
            "tick_from": tick_from, "instruments": [r["order_book_id"] for r in records]}


def universe_ids(count):
    """`count` order book ids, Shanghai and Shenzhen main-board codes in turn: 600000.SH,
    000001.SZ, 600001.SH, 000002.SZ, ..."""
    return ["{:06d}.SH".format(600000 + k // 2) if k % 2 == 0 else "{:06d}.SZ".format(1 + k // 2)
            for k in range(count)]


def make_universe(root, stocks=50, years=5, seed=7, end="2025-06-30"):
    """Write a universe of `stocks` stocks with day bars over the last `years` years up to
    `end`, and the CSI 300 index as the benchmark, below <root>/qlcore/stock; answer a
    short summary (a dictionary).

    Like the sample, some stocks are suspended (one stock in five, for two to five trading
    days), some are under special treatment for a month (one in ten, 5% limits) and every
    stock closes at its price limit on a few days (limit-up or limit-down, about one day
    in a hundred). There are no dividends or splits. The same arguments give the same files."""
    stock_dir = os.path.join(root, "qlcore", "stock")
    os.makedirs(stock_dir, exist_ok=True)
    sessions = XSHGExchangeCalendar(start=CALENDAR_START, end=XSHGExchangeCalendar.bound_max()).sessions
    sessions = pd.DatetimeIndex(sessions.tz_localize(None) if sessions.tz is not None else sessions)
    write_trading_dates(stock_dir, sessions)
    last = pd.Timestamp(end)
    days = sessions[(sessions > last - pd.DateOffset(years=years)) & (sessions <= last)]
    if not len(days):
        raise ValueError("no trading day in the {} years up to {}".format(years, end))
    rng = np.random.default_rng(seed)
    ids = universe_ids(stocks)
    records = []
    for k, symbol in enumerate(ids):
        sub = rng.spawn(1)[0]
        price = float(round_to(sub.uniform(3.0, 80.0), 0.01))
        vol = float(sub.uniform(0.012, 0.03))
        float_shares = float(sub.uniform(5e8, 2e10))
        suspended, special = set(), set()
        if k % 5 == 2:
            first = int(sub.integers(30, len(days) - 10))
            suspended = set(days[first:first + int(sub.integers(2, 6))])
        if k % 10 == 7:
            first = int(sub.integers(0, len(days) - 22))
            special = set(days[first:first + 21])
        limit_days = sub.choice(len(days), size=max(1, len(days) // 100), replace=False)
        moves = {days[i]: (1 if sub.random() < 0.6 else -1) for i in limit_days if days[i] not in suspended}
        out, factors = simulate_stock(sub, days, price, vol, 0.10, 0.01, float_shares * 0.004, 100.0,
                                      suspended=suspended, special=special, limit_moves=moves)
        write_rows(stock_dir, "daily", symbol, [stock_day_row(d, f, float_shares, d.date in special)
                                                for d, f in zip(out, factors)])
        records.append(dict(order_book_id=symbol, symbol="股票{:03d}".format(k), type="stock",
                            exchange=EXCHANGES[symbol[-2:]], listed_date="2000-01-04", de_listed_date=FAR_FUTURE,
                            round_lot=100, account_type="STOCK", margin=1.0, board_type="MainBoard"))
    symbol, name, price, vol = INDEX
    out, factors = simulate_stock(rng.spawn(1)[0], days, price, vol, None, 0.01, 1e12 * 0.004, 1.0)
    write_rows(stock_dir, "daily", symbol, [stock_day_row(d, f, 1e12, False) for d, f in zip(out, factors)])
    records.append(instrument_record(symbol, name, "INDX", round_lot=1))
    write_instruments(stock_dir, records)
    write_dividends(stock_dir, [])
    return {"root": root, "stock_dir": stock_dir, "days": (days[0], days[-1]), "stocks": ids}


def write_reference_rows(rng, stock_dir, symbol, day_rows):
    """Margin trading and money flow per trading day, one industry classification per stock."""
    mtss, flow = [], []
    balance = 1e9 * rng.uniform(0.5, 2.0)
    for row in day_rows:
        turnover = row["turnover"] or 0.0
        buy = turnover * 0.08 * rng.uniform(0.5, 1.5)
        refund = buy * rng.uniform(0.8, 1.2)
        balance = max(balance + buy - refund, 0.0)
        mtss.append({"date": row["trade_date"], "fin_value": balance, "fin_buy_value": buy, "fin_refund_value": refund,
                     "sec_value": balance * 0.01, "sec_sell_value": buy * 0.01, "sec_refund_value": refund * 0.01,
                     "fin_sec_value": balance * 1.01, "fin_margin": 0.0, "cost": 0.0})
        parts = rng.dirichlet(np.ones(6)) * turnover
        record = {"date": row["trade_date"]}
        for name, value in zip(("act_buy_xl", "act_buy_l", "act_buy_m", "act_sell_xl", "act_sell_l", "act_sell_m"), parts):
            record[name] = value
            record["pas" + name[3:]] = value * 0.5
        record.update(buy_l=parts[1], sell_l=parts[4], dde_l=(parts[1] - parts[4]) / max(turnover, 1.0),
                      net_flow_rate=(parts[:3].sum() - parts[3:].sum()) / max(turnover, 1.0) * 100,
                      l_net_value=parts[1] - parts[4])
        flow.append(record)
    write_rows(stock_dir, "mtss", symbol, mtss)
    write_rows(stock_dir, "money_flow", symbol, flow)
    industry = {"600000.SH": "J66", "600519.SH": "C15", "000001.SZ": "J66", "300750.SZ": "C38"}[symbol]
    names = fields("symbol_industry")
    record = np.zeros(1, dtype=[("date", "f8")] + [(n, "<U21") for n in names[1:]])
    record["date"] = day_rows[0]["trade_date"]
    for n in names[1:]:
        record[n] = industry
    write_table(stock_dir, "symbol_industry", symbol, record)


def write_index_tables(stock_dir, days):
    """Constituents and monthly weights of the index; one concept and one industry."""
    members = "600000.SH,600519.SH,000001.SZ,300750.SZ"
    first = float(days[0].value)
    lists = [("index_stocks", "000300.SH", members, "<U70000"),
             ("concept_stocks", "GN_BANK", "600000.SH,000001.SZ", "<U20000"),
             ("industry_stocks", "J66", "600000.SH,000001.SZ", "<U6000")]
    for dataset, symbol, text, width in lists:
        rows = np.array([(first, text)], dtype=[("date", "f8"), ("stock_symbols", width)])
        write_table(stock_dir, dataset, symbol, rows)
    month_starts = days[np.concatenate(([True], days.month[1:] != days.month[:-1]))]
    rng = np.random.default_rng(len(month_starts))
    weights = []
    for day in month_starts:
        w = rng.dirichlet(np.ones(4))
        weights.append((float(day.value), ",".join("{}:{:.4f}".format(s, x) for s, x in zip(members.split(","), w))))
    write_table(stock_dir, "index_weight", "000300.SH",
                np.array(weights, dtype=[("date", "f8"), ("stock_symbols", "<U65000")]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the data root: the stores go to <root>/qlcore/stock")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--start", default="2024-01-02", help="first day of the day bars")
    parser.add_argument("--end", default="2025-06-30", help="last day of the bars")
    parser.add_argument("--minute-days", type=int, default=20, help="trading days of minute bars, up to --end")
    parser.add_argument("--tick-days", type=int, default=3, help="trading days of stock ticks, up to --end")
    parser.add_argument("--stocks", type=int, help="write a universe of this many stocks (day bars only, with "
                                                   "the index) in place of the sample")
    parser.add_argument("--years", type=int, default=5, help="the universe's years of day bars, up to --end")
    args = parser.parse_args(argv)
    if args.stocks:
        summary = make_universe(os.path.abspath(os.path.expanduser(args.root)), args.stocks, args.years, args.seed,
                                args.end)
        first, last = summary["days"]
        print("universe of {} stocks in {}".format(len(summary["stocks"]), summary["stock_dir"]))
        print("  day bars {:%Y-%m-%d} to {:%Y-%m-%d}".format(first, last))
        return
    summary = make_sample_data(os.path.abspath(os.path.expanduser(args.root)), args.seed, args.start, args.end,
                               args.minute_days, args.tick_days)
    first, last = summary["days"]
    print("sample data in {}".format(summary["stock_dir"]))
    print("  day bars {:%Y-%m-%d} to {:%Y-%m-%d}, minute bars from {:%Y-%m-%d}, ticks from {:%Y-%m-%d}".format(
        first, last, summary["minute_from"], summary["tick_from"]))
    print("  instruments: {}".format(", ".join(summary["instruments"])))


if __name__ == "__main__":
    main()
