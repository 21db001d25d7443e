"""Class dictionaries list their members in definition order, as a class body would."""
import importlib

import pytest

SWIFTFEED = [
    "__new__", "__init__", "_init", "_instruments", "instrument_dict", "_instruments_dict", "_get_de_list_date",
    "_convert_int", "_convert_percentage", "instruments_df", "date_instryments", "normalize_instryment", "get_bar",
    "get_offset_bars", "get_futures_info", "get_symbol_type_rough", "_convert_to_type_bar_obj",
    "_covert_to_type_loader_obj", "history_window", "history_bars", "date_range_bars", "extra_bar", "extra_bars",
    "extra_history_bars", "extra_date_range_bars", "get_trading_calendar", "get_trading_minutes_for",
    "get_pre_trade_date", "get_after_trade_date", "get_trading_date", "trading_calendar_nano",
    "available_data_range", "get_dividend", "get_split", "is_suspended", "is_st", "get_settle_price",
    "get_close_price", "get_pre_close_price", "get_pre_settle_price", "get_margin_info", "is_livefetch",
    "get_ticks", "get_merge_ticks", "history_ticks",
]

BAR_OBJECT = [
    "__init__", "daily_bar", "open", "close", "low", "high", "high_limit", "low_limit", "prev_close", "_bar_status",
    "last", "volume", "turnover", "discount_rate", "acc_net_value", "unit_net_value", "INDEX_MAP", "basis_spread",
    "settle", "prev_settle", "open_interest", "datetime", "instrument", "symbol", "symbol_alias", "is_trading",
    "avg_price", "is_st", "is_paused", "mavg", "vwap", "__repr__", "__getitem__",
]

HOLDLINE = [
    "__init__", "__repr__", "set_holdline", "symbol", "amount", "available_amount", "cost_basis", "datetime",
    "position_days", "profit_rate", "cost", "max_profit_rate", "draw_down", "get_state", "set_state", "apply_trade",
    "apply_settlement", "reset_frozen", "cal_close_today_amount", "type", "split_", "dividend_",
    "on_order_pending_new_", "on_order_creation_reject_", "on_order_cancel_", "quantity", "avg_price", "pnl",
    "sellable", "market_value", "transaction_cost", "value_percent", "prev_close_price", "markup", "last_price",
    "update_last_price", "output_json", "bought_quantity", "sold_quantity", "bought_value", "sold_value",
    "average_cost",
]

CASES = [
    ("orvana.mod.quillon.utils.decokit", "lazy_property", ["__init__", "__get__"]),
    ("orvana.mod.quillon.utils.decokit", "activedictval", ["__init__", "__get__"]),
    ("orvana.mod.quillon.utils.decokit", "ActiveDescriptor",
     ["__get__", "__getattr__", "__getitem__", "__getattribute__"]),
    ("orvana.mod.quillon.utils.decokit", "lazyval", ["__init__", "__get__", "__set__", "__delitem__"]),
    ("orvana.mod.quillon.utils.decokit", "ttllazyval", ["__init__", "__call__", "__get__"]),
    ("orvana.mod.quillon.utils.recorder", "Log", ["__init__", "set_key", "set_limited", "set_tofile", "info", "error"]),
    ("orvana.mod.quillon.utils.callwire", "APIClient",
     ["__init__", "_get_token", "login", "logout", "_compose_url", "_handle_response", "_request", "__getattr__"]),
    ("orvana.mod.quillon.data.sidevault", "Sidevault", ["__init__", "__enter__", "read", "__exit__"]),
    ("orvana.mod.stock.bar", "BarObject", BAR_OBJECT),
    ("orvana.mod.stock.bar", "BarMap",
     ["__init__", "update_dt", "items", "keys", "values", "__contains__", "__len__", "__getitem__", "dt", "__repr__"]),
    ("orvana.mod.stock.data.tapeview", "Tapeview",
     ["__init__", "get_last_price", "get_open_price", "get_next_open", "get_close_price", "get_prev_close_price",
      "get_settle_price", "is_exist_bar", "get_limit_up", "get_limit_down", "get_a1", "get_b1"]),
    ("orvana.mod.stock.position_model.holdline", "Holdline", HOLDLINE),
    ("orvana.mod.stock.decider.commission", "BaseCommission",
     ["__init__", "get_commission", "set_symbol_cal_style", "get_symbol_cal_style"]),
    ("orvana.mod.stock.decider.commission", "StockCommission",
     ["__init__", "get_per_trade_cost", "get_rate", "get_min_commission", "get_commission"]),
    ("orvana.mod.stock.data.swiftfeed", "Swiftfeed", SWIFTFEED),
]


@pytest.mark.parametrize("module, name, members", CASES, ids=[c[1] for c in CASES])
def test_members_follow_definition_order(module, name, members):
    cls = getattr(importlib.import_module(module), name)
    own = list(vars(cls))
    assert [m for m in own if m in members] == members


def test_docstring_comes_first():
    from orvana.mod.quillon.utils.decokit import lazy_property

    assert list(vars(lazy_property))[:2] == ["__module__", "__doc__"]
