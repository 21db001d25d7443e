"""The configuration file and the data directories derived from it."""
import os
import signal
import stat
import subprocess
import sys

import pytest
import yaml

from orvana.mod.quillon import setting

IMPORT = """
import json, os
try:
    from orvana.mod.quillon import setting as s
except Exception as error:
    print(json.dumps({"error": type(error).__module__ + "." + type(error).__name__}))
    raise SystemExit
print(json.dumps({name: getattr(s, name) for name in
                  ("USER_PATH", "ROOT_PATH", "CONF_PATH", "INFO_PATH", "DATA_PATH", "ASKBOX_URL")}
                 | {"data.path": s.confile.get("data.path"), "conf": s.confile.conf,
                    "doc": s.__doc__}))
"""


def write_config(home, text):
    root = home / ".qlcore"
    root.mkdir(exist_ok=True)
    (root / "config.yml").write_text(text, encoding="utf-8")


def test_import_without_configuration(fresh_python):
    home = str(fresh_python.home)
    got = fresh_python(IMPORT)
    root = os.path.join(home, ".qlcore")
    assert got == {"USER_PATH": home, "ROOT_PATH": root, "CONF_PATH": os.path.join(root, "config.yml"),
                   "INFO_PATH": os.path.join(root, "qlcore"), "DATA_PATH": os.path.join(root, "qldata"),
                   "ASKBOX_URL": None, "data.path": None, "conf": {}, "doc": "\n配置文件\n"}


def test_askbox_url_comes_from_the_environment(fresh_python):
    got = fresh_python(IMPORT, env={"ASKBOX_URL": "http://127.0.0.1:9/ask"})
    assert got["ASKBOX_URL"] == "http://127.0.0.1:9/ask"


@pytest.mark.parametrize("text, info, data", [
    ("data:\n  path: /srv/market\n", "/srv/market/qlcore", "/srv/market/qldata"),
    ("data:\n  path: ~/market\n", "~/market/qlcore", "~/market/qldata"),          # "~" is not expanded
    ("data:\n  path: rel/dir\n", "rel/dir/qlcore", "rel/dir/qldata"),              # nor made absolute
])
def test_data_root_from_the_file(fresh_python, text, info, data):
    write_config(fresh_python.home, text)
    got = fresh_python(IMPORT)
    assert (got["INFO_PATH"], got["DATA_PATH"]) == (info, data)


@pytest.mark.parametrize("text", ["", "# only a comment\n", "\n\n"])
def test_file_without_a_document_is_an_empty_configuration(fresh_python, text):
    write_config(fresh_python.home, text)
    got = fresh_python(IMPORT)
    assert got["conf"] == {}
    assert got["INFO_PATH"].endswith(os.path.join(".qlcore", "qlcore"))


@pytest.mark.parametrize("text, error", [
    ('"data.path": /elsewhere\n', None),                      # a dotted key in the file is never reached
    ("- a\n- b\n", "builtins.AttributeError"),                # not a map
    ("data: [unclosed\n", "yaml.parser.ParserError"),
    ("a: !!python/object/apply:os.system ['true']\n", "yaml.constructor.ConstructorError"),
    ("data:\n  path: 5\n", "builtins.TypeError"),
])
def test_unusual_files(fresh_python, text, error):
    write_config(fresh_python.home, text)
    got = fresh_python(IMPORT)
    if error is None:
        assert got["data.path"] is None and got["INFO_PATH"].endswith("qlcore")
    else:
        assert got["error"] == error


