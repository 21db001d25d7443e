"""The bar-boundary searches over int64 and float64 divider arrays."""
import numpy as np
import pytest

from orvana.mod.quillon.data import _dayslots as ds

D = [10, 20, 30]
VE = ValueError

# v: get_divider, next_divider, previous_divider, previous_bar (bar 10), ensure with steps 1, 0, -1
WORKED = [
    (5, -1, 0, VE, -2, 0, 0, 0),
    (10, 0, 1, VE, -2, 1, 0, 0),
    (15, 0, 1, 0, -1, 1, 0, 0),
    (20, 1, 2, 0, 0, 2, 1, 0),
    (25, 1, 2, 1, 0, 2, 1, 1),
    (30, 2, 3, 1, 1, 3, 2, 1),
    (35, 2, 3, 2, 1, 3, 2, 2),
]


def arrays(values):
    """Each element type as the pair member that takes it: contiguous and as a strided column."""
    ints = np.array(values, dtype=np.int64)
    wide = np.zeros((len(values), 3))
    wide[:, 0] = values
    iwide = np.zeros((len(values), 4), dtype=np.int64)
    iwide[:, 0] = values
    return [("idx", ints), ("fdx", ints.astype(np.float64)), ("idx", iwide[:, 0]), ("fdx", wide[:, 0])]


def call(stem, kind, d, *args):
    return getattr(ds, "%s_%s" % (stem, kind))(d, *args)


@pytest.mark.parametrize("row", WORKED, ids=[str(r[0]) for r in WORKED])
def test_worked_example(row):
    v, get, nxt, prev, bar, e1, e0, em1 = row
    for kind, d in arrays(D):
        assert call("get_divider", kind, d, v) == get
        assert call("next_divider", kind, d, v) == nxt
        if prev is VE:
            with pytest.raises(ValueError, match="^Cannot go earlier in calendar!$"):
                call("previous_divider", kind, d, v)
        else:
            assert call("previous_divider", kind, d, v) == prev
        assert call("previous_bar", kind, d, v, 10) == bar
        assert [call("ensure_divider", kind, d, v, s, s) for s in (1, 0, -1)] == [e1, e0, em1]


def test_results_are_plain_integers():
    for kind, d in arrays(D):
        for result in (call("get_divider", kind, d, 25), call("ensure_divider", kind, d, 25, 1, 1)):
            assert type(result) is int


@pytest.mark.parametrize("kind", ["idx", "fdx"])
def test_empty_array(kind):
    d = np.array([], dtype=np.int64 if kind == "idx" else np.float64)
    assert call("get_divider", kind, d, 5) == -1
    assert call("next_divider", kind, d, 5) == 0
    with pytest.raises(ValueError, match="Cannot go earlier"):
        call("previous_divider", kind, d, 5)
    with pytest.raises(IndexError):                      # nothing to read, rather than reading past the end
        call("previous_bar", kind, d, 5, 1)
    with pytest.raises(IndexError):
        call("ensure_divider", kind, d, 5, 0, 0)


def test_repeated_dividers():
    for kind, d in arrays([10, 10, 20]):
        assert call("get_divider", kind, d, 10) == 1
        assert call("next_divider", kind, d, 10) == 2
        with pytest.raises(ValueError):
            call("previous_divider", kind, d, 10)
        assert [call("ensure_divider", kind, d, 10, 5, m) for m in (1, 0, -1, -3)] == [2, 1, 0, 0]


def test_ensure_divider_bounds():
    for kind, d in arrays(D):
        assert call("ensure_divider", kind, d, 30, 1, 1) == 3                  # never clamped upward
        assert [call("ensure_divider", kind, d, 5, o, 0) for o in (2, 1, 0, -1, -5)] == [1, 0, 0, 0, 0]
        assert call("ensure_divider", kind, d, 35, 4, 0) == 6


