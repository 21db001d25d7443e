# Stand-in for the engine core's `qlcore.model.bar`: the engine's own bar dictionary.
"""`BarMap(data_proxy, frequency)`: the bars of the current bar time, answered by the
data proxy (`get_bar(order_book_id, dt, frequency)`) and kept per time until `update_dt`
moves the dictionary on."""


class BarMap(object):
    def __init__(self, data_proxy, frequency):
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._dt = None
        self._cache = {}

    @property
    def dt(self):
        return self._dt

    def update_dt(self, dt):
        self._dt = dt
        self._cache.clear()

    def __getitem__(self, order_book_id):
        try:
            return self._cache[order_book_id]
        except KeyError:
            bar = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
            self._cache[order_book_id] = bar
            return bar
