# Stand-in for the engine core's `qlcore.utils.attr_dict`: dictionaries read and written as attributes.


class AttrDict(dict):
    """A dictionary whose entries are also attributes (`config.base.start_date`); nested
    dictionaries become AttrDicts too. Reading an absent entry as an attribute raises
    AttributeError, as for any object."""

    def __init__(self, *args, **kwargs):
        super(AttrDict, self).__init__(*args, **kwargs)
        for key, value in self.items():
            if isinstance(value, dict) and not isinstance(value, AttrDict):
                self[key] = AttrDict(value)

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError("{!r} has no entry {!r}".format(type(self).__name__, name))

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name)
