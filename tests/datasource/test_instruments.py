"""The instrument table: its 8-hour refresh, the table frame, listings and futures terms."""
import math
import os
import pickle

import pandas as pd
import pytest

from orvana.mod.quillon.data.instrument_store import InstrumentStore
from orvana.mod.quillon.utils import decokit
from orvana.mod.stock.model import Instrument

T = pd.Timestamp


class Clock(object):
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    """The clock the cached properties read, set far past any value cached so far."""
    fake = Clock(4.0e9)
    monkeypatch.setattr(decokit, "time", fake)
    return fake


def test_eight_hour_refresh(feed, clock):
    store, table = feed._instruments, feed.instrument_dict   # the stale values are rebuilt first
    frame = feed.instruments_df
    view = feed._frequncy_bars["stock_d"]._instruments
    clock.now += 28800
    assert feed._instruments is store and feed.instrument_dict is table
    clock.now += 1
    fresh = feed._instruments
    assert fresh is not store and fresh.get_all_instruments()[0] is not store.get_all_instruments()[0]
    assert feed.instrument_dict is not table
    # a store's view reads the rebuilt dictionary without being told; the frame stays as first built
    assert view["600000.SH"] is feed.instrument_dict["600000.SH"] is not table["600000.SH"]
    assert view.get("000000.XX") is None
    assert feed.instruments_df is frame


def test_instrument_dictionary(feed, sample):
    table = feed.instrument_dict
    assert list(table) == sample["instruments"]
    stock = table["600000.SH"]
    assert isinstance(stock, Instrument) and stock.type == "stock" and stock.listed_date == T("1999-11-10")
    assert stock.de_listed_date == T("2200-01-01")
    assert feed._instruments._path == os.path.join(feed._path, "instruments.pk")


def test_instruments_frame(feed):
    frame = feed.instruments_df
    assert list(frame.index) == list(range(len(frame)))
    assert frame["order_book_id"].tolist() == [i.order_book_id for i in feed.get_all_instruments()]
    assert {"type", "symbol", "listed_date", "de_listed_date"} <= set(frame.columns)
    # attributes only futures have are NaN on the other rows
    assert math.isnan(frame.set_index("order_book_id").loc["600000.SH", "contract_multiplier"])


@pytest.mark.parametrize("day, listed", [("2023-05-15", False), ("2023-05-16", True), ("2024-05-16", True),
                                         ("2024-05-17", False)])
def test_listed_on_a_date(feed, day, listed):
    assert ("RB2405" in feed.date_instryments(T(day))["order_book_id"].tolist()) is listed


def test_de_listing_date(feed):
    far = T("2200-01-01 00:00:00")
    assert feed._get_de_list_date(far) is far
    assert feed._get_de_list_date(T("2024-05-16")) == T("2024-05-15")
    assert feed._get_de_list_date(T("2005-01-04")) is None


def test_conversions(feed):
    entries = {"a": "12", "b": float("nan"), "c": "x", "d": 3.9, "e": 7}
    assert feed._convert_int(entries, {"a": 0, "b": -1, "c": -2, "d": 0}) is entries
    assert entries == {"a": 12, "b": -1, "c": -2, "d": 3, "e": 7}
    with pytest.raises(OverflowError):
        feed._convert_int({"a": float("inf")}, {"a": 0})
    with pytest.raises(KeyError):
        feed._convert_int({}, {"missing": 0})
    entries = {"a": "12.5", "b": "", "c": float("nan"), "d": "nan", "e": 50}
    feed._convert_percentage(entries, {"a": (0.0, 100), "b": (0.0, 100), "c": (1.0, 100), "d": (1.0, 10),
                                       "e": (0.0, 100)})
    assert entries["a"] == 0.125 and entries["b"] == 0.0 and entries["e"] == 0.5
    assert math.isnan(entries["c"]) and math.isnan(entries["d"])
    with pytest.raises(ZeroDivisionError):
        feed._convert_percentage({"a": 1}, {"a": (0.0, 0)})


def test_futures_terms(feed):
    assert feed.get_futures_info("RB", T("2000-01-01")) == {
        "symbol": "RB", "name": "螺纹钢", "commission": 0.0001, "margin_rate": 0.07, "contract_multiplier": 10,
        "exchange": "上海期货交易所", "unit": 1.0}
    assert feed.get_futures_info(symbol="rb", symbol_date=None) is None
    assert feed.get_futures_info("IF", None) is None


def test_instrument_file_holds_plain_data_only(tmp_path):
    good = tmp_path / "instruments.pk"
    good.write_bytes(pickle.dumps([{"order_book_id": "600000.SH", "listed_date": "2005-01-04", "n": 1.5}]))
    (record,) = InstrumentStore(str(good), "stock", Instrument).get_all_instruments()
    assert record.listed_date == T("2005-01-04") and record.n == 1.5

    class Payload(object):
        def __reduce__(self):
            return (os.system, ("touch " + str(tmp_path / "pwned"),))

    bad = tmp_path / "bad.pk"
    bad.write_bytes(pickle.dumps([{"order_book_id": "x", "trap": Payload()}]))
    with pytest.raises(pickle.UnpicklingError, match="plain data only"):
        InstrumentStore(str(bad), "stock", Instrument)
    assert not (tmp_path / "pwned").exists()
    with pytest.raises(FileNotFoundError):
        InstrumentStore(str(tmp_path / "none.pk"), "stock", Instrument)


def test_tables_of_python_objects_are_refused(tmp_path, monkeypatch):
    import bcolz
    import numpy as np
    from orvana.mod.quillon import setting
    from orvana.mod.quillon.data.extra_bcolz_store import ExtraBcolzStore
    from orvana.mod.stock.data.stock_bar_data_store import StockBarBcolzStore
    monkeypatch.setattr(setting, "INFO_PATH", str(tmp_path))
    for dataset in ("mtss", "daily"):
        (tmp_path / "stock" / dataset).mkdir(parents=True)
        bcolz.carray(np.array([1, "x"], dtype=object), rootdir=str(tmp_path / "stock" / dataset / "600000.SH"),
                     mode="w").flush()
    with pytest.raises(ValueError, match="Python objects are not read"):
        ExtraBcolzStore("mtss").get_bars("600000.SH", ["date"])
    with pytest.raises(ValueError, match="Python objects are not read"):
        StockBarBcolzStore("daily", {}).get_bars("600000.SH", 0)
