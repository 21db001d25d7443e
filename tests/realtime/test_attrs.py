"""JSONAttrs: the strategy's attribute file, read and replaced whole at every access."""
import json
import os

import pytest

from orvana.mod.realtime.realtime import JSONAttrs


def read_text(path):
    with open(path) as handle:
        return handle.read()


@pytest.fixture
def attrs(tmp_path):
    return JSONAttrs(str(tmp_path / "__attrs__"))


def test_no_file(attrs):
    assert attrs.exists is False
    assert attrs.read() == {}
    assert attrs.get("signal_mode") is None and attrs.get("signal_mode", True) is True
    with pytest.raises(KeyError) as caught:
        attrs["signal_mode"]
    assert caught.value.args == ("signal_mode",)


def test_assignments_keep_the_first_order_and_the_writers_text(attrs):
    attrs["signal_mode"] = True
    attrs["last_run_dt"] = "2024-03-15 09:31:00"
    attrs["signal_mode"] = False
    assert read_text(attrs.path) == '{"signal_mode": false, "last_run_dt": "2024-03-15 09:31:00"}'
    assert attrs.read() == {"signal_mode": False, "last_run_dt": "2024-03-15 09:31:00"}
    assert attrs["last_run_dt"] == "2024-03-15 09:31:00" and attrs.exists is True


def test_text_outside_ascii_is_escaped_and_reads_back(attrs):
    attrs["name"] = "均线策略"
    assert "\\u5747" in read_text(attrs.path)
    assert attrs["name"] == "均线策略"


def test_a_directory_at_the_path(tmp_path):
    (tmp_path / "__attrs__").mkdir()
    attrs = JSONAttrs(str(tmp_path / "__attrs__"))
    assert attrs.exists is True
    with pytest.raises(IsADirectoryError):
        attrs.read()


def test_without_the_directory_an_assignment_is_quietly_not_saved(tmp_path):
    attrs = JSONAttrs(str(tmp_path / "gone" / "__attrs__"))
    assert attrs.__setitem__("signal_mode", True) is None
    assert not (tmp_path / "gone").exists() and attrs.read() == {}


def test_an_empty_file_fails_every_operation_and_stays_empty(attrs):
    open(attrs.path, "w").close()
    for operation in (attrs.read, lambda: attrs.get("x"), lambda: attrs["x"],
                      lambda: attrs.__setitem__("x", 1)):
        with pytest.raises(json.JSONDecodeError):
            operation()
    assert os.path.getsize(attrs.path) == 0


def test_a_value_json_cannot_hold_leaves_the_file_as_it_was(attrs, tmp_path):
    attrs["signal_mode"] = True
    with pytest.raises(TypeError):
        attrs["last_run_dt"] = object()
    assert attrs.read() == {"signal_mode": True}
    assert os.listdir(str(tmp_path)) == ["__attrs__"]

