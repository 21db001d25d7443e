"""Fixtures of the research data API tests: one sample data root per test session, the
process's `Swiftfeed` over it, the research module with its data proxy over that data
source, and recording stand-ins for what the research functions call."""
import pandas as pd
import pytest

from sample_roots import feed, generator, load_example, sample  # noqa: F401  (fixtures)


@pytest.fixture(scope="session")
def research_calls():
    return load_example("research_calls")


@pytest.fixture
def desk(feed, monkeypatch):
    """The research module, its data proxy over the sample's data source, outside a run."""
    from orvana.mod.stock import studydesk
    from orvana.mod.stock.data.data_proxy import DataProxy
    from qlcore.environment import Environment
    monkeypatch.setattr(studydesk, "data_proxy", DataProxy(feed))
    monkeypatch.setattr(Environment, "_env", None)
    return studydesk


class Recorder(object):
    """Keeps the calls made to it, by method name, and answers them with `answers[name]`
    (a value, or a callable given the call's arguments)."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self.answers.get(name)
            return answer(*args, **kwargs) if callable(answer) else answer
        return call

    def named(self, name):
        return [(args, kwargs) for called, args, kwargs in self.calls if called == name]


class Spy(object):
    """Stands for `target`: the calls of the methods `names` are kept (as by a Recorder) and
    passed on; everything else is the target's."""

    def __init__(self, target, *names):
        self._target = target
        self._names = names
        self.calls = []

    def __getattr__(self, name):
        found = getattr(self._target, name)
        if name not in self._names:
            return found

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return found(*args, **kwargs)
        return call

    named = Recorder.named


@pytest.fixture
def recorder():
    return Recorder


@pytest.fixture
def spy():
    return Spy


def bars(times, **columns):
    """A bar frame indexed by `times` (texts), one column per keyword."""
    return pd.DataFrame(columns, index=pd.DatetimeIndex(pd.to_datetime(times)))


@pytest.fixture
def frame_of():
    return bars
