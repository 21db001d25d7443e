"""Trigger scheduling and the per-trigger engine run, on a virtual clock that never waits."""
import json

import pandas as pd
import pytest

from orvana.mod.realtime.realtime import realtime_trade

SETTINGS = {"name": "ma", "source_code": "def init(context): pass", "capital_base": 100000,
            "benchmark": "000300.XSHG"}
STOCK_DAILY = ["04:00", "09:00", "09:01", "09:26", "09:30", "09:31", "15:15", "15:30"]
LISTEN = ("INFO", "start listen realtime service.")


def trade(recover_dt=False, market="STOCK", frequency="DAILY", **settings):
    return realtime_trade(market, frequency, False, recover_dt, **dict(SETTINGS, **settings))


def messages(log):
    return [record for record in log.records if record[1] != "realtime_run_time_delta"]


def last_run(user):
    return json.loads((user / "persist" / "ma" / "__attrs__").read_text()).get("last_run_dt")


def record_last_run(user, text):
    (user / "persist" / "ma").mkdir(parents=True)
    (user / "persist" / "ma" / "__attrs__").write_text(json.dumps({"signal_mode": True, "last_run_dt": text}))


@pytest.fixture
def day(calendar, user, engine, service_log, clock):
    return clock


def test_daily_from_before_the_start(day, engine, service_log, user):
    clock = day("2024-03-15 03:59:58")
    service = trade()
    assert engine.times == STOCK_DAILY
    # each trigger runs when the clock reaches it, not before
    assert [r["clock"] for r in engine.runs] == [r["dt"] for r in engine.runs]
    assert clock.sleeps[:2] == [1, 1]
    assert clock.now == pd.Timestamp("2024-03-15 15:31")
    assert last_run(user) == "2024-03-15 15:30:00"
    assert service.last_run_dt == pd.Timestamp("2024-03-15 15:30")
    assert service_log.records[0] == LISTEN
    assert [r["config"]["extra"]["force_run_init_when_pt_resume"] for r in engine.runs] == [True] + [False] * 7


def test_daily_started_during_the_day_runs_from_the_current_minute(day, engine, user):
    clock = day("2024-03-15 09:30:45")
    trade()
    assert engine.times == ["09:30", "09:31", "15:15", "15:30"]
    assert engine.runs[0]["clock"] == pd.Timestamp("2024-03-15 09:30:45")   # at once


def test_daily_with_today_catches_up_the_early_triggers(day, engine, service_log, user):
    day("2024-03-15 10:00")
    trade("today")
    assert engine.times == ["04:00", "09:00", "09:01", "09:26", "15:15", "15:30"]
    starts = [i for i, r in enumerate(service_log.records) if r[1].startswith("start run")]
    assert starts[3] < service_log.records.index(LISTEN) < starts[4]
    assert all(r["clock"] == pd.Timestamp("2024-03-15 10:00") for r in engine.runs[:4])


def test_today_with_a_trigger_of_today_recorded_catches_nothing_up(day, engine, user):
    record_last_run(user, "2024-03-15 04:00:00")
    day("2024-03-15 10:00")
    trade("today")
    assert engine.times == ["15:15", "15:30"]


def test_today_on_a_day_without_trading_catches_up_and_serves_nothing(day, engine, service_log, user):
    day("2024-03-16 08:00")
    trade("today")
    assert engine.times == ["04:00"]
    assert service_log.records[-1] == LISTEN


@pytest.mark.parametrize("recover_dt", [True, "2024-03-15 09:32"])
def test_recovery_across_past_days(day, engine, user, recover_dt):
    record_last_run(user, "2024-03-15 09:31:00")
    clock = day("2024-03-18 10:00")       # the following Monday
    trade(recover_dt)
    days = [str(r["dt"].date()) for r in engine.runs]
    assert days == ["2024-03-15"] * 2 + ["2024-03-18"] * 8
    assert engine.times == ["15:15", "15:30"] + STOCK_DAILY
    past = [r for r in engine.runs if r["dt"] < pd.Timestamp("2024-03-18 10:00")]
    assert all(r["clock"] == pd.Timestamp("2024-03-18 10:00") for r in past)    # run back to back at once
    assert engine.runs[-1]["clock"] == pd.Timestamp("2024-03-18 15:30")
    assert clock.now == pd.Timestamp("2024-03-18 15:31")


def test_recovery_true_without_a_recorded_trigger_starts_now(day, engine, user):
    day("2024-03-15 15:14:30")
    trade(True)
    assert engine.times == ["15:15", "15:30"]


