"""The column store: the dataset catalogue, locked bcolz tables per symbol."""
import errno
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import bcolz
import numpy as np
import pytest

from orvana.mod.quillon import setting
from orvana.mod.quillon.utils import colshelf
from orvana.mod.quillon.utils.colshelf import Colshelf
from orvana.mod.quillon.utils.filelock import FileLock


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A fresh registry whose datasets lie under tmp_path."""
    root = tmp_path / "qldata"
    root.mkdir()
    monkeypatch.setattr(Colshelf, "CACHE_PATH", str(root))
    monkeypatch.setattr(Colshelf, "_instance", {})
    return root


# name, field count, index, record type (None: all float64), first and last field
CATALOGUE = [
    ("daily", 17, "trade_date", None, "is_st"),
    ("minute", 10, "trade_date", None, "is_paused"),
    ("daily_fund", 16, "trade_date", None, "turnover"),
    ("daily_futures", 31, "trade_date", None, "d3_sell_margin"),
    ("minute_futures", 11, "trade_date", None, "open_interest"),
    ("daily_repo", 10, "trade_date", None, "turnover"),
    ("minute_repo", 10, "trade_date", None, "turnover"),
    ("daily_option", 16, "date", None, "exercise_amount"),
    ("minute_option", 12, "trade_date", None, "turnover"),
    ("daily_metal", 10, "trade_date", None, "change_rate"),
    ("minute_metal", 7, "trade_date", None, "turnover"),
    ("daily_forex", 5, "trade_date", None, "close"),
    ("minute_forex", 5, "trade_date", None, "close"),
    ("fund_net_value", 7, "date", None, "size"),
    ("fund_ota_fee", 11, "date", None, "fee_per"),
    ("fund_ota_quota", 13, "date", None, "exchange"),
    ("fund_ota_status", 5, "date", None, "money"),
    ("index_stocks", 2, "date", [("date", "<f8"), ("stock_symbols", "<U70000")], "stock_symbols"),
    ("symbol_industry", 16, "date", [("date", "<f8")] + [(n, "<U21") for n in (
        "industryid1", "industryid2", "industryid3", "s_industryid1", "s_industryid2", "s_industryid3",
        "c_industryid", "c_industryid2", "ci_industryid1", "ci_industryid2", "ci_industryid3",
        "gi_industryid1", "gi_industryid2", "gi_industryid3", "gi_industryid4")], "gi_industryid4"),
    ("concept_stocks", 2, "date", [("date", "<f8"), ("stock_symbols", "<U20000")], "stock_symbols"),
    ("industry_stocks", 2, "date", [("date", "<f8"), ("stock_symbols", "<U6000")], "stock_symbols"),
    ("index_weight", 2, "date", [("date", "<f8"), ("stock_symbols", "<U65000")], "symbol_weight"),
    ("mtss", 10, "date", None, "cost"),
    ("money_flow", 18, "date", None, "l_net_value"),
    ("tick", 53, "trade_date", None, "average_ask"),
]


def test_catalogue_names_in_order():
    assert list(Colshelf.name_config) == [row[0] for row in CATALOGUE]


@pytest.mark.parametrize("name, count, index, record, last", CATALOGUE, ids=[row[0] for row in CATALOGUE])
def test_every_catalogue_entry(store, name, count, index, record, last):
    shelf = Colshelf(name)
    assert shelf.name == name and shelf.path == os.path.join(str(store), name)
    assert len(shelf.fields) == count and shelf.fields[0] == index and shelf.fields[-1] == last
    assert shelf.fields is Colshelf.name_config[name]["fields"]
    assert (shelf.index, shelf.index_col) == (index, 0)
    if record is None:
        assert shelf.dtype == np.dtype("float64") and shelf.single is True
    else:
        assert shelf.dtype == np.dtype(record) and shelf.single is False
    assert ("index" in Colshelf.name_config[name]) == (index == "date")


def test_shared_field_lists_and_the_tick_book():
    config = Colshelf.name_config
    assert config["daily_repo"]["fields"] == config["minute_repo"]["fields"]
    assert config["daily_forex"]["fields"] == config["minute_forex"]["fields"]
    assert config["daily_fund"]["fields"] == config["daily"]["fields"][:-1]
    tick = config["tick"]["fields"]
    assert [tick.index(f) for f in ("b1_p", "a1_p", "b6_p", "a6_p", "total_bid")] == [9, 19, 29, 39, 49]


def test_one_object_per_name(store):
    assert Colshelf("daily") is Colshelf(name="daily")
    assert Colshelf._instance == {"daily": Colshelf("daily")}
    with pytest.raises(AttributeError):
        Colshelf("daily").extra = 1


@pytest.mark.parametrize("name", ["DAILY", "minute_fund", "tick_futures", ""])
def test_unknown_dataset(store, name):
    with pytest.raises(KeyError) as raised:
        Colshelf(name)
    assert raised.value.args == ("name (%s) is not support." % name,)
    assert name not in Colshelf._instance
    assert Colshelf("minute").name == "minute"


def test_entry_without_fields(store, monkeypatch):
    monkeypatch.setitem(Colshelf.name_config, "broken", {"index": "date"})
    with pytest.raises(KeyError, match=r"name \(broken\) is not support\."):
        Colshelf("broken")


def test_shm_path_and_lock_path(store):
    shelf = Colshelf("daily")
    assert shelf.shm_path("000001.XSHE") == os.path.join(str(store), "daily", "000001.XSHE")
    assert colshelf.lock(shelf.shm_path("s")).path == shelf.shm_path("s") + ".lock"
    assert colshelf.lock("x", share=True).share is True


@pytest.mark.parametrize("symbol", ["", ".", "..", "/etc/passwd", "a/b", "../daily", "x/../../y", None])
def test_symbols_that_leave_the_dataset_are_refused(store, symbol):
    shelf = Colshelf("daily")
    with pytest.raises(ValueError):
        shelf.shm_path(symbol)
    with pytest.raises(ValueError):
        shelf.create(symbol, np.zeros((1, 17)))
    assert os.listdir(str(store)) == []


def bars(n, start=0.0):
    data = np.zeros((n, 17))
    data[:, 0] = np.arange(start, start + n)
    return data


def test_create_append_attach_and_list(store):
    shelf = Colshelf("daily")
    table = shelf.create("000001.XSHE", bars(3))
    assert isinstance(table, bcolz.carray) and table.shape == (3, 17)
    assert table.rootdir == shelf.shm_path("000001.XSHE")
    grown = shelf.append("000001.XSHE", bars(2, 3))
    assert len(grown) == 5
    seen = shelf.attach("000001.XSHE")
    assert seen.mode == "r"
    np.testing.assert_array_equal(seen[:][:, 0], np.arange(5.0))
    assert shelf.list() == ["000001.XSHE"]                                # the lock file is no symbol
    assert sorted(os.listdir(shelf.path)) == ["000001.XSHE", "000001.XSHE.lock"]


def test_record_tables(store):
    shelf = Colshelf("index_stocks")
    rows = np.array([(20240102.0, "000001.XSHE,600000.XSHG")], dtype=[("date", "f8"), ("stock_symbols", "<U40")])
    table = shelf.create("000300.XSHG", rows)
    assert isinstance(table, bcolz.ctable) and table.names == ["date", "stock_symbols"]
    shelf.append("000300.XSHG", rows)
    assert [r.stock_symbols for r in shelf.attach("000300.XSHG").iter()] == ["000001.XSHE,600000.XSHG"] * 2


def test_second_create_fails_and_keeps_the_table(store):
    shelf = Colshelf("minute")
    shelf.create("s", np.ones((2, 10)))
    with pytest.raises(OSError, match="already exists"):
        shelf.create("s", np.zeros((5, 10)))
    np.testing.assert_array_equal(shelf.attach("s")[:], np.ones((2, 10)))


def test_missing_tables(store):
    shelf = Colshelf("daily")
    with pytest.raises(FileNotFoundError):
        shelf.list()                                                      # no dataset directory yet
    shelf.create("a", bars(1))
    for operation in (lambda: shelf.append("b", bars(1)), lambda: shelf.attach("b"),
                      lambda: shelf.delete("b")):
        with pytest.raises((OSError, ValueError)):
            operation()
    assert shelf.delete("b", force=True) is False


def test_delete(store):
    shelf = Colshelf("daily")
    shelf.create("a", bars(1))
    shelf.create("b", bars(1))
    assert shelf.delete("a") is None
    assert shelf.delete("b", force=True) is None
    assert shelf.list() == [] and sorted(os.listdir(shelf.path)) == ["a.lock", "b.lock"]


def test_module_attach_passes_keywords(store):
    shelf = Colshelf("daily")
    shelf.create("a", bars(4))
    table = colshelf.attach(shelf.shm_path("a"), "r")
    assert len(table) == 4
    with pytest.raises(TypeError):
        colshelf.attach(shelf.shm_path("a"), mode="r", no_such_option=1)


def test_an_error_inside_the_lock_releases_it(store):
    shelf = Colshelf("daily")
    shelf.create("a", bars(1))
    with pytest.raises(Exception):
        shelf.append("a", np.zeros((1, 3)))                               # wrong row width
    with FileLock(shelf.shm_path("a") + ".lock", share=False):          # would block if still held
        pass


class Handled(FileLock):
    def __exit__(self, *exc):
        super(Handled, self).__exit__(*exc)
        return True


def test_a_lock_that_reports_the_error_handled(store, monkeypatch):
    Colshelf("daily").create("a", bars(1))
    monkeypatch.setattr(colshelf, "FileLock", Handled)
    assert Colshelf("daily").append("missing", bars(1)) is None


HOLDER = """
import sys
from orvana.mod.quillon.utils import colshelf
with colshelf.lock(sys.argv[1], share=sys.argv[2] == "shared"):
    print("held", flush=True)
    sys.stdin.readline()
