"""Fixtures of the platform client and column store tests."""
import types

import pytest
import requests

from orvana.mod.quillon.utils import callwire


class RecordingRequests(object):
    """The real HTTP library, with every call it is asked for kept in `calls`."""

    exceptions = requests.exceptions

    def __init__(self):
        self.calls = []

    def request(self, method, url, **kwargs):
        self.calls.append(("request", method, url, kwargs))
        return requests.request(method, url, **kwargs)

    def post(self, url, **kwargs):
        self.calls.append(("post", "POST", url, kwargs))
        return requests.post(url, **kwargs)


@pytest.fixture
def http(monkeypatch):
    """Record the HTTP calls the client makes (they still go out)."""
    recorder = RecordingRequests()
    monkeypatch.setattr(callwire, "requests", recorder)
    return recorder


@pytest.fixture
def clock(monkeypatch):
    """The token cache's clock, moved by hand: clock.now += 7200."""
    fake = types.SimpleNamespace(now=1000.0)
    fake.monotonic = lambda: fake.now
    monkeypatch.setattr(callwire, "time", fake)
    callwire.APIClient._get_token.cache_clear()
    yield fake
    callwire.APIClient._get_token.cache_clear()
