#!/usr/bin/env python3
"""Crash sweep: calls every public callable of every orvana extension module with odd
arguments and reports each process that dies, aborts, hangs or outgrows its memory.

What is called, per module: its functions and classes (what has the module's own
`__module__`), and for each class every entry of its own dictionary (methods, class and
static methods, properties read, set and deleted, special methods) on an instance that
could be built and on a bare `cls.__new__(cls)` one. Each callable gets no arguments,
too many, and each odd value (NaN, infinities, huge and negative integers, surrogate and
very long texts, empty, 0-d, non-contiguous, read-only and object arrays, objects whose
`__len__`, `__eq__`, `__index__` or `__float__` raise or lie, self-referencing
containers, ...) in each of its first positions.

Exceptions are what bad input should give; the sweep reports only:
  died     the process ended by a signal (a segmentation fault, an abort)
  exited   the process ended by itself in the middle of the sweep
  hang     a call ran past the per-call processor time (interrupted), or the process
           made no progress for --stall-timeout of its processor time or --wait-timeout
           by the clock (the interpreter is killed)
  memory   the process grew past the memory cap, or one call made it grow by more than
           the growth cap (a MemoryError for an allocation refused outright, such as a
           list sized by a lying `__len__`, is an exception like any other)
  system   a call raised SystemError (a C-API call reported a failure without an
           error, or gave a result with an error still set)

Each module runs in its own interpreter, under a memory limit, with HOME, the data root,
the temporary directory and the working directory in a fresh temporary folder, and with
the service addresses pointed at a closed port of 127.0.0.1. Sockets refuse any address
but the loopback, and where the machine allows it each interpreter runs in a network
namespace of its own that has only the loopback. After a death or a hang the module's
interpreter starts again at the next call, so one fault does not hide the others.

    python scripts/crash_sweep.py                  # every module, every value
    python scripts/crash_sweep.py --quick          # a smaller table of values (CI)
    python scripts/crash_sweep.py orvana.mod.stock.bar -v

Exit status 0 when nothing was found, 1 otherwise. --json FILE writes the findings and
the counts.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLOSED_URL = "http://127.0.0.1:9/"  # the discard port: nothing listens there


def module_names():
    """The deliverable modules, as CMakeLists.txt declares them."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    return re.findall(r"^\s*orvana_module\(\s*([\w.]+)", text, re.M)


# ============================================================================================
# The child: one module's calls
# ============================================================================================

class SweepTimeout(BaseException):
    """Raised by the per-call alarm; a BaseException so that `except Exception` in the
    code under test does not swallow it."""


def guard_network():
    """Sockets may reach the loopback only (and name lookups answer only for it)."""
    import ipaddress
    import socket

    def loopback(host):
        if host in ("localhost", "", None):
            return True
        try:
            return ipaddress.ip_address(str(host).split("%")[0]).is_loopback
        except ValueError:
            return False

    def refuse(address):
        raise OSError(101, "crash sweep: no network beyond the loopback (%r)" % (address,))

    def check_address(address):
        if isinstance(address, tuple) and address and not loopback(address[0]):
            refuse(address)

    real_getaddrinfo = socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        if isinstance(host, bytes):
            host = host.decode("ascii", "replace")
        if not loopback(host):
            raise socket.gaierror(socket.EAI_NONAME, "crash sweep: no name lookups (%r)" % (host,))
        return real_getaddrinfo(host, *args, **kwargs)

    socket.getaddrinfo = getaddrinfo
    for name in ("connect", "connect_ex"):
        real = getattr(socket.socket, name)

        def wrapped(self, address, _real=real):
            check_address(address)
            return _real(self, address)

        setattr(socket.socket, name, wrapped)
    real_sendto = socket.socket.sendto

    def sendto(self, data, *rest):
        check_address(rest[-1] if rest else None)
        return real_sendto(self, data, *rest)

    socket.socket.sendto = sendto


def odd_values(quick):
    """The table of odd arguments: (label, value) pairs."""
    import array
    import datetime
    import decimal
    import fractions
    import math

    import numpy as np
    import pandas as pd

    class Lying:
        """Answers what its class says for every protocol it is asked about."""

    def make(name, **methods):
        return type(name, (Lying,), methods)()

    def raise_(*_a, **_k):
        raise RuntimeError("raised by an odd argument")

    def lying_len(n):
        return make("Len%d" % n if n >= 0 else "LenNeg", __len__=lambda self: n,
                    __getitem__=lambda self, i: (_ for _ in ()).throw(IndexError(i)),
                    __iter__=lambda self: iter(()))

    def lying_frame(n):
        # A frame-like object: it has the columns, index and emptiness a frame has, and
        # a length that is not its own.
        return make("FrameLen%d" % n, __len__=lambda self: n, empty=False, columns=pd.Index(["close"]),
                    index=pd.RangeIndex(0), __getitem__=lambda self, k: pd.Series([], dtype=float),
                    __iter__=lambda self: iter(()))

    self_list = []
    self_list.append(self_list)
    self_dict = {}
    self_dict["self"] = self_dict
    deep = []
    for _ in range(100000):
        deep = [deep]
    readonly = np.arange(6.0)
    readonly.flags.writeable = False

    values = [
        ("None", None),
        ("nan", math.nan),
        ("inf", math.inf),
        ("-inf", -math.inf),
        ("-0.0", -0.0),
        ("0", 0),
        ("-1", -1),
        ("True", True),
        ("2**31", 2 ** 31),
        ("2**32", 2 ** 32),
        ("2**63", 2 ** 63),
        ("-2**63-1", -2 ** 63 - 1),
        ("2**64", 2 ** 64),
        ("10**400", 10 ** 400),
        ("1e308", 1e308),
        ("5e-324", 5e-324),
        ("np.nan", np.float64("nan")),
        ("np.int64.max", np.int64(2 ** 63 - 1)),
        ("np.uint64.max", np.uint64(2 ** 64 - 1)),
        ("np.float32.inf", np.float32("inf")),
        ("complex", complex(1, 1)),
        ("Decimal.nan", decimal.Decimal("NaN")),
        ("Fraction", fractions.Fraction(1, 3)),
        ("''", ""),
        ("'\\x00'", "\x00"),
        ("surrogate", "\ud800"),
        ("surrogate-code", "\udcff000001.XSHE"),
        ("long text", "a" * 200000),
        ("long digits", "9" * 100000),
        ("code", "000001.XSHE"),
        ("date text", "2019-01-01"),
        ("bad date", "0000-00-00"),
        ("format text", "%s%n{0}{}"),
        ("b''", b""),
        ("bytes", b"\xff" * 1000),
        ("bytearray", bytearray(b"\x00\x01")),
        ("memoryview", memoryview(b"abc")),
        ("[]", []),
        ("()", ()),
        ("{}", {}),
        ("set()", set()),
        ("[None]", [None]),
        ("[nan]", [math.nan]),
        ("self list", self_list),
        ("self dict", self_dict),
        ("deep list", deep),
        ("mixed dict", {1: None, None: "x", "a": object()}),
        ("np.array([])", np.array([])),
        ("0-d array", np.array(1.5)),
        ("non-contiguous", np.arange(20.0)[::3]),
        ("read-only", readonly),
        ("object array", np.array([None, "a", 1, math.nan], dtype=object)),
        ("2-d array", np.ones((3, 2))),
        ("nan array", np.array([math.nan, math.inf, -math.inf])),
        ("datetime64 array", np.array(["NaT", "2019-01-01"], dtype="datetime64[ns]")),
        ("text array", np.array(["a", "\u4e2d"])),
        ("structured", np.zeros(2, dtype=[("close", "f8"), ("datetime", "i8")])),
        ("array.array", array.array("d", [1.0, math.nan])),
        ("DataFrame()", pd.DataFrame()),
        ("DataFrame nan", pd.DataFrame({"close": [1.0, math.nan]}, index=pd.to_datetime(["2019-01-02", "2019-01-03"]))),
        ("Series()", pd.Series([], dtype=float)),
        ("NaT", pd.NaT),
        ("Timestamp.max", pd.Timestamp.max),
        ("date.min", datetime.date.min),
        ("datetime.max", datetime.datetime.max),
        ("timedelta.max", datetime.timedelta.max),
        ("object()", object()),
        ("type", int),
        ("function", lambda *a, **k: None),
        ("raising function", raise_),
        ("Ellipsis", Ellipsis),
        ("len raises", make("LenRaises", __len__=raise_, __iter__=raise_)),
        ("len 2**31", lying_len(2 ** 31)),
        ("len 2**32", lying_len(2 ** 32)),
        ("len 2**63", lying_len(2 ** 63)),
        ("len -1", lying_len(-1)),
        ("frame len 2**31", lying_frame(2 ** 31)),
        ("frame len 2**32", lying_frame(2 ** 32)),
        ("eq raises", make("EqRaises", __eq__=raise_, __ne__=raise_, __lt__=raise_, __hash__=lambda self: 1)),
        ("eq lies", make("EqLies", __eq__=lambda self, o: True, __ne__=lambda self, o: False,
                         __hash__=lambda self: 0)),
        ("index raises", make("IndexRaises", __index__=raise_, __int__=raise_)),
        ("index huge", make("IndexHuge", __index__=lambda self: 2 ** 64, __int__=lambda self: 2 ** 64)),
        ("float raises", make("FloatRaises", __float__=raise_)),
        ("float lies", make("FloatLies", __float__=lambda self: math.nan)),
        ("str raises", make("StrRaises", __str__=raise_, __repr__=raise_, __format__=raise_)),
        ("bool raises", make("BoolRaises", __bool__=raise_)),
        ("hash raises", make("HashRaises", __hash__=raise_)),
        ("iter raises", make("IterRaises", __iter__=raise_, __getitem__=raise_, __len__=lambda self: 1)),
        ("getattr raises", make("GetattrRaises", __getattr__=lambda self, n: raise_())),
    ]
    if quick:
        keep = {"None", "nan", "-1", "2**63", "10**400", "''", "surrogate", "long text", "[]", "{}", "self list",
                "0-d array", "non-contiguous", "read-only", "object array", "DataFrame()", "NaT", "object()",
                "len raises", "len 2**31", "len 2**32", "frame len 2**31", "eq raises", "index raises",
                "float raises", "float lies", "iter raises", "getattr raises"}
        values = [v for v in values if v[0] in keep]
    return values




# Plausible values for the other arguments of a call, by parameter name, so that the odd
# value gets past the first check of its neighbours more often than None would.
PLAUSIBLE = [
    (("date", "dt", "day", "time", "start", "end"), "2019-01-04"),
    (("order_book_id", "code", "symbol", "security", "securities", "instrument", "id", "key", "name"),
     "000001.XSHE"),
    (("count", "num", "number", "amount", "quantity", "size", "step", "limit", "n", "length", "bar_count"), 1),
    (("frequency", "freq", "fre_step"), "1d"),
    (("price", "value", "ratio", "rate", "cash"), 1.0),
    (("list", "codes", "days", "values", "items"), ["000001.XSHE"]),
]


def plausible(name):
    lowered = name.lower()
    for words, value in PLAUSIBLE:
        if lowered in words or any(lowered.endswith("_" + w) or lowered.startswith(w + "_") for w in words):
            return value
    return None


def parameters(fn):
    """(required, at most, fillers, keywords) of `fn`: the number of positional parameters
    it needs and takes (at most None for *args), a value for each (its default, else a
    plausible value for its name), and its keyword-only parameters."""
    import inspect
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return 0, 2, [None, None], []
    required, most, fillers, keywords = 0, 0, [], []
    for p in sig.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            if most is None:
                continue
            most += 1
            if p.default is p.empty:
                required += 1
                fillers.append(plausible(p.name))
            else:
                fillers.append(p.default)
        elif p.kind is p.VAR_POSITIONAL:
            most = None
        elif p.kind is p.KEYWORD_ONLY:
            keywords.append(p.name)
    return required, most, fillers, keywords


def own_callables(module):
    """(label, object) for the module's functions and classes, in a stable order."""
    found = []
    for name in sorted(vars(module)):
        obj = vars(module)[name]
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        if isinstance(obj, type) or callable(obj):
            found.append((name, obj))
    return found


BUILD_TRIES = [(), (None,), ("000001.XSHE",), ("daily",), (None, None), ("000001.XSHE", None), (None, None, None),
               (0,), (0, 0), ("a", "b", "c", "d")]


def instances(cls):
    """[('built', obj), ('bare', obj)] for what can be made of `cls` (an enumeration's
    first member stands for a built one)."""
    import enum
    made = []
    members = list(cls) if isinstance(cls, enum.EnumMeta) else []
    for args in [] if members else BUILD_TRIES:
        try:
            signal.setitimer(signal.ITIMER_REAL, 5)
            made.append(("built", cls(*args)))
            break
        except BaseException:  # noqa: B902 - anything: the class is then only swept bare
            pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    if members:
        made.append(("built", members[0]))
    try:
        made.append(("bare", cls.__new__(cls)))
    except BaseException:  # noqa: B902
        pass
    return made


SKIPPED = {"__new__", "__init_subclass__", "__subclasshook__", "__class_getitem__", "__del__", "__dict__",
           "__weakref__", "__module__", "__qualname__", "__doc__", "__slots__", "__abstractmethods__"}


class Plan:
    """The calls of one module, numbered in a stable order and made lazily."""

    def __init__(self, module, values, positions):
        self.module = module
        self.values = values
        self.positions = positions
        self.callables = 0
        self.classes = {obj for _, obj in own_callables(module) if isinstance(obj, type)}
        self.found = {}  # what calls answered that the module made: key -> object

    def note(self, result):
        """Keeps the first of each kind of object the module's code made and handed out
        (closures, iterators, helper objects), to be swept after the module's own names."""
        kind = type(result)
        if kind in self.classes or kind.__module__ in ("builtins", None):
            return
        if isinstance(result, type):
            return
        if callable(result) and getattr(result, "__module__", None) == self.module.__name__:
            key = ("callable", getattr(result, "__qualname__", repr(kind)))
        elif (kind.__module__ or "").startswith("orvana"):
            key = ("object", kind)
        else:
            return
        if key not in self.found and len(self.found) < 64:
            self.found[key] = result

    def members_of(self, label, inst, members):
        import inspect
        for attr, raw in members:
            if attr in SKIPPED:
                continue
            entry = "%s.%s" % (label, attr)
            if hasattr(type(raw), "__get__") and not callable(raw) and (
                    hasattr(type(raw), "__set__") or hasattr(type(raw), "__delete__")):
                yield from self.property_calls(entry, inst, attr, raw)
                continue
            try:
                bound = getattr(inst, attr)
            except BaseException:  # noqa: B902 - a property-like entry that fails to read
                self.callables += 1
                yield entry + ".get", (lambda inst=inst, attr=attr: getattr(inst, attr))
                continue
            if callable(bound) and not isinstance(bound, type):
                yield from self.calls_for(entry, bound)
            elif isinstance(raw, (staticmethod, classmethod)) or inspect.isroutine(raw):
                yield from self.calls_for(entry, bound)

    def calls_for(self, label, fn):
        """(label, thunk) for every call of one callable."""
        self.callables += 1
        required, most, fillers, keywords = parameters(fn)
        limit = self.positions if most is None else min(self.positions, most)
        yield label + "()", lambda: fn()
        extra = (most if most is not None else self.positions) + 1
        yield label + "(*%d)" % extra, lambda: fn(*([None] * extra))
        for p in range(limit):
            width = max(required, p + 1)
            for vlabel, v in self.values:
                args = (fillers + [None] * width)[:width]
                args[p] = v
                yield "%s(arg%d=%s)" % (label, p, vlabel), (lambda a=tuple(args): fn(*a))
                if width > 1 and p == 0:
                    yield "%s(all=%s)" % (label, vlabel), (lambda a=(v,) * width: fn(*a))
        base = tuple(fillers[:required])
        for name in keywords[:self.positions]:
            for vlabel, v in self.values:
                yield "%s(%s=%s)" % (label, name, vlabel), (lambda name=name, v=v: fn(*base, **{name: v}))

    def property_calls(self, label, owner, name, descriptor):
        self.callables += 1
        yield label + ".get", lambda: getattr(owner, name)
        for vlabel, v in self.values:
            yield "%s.set(%s)" % (label, vlabel), (lambda v=v: setattr(owner, name, v))
        yield label + ".delete", lambda: delattr(owner, name)

    def __iter__(self):
        import inspect
        for name, obj in own_callables(self.module):
            if not isinstance(obj, type):
                yield from self.calls_for(name, obj)
                continue
            yield from self.calls_for(name, obj)  # construction
            cls = obj
            members = sorted(vars(cls).items(), key=lambda item: item[0])
            for kind, inst in instances(cls):
                yield from self.members_of("%s[%s]" % (name, kind), inst, members)
            # the class's own static and class methods, through the class
            for attr, raw in members:
                if isinstance(raw, (staticmethod, classmethod)) or type(raw).__name__ in (
                        "classmethod_descriptor", "builtin_function_or_method"):
                    try:
                        yield from self.calls_for("%s.%s" % (name, attr), getattr(cls, attr))
                    except BaseException:  # noqa: B902
                        pass
        # then what the calls above handed out
        done = set()
        while len(done) < len(self.found):
            key = next(k for k in self.found if k not in done)
            done.add(key)
            obj = self.found[key]
            if key[0] == "callable":
                yield from self.calls_for("<made %s>" % key[1], obj)
            else:
                kind = type(obj)
                merged = {}
                for klass in reversed(kind.__mro__):
                    if (klass.__module__ or "").startswith("orvana"):
                        merged.update(vars(klass))
                members = sorted(merged.items(), key=lambda item: item[0])
                yield from self.members_of("<made %s>" % kind.__qualname__, obj, members)


def reset_configuration():
    """Forgets what earlier calls wrote to the configuration file, so that each write
    starts from an empty one rather than from everything the sweep has set so far."""
    from orvana.mod.quillon import setting
    setting.confile.conf = None
    try:
        os.remove(setting.confile.path)
    except OSError:
        pass


# State a module keeps between calls that the sweep would otherwise pile up (each call then
# costs more than the one before): put back before every call.
RESETS = {"orvana.mod.quillon.setting": reset_configuration}


def child(args):
    progress = os.fdopen(os.dup(int(args.progress_fd)), "w", buffering=1)
    os.close(int(args.progress_fd))
    guard_network()

    def on_alarm(signum, frame):
        raise SweepTimeout()

    import importlib
    import resource
    import warnings
    warnings.simplefilter("ignore")
    # Waits between retries pass at once (they are read through `time.sleep` at call time,
    # and a loop that waits for ever still runs into the per-call alarm).
    time.sleep = lambda seconds: None
    module = importlib.import_module(args.child)
    values = odd_values(args.quick)
    plan = Plan(module, values, args.positions)
    start = args.start
    report = lambda *fields: progress.write("\t".join(str(f) for f in fields) + "\n")  # noqa: E731
    signal.signal(signal.SIGALRM, on_alarm)
    index = -1
    reset = RESETS.get(args.child)
    for index, (label, thunk) in enumerate(plan):
        if index < start:
            continue
        if reset:
            reset()
        report("CALL", index, label)
        # The call's own processor time is what counts (a busy machine slows it, but does
        # not make it a hang); a call that waits instead has four times as long by the clock.
        signal.signal(signal.SIGPROF, on_alarm)
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_PROF, args.call_timeout)
        signal.setitimer(signal.ITIMER_REAL, 4 * args.call_timeout)
        began = time.perf_counter()
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            result = thunk()
            plan.note(result)
            if hasattr(result, "__next__") and hasattr(result, "__iter__"):
                # a generator does its work when iterated: take a few items
                for _ in zip(range(3), result):
                    pass
            del result
        except SweepTimeout:
            report("FOUND", index, "hang", "%s: still running after %ss of processor time (or %ss waiting)" % (
                label, args.call_timeout, 4 * args.call_timeout))
        except SystemError as error:
            report("FOUND", index, "system", "%s: SystemError %s" % (label, str(error)[:300]))
        except BaseException:  # noqa: B902 - what bad input should give
            pass
        finally:
            signal.setitimer(signal.ITIMER_PROF, 0)
            signal.setitimer(signal.ITIMER_REAL, 0)
        took = time.perf_counter() - began
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) << 10
        if grown > args.growth_cap:
            # A MemoryError for one allocation too large to make is an exception like any
            # other; memory that was really taken is what counts.
            report("FOUND", index, "memory", "%s: resident memory grew by %d MiB" % (label, grown >> 20))
        if took > 0.5:
            report("SLOW", index, label, "%.2f" % took)
    report("DONE", index + 1, plan.callables, len(values))
    progress.flush()
    os._exit(0)  # threads the calls started may still run


