"""Factor cleaning of a 5,000 x 100 factor table against the same rules written with pandas.

Run: .venv/bin/python bench/bench_scrubber.py
Times are CPU time of this process, so other work on the machine does not count.

The table has 5,000 securities (row labels are their codes) by 100 float factors of
different scales, about 2% of the values missing and a few outliers per factor; it is
built column by column, as factor tables read from column stores are. The pandas forms
(tests/research_helpers/pandas_rules.py, which the tests hold the module against too)
are what a script would write: per-column statistics (`median`, `mean`, `std`,
`quantile`, `min`, `max`, NaN skipped), `clip` with per-column bounds, arithmetic
with the statistics, and `rank(pct=True)`. Every case checks that both give the same
frame, exactly.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")   # no idle BLAS threads competing for the cores

import importlib.util  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from benchlib import best_time  # noqa: E402
from orvana.mod.quillon.utils.scrubber import factor_clean  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS, FACTORS = 5000, 100


def load_rules():
    module_spec = importlib.util.spec_from_file_location(
        "pandas_rules", os.path.join(HERE, os.pardir, "tests", "research_helpers", "pandas_rules.py"))
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


pandas_rules = load_rules()
CASES = list(pandas_rules.RULES) + ["median_extremum-standardize", "four_point-percentage_score"]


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
        pd.testing.assert_frame_equal(factor_clean(df, chain), pandas_rules.chain(df, chain), check_exact=True)
        ours = best_time(factor_clean, df, chain, repeat=5)
        theirs = best_time(pandas_rules.chain, df, chain, repeat=5)
        print("  %-32s %10.2f %10.2f %7.2fx" % (chain, ours * 1e3, theirs * 1e3, theirs / ours))


if __name__ == "__main__":
    main()
