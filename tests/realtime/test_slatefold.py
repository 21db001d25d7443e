"""The paper account view over an engine environment of its own and a persist store."""
import datetime
import re

import pytest

from orvana.mod.quillon.modules.vxcelery_utils import slatefold
from orvana.mod.quillon.modules.vxcelery_utils.slatefold import Slatefold
from qlcore.core.broker import SimulationBroker
from qlcore.environment import Environment
from qlcore.utils import logger as engine_logger
from qlcore.utils.disk_persist_provider import DiskPersistProvider
from sample_roots import crafted  # noqa: F401  (fixture)

DAYS = ["2024-03-14", "2024-03-15"]


def holding(quantity, order_book_id="600000.SH", last_price=10.5, avg_price=10.0):
    return {"order_book_id": order_book_id, "quantity": quantity, "avg_price": avg_price, "non_closable": 0,
            "frozen": 0, "transaction_cost": 5.0, "positions_days": datetime.datetime(2024, 3, 14, 15),
            "max_profit_rate": 0, "last_price": last_price}


def account(cash, positions):
    return {"units": 100000, "static_unit_net_value": 1.0,
            "accounts": {"STOCK": {"total_cash": cash, "positions": positions, "backward_trade_set": [],
                                   "dividend_receivable": {}, "transaction_cost": 0}}}


@pytest.fixture
def store(crafted, tmp_path, platform_mod):
    crafted(DAYS, [{}, {}])
    yield DiskPersistProvider(str(tmp_path / "persist" / "ma"))
    Environment.del_instance()


def view(store, frequency="DAILY"):
    return Slatefold("STOCK", frequency, "ma", 100000, store._path)


def test_a_view_builds_nothing_until_it_is_read(store):
    before = Environment._env
    got = view(store)
    assert list(vars(got)) == ["stock_market", "frequency", "paper_id", "capital_base", "cluster_conn"]
    assert isinstance(got.cluster_conn, DiskPersistProvider) and Environment._env is before
    assert Slatefold.__doc__.startswith("实时读取simulate序列化信息获取数据\n    portfolio")


def test_nothing_stored_shows_a_fresh_account(store):
    got = view(store)
    assert (got.total_asset_value, got.ending_cash, got.market_value, got.profit_and_loss) == (100000, 100000, 0, 0)
    assert got.positions == []
    assert Environment._env.config.base.accounts == {"stock": 100000}
    assert Environment._env.calendar_dt.date() == datetime.date.today()


def test_a_stored_account_is_restored_once(store):
    store.store("portfolio", account(88000.0, {"600000.SH": holding(1000), "000300.SH": holding(0, "000300.SH")}))
    got = view(store)
    assert got.ending_cash == 88000.0 and got.market_value == 10500.0 and got.total_asset_value == 98500.0
    assert got.profit_and_loss == -1500.0
    store.store("portfolio", account(1.0, {}))
    assert got.ending_cash == 88000.0                 # a view does not reload
    first, second = got.positions, got.positions
    assert first is not second
    (record,) = first
    assert record["asset_code"] == "600000.SH" and record["pos_amount"] == 1000
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", record["position_date"])
    assert view(store).ending_cash == 1.0             # a new view reads the store afresh


def test_the_broker_state_is_read_only_by_a_broker_that_restores_one(store, monkeypatch):
    store.store("portfolio", account(90000.0, {}))
    store.store("broker", {"open_orders": []})
    loads = []
    original = DiskPersistProvider.load
    monkeypatch.setattr(DiskPersistProvider, "load", lambda self, key: loads.append(key) or original(self, key))
    got = view(store)
    got.portfolio
    assert loads == ["portfolio"] and Environment._env.portfolio is not got.portfolio

    restored = []
    monkeypatch.setattr(SimulationBroker, "set_state_conf", lambda self, state: restored.append(state), raising=False)
    again = view(store)
    again.portfolio
    assert loads[1:] == ["portfolio", "broker"] and restored == [{"open_orders": []}]
    assert Environment._env.portfolio is again.portfolio


@pytest.mark.parametrize("word", ["WEEKLY", "daily"])
def test_an_unknown_frequency_fails_at_every_read_without_an_environment(store, word):
    got = view(store, word)
    before = Environment._env
    for _ in range(2):
        with pytest.raises(KeyError):
            got.total_asset_value
    assert Environment._env is before


def test_a_view_releases_only_the_environment_it_made(store):
    got = view(store)
    got.portfolio
    running = Environment(None)                       # an engine run that started since
    del got
    assert Environment._env is running

    unread = view(store)
    del unread
    assert Environment._env is running

    own = view(store)
    own.portfolio
    made = Environment._env
    assert made is not running
    del own
    assert Environment._env is None


def test_positions_copy_every_record_and_date_them(store, monkeypatch):
    class Position(object):
        def __init__(self, records):
            self.records = records

        def output_json(self):
            return self.records

    got = view(store)
    record = {"asset_code": "A", "position_date": "old"}
    got.portfolio = type("Portfolio", (), {"positions": {"A": Position([record]), "B": Position([{"asset_code": "B"}])}})()
    monkeypatch.setattr(slatefold, "datetime", type("clock", (), {"datetime": type("now", (), {
        "now": staticmethod(lambda: datetime.datetime(2024, 3, 15, 9, 31, 5, 123))})}))
    assert got.positions == [{"asset_code": "A", "position_date": "2024-03-15T09:31:05"},
                             {"asset_code": "B", "position_date": "2024-03-15T09:31:05"}]
    assert record["position_date"] == "old"
    got.portfolio.positions["C"] = Position([None])
    with pytest.raises(TypeError):
        got.positions


def test_a_view_leaves_the_user_loggers_as_it_found_them(store):
    # The platform mod of the view's environment points the user loggers at the display
    # log when it starts; a view never runs, so the loggers come back when its
    # environment is released or replaced.
    def rebound():
        return [name for logger in (engine_logger.user_log, engine_logger.user_system_log)
                for name in ("info", "warn", "error") if name in vars(logger)]

    first = view(store)
    first.portfolio
    assert rebound()
    second = view(store)
    second.portfolio                                  # a new environment replaces the first
    del first
    second_env = Environment._env
    del second                                        # the view releases its own environment
    assert Environment._env is None and second_env is not None
    assert rebound() == []
