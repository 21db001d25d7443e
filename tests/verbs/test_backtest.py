"""A short backtest of the engine run loop whose strategy uses the verbs and the hooks:
what reaches the recorder, and what the run leaves behind."""
import datetime as dt
import json
import textwrap

import pytest

from qlcore.environment import Environment
from qlcore.execution_context import ExecutionContext
from qlcore.utils import logger as engine_logger
from sample_roots import crafted, sample_data  # noqa: F401  (fixtures)

DAYS = ["2024-01-02", "2024-01-03", "2024-01-04"]
BARS = [{"close": 10.0}, {"close": 10.5}, {"close": 11.0}]

STRATEGY = textwrap.dedent('''
    def init(context):
        set_benchmark("000300.SH")
        enable_profile(["handle_bar"])
        update_universe("600000.SH")
        context.heard = []

    def handle_bar(context, bar_dict):
        held = context.stock_account.positions.get("600000.SH")
        if held is None or held.quantity == 0:
            order_shares("600000.SH", 1000)
        else:
            order_shares("600000.SH", -1000)
        record(close=bar_dict["600000.SH"].close)
        logger.info("bar {:%Y-%m-%d}".format(context.now))

    def after_trading(context):
        record_json(day={"date": "{:%Y-%m-%d}".format(context.now)})

    def on_order(context, order):
        context.heard.append(("on_order", order.side.name))

    def on_trade(context, trade):
        context.heard.append(("on_trade", trade.side.name, trade.last_quantity))
''')


@pytest.fixture
def backtest(crafted, handed):
    """backtest(**quillon): the strategy above over three crafted days (from 2024-01-03), with
    the platform mod's settings given; answers the run's environment."""
    from qlcore import main
    from qlcore.utils.config import parse_config

    crafted(DAYS, BARS)

    def run(**quillon):
        base = {"start_date": "2024-01-03", "end_date": "2024-01-04", "accounts": {"stock": 100000}}
        config = parse_config({"base": base, "mod": {"quillon": dict(quillon, enabled=True)}})
        main.run(config, source_code=STRATEGY)
        return Environment.get_instance()

    yield run
    Environment._env = None
    ExecutionContext._phase = None


def test_what_reaches_the_recorder(backtest, handed, engine_logs):
    env = backtest()
    calls = handed.calls
    assert calls[0] == ("000300.SH", {"type": "BENCHMARK"})
    first, keywords = calls[1]
    assert keywords == {"datetime": dt.datetime(2024, 1, 2, 15, 30)}
    assert (first["progress"], first["tradelogs"], first["positions"]) == (0.0, [], {})

    days = [calls[2:5], calls[5:8]]
    assert len(calls) == 8
    for n, (record, summary, message) in enumerate(days):
        day = "2024-01-0{}".format(3 + n)
        assert record == ({"close": BARS[1 + n]["close"], "day": json.dumps({"date": day})}, {"type": "RECORD"})
        assert summary[1] == message[1] == {}
        assert summary[0] == {key: message[0][key] for key in ("progress", "portfolio_value", "ending_cash", "pnl")}
        assert message[0]["progress"] == (n + 1) / 2
    buy, sell = days[0][2][0]["tradelogs"], days[1][2][0]["tradelogs"]
    assert [(f["asset_code"], f["operation_type"], f["trade_amount"]) for f in buy + sell] == [
        ("600000.SH", "BUY", 1000), ("600000.SH", "SALE", -1000)]
    assert days[0][2][0]["positions"]["600000.SH"][0]["pos_amount"] == 1000
    assert days[1][2][0]["positions"]["600000.SH"] == []

    # each order: pending new, creation passed, then its fill (to on_order, then on_trade)
    assert env.user_strategy.context.heard == [("on_order", "BUY")] * 3 + [("on_trade", "BUY", 1000)] + [
        ("on_order", "SELL")] * 3 + [("on_trade", "SELL", 1000)]
    assert env.config.base.benchmark == "000300.SH"
    assert env.config.extra.enable_profiler is True and env.config.extra.profiler_functions == ["handle_bar"]
    assert env.record_dict == {}


def test_user_logs_go_through_the_display_log_for_the_run_only(backtest, engine_logs):
    backtest()
    shown = [message for _, message in engine_logs.user_normal_log.records if isinstance(message, str)]
    assert "bar 2024-01-03" in shown and "bar 2024-01-04" in shown
    assert engine_logs.user_log.records == []
    for logger in (engine_logger.user_log, engine_logger.user_system_log):
        assert not {"info", "warn", "error"} & set(vars(logger))
    engine_logger.user_log.info("after the run")
    assert engine_logs.user_log.records == [("INFO", "after the run")]


