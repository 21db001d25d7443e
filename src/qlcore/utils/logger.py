# Stand-in for the engine core's `qlcore.utils.logger`: named loggers, which keep their records only when asked.
#
# A logger hands each record to its listeners (`add_listener`: called with the level, the
# message and the record's `extra` mapping, None without one); after `log_tofile` it also
# writes one line per record to that file. It keeps nothing by default, as a run's loggers
# do not: with `keep` true (tests set it, see `keep_records`) it also appends
# (level, message) to `records` and the extra to `extras`, at the same position.


class Logger(object):
    def __init__(self, name):
        self.name = name
        self.records = []
        self.extras = []
        self.keep = False
        self.listeners = []
        self.filename = None

    def _log(self, level, message, *args, **kwargs):
        extra = kwargs.get("extra")
        if self.keep:
            self.records.append((level, message))
            self.extras.append(extra)
        for listener in self.listeners:
            listener(level, message, extra)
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

    def add_listener(self, listener):
        """From now on `listener(level, message, extra)` is called for every record."""
        self.listeners.append(listener)

    def remove_listener(self, listener):
        if listener in self.listeners:
            self.listeners.remove(listener)

    def clear(self):
        del self.records[:]
        del self.extras[:]


system_log = Logger("system_log")
basic_system_log = Logger("basic_system_log")
user_log = Logger("user_log")
user_system_log = Logger("user_system_log")
user_normal_log = Logger("user_normal_log")

LOGGERS = (system_log, basic_system_log, user_log, user_system_log, user_normal_log)


def keep_records(keep=True, loggers=LOGGERS):
    """Every logger of `loggers` keeps its records from now on (`keep` false: no longer)."""
    for logger in loggers:
        logger.keep = keep


def log_tofile(logger, filename):
    """From now on `logger` also writes its records to `filename`; answers True."""
    logger.filename = filename
    return True
