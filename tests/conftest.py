"""Fixtures shared by every subsystem's tests."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from qlcore.utils import logger as engine_logger


@pytest.fixture
def engine_logs():
    """The engine's loggers, emptied before and after the test."""
    loggers = [engine_logger.system_log, engine_logger.user_log, engine_logger.user_system_log,
               engine_logger.user_normal_log]
    for item in loggers:
        item.clear()
        item.filename = None
    yield engine_logger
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