# ============================================================================================
# The parent: one interpreter per module, watched
# ============================================================================================

def can_unshare():
    if not shutil.which("unshare") or not shutil.which("ip"):
        return False
    try:
        return subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def rss_bytes(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    """The processor time a process has used so far (0 once it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / float(os.sysconf("SC_CLK_TCK"))
    except (OSError, IndexError, ValueError):
        return 0.0


def sweep_module(name, opts, namespace):
    """Runs one module's calls (again after each death); answers its findings and counts."""
    findings = []
    start = 0
    counts = None
    restarts = 0
    slow = []
    base = tempfile.mkdtemp(prefix="crash-sweep-")
    try:
        home, work, tmp = (os.path.join(base, d) for d in ("home", "work", "tmp"))
        for d in (home, work, tmp, os.path.join(home, ".qlcore")):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(home, ".qlcore", "config.yml"), "w", encoding="utf-8") as f:
            f.write("data:\n  path: %s\n" % json.dumps(os.path.join(base, "data")))
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and k not in ("PYTHONSTARTUP",)}
        env.update(HOME=home, TMPDIR=tmp, ORVANA_URL=CLOSED_URL, ASKBOX_URL=CLOSED_URL, MPLBACKEND="Agg",
                   OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", PYTHONHASHSEED="0",
                   PYTHONFAULTHANDLER="1", NO_PROXY="*")
        deadline = time.monotonic() + opts.module_timeout
        while True:
            read_fd, write_fd = os.pipe()
            cmd = [sys.executable, os.path.abspath(__file__), "--child", name, "--progress-fd", str(write_fd),
                   "--start", str(start), "--growth-cap", str(opts.growth_cap), "--positions", str(opts.positions),
                   "--call-timeout", str(opts.call_timeout)] + (["--quick"] if opts.quick else [])
            if namespace:
                cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sweep"] + cmd
            limit = opts.memory_cap * 2

            def limits():
                import resource
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                os.setsid()

            stderr_path = os.path.join(base, "stderr-%d.txt" % restarts)
            with open(stderr_path, "wb") as err:
                proc = subprocess.Popen(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=err, pass_fds=(write_fd,), preexec_fn=limits)
            os.close(write_fd)
            lines = []
            # When the child last reported, by the clock and by its processor time: a child
            # that spins without reporting holds the interpreter; one that waits that long
            # on a busy machine (an import, a rebuild check) only hangs if it waits far longer.
            last = [time.monotonic(), 0.0]
            done = threading.Event()

            def reader():
                with os.fdopen(read_fd, "r", errors="replace") as r:
                    for line in r:
                        lines.append(line.rstrip("\n").split("\t"))
                        last[0], last[1] = time.monotonic(), cpu_seconds(proc.pid)
                done.set()

            t = threading.Thread(target=reader, daemon=True)
            t.start()
            stopped = None
            while proc.poll() is None:
                time.sleep(0.1)
                now = time.monotonic()
                if rss_bytes(proc.pid) > opts.memory_cap:
                    stopped = "memory", "resident memory past %d MiB" % (opts.memory_cap >> 20)
                elif cpu_seconds(proc.pid) - last[1] > opts.stall_timeout:
                    stopped = "hang", "no progress for %s processor seconds (holding the interpreter?)" % \
                        opts.stall_timeout
                elif now - last[0] > opts.wait_timeout:
                    stopped = "hang", "no progress for %ss, waiting" % opts.wait_timeout
                elif now > deadline:
                    stopped = "timeout", "module past %ss" % opts.module_timeout
                if stopped:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except OSError:
                        proc.kill()
                    proc.wait()
                    break
            done.wait(5)
            calls = [ln for ln in lines if ln[0] == "CALL"]
            slow += [(float(ln[3]), ln[2]) for ln in lines if ln[0] == "SLOW"]
            for ln in lines:
                if ln[0] == "FOUND":
                    findings.append({"module": name, "kind": ln[2], "call": ln[3]})
            finished = [ln for ln in lines if ln[0] == "DONE"]
            if finished:
                counts = {"calls": int(finished[0][1]), "callables": int(finished[0][2]),
                          "values": int(finished[0][3])}
                break
            with open(stderr_path, "rb") as f:
                tail = f.read()[-1500:].decode("utf-8", "replace").strip()
            where = calls[-1][2] if calls else "(import)"
            if stopped and stopped[0] == "timeout":
                findings.append({"module": name, "kind": "timeout", "call": where, "detail": stopped[1]})
                break
            if stopped:
                kind, detail = stopped
            elif proc.returncode < 0:
                kind, detail = "died", "signal %s" % signal.Signals(-proc.returncode).name
            else:
                kind, detail = "exited", "exit status %d" % proc.returncode
            findings.append({"module": name, "kind": kind, "call": where, "detail": detail, "stderr": tail})
            if not calls or restarts >= opts.max_restarts:
                break
            restarts += 1
            start = int(calls[-1][1]) + 1
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if counts is not None:
        counts["slow"] = sorted(slow, reverse=True)
    return name, findings, counts


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("modules", nargs="*", help="dotted module names (default: every module)")
    parser.add_argument("--quick", action="store_true", help="a smaller table of odd values")
    parser.add_argument("--positions", type=int, default=None,
                        help="argument positions each value is tried in (default 3, 2 with --quick)")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    parser.add_argument("--call-timeout", type=float, default=5.0, help="processor seconds a call may take")
    parser.add_argument("--stall-timeout", type=float, default=60.0,
                        help="processor seconds without progress before the interpreter is killed")
    parser.add_argument("--wait-timeout", type=float, default=300.0,
                        help="seconds without progress (busy or not) before the interpreter is killed")
    parser.add_argument("--module-timeout", type=float, default=900.0)
    parser.add_argument("--memory-cap", type=int, default=2048, help="MiB of resident memory per interpreter")
    parser.add_argument("--growth-cap", type=int, default=512, help="MiB one call may add to the peak")
    parser.add_argument("--max-restarts", type=int, default=25)
    parser.add_argument("--no-namespace", action="store_true", help="do not run in a network namespace")
    parser.add_argument("--json", help="write findings and counts to this file")
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--progress-fd", help=argparse.SUPPRESS)
    parser.add_argument("--start", type=int, default=0, help=argparse.SUPPRESS)
    opts = parser.parse_args(argv)
    if opts.positions is None:
        opts.positions = 2 if opts.quick else 3
    if opts.child:
        return child(opts)
    opts.memory_cap <<= 20
    opts.growth_cap <<= 20
    names = opts.modules or module_names()
    namespace = not opts.no_namespace and can_unshare()
    if not namespace:
        print("crash sweep: no network namespace here; sockets are limited to the loopback in-process",
              file=sys.stderr)
    from concurrent.futures import ThreadPoolExecutor, as_completed
    started = time.monotonic()
    findings, totals = [], {"modules": 0, "callables": 0, "calls": 0, "values": 0}
    with ThreadPoolExecutor(opts.jobs) as pool:
        jobs = [pool.submit(sweep_module, n, opts, namespace) for n in names]
        for job in as_completed(jobs):
            name, found, counts = job.result()
            findings += found
            if counts:
                totals["modules"] += 1
                totals["callables"] += counts["callables"]
                totals["calls"] += counts["calls"]
                totals["values"] = max(totals["values"], counts["values"])
            if opts.verbose:
                slowest = counts.pop("slow", []) if counts else []
                print("%-60s %s %.0f s" % (name, counts, time.monotonic() - started), file=sys.stderr)
                for took, label in slowest[:10]:
                    print("    slow %6.2f s  %s" % (took, label), file=sys.stderr)
    for f in findings:
        print("%(kind)-8s %(module)s: %(call)s" % f + (" -- " + f["detail"] if f.get("detail") else ""))
        if f.get("stderr") and opts.verbose:
            print("    " + f["stderr"].replace("\n", "\n    "))
    print("crash sweep: %d modules, %d callables, %d odd values, %d calls, %.0f s: %d findings" % (
        totals["modules"], totals["callables"], totals["values"], totals["calls"], time.monotonic() - started,
        len(findings)))
    if opts.json:
        with open(opts.json, "w", encoding="utf-8") as f:
            json.dump({"totals": totals, "findings": findings}, f, indent=1)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
