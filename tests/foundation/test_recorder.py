"""The record and display logs, their time stamping and the JSON fallback encoder."""
import datetime
import decimal
import json

import pytest

from orvana.mod.quillon.utils import recorder
from orvana.mod.quillon.utils.recorder import BacktestLog, LogEncoder, ShowLog, logtime_support
from qlcore.environment import Environment


@pytest.fixture
def written(engine_logs):
    """What the logs wrote through the engine's user_normal_log, as (level, message)."""
    return engine_logs.user_normal_log.records


@pytest.fixture
def run_env(monkeypatch):
    env = type("Env", (), {})()
    env.calendar_dt = datetime.datetime(2024, 1, 2, 9, 31)
    env.trading_dt = datetime.datetime(2024, 1, 2, 9, 30)
    monkeypatch.setattr(Environment, "_env", env)
    return env


def test_module_objects():
    assert recorder.__all__ == ["in_log", "log"]
    assert type(recorder.in_log) is BacktestLog and type(recorder.log) is ShowLog
    assert recorder.__doc__ == "记录中间数据、日志数据的接口"
    assert (ShowLog.topic, ShowLog.has_error, ShowLog.LOG_LIMIT_NUM) == ("Log", False, 10000)
    assert ShowLog.LIMIT_MSG == {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    assert list(ShowLog.LIMIT_MSG) == ["ALL", "INFO", "WARN", "ERROR"]
    assert vars(ShowLog()) == {"key": b"", "limited": 0, "log_num": 0, "is_limit": True}
    assert not hasattr(BacktestLog, "warn")
    assert recorder.Log.set_tofile.__doc__ == "只有研究平台生效"


def test_base_log_is_abstract_in_its_writes():
    for name in ("info", "error"):
        with pytest.raises(NotImplementedError, match="^log.{}$".format(name)):
            getattr(recorder.Log(), name)("x")


def test_display_line(written):
    log = ShowLog()
    log.info("text", 1, None, type="TRADE", datetime="ignored")
    log.info()
    log.warn("careful", 2.5)
    assert written == [("INFO", "text 1 None"), ("INFO", ""), ("WARNING", "careful 2.5")]
    assert log.log_num == 2


@pytest.mark.parametrize("level, is_limit, expected_levels, limited", [
    ("WARN", True, ["WARNING", "ERROR"], 2),
    ("error", True, ["ERROR"], 3),
    ("ALL", True, ["INFO", "WARNING", "ERROR"], 0),       # "ALL" changes nothing
    ("iNfO", False, ["INFO", "WARNING", "ERROR"], 1),
    (b"info", True, ["INFO", "WARNING", "ERROR"], 0),     # bytes never match
])
def test_level_gate(written, level, is_limit, expected_levels, limited):
    log = ShowLog()
    log.set_limited(level, is_limit)
    log.info("i")
    log.warn("w")
    log.error("e")
    assert [lv for lv, _ in written] == expected_levels
    assert log.limited == limited and log.is_limit is is_limit
    assert log.log_num == (1 if is_limit and "INFO" in expected_levels else 0)


def test_set_limited_needs_text():
    log = ShowLog()
    with pytest.raises(AttributeError):
        log.set_limited(3, False)
    assert log.is_limit is True


def test_line_limit(written):
    log = ShowLog()
    for n in range(10002):
        log.info(n)
    assert len(written) == 10001
    assert written[9999] == ("INFO", "9999") and written[10000] == ("INFO", "日志条数超过限制,以下日志省略")
    assert log.log_num == 10001
    log.warn("still")
    assert written[-1] == ("WARNING", "still") and log.log_num == 10001
    log.set_limited("info", False)
    log.info("unlimited")
    assert written[-1] == ("INFO", "unlimited") and log.log_num == 10001


def test_key_silences_but_still_counts(written):
    log = ShowLog()
    log.set_key("run-7")
    assert log.key == "run-7".encode("utf-8")
    for _ in range(20000):
        log.info("x")
    assert written == [] and log.log_num == 10001
    assert log.set_tofile("f.log") is False
    log.set_key(b"")
    assert log.log_num == 0
    log.info("back")
    assert written == [("INFO", "back")]


def test_set_key_encoding_failure(engine_logs):
    log = ShowLog()
    log.log_num = 5
    with pytest.raises(Exception, match="^回测标示编码失败！$") as caught:
        log.set_key(None)
    assert type(caught.value) is Exception and isinstance(caught.value.__cause__, AttributeError)
    assert engine_logs.system_log.records == [("ERROR", "回测标示编码失败！")]
    assert log.log_num == 0 and log.key == b""


def test_set_tofile_redirects_the_engine_logger(tmp_path, engine_logs):
    target = tmp_path / "run.log"
    assert ShowLog().set_tofile(str(target)) is True
    recorder.in_log.info("to the file")
    assert "to the file" in target.read_text(encoding="utf-8")


def test_record_log_hands_records_over_unchanged(written):
    log = BacktestLog()
    record = {"tradelogs": [{"trade_price": 10.0}]}
    log.info(record, type="TRADE")
    assert written[0][1] is record
    log.set_key("k")
    log.info(record, type="TRADE")
    assert len(written) == 1
    with pytest.raises(TypeError):
        log.info()


def test_record_log_error_never_reraises_without_key(written):
    log = BacktestLog()
    try:
        raise ValueError("handled")
    except ValueError:
        log.error("failed")
    log.error("outside")
    assert written == [("ERROR", "failed"), ("ERROR", "outside")]


def test_display_error_reraises_the_handled_exception(written):
    log = ShowLog()
    error = ValueError("handled")
    with pytest.raises(ValueError) as caught:
        try:
            raise error
        except ValueError:
            log.error("bad argument")
    assert caught.value is error
    log.error("no handler")
    assert written == [("ERROR", "bad argument"), ("ERROR", "no handler")]


@pytest.mark.parametrize("cls", [ShowLog, BacktestLog])
def test_first_error_under_a_key_latches(written, cls):
    log = cls()
    log.set_key("k")
    with pytest.raises(KeyError):
        try:
            raise KeyError("first")
        except KeyError:
            log.error("one")
    assert log.has_error is True and cls.has_error is False
    try:
        raise KeyError("second")
    except KeyError:
        log.error("two")           # does nothing at all
    log.set_key("other")
    assert log.has_error is True and written == []


def test_error_gated_away_entirely(written):
    log = ShowLog()
    log.limited = 4
    try:
        raise ValueError()
    except ValueError:
        log.error("x")
    assert written == [] and log.has_error is False


def test_logtime_support_stamps_calls(run_env):
    seen = []

    def f(*args, **kwargs):
        """f's doc"""
        seen.append((args, kwargs))
        return "ignored"

    caller_kwargs = {"type": "T"}
    wrapped = logtime_support("calendar_dt")(f)
    assert wrapped(1, **caller_kwargs) is None
    wrapped(2, datetime=None)
    assert seen == [((1,), {"type": "T", "datetime": run_env.calendar_dt}), ((2,), {"datetime": None})]
    assert caller_kwargs == {"type": "T"}
    assert wrapped.__name__ == "f" and wrapped.__doc__ == "f's doc"
    logtime_support("no_such_field")(f)(3)
    assert seen[-1] == ((3,), {"datetime": None})
    with pytest.raises(TypeError):
        logtime_support(5)(f)(4)
    with pytest.raises(TypeError):
        logtime_support("calendar_dt")(lambda x: x)(1)


def test_logtime_support_outside_a_run(monkeypatch):
    monkeypatch.setattr(Environment, "_env", None)
    seen = []
    logtime_support("trading_dt")(lambda **kw: seen.append(kw))()
    assert seen == [{"datetime": None}]


def test_logtime_support_on_the_logs(run_env, monkeypatch):
    stamped = []
    real = recorder.logtime_support
    assert ShowLog.info.__qualname__ == "ShowLog.info" and ShowLog.info.__wrapped__.__name__ == "info"

    def spy(*args, **kwargs):
        stamped.append(kwargs.get("datetime"))

    # the wrapped body ignores `datetime`; a wrapper around a spy shows which field each log reads
    monkeypatch.setattr(Environment, "_env", run_env)
    real("trading_dt")(spy)()
    real("calendar_dt")(spy)()
    assert stamped == [run_env.trading_dt, run_env.calendar_dt]


def test_log_encoder():
    moment = datetime.datetime(2024, 1, 2, 9, 30)
    text = json.dumps({"dt": moment, "n": 1, "ok": True, "none": None, "items": [1.5], "set": {1},
                       "d": decimal.Decimal("1.10"), "day": moment.date()}, cls=LogEncoder)
    assert json.loads(text) == {"dt": str(moment), "n": 1, "ok": True, "none": None, "items": [1.5],
                                "set": "{1}", "d": "1.10", "day": "2024-01-02"}
