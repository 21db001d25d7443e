"""The bar date-time: construction, replacement, make_dt, comparison, pickling and copying."""
import copy
import datetime as dt
import pickle

import pytest

from orvana.mod.stock.utils.candlekit import DateTime


def test_construction_and_comparison():
    named = DateTime(2021, 3, 1, 9, 30, bar_name="open_auction")
    assert named.bar_name == "open_auction" and DateTime(2021, 3, 1).bar_name is None
    assert isinstance(named, dt.datetime) and named == dt.datetime(2021, 3, 1, 9, 30)
    other = DateTime(year=2021, month=3, day=1, hour=9, minute=30, bar_name="open_bar")
    assert named == other and hash(named) == hash(other) and named < DateTime(2021, 3, 1, 9, 31)
    with pytest.raises(ValueError):
        DateTime(2021, 13, 1)
    with pytest.raises(TypeError):
        DateTime(2021, 3)


def test_replace():
    named = DateTime(2021, 3, 1, 9, 30, 15, 7, bar_name="open_bar")
    moved = named.replace(minute=0)
    assert type(moved) is DateTime and moved.bar_name == "open_bar" and moved == dt.datetime(2021, 3, 1, 9, 0, 15, 7)
    zoned = DateTime(2021, 3, 1, tzinfo=dt.timezone.utc, bar_name="x")
    assert zoned.replace().tzinfo is dt.timezone.utc and zoned.replace(tzinfo=None).tzinfo is None
    assert named.replace(2020, 1, 2, 3, 4, 5, 6) == dt.datetime(2020, 1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError):
        named.replace(fold=1)
    with pytest.raises(TypeError):
        named.replace(1, 2, 3, 4, 5, 6, 7, None, 9)
    assert DateTime.replace.__doc__ == "Return a new datetime with new values for the specified fields."

    class Sub(DateTime):
        pass

    assert type(Sub(2021, 3, 1, bar_name="s").replace(day=2)) is Sub


@pytest.mark.parametrize("delta, expected", [
    ("9:31:00", dt.datetime(2021, 3, 1, 9, 31)),
    ("09:31:00", dt.datetime(2021, 3, 1, 9, 31)),
    (None, dt.datetime(2021, 3, 1, 14, 59, 59)),
    ("", dt.datetime(2021, 3, 1, 14, 59, 59)),
])
def test_make_dt(delta, expected):
    source = dt.datetime(2021, 3, 1, 14, 59, 59, 500000, tzinfo=dt.timezone.utc)
    made = DateTime.make_dt(source, delta, bar_name="open_bar" if delta else None)
    assert made == expected and made.microsecond == 0 and made.tzinfo is None
    assert made.bar_name == ("open_bar" if delta else None)


@pytest.mark.parametrize("delta", ["9:31", "9:31:00:00", "24:00:00", "a:b:c"])
def test_make_dt_rejects(delta):
    with pytest.raises(ValueError):
        DateTime.make_dt(dt.datetime(2021, 3, 1), delta)


def test_make_dt_on_a_subclass():
    class Sub(DateTime):
        pass

    assert type(Sub.make_dt(dt.date(2021, 3, 1), "9:30:00")) is Sub


@pytest.mark.parametrize("clone", [lambda v: pickle.loads(pickle.dumps(v, 2)), lambda v: pickle.loads(pickle.dumps(v)),
                                   copy.copy, copy.deepcopy])
def test_bar_name_survives_pickling_and_copying(clone):
    for value in (DateTime(2021, 3, 1, 9, 30, bar_name="open_auction"),
                  DateTime(2021, 3, 1, 9, 30, tzinfo=dt.timezone.utc, bar_name="open_bar"),
                  DateTime(2021, 3, 1)):
        twin = clone(value)
        assert type(twin) is DateTime and twin == value and twin.bar_name == value.bar_name
        assert twin.tzinfo == value.tzinfo
