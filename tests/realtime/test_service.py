"""The real-time entry: schedule table, realtime_trade, RunTime, and the service's strategy
directory, attribute file and run tasks."""
import json
import os
import sys

import pandas as pd
import pytest

from orvana.mod.quillon.modules.vxcelery_utils.slatefold import Slatefold
from orvana.mod.quillon.utils import paths
from orvana.mod.realtime import realtime
from orvana.mod.realtime.realtime import RealtimeService, RunTime, realtime_trade, runtime_conf

SETTINGS = {"name": "ma", "source_code": "def init(context): pass", "capital_base": 100000, "benchmark": "000300.XSHG"}


def service(**changes):
    settings = dict(SETTINGS, **changes)
    return realtime_trade(settings.pop("stock_market", "STOCK"), settings.pop("frequency", "DAILY"), True, **settings)


def attrs_file(user, name="ma"):
    return user / "persist" / name / "__attrs__"


# ---- the schedule and the entry -------------------------------------------------------------------

@pytest.mark.parametrize("market, frequency, start, end, count", [
    ("STOCK", "DAILY", "04:00:00", "15:30:00", 8), ("STOCK", "MINUTE", "04:00:00", "15:30:00", 0),
    ("FUTURES", "DAILY", "04:00:00", "21:01:00", 11), ("FUTURES", "MINUTE", "04:00:00", "21:01:00", 0),
    ("STKFUS", "DAILY", "04:00:00", "21:01:00", 11), ("STKFUS", "MINUTE", "04:00:00", "21:01:00", 0),
    ("FUND", "DAILY", "09:00:00", "15:30:00", 4),
])
def test_schedule_rows(market, frequency, start, end, count):
    row = runtime_conf[market][frequency]
    assert row[:2] == [start, end] and len(row[2]) == count
    if count:
        assert row[2][0] == start and row[2][-1] == end and row[2] == sorted(row[2])
    if market == "STKFUS":
        assert row == runtime_conf["FUTURES"][frequency]
    assert list(runtime_conf) == ["STOCK", "FUTURES", "STKFUS", "FUND"]


def test_a_call_with_only_the_settings_serves_stock_daily_from_now(user, monkeypatch):
    started = []
    monkeypatch.setattr(RealtimeService, "start", lambda self, target, recover=False: started.append((target, recover)) or self)
    got = realtime_trade(**SETTINGS)
    assert isinstance(got, RealtimeService)
    assert (got.stock_market, got.frequency) == ("STOCK", "DAILY")
    assert (got.start_time, got.end_time) == (pd.Timedelta(hours=4), pd.Timedelta(hours=15, minutes=30))
    (target, recover), = started
    assert recover is False and len(target) == 8
    assert target[0] == pd.Timedelta(hours=4) and target[-1] == pd.Timedelta(hours=15, minutes=30)


def test_a_dry_run_builds_the_directory_and_runs_nothing(user):
    got = service(frequency="MINUTE")
    assert got.time_delta == pd.Timedelta(minutes=1)
    assert json.loads(attrs_file(user).read_text()) == {"signal_mode": True}


@pytest.mark.parametrize("market, frequency, missing", [("FUND", "MINUTE", "MINUTE"), ("stock", "DAILY", "stock"),
                                                        ("STOCK", "TICK", "TICK")])
def test_an_unknown_schedule_row_builds_nothing(user, market, frequency, missing):
    with pytest.raises(KeyError) as caught:
        realtime_trade(market, frequency, True, **SETTINGS)
    assert caught.value.args == (missing,)
    assert not (user / "persist").exists()


def test_settings_the_entry_makes_itself_cannot_be_given_again(user):
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'start_time'"):
        realtime_trade(start_time=pd.Timedelta(0), **SETTINGS)
    with pytest.raises(TypeError):
        realtime_trade("STOCK", "DAILY", True, False, "extra", **SETTINGS)
    with pytest.raises(TypeError):
        realtime_trade(dry_run=True, name="ma")   # the service needs its other settings


# ---- RunTime ------------------------------------------------------------------------------------

def test_runtime_makes_the_user_current_at_construction(user, monkeypatch):
    monkeypatch.setattr(paths.User, "user_id", None)
    before = os.getcwd()
    RunTime(7)
    assert paths.get_user_id() == 7 and os.getcwd() == before


def test_runtime_scope_puts_the_users_directory_on_the_search_path_for_its_length_only(user, tmp_path):
    os.chdir(str(tmp_path))
    search_path = list(sys.path)
    with RunTime(7) as bound:
        assert bound is None
        assert os.getcwd() == str(user)
        assert sys.path[0] == str(user) and "" not in sys.path[:1]
    assert sys.path == search_path and os.getcwd() == str(tmp_path)
    assert paths.get_user_path() == str(user)


def test_runtime_scope_lets_an_error_through_and_still_leaves_the_users_directory(user, tmp_path):
    os.chdir(str(tmp_path))
    with pytest.raises(ZeroDivisionError):
        with RunTime(7):
            1 / 0
    assert os.getcwd() == str(tmp_path) and str(user) not in sys.path


