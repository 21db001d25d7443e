# Stand-in for the engine core's `qlcore.utils.disk_persist_provider`: the run's persisted state as JSON files in a directory.
"""`DiskPersistProvider(path)` keeps each key's state as one JSON file named after the key
in the directory `path` (made on the first `store`). States are plain data (dictionaries,
lists, texts, numbers, truth values and None): the store is read back with the JSON
parser only, so a file in it can never run code. A file is replaced whole (a temporary
file beside it, renamed over it), so a reader sees the old state or the new one.
"""
import json
import os
import secrets


class DiskPersistProvider(object):
    def __init__(self, path="./persist"):
        self._path = path

    def _file(self, key):
        if not isinstance(key, str) or not key or key in (".", "..") or "/" in key or "\\" in key or "\0" in key:
            raise ValueError("invalid persist key: {!r}".format(key))
        return os.path.join(self._path, key)

    def store(self, key, value):
        target = self._file(key)
        text = json.dumps(value, ensure_ascii=False)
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
                return json.load(handle)
        except FileNotFoundError:
            return None
