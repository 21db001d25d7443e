"""SimulateService: its tables, the run configuration it completes, and the trading-day test."""
import pandas as pd
import pytest

from orvana.mod.quillon import simulate
from orvana.mod.quillon.simulate import SimulateService
from qlcore.events import EVENT


@pytest.fixture
def bundles(monkeypatch):
    """backtest_path replaced by one that keeps its calls and answers a recognisable text."""
    calls = []

    def backtest_path(parts):
        calls.append(list(parts))
        return "bundle:" + "/".join(parts)

    monkeypatch.setattr(simulate, "backtest_path", backtest_path)
    return calls


@pytest.fixture
def parsed(monkeypatch):
    """parse_config replaced by one that keeps what it is given and answers a marker."""
    calls = []

    def parse_config(config, **kwargs):
        calls.append((config, kwargs))
        return ("parsed", len(calls))

    monkeypatch.setattr(simulate, "parse_config", parse_config)
    return calls


def literal_deep_update(source, target):
    """deep_update by its documented rule alone: a source dictionary is set as it is."""
    for key, value in source.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            literal_deep_update(value, target[key])
        else:
            target[key] = value


def test_construction_from_nothing(bundles):
    service = SimulateService(None, None, None, None)
    assert list(vars(service)) == ["stock_market", "time_delta", "start_time", "end_time", "map_frequncy",
                                   "market_accounts", "market_mod_config"]
    assert service.stock_market is None and service.start_time is None and service.end_time is None
    assert service.time_delta == pd.Timedelta(days=1)
    assert bundles == [["qlcore", d] for d in ("stock", "stock", "stock", "metal", "forex", "tick", "fund")]
    assert service.map_frequncy == {"DAILY": "1d", "MINUTE": "1m", "TICK": "tick"}
    assert service.market_accounts == {"stock": "stock", "futures": "stock", "stkfus": "stock", "metal": "metal",
                                       "forex": "forex", "tick": "stock", "fund": "fund"}
    rows = service.market_mod_config
    assert list(rows) == ["stock", "futures", "stkfus", "metal", "forex", "tick", "fund"]
    assert rows["stock"] == {"base": {"data_bundle_path": "bundle:qlcore/stock"},
                             "mod": {"quillon": {"enabled": True, "daily_collect_trade": False},
                                     "stock_paper": {"enabled": True}}}
    assert rows["forex"]["mod"]["quillon"]["daily_last_event"] is EVENT.POST_SETTLEMENT
    assert list(rows["tick"]["base"]) == ["data_bundle_path", "frequency", "matching_type"]
    assert list(rows["tick"]["mod"]) == ["quillon", "tick", "memory"]


@pytest.mark.parametrize("frequency, step", [("MINUTE", pd.Timedelta(minutes=1)), ("DAILY", pd.Timedelta(days=1)),
                                             ("TICK", pd.Timedelta(days=1)), ("minute", pd.Timedelta(days=1)),
                                             (None, pd.Timedelta(days=1)), (1, pd.Timedelta(days=1))])
def test_step_by_frequency(bundles, frequency, step):
    assert SimulateService("STOCK", frequency, pd.Timedelta("04:00:00"), None).time_delta == step


