# Stand-in for the outside module `orvana.mod.tradeapi.sdk.utils`: the attribute dictionary and the encryption types.
import enum


class NameDict(dict):
    """A dictionary whose keys can also be read and written as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name)


class EncryptionType(enum.Enum):
    Normal = 0
    Base64 = 1
    RsaBase64 = 2
    DesBase64 = 3
