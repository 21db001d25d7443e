"""A backtest of the sample strategy over the sample data, with the analyser.

    python examples/backtest_example.py [--out DIR] [--frequency 1m] [--start 2025-06-03]

runs examples/ma_crossover.py as examples/ma_crossover.yml configures it, over the local
stores of the configured data root ("data.path" in ~/.qlcore/config.yml;
examples/make_sample_data.py writes a sample there), and prints the analyser's summary
and where it wrote the result pickle, the report and the plot (DIR, default
./backtest-output). It also shows what the platform's record output handed to the
recorder during the run (progress messages with the day's fills, the strategy's daily
records, the strategy's own log lines); all of it is kept in DIR/recorder.log.
"""
import argparse
import os
import sys

from orvana.mod.quillon import setting
from qlcore import main as engine
from qlcore.utils.config import parse_config
from qlcore.utils.logger import log_tofile, user_normal_log

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = os.path.join(HERE, "ma_crossover.yml")

SUMMARY = [("total_returns", "total return", "{:.2%}"), ("annualized_returns", "annualised return", "{:.2%}"),
           ("benchmark_total_returns", "benchmark return", "{:.2%}"),
           ("benchmark_annualized_returns", "benchmark annualised", "{:.2%}"), ("alpha", "alpha", "{:.4f}"),
           ("beta", "beta", "{:.4f}"), ("sharpe", "Sharpe ratio", "{:.4f}"),
           ("max_drawdown", "max drawdown", "{:.2%}"), ("volatility", "volatility", "{:.2%}"),
           ("total_value", "final value", "{:,.2f}")]


def run_backtest(out, frequency=None, start=None, end=None, config=CONFIG):
    """Run the configured backtest with its outputs in `out`; answer (result dictionary, paths)."""
    os.makedirs(out, exist_ok=True)
    paths = {"result": os.path.join(out, "result.pkl"), "report": os.path.join(out, "report"),
             "plot": os.path.join(out, "result.png")}
    request = {"base": {}, "mod": {"analyser": {"output_file": paths["result"], "report_save_path": paths["report"],
                                                "plot_save_file": paths["plot"]}}}
    for key, value in (("frequency", frequency), ("start_date", start), ("end_date", end)):
        if value:
            request["base"][key] = value
    run_config = parse_config(request, config_path=config)
    run_config.base.strategy_file = os.path.join(os.path.dirname(os.path.abspath(config)), run_config.base.strategy_file)
    result = engine.run(run_config)["analyser"]
    return result, paths


class RecorderDigest(object):
    """What the recorder was handed during a run, as counts and the last items: a listener
    of the record output's display log (`user_normal_log.add_listener(digest)`), which
    keeps no message itself. Progress messages (and their fills), daily records and log
    lines are told apart as they come."""

    def __init__(self):
        self.progress = self.fills = self.heard = self.records = 0
        self.last_progress = self.last_heard = self.last_record = None

    def __call__(self, level, message, extra=None):
        if isinstance(message, dict):
            if "tradelogs" in message:
                self.progress += 1
                self.fills += len(message["tradelogs"])
                self.last_progress = message
            elif "progress" not in message:
                self.records += 1
                self.last_record = message
        elif isinstance(message, str) and message.startswith("on_trade:"):
            self.heard += 1
            self.last_heard = message

    def lines(self):
        """Lines telling what the recorder was handed: progress messages (and their
        summaries), daily records and log lines."""
        lines = []
        if self.progress:
            last = self.last_progress
            lines.append("  progress messages   {}, the last at {:.0%}: portfolio value {:,.2f}, cash {:,.2f}".format(
                self.progress, last["progress"], last["portfolio_value"], last["ending_cash"]))
        lines.append("  fills               {} in the progress messages, {} heard by on_trade".format(
            self.fills, self.heard))
        if self.heard:
            lines.append("    the last          {}".format(self.last_heard[len("on_trade: "):]))
        lines.append("  daily records       {}".format(self.records))
        if self.records:
            lines.append("    the last          {}".format(", ".join(
                "{} {}".format(k, v) for k, v in self.last_record.items())))
        return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="backtest-output", help="where the result pickle, report and plot go")
    parser.add_argument("--frequency", choices=("1d", "1m"), help="the bar frequency (default: the configuration's)")
    parser.add_argument("--start", help="first trading day (default: the configuration's)")
    parser.add_argument("--end", help="last trading day (default: the configuration's)")
    parser.add_argument("--config", default=CONFIG, help="the run configuration (YAML)")
    args = parser.parse_args(argv)
    if not os.path.exists(os.path.join(setting.INFO_PATH, "stock", "trading_dates.bcolz")):
        sys.exit("No local stores in {}: run examples/make_sample_data.py --root <data root> and set data.path "
                 "to that root in ~/.qlcore/config.yml".format(os.path.join(setting.INFO_PATH, "stock")))
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    recorder_log = os.path.join(out, "recorder.log")
    if os.path.exists(recorder_log):
        os.remove(recorder_log)
    log_tofile(user_normal_log, recorder_log)
    digest = RecorderDigest()
    user_normal_log.add_listener(digest)
    try:
        result, paths = run_backtest(out, args.frequency, args.start, args.end, args.config)
    finally:
        user_normal_log.remove_listener(digest)
    summary = result["summary"]
    print("Backtest of {} from {} to {} against {} ({} trades)".format(
        summary["strategy_name"], summary["start_date"], summary["end_date"], summary["benchmark"],
        len(result["trades"])))
    for key, label, form in SUMMARY:
        value = summary[key]
        print("  {:<22}{}".format(label, "n/a" if value != value else form.format(value)))
    print("result pickle  {}".format(paths["result"]))
    print("report         {}".format(paths["report"]))
    print("plot           {}".format(paths["plot"]))
    print("Recorder output (all of it in {}):".format(recorder_log))
    for line in digest.lines():
        print(line)


if __name__ == "__main__":
    main()