@pytest.mark.parametrize("market, account, bundle, base_extra, mods", [
    ("stock", "stock", "stock", {}, {"quillon": {"enabled": True, "daily_collect_trade": False},
                                     "stock_paper": {"enabled": True}}),
    ("futures", "stock", "stock", {}, {"quillon": {"enabled": True, "daily_collect_trade": False},
                                       "stock_paper": {"enabled": True}}),
    ("stkfus", "stock", "stock", {}, {"quillon": {"enabled": True, "daily_collect_trade": False},
                                      "stock_paper": {"enabled": True}}),
    ("metal", "metal", "metal", {}, {"quillon": {"enabled": True, "daily_collect_trade": False},
                                     "metal_paper": {"enabled": True}}),
    ("forex", "forex", "forex", {}, {"quillon": {"enabled": True, "daily_collect_trade": False,
                                                 "daily_last_event": EVENT.POST_SETTLEMENT},
                                     "forex_paper": {"enabled": True}}),
    ("tick", "stock", "tick", {"frequency": "tick", "matching_type": "last"},
     {"quillon": {"enabled": True}, "tick": {"enabled": True}, "memory": {"enabled": False}}),
    ("fund", "fund", "fund", {}, {"quillon": {"enabled": True, "daily_collect_trade": False},
                                  "fund_paper": {"enabled": True}}),
])
def test_gen_mod_config_per_market(bundles, parsed, market, account, bundle, base_extra, mods):
    request = {"base": {"frequency": "1m"}}
    answer = SimulateService(None, None, None, None).gen_mod_config(request, market, 100000)
    expected_base = {"frequency": "1m", "accounts": {account: 100000}, "data_bundle_path": "bundle:qlcore/" + bundle}
    expected_base.update(base_extra)
    assert request == {"base": expected_base, "mod": mods}
    assert answer == ("parsed", 1) and parsed[0][0] is request and parsed[0][1] == {}


def test_gen_mod_config_keeps_the_callers_entries_and_passes_keywords(bundles, parsed):
    request = {"base": {"accounts": {"future": 50}, "benchmark": "000300.XSHG"}, "mod": {"realtime": {"enabled": True}}}
    SimulateService(None, None, None, None).gen_mod_config(request, "stock", 7, source_code="def init(c): pass")
    assert request["base"]["accounts"] == {"future": 50, "stock": 7}
    assert request["base"]["benchmark"] == "000300.XSHG"
    assert request["mod"]["realtime"] == {"enabled": True}
    assert parsed[0][1] == {"source_code": "def init(c): pass"}


@pytest.mark.parametrize("market", ["STOCK", None, "bond"])
def test_gen_mod_config_unknown_market(bundles, parsed, market):
    request = {"base": {"frequency": "1d"}}
    with pytest.raises(KeyError) as caught:
        SimulateService(None, None, None, None).gen_mod_config(request, market, 1)
    assert caught.value.args == (market,)
    assert request == {"base": {"frequency": "1d"}} and parsed == []


def test_changes_to_a_run_configuration_never_reach_the_market_rows(bundles, parsed, monkeypatch):
    # With deep_update by its rule alone, a row's dictionaries would land in the request
    # itself, and the engine's changes to it in every later request.
    monkeypatch.setattr(simulate, "deep_update", literal_deep_update)
    service = SimulateService(None, None, None, None)
    first = {"base": {"frequency": "1d"}}
    service.gen_mod_config(first, "stock", 1)
    first["mod"]["stock_paper"]["enabled"] = False
    first["mod"]["quillon"]["enable_streamsink"] = False
    second = {"base": {"frequency": "1d"}}
    service.gen_mod_config(second, "stock", 1)
    assert second["mod"] == {"quillon": {"enabled": True, "daily_collect_trade": False},
                             "stock_paper": {"enabled": True}}
    assert service.market_mod_config["stock"]["mod"]["stock_paper"] == {"enabled": True}


@pytest.mark.parametrize("market", ["STOCK", "FUND", "FUTURES", "STKFUS"])
def test_every_market_word_uses_the_research_calendar(calendar, market):
    service = SimulateService(market, "DAILY", None, None)
    assert service._is_trading_day(pd.Timestamp("2024-03-15")) is True
    assert service._is_trading_day(pd.Timestamp("2024-03-16")) is False


def test_main_calls_the_engine_entry(monkeypatch):
    calls = []
    monkeypatch.setattr(simulate, "main", lambda *args, **kwargs: calls.append((args, kwargs)) or "done")
    assert SimulateService(None, None, None, None).main(1, 2, source_code="x") == "done"
    assert calls == [((1, 2), {"source_code": "x"})]