def test_a_failed_run_gives_the_loggers_back_too(crafted, engine_logs):
    from qlcore import main
    from qlcore.utils.config import parse_config

    crafted(DAYS, BARS)
    base = {"start_date": "2024-01-03", "end_date": "2024-01-04", "accounts": {"stock": 100000}}
    config = parse_config({"base": base, "mod": {"quillon": {"enabled": True}}})
    try:
        with pytest.raises(ZeroDivisionError):
            main.run(config, source_code="def handle_bar(context, bar_dict):\n    1 / 0\n")
    finally:
        Environment._env = None
        ExecutionContext._phase = None
    for logger in (engine_logger.user_log, engine_logger.user_system_log):
        assert not {"info", "warn", "error"} & set(vars(logger))


def test_without_the_record_output(backtest, handed, engine_logs):
    env = backtest(enable_streamsink=False)
    assert handed.calls == [("000300.SH", {"type": "BENCHMARK"})]
    assert [entry[0] for entry in env.user_strategy.context.heard].count("on_trade") == 2
    assert [message for _, message in engine_logs.user_log.records] == ["bar 2024-01-03", "bar 2024-01-04"]
    assert env.record_dict == {"close": 11.0, "day": json.dumps({"date": "2024-01-04"})}


def test_fills_sent_one_by_one(backtest, handed):
    backtest(daily_collect_trade=False, daily_last_event="POST_SETTLEMENT")
    kinds = [keywords.get("type") for _, keywords in handed.calls]
    assert kinds == ["BENCHMARK", None, "TRADE", None, None, "RECORD", "TRADE", None, None, "RECORD"]
    fills = [message["tradelogs"] for message, keywords in handed.calls if keywords.get("type") == "TRADE"]
    assert [f[0]["operation_type"] for f in fills] == ["BUY", "SALE"]
    assert all(message["tradelogs"] == [] for message, keywords in handed.calls[1:]
               if not keywords and "tradelogs" in message)


def test_the_main_job_shows_the_records_and_the_fills(sample_data, engine_logs, tmp_path, capsys):
    from sample_roots import load_example
    out = tmp_path / "out"
    try:
        load_example("backtest_example").main(["--out", str(out)])
    finally:
        Environment._env = None
    shown = capsys.readouterr().out
    digest = shown[shown.index("Recorder output"):].splitlines()
    trades = int(shown.split(" trades)")[0].rsplit("(", 1)[1])
    assert digest[1].startswith("  progress messages") and "the last at 100%" in digest[1]
    assert digest[2] == "  fills               {0} in the progress messages, {0} heard by on_trade".format(trades)
    assert digest[4].startswith("  daily records") and int(digest[4].split()[-1]) > 300
    assert digest[5].split()[2] == "close" and "crossings" in digest[5] and "slow_ma" in digest[5]
    lines = (out / "recorder.log").read_text(encoding="utf-8").splitlines()
    assert lines[0] == "[INFO] user_normal_log: 000300.SH"
    assert sum(line.startswith("[INFO] user_normal_log: on_trade: ") for line in lines) == trades


def test_the_analyser_and_the_record_output_share_a_settlements_position_records(crafted, handed, monkeypatch):
    # Both show every position after each settlement; the records are built once for the
    # two of them, and again when the position has changed in between.
    from qlcore import main
    from qlcore.events import EVENT, Event
    from qlcore.utils.config import parse_config
    from orvana.mod.stock.position_model.holdline import Holdline

    built = []
    own = Holdline.output_json

    def output_json(self):
        built.append(own(self))
        return built[-1]

    monkeypatch.setattr(Holdline, "output_json", output_json)
    crafted(DAYS, BARS)
    base = {"start_date": "2024-01-03", "end_date": "2024-01-04", "accounts": {"stock": 100000}}
    config = parse_config({"base": base, "mod": {"quillon": {"enabled": True}, "analyser": {"enabled": True}}})
    try:
        main.run(config, source_code=STRATEGY)
        env = Environment.get_instance()
        messages = [call[0] for call in handed.calls if isinstance(call[0], dict) and "positions" in call[0]]
        analyser = env.mod_dict["analyser"]
        assert len(built) == 2                                   # one position, two settlements
        assert messages[1]["positions"]["600000.SH"] is built[0]
        row = analyser._positions["STOCK"][0]
        assert row is not built[0][0] and row == dict(built[0][0], order_book_id="600000.SH", symbol="浦发银行",
                                                       date=dt.date(2024, 1, 3))
        assert "date" not in built[0][0]

        # a listener between the two changes the position: the record output builds its own
        listeners = env.event_bus._listeners[EVENT.POST_SETTLEMENT]
        sink = next(k for k, listener in enumerate(listeners) if getattr(listener, "__name__", "") ==
                    "backtest_trade_data")
        position = env.portfolio.accounts["STOCK"].positions["600000.SH"]
        position.set_state(dict(position.get_state(), quantity=300))
        listeners.insert(sink, lambda event: setattr(position, "_last_price", 20.0))
        env.event_bus.publish_event(Event(EVENT.POST_SETTLEMENT))
        assert len(built) == 4
        assert analyser._positions["STOCK"][-1]["close_price"] != 20.0
        assert handed.calls[-1][0]["positions"]["600000.SH"][0]["close_price"] == 20.0
    finally:
        Environment._env = None
        ExecutionContext._phase = None
