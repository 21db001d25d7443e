"""Message localisation."""
import gettext as std_gettext
import os
import struct

import pytest

from orvana.mod.stock.utils import i18n


def write_catalogue(root, language, messages):
    """A compiled gettext catalogue of the domain "messages" below root/<language>/LC_MESSAGES."""
    messages = dict(messages, **{"": "Content-Type: text/plain; charset=UTF-8\n"})
    keys = sorted(messages)
    ids = [k.encode() for k in keys]
    strs = [messages[k].encode() for k in keys]
    start = 28 + 16 * len(keys)
    table, blob = [], b""
    for raw in ids + strs:
        table.append(struct.pack("<2I", len(raw), start + len(blob)))
        blob += raw + b"\0"
    header = struct.pack("<7I", 0x950412DE, 0, len(keys), 28, 28 + 8 * len(keys), 0, start)
    folder = root / language / "LC_MESSAGES"
    folder.mkdir(parents=True)
    (folder / "messages.mo").write_bytes(header + b"".join(table) + blob)
    return root


def test_gettext_uses_the_catalogue_beside_the_module(engine_logs):
    assert i18n.gettext("unknown message {}") == "unknown message {}"
    trans = i18n.localization.trans
    assert isinstance(trans, std_gettext.GNUTranslations)
    here = os.path.dirname(os.path.abspath(i18n.__file__))
    assert os.path.exists(os.path.join(here, "translations", "zh_Hans_CN", "LC_MESSAGES", "messages.mo"))
    assert engine_logs.system_log.records == []


def test_catalogue_translates_what_it_holds(tmp_path):
    root = write_catalogue(tmp_path, "zh_Hans_CN", {"close": "收盘价"})
    loc = i18n.Localization()
    loc.set_locale(["zh_CN"], str(root))
    assert loc.trans.gettext("close") == "收盘价"
    assert loc.trans.gettext("open") == "open"


def test_missing_catalogue_logs_once_per_lookup(tmp_path, engine_logs):
    loc = i18n.Localization()
    for _ in range(2):
        loc.set_locale(["cn"], str(tmp_path))
        assert type(loc.trans) is std_gettext.NullTranslations
    levels = [level for level, message in engine_logs.system_log.records]
    assert levels == ["DEBUG", "DEBUG"]
    assert isinstance(engine_logs.system_log.records[0][1], FileNotFoundError)


@pytest.mark.parametrize("locales, catalogues, expected", [
    (["en_US"], ["zh_Hans_CN"], None),            # English: no lookup at all
    (["EN"], ["zh_Hans_CN"], None),
    (["French"], ["zh_Hans_CN"], None),           # "french" holds "en"
    ([None, "zh_Hans_CN"], ["zh_Hans_CN"], None),
    (["zh_CN", "ja"], ["ja"], None),              # "cn": only zh_Hans_CN is looked up
    (["CN"], ["zh_Hans_CN"], "zh_Hans_CN"),
    (["ja", "zh_Hans_CN"], ["zh_Hans_CN"], "zh_Hans_CN"),   # every entry, in order
    (["ja", "zh_Hans_CN"], ["ja", "zh_Hans_CN"], "ja"),
])
def test_set_locale(tmp_path, engine_logs, locales, catalogues, expected):
    for language in catalogues:
        write_catalogue(tmp_path, language, {"hello": language})
    loc = i18n.Localization()
    loc.set_locale(locales, str(tmp_path))
    if expected is None:
        assert type(loc.trans) is std_gettext.NullTranslations
    else:
        assert loc.trans.gettext("hello") == expected
    english = locales[0] is not None and "en" in locales[0].lower()
    if english or locales[0] is None:
        assert engine_logs.system_log.records == []


@pytest.mark.parametrize("locales, error", [([], IndexError), ([5], AttributeError)])
def test_set_locale_bad_first_entry(locales, error):
    with pytest.raises(error):
        i18n.Localization().set_locale(locales)


def test_localization_keeps_a_given_translations_object():
    class Falsy(object):
        def __bool__(self):
            return False

        def gettext(self, message):
            return message

    trans = Falsy()
    assert i18n.Localization(trans).trans is trans
    assert type(i18n.Localization().trans) is std_gettext.NullTranslations
    assert type(i18n.Localization(None).trans) is std_gettext.NullTranslations


def test_gettext_passes_through_to_utf8():
    assert i18n.gettext("价格{}") == "价格{}"
    with pytest.raises(TypeError):
        i18n.gettext()
