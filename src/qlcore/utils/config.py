# Stand-in for the engine core's `qlcore.utils.config`: the run configuration.
"""The run configuration: a nested dictionary of three sections, "base" (run-wide
settings), "extra" (further settings) and "mod" (one entry per engine mod, each with
"enabled", "lib" — "module:attribute" of the mod's class or factory, or a module with a
`load_mod()` — "priority" and the mod's own settings).

`parse_config` merges a request (and a YAML file) over `DEFAULT_CONFIG` and answers the
configuration object the run entry and `Environment` take: the same tree as attribute
dictionaries, with the dates as `datetime.date`, the run type as a `RUN_TYPE` member and
the frequency checked.
"""
import copy
import datetime

import pandas as pd
import yaml

from qlcore.const import RUN_TYPE
from qlcore.utils.attr_dict import AttrDict
from qlcore.utils.dict_func import deep_update

FREQUENCIES = ("1d", "1m")
RUN_TYPES = {"b": RUN_TYPE.BACKTEST, "p": RUN_TYPE.PAPER_TRADING, "r": RUN_TYPE.LIVE_TRADING}

DEFAULT_CONFIG = {
    "base": {
        "strategy_file": "strategy.py",
        "source_code": None,
        "start_date": "2015-06-01",
        "end_date": "2050-01-01",
        "frequency": "1d",
        "benchmark": None,
        "accounts": {},
        "stock_market": "STOCK",
        "run_type": "b",
        "data_bundle_path": None,
        # a resumed run goes on from the state persisted before; persist_mode "on_normal_exit"
        # keeps the state when the run ends without an error
        "resume_mode": False,
        "persist": False,
        "persist_mode": "on_normal_exit",
        "current_dt": None,
    },
    "extra": {
        "log_level": "info",
        "context_vars": None,
        "enable_profiler": False,
        "profiler_functions": None,
        "force_run_init_when_pt_resume": False,
    },
    "mod": {
        # the stock side: data source and proxy, bar dictionary, price board, accounts, deciders, broker
        "stock": {"enabled": True, "lib": "orvana.mod.stock.mod:StockMod", "priority": 10,
                  "commission_multiplier": 1, "min_commission": 5, "tax_rate": 0.001},
        # a market's paper account, for paper and real-time runs
        "stock_paper": {"enabled": False, "lib": "qlcore.mod.paper:PaperMod", "priority": 20},
        "fund_paper": {"enabled": False, "lib": "qlcore.mod.paper:PaperMod", "priority": 20},
        # a real-time run's strategy directory: the persisted state and the trade log
        "realtime": {"enabled": False, "lib": "qlcore.mod.realtime:RealtimeMod", "priority": 110,
                     "persist_path": None, "trade_api": None, "signal_mode": True},
        "analyser": {"enabled": False, "lib": "orvana.mod.analyser.mod:AnalyserMod", "priority": 100,
                     "record": True, "output_file": None, "plot": False, "plot_save_file": None,
                     "report_save_path": None},
        # the platform's record output and strategy event hooks (qlcore.mod.quillon)
        "quillon": {"enabled": False, "lib": "qlcore.mod.quillon:QuillonMod", "priority": 200,
                    "enable_streamsink": True, "daily_last_event": "POST_AFTER_TRADING", "daily_collect_trade": True},
        # a progress bar over the trading days, on a terminal only
        "progress": {"enabled": True, "lib": "qlcore.mod.progress:ProgressMod", "priority": 400},
    },
}


def _to_date(value, key):
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    try:
        return pd.Timestamp(str(value)).date()
    except ValueError:
        raise ValueError("base.{}: not a date: {!r}".format(key, value))


def _to_run_type(value):
    if isinstance(value, RUN_TYPE):
        return value
    if value in RUN_TYPES:
        return RUN_TYPES[value]
    try:
        return RUN_TYPE[str(value).upper()]
    except KeyError:
        raise ValueError("base.run_type: unknown run type {!r}".format(value))


def parse_config(config_args, config_path=None, source_code=None, **kwargs):
    """The run configuration object of `config_args` (a nested dictionary) merged over the
    YAML file `config_path` (when given) and the defaults. `source_code` sets
    base.source_code; other keyword arguments are set in base as they are."""
    conf = copy.deepcopy(DEFAULT_CONFIG)
    if config_path is not None:
        with open(config_path, encoding="utf-8") as handle:
            deep_update(yaml.safe_load(handle) or {}, conf)
    deep_update(config_args, conf)
    base = conf["base"]
    if source_code is not None:
        base["source_code"] = source_code
    base.update(kwargs)
    base["start_date"] = _to_date(base["start_date"], "start_date")
    base["end_date"] = _to_date(base["end_date"], "end_date")
    if base["start_date"] > base["end_date"]:
        raise ValueError("base.start_date {} is after base.end_date {}".format(base["start_date"], base["end_date"]))
    base["run_type"] = _to_run_type(base["run_type"])
    if base["frequency"] not in FREQUENCIES:
        raise ValueError("base.frequency: {!r} is not one of {}".format(base["frequency"], ", ".join(FREQUENCIES)))
    if not isinstance(base["accounts"], dict):
        raise ValueError("base.accounts: a mapping of account type to starting cash, not {!r}".format(base["accounts"]))
    return AttrDict(conf)
