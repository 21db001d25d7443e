"""Factor table cleaning: the seven methods, the chain, and the frame around them."""
import numpy as np
import pandas as pd
import pytest

from orvana.mod.quillon.utils import scrubber
from orvana.mod.quillon.utils.scrubber import factor_clean

from research_helpers.pandas_rules import RULES, chain as pandas_chain

NAN = np.nan
KEYWORDS = ["median_extremum", "triple_deviation", "four_point", "standardize", "range_standardize",
            "range_normalization", "percentage_score"]


def frame(**columns):
    return pd.DataFrame({k: np.asarray(v, dtype=float) for k, v in columns.items()})


def column(df, name="a"):
    return df[name].tolist()


@pytest.fixture(scope="module")
def factors():
    """300 securities by 6 factors of different scales, with gaps, outliers, ties and degenerate columns."""
    rng = np.random.default_rng(7)
    n = 300
    columns = {
        "pe": rng.lognormal(3, 1, n),
        "roe": rng.standard_normal(n) * 0.05,
        "ties": rng.integers(0, 5, n).astype(float),
        "gappy": rng.standard_normal(n) * 1e6,
        "constant": np.full(n, 2.5),
        "lonely": np.full(n, NAN),
        "empty": np.full(n, NAN),
    }
    columns["pe"][[3, 50]] = [1e5, -1e4]
    columns["gappy"][::3] = NAN
    columns["lonely"][10] = 4.0
    codes = ["%06d.XSHE" % i for i in range(n)]
    return pd.DataFrame(columns, index=pd.Index(codes, name="code"))


# ---- the methods -------------------------------------------------------------------------------

