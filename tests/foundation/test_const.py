"""The stock-side constant tables."""
import pytest

from orvana.mod.stock.utils import const
from qlcore.const import CustomEnum

FIELD_LISTS = [
    # name, count, first, last
    ("FUTURES_DAILY_FIELDS", 31, "trade_date", "d3_sell_margin"),
    ("FUTURES_MINUTE_FIELDS", 11, "trade_date", "open_interest"),
    ("STOCK_DAILY_FIELDS", 17, "trade_date", "is_st"),
    ("STOCK_MINUTE_FIELDS", 10, "trade_date", "is_paused"),
    ("STOCK_TICK_FIELDS", 12, "trade_date", "turnover_rate"),
    ("FUND_DAILY_FIELDS", 16, "trade_date", "turnover"),
    ("FUND_MINUTE_FIELDS", 10, "trade_date", "is_paused"),
    ("FUND_TICK_FIELDS", 12, "trade_date", "turnover_rate"),
    ("REPO_DAILY_FIELDS", 10, "trade_date", "turnover"),
    ("REPO_MINUTE_FIELDS", 10, "trade_date", "turnover"),
    ("OPTION_DAILY_FIELDS", 16, "date", "exercise_amount"),
    ("OPTION_MINUTE_FIELDS", 12, "trade_date", "turnover"),
]


@pytest.mark.parametrize("name, count, first, last", FIELD_LISTS)
def test_field_lists(name, count, first, last):
    fields = getattr(const, name)
    assert type(fields) is list and len(fields) == count == len(set(fields))
    assert (fields[0], fields[-1]) == (first, last)


def test_relations_between_lists():
    assert const.FUND_DAILY_FIELDS == const.STOCK_DAILY_FIELDS[:-1]
    assert const.FUND_MINUTE_FIELDS == const.STOCK_MINUTE_FIELDS
    assert const.FUND_TICK_FIELDS == const.STOCK_TICK_FIELDS
    assert const.REPO_MINUTE_FIELDS == const.REPO_DAILY_FIELDS
    assert const.OPTION_DAILY_FIELDS[1] == "prev_settle" and const.OPTION_MINUTE_FIELDS[1] == "prev_close"
    assert "latest" in const.STOCK_TICK_FIELDS and "close" not in const.STOCK_TICK_FIELDS
    assert const.FUTURES_MINUTE_FIELDS == ["trade_date", "open", "high", "low", "close", "volume", "turnover",
                                           "out_size", "in_size", "deal_cnt", "open_interest"]


def test_equal_lists_are_separate_objects():
    const.FUND_MINUTE_FIELDS.append("extra")
    try:
        assert const.STOCK_MINUTE_FIELDS[-1] == "is_paused"
    finally:
        const.FUND_MINUTE_FIELDS.pop()


def test_codes():
    assert const.CLOSE_TODAY_CODE == ["IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"]
    assert const.CLOSE_TODAY_CODE.count("IC") == 2 and len(set(const.CLOSE_TODAY_CODE)) == 6
    assert const.FUTURES_INDEX_SYMBOL == []


def test_position_effect():
    effect = const.POSITION_EFFECT
    assert issubclass(effect, CustomEnum) and effect.__module__ == "orvana.mod.stock.utils.const"
    assert [(m.name, m.value) for m in effect] == [(n, n) for n in
                                                   ("OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY")]
    assert effect.CLOSE_ONLY_TODAY.value == "CLOSE_ONLY_TODAY"


def test_position_effect_meets_the_engine_enumeration_by_name():
    engine = CustomEnum("POSITION_EFFECT", [("OPEN", "OPEN"), ("CLOSE", "CLOSE")])
    assert engine.OPEN == const.POSITION_EFFECT.OPEN and const.POSITION_EFFECT.OPEN == engine.OPEN
    assert engine.OPEN != const.POSITION_EFFECT.CLOSE
    assert hash(engine.CLOSE) == hash(const.POSITION_EFFECT.CLOSE)
    assert {engine.OPEN: 1}[const.POSITION_EFFECT.OPEN] == 1
    assert const.POSITION_EFFECT.OPEN != "OPEN"