def test_float_times_and_numpy_integers():
    d = np.array([10.0, 20.0])
    assert ds.get_divider_fdx(d, 19.9) == 0 and ds.get_divider_fdx(d, 20.5) == 1
    assert ds.get_divider_idx(np.array([10, 20]), np.int32(20)) == 1
    assert ds.ensure_divider_fdx(d, np.int64(20), np.int8(1), True) == 2


def test_keywords():
    d = np.array(D)
    assert ds.ensure_divider_idx(dividers=d, minute_val=20, offset=0, match_plus=0) == 1
    assert ds.previous_bar_fdx(minute_val=25, bar_val=10, dividers=d.astype(float)) == 0


def test_large_times_keep_their_precision_in_int_arrays():
    base = 1704159000 * 10 ** 9
    d = np.array([base, base + 1, base + 2], dtype=np.int64)
    assert ds.get_divider_idx(d, base + 1) == 1 and ds.ensure_divider_idx(d, base + 1, 5, 0) == 1
    assert ds.previous_bar_idx(d, base + 2, 1) == 1


def test_nan_elements_sort_last_as_in_numpy():
    d = np.array([10.0, 20.0, np.nan, np.nan])
    for v in (5, 15, 20, 25, 10 ** 12):
        assert ds.get_divider_fdx(d, v) == d.searchsorted(v, side="right") - 1
        assert ds.next_divider_fdx(d, v) == d.searchsorted(v, side="right")
    assert ds.ensure_divider_fdx(d, 25, 9, 9) == 10


@pytest.mark.parametrize("seed", range(5))
def test_agrees_with_searchsorted(seed):
    rng = np.random.default_rng(seed)
    values = np.sort(rng.integers(0, 400, rng.integers(1, 300)))
    times = rng.integers(-10, 410, 200)
    for kind, d in arrays(values.tolist()):
        for v in times.tolist():
            left, right = d.searchsorted(v), d.searchsorted(v, side="right")
            assert call("get_divider", kind, d, v) == right - 1
            assert call("next_divider", kind, d, v) == right
            if left:
                assert call("previous_divider", kind, d, v) == left - 1
            else:
                with pytest.raises(ValueError):
                    call("previous_divider", kind, d, v)


# ---- errors, in their order ---------------------------------------------------------------

def test_argument_errors_come_first():
    with pytest.raises(TypeError, match=r"get_divider_idx\(\) missing 1 required positional argument: 'minute_val'"):
        ds.get_divider_idx("not an array")
    with pytest.raises(TypeError, match="unexpected keyword argument 'side'"):
        ds.get_divider_fdx(np.zeros(2), 1, side="left")
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        ds.next_divider_fdx(np.zeros(2), 1, 2)


@pytest.mark.parametrize("args, error", [
    (("x", "5", 1, 1), TypeError),               # a scalar is converted before the array is looked at
    (("x", 5, 2 ** 31, 1), OverflowError),       # offset is 32 bits wide
    (("x", 5, 1, -2 ** 31 - 1), OverflowError),
    (("x", 2 ** 63, 1, 1), OverflowError),       # the time is 64 bits wide
    (("x", 5, None, 1), TypeError),
    (("x", 5, 1, 1), TypeError),                 # then the class of the array
])
def test_scalar_conversion_then_class(args, error):
    with pytest.raises(error):
        ds.ensure_divider_fdx(*args)


