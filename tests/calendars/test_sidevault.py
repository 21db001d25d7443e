"""The query-result cache against the local platform service and real Feather files."""
import base64
import hashlib
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap

import pandas as pd
import pyarrow as pa
import pyarrow.feather as feather
import pytest

from orvana.mod.quillon import setting
from orvana.mod.quillon.data import sidevault
from orvana.mod.quillon.data.sidevault import Sidevault
from orvana.utils.exception import APIException

QUERY = "select symbol, factor from last_stock_factor where trade_date = '2024-01-03';"
FRAME = pd.DataFrame({"symbol": ["000001.XSHE", "600000.XSHG"], "factor": [1.25, 3.5]})


def b64(sql):
    return base64.b64encode(sql.encode("utf-8")).decode("ascii")


def file_name(sql):
    return hashlib.md5(b64(sql).encode("ascii")).hexdigest()


@pytest.fixture
def vault(tmp_path, monkeypatch, platform_server, platform_client):
    """INFO_PATH in tmp_path, the process-wide client pointed at the local service."""
    info = tmp_path / "info"
    monkeypatch.setattr(setting, "INFO_PATH", str(info))
    monkeypatch.setattr(sidevault, "ql_api", platform_client)
    platform_server.frame("sidevault", FRAME)
    return info / "extra_store.h5"


def asked(server):
    return [r.decoded for r in server.calls("api/sdk_sidevault")]


def test_a_query_is_asked_once_then_served_from_its_file(vault, platform_server):
    with Sidevault() as cache:
        assert cache.path == str(vault)
        first = cache.read(QUERY)
        second = cache.read(QUERY)
    pd.testing.assert_frame_equal(first, FRAME)
    pd.testing.assert_frame_equal(second, FRAME)
    assert asked(platform_server) == [{"sql": b64(QUERY)}]
    assert os.listdir(str(vault)) == [file_name(QUERY)]
    assert len(file_name(QUERY)) == 32
    pd.testing.assert_frame_equal(feather.read_feather(str(vault / file_name(QUERY))), FRAME)
    with Sidevault() as again:                                      # another instance, same file
        pd.testing.assert_frame_equal(again.read(QUERY), FRAME)
    assert len(asked(platform_server)) == 1


def test_texts_that_differ_are_different_queries(vault, platform_server):
    variants = [QUERY, QUERY.upper(), QUERY.replace(" ", "  "), QUERY.rstrip(";"), "选择 " + QUERY]
    with Sidevault() as cache:
        for sql in variants:
            cache.read(sql)
    assert [a["sql"] for a in asked(platform_server)] == [b64(s) for s in variants]
    assert sorted(os.listdir(str(vault))) == sorted(file_name(s) for s in variants)


def test_a_present_file_is_used_however_old(vault, platform_server):
    vault.mkdir(parents=True)
    old = pd.DataFrame({"symbol": ["000002.XSHE"], "factor": [9.0]})
    feather.write_feather(old, str(vault / file_name(QUERY)))
    os.utime(str(vault / file_name(QUERY)), (0, 0))
    with Sidevault() as cache:
        pd.testing.assert_frame_equal(cache.read(QUERY), old)
    assert asked(platform_server) == []


