# Stand-in for the platform mod "quillon", an engine mod outside orvana: the record output and the strategy event hooks of a run.
"""At start-up the mod builds the record output `Streamsink` (unless "enable_streamsink"
is false) and the strategy event hooks `Hookboard`, and registers both on the run's
event bus; at the run's end it gives the engine's user loggers back the operations the
record output pointed at its display log (also when the environment is released
without a tear-down, as a view's is).

Settings: "enable_streamsink" (default true); "daily_last_event", the event after which
the day's recorded values are published (an `EVENT` member or its name; default
POST_AFTER_TRADING, right after the strategy's `after_trading`); "daily_collect_trade"
(default true): the day's fills go into the progress message after the settlement, else
each is sent at once.
"""
from qlcore.events import EVENT
from qlcore.interface import AbstractMod


class QuillonMod(AbstractMod):
    def __init__(self):
        self._streamsink = None
        self._hookboard = None

    def start_up(self, env, mod_config):
        from orvana.mod.quillon.hookboard import Hookboard
        from orvana.mod.quillon.streamsink import Streamsink

        if mod_config.get("enable_streamsink", True):
            last_event = mod_config.get("daily_last_event", EVENT.POST_AFTER_TRADING)
            if not isinstance(last_event, EVENT):
                last_event = EVENT[last_event]
            self._streamsink = Streamsink(env, last_event, collect_trade=mod_config.get("daily_collect_trade", True))
        self._hookboard = Hookboard(env)
        if self._streamsink is not None:
            self._streamsink.register_event()
            # an environment that only serves a view is released without a tear-down
            env.on_release(self._give_loggers_back)
        self._hookboard.register_event()

    def tear_down(self, code, exception=None):
        self._give_loggers_back()

    def _give_loggers_back(self):
        if self._streamsink is not None:
            self._streamsink.restore_loggers()
            self._streamsink = None
