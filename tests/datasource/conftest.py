"""Fixtures of the historical data source tests: one sample data root per test session,
made by the sample-data generator, and the process's `Swiftfeed` over it."""
import os

import numpy as np
import pytest

from orvana.mod.quillon import setting
from sample_roots import feed, generator, load_example, sample  # noqa: F401  (fixtures)


@pytest.fixture(scope="session")
def research_example():
    return load_example("research_example")


@pytest.fixture
def no_instance(feed, monkeypatch, tmp_path):
    """Swiftfeed as before its first construction, INFO_PATH a fresh directory; the
    session's instance is back after the test."""
    cls = type(feed)
    monkeypatch.delattr(cls, "_instance")
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "info"))
    return cls


@pytest.fixture(scope="session")
def stored(sample):
    """stored(dataset, symbol): a table of the sample read directly, as (field list, float64 rows)."""
    import bcolz
    from orvana.mod.quillon.utils.colshelf import Colshelf

    def read(dataset, symbol):
        rows = bcolz.open(os.path.join(sample["stock_dir"], dataset, symbol), mode="r")[:]
        return list(Colshelf.name_config[dataset]["fields"]), np.asarray(rows)
    return read


@pytest.fixture
def recorder():
    """The class Recorder (below), for tests that check what passes to a store or a loader."""
    return Recorder


class Recorder(object):
    """Stands in for a bar store or a history loader and keeps the calls it gets."""

    def __init__(self, answer=None, fields=("trade_date", "close")):
        self.calls = []
        self.answer = answer
        self.fields = list(fields)

    def _record(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answer(*args, **kwargs) if callable(self.answer) else self.answer
        return call

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self._record(name)
