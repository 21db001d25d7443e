# Stand-in for the engine core's `qlcore.utils.disk_persist_provider`: the run's persisted state as JSON files in a directory.
"""`DiskPersistProvider(path)` keeps each key's state as one JSON file named after the key
in the directory `path` (made on the first `store`). States are plain data: dictionaries,
lists, texts, numbers, truth values, None, and dates and date-times (written as
{"$date": "2024-03-15"} and {"$datetime": "2024-03-15T09:31:00"}). The store is read back
with the JSON parser only, so a file in it can never run code. A file is replaced whole
(a temporary file beside it, renamed over it), so a reader sees the old state or the new
one.
"""
import datetime
import json
import numbers
import os
import secrets


def _encode(value):
    if isinstance(value, datetime.datetime):
        return {"$datetime": value.isoformat()}
    if isinstance(value, datetime.date):
        return {"$date": value.isoformat()}
    if isinstance(value, (set, frozenset)):
        return sorted(value)
    if isinstance(value, numbers.Integral):  # numpy's integers
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError("Object of type {} is not kept by the persist store".format(type(value).__name__))


def _decode(obj):
    if len(obj) == 1:
        if "$datetime" in obj:
            return datetime.datetime.fromisoformat(obj["$datetime"])
        if "$date" in obj:
            return datetime.date.fromisoformat(obj["$date"])
    return obj


def dumps(value):
    """The JSON text of a state, as the store writes it."""
    return json.dumps(value, default=_encode, ensure_ascii=False)


class DiskPersistProvider(object):
    def __init__(self, path="./persist"):
        self._path = path

    def _file(self, key):
        if not isinstance(key, str) or not key or key in (".", "..") or "/" in key or "\\" in key or "\0" in key:
            raise ValueError("invalid persist key: {!r}".format(key))
        return os.path.join(self._path, key)

    def store(self, key, value):
        target = self._file(key)
        text = dumps(value)
        os.makedirs(self._path, exist_ok=True)
        temporary = "{}.{}.tmp".format(target, secrets.token_hex(8))
        try:
            with open(temporary, "w", encoding="utf-8") as handle:
                handle.write(text)
            os.replace(temporary, target)
        except BaseException:
            if os.path.exists(temporary):
                os.unlink(temporary)
            raise

    def load(self, key):
        """The state stored under `key`, or None when nothing is."""
        try:
            with open(self._file(key), encoding="utf-8") as handle:
                return json.load(handle, object_hook=_decode)
        except FileNotFoundError:
            return None
