"""Contract lists, variety terms and dominant contracts of a futures variety."""
import numpy as np
import pandas as pd
import pytest

from orvana.mod.quillon.utils.pyvalid import ArgumentValidationError
from qlcore.environment import Environment
from qlcore.utils.exception import QLInvalidArgument

T = pd.Timestamp


@pytest.fixture
def proxy(desk, recorder, monkeypatch):
    """A recording data proxy: the previous execution day is the calendar day before, any
    day is an execution day, the contracts are RB1, RB2 and RB3, the terms a small record."""
    calls = recorder(previous_execution_day=lambda dt: T(dt) - pd.Timedelta(days=1),
                     ensure_execution_day=lambda dt, n: T(dt),
                     get_future_contracts=lambda code, date: ["RB1", "RB2", "RB3"],
                     get_futures_info=lambda code, date: {"symbol": code} if code == "RB" else {})
    monkeypatch.setattr(desk, "data_proxy", calls)
    return calls


@pytest.fixture
def in_run(monkeypatch):
    env = Environment()
    env.trading_dt = T("2020-03-09 21:05")
    monkeypatch.setattr(Environment, "_env", env)
    return env


def test_contracts_of_a_variety(desk, proxy):
    assert desk.get_future_code("rb", "2020-03-08 14:30") == ["RB1", "RB2", "RB3"]
    assert proxy.named("get_future_contracts") == [(("rb", T("2020-03-08")), {})]
    assert proxy.named("previous_execution_day") == []


def test_the_default_research_date(desk, proxy, in_run, monkeypatch):
    desk.get_future_code("RB")
    assert proxy.named("previous_execution_day") == [((T("2020-03-09 21:05"),), {})]
    assert proxy.named("get_future_contracts")[-1][0][1] == T("2020-03-08")
    desk.get_future_code("RB", "20200308")
    assert proxy.named("get_future_contracts")[-1][0][1] == T("2020-03-08")
    monkeypatch.setattr(Environment, "_env", None)
    before = T.now()
    desk.get_futures_info("RB")
    after = T.now()
    asked = proxy.named("previous_execution_day")[-1][0][0]
    assert before <= asked <= after
    assert proxy.named("get_futures_info")[-1][0] == ("RB", (asked - pd.Timedelta(days=1)).normalize())
    assert len(proxy.named("previous_execution_day")) == 2


def test_variety_terms(desk, proxy):
    assert desk.get_futures_info("rb", "2020-03-08 14:30") == {"symbol": "RB"}
    assert proxy.named("get_futures_info") == [(("RB", T("2020-03-08")), {})]
    with pytest.raises(QLInvalidArgument) as error:
        desk.get_futures_info("xx", "20200308")           # an empty record is no record
    assert error.value.args == ("找不到 ‘xx’ 品种的信息",)


def test_terms_on_the_sample(desk):
    info = desk.get_futures_info("rb", "20250627")
    assert info["symbol"] == "RB" and info["contract_multiplier"] == 10 and info["exchange"] == "上海期货交易所"
    assert desk.get_future_code("RB", "20250627") == ["RB2510", "RB2601"]


# ---- dominant contracts -----------------------------------------------------------------------------

@pytest.fixture
def bars(desk, proxy, recorder, monkeypatch):
    """get_price_future answers per contract: the day's "main_contract" flags from `flags`
    and the five days' volumes from `volumes` (a contract missing there has no bars);
    get_trade_days answers five days."""
    state = {"flags": {}, "volumes": {}, "asked": []}

    def price(codes, start, end, step, fields):
        state["asked"].append(list(codes))
        out = {}
        for code in codes:
            if fields[1] == "main_contract":
                flag = state["flags"].get(code)
                out[code] = pd.DataFrame({"main_contract": [] if flag is None else [flag]},
                                         index=pd.DatetimeIndex([] if flag is None else [T(start)]))
            else:
                volumes = state["volumes"].get(code, [])
                out[code] = pd.DataFrame({"volume": volumes},
                                         index=pd.bdate_range(T(start), periods=len(volumes)))
        return out
    days = list(pd.bdate_range("2024-06-24", periods=5))
    calls = recorder(get_price_future=price, get_trade_days=lambda **kw: days)
    monkeypatch.setattr(desk, "get_price_future", calls.get_price_future)
    monkeypatch.setattr(desk, "get_trade_days", calls.get_trade_days)
    calls.state, calls.days = state, days
    return calls


