# Stand-in for the engine core's `qlcore.data.base_data_source`: the base class of data sources.


class BaseDataSource(object):
    """Base of the engine's data sources.

    A data source keeps its instrument store as `_instruments` (an object with
    `get_all_instruments`); the operations a source does not define come from here.
    """

    def get_all_instruments(self):
        """Every instrument of the source's instrument table, in the store's order."""
        return self._instruments.get_all_instruments()
