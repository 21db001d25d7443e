"""The divider adapter: bar arrays by their first column, anything else through _calendar_bisect."""
import bcolz
import numpy as np
import pytest

from orvana.mod.quillon.data import _calendar_bisect, _dayshim, _dayslots

BARS = np.array([[10.0, 1.5], [20.0, 2.5], [30.0, 3.5]])
ADAPTERS = ["get_divider_idx", "get_divider_fdx", "next_divider_idx", "next_divider_fdx",
            "previous_divider_idx", "previous_divider_fdx", "ensure_divider_idx", "ensure_divider_fdx"]


def test_module_names():
    names = [n for n in vars(_dayshim) if not n.startswith("__")]
    assert names == ["ndarray", "array_bisect", "bcolz_bisect", "_wrapfunc"] + ADAPTERS
    assert _dayshim.array_bisect is _dayslots and _dayshim.bcolz_bisect is _calendar_bisect
    assert all(getattr(_dayshim, n).__name__ == "_divider_func" for n in ADAPTERS)
    assert not hasattr(_dayshim, "previous_bar_idx") and not hasattr(_dayshim, "previous_bar_fdx")


def test_bar_array_cases():
    assert _dayshim.get_divider_fdx(BARS, 25) == 1
    assert _dayshim.next_divider_fdx(BARS, 25) == 2
    assert _dayshim.ensure_divider_fdx(BARS, 20, 1, 1) == 2
    assert _dayshim.ensure_divider_fdx(dividers=BARS, minute_val=20, offset=1, match_plus=1) == 2
    assert _dayshim.ensure_divider_fdx(BARS, minute_val=20, match_plus=1, offset=1) == 2
    ints = BARS.astype(np.int64)
    assert [_dayshim.ensure_divider_idx(ints, v, 1, 1) for v in (5, 20, 25, 35)] == \
        [_dayshim.ensure_divider_fdx(BARS, v, 1, 1) for v in (5, 20, 25, 35)]
    with pytest.raises(ValueError, match="expected 'int64' but got 'float64'"):
        _dayshim.ensure_divider_idx(BARS, 20, 1, 1)
    with pytest.raises(ValueError, match="^Cannot go earlier in calendar!$"):
        _dayshim.previous_divider_fdx(BARS, 10)


class Subclass(np.ndarray):
    pass


CALLS = [(name, [v] + steps) for name in ADAPTERS for v in (5, 10, 25, 35)
         for steps in (([1, 1], [0, -1], [-2, 3]) if "ensure" in name else ([],))]


def views_of(bars):
    """The same bars as a plain array, a subclass (searched through the column view), a
    Fortran-ordered copy and a strided slice of a wider array."""
    wide = np.zeros((bars.shape[0] * 2, 5), dtype=bars.dtype)
    wide[::2, 0] = bars[:, 0]
    return [bars, bars.view(Subclass), np.asfortranarray(bars), wide[::2]]


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("dtype", [np.float64, np.int64])
def test_every_adapter_answers_as_the_array_search_on_column_0(dtype):
    bars = BARS.astype(dtype)
    column = np.ascontiguousarray(bars[:, 0])
    for name, args in CALLS:
        want = outcome(getattr(_dayslots, name), column, *args)
        for form in views_of(bars):
            got = outcome(getattr(_dayshim, name), form, *args)
            assert got == want and type(got) is type(want), (name, args, type(form))


class Big(int):
    pass


# Times and steps at the edges of the conversions: one to three 30-bit digits, signs,
# the ends of 64 bits and of the steps' 32 bits, and other integer types.
EDGE_TIMES = [0, -1, 2 ** 30 - 1, 2 ** 30, -(2 ** 30), 2 ** 60 - 1, 2 ** 60, 2 ** 62 + 5, -(2 ** 62),
              2 ** 63 - 1, -(2 ** 63), 2 ** 63, -(2 ** 63) - 1, 2 ** 90, True, np.int64(2 ** 61), Big(2 ** 61)]
EDGE_STEPS = [(1, 1), (2 ** 31 - 1, -(2 ** 31)), (2 ** 31, 0), (0, -(2 ** 31) - 1), (Big(1), True)]


