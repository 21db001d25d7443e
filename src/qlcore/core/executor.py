# Stand-in for the engine core's executor: the run's trading days, bars and settlements, as events.
"""Every trading day of the configured range runs, in this order:

    PRE_BEFORE_TRADING, BEFORE_TRADING, POST_BEFORE_TRADING     at 09:00
    for each bar time (15:00 for day bars; each minute of the stock sessions, 09:31 to
    11:30 and 13:01 to 15:00, for minute bars): the bar dictionary moves to the bar time,
    then PRE_BAR, BAR, POST_BAR, each carrying `bar_dict`
    PRE_AFTER_TRADING, AFTER_TRADING, POST_AFTER_TRADING        at 15:00
    PRE_SETTLEMENT, SETTLEMENT, POST_SETTLEMENT                  at 15:00

Orders placed during BAR fill at once (ORDER_* and TRADE events, qlcore.core.broker).
Every event carries `calendar_dt` and `trading_dt`, the environment's times.
"""
import datetime

import pandas as pd

from qlcore.events import EVENT, Event

BEFORE_TRADING = datetime.time(9, 0)
CLOSE = datetime.time(15, 0)


def _session_minutes(first, last):
    start = datetime.datetime.combine(datetime.date.min, first)
    count = int((datetime.datetime.combine(datetime.date.min, last) - start).total_seconds() // 60) + 1
    return [(start + datetime.timedelta(minutes=k)).time() for k in range(count)]


STOCK_MINUTES = _session_minutes(datetime.time(9, 31), datetime.time(11, 30)) + \
    _session_minutes(datetime.time(13, 1), datetime.time(15, 0))


class Executor(object):
    def __init__(self, env):
        self._env = env
        self._bar_times = [CLOSE] if env.config.base.frequency == "1d" else STOCK_MINUTES

    def trading_days(self):
        """The data source's trading days from the configured start to the end date, as dates."""
        base = self._env.config.base
        calendar = pd.DatetimeIndex(self._env.data_source.get_trading_calendar())
        days = calendar[(calendar >= pd.Timestamp(base.start_date)) & (calendar <= pd.Timestamp(base.end_date))]
        return [day.date() for day in days]

    def _at(self, day, time):
        self._env.calendar_dt = self._env.trading_dt = datetime.datetime.combine(day, time)

    def _publish(self, *event_types, **fields):
        env = self._env
        for event_type in event_types:
            env.event_bus.publish_event(Event(event_type, calendar_dt=env.calendar_dt, trading_dt=env.trading_dt,
                                              **fields))

    def run(self, days):
        env = self._env
        for day in days:
            self._at(day, BEFORE_TRADING)
            self._publish(EVENT.PRE_BEFORE_TRADING, EVENT.BEFORE_TRADING, EVENT.POST_BEFORE_TRADING)
            for time in self._bar_times:
                self._at(day, time)
                env.bar_dict.update_dt(env.calendar_dt)
                self._publish(EVENT.PRE_BAR, EVENT.BAR, EVENT.POST_BAR, bar_dict=env.bar_dict)
            self._at(day, CLOSE)
            self._publish(EVENT.PRE_AFTER_TRADING, EVENT.AFTER_TRADING, EVENT.POST_AFTER_TRADING)
            self._publish(EVENT.PRE_SETTLEMENT, EVENT.SETTLEMENT, EVENT.POST_SETTLEMENT)