def test_runtime_scope_leaves_an_entry_it_did_not_add(user, tmp_path):
    sys.path.insert(0, str(user))
    with RunTime(7), RunTime(7):
        assert sys.path.count(str(user)) == 1
    assert sys.path[0] == str(user)


def test_runtime_without_a_user_directory_does_not_enter(user, tmp_path):
    os.chdir(str(tmp_path))
    with pytest.raises(FileNotFoundError):
        with RunTime(8):
            pass
    assert os.getcwd() == str(tmp_path) and paths.get_user_id() == 8


# ---- the strategy directory and its attribute file ----------------------------------------------------

def test_a_new_strategy_gets_its_directory_and_signal_mode(user):
    got = service()
    assert got.persist_path == str(user / "persist" / "ma")
    assert list(vars(got))[-8:] == ["name", "attrs", "frequency", "source_code", "capital_base", "benchmark",
                                    "trade_api", "signal_mode"]
    assert got.attrs.path == str(attrs_file(user))
    assert got.trade_api is None and got.signal_mode is True and got.last_run_dt is None


@pytest.mark.parametrize("stored, given, passes", [
    (None, True, True), (None, False, True),                         # no file: no check
    ({"signal_mode": False}, True, False), ({"signal_mode": False}, False, True),
    ({"signal_mode": True}, True, True), ({"signal_mode": True}, False, False),
    ({}, True, True), ({}, False, False),                            # absent key stands for true
    ({"signal_mode": 1}, True, False), ({"signal_mode": "true"}, True, False), ({"signal_mode": 1}, False, False),
])
def test_signal_mode_check(user, stored, given, passes):
    (user / "persist" / "ma").mkdir(parents=True)
    if stored is not None:
        attrs_file(user).write_text(json.dumps(dict(stored, last_run_dt="2024-03-14 15:30:00")))
    if passes:
        service(signal_mode=given)
        content = json.loads(attrs_file(user).read_text())
        assert content["signal_mode"] is given
        if stored is not None:
            assert content["last_run_dt"] == "2024-03-14 15:30:00"
    else:
        with pytest.raises(AssertionError, match="该策略原signal_mode与传入不匹配"):
            service(signal_mode=given)
        assert json.loads(attrs_file(user).read_text()).get("signal_mode") == stored.get("signal_mode")


@pytest.mark.parametrize("name", ["../other", "..", ".", "", "/etc", "a/b", "a\\b", "a\0b"])
def test_a_strategy_name_that_leaves_its_directory_is_refused(user, name):
    with pytest.raises(ValueError, match="invalid strategy name"):
        service(name=name)
    assert not (user / "persist").exists() or not any((user / "persist").iterdir())
    assert not (user.parent / "other").exists()


def test_a_strategy_directory_that_resolves_elsewhere_is_refused(user, tmp_path):
    (user / "persist").mkdir()
    (tmp_path / "elsewhere").mkdir()
    os.symlink(str(tmp_path / "elsewhere"), str(user / "persist" / "ma"))
    with pytest.raises(ValueError, match="invalid strategy name: 'ma'"):
        service()
    assert not (tmp_path / "elsewhere" / "__attrs__").exists()


@pytest.mark.parametrize("name", ["均线 策略", "a..b", "v1.2"])
def test_plain_names_are_kept(user, name):
    assert service(name=name).persist_path == str(user / "persist" / name)


def test_the_directory_follows_the_current_user(user, monkeypatch):
    got = service()
    (user.parent / "8").mkdir()
    monkeypatch.setattr(paths.User, "user_id", 8)
    assert got.persist_path == str(user.parent / "8" / "persist" / "ma")


def test_run_tasks_record_their_trigger_first(user, monkeypatch):
    got = service()
    first = got.get_task_async(pd.Timestamp("2024-03-15 09:31"))
    assert list(first.items()) == [("_id", "ma"), ("user_id", 7), ("benchmark", "000300.XSHG"), ("non_init", True)]
    assert json.loads(attrs_file(user).read_text()) == {"signal_mode": True, "last_run_dt": "2024-03-15 09:31:00"}
    assert got.last_run_dt == pd.Timestamp("2024-03-15 09:31")
    assert got.get_task_async("2024-03-15 15:30")["non_init"] is False
    assert service().get_task_async(pd.Timestamp("2024-03-18 09:31"))["non_init"] is False
    assert attrs_file(user).read_text().endswith('"last_run_dt": "2024-03-18 09:31:00"}')


def test_persist_is_a_new_view_at_every_read(user):
    got = service()
    first, second = got.persist, got.persist
    assert isinstance(first, Slatefold) and first is not second
    assert (first.stock_market, first.frequency, first.paper_id, first.capital_base) == ("STOCK", "DAILY", "ma", 100000)
    assert first.cluster_conn._path == got.persist_path