@pytest.mark.parametrize("flags, volumes, ranking", [
    ({"RB3": 1.0}, {"RB1": [5, 5], "RB2": [1, 1], "RB3": [1]}, ["RB3", "RB1", "RB2"]),     # flagged first
    ({"RB2": 1.0, "RB3": 1.0}, {"RB1": [1], "RB3": [9]}, ["RB2", "RB3", "RB1"]),           # only the first flag
    ({}, {"RB1": [1], "RB2": [3], "RB3": [2]}, ["RB2", "RB3", "RB1"]),                     # volumes alone
    ({"RB1": 0.0}, {"RB1": [1], "RB3": [2]}, ["RB3", "RB1", "RB2"]),                       # no bars: total 0
    ({}, {"RB1": [1, np.nan], "RB2": [0], "RB3": [2]}, ["RB3", "RB2", "RB1"]),              # NaN last
    ({}, {"RB1": [2], "RB2": [2], "RB3": [2]}, ["RB1", "RB2", "RB3"]),                     # ties keep their order
])
def test_ranking(desk, bars, flags, volumes, ranking):
    bars.state.update(flags=flags, volumes=volumes)
    assert [desk.get_futures_dominate("RB", "20240628", seq) for seq in range(4)] == ranking + [None]


def test_dominant_calls(desk, proxy, bars):
    bars.state.update(flags={"RB2": 1.0}, volumes={"RB1": [1], "RB3": [2]})
    assert desk.get_futures_dominate("RB", "2024-06-28 14:30", 0) == "RB2"
    assert proxy.named("ensure_execution_day") == [((T("2024-06-28 14:30"), -1), {})]
    flags, volumes = bars.named("get_price_future")
    assert bars.state["asked"] == [["RB1", "RB2", "RB3"], ["RB1", "RB3"]]
    assert flags[0][1:] == (T("2024-06-28 14:30"), T("2024-06-28 14:30"), "1d", ["trade_date", "main_contract"])
    assert volumes[0][1:] == (bars.days[0], bars.days[-1], "1d", ["trade_date", "volume"])
    yesterday = T.today().normalize() - pd.Timedelta(days=1)
    assert bars.named("get_trade_days") == [((), {"end_date": yesterday, "count": 5})]


def test_a_date_after_today_reads_no_bars(desk, proxy, bars):
    later = (T.today() + pd.Timedelta(days=3)).strftime("%Y%m%d")
    assert [desk.get_futures_dominate("RB", later, seq) for seq in (0, 2, 3)] == ["RB1", "RB3", None]
    assert bars.calls == []
    today = T.today().strftime("%Y%m%d")
    desk.get_futures_dominate("RB", today)
    assert len(bars.named("get_price_future")) == 2


def test_a_negative_place_is_refused_first(desk, proxy, bars):
    with pytest.raises(QLInvalidArgument) as error:
        desk.get_futures_dominate("RB", None, -1)
    assert error.value.args == ("seq -1 不合法",)
    assert proxy.calls == [] and bars.calls == []


def test_inner_calls_are_validated(desk, proxy, monkeypatch):
    monkeypatch.setattr(proxy, "answers", dict(proxy.answers, ensure_execution_day=lambda dt, n: 20240628))
    with pytest.raises(ArgumentValidationError):
        desk.get_futures_dominate("RB", "20240628")          # get_future_code refuses the number as a date
    with pytest.raises(ArgumentValidationError):
        desk.get_futures_dominate("RB", "20240628", "0")
    with pytest.raises(ArgumentValidationError):
        desk.get_futures_dominate("RB", seq=1.0)


def test_dominant_contracts_of_the_sample(desk, feed):
    flags = {code: feed.get_bar(feed.instrument_dict[code], T("2025-06-27"), "1d")["main_contract"]
             for code in ("RB2510", "RB2601")}
    assert flags == {"RB2510": 1.0, "RB2601": 0.0}
    assert desk.get_futures_dominate("RB", "20250627") == "RB2510"
    assert desk.get_futures_dominate("RB", "20250627", 1) == "RB2601"
    assert desk.get_futures_dominate("RB", "20250627", 2) is None
    # a Sunday is moved to the execution day before it
    assert desk.get_futures_dominate("RB", "20250629") == "RB2510"
