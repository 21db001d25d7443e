# Stand-in for the outside system-information collector `orvana.mod.tradeapi.ctp.datacollect`.
import json
import platform
import socket


def get_system_info():
    """A description of this machine, as UTF-8 JSON bytes."""
    return json.dumps({"host": socket.gethostname(), "system": platform.system(),
                       "machine": platform.machine()}, sort_keys=True).encode("utf-8")