@pytest.mark.parametrize("keyword, values, expected", [
    ("standardize", [1, 2, 3], [-1, 0, 1]),
    ("range_standardize", [1, 2, 3], [-0.5, 0, 0.5]),
    ("range_normalization", [1, 2, 3], [0, 0.5, 1]),
    ("median_extremum", [1, 2, 3, 4, 100], [1, 2, 3, 4, 8.2]),
    ("median_extremum", [5, 5, 5, 1, 9], [5, 5, 5, 5, 5]),
    ("median_extremum", [5, 5, 1, 9], [5, 5, 1, 9]),
    ("four_point", [1, 2, 3, 4, 100], [1, 2, 3, 4, 5.5]),
    ("triple_deviation", [0] * 10 + [100], [0] * 10 + [100 / 11 + 3 * np.std([0] * 10 + [100], ddof=1)]),
    ("percentage_score", [1, NAN, 2], [0.5, NAN, 1]),
    ("percentage_score", [1, 1, 2], [0.5, 0.5, 1]),
    ("percentage_score", [3, NAN, 1, 3, 3], [0.75, NAN, 0.25, 0.75, 0.75]),
    ("percentage_score", [-0.0, 0.0, -np.inf, np.inf, -1.5], [0.7, 0.7, 0.2, 1.0, 0.4]),
    ("standardize", [7, NAN], [NAN, NAN]),            # one value: no standard deviation
    ("standardize", [2, 2, NAN], [NAN, NAN, NAN]),    # no spread: 0 / 0
    ("range_normalization", [2, 2], [NAN, NAN]),
    ("median_extremum", [NAN, NAN], [NAN, NAN]),      # no bounds: unchanged
    ("median_extremum", [1, NAN, 2, 3, 4, 100], [1, NAN, 2, 3, 4, 8.2]),
])
def test_method_examples(keyword, values, expected):
    cleaned = factor_clean(frame(a=values), keyword)
    np.testing.assert_allclose(column(cleaned), expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize("keyword", KEYWORDS)
def test_methods_follow_pandas(factors, keyword):
    expected = RULES[keyword](factors)
    pd.testing.assert_frame_equal(factor_clean(factors, keyword), expected, check_exact=True)
    pd.testing.assert_frame_equal(getattr(scrubber, "_" + keyword)(factors), expected, check_exact=True)


@pytest.mark.parametrize("keyword", ["triple_deviation", "standardize", "range_standardize"])
def test_columns_longer_than_numpys_reduction_block_follow_pandas(keyword):
    # numpy sums a long column block by block (8,192 values each), pairwise within a block
    rng = np.random.default_rng(11)
    values = rng.standard_normal(20_000) * 1e3 + 0.1
    values[::97] = NAN
    long = frame(a=values, b=rng.lognormal(2, 1, values.size))
    pd.testing.assert_frame_equal(factor_clean(long, keyword), RULES[keyword](long), check_exact=True)


@pytest.mark.parametrize("keyword", KEYWORDS)
def test_frames_of_any_layout(factors, keyword):
    # one two-dimensional block laid out by rows: the same rules, sums in another order
    block = pd.DataFrame(np.ascontiguousarray(factors.to_numpy()), index=factors.index, columns=factors.columns)
    pd.testing.assert_frame_equal(factor_clean(block, keyword), RULES[keyword](block), rtol=1e-13)


def test_four_point_takes_each_columns_own_quartiles():
    # quartiles over both columns together would clip b to 10, 13.75, 13.75
    df = frame(a=[1, 2, 3], b=[10, 20, 30])
    cleaned = factor_clean(df, "four_point")
    assert column(cleaned, "a") == [1, 2, 3] and column(cleaned, "b") == [10, 20, 30]
    scales = frame(a=[1, 2, 3, 4, 100], b=[1000, 2000, 3000, 4000, 5000])
    assert column(factor_clean(scales, "four_point"), "a") == [1, 2, 3, 4, 5.5]
    assert column(factor_clean(scales, "four_point"), "b") == [1000, 2000, 3000, 4000, 5000]


def test_four_point_skips_missing_values():
    df = frame(a=[1, 2, 3, 4, 100, NAN], b=[NAN, 1, 1, 1, 1, 50])
    cleaned = factor_clean(df, "four_point")
    np.testing.assert_array_equal(column(cleaned, "a"), [1, 2, 3, 4, 5.5, NAN])
    np.testing.assert_array_equal(column(cleaned, "b"), [NAN, 1, 1, 1, 1, 1])


# ---- the chain ---------------------------------------------------------------------------------

@pytest.mark.parametrize("chain", ["median_extremum-standardize", "standardize-median_extremum",
                                   "standardize-standardize", "four_point-percentage_score",
                                   "triple_deviation-range_normalization-percentage_score-range_standardize"])
def test_chain_applies_left_to_right(factors, chain):
    pd.testing.assert_frame_equal(factor_clean(factors, chain), pandas_chain(factors, chain), check_exact=True)


def test_chain_order_matters():
    df = frame(a=[1, 2, 3, 4, 100])
    clipped_first = column(factor_clean(df, "median_extremum-standardize"))
    assert clipped_first == column(factor_clean(frame(a=[1, 2, 3, 4, 8.2]), "standardize"))
    assert clipped_first != column(factor_clean(df, "standardize-median_extremum"))


@pytest.mark.parametrize("clean_ty", [None, ""])
def test_no_chain_answers_the_frame_itself(clean_ty):
    df = frame(a=[1, 2])
    assert factor_clean(df, clean_ty) is df


@pytest.mark.parametrize("clean_ty, named", [
    ("standardize-", "''"),
    ("-standardize", "''"),
    ("standardize--standardize", "''"),
    ("winsorize", "'winsorize'"),
    ("_doc__", "'_doc__'"),            # no other module attribute through the chain
    ("_standardize", "'_standardize'"),
    ("factor_clean", "'factor_clean'"),
    ("Standardize", "'Standardize'"),
])
def test_unknown_methods(clean_ty, named):
    df = frame(a=[1, 2])
    with pytest.raises(AttributeError) as raised:
        factor_clean(df, clean_ty)
    assert str(raised.value) == ("unknown cleaning method " + named + "; the known methods are "
                                 + ", ".join(KEYWORDS))


@pytest.mark.parametrize("clean_ty, error", [(5, AttributeError), (b"standardize", TypeError)])
def test_chain_that_is_not_text(clean_ty, error):
    with pytest.raises(error):
        factor_clean(frame(a=[1, 2]), clean_ty)


# ---- the frame ---------------------------------------------------------------------------------

def test_other_columns_first_and_unchanged():
    df = pd.DataFrame({
        "x": [1.0, 2.0, 3.0],
        "name": ["a", "b", "c"],
        "count": [7, 8, 9],
        "y": [10.0, 20.0, NAN],
        "day": pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"]),
        "flag": [True, False, True],
    }, index=["600000.XSHG", "000001.XSHE", "600000.XSHG"])
    before = df.copy()
    cleaned = factor_clean(df, "standardize")
    pd.testing.assert_frame_equal(df, before)
    assert list(cleaned.columns) == ["name", "count", "day", "flag", "x", "y"]
    pd.testing.assert_frame_equal(cleaned[["name", "count", "day", "flag"]], df[["name", "count", "day", "flag"]])
    assert list(cleaned.index) == ["600000.XSHG", "000001.XSHE", "600000.XSHG"]
    assert column(cleaned, "x") == [-1, 0, 1]
    np.testing.assert_allclose(column(cleaned, "y"), [-2 ** -0.5, 2 ** -0.5, NAN])


def test_column_labels_and_kinds_kept():
    columns = pd.MultiIndex.from_tuples([("f", "a"), ("t", "s"), ("f", "b")], names=["group", "field"])
    df = pd.DataFrame({0: np.array([1, 2, 3], dtype=np.float32), 1: list("xyz"),
                       2: pd.array([1.0, None, 3.0], dtype="Float64")})
    df.columns = columns
    cleaned = factor_clean(df, "range_normalization")
    assert list(cleaned.columns) == [("t", "s"), ("f", "a"), ("f", "b")]
    assert cleaned.columns.names == ["group", "field"]
    assert cleaned[("f", "a")].dtype == np.float32 and cleaned[("f", "b")].dtype == "Float64"
    assert cleaned[("f", "a")].tolist() == [0, 0.5, 1]
    assert cleaned[("f", "b")].tolist() == [0, pd.NA, 1]


def test_duplicate_labels():
    df = pd.DataFrame([[1.0, 2.0, "s"], [3.0, 4.0, "t"]], columns=["v", "v", "k"], index=["a", "a"])
    cleaned = factor_clean(df, "range_normalization")
    assert list(cleaned.columns) == ["k", "v", "v"] and list(cleaned.index) == ["a", "a"]
    assert cleaned.to_numpy().tolist() == [["s", 0.0, 0.0], ["t", 1.0, 1.0]]


@pytest.mark.parametrize("keyword", KEYWORDS)
def test_without_float_columns(keyword):
    df = pd.DataFrame({"name": ["a", "b"], "count": [1, 2]})
    pd.testing.assert_frame_equal(factor_clean(df, keyword), df)


@pytest.mark.parametrize("keyword", KEYWORDS)
def test_without_rows(keyword):
    df = frame(a=[], b=[])
    if keyword in ("median_extremum", "triple_deviation", "four_point"):
        with pytest.raises(ValueError, match="^" + keyword + " needs at least one row"):
            factor_clean(df, keyword)
        with pytest.raises(ValueError, match="^" + keyword + " needs at least one row"):
            factor_clean(df, "standardize-" + keyword)
    else:
        cleaned = factor_clean(df, keyword)
        assert cleaned.shape == (0, 2) and list(cleaned.columns) == ["a", "b"]


def test_not_a_frame():
    with pytest.raises(TypeError, match="^factor_clean takes a pandas DataFrame, not list$"):
        factor_clean([1.0, 2.0], "standardize")
    with pytest.raises(TypeError, match="^_standardize takes a pandas DataFrame, not Series$"):
        scrubber._standardize(pd.Series([1.0]))


def test_method_functions():
    df = frame(a=[3, 1, 2], b=[1, 1, 4])
    df.index = ["z", "x", "y"]
    cleaned = scrubber._percentage_score(df)
    assert list(cleaned.index) == ["z", "x", "y"] and list(cleaned.columns) == ["a", "b"]
    assert column(cleaned, "a") == [1, 1 / 3, 2 / 3] and column(cleaned, "b") == [0.5, 0.5, 1]
    assert column(df, "a") == [3, 1, 2]


@pytest.mark.parametrize("n", [2 ** 31, 2 ** 32, 2 ** 63])
@pytest.mark.parametrize("call", [lambda df: scrubber.factor_clean(df, "median_extremum"),
                                  lambda df: scrubber._standardize(df)], ids=["factor_clean", "_standardize"])
def test_frame_whose_length_lies(call, n):
    # a frame subclass whose len() is past a C int: a Python error, never an abort
    class Lying(pd.DataFrame):
        def __len__(self):
            return n

    with pytest.raises((ValueError, RuntimeError, MemoryError, OverflowError)):
        call(Lying({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 60.0]}))
