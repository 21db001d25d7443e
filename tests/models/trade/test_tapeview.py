"""The price board: plain reads of the current bar, the next open, the close per bar name, bar existence."""
import datetime as dt
import math

import pytest

from orvana.mod.stock.bar import BarMap
from orvana.mod.stock.data.tapeview import Tapeview
from orvana.mod.stock.utils.candlekit import DateTime
from qlcore.core.bar_dict_price_board import BarDictPriceBoard

ID = "000001.XSHE"
DAY = dt.datetime(2021, 3, 1)


def isnan(value):
    return isinstance(value, float) and math.isnan(value)


@pytest.fixture
def board(make_env):
    """A minute run over a bar dictionary, with stored day bars and minute bars 10:00 to 11:01."""
    def make(frequency="1m"):
        env = make_env(frequency)
        proxy = env.data_proxy
        proxy.add_instrument(order_book_id=ID, symbol="平安银行", type="stock")
        source = proxy._data_source
        source.add_bars(ID, "d", [{"datetime": DAY, "open": 10.0, "close": 10.9},
                                  {"datetime": DAY + dt.timedelta(days=1), "open": 11.0, "close": 11.9}])
        minutes = [DAY.replace(hour=10, minute=m) for m in (0, 1, 29, 30, 31)] + [DAY.replace(hour=11, minute=1)]
        source.add_bars(ID, "m", [{"datetime": t, "open": 100.0 + i, "close": 200.0 + i} for i, t in enumerate(minutes)])
        env.bar_dict = BarMap(proxy, frequency)
        return env, Tapeview()
    return make


def at(env, when, **record):
    """Make `when` the bar time, with the instrument's bar holding `record`."""
    env.bar_dict.update_dt(when)
    if record:
        record.setdefault("trade_date", int((when - dt.datetime(1970, 1, 1)).total_seconds()) * 10 ** 9)
        env.data_proxy.bars[(ID, when, env.config.base.frequency)] = record


def test_is_a_price_board_of_the_engine(board):
    env, tape = board()
    assert isinstance(tape, BarDictPriceBoard)
    assert tape._bar_dict is env.bar_dict and tape._env is env


def test_before_the_first_bar(board):
    env, tape = board()
    for name in ("get_last_price", "get_open_price", "get_prev_close_price", "get_settle_price", "get_limit_up",
                 "get_limit_down", "get_next_open", "get_close_price"):
        assert isnan(getattr(tape, name)(ID)), name
    for name in ("get_a1", "get_b1"):
        answer = getattr(tape, name)(order_book_id=ID)
        assert answer == 0 and type(answer) is int
    assert tape.is_exist_bar(ID, "tick") is True and tape.is_exist_bar(ID, "1d") is False
    assert env.data_proxy.calls == []


def test_plain_reads(board):
    env, tape = board()
    at(env, DAY.replace(hour=10), open=10.0, close=10.2, prev_close=9.9, settle=10.1, high_limit=10.89,
       low_limit=8.91, a1_p=10.21, b1_p=float("nan"))
    assert [tape.get_last_price(ID), tape.get_open_price(ID), tape.get_prev_close_price(ID), tape.get_settle_price(ID),
            tape.get_limit_up(ID), tape.get_limit_down(ID), tape.get_a1(ID), tape.get_b1(ID)] == [
        10.2, 10.0, 9.9, 10.1, 10.89, 8.91, 10.21, 0]
    at(env, DAY.replace(hour=10, minute=1))  # no bar: a NaN bar
    assert (tape.get_a1(ID), tape.get_b1(ID)) == (0, 0) and isnan(tape.get_last_price(ID))
    with pytest.raises(ValueError, match="invalid order book id or symbol"):
        tape.get_last_price("UNKNOWN")
    with pytest.raises(TypeError, match=r"^Tapeview.get_a1\(\) missing 1 required positional argument"):
        tape.get_a1()


