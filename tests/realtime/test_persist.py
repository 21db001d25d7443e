"""The engine's persisted state of a real-time strategy: JSON files only, and kept only by
runs that end normally."""
import datetime
import json
import pickle

import pytest

from qlcore import main
from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from qlcore.utils.config import parse_config
from qlcore.utils.disk_persist_provider import DiskPersistProvider
from sample_roots import crafted  # noqa: F401  (fixture)


def test_states_are_json_with_their_dates(tmp_path):
    store = DiskPersistProvider(str(tmp_path / "ma"))
    assert store.load("portfolio") is None and not (tmp_path / "ma").exists()
    state = {"opened": datetime.datetime(2024, 3, 15, 9, 31), "day": datetime.date(2024, 3, 15), "ids": {3, 1},
             "cash": 1.5, "name": "均线"}
    store.store("portfolio", state)
    assert json.loads((tmp_path / "ma" / "portfolio").read_text(encoding="utf-8"))["opened"] == {
        "$datetime": "2024-03-15T09:31:00"}
    assert store.load("portfolio") == dict(state, ids=[1, 3])
    with pytest.raises(TypeError):
        store.store("portfolio", {"thing": object()})
    assert store.load("portfolio")["cash"] == 1.5          # the failed store left the state as it was


@pytest.mark.parametrize("key", ["../x", "", "a/b", "."])
def test_keys_name_files_in_the_store_only(tmp_path, key):
    with pytest.raises(ValueError):
        DiskPersistProvider(str(tmp_path)).store(key, 1)


def test_a_pickle_in_the_store_is_never_unpickled(tmp_path):
    (tmp_path / "portfolio").write_bytes(pickle.dumps({"cash": 1}))
    with pytest.raises(ValueError):
        DiskPersistProvider(str(tmp_path)).load("portfolio")


STRATEGY = {
    "init": lambda context: setattr(context, "bars", 0),
    "handle_bar": lambda context, bar_dict: setattr(context, "bars", context.bars + 1),
}


def failing_bar(context, bar_dict):
    raise RuntimeError("broken strategy")


@pytest.fixture
def resumed(crafted, tmp_path, engine_logs):
    crafted(["2024-03-14", "2024-03-15"], [{}, {}])

    def run(dt, funcs, force_init=False):
        config = parse_config({"base": {"start_date": dt, "end_date": dt, "current_dt": dt, "resume_mode": True,
                                        "persist": True, "accounts": {"stock": 1000}},
                               "extra": {"force_run_init_when_pt_resume": force_init},
                               "mod": {"realtime": {"enabled": True, "persist_path": str(tmp_path / "ma")}}})
        return main.run(config, user_funcs=funcs)

    yield run, DiskPersistProvider(str(tmp_path / "ma"))
    Environment._env = None
    ExecutionContext._phase = None


def test_a_resumed_run_goes_on_from_the_last_one_and_a_failed_one_keeps_nothing(resumed):
    import pandas as pd
    run, store = resumed
    run(pd.Timestamp("2024-03-14 15:30"), STRATEGY)
    assert store.load("user_context")["vars"] == {"bars": 1}
    run(pd.Timestamp("2024-03-15 09:31"), STRATEGY)              # before the day's bar: nothing to run
    assert store.load("user_context")["vars"] == {"bars": 1}
    assert store.load("executor") == {"last_dt": datetime.datetime(2024, 3, 15, 9, 0)}
    with pytest.raises(RuntimeError, match="broken strategy"):
        run(pd.Timestamp("2024-03-15 15:30"), dict(STRATEGY, handle_bar=failing_bar))
    assert store.load("executor") == {"last_dt": datetime.datetime(2024, 3, 15, 9, 0)}
    run(pd.Timestamp("2024-03-15 15:30"), STRATEGY)
    assert store.load("user_context")["vars"] == {"bars": 2}
    run(pd.Timestamp("2024-03-15 15:30"), STRATEGY, force_init=True)   # init again, nothing left to run
    assert store.load("user_context")["vars"] == {"bars": 0}
