"""Realised profit per instrument from trade-log rows, the profit table and curve, the
maximum drawdown and the profit-curve chart."""
import math
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from orvana.mod.realtime.statistics import StatisticsMixin, _ProfitProxy  # noqa: E402

COLUMNS = ["代码", "时间", "操作", "数量", "价格", "手续费", "税费", "盈亏", "总盈亏"]


class Service(StatisticsMixin):
    def __init__(self, rows, capital_base=10000):
        self.rows = rows
        self.capital_base = capital_base

    def get_tradelogs(self):
        return [dict(row) for row in self.rows]


def fill(code, amount, value, commissions=0, cost=None, dt="2024-03-15 09:31", kind="CUSTOM", price=10.0):
    return {"symbol_ty": kind, "dt": pd.Timestamp(dt), "asset_code": code, "operation_type": "BUY" if amount > 0 else "SALE",
            "trade_amount": amount, "trade_price": price, "trade_value": value, "commissions": commissions, "cost": cost}


def folded(proxy, code):
    return [(r["net_position"], r["last_value"], r["day_profit"], r["total_profit"])
            for r in proxy._data_rows[code]]


def profit(rows, **kwargs):
    captured = {}

    class Proxy(_ProfitProxy):
        def __init__(self, data, capital_asset):
            captured["data"] = data
            super(Proxy, self).__init__(data, capital_asset)

    import orvana.mod.realtime.statistics as statistics
    original = statistics._ProfitProxy
    statistics._ProfitProxy = Proxy
    try:
        proxy = Service(rows).calcu_symbol_profit(**kwargs)
    finally:
        statistics._ProfitProxy = original
    proxy._data_rows = captured["data"]
    return proxy


# ---- the fold ---------------------------------------------------------------------------------

BUY = fill("A", 100, 1000, 5)


@pytest.mark.parametrize("rows, expected", [
    # a whole cycle: -1005 + 1100 - 5 - 1.1
    ([BUY, fill("A", -100, -1100, 5, 1.1)], [(100, -1005, 0, 0), (0, 0, pytest.approx(88.9), pytest.approx(88.9))]),
    # a partial close books nothing; the close of the cycle books all of it
    ([BUY, fill("A", -50, -550, 5, 0.55), fill("A", -50, -560, 5, 0.56)],
     [(100, -1005, 0, 0), (50, pytest.approx(-460.55), 0, 0),
      (0, 0, pytest.approx(93.89), pytest.approx(93.89))]),
    # through zero without landing on it: nothing booked, the cash flow carries on
    ([BUY, fill("A", -200, -2200, 10, 2.2), fill("A", 100, 1100, 5)],
     [(100, -1005, 0, 0), (-100, pytest.approx(1182.8), 0, 0), (0, 0, pytest.approx(77.8), pytest.approx(77.8))]),
    # the first row of an instrument never books, even at amount 0
    ([fill("A", 0, 0, 5)], [(0, -5, 0, 0)]),
])
def test_fold(rows, expected):
    assert folded(profit(rows), "A") == expected


def test_fold_keeps_the_number_types():
    proxy = profit([fill("A", 100, 1000, 5), fill("A", -100, -1100, 5)])
    first, second = proxy._data_rows["A"]
    assert type(first["net_position"]) is int and type(first["last_value"]) is int
    assert type(second["day_profit"]) is int and second["day_profit"] == 90 and second["last_value"] == 0
    assert list(second)[-4:] == ["net_position", "last_value", "day_profit", "total_profit"]


def test_sums_that_are_not_exactly_zero_book_nothing():
    proxy = profit([fill("A", 0.1, 1, 0), fill("A", 0.2, 2, 0), fill("A", -0.3, -4, 0)])
    assert [r["day_profit"] for r in proxy._data_rows["A"]] == [0, 0, 0]


def test_instruments_fold_apart_and_the_table_lists_them_one_after_the_other():
    rows = [fill("A", 100, 1000, dt="2024-03-15 09:31"), fill("B", 10, 500, dt="2024-03-15 09:32"),
            fill("A", -100, -1200, dt="2024-03-15 09:33"), fill("B", -10, -450, dt="2024-03-15 09:34")]
    proxy = profit(rows)
    assert folded(proxy, "A")[-1][2:] == (200, 200) and folded(proxy, "B")[-1][2:] == (-50, -50)
    table = proxy._data
    assert list(table.columns) == COLUMNS and list(table.index) == [0, 1, 2, 3]
    assert table["代码"].tolist() == ["A", "A", "B", "B"]
    assert table["盈亏"].tolist() == [0, 200, 0, -50]


