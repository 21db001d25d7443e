# Stand-in for the outside plotter `orvana.mod.analyser.plot`: the unit net value against the benchmark's.
"""`plot_result(result_dict, show_windows=True, savefile=None)` draws the strategy's unit
net value and the benchmark's (its closes over its first close) on one chart, with the
strategy's drawdown from its running peak shaded, and the summary's headline figures in
the title. With `savefile` the chart goes to that PNG file (a directory receives
"<strategy name>.png"); the chart is drawn with matplotlib's Agg canvas, so nothing is
shown on a screen and pyplot's state is left alone. Answers the path written, or None."""
import os


def plot_result(result_dict, show_windows=True, savefile=None):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    summary = result_dict["summary"]
    portfolio = result_dict["portfolio"]
    benchmark = result_dict["benchmark_portfolio"]
    unit_net_value = portfolio["unit_net_value"]
    peak = unit_net_value.cummax()

    figure = Figure(figsize=(12, 6))
    FigureCanvasAgg(figure)
    axes = figure.subplots()
    axes.plot(unit_net_value.index, unit_net_value.values, label="strategy", color="#c0392b")
    if len(benchmark):
        axes.plot(benchmark.index, benchmark["unit_net_value"].values, label="benchmark {}".format(
            summary.get("benchmark") or ""), color="#2c3e50")
    axes.fill_between(unit_net_value.index, unit_net_value.values, peak.values, color="#c0392b", alpha=0.15,
                      label="drawdown")
    axes.set_ylabel("unit net value")
    axes.set_title("{}: total return {:.2%}, annualised {:.2%}, max drawdown {:.2%}, Sharpe {:.2f}".format(
        summary.get("strategy_name"), summary.get("total_returns", float("nan")),
        summary.get("annualized_returns", float("nan")), summary.get("max_drawdown", float("nan")),
        summary.get("sharpe", float("nan"))))
    axes.grid(alpha=0.3)
    axes.legend(loc="upper left")
    figure.autofmt_xdate()
    if not savefile:
        return None
    if os.path.isdir(savefile):
        savefile = os.path.join(savefile, "{}.png".format(summary.get("strategy_name") or "result"))
    figure.savefig(savefile, dpi=100)
    return savefile
