"""The shared strategy verbs and the decorators that list and silence them."""
import pytest

from orvana.mod.quillon.api import verbshelf
from orvana.mod.quillon.api.verbshelf import (backtest_mode_noeffect, enable_profile, export_as_api, noop,
                                              record, record_json, resume_mode_noeffect, set_benchmark)
from qlcore.environment import Environment
from qlcore.utils.exception import QLInvalidArgument


def test_module_names_and_listing():
    assert verbshelf.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]
    names = [name for name in vars(verbshelf) if not name.startswith("__")]
    assert names == ["json", "wraps", "decorate_api_exc", "EXECUTION_PHASE", "Environment", "ExecutionContext",
                     "verify_that", "log", "in_log", "export_as_api", "noop", "resume_mode_noeffect",
                     "backtest_mode_noeffect", "enable_profile", "set_benchmark", "record", "record_json"]
    for name in verbshelf.__all__:
        assert getattr(verbshelf, name).__name__ == name
    assert set_benchmark.__doc__ == "\n    设置基准\n    "
    assert record.__doc__ is None and record_json.__doc__ is None and enable_profile.__doc__ is None


def test_export_as_api_lists_and_wraps(monkeypatch):
    monkeypatch.setattr(verbshelf, "__all__", [])

    def verb():
        raise KeyError("inside")

    exported = export_as_api(verb)
    export_as_api(verb)
    assert verbshelf.__all__ == ["verb", "verb"]
    assert exported is not verb and exported.__wrapped__ is verb
    with pytest.raises(KeyError) as caught:
        exported()
    assert caught.value.user_exc is True
    with pytest.raises(AttributeError):
        export_as_api(object())


def test_noop_takes_anything():
    assert noop() is None and noop(1, 2, x=3) is None


@pytest.mark.parametrize("resume_mode", [True, 1, "yes", 0, "", None, False])
@pytest.mark.parametrize("decorator", [resume_mode_noeffect, backtest_mode_noeffect])
def test_mode_decorators(make_env, decorator, resume_mode):
    make_env(resume_mode=resume_mode)
    calls = []

    def verb(a, b=2, *rest, **named):
        """help"""
        calls.append((a, b, rest, named))
        return "done"

    verb.marker = "kept"
    wrapped = decorator(verb)
    runs = bool(resume_mode) == (decorator is backtest_mode_noeffect)
    assert wrapped(1, 5, 6, key="k") == ("done" if runs else None)
    assert calls == ([(1, 5, (6,), {"key": "k"})] if runs else [])
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__doc__, wrapped.__module__) == \
        (verb.__name__, verb.__qualname__, "help", verb.__module__)
    assert wrapped.__wrapped__ is verb and wrapped.marker == "kept"


def test_mode_is_read_at_every_call_and_errors_pass(make_env):
    @resume_mode_noeffect
    def verb():
        raise ValueError("boom")

    make_env(resume_mode=True)
    assert verb() is None
    make_env(resume_mode=False)
    with pytest.raises(ValueError, match="boom"):
        verb()
    Environment._env = None
    with pytest.raises(AttributeError):      # no run in progress: neither noop nor the verb
        verb()


# ---- record and record_json ------------------------------------------------------------------

def test_record_accumulates_in_call_order(env):
    record(a=1)
    record(b=2)
    record(a=3)
    assert list(env.record_dict.items()) == [("a", 3), ("b", 2)]


def test_record_starts_a_new_mapping_when_empty(env):
    published = {}
    env.record_dict = published
    record()
    assert env.record_dict == {} and env.record_dict is not published
    env.record_dict = None
    record(x=1)
    assert env.record_dict == {"x": 1}
    before = env.record_dict
    record()
    assert env.record_dict is before and before == {"x": 1}


def test_record_outside_a_run_and_with_positional_arguments(env):
    with pytest.raises(TypeError, match=r"^record\(\) takes 0 positional arguments but 1 was given$"):
        record({"a": 1})
    assert env.record_dict == {}
    Environment._env = None
    assert record(a=1) is None


def circular():
    items = [1]
    items.append(items)
    return items


