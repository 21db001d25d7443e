# Stand-in for the engine core's `qlcore.core.plot_store`: the series a strategy plots.


class PlotStore(object):
    """Series name -> {date: value}, the last value of a date kept."""

    def __init__(self):
        self._plots = {}

    def add_plot(self, date, series_name, value):
        self._plots.setdefault(series_name, {})[date] = value

    def get_plots(self):
        return self._plots