@pytest.mark.parametrize("with_init, capital, codes, last_of_b", [(False, 15000, ["A", "B"], (-500, 5500, 0, 0)),
                                                                   (True, 10000, ["B", "A"], (0, 0, 500, 500))])
def test_initial_holdings(with_init, capital, codes, last_of_b):
    # set aside, the holding only raises the capital, and its later sale leaves B short
    rows = [fill("B", 500, 5000, kind="INIT"), fill("A", 100, 1000), fill("B", -500, -5500)]
    proxy = profit(rows, with_init_position=with_init)
    assert proxy.capital_asset == capital
    assert list(proxy._data_rows) == codes
    assert folded(proxy, "B")[-1] == last_of_b
    assert proxy._data["操作"].tolist().count("BUY") == (1 if not with_init else 2)


def test_no_rows():
    proxy = Service([]).calcu_symbol_profit()
    assert list(proxy._data.columns) == COLUMNS and len(proxy._data) == 0
    assert proxy.capital_asset == 10000
    assert list(proxy.df().columns) == ["时间", "盈亏", "总盈亏"] and len(proxy.df()) == 0
    assert list(proxy.df("A").columns) == COLUMNS[1:] and len(proxy.df("A")) == 0
    assert math.isnan(proxy._calcu_max_drawdown(proxy.df()["总盈亏"]))


@pytest.mark.parametrize("row, error", [({"asset_code": "A", "trade_value": 1, "commissions": 0, "cost": None}, KeyError),
                                        ({**BUY, "commissions": "5"}, TypeError)])
def test_a_bad_row_fails_the_call(row, error):
    with pytest.raises(error):
        Service([BUY, row]).calcu_symbol_profit()


# ---- the profit table and curve -----------------------------------------------------------------

def test_table_keeps_the_nine_keys_and_leaves_missing_ones_empty():
    proxy = _ProfitProxy({"A": [{"asset_code": "A", "dt": pd.Timestamp("2024-03-15"), "extra": 1}]}, 100)
    assert list(proxy._columns) == ["asset_code", "dt", "operation_type", "trade_amount", "trade_price",
                                    "commissions", "cost", "day_profit", "total_profit"]
    assert list(proxy._data.columns) == COLUMNS
    assert proxy._data["盈亏"].isna().all() and proxy._data["代码"].tolist() == ["A"]


NAN = float("nan")
T = pd.Timestamp("2024-03-15 09:31")


@pytest.mark.parametrize("values", [
    ["A", "B"], [1, 2], [1, 2.5], [1, None], [None, None], [None, NAN], [True, False], [1, True], ["A", NAN],
    [T, None], [T, NAN], [T, pd.NaT], [T, 1], [T, "x"], [T.tz_localize("UTC"), None], [pd.Timestamp("2300-01-01"), T],
    [2 ** 63, 1], [2 ** 70, 1.5], [np.float64(1.5), 2.0], [pd.NaT, 1.0], [None, "x"], [],
])
def test_table_columns_are_what_pandas_makes_of_the_rows(values):
    keys = ["asset_code", "dt", "operation_type", "trade_amount", "trade_price", "commissions", "cost",
            "day_profit", "total_profit"]
    rows = [dict((key, value) for key in keys) for value in values]
    expected = pd.DataFrame(rows, columns=keys).rename(columns=dict(zip(keys, COLUMNS)))
    got = _ProfitProxy({"A": rows[:1], "B": rows[1:]}, 0)._data
    pd.testing.assert_frame_equal(got, expected)


def test_curve_sums_booked_profit_per_time_over_all_instruments():
    t1, t2 = "2024-03-15 09:31", "2024-03-15 09:32"
    data = {"A": [{"asset_code": "A", "dt": pd.Timestamp(t1), "day_profit": 0, "total_profit": 0},
                  {"asset_code": "A", "dt": pd.Timestamp(t2), "day_profit": 50, "total_profit": 50}],
            "B": [{"asset_code": "B", "dt": pd.Timestamp(t2), "day_profit": -20, "total_profit": 70}]}
    proxy = _ProfitProxy(data, 1000)
    curve = proxy.df()
    assert curve["时间"].tolist() == [pd.Timestamp(t1), pd.Timestamp(t2)]
    assert curve["盈亏"].tolist() == [0, 30] and curve["总盈亏"].tolist() == [0, 30]
    assert list(curve.index) == [0, 1]
    own = proxy.df("B")
    assert own["总盈亏"].tolist() == [70] and list(own.index) == [2]


