# Stand-in for the outside module `orvana.mod.quillon.data.instrument_store`: the instrument table on disk.
"""The instrument table of a market, kept in "instruments.pk".

The file is a pickle of plain data only: a list of dictionaries, one per instrument,
whose values are texts, numbers, booleans or None. It is read with an unpickler that
refuses every class and function, so the file cannot make the reader run code.
The texts of "listed_date" and "de_listed_date" ("2019-01-02") become `Timestamp`s.
"""
import io
import pickle

import pandas as pd

DATE_FIELDS = ("listed_date", "de_listed_date")


class _PlainDataUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError(
            "instruments.pk holds plain data only; refused to load {}.{}".format(module, name))


def load_plain(data):
    """Unpickle `data` (bytes) when it holds only lists, dictionaries, texts and numbers."""
    return _PlainDataUnpickler(io.BytesIO(data)).load()


class InstrumentStore(object):
    def __init__(self, f, market="stock", instrument_cls=None):
        self._path = f
        self._market = market
        with open(f, "rb") as handle:
            records = load_plain(handle.read())
        if not isinstance(records, list) or not all(isinstance(r, dict) for r in records):
            raise ValueError("{}: expected a list of instrument dictionaries".format(f))
        self._instruments = [self._make(instrument_cls, record) for record in records]

    @staticmethod
    def _make(instrument_cls, record):
        record = dict(record)
        for key in DATE_FIELDS:
            if isinstance(record.get(key), str):
                record[key] = pd.Timestamp(record[key])
        return instrument_cls(record) if instrument_cls is not None else record

    def get_all_instruments(self):
        """The file's instruments, in the file's order (a new list)."""
        return list(self._instruments)
