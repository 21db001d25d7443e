"""The seven factor cleaning rules written with pandas, each column on its own values with NaN skipped.

The tests and the benchmark hold the native cleaning against these.
"""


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


RULES = {
    "median_extremum": median_extremum,
    "triple_deviation": triple_deviation,
    "four_point": four_point,
    "standardize": lambda df: (df - df.mean()) / df.std(),
    "range_standardize": lambda df: (df - df.mean()) / (df.max() - df.min()),
    "range_normalization": lambda df: (df - df.min()) / (df.max() - df.min()),
    "percentage_score": lambda df: df.rank(pct=True),
}


def chain(df, clean_ty):
    """The rules named in `clean_ty` ("-" between them), applied from left to right."""
    for keyword in clean_ty.split("-"):
        df = RULES[keyword](df)
    return df
