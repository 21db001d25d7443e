"""The run configuration: merging, defaults, conversions and refusals."""
import datetime

import pytest

from qlcore.const import RUN_TYPE
from qlcore.utils.attr_dict import AttrDict
from qlcore.utils.config import parse_config
from qlcore.utils.dict_func import deep_update


@pytest.mark.parametrize("source, target, merged", [
    ({"a": 1}, {"a": 0, "b": 2}, {"a": 1, "b": 2}),
    ({"m": {"x": 1}}, {"m": {"y": 2}}, {"m": {"y": 2, "x": 1}}),
    ({"m": {"x": {"deep": 1}}}, {"m": {"x": {"keep": 0}}}, {"m": {"x": {"keep": 0, "deep": 1}}}),
    ({"m": 5}, {"m": {"y": 2}}, {"m": 5}),
    ({"m": {"x": 1}}, {"m": 5}, {"m": {"x": 1}}),
])
def test_deep_update(source, target, merged):
    before = repr(source)
    deep_update(source, target)
    assert target == merged and repr(source) == before


def test_deep_update_never_shares_the_source_dictionaries():
    row = {"mod": {"quillon": {"enabled": True}}}
    first = {}
    deep_update(row, first)
    deep_update({"mod": {"quillon": {"enable_streamsink": False}}}, first)
    assert row == {"mod": {"quillon": {"enabled": True}}}


def test_defaults_and_conversions(tmp_path):
    config = parse_config({"base": {"start_date": "2024-01-02", "end_date": datetime.datetime(2024, 3, 1, 15),
                                    "run_type": "b", "accounts": {"stock": 1e6}}}, source_code="pass")
    base = config.base
    assert (base.start_date, base.end_date) == (datetime.date(2024, 1, 2), datetime.date(2024, 3, 1))
    assert base.run_type is RUN_TYPE.BACKTEST and base.frequency == "1d" and base.source_code == "pass"
    assert config.mod.analyser.enabled is False and config.mod.analyser.record is True
    assert isinstance(config.mod.analyser, AttrDict) and config.extra.log_level == "info"
    base.benchmark = "000300.SH"                       # the strategy verbs assign settings
    assert config["base"]["benchmark"] == "000300.SH"
    with pytest.raises(AttributeError):
        config.mod.analyser.no_such_setting

    path = tmp_path / "run.yml"
    path.write_text("base:\n  start_date: 2024-02-01\n  frequency: 1m\nmod:\n  analyser: {enabled: true}\n")
    config = parse_config({"base": {"end_date": "20240301"}}, config_path=str(path))
    assert (config.base.start_date, config.base.end_date, config.base.frequency) == (
        datetime.date(2024, 2, 1), datetime.date(2024, 3, 1), "1m")
    assert config.mod.analyser.enabled is True and config.mod.analyser.output_file is None


@pytest.mark.parametrize("base, message", [
    ({"start_date": "soon"}, "not a date"),
    ({"start_date": "2024-03-01", "end_date": "2024-01-01"}, "after"),
    ({"frequency": "5m"}, "frequency"),
    ({"run_type": "x"}, "run type"),
    ({"accounts": [("stock", 1)]}, "accounts"),
])
def test_refusals(base, message):
    with pytest.raises(ValueError, match=message):
        parse_config({"base": base})
