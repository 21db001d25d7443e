"""The class builder's fast path against plain Python and against nanobind's dispatcher.

A method with one argument and a property reading self._data["close"], each three ways
on the same data: the builder's METH_FASTCALL method descriptor and C data descriptor,
a plain-Python class, and the same C++ function through nanobind's cpp_function.
Builds the probe module (bench/probe) into build/bench-probe-<interpreter> on first use.

    .venv/bin/python bench/bench_builder.py
"""
import os
import subprocess
import sys

import nanobind

from benchlib import per_statements, report

HERE = os.path.dirname(os.path.abspath(__file__))
# One build per interpreter: the module is built against the one that runs the benchmark.
BUILD = os.path.join(HERE, "..", "build", "bench-probe-" + sys.implementation.cache_tag)


def load_probe():
    if not os.path.exists(os.path.join(BUILD, "build.ninja")):
        subprocess.check_call(["cmake", "-S", os.path.join(HERE, "probe"), "-B", BUILD, "-G", "Ninja",
                               "-DCMAKE_BUILD_TYPE=Release", "-Dnanobind_DIR=" + nanobind.cmake_dir(),
                               "-DPython_EXECUTABLE=" + sys.executable], stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2)], stdout=subprocess.DEVNULL)
    sys.path.insert(0, BUILD)
    import builder_probe
    return builder_probe


class PyProbe(object):
    def __init__(self, close):
        self._data = {"close": close}

    def echo(self, value):
        return value

    def scaled(self, factor):
        return self._data["close"] * factor

    @property
    def close(self):
        return self._data["close"]


def main():
    probe = load_probe().Probe(10.5)
    plain = PyProbe(10.5)
    env = {"probe": probe, "plain": plain}
    rows = []
    for case, ours, python, dispatched in [
        ("method with one argument (the call alone)", "probe.echo(2)", "plain.echo(2)", "probe.echo_dispatched(2)"),
        ('method: self._data["close"] * factor', "probe.scaled(2)", "plain.scaled(2)", "probe.scaled_dispatched(2)"),
        ('property reading self._data["close"]', "probe.close", "plain.close", "probe.close_dispatched"),
    ]:
        t_ours, t_python, t_dispatched = per_statements([ours, python, dispatched], env)
        rows.append((case, t_ours, t_python, "plain Python"))
        rows.append((case, t_ours, t_dispatched, "nanobind dispatcher"))
    rows.append(("plain attribute read (floor)",) + tuple(per_statements(["plain._data", "plain._data"], env)) +
                ("itself",))
    report("class builder fast path", rows)


if __name__ == "__main__":
    main()