"""


def hold_in_another_process(rootdir, kind):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), rootdir, kind],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "held"
    return child


def in_thread(call):
    done = threading.Event()
    result = {}

    def run():
        result["value"] = call()
        done.set()

    threading.Thread(target=run, daemon=True).start()
    return done, result


@pytest.mark.parametrize("kind, operation, waits", [
    ("exclusive", "attach", True),
    ("shared", "attach", False),
    ("shared", "append", True),
    ("shared", "delete", True),
])
def test_lock_between_processes(store, kind, operation, waits):
    shelf = Colshelf("daily")
    shelf.create("a", bars(2))
    child = hold_in_another_process(shelf.shm_path("a"), kind)
    try:
        calls = {"attach": lambda: len(shelf.attach("a")), "append": lambda: len(shelf.append("a", bars(1))),
                 "delete": lambda: shelf.delete("a")}
        done, result = in_thread(calls[operation])
        assert done.wait(0.4) is not waits
    finally:
        child.stdin.write("\n")
        child.stdin.flush()
        child.wait(10)
    assert done.wait(10)
    assert result["value"] == {"attach": 2, "append": 3, "delete": None}[operation]


def test_data_path_comes_from_setting():
    assert colshelf.DATA_PATH == setting.DATA_PATH


# ---- appends that do not finish ----------------------------------------------------------

# Tables with small chunks, so that appends fill, rewrite and start chunk files: one of
# each kind, rows numbered from 0 in every column.
TABLE_KINDS = {
    "daily": lambda start, n: np.repeat(np.arange(start, start + n, dtype="f8")[:, None], 17, axis=1),
    "index_stocks": lambda start, n: np.array([(i, "s%d" % i) for i in range(start, start + n)],
                                              dtype=[("date", "f8"), ("stock_symbols", "<U12")]),
}


def small_table(shelf, rows):
    kind = bcolz.carray if shelf.single else bcolz.ctable
    os.makedirs(shelf.path)
    kind(TABLE_KINDS[shelf.name](0, rows), rootdir=shelf.shm_path("s"), chunklen=16)


def numbered_rows(table):
    """The row numbers a table holds, checking that every column of a row agrees."""
    data = table[:]
    if isinstance(table, bcolz.carray):
        assert (data == data[:, :1]).all()
        return data[:, 0].tolist()
    assert data["stock_symbols"].tolist() == ["s%d" % i for i in data["date"].astype(int)]
    return data["date"].tolist()


def table_files(shelf):
    root = shelf.shm_path("s")
    return {os.path.relpath(os.path.join(d, f), root): open(os.path.join(d, f), "rb").read()
            for d, _, files in os.walk(root) for f in files}


FAILING_APPEND = """
import resource, sys
from orvana.mod.quillon.utils.colshelf import Colshelf
Colshelf.CACHE_PATH = sys.argv[1]
resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
try:
    Colshelf(sys.argv[2]).append("s", {rows})
