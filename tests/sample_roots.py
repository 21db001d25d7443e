"""Data roots for tests: the generated sample (made once per test session), small crafted
roots, and the process's data source pointed at one of them."""
import contextlib
import importlib.util
import os

import numpy as np
import pandas as pd
import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples")
_cache = {}


def load_example(name):
    """An example script of examples/ as a module (not run as a script)."""
    if name not in _cache:
        spec = importlib.util.spec_from_file_location("examples_" + name, os.path.join(EXAMPLES, name + ".py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _cache[name] = module
    return _cache[name]


def sample_root(tmp_path_factory):
    """The generator's summary of the session's sample: 5 days of minute bars, 2 of ticks."""
    if "sample" not in _cache:
        root = str(tmp_path_factory.mktemp("sample"))
        _cache["sample"] = load_example("make_sample_data").make_sample_data(root, minute_days=5, tick_days=2)
    return _cache["sample"]


def forget_calendars():
    """The calendar helpers' caches emptied: the research calendar is the data root's."""
    from orvana.mod.quillon.modules.vxcelery_utils import daybook
    daybook.getAllTradeDays.__wrapped__.cache_clear()
    daybook.getRawTradeDays.__wrapped__.cache_clear()


@contextlib.contextmanager
def swiftfeed_over(root):
    """The process-wide Swiftfeed, built anew over the data root `root`; the one before
    comes back afterwards."""
    from orvana.mod.quillon import setting
    from orvana.mod.stock.data.swiftfeed import Swiftfeed
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(setting, "INFO_PATH", os.path.join(root, "qlcore"))
        if "_instance" in vars(Swiftfeed):
            patch.delattr(Swiftfeed, "_instance")
        forget_calendars()
        yield Swiftfeed()
        if "_instance" in vars(Swiftfeed):
            del Swiftfeed._instance
    forget_calendars()


@pytest.fixture(scope="session")
def generator():
    return load_example("make_sample_data")


@pytest.fixture(scope="session")
def sample(tmp_path_factory):
    """The session's generated sample (see `sample_root`)."""
    return sample_root(tmp_path_factory)


@pytest.fixture(scope="session")
def feed(sample):
    """The process-wide Swiftfeed over the session's sample."""
    with swiftfeed_over(sample["root"]) as built:
        yield built


def use_data_root(monkeypatch, root):
    """The process's data source, and the research module's data proxy over it, read `root`
    (Swiftfeed is made afresh; the one before, and the proxy, come back after the test)."""
    from orvana.mod.quillon import setting
    from orvana.mod.stock import studydesk
    from orvana.mod.stock.data.data_proxy import DataProxy
    from orvana.mod.stock.data.swiftfeed import Swiftfeed
    monkeypatch.setattr(setting, "INFO_PATH", os.path.join(root, "qlcore"))
    forget_calendars()
    monkeypatch.setattr(Swiftfeed, "_instance", None, raising=False)     # what was there comes back afterwards
    monkeypatch.delattr(Swiftfeed, "_instance")
    monkeypatch.setattr(studydesk, "data_proxy", DataProxy(Swiftfeed()))


@pytest.fixture
def sample_data(tmp_path_factory, monkeypatch):
    """The session's generated sample, read by the data source of the test's runs."""
    sample = sample_root(tmp_path_factory)
    use_data_root(monkeypatch, sample["root"])
    return sample


@pytest.fixture
def crafted(tmp_path, monkeypatch):
    """crafted(days, bars, index_closes=None): a crafted data root (`crafted_root`), read by the test's runs."""
    def make(days, bars, index_closes=None):
        root = crafted_root(tmp_path / "crafted", days, bars, index_closes)
        use_data_root(monkeypatch, root)
        return root
    return make


STOCK_FIELDS = dict(prev_close=10.0, open=10.0, high=10.5, low=9.5, close=10.0, volume=1e6, turnover=1e7,
                    high_limit=11.0, low_limit=9.0, is_paused=0.0, is_st=0.0, factor=1.0)


def crafted_root(root, days, bars, index_closes=None):
    """A data root of one stock, "600000.SH" (lots of 100), and the index "000300.SH" over the
    trading `days` (texts): `bars` holds one dictionary of day-bar fields per day (over
    STOCK_FIELDS), or None for a day without a bar; `index_closes` one close per day (None:
    no bar that day). Minute bars: none."""
    gen = load_example("make_sample_data")
    stock_dir = os.path.join(str(root), "qlcore", "stock")
    os.makedirs(stock_dir, exist_ok=True)
    sessions = pd.DatetimeIndex(pd.to_datetime(days))
    gen.write_trading_dates(stock_dir, sessions)
    rows = [dict(STOCK_FIELDS, trade_date=day.value, **fields) for day, fields in zip(sessions, bars)
            if fields is not None]
    gen.write_rows(stock_dir, "daily", "600000.SH", rows)
    closes = [3000.0 + k for k in range(len(sessions))] if index_closes is None else index_closes
    gen.write_rows(stock_dir, "daily", "000300.SH", [
        dict(trade_date=day.value, open=c, high=c, low=c, close=c, prev_close=c, volume=1e9, turnover=1e12, factor=1.0)
        for day, c in zip(sessions, closes) if c is not None])
    for symbol in ("600000.SH", "000300.SH"):
        gen.write_table(stock_dir, "minute", symbol, np.empty((0, len(gen.fields("minute")))))
    gen.write_instruments(stock_dir, [
        gen.instrument_record("600000.SH", "浦发银行", "stock", board_type="MainBoard"),
        gen.instrument_record("000300.SH", "沪深300", "INDX", round_lot=1)])
    gen.write_dividends(stock_dir, [])
    return str(root)
