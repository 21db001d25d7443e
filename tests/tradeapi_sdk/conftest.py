"""Fixtures of the broker connectivity SDK tests: the peers of tests/tradeapi_peers.py."""
import pytest

from orvana.utils import logger as root_logger
from tradeapi_peers import broker_directory, futures_env, gateway, pivora_client, terminal, wired  # noqa: F401


@pytest.fixture
def sdk_logs():
    """The root package's loggers, emptied before and after the test."""
    for item in (root_logger.system_log, root_logger.user_log):
        item.clear()
    yield root_logger
    for item in (root_logger.system_log, root_logger.user_log):
        item.clear()