except OSError as error:
    print(error.errno)
"""


@pytest.mark.parametrize("name", list(TABLE_KINDS))
@pytest.mark.parametrize("failure", ["full disk", "bad rows"])
def test_a_failed_append_leaves_the_table_as_it_was(store, name, failure):
    shelf = Colshelf(name)
    small_table(shelf, 21)                     # one full chunk and a leftover of 5 rows
    before = table_files(shelf)
    if failure == "full disk":                 # a file-size limit: writes past 100 bytes fail
        rows = "[[7.0] * 17] * 40" if shelf.single else "[list(range(40)), ['x'] * 40]"
        child = subprocess.run([sys.executable, "-c", FAILING_APPEND.format(rows=rows), str(store), name],
                               capture_output=True, text=True, timeout=60)
        assert child.stdout.strip() == str(errno.EFBIG), child.stderr
    else:                                      # rows the table cannot take, found midway
        rows = np.zeros((40, 3)) if shelf.single else [np.arange(40.0), np.array(["x"] * 39)]
        with pytest.raises(ValueError):
            shelf.append("s", rows)
    assert table_files(shelf) == before
    assert numbered_rows(shelf.attach("s")) == list(range(21))
    shelf.append("s", TABLE_KINDS[name](21, 30))
    assert numbered_rows(shelf.attach("s")) == list(range(51))


APPENDER = """
import os, random, sys
from orvana.mod.quillon.utils.colshelf import Colshelf
sys.path.insert(0, sys.argv[3])
from test_colshelf import TABLE_KINDS
Colshelf.CACHE_PATH = sys.argv[1]
shelf = Colshelf(sys.argv[2])
rows = TABLE_KINDS[sys.argv[2]]
for line in sys.stdin:                      # a worker per line, appending until it is killed
    start, seed, report = line.split()
    worker = os.fork()
    if worker == 0:
        done, rng = int(start), random.Random(int(seed))
        out = os.open(report, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        while True:
            count = rng.choice([1, 5, 16, 40])
            shelf.append("s", rows(done, count))
            done += count
            os.write(out, b"%d\\n" % done)  # reported written: the append returned
    print(worker, flush=True)
    os.waitpid(worker, 0)
    print("gone", flush=True)
"""


@pytest.mark.parametrize("name", list(TABLE_KINDS))
def test_appends_killed_at_random_moments(store, tmp_path, name):
    shelf = Colshelf(name)
    small_table(shelf, 3)
    appender = subprocess.Popen([sys.executable, "-c", APPENDER, str(store), name, os.path.dirname(__file__)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    rng = random.Random(2606)
    held = 3
    try:
        for kill in range(20):
            report = tmp_path / ("report-%d" % kill)
            appender.stdin.write("%d %d %s\n" % (held, kill, report))
            appender.stdin.flush()
            worker = int(appender.stdout.readline())
            time.sleep(rng.uniform(0.0, 0.1))
            os.kill(worker, signal.SIGKILL)
            assert appender.stdout.readline().strip() == "gone"
            reported = int(report.read_text().split()[-1]) if report.exists() and report.read_text() else held
            rows = numbered_rows(shelf.attach("s"))
            assert rows == list(range(len(rows)))                     # nothing partial, nothing lost
            assert len(rows) - reported in (0, 1, 5, 16, 40)          # at most the append not yet reported
            held = len(rows)
    finally:
        appender.stdin.close()
        appender.wait(30)
    assert held > 3 and os.listdir(shelf.shm_path("s")).count(".append-undo") == 0
