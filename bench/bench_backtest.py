"""The backtest against an independent engine (backtrader 1.9.78.123), end to end.

    python bench/bench_backtest.py [--repeat 3] [--with-300] [--data DIR]

Runs the sample strategy and its universe form over generated data, once by the project
(examples/backtest_example.py's run of examples/ma_crossover.yml or
examples/ma_crossover_universe.yml, with the analyser writing its result pickle) and once
by backtrader with the same rules (tests/crosscheck/backtrader_peer.py), each run as a
process of its own, the two alternating. It checks that both make the same fills (day,
stock, side and quantity exactly; price, commission and tax within 1e-6) and the same
total value every day (within 0.01), and prints per workload the median wall time of
each side, the ratio (backtrader's time over ours: above 1 means we are faster), the
time per stock-bar and the peak memory (resident set) of each.

Workloads: the sample (600519.SH, 2024-01-02 to 2025-06-30) at day bars, the sample at
minute bars (its last 20 trading days), 50 stocks over 5 years (day bars) and, with
--with-300, 300 stocks over 5 years. The data are written once into --data (default
build/bench-data) by examples/make_sample_data.py and kept for later runs.

Our processes run against the editable install as built (scripts/run_built.py): the
benchmark imports the project once first, which rebuilds what changed.
"""
import argparse
import os
import pickle
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
EXAMPLES = os.path.join(ROOT, "examples")
CROSSCHECK = os.path.join(ROOT, "tests", "crosscheck")

END = "2025-06-30"

# Each process tells its own peak resident set as it ends (the last line of its error
# output): the rusage of a child counts the memory of the process it was forked from.
PEAK = """
import atexit, sys
def _peak():
    with open("/proc/self/status") as status:
        sys.stderr.write("\\n" + [line for line in status if line.startswith("VmHWM")][0])
atexit.register(_peak)
"""

# Our side: the example's run, its analyser writing the pickle the fills are read from.
OURS = PEAK + """
import os, sys
sys.path.insert(0, {scripts!r})
import run_built
run_built.skip_rebuild()
from qlcore import main as engine
from qlcore.utils.config import parse_config
config, out, frequency, start, end = sys.argv[1:6]
request = {{"base": {{"frequency": frequency, "start_date": start, "end_date": end}},
           "mod": {{"analyser": {{"output_file": out}}}}}}
run_config = parse_config(request, config_path=config)
run_config.base.strategy_file = os.path.join(os.path.dirname(config), run_config.base.strategy_file)
engine.run(run_config)
"""

# The peer's side: the same rules in backtrader, its fills and values pickled.
PEER = PEAK + """
import pickle, sys
sys.path.insert(0, {crosscheck!r})
from backtrader_peer import Costs, run_peer
root, out, frequency, start, end, cash, ids = sys.argv[1:8]
run = run_peer(root, ids.split(","), start, end, frequency, cash=float(cash), costs=Costs(0.00025, 1, 5, 0.001))
with open(out, "wb") as handle:
    pickle.dump((run.fills, run.values), handle)
"""


def load_example(name):
    sys.path.insert(0, EXAMPLES)
    try:
        return __import__(name)
    finally:
        sys.path.remove(EXAMPLES)


class Workload(object):
    def __init__(self, name, root, config, frequency, start, stocks, cash, bars):
        self.name, self.root, self.config, self.frequency, self.start = name, root, config, frequency, start
        self.stocks, self.cash, self.bars = stocks, cash, bars       # bars: stock-bars of the run


def data_root(base, name, make):
    """<base>/<name>, written by make(root) when it is not there yet."""
    root = os.path.join(base, name)
    if not os.path.exists(os.path.join(root, "qlcore", "stock", "instruments.pk")):
        print("writing {} ...".format(root), flush=True)
        make(root)
    return root


def trading_days(root, start, end):
    import bcolz
    import numpy as np
    days = np.asarray(bcolz.open(os.path.join(root, "qlcore", "stock", "trading_dates.bcolz"), mode="r")[:])
    return int(((days >= int(start.replace("-", ""))) & (days <= int(end.replace("-", "")))).sum())


def workloads(base, with_300):
    generator = load_example("make_sample_data")
    sample = data_root(base, "sample", lambda root: generator.make_sample_data(root, minute_days=20, tick_days=0))
    found = [Workload("the sample, 1 stock, day bars", sample, os.path.join(EXAMPLES, "ma_crossover.yml"), "1d",
                      "2024-01-02", ["600519.SH"], 1000000, trading_days(sample, "2024-01-02", END)),
             Workload("the sample at minute bars", sample, os.path.join(EXAMPLES, "ma_crossover.yml"), "1m",
                      "2025-06-03", ["600519.SH"], 1000000, trading_days(sample, "2025-06-03", END) * 240)]
    sizes = [50, 300] if with_300 else [50]
    for stocks in sizes:
        name = "universe-{}x5".format(stocks)
        root = data_root(base, name, lambda root: generator.make_universe(root, stocks, 5, end=END))
        ids = generator.universe_ids(stocks)
        start = "2020-07-01"
        found.append(Workload("{} stocks, 5 years".format(stocks), root,
                              os.path.join(EXAMPLES, "ma_crossover_universe.yml"), "1d", start, ids, 10000000,
                              trading_days(root, start, END) * stocks))
    return found


