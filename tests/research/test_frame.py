"""The research module: its names, functions, validators, help texts and data proxy."""
import inspect

import pytest

from orvana.mod.quillon.utils.pyvalid import ArgumentValidationError

PUBLIC = ["get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info", "get_future_code",
          "get_all_securities", "get_dividend_information", "get_option_code", "get_tick"]

SIGNATURES = {
    "get_price_future": "(symbol_list, start_date, end_date, fre_step, fields=None, skip_paused=False, fq=None, "
                        "bar_count=0, is_panel=0)",
    "get_price_stock": "(inst_id_list, start_date, end_date, fre_step='1d', fields=None, bar_count=0, fq='pre')",
    "get_candle_stick_future": "(securities, end_date='20180101', fre_step='1d', fields=None, skip_paused=False, "
                               "fq='pre', bar_count=0, is_panel=False)",
    "operate_index": "(result_frame, end_dt, oneminute=False)",
    "minute_step_process": "(securities, fre_step, fields, skip_paused, fq, end_date, step, bar_count, frequency, "
                           "is_panel)",
    "get_trade_minutes": "(symbol, start_date, end_date, count)",
    "day_step_process": "(frequency, date_list, securities, fields, skip_paused, fq, bar_count, is_panel)",
    "generate_pd_data": "(orgin_data, show_fields)",
    "get_wek_interval": "(dtstr, n)",
    "get_mon_interval": "(dtstr, n)",
    "get_yea_interval": "(dtstr, n)",
    "get_future_code": "(underlying_symbol, date=None)",
    "get_futures_info": "(symbol, date=None)",
    "get_futures_dominate": "(symbol, date=None, seq=0)",
    "get_all_securities": "(ty=None, date=None)",
    "get_dividend_information": "(symbol, start_date, end_date, fields=None)",
    "get_option_code": "(date=None)",
    "get_tick": "(securities, start_date, end_date, fields)",
}

HELP = {
    "get_future_code": "\n    获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
                       "返回列表中第一个合约对应的就是该品种的近月合约。\n\n"
                       "    :param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
                       "    :param date 20160101\n    :return: list[`str`]\n\n    :example:\n    ",
    "get_futures_info": "\n    获取合约种类的信息\n    ",
    "get_futures_dominate": "\n    获取期货主力合约、次主力合约等等\n"
                            "    :param symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
                            "    :param date: ‘20200308’\n"
                            "    :param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None\n"
                            "    :return: str 期货代码\n    ",
    "get_option_code": "\n    获取可交易的50ETF期权代码\n    :param date: 日期，不传表示当天\n    :return: pandas.DataFrame\n    ",
}


def test_the_module_namespace(desk):
    names = [n for n in vars(desk) if not n.startswith("__")]
    assert names == ["re", "six", "pd", "datetime", "np", "DataProxy", "Swiftfeed", "QLInvalidArgument", "pd_Panel",
                     "accepts", "DateValidator", "get_price", "get_trade_days", "FUTURES_DAILY_FIELDS",
                     "FUTURES_MINUTE_FIELDS", "Environment", "_", "data_proxy"] + list(SIGNATURES)
    assert desk.__all__ == PUBLIC
    star = {}
    exec("from orvana.mod.stock.studydesk import *", star)
    assert sorted(n for n in star if n != "__builtins__") == sorted(PUBLIC)


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_functions(desk, name):
    function = getattr(desk, name)
    assert str(inspect.signature(function)) == SIGNATURES[name]
    assert function.__doc__ == HELP.get(name) and function.__name__ == name
    assert function.__module__ == "orvana.mod.stock.studydesk"


def test_the_data_proxy_of_the_process(feed):
    import orvana.mod.stock.studydesk as first
    from orvana.mod.stock import studydesk as again
    assert again is first and again.data_proxy is first.data_proxy
    assert isinstance(first.data_proxy, first.DataProxy)
    assert isinstance(first.data_proxy._data_source, first.Swiftfeed)


@pytest.mark.parametrize("call", [
    lambda d: d.get_tick("600000.SH", "20250630", "20250630"),
    lambda d: d.get_trade_minutes("RB2510", None, "20250630"),
    lambda d: d.minute_step_process("RB2510", "5m", None, False, "pre", "20250630", 5, 3, "m"),
    lambda d: d.day_step_process("d", [], "RB2510", None, False, None, 3),
    lambda d: d.generate_pd_data(None),
    lambda d: d.get_option_code(None, None),
    lambda d: d.get_price_stock("000300.SH", "20250630", "20250630", bogus=1),
])
def test_wrong_calls(desk, call):
    with pytest.raises(TypeError):
        call(desk)


@pytest.mark.parametrize("call", [
    lambda d: d.get_futures_dominate("RB", "20250627", "1"),
    lambda d: d.get_futures_dominate("RB", seq="1"),
    lambda d: d.get_futures_dominate(["RB"]),
    lambda d: d.get_future_code("RB", 20250627),
    lambda d: d.get_futures_info("RB", date="2025-13-01"),
    lambda d: d.get_all_securities(["option"]),
    lambda d: d.get_dividend_information("600000.SH", "20240101", "20241231", "cash_dividends"),
    lambda d: d.get_dividend_information(("600000.SH",), "20240101", "20241231"),
    lambda d: d.get_tick("600000.SH", "20250630", "20250630", "current"),
    lambda d: d.get_price_future("RB2510", "20250601", "20250630", 1),
    lambda d: d.get_price_future("RB2510", 20250601, "20250630", "1d"),
])
def test_refused_before_the_body_runs(desk, recorder, monkeypatch, call):
    proxy = recorder()
    monkeypatch.setattr(desk, "data_proxy", proxy)
    with pytest.raises(ArgumentValidationError):
        call(desk)
    assert proxy.calls == []


def test_validated_functions_keep_their_face(desk):
    for name in ("get_price_future", "get_future_code", "get_futures_dominate", "get_tick"):
        function = getattr(desk, name)
        assert function.__wrapped__.__doc__ == function.__doc__
        assert inspect.signature(function.__wrapped__) == inspect.signature(function)
    # None passes every validator
    assert desk.get_all_securities(None, None) is not None


def test_a_data_source_that_cannot_be_opened_fails_the_import(fresh_python):
    blocker = fresh_python.home / "not-a-directory"
    blocker.write_text("")
    (fresh_python.home / ".qlcore").mkdir()
    (fresh_python.home / ".qlcore" / "config.yml").write_text("data: {{path: {}}}\n".format(blocker))
    answer = fresh_python("""
        import json, sys
        try:
            import orvana.mod.stock.studydesk
        except OSError as error:
            print(json.dumps({"failed": type(error).__name__,
                              "registered": "orvana.mod.stock.studydesk" in sys.modules}))
    """)
    assert answer == {"failed": "NotADirectoryError", "registered": False}
