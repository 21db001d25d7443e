# Stand-in for the engine core's progress mod: a progress bar over the run's trading days, on a terminal only.
import sys

from qlcore.events import EVENT
from qlcore.interface import AbstractMod


class ProgressMod(AbstractMod):
    def __init__(self):
        self._env = None
        self._bar = None

    def start_up(self, env, mod_config):
        self._env = env
        if not sys.stderr.isatty():
            return
        env.event_bus.add_listener(EVENT.POST_SYSTEM_INIT, self._start)
        env.event_bus.add_listener(EVENT.POST_SETTLEMENT, self._step)

    def _start(self, event):
        from tqdm import tqdm
        self._bar = tqdm(total=len(self._env.trading_days), unit="day", file=sys.stderr)

    def _step(self, event):
        self._bar.set_postfix_str("{:%Y-%m-%d}".format(self._env.calendar_dt), refresh=False)
        self._bar.update(1)

    def tear_down(self, code, exception=None):
        if self._bar is not None:
            self._bar.close()
            self._bar = None