@pytest.mark.parametrize("dividers, error, text", [
    ([10.0, 20.0], TypeError, "Argument 'dividers' has incorrect type (expected numpy.ndarray, got list)"),
    (None, TypeError, "Argument 'dividers' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (np.zeros((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(2, dtype=np.int64), ValueError, "Buffer dtype mismatch, expected 'float64' but got 'int64'"),
    (np.zeros(2, dtype=np.float32), ValueError, "Buffer dtype mismatch, expected 'float64' but got 'float32'"),
    (np.zeros(2, dtype=">f8"), ValueError, "Buffer dtype mismatch, expected 'float64' but got '>f8'"),
    (np.zeros((2, 2), dtype=np.int64), ValueError, "wrong number of dimensions"),   # dimensions before type
])
def test_array_errors(dividers, error, text):
    with pytest.raises(error) as raised:
        ds.get_divider_fdx(dividers, 5)
    assert text in str(raised.value)


def test_int_functions_refuse_float_arrays_and_the_reverse():
    with pytest.raises(ValueError, match="expected 'int64' but got 'float64'"):
        ds.get_divider_idx(np.zeros(3), 1)
    with pytest.raises(ValueError, match="expected 'int64' but got 'int32'"):
        ds.previous_bar_idx(np.zeros(3, dtype=np.int32), 1, 1)
    with pytest.raises(ValueError, match="expected 'float64' but got 'int64'"):
        ds.ensure_divider_fdx(np.zeros(3, dtype=np.int64), 1, 0, 0)


def test_read_only_arrays_are_searched_and_never_changed():
    d = np.array([10.0, 20.0, 30.0])
    d.setflags(write=False)
    assert ds.ensure_divider_fdx(d, 20, 1, 1) == 2
    assert d.tolist() == [10.0, 20.0, 30.0]


def test_module_order():
    names = [n for n in vars(ds) if n.endswith(("_idx", "_fdx"))]
    assert names == ["get_divider_idx", "get_divider_fdx", "next_divider_idx", "next_divider_fdx",
                     "previous_divider_idx", "previous_divider_fdx", "previous_bar_idx", "previous_bar_fdx",
                     "ensure_divider_idx", "ensure_divider_fdx"]


# ---- large columns searched many times ------------------------------------------------------

def bisect_count(column, v, right):
    """The search's own order of reads, step by step: a range of n keeps its lower or upper
    n - n // 2 by the element at first + n // 2. On unsorted or NaN data the answer depends on
    exactly which elements are read, so this pins it."""
    n, first = len(column), 0
    if n == 0:
        return 0
    while n > 1:
        half = n // 2
        e = column[first + half]
        if (e <= v) if right else (e < v):
            first += half
        n -= half
    e = column[first]
    return first + (1 if ((e <= v) if right else (e < v)) else 0)


def expected(column, v, offset, match_plus):
    i = bisect_count(column, v, True) - 1
    match = column[max(i, 0)] == v
    r = i + match_plus if match else i + offset + (1 if offset < 0 else 0)
    return max(r, 0)


ROWS = 70000


def large_columns():
    rng = np.random.default_rng(11)
    ordered = np.arange(ROWS, dtype=np.int64) * 60
    shuffled = rng.permutation(ordered).astype(np.float64)
    shuffled[rng.integers(0, ROWS, 500)] = np.nan
    wide = np.zeros((ROWS * 2, 3))
    wide[::2, 0] = ordered
    return [("sorted float", ordered.astype(np.float64)), ("sorted int", ordered.copy()),
            ("unsorted with NaN", shuffled), ("unsorted int", rng.permutation(ordered)),
            ("strided column", wide[::2, 0])]


@pytest.mark.parametrize("column", [c for _, c in large_columns()], ids=[n for n, _ in large_columns()])
def test_a_column_searched_many_times_answers_as_its_reads_say_before_and_after_writes(column):
    search = ds.ensure_divider_idx if column.dtype == np.int64 else ds.ensure_divider_fdx
    rng = np.random.default_rng(5)
    reference = column.tolist()

    def check(calls):
        times = rng.integers(-100, ROWS * 60 + 100, calls).tolist()
        steps = rng.integers(-2, 3, calls).tolist()
        got = [search(column, t, s, -s) for t, s in zip(times, steps)]
        want = [expected(reference, t, s, -s) for t, s in zip(times, steps)]
        assert got == want

    check(6000)   # often enough for the column to be searched along its kept path
    # Writes into the array, where every search reads (the middle) and elsewhere: no answer
    # may come from what the column held before.
    for at, value in ((ROWS // 2, -1), (ROWS // 4, ROWS * 60 * 2), (ROWS // 2 + 1, 5)):
        column[at] = value
        reference[at] = value
        check(300)
    column[:] = column[::-1].copy()
    reference = column.tolist()
    check(6000)
