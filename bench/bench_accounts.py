"""The account APIs' record conversions against plain-Python conversions of the same rules:
stock positions and fills of 5,000 and 50,000 rows from the fake terminal, and the futures
position merge over 10,000 streamed rows.

    .venv/bin/python bench/bench_accounts.py

Stock: the fake terminal of tests/tradeapi_peers.py runs in a process of its own and
answers the position (1202) and fill (1203) queries. Timed apart, for each reply:
- receive: the round trip of the query through the terminal client, wall clock (the
  terminal writing the reply included);
- decode: the session's body decoder on the reply's bytes, CPU (for reference, json.loads
  of the GBK text);
- conversion: the query run on the decoded reply, CPU: ours is `TradeAPI.positions` /
  `TradeAPI.get_tradelogs` over a client that hands the decoded reply back (envelope and
  log events included), the baseline a plain-Python conversion of the same rules, with
  the same tables written in Python (regular expressions for the market, an Enum for the
  side) and pandas' Timestamp for the fill times.
Futures: `Pitport.positions` over a gateway client whose stream is 10,000 prepared rows
(20 instruments, both sides, today's and earlier rows), against a plain-Python merge of
the same rules; both turn every row through the gateway client's `make_return`.
Ratio: baseline time / our time (above 1 is faster).
"""
import enum
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import pandas as pd  # noqa: E402

from benchlib import best_time  # noqa: E402
from orvana.mod.tradeapi.api.dealport import TradeAPI  # noqa: E402
from orvana.mod.tradeapi.api.pitport import Pitport  # noqa: E402
from orvana.mod.tradeapi.sdk.client import ReplyMeta  # noqa: E402
from orvana.mod.tradeapi.sdk.gatelink import GatewayClient  # noqa: E402
from orvana.mod.tradeapi.sdk.tethercall import PivoraClient  # noqa: E402
from orvana.mod.tradeapi.sdk.utils import NameDict  # noqa: E402
from orvana.utils.logger import system_log  # noqa: E402

SIZES = (5000, 50000)
REPEAT = 7  # best of: the machine is shared
NAMES = ["浦发银行", "平安银行", "贵州茅台", "宁德时代", "北交所样本"]


# ---- the replies ------------------------------------------------------------------------------------


