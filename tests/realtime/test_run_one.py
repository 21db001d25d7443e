"""The per-trigger engine run: the run configuration, the records around the run and its failures."""
import pandas as pd
import pytest

from orvana.mod.realtime.realtime import realtime_trade

DT = pd.Timestamp("2024-03-15 09:31")


@pytest.fixture
def service(user, engine, service_log, clock):
    clock("2024-03-15 12:31")
    return realtime_trade("STOCK", "DAILY", True, name="s1", source_code="def init(c): pass", capital_base=5000,
                          benchmark="000300.XSHG", trade_api="api")


def task(**changes):
    base = {"_id": "s1", "user_id": 7, "benchmark": "000300.XSHG", "non_init": True}
    base.update(changes)
    return {k: v for k, v in base.items() if v is not KeyError}


def test_the_run_configuration(service, engine):
    backtest = task()
    assert service.run_one(DT, backtest) is None
    assert backtest == {"benchmark": "000300.XSHG", "non_init": True}
    (run,) = engine.runs
    config = run["config"]
    assert run["source_code"] == "def init(c): pass"
    assert list(config["base"].items())[:8] == [
        ("frequency", "1d"), ("start_date", DT), ("end_date", DT), ("benchmark", "000300.XSHG"), ("current_dt", DT),
        ("resume_mode", True), ("persist", True), ("persist_mode", "on_normal_exit")]
    assert config["base"]["accounts"] == {"stock": 5000}
    assert config["extra"] == {"force_run_init_when_pt_resume": True}
    assert config["mod"]["quillon"] == {"enable_streamsink": False, "enabled": True, "daily_collect_trade": False}
    assert list(config["mod"]["realtime"].items()) == [
        ("enabled", True), ("priority", 110), ("persist_path", service.persist_path), ("trade_api", "api"),
        ("signal_mode", True)]
    assert config["mod"]["stock_paper"] == {"enabled": True}


@pytest.mark.parametrize("frequency, expected", [("MINUTE", "1m"), ("WEEKLY", None)])
def test_the_frequency_is_mapped(service, engine, frequency, expected):
    service.frequency = frequency
    service.run_one(DT, task(benchmark=KeyError, non_init=False))
    base = engine.runs[0]["config"]["base"]
    assert base["frequency"] == expected and base["benchmark"] is None
    assert engine.runs[0]["config"]["extra"]["force_run_init_when_pt_resume"] is False


def test_records_of_a_successful_run(service, service_log):
    service.run_one(DT, task())
    assert service_log.records == [("INFO", "start run realtime(s1, 2024-03-15 09:31:00, 7)"),
                                   ("INFO", "end run realtime(s1, 2024-03-15 09:31:00, 7)"),
                                   ("INFO", "realtime_run_time_delta")]
    timing = service_log.extras[-1]
    assert list(timing) == ["run_delta", "run_target_dt", "run_end_dt", "backtest_id", "usetime", "user_id", "market",
                            "frequency", "status"]
    assert timing == {"run_delta": 3 * 3600.0, "run_target_dt": "2024-03-15 09:31:00",
                      "run_end_dt": "2024-03-15 12:31:00", "backtest_id": "s1", "usetime": 0.0, "user_id": 7,
                      "market": "STOCK", "frequency": "DAILY", "status": "success"}


def test_a_failed_run_is_logged_and_raised_again(service, engine, service_log):
    engine.fail_at.add(DT)
    engine.duration[DT] = 2
    with pytest.raises(RuntimeError) as caught:
        service.run_one(DT, task())
    assert str(caught.value) == "run failed at 2024-03-15 09:31:00"
    levels = [r[0] for r in service_log.records]
    assert levels == ["INFO", "INFO", "WARNING", "INFO"]
    assert service_log.records[1][1] == "fail run realtime(s1, 2024-03-15 09:31:00, 7)"
    assert "in run\n" in service_log.records[2][1] and service_log.records[2][1].endswith(
        "RuntimeError: run failed at 2024-03-15 09:31:00\n")
    assert service_log.extras[-1]["status"] == "fail" and service_log.extras[-1]["usetime"] == 120.0


def test_a_task_without_its_identifiers_fails_before_any_record(service, engine, service_log):
    backtest = task(user_id=KeyError)
    with pytest.raises(KeyError):
        service.run_one(DT, backtest)
    assert "_id" not in backtest and service_log.records == [] and engine.runs == []


def test_a_task_without_non_init_is_a_failed_run(service, engine, service_log):
    with pytest.raises(KeyError):
        service.run_one(DT, task(non_init=KeyError))
    assert [r[1].split("(")[0] for r in service_log.records[:2]] == ["start run realtime", "fail run realtime"]
    assert service_log.extras[-1]["status"] == "fail" and engine.runs == []
