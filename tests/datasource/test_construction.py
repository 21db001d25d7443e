"""One Swiftfeed per process, and the stores its first construction opens."""
import datetime
import os

import pandas as pd
import pytest

from orvana.mod.quillon import setting
from orvana.mod.stock.data import swiftfeed as module
from orvana.mod.stock.data.swiftfeed import Swiftfeed

BAR_KEYS = [("stock_d", "daily"), ("stock_m", "minute"), ("stock_k", "tick"), ("futures_d", "daily_futures"),
            ("futures_m", "minute_futures"), ("fund_d", "daily_fund"), ("fund_m", "minute"),
            ("repo_d", "daily_repo"), ("repo_m", "minute_repo"), ("option_d", "daily_option"),
            ("option_m", "minute_option")]
EXTRAS = ["index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight", "mtss",
          "money_flow", "fund_net_value"]


def test_one_instance_per_process(feed, sample):
    assert Swiftfeed() is feed
    assert Swiftfeed("other") is feed
    assert Swiftfeed(path="other", unknown=1) is feed
    assert feed._path == os.path.join(sample["root"], "qlcore", "stock")
    before = dict(vars(feed))
    feed.__init__(1, 2, x=3)
    assert vars(feed) == before
    assert isinstance(feed, module.BaseDataSource)


def test_catalogues(feed):
    assert [(k, s._name) for k, s in feed._frequncy_bars.items()] == BAR_KEYS
    assert type(feed._frequncy_bars["stock_k"]) is module.StockTickDataStore
    assert list(feed._frequncy_loader) == [k for k, _ in BAR_KEYS]
    for key, loader in feed._frequncy_loader.items():
        assert loader._store is feed._frequncy_bars[key]
        assert loader._dividends is feed._dividends
    assert [(k, s._name) for k, s in feed._extra_reader.items()] == [(n, n) for n in EXTRAS]
    # every store got a live view of its own, all reading the same instrument dictionary
    views = [s._instruments for s in feed._frequncy_bars.values()]
    assert len({id(v) for v in views}) == len(views)
    assert views[0]["600000.SH"] is feed.instrument_dict["600000.SH"]


@pytest.mark.parametrize("value, day, moment", [
    (datetime.datetime(2020, 1, 2, 14, 35), "2020-01-02", "2020-01-02 14:35"),
    (datetime.date(2020, 1, 2), "2020-01-02", "2020-01-02"),
    ("2020-01-02 14:35:07.5", "2020-01-02", "2020-01-02 14:35:07.5"),
    (pd.Timestamp("2020-01-02 14:35:00.000000123"), "2020-01-02", "2020-01-02 14:35:00.000000123"),
    (pd.Timestamp("2020-01-02 14:35", tz="Asia/Shanghai"), "2020-01-02 00:00+08:00", "2020-01-02 14:35+08:00"),
    (1577975700000000000, "2020-01-02", "2020-01-02 14:35"),
])
def test_time_normalisers(feed, value, day, moment):
    normal = feed._frequncy_dt_normal
    assert sorted(normal) == ["d", "m", "t"]
    assert normal["d"](value) == pd.Timestamp(day).value
    assert normal["m"](value) == normal["t"](value) == pd.Timestamp(moment).value
    assert normal["d"](None) == normal["m"](None) == pd.NaT.value


def test_first_construction_with_a_path(no_instance):
    made = no_instance("futures")
    assert made is no_instance()
    root = os.path.join(setting.INFO_PATH, "futures")
    assert made._path == root and os.path.isdir(root)
    assert made._trading_dates._path == os.path.join(root, "trading_dates.bcolz")
    assert made._trading_dates._market == "futures"


def test_missing_parents_are_made_and_existing_roots_kept(no_instance, tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path / "a" / "b"))
    no_instance()
    assert os.path.isdir(tmp_path / "a" / "b" / "stock")
    keep = tmp_path / "kept"
    (keep / "stock").mkdir(parents=True)
    (keep / "stock" / "note").write_text("mine")
    del no_instance._instance
    monkeypatch.setattr(setting, "INFO_PATH", str(keep))
    no_instance()
    assert (keep / "stock" / "note").read_text() == "mine"


def test_failed_construction_leaves_no_instance(no_instance):
    with pytest.raises(TypeError, match="_init"):
        no_instance(1, 2)
    assert "_instance" not in vars(no_instance)
    made = no_instance()
    assert no_instance(1, 2) is made


def test_a_failing_store_leaves_no_instance(no_instance):
    opened = []
    bar_store, tick_store = module.StockBarDataStore, module.StockTickDataStore

    def counting(*args):
        opened.append(args[0])
        return bar_store(*args)

    def broken(*args):
        raise OSError("tick store unreadable")

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(module, "StockBarDataStore", counting)
        patch.setattr(module, "StockTickDataStore", broken)
        with pytest.raises(OSError, match="unreadable"):
            no_instance()
        assert "_instance" not in vars(no_instance) and opened == ["daily", "minute"]
        patch.setattr(module, "StockTickDataStore", tick_store)
        no_instance()
    assert opened[2:] == [d for k, d in BAR_KEYS if k != "stock_k"]


@pytest.mark.parametrize("path", ["/etc", "..", "../elsewhere", "stock/../../x", os.path.join("a", "..", "b")])
def test_paths_outside_the_data_root_are_refused(no_instance, path):
    with pytest.raises(ValueError, match="below INFO_PATH"):
        no_instance(path)
    assert "_instance" not in vars(no_instance)
