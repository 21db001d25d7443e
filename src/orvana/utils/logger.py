# Stand-in for the root package's loggers `orvana.utils.logger`: named loggers that keep every record with its `extra`.
#
# Each call appends a `Record` (level, message, extra) to the logger's `records`, so tests
# can read what was logged and with which fields; `extra` is kept as given.
import collections

Record = collections.namedtuple("Record", "level message extra")


def _at(level):
    def log(self, message, *args, **kwargs):
        self.records.append(Record(level, message, kwargs.get("extra")))
    log.__name__ = level.lower()
    return log


class Logger(object):
    def __init__(self, name):
        self.name = name
        self.records = []

    debug = _at("DEBUG")
    info = _at("INFO")
    warn = warning = _at("WARNING")
    error = exception = _at("ERROR")

    def events(self, message):
        """The records whose message is `message`, oldest first."""
        return [record for record in list(self.records) if record.message == message]

    def clear(self):
        del self.records[:]


system_log = Logger("system_log")
user_log = Logger("user_log")
