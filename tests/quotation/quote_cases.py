"""Instruments and reply pieces shared by the quotation tests."""
import pandas as pd

from orvana.mod.stock.model import Instrument

STOCK = Instrument(order_book_id="600000.SH", type="stock")              # remote code SH(600000)
FUTURE = Instrument(order_book_id="RB2410", type="FUTURE", exchange="上海期货交易所")   # SHFE(RB2410)
UGFF_FUTURE = Instrument(order_book_id="IF1909", type="FUTURE", market_hq="UGFF")
OPTION = Instrument(order_book_id="10001234.SH", type="OPTION")           # SH(10001234)


def minute_code(text):
    """The decimal minute code of "YYYY-MM-DD HH:MM" (the stock services' bar time)."""
    t = pd.Timestamp(text)
    return "%d%02d%02d%02d%02d" % (t.year - 1990, t.month, t.day, t.hour, t.minute)


def stock_bar(time, close, volume=1000.0, high=None, low=None, open_=None, code_form=minute_code):
    """The Items of one stock Record: ticker, time and prices, volume and turnover."""
    high = close + 0.1 if high is None else high
    low = close - 0.1 if low is None else low
    open_ = close if open_ is None else open_
    return [("5", "600000"), ("1", code_form(time)), ("7", open_), ("8", high), ("9", low), ("11", close),
            ("13", volume), ("19", volume * close)]
