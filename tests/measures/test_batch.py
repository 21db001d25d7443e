"""The batch driver: selection, the memo dictionary per index, rounding and warnings."""
import math

import pytest

from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook


@pytest.fixture
def three_days(kit):
    gauge = kit.loaded([3000.0, 3010.0, 3020.0])
    return gauge, kit.curve([100.0, 100.5, 101.2345])


def test_worked_example(three_days, warnings):
    gauge, values = three_days
    memo = {"alpha": float("nan")}
    flag, result = gauge.batchMeasure(values, white_list=["yield", "alpha"], measure_dict=memo)
    assert flag is True
    assert list(result) == ["000300.SH", None] and result[None] is result["000300.SH"]
    assert list(result[None].items()) == [("alpha", None), ("yield", 0.0123)]
    assert warnings() == [] and list(memo) == ["alpha"]


def test_dual_keys_computed_once(three_days, warnings):
    gauge, values = three_days
    calls = []
    original = gauge.calculateDualBeta

    def counted(value_list, measure_dict=None):
        calls.append(1)
        return original(value_list, measure_dict=measure_dict)

    gauge.measure_function["beta+"] = gauge.measure_function["beta-"] = counted
    result = gauge.batchMeasure(values, ["yield", "beta+", "beta-", "no_such"])[1][None]
    assert list(result) == ["yield", "beta+", "beta-"] and len(calls) == 1
    assert warnings() == ["unknown function for measure:no_such"]


def test_no_index_loaded():
    assert Gaugebook().batchMeasure([("20240102", 1.0)]) == (True, {})


def test_two_codes(kit, warnings):
    kit.set_closes([1.0, 2.0, 3.0], code="A")
    kit.set_closes([3.0, 2.0, 1.0], code="B")
    gauge = Gaugebook()
    gauge.load(kit.day(0), kit.day(2), ["A", "B"])
    values = kit.curve([1.0, 1.5, 1.2])
    flag, result = gauge.batchMeasure(values, ["benchmark_yield"])
    assert list(result) == ["A", None, "B"] and result[None] is result["B"]
    assert result["A"] == {"benchmark_yield": 2.0} and result["B"] == {"benchmark_yield": -0.6667}
    del gauge.date_list_dict["B"]
    flag, result = gauge.batchMeasure(values, ["benchmark_yield"])
    assert list(result) == ["A", None] and result[None] is result["A"]
    assert warnings() == ["prepare index not ok,code:B"]


def test_duplicate_key(three_days, warnings):
    gauge, values = three_days
    assert gauge.batchMeasure(values, ["yield", "yield"])[1][None] == {"yield": 0.0123}
    flat = [(values[0][0], 0.0), (values[1][0], 1.0)]
    assert gauge.batchMeasure(flat, ["yield", "yield"])[1][None] == {}
    assert warnings() == ["calculate measure yield fail-warn"] * 2


def test_supplied_measures(three_days):
    gauge, values = three_days
    memo = {"yield": 0.123456, "RatioList": [0.5, 0.5], "beta": 2.0}
    result = gauge.batchMeasure(values, ["yield", "win_rate"], measure_dict=memo)[1][None]
    assert result == {"yield": 0.1235, "win_rate": round(2 / 2.001, 4)}
    assert memo == {"yield": 0.123456, "RatioList": [0.5, 0.5], "beta": 2.0}


def test_supplied_half_of_a_dual_pair(three_days):
    gauge, values = three_days
    result = gauge.batchMeasure(values, ["beta+", "beta-"], measure_dict={"beta+": 99.0})[1][None]
    assert list(result) == ["beta+", "beta-"] and result["beta+"] != 99.0


def test_black_list_wins_over_supplied_values(three_days):
    gauge, values = three_days
    result = gauge.batchMeasure(values, black_list=["yield"], measure_dict={"yield": 0.5})[1][None]
    assert "yield" not in result and "annual_yield" in result


@pytest.mark.parametrize("value, reported", [
    (0.00015, 0.0001), (0.12345, 0.1235), (0.99995, 1.0), (-0.00004, -0.0), (3, 3.0), (True, 1.0),
    (float("inf"), None), (float("-inf"), None), (float("nan"), None),
])
def test_rounding(three_days, value, reported, warnings):
    gauge, values = three_days
    result = gauge.batchMeasure(values, ["standard"], measure_dict={"standard": value})[1][None]
    assert result["standard"] == reported
    if reported == 0.0:
        assert math.copysign(1, result["standard"]) == -1
    assert warnings() == []


@pytest.mark.parametrize("value", [None, "text", (1, 2), 1j])
def test_values_that_are_no_number(three_days, value, warnings):
    gauge, values = three_days
    assert gauge.batchMeasure(values, ["standard"], measure_dict={"standard": value})[1][None] == {"standard": None}
    [text] = warnings()
    assert text.startswith("convert measure standard fail-warn: ") and text.endswith(".")


@pytest.mark.parametrize("arguments", [{"white_list": None}, {"black_list": None}])
def test_lists_that_are_no_sequence(three_days, arguments):
    gauge, values = three_days
    flag, text = gauge.batchMeasure(values, **arguments)
    assert flag is False and "TypeError" in text


def test_calculator_answering_no_pair_ends_the_batch(three_days):
    gauge, values = three_days
    gauge.measure_function["yield"] = lambda value_list, measure_dict=None: True
    flag, text = gauge.batchMeasure(values, ["yield"])
    assert flag is False and "TypeError: cannot unpack non-iterable bool object" in text


def test_whole_registry_and_the_day_count(three_days, warnings):
    gauge, values = three_days
    flag, result = gauge.batchMeasure(values)
    assert flag is True
    computed = result[None]
    # the curve never falls below the index: no downside risk, so no Sortino ratio
    assert set(gauge.measure_list) - set(computed) == {"sortino"}
    assert warnings() == ["calculate measure sortino fail-warn"]
    assert computed["trade_times"] == 2.0 and computed["yield"] == 0.0123
    assert gauge.calendarDays == 2
    again = gauge.batchMeasure(values)[1][None]
    assert again == computed and again is not computed


def test_aligned_curve_per_index(kit):
    gauge = kit.loaded([1.0, 2.0, 4.0], start=1)
    values = kit.curve([5.0, 1.0, 2.0, 4.0])
    result = gauge.batchMeasure(values, ["yield", "trade_times"])[1][None]
    assert result == {"yield": 3.0, "trade_times": 2.0}
    assert gauge.date_list == [kit.day(1), kit.day(2), kit.day(3)]
