"""The tick view keeps its state in the instance dictionary: after every kind of change of
that dictionary, made in any way Python offers, its reads answer what the dictionary
holds then, as the plain-Python view would."""
import copy
import gc
import pickle

import pytest

from orvana.mod.stock.tick import TickObject

ID = "000001.XSHE"


def warm(tick, times=50):
    """Reads the view often enough for the interpreter to specialise the reading code."""
    for _ in range(times):
        value = (tick.last, tick.a1, tick.order_book_id)
    return value


def record(close):
    return {"close": close, "a1_p": close + 0.01}


def store(tick, value):
    tick._tick = value


def store_many(tick, value):
    # A store the interpreter specialises (it runs often at the same place).
    for _ in range(50):
        store(tick, value)


def replace_dict(tick, value):
    tick.__dict__ = {"_order_book_id": ID, "_tick": value}


def share_dict(tick, value):
    other = TickObject(ID, value)
    tick.__dict__ = other.__dict__


CHANGES = [
    ("attribute store", store),
    ("specialised attribute store", store_many),
    ("setattr", lambda tick, value: setattr(tick, "_tick", value)),
    ("dictionary item", lambda tick, value: tick.__dict__.__setitem__("_tick", value)),
    ("vars().update", lambda tick, value: vars(tick).update(_tick=value)),
    ("dictionary |=", lambda tick, value: vars(tick).__ior__({"_tick": value})),
    ("setdefault after pop", lambda tick, value: (vars(tick).pop("_tick"), vars(tick).setdefault("_tick", value))),
    ("delete then store", lambda tick, value: (delattr(tick, "_tick"), store(tick, value))),
    ("clear then update", lambda tick, value: (vars(tick).clear(), vars(tick).update(_order_book_id=ID, _tick=value))),
    ("dictionary given a key that is no text first",
     lambda tick, value: (vars(tick).__setitem__(1, "one"), vars(tick).__setitem__("_tick", value))),
    ("dictionary given many names first",
     lambda tick, value: (vars(tick).update(("name_%d" % i, i) for i in range(40)), store(tick, value))),
    ("dictionary replaced", replace_dict),
    ("dictionary shared with another view", share_dict),
]


@pytest.mark.parametrize("how", [c[1] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_every_change_of_the_record_is_seen(how):
    tick = TickObject(ID, record(1.0))
    assert warm(tick) == (1.0, 1.01, ID)
    for close in (2.0, 3.0):  # twice: the second change comes after a remembered answer again
        how(tick, record(close))
        assert (tick.last, tick.a1) == (close, close + 0.01)
        assert warm(tick)[:2] == (close, close + 0.01)
    assert tick._tick == record(3.0) and vars(tick)["_tick"] is tick._tick


@pytest.mark.parametrize("how", [
    lambda tick: delattr(tick, "_tick"),
    lambda tick: vars(tick).pop("_tick"),
    lambda tick: vars(tick).popitem() and vars(tick).popitem(),
    lambda tick: vars(tick).clear(),
    lambda tick: setattr(tick, "__dict__", {}),
], ids=["del attribute", "pop", "popitem", "clear", "empty dictionary"])
def test_a_removed_record_is_missed(how):
    tick = TickObject(ID, record(1.0))
    warm(tick)
    how(tick)
    for _ in range(3):
        with pytest.raises(AttributeError, match="_tick"):
            tick.last
    store(tick, record(4.0))
    for _ in range(50):
        assert (tick.last, tick.a1) == (4.0, 4.01)


def test_views_read_their_own_records():
    ticks = [TickObject(ID, record(float(i))) for i in range(4)]
    for _ in range(20):  # alternating between views
        assert [t.last for t in ticks] == [0.0, 1.0, 2.0, 3.0]
    ticks[1]._tick = record(9.0)
    assert [t.last for t in ticks] == [0.0, 9.0, 2.0, 3.0]


@pytest.mark.parametrize("duplicate", [
    copy.copy,
    copy.deepcopy,
    lambda tick: pickle.loads(pickle.dumps(tick)),
], ids=["copy", "deepcopy", "pickle"])
def test_copies_have_their_own_state(duplicate):
    tick = TickObject(ID, record(1.0))
    warm(tick)
    twin = duplicate(tick)
    assert warm(twin) == (1.0, 1.01, ID)
    twin._tick = record(5.0)
    assert (tick.last, twin.last) == (1.0, 5.0)
    tick._tick["close"] = 6.0  # the record itself is read on every read
    assert tick.last == 6.0


def test_a_new_view_in_a_freed_ones_place():
    """A view freed after its reads, and its dictionary with it or kept by someone else:
    the next views (which may take the same memory) read their own records."""
    for close in range(30):
        tick = TickObject(ID, record(float(close)))
        assert warm(tick, 3)[0] == float(close)
        kept = vars(tick) if close % 2 else None
        del tick
        gc.collect()
        if kept is not None:
            assert kept["_tick"]["close"] == float(close)


def test_class_changed_under_the_view():
    class Shifted(TickObject):
        _tick = property(lambda self: {"close": -1.0, "a1_p": -1.0})

    tick = TickObject(ID, record(1.0))
    warm(tick)
    tick.__class__ = Shifted
    assert (tick.last, vars(tick)["_tick"]["close"]) == (-1.0, 1.0)
    tick.__class__ = TickObject
    assert warm(tick)[0] == 1.0


@pytest.mark.parametrize("make", [
    lambda rec: TickObject(rec, rec),                                   # one object in both fields
    lambda rec: type("Sub", (TickObject,), {})(ID, rec),                 # a subclass's instance
    lambda rec: TickObject.__new__(TickObject),                         # state set by others
], ids=["same object twice", "subclass", "made without __init__"])
def test_views_of_other_shapes(make):
    rec = record(1.0)
    tick = make(rec)
    if "_tick" not in vars(tick):
        tick._order_book_id, tick._tick = ID, rec
    for close in (2.0, 3.0):
        for _ in range(30):
            assert (tick.last, tick.a1) == (rec["close"], rec["a1_p"])
        rec = record(close)
        store(tick, rec)
    assert tick.last == 3.0


def test_views_with_many_attributes_of_their_own():
    """More attribute names than instances of a class share: the later names live in each
    instance's own dictionary."""
    ticks = []
    for i in range(6):
        tick = TickObject(ID, record(float(i)))
        for n in range(12):
            setattr(tick, "extra_{}_{}".format(i, n), n)
        ticks.append(tick)
    for _ in range(20):
        assert [t.last for t in ticks] == [float(i) for i in range(6)]
    for i, tick in enumerate(ticks):
        store(tick, record(10.0 + i))
        delattr(tick, "extra_{}_0".format(i))
    for _ in range(20):
        assert [t.last for t in ticks] == [10.0 + i for i in range(6)]
