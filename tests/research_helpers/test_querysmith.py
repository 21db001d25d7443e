"""Fundamentals query text from table and column objects."""
import copy
import datetime
import decimal
import fractions
import pickle

import numpy as np
import pytest

from orvana.mod.quillon.research.normal_query import querysmith
from orvana.mod.quillon.research.normal_query.querysmith import StrModel, StrModelAttr, StrQuery

valuation, income, profit = querysmith.valuation, querysmith.income, querysmith.profit
TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast", "operating",
          "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq", "asharevalue",
          "ashareoperate", "asharedebt", "ashareprofit"]
DAY = datetime.date(2020, 1, 1)


def test_tables_and_all():
    assert querysmith.__all__ == TABLES
    for name in TABLES:
        table = getattr(querysmith, name)
        assert type(table) is StrModel and table.name == name and str(table) == name
    namespace = {}
    exec("from orvana.mod.quillon.research.normal_query.querysmith import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(TABLES)
    assert "never be evaluated as code" in querysmith.__doc__


def test_classes():
    assert [k for k in vars(StrModelAttr) if not k.startswith("__") or k in (
        "__init__", "__str__", "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__")] == [
        "__init__", "_encode", "__str__", "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__",
        "in_", "is_", "any_", "all_", "label", "asc", "desc"]
    assert StrModelAttr.__hash__ is None and "__repr__" not in vars(StrModelAttr)
    assert "__getattr__" not in vars(StrModelAttr)
    assert [k for k in vars(StrModel) if k in ("__init__", "__str__", "__getattr__")] == [
        "__init__", "__str__", "__getattr__"]
    assert [k for k in vars(StrQuery) if not k.startswith("__") or k in ("__init__", "__str__")] == [
        "__init__", "filter", "order_by", "limit", "offset", "__str__"]
    assert StrModelAttr.__mro__[1:] == StrModel.__mro__[1:] == StrQuery.__mro__[1:] == (object,)


@pytest.mark.parametrize("make, text", [
    (lambda: valuation.pe, "valuation.pe"),
    (lambda: valuation.code == "abc", "valuation.code=='abc'"),
    (lambda: valuation.code == "it's", "valuation.code=='it's'"),
    (lambda: valuation.code == None, "valuation.code==None"),  # noqa: E711
    (lambda: valuation.code.is_(None), "valuation.code.is_(None)"),
    (lambda: valuation.code != True, "valuation.code!=True"),  # noqa: E712
    (lambda: valuation.pe < 20, "valuation.pe<20"),
    (lambda: valuation.pe > 0.5, "valuation.pe>0.5"),
    (lambda: valuation.pe >= 0.00001, "valuation.pe>=1e-05"),
    (lambda: valuation.pe <= -3, "valuation.pe<=-3"),
    (lambda: valuation.code.in_(["a", "b"]), "valuation.code.in_(['a', 'b'])"),
    (lambda: valuation.code.in_(("a", "b")), "valuation.code.in_(['a', 'b'])"),
    (lambda: valuation.code.in_([[1, "a"], ("b",)]), "valuation.code.in_([[1, 'a'], ['b']])"),
    (lambda: valuation.code.in_({"k": 1}), "valuation.code.in_(['k'])"),
    (lambda: valuation.code.in_(b"ab"), "valuation.code.in_([97, 98])"),
    (lambda: valuation.code.in_(range(3)), "valuation.code.in_([0, 1, 2])"),
    (lambda: valuation.code.in_("abc"), "valuation.code.in_('abc')"),
    (lambda: valuation.day == DAY, "valuation.day=='2020-01-01'"),
    (lambda: valuation.day.in_([DAY]), "valuation.day.in_(['2020-01-01'])"),
    (lambda: valuation.pe > valuation.pb, "valuation.pe>'valuation.pb'"),
    (lambda: 20 > valuation.pe, "valuation.pe<20"),
    (lambda: "x" == valuation.code, "valuation.code=='x'"),
    (lambda: valuation.code.in_(["it's", None, True, 1.5, valuation.pb]),
     "valuation.code.in_([\"it's\", None, True, 1.5, 'valuation.pb'])"),
    (lambda: valuation.code.in_(x for x in "ab"), "valuation.code.in_(['a', 'b'])"),
    (lambda: valuation.pe.any_([decimal.Decimal("1.5"), fractions.Fraction(1, 3)]),
     "valuation.pe.any_([Decimal('1.5'), Fraction(1, 3)])"),
    (lambda: valuation.pe == np.float64(2.5), "valuation.pe==2.5"),
    (lambda: valuation.pe.all_(np.array([1, 2])), "valuation.pe.all_([np.int64(1), np.int64(2)])"),
    (lambda: valuation.pe == complex(1, 2), "valuation.pe==(1+2j)"),
    (lambda: profit.roe.label("r"), "profit.roe.label('r')"),
    (lambda: profit.roe.asc(), "profit.roe.asc()"),
    (lambda: profit.roe.desc(), "profit.roe.desc()"),
    (lambda: valuation._private, "valuation._private"),
    (lambda: StrModelAttr(name=1, key=2) == "{x}", "1.2=='{x}'"),
])
def test_condition_texts(make, text):
    assert str(make()) == text


@pytest.mark.parametrize("make, text", [
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(valuation), "query(valuation).filter()"),
    (lambda: StrQuery(valuation.code).offset(5), "query(valuation.code).filter().offset(5)"),
    (lambda: StrQuery(valuation.code).order_by().limit(0), "query(valuation.code).filter().order_by().limit(0)"),
    (lambda: StrQuery(valuation.code, valuation.pe).filter(valuation.pe > 0, valuation.pe < 20)
     .order_by(valuation.pe.desc()).limit(10),
     "query(valuation.code, valuation.pe).filter(valuation.pe>0, valuation.pe<20)"
     ".order_by(valuation.pe.desc()).limit(10)"),
    (lambda: StrQuery(income, profit.roe.label("r")).filter(income.code.in_(["a", "b"]))
     .filter(profit.roe.is_(None)).order_by(profit.roe.asc(), income.code.desc()).limit(5).offset(20),
     "query(income, profit.roe.label('r')).filter(income.code.in_(['a', 'b']), profit.roe.is_(None))"
     ".order_by(profit.roe.asc(),income.code.desc()).limit(5).offset(20)"),
    (lambda: StrQuery(valuation.code).offset(5).limit(3), "query(valuation.code).filter().limit(3).offset(5)"),
    (lambda: StrQuery("count(*)", 7).filter("a%sb", "{c}").order_by("x%").limit((9,)),
     "query(count(*), 7).filter(a%sb, {c}).order_by(x%).limit(9)"),
    (lambda: StrQuery(valuation.code).limit(3).limit(None).order_by("a").order_by("b"),
     "query(valuation.code).filter().order_by(b)"),
    (lambda: StrQuery().limit("").offset(0), "query().filter().limit().offset(0)"),
])
def test_query_texts(make, text):
    assert str(make()) == text