def code_of(i):
    """Six-digit codes of the three markets, and a few that no market claims."""
    prefix = ("60", "00", "30", "68", "43", "20")[i % 6]
    return "%s%04d" % (prefix, i // 6 % 10000)


def position_rows(n):
    rows = []
    for i in range(n):
        price, cost, amount = 10 + i % 97 * 0.13, 9 + i % 89 * 0.11, 100 * (1 + i % 50)
        row = {"SecurityID": code_of(i), "SecurityName": NAMES[i % 5], "ActualAmt": amount, "FrozenQty": 0,
               "AvailableStockBalance": amount, "MarketValue": round(price * amount, 2), "CostPrice": cost,
               "MarketPrice": price}
        if i % 4 == 0:
            row["NetMoney"] = round((price - cost) * amount + 0.123456, 6)
        rows.append(row)
    return rows


def fill_rows(n):
    return [{"SecurityID": code_of(i % 600), "SecurityName": NAMES[i % 5], "OrderID": "A%07d" % i,
             "TradeVolume": 100 * (1 + i % 9), "Side": i % 2, "AvgPx": 10 + i % 113 * 0.01,
             "SettleDate": "20240305", "TransactTime": "%02d:%02d:%02d" % (9 + i // 3600 % 6, i // 60 % 60, i % 60),
             "Commission": 5.0} for i in range(n)]


def reply_of(kind, n):
    rows = position_rows(n) if kind == 1202 else fill_rows(n)
    return {"result": {"Array": rows, "Count": n}}


ACCOUNT = {"AccountID": "1001", "TradeType": "0", "fund_token": "tok-bench"}

TERMINAL = """
import sys
sys.path[:0] = sys.argv[1:3]
from tradeapi_peers import FakeTerminal
import bench_accounts as bench
replies = {(kind, n): bench.reply_of(kind, n) for kind in (1202, 1203) for n in bench.SIZES}
terminal = FakeTerminal()
terminal.on(1202, lambda request: replies[(1202, request["params"]["rows"])])
terminal.on(1203, lambda request: replies[(1203, request["params"]["rows"])])
print(terminal.port, flush=True)
sys.stdin.read()
"""


# ---- plain-Python conversions -------------------------------------------------------------------------


class PlainSideMixin(object):
    @classmethod
    def revert(cls, num):
        try:
            return cls(num).name
        except ValueError:
            return num


PlainSide = enum.Enum("SIDE", [("BUY", 0), ("SALE", 1), ("PURCHASE", 4), ("REDEEM", 5), ("FINANCE_BUY", 6),
                               ("STOCK_SALE", 7), ("SALE_REPAY", 8), ("BUY_REPAY", 9), ("DIRECT_REPAY", 10),
                               ("STOCK_REPAY", 11), ("STOCK_REPAY_TRANSFER", 14), ("STOCK_LEFT_TRANSFER", 15),
                               ("IPO", 16)], type=PlainSideMixin)


class PlainMarket(object):
    re_revert = {r"^(00|12|30|15|16|17|18)\d+$": "SZ", r"^(11|60|688|689|5)\d+$": "SH", r"^(4|8|9)\d+$": "BJ"}

    @classmethod
    def revert(cls, symbol):
        for pattern, market in cls.re_revert.items():
            if re.match(pattern, symbol):
                return market
        return None


def plain_symbol(code):
    market = PlainMarket.revert(code)
    return "%s.%s" % (code, market) if market else str(code)


def plain_positions(reply):
    positions = {}
    for row in reply["result"].get("Array", []):
        symbol = plain_symbol(row["SecurityID"])
        net = row.get("NetMoney")
        pnl = net if net else (row["MarketPrice"] - row["CostPrice"]) * row["ActualAmt"]
        cost = row["CostPrice"]
        positions[symbol] = NameDict({
            "symbol": symbol, "name": row["SecurityName"], "amount": row["ActualAmt"],
            "frozen_amount": row["FrozenQty"], "available_amount": row["AvailableStockBalance"],
            "market_value": row["MarketValue"], "cost_basis": cost, "last_price": row["MarketPrice"],
            "pnl": round(pnl, 4), "profit_rate": round((row["MarketPrice"] - cost) / cost, 4) if cost else None})
    return positions


def plain_fills(reply):
    fills = []
    for row in reply["result"].get("Array", []):
        date = row.get("SettleDate", "")
        fills.append(NameDict({
            "symbol": plain_symbol(row["SecurityID"]), "name": row["SecurityName"],
            "secondary_order_id": row["OrderID"], "amount": row["TradeVolume"], "side": PlainSide.revert(row["Side"]),
            "trade_price": row["AvgPx"],
            "datetime": pd.Timestamp("%s%s%s" % (date, " " if date else "", row["TransactTime"])),
            "commission": row["Commission"]}))
    return fills


PAIRS = (("amount", "position"), ("today_amount", "today_position"), ("margin", "use_margin"),
         ("frozen_margin", "frozen_margin"), ("avg_price", "average_position_cost"), ("pnl", "position_profit"))


def plain_merge(client, stream):
    merged, averages = {}, {}
    for pair in stream:
        answer = client.make_return(*tuple(pair))
        if not answer["success"]:
            if "结果为空" in answer["msg"]:
                continue
            raise RuntimeError(answer["msg"])
        d = answer["result"]
        symbol = d["instrument_id"].upper()
        record = merged.get(symbol) or {}
        record["symbol"] = symbol
        for key, field in (("amount", "position"), ("open_amount", "open_volume"), ("close_amount", "close_volume")):
            record[key] = record.get(key, 0) + d[field]
        side = "long" if d["posi_direction"] == 2 else "short"
        for name, field in PAIRS:
            key = side + "_" + name
            if name == "avg_price":
                record.setdefault(key, 0)
                held, mean = averages.get((symbol, side), (0, 0))
                held += d["position"]
                if held:
                    mean += (d[field] - mean) * (d["position"] / held)
                averages[(symbol, side)] = (held, mean)
            else:
                record[key] = record.get(key, 0) + d[field]
        merged[symbol] = record
    for (symbol, side), (held, mean) in averages.items():
        merged[symbol][side + "_avg_price"] = mean
    return {symbol: NameDict(record) for symbol, record in merged.items()}


# ---- the measurements ------------------------------------------------------------------------------------


class Prepared(object):
    """A terminal client that hands one decoded reply back at once."""

    def __init__(self, reply):
        self.reply = reply

    def call_rpc_json(self, args, timeout=None):
        return self.reply


def stock_account(client):
    api = TradeAPI.__new__(TradeAPI)
    api.account_id, api._trader_rpc, api.timeout, api._trade_type = "1001", client, 6, "0"
    api._account_token = "tok-bench"
    return api


def quiet(function):
    def run(*args):
        result = function(*args)
        system_log.clear()
        return result
    return run


def bench_stock():
    terminal = subprocess.Popen([sys.executable, "-c", TERMINAL, os.path.join(HERE, "..", "tests"), HERE],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(terminal.stdout.readline())
        client = PivoraClient(port=port)
        client.session.logger = system_log
        print("stock positions and fills from the fake terminal (ms per query)")
        print("  %-22s %9s %9s %9s %10s %10s %8s" % ("case", "receive", "dec ours", "dec json", "conv ours",
                                                     "conv plain", "ratio"))
        for kind, name, ours_query, plain in ((1202, "positions", lambda api: api.positions, plain_positions),
                                              (1203, "get_tradelogs", lambda api: api.get_tradelogs(), plain_fills)):
            for n in SIZES:
                request = {"ReqType": kind, "method": "stockqrt",
                           "params": {"FunID": 0, "fund_token": "tok-bench", "rows": n}}
                started = time.perf_counter()
                reply = client.call_rpc_json(request)
                receive = time.perf_counter() - started
                system_log.clear()
                body = json.dumps(reply, separators=(",", ":")).encode("gbk")
                decode_ours = best_time(client.session._decode_json_data, body, repeat=REPEAT)
                decode_json = best_time(lambda: json.loads(body.decode("gbk")), repeat=REPEAT)
                api = stock_account(Prepared(reply))
                assert ours_query(api) == plain(reply)
                conv_ours = best_time(quiet(ours_query), api, repeat=REPEAT)
                conv_plain = best_time(plain, reply, repeat=REPEAT)
                print("  %-22s %9.1f %9.1f %9.1f %10.1f %10.1f %7.2fx" % (
                    "%s %d rows" % (name, n), receive * 1e3, decode_ours * 1e3, decode_json * 1e3, conv_ours * 1e3,
                    conv_plain * 1e3, conv_plain / conv_ours))
        client.close()
    finally:
        terminal.stdin.close()
        terminal.wait(10)


def futures_stream(n):
    stream = []
    for i in range(n):
        data = {"instrument_id": ("rb%d" % (2401 + i % 20)), "position": 1 + i % 7, "open_volume": 1 + i % 3,
                "close_volume": i % 2, "posi_direction": 2 if i % 3 else 3, "today_position": i % 2,
                "use_margin": 1000.0 + i % 11, "frozen_margin": 0.0, "average_position_cost": 3500.0 + i % 17,
                "position_profit": -5.0 + i % 13}
        stream.append((ReplyMeta(0, b""), data))
    stream.insert(n // 2, (ReplyMeta(1, "查询结果为空".encode("utf-8")), None))
    return stream


def bench_futures(n=10000):
    stream = futures_stream(n)
    client = GatewayClient.__new__(GatewayClient)
    client.call_rpc = lambda method_name, args={}, stream=False, service_name="": rows
    rows = stream
    account = Pitport.__new__(Pitport)
    account._trader_rpc = client
    ours = account.positions
    assert ours == plain_merge(client, stream)
    system_log.clear()
    ours_time = best_time(quiet(lambda: account.positions), repeat=REPEAT)
    plain_time = best_time(plain_merge, client, stream, repeat=REPEAT)
    print("futures position merge over %d streamed rows (ms)" % n)
    print("  ours %.1f   plain %.1f   ratio %.2fx" % (ours_time * 1e3, plain_time * 1e3, plain_time / ours_time))


def main():
    bench_stock()
    bench_futures()


if __name__ == "__main__":
    main()
