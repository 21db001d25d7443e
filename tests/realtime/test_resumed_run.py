"""A real-time strategy served over sample days through the engine run loop: every trigger
is one engine run in resume mode, which restores and persists the paper account in the
strategy directory and appends its fills to the trade log; the paper account view and the
profit statistics read them back."""
import json

import pandas as pd
import pytest

from orvana.mod.quillon.research import studydesk
from orvana.mod.realtime.realtime import realtime_trade
from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from sample_roots import sample_data  # noqa: F401  (fixture)

STRATEGY = """
STOCK = "600000.SH"

def init(context):
    context.bars = 0

def handle_bar(context, bar_dict):
    context.bars += 1
    if context.bars == 1:
        order_shares(STOCK, 300)
    elif context.bars == 3:
        order_shares(STOCK, -100)
"""
DAYS = ["2025-06-25", "2025-06-26", "2025-06-27"]


@pytest.fixture
def served(sample_data, user, clock, service_log, engine_logs, platform_mod):
    studydesk.set_trade_days(pd.bdate_range("2025-06-02", "2025-06-30"))
    clock("2025-06-27 16:00")
    service = realtime_trade("STOCK", "DAILY", False, DAYS[0], name="ma", source_code=STRATEGY, capital_base=100000,
                             benchmark="000300.SH")
    yield service
    studydesk.set_trade_days(None)
    Environment._env = None
    ExecutionContext._phase = None


def test_every_trigger_resumes_the_paper_account(served, service_log, user):
    timing = [extra for extra in service_log.extras if extra]
    assert len(timing) == 3 * 8 and {t["status"] for t in timing} == {"success"}
    directory = user / "persist" / "ma"
    assert sorted(p.name for p in directory.iterdir()) == ["__attrs__", "executor", "portfolio", "trade_logs",
                                                           "user_context"]
    assert json.loads((directory / "executor").read_text()) == {"last_dt": {"$datetime": "2025-06-27T15:00:00"}}
    attrs = json.loads((directory / "__attrs__").read_text())
    assert attrs == {"signal_mode": True, "last_run_dt": "2025-06-27 15:30:00"}
    assert json.loads((directory / "user_context").read_text())["vars"] == {"bars": 3}

    rows = served.get_tradelogs()
    assert [(r["dt"], r["asset_code"], r["trade_amount"], r["operation_type"]) for r in rows] == [
        (pd.Timestamp("2025-06-25 15:00"), "600000.SH", 300, "BUY"),
        (pd.Timestamp("2025-06-27 15:00"), "600000.SH", -100, "SALE")]


def test_the_paper_account_view_reads_the_persisted_state(served):
    rows = served.get_tradelogs()
    view = served.persist
    cash = 100000 - sum(r["trade_value"] + r["commissions"] + (r["cost"] or 0) for r in rows)
    assert view.ending_cash == pytest.approx(cash)
    (position,) = view.positions
    assert position["asset_code"] == "600000.SH" and position["pos_amount"] == 200
    assert position["close_price"] == rows[-1]["trade_price"]
    assert view.total_asset_value == pytest.approx(cash + 200 * rows[-1]["trade_price"])
    assert view.profit_and_loss == pytest.approx(view.total_asset_value - 100000)
    assert view.market_value == pytest.approx(200 * rows[-1]["trade_price"])


def test_the_profit_statistics_read_the_trade_log(served):
    proxy = served.calcu_symbol_profit()
    assert proxy._data["数量"].tolist() == [300, -100]
    assert proxy._data["盈亏"].tolist() == [0, 0]       # the position is still open
    assert proxy.capital_asset == 100000
