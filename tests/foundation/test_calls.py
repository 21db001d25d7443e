"""Calls into C++ bind their arguments as Python functions do, with the interpreter's own texts."""
import inspect
import sys

import pytest

from orvana.mod.quillon import setting
from orvana.mod.quillon.utils import decokit, recorder
from orvana.mod.stock.utils import i18n


# Python twins with the same names and signatures as the C++ callables.
class confile(object):
    @classmethod
    def get(cls, key, default=None):
        return "ok"


def retry(except_check=Exception, tries=1, delay=1, backoff=1, logger=None):
    return "ok"


class Localization(object):
    def set_locale(self, locales, trans_dir=None):
        return "ok"


class BacktestLog(object):
    def info(self, message, *args, **kwargs):
        return "ok"


class Log(object):
    def set_limited(self, values, is_limit=True):
        return "ok"


class lazyval(object):
    def __init__(self, get):
        pass


PAIRS = [
    (setting.confile.get, confile.get),
    (decokit.retry, retry),
    (i18n.Localization().set_locale, Localization().set_locale),
    (recorder.BacktestLog().info, BacktestLog().info),
    (recorder.Log().set_limited, Log().set_limited),
    (decokit.lazyval, lazyval),
]

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5, 6, 7), {}),
    ((), {"key": 1}),
    ((), {"values": 1, "z": 3}),
    ((1,), {"key": 2}),
    ((1,), {"locales": 2}),
    ((1,), {"values": 2, "is_limit": False}),
    ((1, 2, 3), {"nope": 1}),
    ((), {"message": 1, "type": "TRADE"}),
]


def outcome(func, args, kwargs):
    try:
        func(*args, **kwargs)
        return "called"
    except TypeError as error:
        if "()" in str(error):  # the binder's texts name the function
            return str(error)
        return "called"
    except Exception:           # the call bound; the body disliked the values
        return "called"


@pytest.mark.parametrize("native, twin", PAIRS, ids=lambda f: getattr(f, "__qualname__", "?"))
def test_same_binding_and_texts_as_python(native, twin):
    for args, kwargs in CALLS:
        assert outcome(native, args, kwargs) == outcome(twin, args, kwargs), (args, kwargs)


# Left out: `retry`, whose default logger has no literal text for a builtin's signature
# line; the logs' methods, which also show the keyword-only `datetime` they take out of
# the keywords.
@pytest.mark.parametrize("native, twin", [p for p in PAIRS if p[1].__qualname__ not in ("retry", "BacktestLog.info")],
                         ids=lambda f: getattr(f, "__qualname__", "?"))
def test_same_signature_as_python(native, twin):
    try:
        assert inspect.signature(native) == inspect.signature(twin)
    except TypeError:
        # inspect of 3.13.0 binds a class's C `__init__` to the class itself and fails there
        assert isinstance(native, type) and sys.version_info >= (3, 13)
        assert list(inspect.signature(native.__init__).parameters) == list(inspect.signature(twin.__init__).parameters)


def test_signatures_of_functions_methods_and_verbs():
    from orvana.mod.quillon.api import verbshelf
    from orvana.mod.stock.bar import BarObject
    from orvana.mod.stock.data.livefetch import _convert_dt
    assert str(inspect.signature(_convert_dt)) == "(date_obj, binary=0)" and _convert_dt.__doc__ is None
    assert str(inspect.signature(verbshelf.record)) == "(**kwargs)"              # through the verb's wrapper
    assert str(inspect.signature(verbshelf.enable_profile)) == "(func_list=[])"
    assert str(inspect.signature(BarObject.mavg)).startswith("(self, ")
    assert str(inspect.signature(recorder.BacktestLog().info)) == "(message, *args, datetime=None, **kwargs)"


def test_defaults_are_one_object():
    assert decokit.retry.__doc__.startswith("重试机制修饰器")
    deco = decokit.retry()
    assert deco.__qualname__ == "retry.<locals>.deco_retry"
    with pytest.raises(TypeError, match=r"^retry\.<locals>\.deco_retry\(\) takes 1 positional argument but 2 were "
                                        r"given$"):
        deco(1, 2)