# ---- maximum drawdown ---------------------------------------------------------------------------

@pytest.mark.parametrize("series, capital, expected", [
    ([0, 100, 50], 1000, 0.0455),
    ([0, 10, 20, 30], 1000, 0.0),
    ([5], 0, 0.0),
    ([0, -500, 200, -100], 1000, 0.5),
    ([0.0, float("nan"), 1.0], 1000, float("nan")),
])
@pytest.mark.parametrize("form", ["array", "column", "series", "list_in_an_array"])
def test_max_drawdown(series, capital, expected, form):
    values = {"array": lambda: np.array(series, dtype=float), "column": lambda: np.array(series, dtype=float)[:, None],
              "series": lambda: pd.Series(series, dtype=float),
              "list_in_an_array": lambda: np.array(series, dtype=object)}[form]()
    got = _ProfitProxy({}, capital)._calcu_max_drawdown(values)
    assert isinstance(got, np.float64)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == expected


def test_max_drawdown_of_integers():
    assert _ProfitProxy({}, 1000)._calcu_max_drawdown(np.array([0, 100, 50])) == 0.0455


def test_max_drawdown_of_other_sequences_goes_element_by_element():
    series = pd.Series([0.0, 100.0, 50.0], index=[10, 11, 12])   # v[0] by label fails as in Python
    with pytest.raises(KeyError):
        _ProfitProxy({}, 1000)._calcu_max_drawdown(series)
    assert _ProfitProxy({}, 1000)._calcu_max_drawdown(pd.Series([0, 100, 50], dtype=object)) == 0.0455


def test_max_drawdown_at_a_zero_peak_warns_as_numpy_does():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = _ProfitProxy({}, 0)._calcu_max_drawdown(np.array([0.0, -1.0]))
    assert math.isnan(got)
    assert [str(w.message) for w in caught] == ["invalid value encountered in scalar divide",
                                                "divide by zero encountered in scalar divide"]


# ---- the chart ------------------------------------------------------------------------------------

def curve_proxy(values, capital=1000):
    times = pd.date_range("2024-03-11 15:00", periods=len(values), freq="D")
    rows = [{"asset_code": "A", "dt": t, "day_profit": 0, "total_profit": v} for t, v in zip(times, values)]
    proxy = _ProfitProxy({"A": rows}, capital)
    return proxy, times


@pytest.mark.parametrize("values, end, start", [([10, 30, 15, 40], 2, 1), ([0, 100, 50], 2, 1),
                                                ([0, 100, 50, 120], 3, 1), ([7], 0, 0)])
def test_plot_marks_the_drawdown_interval(values, end, start):
    proxy, times = curve_proxy(values)
    plt.close("all")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert proxy.plot("A") is None
    axes = plt.gcf().axes[0]
    assert axes.get_title() == "盈亏曲线"
    assert axes.get_xlabel() == "最大回撤: {}".format(proxy._calcu_max_drawdown(np.array(values, dtype=float)[:, None]))
    markers = axes.lines[-1]
    assert markers.get_marker() == "v" and markers.get_linestyle() == "None"
    assert markers.get_color() == "Green" and markers.get_markersize() == 8 and markers.get_alpha() == 0.7
    assert markers.get_label() == "最大回撤区间"
    assert [float(y) for y in np.ravel(markers.get_ydata())] == [values[end], values[start]]
    assert list(markers.get_xdata()) == [times[end], times[start]]
    assert plt.rcParams["axes.facecolor"] == plt.style.library["ggplot"]["axes.facecolor"]
    plt.close("all")


@pytest.mark.parametrize("name", [None, "B"])
def test_plot_of_an_empty_curve_fails_before_drawing(name):
    plt.close("all")
    proxy = _ProfitProxy({}, 1000) if name is None else curve_proxy([1, 2])[0]
    with pytest.raises(ValueError, match="argmax"):
        proxy.plot(name)
    assert not plt.get_fignums()
