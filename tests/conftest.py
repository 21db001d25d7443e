"""Fixtures shared by every subsystem's tests."""
import json
import os
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from qlcore.utils import logger as engine_logger

# The test extra brings bottleneck (a dependency of the peer library the measure tests
# compare with), which pandas would then use for its statistics; the system runs without
# it, so pandas computes here as it does there.
pd.set_option("compute.use_bottleneck", False)


@pytest.fixture
def engine_logs():
    """The engine's loggers, keeping their records for the test, emptied before and after it."""
    loggers = [engine_logger.system_log, engine_logger.user_log, engine_logger.user_system_log,
               engine_logger.user_normal_log]
    for item in loggers:
        item.clear()
        item.filename = None
    engine_logger.keep_records(True, loggers)
    yield engine_logger
    engine_logger.keep_records(False, loggers)
    for item in loggers:
        item.clear()
        item.filename = None


@pytest.fixture
def fresh_python(tmp_path):
    """Run code in a new interpreter whose HOME is a fresh directory; answer the JSON it prints last.

    For what happens at import time (home directory, configuration file). A failure
    answers {"error": <last line of the traceback>}.
    """
    home = tmp_path / "home"
    home.mkdir()

    def run(code, env=None):
        environ = dict(os.environ, HOME=str(home))
        environ.pop("ASKBOX_URL", None)
        environ.update(env or {})
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environ, cwd=str(home),
                              capture_output=True, text=True)
        if proc.returncode != 0:
            return {"error": proc.stderr.strip().splitlines()[-1]}
        return json.loads(proc.stdout.strip().splitlines()[-1])

    run.home = home
    return run


# ---- the platform RPC service ------------------------------------------------------------

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from platform_server import PlatformServer  # noqa: E402


@pytest.fixture
def platform_server():
    """The platform RPC service on 127.0.0.1 (see tests/platform_server.py)."""
    server = PlatformServer()
    yield server
    server.close()


@pytest.fixture
def platform_client(platform_server, tmp_path, monkeypatch):
    """A platform client of the local service, its files in a fresh ROOT_PATH, logged in as alice."""
    from orvana.mod.quillon import setting
    from orvana.mod.quillon.utils import callwire

    root = tmp_path / "qlroot"
    root.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(root))
    callwire.APIClient._get_token.cache_clear()
    client = callwire.APIClient(base_url=platform_server.url)
    client.login("alice", "secret")
    yield client
    callwire.APIClient._get_token.cache_clear()
