"""The stock question client against a real HTTP question service on 127.0.0.1."""
import datetime

import pytest

from orvana.mod.quillon import setting
from orvana.mod.quillon.utils import recorder
from orvana.mod.stock.utils import askbox
from orvana.mod.stock.utils.askbox import Askbox

START = datetime.date(2024, 1, 2)
END = datetime.datetime(2024, 3, 29, 15, 0)
FAILED = "初始化askbox股票池失败."
RETRYING = "Retrying in 1 seconds..."


def ok(result=None, **extra):
    body = {"status_code": 0, "status_msg": "ok"}
    if result is not None:
        body["result"] = result
    body.update(extra)
    return body


def warnings(records):
    return [message for level, message in records if level == "WARNING"]


def test_request_and_answer(question_service, display, pauses):
    question_service.answer(ok({"pool": "000001.XSHE,600000.XSHG,", "other": "300750.XSHE"}))
    answer = Askbox().question("市盈率小于 20 的银行股", START, END)
    assert answer == {"pool": ["000001.XSHE", "600000.XSHG"], "other": ["300750.XSHE"]}
    assert list(answer) == ["pool", "other"] and type(answer) is dict
    assert all(type(code) is str for codes in answer.values() for code in codes)
    assert question_service.params() == [("query", "市盈率小于 20 的银行股"), ("startDate", "20240102"),
                                          ("endDate", "20240329"), ("parserVersion", "")]
    # an HTML form query string: UTF-8 percent escapes, a blank as +
    assert question_service.requests[-1].startswith(
        "query=%E5%B8%82%E7%9B%88%E7%8E%87%E5%B0%8F%E4%BA%8E+20+")
    assert warnings(display) == [] and pauses == []


@pytest.mark.parametrize("version, sent", [(None, ""), ("", ""), (0, ""), (2, "2"), ("v3", "v3")])
def test_parser_version(question_service, version, sent):
    box = Askbox(version) if version is not None else Askbox()
    assert box.version == (version or "")
    box.question("q", START, END)
    assert question_service.params()[-1] == ("parserVersion", sent)


@pytest.mark.parametrize("value, codes", [
    ("a,b,", ["a", "b"]),
    (",a,,b,", ["a", "", "b"]),
    (",,,", [""]),
    (" a , b", [" a ", " b"]),
    ("", []),
    (None, []),
    (0, []),
    ([], []),
])
def test_code_lists(question_service, display, value, codes):
    question_service.answer(ok({"k": value}))
    assert Askbox().question("q", START, END) == {"k": codes}
    assert warnings(display) == []


@pytest.mark.parametrize("body", [ok(), ok({}), ok({}, status_code=0.0), ok({}, status_code=False)])
def test_empty_success_is_answered_at_once(question_service, display, pauses, body):
    question_service.answer(body)
    assert Askbox().question("q", START, END) == {}
    assert len(question_service.requests) == 1
    assert warnings(display) == [] and pauses == []


@pytest.mark.parametrize("reply, warning", [
    ({"status_code": "0", "status_msg": "text zero", "result": {"k": "a"}}, "初始化askbox股票池失败: text zero."),
    ({"status_code": 1}, "初始化askbox股票池失败: None."),
    ({"status_msg": "no code", "result": {"k": "a"}}, "初始化askbox股票池失败: no code."),
    ((500, ok({"k": "a"})), FAILED),
    ((404, b"missing"), FAILED),
    (b"{not json", FAILED),
    (b"\xff\xfe{}", FAILED),
    ([1, 2], FAILED),
    ({"status_code": 0, "result": None}, FAILED),
    (ok(["a"]), FAILED),
    (ok({"k": 5}), FAILED),
])
def test_failed_tries(question_service, display, pauses, engine_logs, reply, warning):
    question_service.answer(reply)
    answer = Askbox().question("q", START, END)
    assert answer == {} and type(answer) is dict
    assert len(question_service.requests) == 2
    assert warnings(display) == [warning, RETRYING, warning]
    assert pauses == [1]


def test_fail_then_succeed(question_service, display, pauses, engine_logs):
    question_service.answer((500, b"busy"), ok({"k": "a,b"}))
    assert Askbox().question(question_str="q", start_dt=START, end_dt=END) == {"k": ["a", "b"]}
    assert len(question_service.requests) == 2
    assert warnings(display) == [FAILED, RETRYING]
    assert engine_logs.system_log.records == []


@pytest.mark.parametrize("no_address", ["missing", "none"])
def test_no_address(question_service, display, pauses, monkeypatch, no_address):
    if no_address == "missing":
        monkeypatch.delattr(setting, "ASKBOX_URL")
    else:
        monkeypatch.setattr(setting, "ASKBOX_URL", None)
    assert Askbox().question("q", START, END) == {}
    assert question_service.requests == []
    assert warnings(display) == [FAILED, RETRYING, FAILED]
    assert pauses == [1]


def test_address_read_on_every_try(question_service, display, pauses, monkeypatch):
    # the first try has no address; the deployment supplies it before the second
    monkeypatch.setattr(setting, "ASKBOX_URL", None)
    monkeypatch.setattr(__import__("time"), "sleep",
                        lambda seconds: (pauses.append(seconds), setattr(setting, "ASKBOX_URL", question_service.url)))
    question_service.answer(ok({"k": "a"}))
    assert Askbox().question("q", START, END) == {"k": ["a"]}
    assert len(question_service.requests) == 1 and pauses == [1]


def test_dates_without_formatting_fail(question_service, display, pauses):
    assert Askbox().question("q", "2024-01-02", END) == {}
    assert question_service.requests == []
    assert warnings(display) == [FAILED, RETRYING, FAILED]


def test_time_out_is_eight_seconds(question_service, monkeypatch):
    import requests
    seen = []

    class Recording(object):
        @staticmethod
        def get(url, **kwargs):
            seen.append(kwargs["timeout"])
            return requests.get(url, **kwargs)

    monkeypatch.setattr(askbox, "requests", Recording)
    Askbox().question("q", START, END)
    assert seen == [8] and len(question_service.requests) == 1


def test_wrapped_once_by_the_retry_decorator():
    question = Askbox.question
    assert question.__name__ == "question"
    tried = question.__wrapped__
    assert tried.__name__ == "question" and tried.__wrapped__.__name__ == "question"
    assert not hasattr(tried.__wrapped__, "__wrapped__")


# ---- a call that gets no answer ----------------------------------------------------------------

@pytest.mark.parametrize("mute", ["level", "run key"])
def test_no_answer_reaches_the_system_log_when_the_display_log_is_muted(question_service, display, pauses,
                                                                        engine_logs, monkeypatch, mute):
    if mute == "level":
        monkeypatch.setattr(recorder.log, "limited", recorder.log.LIMIT_MSG["ERROR"])
    else:
        monkeypatch.setattr(recorder.log, "key", b"run-1")
    question_service.answer((500, b"down"))
    assert Askbox().question("银行股", START, END) == {}
    assert display == []
    assert engine_logs.system_log.records == [
        ("ERROR", "初始化askbox股票池失败: 两次请求均未成功, 返回空结果. 问句: 银行股")]


def test_every_no_answer_is_a_new_empty_mapping(question_service, pauses):
    question_service.answer((500, b"down"))
    box = Askbox()
    first = box.question("q", START, END)
    first["filled by the caller"] = ["x"]
    assert box.question("q", START, END) == {}