@pytest.fixture
def config(tmp_path, monkeypatch):
    """confile pointed at a file in tmp_path, with an empty cache."""
    path = tmp_path / "config.yml"
    monkeypatch.setattr(setting.confile, "path", str(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    return path


@pytest.mark.parametrize("conf, key, default, expected", [
    ({}, "a.b.c", 7, 7),
    ({"a": {"b": {"c": None}}}, "a.b.c", 7, None),            # present null is not the default
    ({"a": 1}, "a", None, 1),
    ({"": "empty"}, "", None, "empty"),
    ({"data.path": "x"}, "data.path", "d", "d"),
    ({"a": {"b": 2}}, "a.b", None, 2),
])
def test_get(config, conf, key, default, expected):
    setting.confile.conf = conf
    assert setting.confile.get(key, default) == expected


def test_get_through_a_text_fails(config):
    setting.confile.conf = {"a": "text"}
    with pytest.raises(AttributeError):
        setting.confile.get("a.b")


def test_load_reads_once_until_forced(config):
    config.write_text("a: 1\n")
    assert setting.confile.load() == {"a": 1}
    config.write_text("a: 2\n")
    assert setting.confile.get("a") == 1
    assert setting.confile.load(force=True) == {"a": 2}


def test_set_writes_sorted_escaped_and_returns_the_map(config):
    config.write_text("z: 1\nb: {y: 2, x: 3}\n")
    result = setting.confile.set("a.b.c", "中文")
    assert result == {"z": 1, "b": {"y": 2, "x": 3}, "a": {"b": {"c": "中文"}}}
    assert result is setting.confile.conf
    text = config.read_text(encoding="utf-8")
    assert text == 'a:\n  b:\n    c: "\\u4E2D\\u6587"\nb:\n  x: 3\n  y: 2\nz: 1\n'
    setting.confile.conf = None
    assert setting.confile.load(force=True) == result


def test_set_rereads_the_file_first(config):
    config.write_text("a: 1\n")
    setting.confile.load()
    config.write_text("a: 1\nhand: edited\n")
    assert setting.confile.set("b", 2) == {"a": 1, "hand": "edited", "b": 2}


@pytest.mark.parametrize("key", ["a.b", "a.b.c"])
def test_set_through_a_text_fails_and_writes_nothing(config, key):
    config.write_text("a: text\n")
    with pytest.raises(TypeError):
        setting.confile.set(key, 1)
    assert config.read_text() == "a: text\n"
    assert setting.confile.conf == {"a": "text"}


@pytest.mark.parametrize("key, error", [(b"data.path", TypeError), (5, AttributeError), (None, AttributeError)])
def test_a_key_that_is_not_text_fails_and_writes_nothing(config, key, error):
    config.write_text("data:\n  path: /srv\n")
    with pytest.raises(error):
        setting.confile.get(key, "default")
    with pytest.raises(error):
        setting.confile.set(key, 1)
    assert config.read_text() == "data:\n  path: /srv\n"
    assert setting.confile.conf == {"data": {"path": "/srv"}}


def test_set_without_the_directory_fails_and_creates_nothing(tmp_path, monkeypatch):
    path = tmp_path / "missing" / "config.yml"
    monkeypatch.setattr(setting.confile, "path", str(path))
    monkeypatch.setattr(setting.confile, "conf", None)
    with pytest.raises(FileNotFoundError) as raised:
        setting.confile.set("a", 1)
    assert raised.value.filename == str(path)                       # the file asked for, not a temporary one
    assert not path.parent.exists()
    assert setting.confile.get("a") == 1   # the cache already holds the new value


def test_value_without_plain_form_leaves_the_file(config):
    config.write_text("a: 1\n")
    with pytest.raises(yaml.representer.RepresenterError):
        setting.confile.set("b", object())
    assert config.read_text() == "a: 1\n"


def test_interrupted_write_keeps_the_old_file(config, monkeypatch):
    def interrupted(src, dst):
        raise OSError("interrupted")

    config.write_text("a: 1\n")
    monkeypatch.setattr(os, "replace", interrupted)
    with pytest.raises(OSError, match="interrupted"):
        setting.confile.set("b", 2)
    assert config.read_text() == "a: 1\n"
    assert sorted(os.listdir(config.parent)) == ["config.yml"]   # no temporary file left


# A writer that stops once its temporary file is written, until it is killed.
PAUSED_WRITER = """
import os, sys, time
from orvana.mod.quillon import setting
setting.confile.path, setting.confile.conf = sys.argv[1], None
def pause(fd):
    print("written", flush=True)
    time.sleep(120)
os.fsync = pause
setting.confile.set(sys.argv[2], 1)
"""


def test_temporary_files_of_killed_writers_go_with_the_next_write(config):
    config.write_text("a: 1\n")

    def temporaries():
        return sorted(name for name in os.listdir(config.parent) if name != "config.yml")

    writers = [subprocess.Popen([sys.executable, "-c", PAUSED_WRITER, str(config), key], stdout=subprocess.PIPE,
                                text=True) for key in ("killed", "live")]
    try:
        for writer in writers:
            assert writer.stdout.readline().strip() == "written"
        killed, live = writers
        os.kill(killed.pid, signal.SIGKILL)
        killed.wait(30)
        left = temporaries()
        assert len(left) == 2 and all(name.startswith("config.yml.") and name.endswith(".tmp") for name in left)
        setting.confile.set("b", 2)
        assert len(temporaries()) == 1 and temporaries()[0] in left   # a live writer's file stays
        live.kill()
        live.wait(30)
        setting.confile.set("c", 3)
        assert temporaries() == [] and yaml.safe_load(config.read_text()) == {"a": 1, "b": 2, "c": 3}
    finally:
        for writer in writers:
            writer.kill()
            writer.wait(30)


def test_rewrite_keeps_the_file_mode(config):
    config.write_text("a: 1\n")
    os.chmod(config, 0o600)
    setting.confile.set("b", 2)
    assert stat.S_IMODE(os.stat(config).st_mode) == 0o600


def test_rewrite_keeps_a_symlinked_file(config, tmp_path):
    real = tmp_path / "dotfiles.yml"
    real.write_text("a: 1\n")
    config.symlink_to(real)
    setting.confile.set("b", 2)
    assert config.is_symlink()
    assert yaml.safe_load(real.read_text()) == {"a": 1, "b": 2}