def damaged(kind):
    """A Feather file of FRAME, damaged: the reader reports each kind differently."""
    sink = pa.BufferOutputStream()
    feather.write_feather(FRAME, sink)
    data = bytearray(sink.getvalue().to_pybytes())
    if kind == "half":                                    # ArrowInvalid
        return bytes(data[:len(data) // 2])
    if kind == "footer":                                  # OSError: the footer's length is wrong
        data[-10:-6] = struct.pack("<i", 3)
    elif kind == "metadata":                              # UnicodeDecodeError: the frame's own metadata
        return bytes(data).replace(b'{"index_columns"', b'\xff"index_columns"')
    elif kind == "offsets":                               # a text column's offsets past its data
        at = data.rindex(struct.pack("<iii", 0, 11, 22), 0, data.index(b"000001.XSHE600000.XSHG"))
        data[at + 8:at + 12] = struct.pack("<i", 1 << 30)
    return bytes(data)


@pytest.mark.parametrize("damage", [b"", b"not feather", "half", "footer", "metadata"])
def test_a_damaged_file_is_fetched_again_and_replaced(vault, platform_server, damage):
    vault.mkdir(parents=True)
    path = vault / file_name(QUERY)
    path.write_bytes(damage if isinstance(damage, bytes) else damaged(damage))
    with Sidevault() as cache:
        pd.testing.assert_frame_equal(cache.read(QUERY), FRAME)
    assert len(asked(platform_server)) == 1
    pd.testing.assert_frame_equal(feather.read_feather(str(path)), FRAME)
    assert os.listdir(str(vault)) == [file_name(QUERY)]


def test_other_failures_of_the_file_propagate(vault, platform_server):
    (vault / file_name(QUERY)).mkdir(parents=True)                 # a directory where the file should be
    with pytest.raises(IsADirectoryError):
        with Sidevault() as cache:
            cache.read(QUERY)
    assert asked(platform_server) == []


def test_read_outside_a_with_block_without_the_directory(vault, platform_server):
    with pytest.raises(FileNotFoundError):
        Sidevault().read(QUERY)
    assert len(asked(platform_server)) == 1
    assert not vault.exists()


def test_errors_of_the_service_propagate_and_store_nothing(vault, platform_server):
    platform_server.reset()
    platform_server.on("api/sdk_sidevault", status=500, body="查询失败".encode("utf-8"))
    with Sidevault() as cache:
        with pytest.raises(APIException, match="查询失败"):
            cache.read(QUERY)
    assert os.listdir(str(vault)) == []


def test_an_answer_that_is_not_a_frame_is_refused(vault, platform_server):
    platform_server.reset()
    platform_server.rpc("sidevault", {"symbol": ["000001.XSHE"]})
    with Sidevault() as cache:
        with pytest.raises(TypeError, match="not a data frame"):
            cache.read(QUERY)
    assert os.listdir(str(vault)) == []


def test_a_frame_that_cannot_be_written_leaves_no_file(vault, platform_server):
    platform_server.reset()
    platform_server.frame("sidevault", pd.DataFrame({"mixed": [1, "a"]}))
    with Sidevault() as cache:
        with pytest.raises(pa.ArrowInvalid):
            cache.read(QUERY)
    assert os.listdir(str(vault)) == []


def test_exceptions_in_the_block_pass_unchanged(vault):
    with pytest.raises(KeyError, match="mine"):
        with Sidevault():
            raise KeyError("mine")
    cache = Sidevault()
    assert cache.__enter__() is cache and cache.__exit__(None, None, None) is None


def test_enter_fails_when_a_file_stands_in_the_way(vault):
    vault.parent.mkdir(parents=True)
    vault.write_text("x")
    with pytest.raises(FileExistsError):
        Sidevault().__enter__()


READER = """
import json, sys
from orvana.mod.quillon.data.sidevault import Sidevault
with Sidevault() as cache:
    frame = cache.read(sys.argv[1])
print(json.dumps(frame.to_dict("list")))
"""


@pytest.fixture
def readers(tmp_path, platform_server):
    """readers(n, script=READER): n processes reading QUERY through their own configuration (its
    cache directory `readers.cache`) from the local service; answers the started processes."""
    home = tmp_path / "home"
    (home / ".qlcore").mkdir(parents=True)
    data = tmp_path / "data"
    (home / ".qlcore" / "config.yml").write_text("data:\n  path: %s\n" % data)
    (home / ".qlcore" / "auth").write_text("L-alice")
    platform_server.accepted.add("L-alice")
    env = dict(os.environ, HOME=str(home), ORVANA_URL=platform_server.url)

    def start(n, script=READER):
        return [subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), QUERY], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(n)]

    start.cache = data / "qlcore" / "extra_store.h5"
    return start


def answers(processes):
    outputs = [process.communicate(timeout=60) for process in processes]
    for process, (out, err) in zip(processes, outputs):
        assert process.returncode == 0, err
        assert json.loads(out) == FRAME.to_dict("list")


def test_two_processes_reading_the_same_new_query(readers, platform_server):
    platform_server.frame("sidevault", FRAME, delay=0.4)
    answers(readers(2))
    assert os.listdir(str(readers.cache)) == [file_name(QUERY)]
    pd.testing.assert_frame_equal(feather.read_feather(str(readers.cache / file_name(QUERY))), FRAME)
    assert 1 <= platform_server.count("api/sdk_sidevault") <= 2


def test_damage_that_would_crash_the_reader_is_a_miss(readers, platform_server):
    platform_server.frame("sidevault", FRAME)
    readers.cache.mkdir(parents=True)
    (readers.cache / file_name(QUERY)).write_bytes(damaged("offsets"))
    answers(readers(1))                                 # in a process of its own: a crash is a failure here
    assert platform_server.count("api/sdk_sidevault") == 1
    pd.testing.assert_frame_equal(feather.read_feather(str(readers.cache / file_name(QUERY))), FRAME)


# A reader whose store stops once the temporary file is written, until it is killed.
PAUSED_READER = """
import os, sys, time
def pause(fd):
    print("written", flush=True)
    time.sleep(120)
os.fsync = pause
""" + READER


def test_a_killed_writer_leaves_no_file_behind_the_next_write(readers, platform_server):
    platform_server.frame("sidevault", FRAME)
    (paused,) = readers(1, PAUSED_READER)
    try:
        assert paused.stdout.readline().strip() == "written"
    finally:
        os.kill(paused.pid, signal.SIGKILL)
        paused.wait(30)
    (left,) = os.listdir(str(readers.cache))
    assert left.startswith(file_name(QUERY) + ".") and left.endswith(".tmp")
    answers(readers(1))
    assert os.listdir(str(readers.cache)) == [file_name(QUERY)]
