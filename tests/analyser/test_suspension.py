"""A held stock that has no price for some days (suspended, or no bar at all), and a benchmark
without a bar one day: every value the user sees keeps the close before the gap."""
import math

import pandas as pd
import pytest

from qlcore.api import order_shares
from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext

DAYS = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
SUSPENDED = {"is_paused": 1.0, "volume": 0.0, "turnover": 0.0, "open": math.nan, "high": math.nan,
             "low": math.nan, "close": math.nan}
# 1000 shares bought on 01-03 at 10.5; suspended on 01-04, no bar at all on 01-05; 11.0 on 01-08
BARS = [{}, {"close": 10.5}, SUSPENDED, None, {"close": 11.0}]
INDEX = [3000.0, 3001.0, 3002.0, None, 3004.0]
CASH = 1000000 - 10500 - 5                      # the minimum commission


class Recorder(object):
    def __init__(self):
        self.messages = []

    def info(self, message, **keywords):
        self.messages.append(message)


@pytest.fixture
def run(crafted, engine_logs, monkeypatch):
    from qlcore import main
    from qlcore.utils.config import parse_config
    from orvana.mod.quillon import streamsink

    crafted(DAYS, BARS, INDEX)
    recorder = Recorder()
    monkeypatch.setattr(streamsink, "in_log", recorder)
    benchmark = {}

    def handle_bar(context, bar_dict):
        if not context.portfolio.accounts["STOCK"].positions:
            order_shares("600000.SH", 1000)

    def after_trading(context):
        benchmark[context.now.date()] = Environment.get_instance().benchmark_portfolio.total_value

    base = {"start_date": "2024-01-03", "end_date": "2024-01-08", "accounts": {"stock": 1000000},
            "benchmark": "000300.SH", "strategy_file": "strategies/hold.py"}
    config = parse_config({"base": base, "mod": {"analyser": {"enabled": True}, "quillon": {"enabled": True}}})
    result = main.run(config, user_funcs={"handle_bar": handle_bar, "after_trading": after_trading})["analyser"]
    yield result, recorder.messages, benchmark
    Environment._env = None
    ExecutionContext._phase = None


def test_values_keep_the_close_before_the_gap(run):
    result, messages, benchmark = run
    gap = [pd.Timestamp("2024-01-04"), pd.Timestamp("2024-01-05")]
    portfolio = result["portfolio"]
    assert portfolio.loc[gap, "total_value"].tolist() == [CASH + 10500] * 2
    assert portfolio.loc[gap, "market_value"].tolist() == [10500] * 2
    assert portfolio.loc["2024-01-08", "total_value"] == CASH + 11000
    account = result["stock_account"]
    assert account.loc[gap, ["market_value", "total_value"]].values.tolist() == [[10500, CASH + 10500]] * 2
    positions = result["stock_positions"]
    assert positions.loc[gap, ["close_price", "pos_value"]].values.tolist() == [[10.5, 10500.0]] * 2
    assert positions.loc[gap, "profit_and_loss"].tolist() == pytest.approx([-5.0] * 2)     # the commission
    assert positions.loc[gap, "markup"].tolist() == [0, 0]        # no move: the close before is the close
    assert result["summary"]["max_drawdown"] < 0.001

    # the record output's daily messages: the portfolio value and the position records
    daily = [m for m in messages if isinstance(m, dict) and "positions" in m][1:]       # after the first day's
    assert [m["portfolio_value"] for m in daily] == [CASH + 10500] * 3 + [CASH + 11000]
    for message in daily[1:3]:
        [record] = message["positions"]["600000.SH"]
        assert (record["close_price"], record["pos_value"]) == (10.5, 10500.0)

    # the benchmark account: 333 units bought at 3001 and 667 in cash; no index bar on 01-05
    assert benchmark == {pd.Timestamp(d).date(): 667 + 333 * c for d, c in
                         [("2024-01-03", 3001.0), ("2024-01-04", 3002.0), ("2024-01-05", 3002.0),
                          ("2024-01-08", 3004.0)]}
