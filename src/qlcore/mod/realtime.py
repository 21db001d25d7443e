# Stand-in for the engine's real-time mod (setting "realtime"): the strategy directory of a real-time run.
"""Settings: "persist_path" (the strategy directory), "trade_api" (the live account
interface, or None) and "signal_mode".

At start-up the mod makes the strategy directory the run's persistence store (a
`DiskPersistProvider` there), offers "trade_api" as the environment's trade proxy, and
from then on appends the display record of every fill to the file "trade_logs" in that
directory, one JSON line per fill, written in one piece.
"""
import json
import os

from qlcore.events import EVENT
from qlcore.interface import AbstractMod
from qlcore.utils.disk_persist_provider import DiskPersistProvider


class RealtimeMod(AbstractMod):
    def __init__(self):
        self._path = None

    def start_up(self, env, mod_config):
        self._path = mod_config.persist_path
        os.makedirs(self._path, exist_ok=True)
        env.set_persist_provider(DiskPersistProvider(self._path))
        env._trade_proxy = mod_config.get("trade_api")
        env.event_bus.add_listener(EVENT.TRADE, self._on_trade)

    def _on_trade(self, event):
        line = json.dumps(event.trade.output_json(), default=str) + "\n"
        with open(os.path.join(self._path, "trade_logs"), "a") as handle:
            handle.write(line)
