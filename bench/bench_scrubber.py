"""Factor cleaning of a 5,000 x 100 factor table against the same rules written with pandas.

Run: .venv/bin/python bench/bench_scrubber.py
Times are CPU time of this process, so other work on the machine does not count.

The table has 5,000 securities (row labels are their codes) by 100 float factors of
different scales, about 2% of the values missing and a few outliers per factor; it is
built column by column, as factor tables read from column stores are. The pandas forms
are what a script would write: per-column statistics (`median`, `mean`, `std`,
`quantile`, `min`, `max`, NaN skipped), `clip` with per-column bounds, arithmetic
with the statistics, and `rank(pct=True)`. Every case checks that both give the same
frame, exactly.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no idle BLAS threads competing for the cores

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from benchlib import best_time  # noqa: E402
from orvana.mod.quillon.utils.scrubber import factor_clean  # noqa: E402

ROWS, FACTORS = 5000, 100


def median_extremum(df):
    m = df.median()
    d = (df - m).abs().median()
    return df.clip(m - 5.2 * d, m + 5.2 * d, axis=1)


def triple_deviation(df):
    mu, s = df.mean(), df.std()
    return df.clip(mu - 3 * s, mu + 3 * s, axis=1)


def four_point(df):
    m, q1, q3 = df.median(), df.quantile(0.25), df.quantile(0.75)
    return df.clip(q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m), axis=1)


PANDAS = {
    "median_extremum": median_extremum,
    "triple_deviation": triple_deviation,
    "four_point": four_point,
    "standardize": lambda df: (df - df.mean()) / df.std(),
    "range_standardize": lambda df: (df - df.mean()) / (df.max() - df.min()),
    "range_normalization": lambda df: (df - df.min()) / (df.max() - df.min()),
    "percentage_score": lambda df: df.rank(pct=True),
}
CASES = list(PANDAS) + ["median_extremum-standardize", "four_point-percentage_score"]


def pandas_chain(df, chain):
    for keyword in chain.split("-"):
        df = PANDAS[keyword](df)
    return df


def factor_table():
    rng = np.random.default_rng(2024)
    columns = {}
    for j in range(FACTORS):
        values = rng.standard_normal(ROWS) * 10.0 ** rng.integers(-3, 6) + rng.uniform(-5, 5)
        values[rng.integers(0, ROWS, 5)] *= 50           # outliers
        values[rng.random(ROWS) < 0.02] = np.nan         # gaps
        columns["f%03d" % j] = values
    index = pd.Index(["%06d.XSHE" % i for i in range(ROWS)], name="code")
    return pd.DataFrame(columns, index=index)


def main():
    df = factor_table()
    print("factor_clean on a %d x %d frame (ms, best of 5)" % (ROWS, FACTORS))
    print("  %-32s %10s %10s %8s" % ("chain", "ours", "pandas", "ratio"))
    for chain in CASES:
        pd.testing.assert_frame_equal(factor_clean(df, chain), pandas_chain(df, chain), check_exact=True)
        ours = best_time(factor_clean, df, chain, repeat=5)
        theirs = best_time(pandas_chain, df, chain, repeat=5)
        print("  %-32s %10.2f %10.2f %7.2fx" % (chain, ours * 1e3, theirs * 1e3, theirs / ours))


if __name__ == "__main__":
    main()
