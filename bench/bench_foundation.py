"""Per-bar reads of the cached-attribute descriptors and the display log's info line.

Each against a plain-Python implementation of the same semantics, on the same objects.
(lazy_property leaves later reads to the instance dictionary, so only its first read is
ours and it is not timed here.)

    .venv/bin/python bench/bench_foundation.py
"""
import time
from weakref import WeakKeyDictionary

from benchlib import per_statements, report
from orvana.mod.quillon.utils import decokit, recorder
from qlcore.environment import Environment
from qlcore.utils.logger import user_normal_log


# ---- plain-Python twins -----------------------------------------------------------------------

class py_lazyval(object):
    def __init__(self, get):
        self._get = get
        self._cache = WeakKeyDictionary()

    def __get__(self, instance, owner):
        if instance is None:
            return self
        try:
            return self._cache[instance]
        except KeyError:
            self._cache[instance] = val = self._get(instance)
            return val

    def __set__(self, instance, value):
        raise AttributeError("Can't set read-only attribute.")


class py_classlazyval(py_lazyval):
    def __get__(self, instance, owner):
        return super(py_classlazyval, self).__get__(owner, owner)


class py_ttllazyval(py_lazyval):
    def __init__(self, ttl=None):
        if callable(ttl):
            self._get, self.ttl = ttl, None
        else:
            self.ttl = ttl
        self._cache = WeakKeyDictionary()

    def __call__(self, get):
        self._get = get
        return self

    def __get__(self, instance, owner):
        if instance is None:
            return self
        now = time.time()
        try:
            value, stamp = self._cache[instance]
            if not (self.ttl and self.ttl < now - stamp):
                return value
        except KeyError:
            pass
        value = self._get(instance)
        self._cache[instance] = (value, now)
        return value


class py_ActiveDescriptor(object):
    def __init__(self, descriptor, instance):
        object.__setattr__(self, "_descriptor", descriptor)
        object.__setattr__(self, "_instance", instance)

    def _mapping(self):
        return object.__getattribute__(self, "_descriptor").func(object.__getattribute__(self, "_instance"))

    def __getattribute__(self, item):
        mapping = py_ActiveDescriptor._mapping(self)
        try:
            return getattr(mapping, item)
        except AttributeError:
            return py_ActiveDescriptor._mapping(self).get(item)

    def __getitem__(self, item):
        return py_ActiveDescriptor._mapping(self)[item]


class py_activedictval(object):
    def __init__(self, func):
        self.func = func

    def __get__(self, instance, owner):
        return py_ActiveDescriptor(self, instance)


def py_logtime_support(dt_field):
    def _log_support(f):
        def wrapped(*args, **kwargs):
            kwargs = dict(kwargs)
            if "datetime" not in kwargs:
                kwargs["datetime"] = getattr(Environment._env, dt_field, None)
            f(*args, **kwargs)
        return wrapped
    return _log_support


class PyShowLog(object):
    LIMIT_MSG = {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    LOG_LIMIT_NUM = 10000

    def __init__(self):
        self.key, self.limited, self.log_num, self.is_limit = b"", 0, 0, True

    @py_logtime_support("trading_dt")
    def info(self, *args, **kwargs):
        if self.limited > self.LIMIT_MSG["INFO"]:
            return
        line = " ".join(a if isinstance(a, str) else str(a) for a in args)
        if self.is_limit:
            if self.log_num > self.LOG_LIMIT_NUM:
                return
            if self.log_num == self.LOG_LIMIT_NUM:
                line = "日志条数超过限制,以下日志省略"
            self.log_num += 1
        if self.key == b"":
            user_normal_log.info(line)


# ---- the objects read --------------------------------------------------------------------------

TABLE = {"000001.XSHE": "instrument"}


def make(lazy, classlazy, ttl, active):
    class Source(object):
        @lazy
        def calendar(self):
            return [1, 2, 3]

        @classlazy
        def fields(cls):
            return ("open", "close")

        @ttl(28800)
        def instrument_dict(self):
            return TABLE

        @active
        def live(self):
            return TABLE

    return Source()


def main():
    ours = make(decokit.lazyval, decokit.classlazyval, decokit.ttllazyval, decokit.activedictval)
    plain = make(py_lazyval, py_classlazyval, py_ttllazyval, py_activedictval)
    env = {"ours": ours, "plain": plain, "log": recorder.ShowLog(), "pylog": PyShowLog()}
    for name in ("ours", "plain"):
        obj = env[name]
        obj.calendar, obj.fields, obj.instrument_dict   # fill the caches
    rows = []
    for case, statement in [
        ("lazyval read", "{}.calendar"),
        ("classlazyval read", "{}.fields"),
        ("ttllazyval read", "{}.instrument_dict"),
        ("activedictval read", "{}.live"),
        ("activedictval read and item", '{}.live["000001.XSHE"]'),
    ]:
        rows.append((case,) + tuple(per_statements([statement.format("ours"), statement.format("plain")], env)) +
                    ("plain Python",))

    env["log"].set_limited("info", False)
    env["pylog"].is_limit = False
    rows.append(("log.info(text)",) + tuple(per_statements(['log.info("bar done")', 'pylog.info("bar done")'], env,
                                                          number=200_000)) + ("plain Python",))
    user_normal_log.clear()
    report("cached attributes and the display log", rows)


if __name__ == "__main__":
    main()