@pytest.mark.parametrize("value, error", [
    (circular(), ValueError),                        # a container holding itself
    ({(1, 2): "pair"}, TypeError),                   # a key JSON has no kind for
    (10 ** 5000, ValueError),                        # more digits than the interpreter turns into text
    ({"deep": [{"k": {1j: 0}}]}, TypeError),
], ids=["circular", "tuple key", "long int", "deep key"])
def test_record_refuses_what_the_record_cannot_carry(env, value, error):
    record(kept=1)
    with pytest.raises(error, match=r"^record\(\) cannot store the value of 'bad': "):
        record(fine=2, bad=value)
    assert env.record_dict == {"kept": 1}                           # nothing of the refused call
    record(big=10 ** 400, text={"when": object(), 2: [None, float("nan")]})   # written, if only as text
    assert list(env.record_dict) == ["kept", "big", "text"]


@pytest.mark.parametrize("value, text", [
    ("a", '"a"'),
    (None, "null"),
    (True, "true"),
    (1.5, "1.5"),
    ("沪深", '"\\u6caa\\u6df1"'),
    ({"k": [1, float("nan"), float("-inf")]}, '{"k": [1, NaN, -Infinity]}'),
])
def test_record_json_texts(env, value, text):
    record_json(x=value)
    assert env.record_dict == {"x": text}


def test_record_json_order_and_failure(env):
    record_json(b=1, a=[2])
    assert list(env.record_dict.items()) == [("b", "1"), ("a", "[2]")]
    with pytest.raises(TypeError):
        record_json(c=3, d=object())
    assert list(env.record_dict.items()) == [("b", "1"), ("a", "[2]")]


def test_record_json_goes_through_the_exported_record(env, monkeypatch):
    seen = []
    monkeypatch.setattr(verbshelf, "record", lambda **values: seen.append(values))
    record_json(x=[1])
    assert seen == [{"x": "[1]"}] and env.record_dict == {}


# ---- enable_profile -----------------------------------------------------------------------------

def test_enable_profile_switches_the_profiler_on(env):
    names = ["handle_bar"]
    assert enable_profile(names) is None
    assert env.config.extra.enable_profiler is True and env.config.extra.profiler_functions == ["handle_bar"]
    names.append("later")
    assert env.config.extra.profiler_functions == ["handle_bar"]


def test_enable_profile_default_is_not_shared_between_runs(make_env):
    first = make_env()
    enable_profile()
    first.config.extra.profiler_functions.append("leaked")
    second = make_env()
    enable_profile()
    assert second.config.extra.profiler_functions == []


def test_enable_profile_refuses_other_sequences(env, engine_logs):
    enable_profile(("handle_bar",))
    assert vars(env.config.extra) == {}
    assert engine_logs.user_normal_log.records == [("ERROR", "enable_profile 参数不是 list() 类型")]
    with pytest.raises(KeyError):            # the display log re-raises what its caller handles
        try:
            raise KeyError("handled")
        except KeyError:
            enable_profile("handle_bar")
    assert vars(env.config.extra) == {}


def test_enable_profile_does_nothing_in_resume_mode(make_env):
    env = make_env(resume_mode=True)
    assert enable_profile(["x"]) is None and enable_profile(("x",)) is None
    assert vars(env.config.extra) == {}


# ---- set_benchmark ------------------------------------------------------------------------------

def test_set_benchmark_during_initialisation(env, on_init, handed, engine_logs):
    assert set_benchmark("000300.SH") is None
    assert env.config.base.benchmark == "000300.SH"
    assert handed.calls == [("000300.SH", {"type": "BENCHMARK"})]
    assert engine_logs.user_normal_log.records == [("INFO", "000300.SH")]


def test_set_benchmark_outside_its_phase_is_refused(env, handed):
    with pytest.raises(RuntimeError) as caught:
        set_benchmark("000300.SH")
    assert caught.value.user_exc is True
    assert env.config.base.benchmark is None and handed.calls == []


def test_set_benchmark_unknown_instrument(env, on_init, handed):
    with pytest.raises(QLInvalidArgument) as caught:
        set_benchmark("999999.XX")
    assert caught.value.user_exc is True
    assert env.config.base.benchmark is None and handed.calls == []


def test_set_benchmark_does_nothing_in_resume_mode(make_env, on_init, handed):
    env = make_env(resume_mode=True)
    assert set_benchmark("999999.XX") is None          # not even tested
    assert env.config.base.benchmark is None and handed.calls == []


def test_set_benchmark_stores_the_id_unchanged(make_env, on_init, handed):
    env = make_env()
    env.data_proxy.known.add("000300.sh")
    set_benchmark(order_book_id="000300.sh")
    assert env.config.base.benchmark == "000300.sh"