@pytest.mark.parametrize("dtype", [np.float64, np.int64])
def test_scalars_at_the_edges_answer_as_the_array_search(dtype):
    bars = np.array([[-(2 ** 62), 1], [0, 2], [2 ** 61, 3], [2 ** 62 + 5, 4]]).astype(dtype)
    column = np.ascontiguousarray(bars[:, 0])
    for name in ADAPTERS:
        for v in EDGE_TIMES:
            for steps in (EDGE_STEPS if "ensure" in name else [()]):
                want = outcome(getattr(_dayslots, name), column, v, *steps)
                got = outcome(getattr(_dayshim, name), bars, v, *steps)
                assert got == want and type(got) is type(want), (name, v, steps)


def test_a_rebound_ndarray_sends_arrays_to_the_table_search(monkeypatch):
    seen = []
    adapter = _dayshim._wrapfunc(array_fn=_dayslots.ensure_divider_fdx,
                                 bcolz_fn=lambda *args: seen.append(args) or "table")
    assert adapter(BARS, 20, 1, 1) == 2
    monkeypatch.setattr(_dayshim, "ndarray", tuple)
    assert adapter(BARS, 20, 1, 1) == "table" and seen[0][0] is BARS
    monkeypatch.undo()
    assert adapter(BARS, 20, 1, 1) == 2 and len(seen) == 1


def test_errors_of_the_adapter():
    with pytest.raises(IndexError):
        _dayshim.get_divider_fdx(np.array([10.0, 20.0]), 15)          # no column 0: never searched
    with pytest.raises(IndexError):
        _dayshim.get_divider_fdx(np.zeros((3, 0)), 15)
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        _dayshim.get_divider_fdx(np.zeros((3, 2, 2)), 15)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'dividers'"):
        _dayshim.get_divider_fdx(minute_val=5)
    with pytest.raises(TypeError, match="multiple values for argument 'dividers'"):
        _dayshim.get_divider_fdx(BARS, dividers=BARS)
    with pytest.raises(TypeError, match=r"ensure_divider_fdx\(\) missing 1 required positional argument"):
        _dayshim.ensure_divider_fdx(BARS, 20, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'step'"):
        _dayshim.ensure_divider_fdx(BARS, 20, 1, 1, step=2)
    with pytest.raises(TypeError, match="an integer is required"):
        _dayshim.get_divider_fdx(BARS, "20")


def test_other_objects_reach_the_table_search_untouched():
    seen = []

    def table_search(*args, **kwargs):
        seen.append((args, kwargs))
        return 7

    table = object()
    for array_fn in (_dayslots.get_divider_idx, _dayslots.ensure_divider_fdx):
        adapter = _dayshim._wrapfunc(array_fn=array_fn, bcolz_fn=table_search)
        assert adapter(table, 20, offset=1) == 7
        assert adapter(dividers=table, minute_val=20) == 7
    assert seen == [((table, 20), {"offset": 1}), ((table,), {"minute_val": 20})] * 2


def test_wrapfunc_with_any_array_function():
    calls = []
    adapter = _dayshim._wrapfunc(lambda d, *a, **k: calls.append((d.tolist(), a, k)) or "mine", None)
    assert adapter(BARS, 1, x=2) == "mine"
    assert calls == [([10.0, 20.0, 30.0], (1,), {"x": 2})]


@pytest.fixture
def tables(tmp_path):
    times = np.array([10.0, 20.0, 30.0])
    bars = np.column_stack([times, times / 10])
    records = np.array(list(zip(times, ["a", "b", "c"])), dtype=[("trade_date", "f8"), ("name", "U2")])
    return [bcolz.carray(bars, rootdir=str(tmp_path / "bars")),
            bcolz.carray(times, rootdir=str(tmp_path / "times")),
            bcolz.ctable(records, rootdir=str(tmp_path / "records"))]


def test_on_disk_tables_through_the_float_search(tables):
    for table in tables:
        for name in ADAPTERS:
            args = (20, 1, 1) if "ensure" in name else (25,)
            want = getattr(_dayslots, name.replace("_idx", "_fdx"))(BARS[:, 0].copy(), *args)
            assert getattr(_dayshim, name)(table, *args) == want