@pytest.mark.parametrize("minute, expected", [(0, 101.0), (29, 103.0), (31, 105.0)])
def test_next_open_in_a_minute_run(board, minute, expected):
    env, tape = board()
    at(env, DAY.replace(hour=10, minute=minute), open=1.0, close=1.0)
    assert tape.get_next_open(ID) == expected
    at(env, DAY.replace(hour=11, minute=5), open=1.0, close=1.0)  # after the last stored bar
    assert tape.get_next_open(ID) == 105.0


@pytest.mark.parametrize("when", [DAY.replace(hour=15), DateTime(2021, 3, 1, 9, 25, bar_name="open_auction")])
def test_next_open_in_a_day_run_is_the_current_open(board, when):
    env, tape = board("1d")
    at(env, when, open=10.0, close=10.9)
    assert tape.get_next_open(ID) == 10.0
    assert env.data_proxy._data_source.calls == []

    class Board(Tapeview):
        def get_open_price(self, order_book_id):
            return "own"

    assert Board().get_next_open(ID) == "own"


@pytest.mark.parametrize("frequency", ["1m", "1d"])
def test_open_auction(board, frequency):
    env, tape = board(frequency)
    at(env, DateTime(2021, 3, 1, 9, 25, bar_name="open_auction"), open=1.0, close=2.0)
    assert tape.get_close_price(ID) == 10.0
    assert tape.get_next_open(ID) == (10.0 if frequency == "1m" else 1.0)


@pytest.mark.parametrize("minute, expected", [(29, 204.0), (31, 205.0), (0, 201.0), (15, 204.0)])
def test_open_bar_close_in_a_minute_run(board, minute, expected):
    env, tape = board()
    when = DateTime(2021, 3, 1, 10, minute, 30, bar_name="open_bar")
    at(env, when, open=1.0, close=2.0)
    assert tape.get_close_price(ID) == expected
    target = {29: (10, 31), 31: (11, 1), 0: (10, 1), 15: (10, 31)}[minute]
    assert env.data_proxy._data_source.calls[-1][2] == int(
        (DAY.replace(hour=target[0], minute=target[1], second=30) - dt.datetime(1970, 1, 1)).total_seconds() * 1e9)


@pytest.mark.parametrize("frequency, name", [("1d", "open_bar"), ("1m", "other"), ("1m", None)])
def test_close_of_other_bars_is_the_bar_close(board, frequency, name):
    env, tape = board(frequency)
    at(env, DateTime(2021, 3, 1, 10, 29, bar_name=name), open=1.0, close=2.0)
    assert tape.get_close_price(ID) == 2.0
    at(env, DAY.replace(hour=10, minute=29), open=1.0, close=3.0)
    assert tape.get_close_price(ID) == 3.0


def test_is_exist_bar(board):
    env, tape = board("1d")
    env.bar_dict.update_dt(DateTime(2021, 3, 1, bar_name=None))
    assert all(tape.is_exist_bar(ID, f) is True for f in ("1d", "1m", "tick"))
    at(env, DAY, open=1.0, close=1.0)
    env.bar_dict.update_dt(DAY.replace(hour=15))
    env.data_proxy.bars[(ID, DAY.replace(hour=15), "1d")] = {"trade_date": 1614556800000000000}
    assert tape.is_exist_bar(ID, "1d") is True
    env.bar_dict.update_dt(DAY.replace(hour=15, second=30))
    env.data_proxy.bars[(ID, DAY.replace(hour=15, second=30), "1d")] = {"trade_date": 1614556800000000000}
    assert tape.is_exist_bar(ID, "1d") is False


def test_a_nan_bar_is_no_bar(board):
    env, tape = board("1m")
    when = DAY.replace(hour=10, minute=2)
    at(env, when)                                   # the data proxy has no bar at this time
    assert env.bar_dict[ID].datetime == when        # the NaN bar carries the map's time
    assert tape.is_exist_bar(ID, "1m") is False
    at(env, when, open=1.0, close=1.0)
    assert tape.is_exist_bar(ID, "1m") is True
    env.bar_dict.update_dt(DAY)
    assert tape.is_exist_bar(ID, "1d") is False
