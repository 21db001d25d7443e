"""What the account API tests share besides fixtures: the accounts the fake terminal lists,
the requests it read, and gateway answers."""
from tradeapi_peers import reply_meta

ACCOUNTS = [
    {"AccountID": "1001", "TradeType": "0", "fund_token": "tok-stock"},
    {"AccountID": "1001", "TradeType": "2", "fund_token": "tok-credit"},
]
LOOKUP = 594177


def queries(terminal, req_type):
    """The requests of one request type the terminal read, in order."""
    return [request for request in terminal.requests if request.get("ReqType") == req_type]


def answer(data=None, error_code=0, error_text=b""):
    """One gateway answer: its meta and data."""
    return {"meta": reply_meta(error_code, error_text), "data": data}


def trace_tail(error):
    """The last line of the trace inside a wrapped failure's text ("<label>: <trace>")."""
    return str(error.value).split(": ", 1)[1].rstrip("\n").splitlines()[-1]


def query_events(log):
    """The query events of a logger, oldest first (the terminal session's debug records left out)."""
    return [record.message for record in log.records if record.level != "DEBUG"]