def test_query_builder_state():
    query = StrQuery(valuation.code)
    assert vars(query) == {"fields": (query.fields[0],), "filters": [], "_order": None, "_limit": None,
                           "_offset": None}
    assert list(vars(query)) == ["fields", "filters", "_order", "_limit", "_offset"]
    assert query.filter(valuation.pe > 1) is query and query.order_by() is query
    assert query.limit(1) is query and query.offset(limit=2) is query
    assert (query._order, query._limit, query._offset) == ((), 1, 2)
    text = str(query)
    assert str(query) == text and query.filters == ["valuation.pe>1"]
    one = StrQuery().filter("a").filter("b")
    assert str(one) == str(StrQuery().filter("a", "b"))
    column = StrModelAttr("t", "c")
    assert list(vars(column)) == ["name", "key"]


def test_truth_membership_hash_and_attributes():
    assert bool(valuation.code == "x") and valuation.code in ["a", 1, None]
    with pytest.raises(TypeError, match="unhashable type: 'StrModelAttr'"):
        {valuation.code}
    assert hasattr(valuation, "anything") and valuation.name == "valuation"
    assert StrModelAttr("valuation", "name") != valuation.name
    with pytest.raises(AttributeError):
        valuation.code.missing
    assert valuation.pe is not valuation.pe
    assert repr(valuation.pe).startswith("<orvana.mod.quillon.research.normal_query.querysmith.StrModelAttr object")


@pytest.mark.parametrize("build, error", [
    (lambda: StrQuery().filter(valuation.code), "sequence item 0: expected str instance, StrModelAttr found"),
    (lambda: StrQuery().order_by(valuation.code), "sequence item 0: expected str instance, StrModelAttr found"),
    (lambda: StrQuery().limit((1, 2)), "not all arguments converted during string formatting"),
    (lambda: StrQuery().offset(()), "not enough arguments for format string"),
])
def test_failures_when_the_text_is_built(build, error):
    query = build()  # accepted here
    with pytest.raises(TypeError, match="^" + error + "$"):
        str(query)


def test_failures_of_calls():
    with pytest.raises(TypeError, match="unexpected keyword argument 'a'"):
        StrQuery(a=1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'offset'"):
        StrQuery().offset(offset=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'key'"):
        StrModelAttr("t")
    with pytest.raises(TypeError, match=r"__str__ returned non-string \(type int\)"):
        str(StrModel(5))
    assert str(StrModel(5).col) == "5.col"

    def broken():
        yield 1
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        valuation.code.in_(broken())


def test_operand_encoding_goes_through_encode():
    class Upper(StrModelAttr):
        def _encode(self, o, top=1):
            encoded = StrModelAttr._encode(self, o, top)
            return encoded.upper() if isinstance(encoded, str) else encoded

    column = Upper("t", "c")
    assert column == "ab" and str(column.in_(["a", ["b"]])) == "t.c.in_(['A', ['B']])"
    assert valuation.pe._encode("x") == "'x'" and valuation.pe._encode("x", 0) == "x"
    assert valuation.pe._encode(("x", 1), top=1) == ["x", 1]


def test_table_objects_copy_and_pickle():
    # a table object read for a name before it has its own (as copies are made) is an
    # attribute error, not an endless search for its name
    for twin in (copy.copy(valuation), pickle.loads(pickle.dumps(valuation))):
        assert type(twin) is StrModel and twin.name == "valuation" and str(twin.pe) == "valuation.pe"
    with pytest.raises(AttributeError, match="'StrModel' object has no attribute 'name'"):
        StrModel.__new__(StrModel).code
