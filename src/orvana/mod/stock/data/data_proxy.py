# Stand-in for the outside module `orvana.mod.stock.data.data_proxy`: the stock side's data proxy.
"""The data proxy of the stock side: the questions the engine, the models and the
research module ask, answered by order book id over a data source (`Swiftfeed`)."""
import pandas as pd

from qlcore.environment import Environment


_BAR_OBJECT = []    # the bar view class, once imported


class DataProxy(object):
    def __init__(self, data_source):
        self._data_source = data_source
        self._instruments_at = (None, None)     # (the run's time, the data source's instrument dictionary then)
        self._facts_of = (None, None, None)     # (run environment, dividend store, date) of the kept day facts
        self._dividends_on = {}                 # order book id -> its book-date dividend on that date: none
        self._splits_on = {}                    # order book id -> its ex-date share ratio on that date

    def _day_facts(self, date):
        """The day facts kept for `date` during the current run, or None outside a run's
        time. The stores do not change during a run, so a question asked again for the
        same id and date (the previous close of a position asks for the day's dividend and
        split whenever it is read) has the answer it had: the facts of one date are kept,
        those of another date, run or dividend store start afresh."""
        env = Environment._env
        if env is None or env.calendar_dt is None:
            return None
        store = getattr(self._data_source, "_dividends", None)
        kept_env, kept_store, kept_date = self._facts_of
        if kept_env is not env or kept_store is not store or not (
                kept_date is date or (type(kept_date) is type(date) and kept_date == date)):
            self._facts_of = (env, store, date)
            self._dividends_on = {}
            self._splits_on = {}
        return self

    def _instrument_dict(self):
        """The data source's instrument dictionary, read once per time of a run (a bar) and
        on every call outside one."""
        env = Environment._env
        now = None if env is None else env.calendar_dt
        if now is not None and self._instruments_at[0] is now:
            return self._instruments_at[1]
        found = self._data_source.instrument_dict
        if now is not None:
            self._instruments_at = (now, found)
        return found

    @property
    def _dividends(self):
        return self._data_source._dividends

    def instruments(self, sym_or_id):
        """The instrument of an order book id or a symbol; a list gives a list. None when unknown."""
        if type(sym_or_id) is str:
            env = Environment._env
            if env is not None:
                at, instruments = self._instruments_at
                if at is not None and at is env.calendar_dt:
                    instrument = instruments.get(sym_or_id)
                    if instrument is not None:
                        return instrument
        if isinstance(sym_or_id, (list, tuple)):
            return [self.instruments(x) for x in sym_or_id]
        instruments = self._instrument_dict()
        instrument = instruments.get(sym_or_id)
        if instrument is None:
            for candidate in instruments.values():
                if getattr(candidate, "symbol", None) == sym_or_id:
                    return candidate
        return instrument

    def _instrument(self, order_book_id):
        instrument = self.instruments(order_book_id)
        if instrument is None:
            raise ValueError("unknown order book id {!r}".format(order_book_id))
        return instrument

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The bar view (`BarObject`) of the instrument's bar at `dt`, or None when there is none."""
        instrument = self.instruments(order_book_id)
        if instrument is None:
            raise ValueError("unknown order book id {!r}".format(order_book_id))
        record = self._data_source.get_bar(instrument, dt, frequency)
        if record is None:
            return None
        if not _BAR_OBJECT:
            from orvana.mod.stock.bar import BarObject
            _BAR_OBJECT.append(BarObject)
        return _BAR_OBJECT[0](instrument, record)

    def history_bars(self, order_book_id, bar_count, frequency, field, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        return self._data_source.history_bars(self._instrument(order_book_id), bar_count, frequency, field, dt,
                                              skip_suspended, include_now, adjust_type, adjust_orig)

    def fast_history(self, order_book_id, bar_count, frequency, field, dt):
        """The last `bar_count` values of one field up to `dt`, unadjusted, suspended bars kept."""
        answer = self.history_bars(order_book_id, bar_count, frequency, [field], dt, False, False, None)
        return answer["data"][field]

    def get_prev_close(self, order_book_id, dt, frequency=None):
        return self._data_source.get_pre_close_price(self._instrument(order_book_id), dt)

    def get_prev_settlement(self, order_book_id, dt):
        return self._data_source.get_pre_settle_price(self._instrument(order_book_id), dt)

    def get_previous_trading_date(self, date):
        return self._data_source.get_pre_trade_date(date)

    def previous_execution_day(self, dt):
        return self._data_source.get_pre_trade_date(dt)

    def ensure_execution_day(self, dt, n=-1):
        """`dt`'s day when it is a trading date, else the trading date before (n < 0) or after it."""
        day = pd.Timestamp(dt).normalize()
        if day in self._data_source.get_trading_calendar():
            return day
        if n < 0:
            return self._data_source.get_pre_trade_date(day)
        return self._data_source.get_after_trade_date(day)

    def public_fund_commission(self, order_book_id, is_buy):
        """The fund's subscription (buy) or redemption fee rate."""
        instrument = self._instrument(order_book_id)
        if is_buy:
            return getattr(instrument, "purchase_fee_rate", 0.0015)
        return getattr(instrument, "redeem_fee_rate", 0.005)

    def get_dividend_by_book_date(self, order_book_id, date):
        if type(order_book_id) is str and self._day_facts(date) is not None:
            kept = self._dividends_on
            if order_book_id in kept:
                return None
            found = self._dividends.get_dividends_with_book_date(order_book_id, date)
            if found is None:
                kept[order_book_id] = None
            return found
        return self._dividends.get_dividends_with_book_date(order_book_id, date)

    def get_split_by_ex_date(self, order_book_id, date):
        if type(order_book_id) is str and self._day_facts(date) is not None:
            kept = self._splits_on
            try:
                return kept[order_book_id]
            except KeyError:
                pass
            found = self._data_source.get_split(order_book_id, date)
            if found is None or type(found) in (int, float):
                kept[order_book_id] = found
            return found
        return self._data_source.get_split(order_book_id, date)

    def get_future_contracts(self, underlying, date):
        """The contracts of a futures variety tradable on `date` (listed, not yet de-listed), nearest first."""
        code = underlying.upper()
        day = pd.Timestamp(date)
        contracts = [i for i in self._data_source.instrument_dict.values()
                     if getattr(i, "futures_variety_code", None) == code and i.listed_date <= day < i.de_listed_date]
        contracts.sort(key=lambda i: (i.de_listed_date, i.order_book_id))
        return [i.order_book_id for i in contracts]

    def get_futures_info(self, symbol, date):
        return self._data_source.get_futures_info(symbol, date)

    def get_ticks(self, order_book_id, start_dt, end_dt, fields=None):
        """The ticks from `start_dt` to `end_dt` as a frame: "trade_date" and `fields`.

        Option ticks lie in the stocks' tick tables (one per order book id), which the data
        source itself reads for stocks only.
        """
        instrument = self._instrument(order_book_id)
        source = self._data_source
        if source.get_symbol_type_rough(instrument.order_book_id) == "option":
            return source._frequncy_bars["stock_k"].get_ticks(instrument.order_book_id, start_dt, end_dt, fields)
        return source.get_ticks(instrument, start_dt, end_dt, fields)
