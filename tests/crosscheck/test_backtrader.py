"""The project's backtests against an independent engine (backtrader) running the same rules
over the same stores: every fill (day, side and quantity exactly; price, commission and tax
within 1e-6) and every day's total value (within 0.01)."""
import datetime as dt

import pytest

from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from sample_roots import load_example, use_data_root

from backtrader_peer import Costs, run_peer
from project_side import fills_and_values, run_config


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """The sample with the minute bars of its last 20 trading days (the minute run's window)."""
    root = str(tmp_path_factory.mktemp("crosscheck"))
    load_example("make_sample_data").make_sample_data(root, minute_days=20, tick_days=0)
    return root


@pytest.fixture
def project(root, monkeypatch, engine_logs, tmp_path):
    """project(frequency, start, end, config=None): the project's run (the sample strategy
    unless `config` is given) over the module's sample; answers (fills, daily values)."""
    use_data_root(monkeypatch, root)
    example = load_example("backtest_example")

    def run(frequency, start, end, config=example.CONFIG):
        result, _ = example.run_backtest(str(tmp_path / "out"), frequency, start, end, config)
        return fills_and_values(result)

    yield run
    Environment._env = None
    ExecutionContext._phase = None


def assert_same(project_run, peer_run):
    fills, values = project_run
    assert len(fills) == len(peer_run.fills)
    for mine, theirs in zip(fills, peer_run.fills):
        assert (mine.day, mine.order_book_id, mine.side, mine.quantity) == (
            theirs.day, theirs.order_book_id, theirs.side, theirs.quantity)
        assert (mine.price, mine.commission, mine.tax) == pytest.approx((theirs.price, theirs.commission, theirs.tax),
                                                                      abs=1e-6, rel=0), mine
    assert list(values) == list(peer_run.values)
    far = {day: (value, peer_run.values[day]) for day, value in values.items()
           if abs(value - peer_run.values[day]) > 0.01}
    assert far == {}


@pytest.mark.parametrize("frequency, start, fills", [("1d", "2024-01-02", 18), ("1m", "2025-06-03", 39)])
def test_the_sample_strategy(project, root, frequency, start, fills):
    peer = run_peer(root, ["600519.SH"], start, "2025-06-30", frequency, costs=Costs(0.00025, 1, 5, 0.001))
    assert len(peer.fills) == fills
    if frequency == "1m":
        # the crossings of a minute run sell shares bought the same day, which T+1 refuses
        assert sum(reason == "T+1" for _, _, _, reason in peer.refused) > 1000
    assert_same(project(frequency, start, "2025-06-30"), peer)


@pytest.mark.parametrize("ids, start, end, fast, slow", [
    (["600519.SH", "300750.SZ"], "2024-01-02", "2025-06-30", 5, 20),   # equal weights, valued at the open
    (["600519.SH"], "2024-07-01", "2024-10-31", 2, 5),                 # held through the three suspended days
])
def test_a_universe(project, root, tmp_path, ids, start, end, fast, slow):
    config = run_config(str(tmp_path / "strategy"), ids, start, end, fast=fast, slow=slow)
    peer = run_peer(root, ids, start, end, fast=fast, slow=slow)
    assert {fill.order_book_id for fill in peer.fills} == set(ids)
    if slow == 5:
        bought = [f.day for f in peer.fills if f.side == "BUY" and f.day < dt.date(2024, 9, 10)]
        sold = [f.day for f in peer.fills if f.side == "SELL" and bought[-1] <= f.day]
        assert sold[0] > dt.date(2024, 9, 12)
    assert_same(project("1d", start, end, config), peer)
