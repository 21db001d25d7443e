# Stand-in for the engine core's `qlcore.utils.logger`: named loggers that keep what they are given.
#
# Each logger appends (level, message) to `records` so tests can read what was logged, and
# the record's `extra` mapping (None without one) to `extras`, at the same position; after
# `log_tofile` it also writes one line per record to that file.


class Logger(object):
    def __init__(self, name):
        self.name = name
        self.records = []
        self.extras = []
        self.filename = None

    def _log(self, level, message, *args, **kwargs):
        extra = kwargs.get("extra")
        self.records.append((level, message))
        self.extras.append(extra)
        if self.filename:
            with open(self.filename, "a", encoding="utf-8") as handle:
                tail = "" if extra is None else " {!r}".format(extra)
                handle.write("[{}] {}: {}{}\n".format(level, self.name, message, tail))

    def debug(self, message, *args, **kwargs):
        self._log("DEBUG", message, *args, **kwargs)

    def info(self, message, *args, **kwargs):
        self._log("INFO", message, *args, **kwargs)

    def warn(self, message, *args, **kwargs):
        self._log("WARNING", message, *args, **kwargs)

    def warning(self, message, *args, **kwargs):
        self._log("WARNING", message, *args, **kwargs)

    def error(self, message, *args, **kwargs):
        self._log("ERROR", message, *args, **kwargs)

    def exception(self, message, *args, **kwargs):
        self._log("ERROR", message, *args, **kwargs)

    def clear(self):
        del self.records[:]
        del self.extras[:]


system_log = Logger("system_log")
user_log = Logger("user_log")
user_system_log = Logger("user_system_log")
user_normal_log = Logger("user_normal_log")


def log_tofile(logger, filename):
    """From now on `logger` also writes its records to `filename`; answers True."""
    logger.filename = filename
    return True
