"""Fixtures of the quotation client and proxy tests: the platform service on 127.0.0.1
answering quotation requests and factor queries, reached through a logged-in platform
client, and the engine's records."""
import os
import sys

import pytest

from orvana.mod.quillon import setting
from orvana.mod.quillon.data import sidevault
from orvana.mod.quillon.utils import callwire
from orvana.mod.stock.data import livefetch, quoteshim

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def logs(engine_logs):
    """logs(): the engine's system records so far, as (level, message, extra)."""
    system_log = engine_logs.system_log

    def read(message=None):
        return [(level, text, extra) for (level, text), extra in zip(system_log.records, system_log.extras)
                if message is None or text == message]
    return read


@pytest.fixture
def quotes(platform_server, platform_client, monkeypatch):
    """The platform service as the quotation client's platform client; program it with
    `quotes.arsenal(answer)`."""
    monkeypatch.setattr(livefetch, "ql_api", platform_client)
    return platform_server


@pytest.fixture
def process_client(platform_server, tmp_path, monkeypatch):
    """The process-wide `ql_api` itself, pointed at the local service and logged in (its
    token and notice files in tmp_path)."""
    client = callwire.ql_api
    monkeypatch.setattr(client, "base_url", platform_server.url)
    monkeypatch.setattr(client, "_token_file", str(tmp_path / "auth"))
    monkeypatch.setattr(client, "_notice_file", str(tmp_path / "notice"))
    monkeypatch.setattr(client, "_refresh_token", None)
    callwire.APIClient._get_token.cache_clear()
    client.login("alice", "secret")
    yield client
    callwire.APIClient._get_token.cache_clear()


@pytest.fixture
def factor_day(platform_server, platform_client, tmp_path, monkeypatch):
    """A fresh factor cache, the query cache in tmp_path asking the local service; answers
    the cache and the query cache's directory."""
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "info"))
    monkeypatch.setattr(sidevault, "ql_api", platform_client)
    cache = quoteshim.TTLCache(maxsize=10240, ttl=72000)
    cache.date = ""
    monkeypatch.setattr(quoteshim, "real_factor_cache", cache)
    return cache, tmp_path / "info" / "extra_store.h5"