def home_for(root, scratch):
    """A home directory whose configuration points "data.path" at `root`."""
    home = os.path.join(scratch, "home-" + os.path.basename(root))
    os.makedirs(os.path.join(home, ".qlcore"), exist_ok=True)
    with open(os.path.join(home, ".qlcore", "config.yml"), "w", encoding="utf-8") as handle:
        handle.write("data: {{path: {}}}\n".format(root))
    return home


def timed(command, env):
    """(wall seconds, peak resident set in MB) of one process."""
    import time
    started = time.perf_counter()
    done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - started
    error = done.stderr.decode(errors="replace")
    if done.returncode:
        raise RuntimeError("{} failed:\n{}".format(" ".join(command[:3]), error[-3000:]))
    peak = error.strip().splitlines()[-1].split()      # "VmHWM:  123456 kB"
    return wall, int(peak[1]) / 1024.0


def same_fills(ours, peer):
    """Differences between the two runs' fills and daily values (an empty list: none)."""
    (fills, values), (peer_fills, peer_values) = ours, peer
    found = []
    if len(fills) != len(peer_fills):
        found.append("{} fills against {}".format(len(fills), len(peer_fills)))
    for mine, theirs in zip(fills, peer_fills):
        if (mine.day, mine.order_book_id, mine.side, mine.quantity) != (theirs.day, theirs.order_book_id, theirs.side,
                                                                         theirs.quantity) or \
                any(abs(a - b) > 1e-6 for a, b in ((mine.price, theirs.price), (mine.commission, theirs.commission),
                                                   (mine.tax, theirs.tax))):
            found.append("fill {} against {}".format(mine, theirs))
            break
    if list(values) != list(peer_values):
        found.append("daily values on other days")
    else:
        far = [day for day, value in values.items() if abs(value - peer_values[day]) > 0.01]
        if far:
            found.append("{} days' total values differ, the first on {}".format(len(far), far[0]))
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each side per workload (median taken)")
    parser.add_argument("--with-300", action="store_true", help="also 300 stocks over 5 years")
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"), help="where the data are kept")
    parser.add_argument("--only", help="run the workloads whose name holds this text")
    args = parser.parse_args(argv)

    sys.path.insert(0, CROSSCHECK)
    from project_side import fills_and_values

    import orvana.mod.analyser.mod  # noqa: F401  (the editable install rebuilds what changed, once, here)
    import orvana.mod.stock.data.swiftfeed  # noqa: F401

    python = sys.executable
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-backtest-") as scratch:
        for work in workloads(os.path.abspath(args.data), args.with_300):
            if args.only and args.only not in work.name:
                continue
            env = dict(os.environ, HOME=home_for(work.root, scratch))
            env.pop("PYTHONPATH", None)
            env.pop("PYTHONDONTWRITEBYTECODE", None)    # both sides keep their bytecode, as an install does
            ours_out, peer_out = os.path.join(scratch, "ours.pkl"), os.path.join(scratch, "peer.pkl")
            ours_command = [python, "-c", OURS.format(scripts=os.path.join(ROOT, "scripts")), work.config, ours_out,
                            work.frequency, work.start, END]
            peer_command = [python, "-c", PEER.format(crosscheck=CROSSCHECK), work.root, peer_out, work.frequency,
                            work.start, END, str(work.cash), ",".join(work.stocks)]
            ours_runs, peer_runs = [], []
            for _ in range(args.repeat):
                ours_runs.append(timed(ours_command, env))
                peer_runs.append(timed(peer_command, env))
            with open(ours_out, "rb") as handle:
                ours = fills_and_values(pickle.load(handle))
            with open(peer_out, "rb") as handle:
                peer = pickle.load(handle)
            differences = same_fills(ours, peer)
            wall = statistics.median(w for w, _ in ours_runs)
            peer_wall = statistics.median(w for w, _ in peer_runs)
            memory = max(m for _, m in ours_runs)
            peer_memory = max(m for _, m in peer_runs)
            rows.append((work, wall, peer_wall, memory, peer_memory, len(ours[0]), differences))
            print("{:<32} ours {:7.2f} s  backtrader {:7.2f} s  ratio {:5.2f}  peak {:5.0f} / {:5.0f} MB  {} fills{}".format(
                work.name, wall, peer_wall, peer_wall / wall, memory, peer_memory, len(ours[0]),
                "" if not differences else "  DIFFERENT: " + "; ".join(differences)), flush=True)

    print()
    print("| workload | ours per stock-bar | backtrader per stock-bar | ratio | peak memory ours / backtrader |"
          " memory per stock-bar ours / backtrader | fills |")
    print("|---|---|---|---|---|---|---|")
    for work, wall, peer_wall, memory, peer_memory, fills, differences in rows:
        print("| {} | {:.3f} ms | {:.3f} ms | {:.2f} | {:.0f} / {:.0f} MB | {:.2f} / {:.2f} KB | {}{} |".format(
            work.name, wall / work.bars * 1e3, peer_wall / work.bars * 1e3, peer_wall / wall, memory, peer_memory,
            memory * 1024 / work.bars, peer_memory * 1024 / work.bars, fills,
            " identical" if not differences else " DIFFERENT"))
    return 1 if any(row[-1] for row in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