def test_minute_steps_through_every_minute_to_the_end(day, engine, service_log, user):
    clock = day("2024-03-15 15:25:10")
    service = trade(frequency="MINUTE")
    assert engine.times == ["15:25", "15:26", "15:27", "15:28", "15:29", "15:30"]
    assert [r["config"]["base"]["frequency"] for r in engine.runs] == ["1m"] * 6
    assert engine.runs[1]["clock"] == pd.Timestamp("2024-03-15 15:26")
    assert clock.now == pd.Timestamp("2024-03-15 15:31") and service.frequency == "MINUTE"
    timing = [e for e in service_log.extras if e]
    assert [t["status"] for t in timing] == ["success"] * 6
    assert timing[0]["run_delta"] == 10.0 and timing[0]["usetime"] == 0.0


@pytest.mark.parametrize("start", ["2024-03-15 15:31", "2024-03-16 10:00"])
def test_after_the_end_or_on_a_day_without_trading_nothing_runs(day, engine, user, start):
    clock = day(start)
    trade()
    assert engine.runs == [] and clock.sleeps == []


def test_a_recovery_point_after_now_is_served_from_that_day(day, engine, user):
    day("2024-03-15 09:00")
    trade("2024-03-15 15:15")
    assert engine.times == ["15:15", "15:30"]
    assert engine.runs[0]["clock"] == pd.Timestamp("2024-03-15 09:00")   # the first step at once
    trade("2024-03-20")
    assert len(engine.runs) == 2


def test_a_long_run_delays_the_next_trigger(day, engine, user):
    day("2024-03-15 09:29")
    engine.duration[pd.Timestamp("2024-03-15 09:30")] = 3
    trade()
    assert engine.times == ["09:30", "09:31", "15:15", "15:30"]
    assert engine.runs[1]["clock"] == pd.Timestamp("2024-03-15 09:33")


def test_a_failed_run_ends_the_service_and_a_restart_goes_on_after_it(day, engine, service_log, user):
    day("2024-03-15 09:29")
    engine.fail_at.add(pd.Timestamp("2024-03-15 09:31"))
    with pytest.raises(RuntimeError, match="run failed at 2024-03-15 09:31:00"):
        trade()
    assert engine.times == ["09:30", "09:31"] and last_run(user) == "2024-03-15 09:31:00"
    failed = messages(service_log)[-3:]
    assert failed[0] == ("INFO", "start run realtime(ma, 2024-03-15 09:31:00, 7)")
    assert failed[1] == ("INFO", "fail run realtime(ma, 2024-03-15 09:31:00, 7)")
    assert failed[2][0] == "WARNING" and failed[2][1].startswith("Traceback (most recent call last)")
    assert "RuntimeError: run failed at 2024-03-15 09:31:00" in failed[2][1]
    assert service_log.extras[-1]["status"] == "fail"

    engine.fail_at.clear()
    trade(True)
    assert engine.times == ["09:30", "09:31", "15:15", "15:30"]


@pytest.mark.parametrize("recover_dt", [None, "", float("nan")])
def test_a_recovery_value_that_is_no_time_is_refused(day, engine, user, recover_dt):
    day("2024-03-15 09:00")
    with pytest.raises(ValueError, match="recovery point is not a time"):
        trade(recover_dt)
    assert engine.runs == []


@pytest.mark.parametrize("loop", ["run", "run_target"])
def test_the_loops_refuse_a_recovery_point_that_is_no_time(day, engine, service_log, user, loop):
    service = realtime_trade("STOCK", "DAILY", True, **SETTINGS)
    args = ([pd.Timedelta(hours=9)], None) if loop == "run_target" else (None,)
    with pytest.raises(ValueError, match="recovery point is not a time: None"):
        getattr(service, loop)(*args)
    assert engine.runs == [] and service_log.records == []


def test_a_recorded_trigger_that_is_no_time_is_refused_for_recovery(day, engine, user):
    record_last_run(user, "NaT")
    day("2024-03-15 09:00")
    with pytest.raises(ValueError, match="recovery point is not a time: NaT"):
        trade(True)
    assert engine.runs == []


def test_recovery_value_one_is_a_time(day, engine, user):
    day("2024-03-15 09:00")
    trade(1)   # 1970-01-01 00:00:00.000000001: served from the first trading day on
    assert engine.runs[0]["dt"] == pd.Timestamp("2024-03-01 04:00") and len(engine.runs) == 11 * 8
