# Stand-in for the outside stock-side instrument model `orvana.mod.stock.model`.
from qlcore.const import CustomEnum


class INSTRUMENT_TYPE(CustomEnum):
    CS = "stock"
    INDX = "INDX"
    ETF = "ETF"
    LOF = "LOF"
    FUND = "PublicFund"
    CBOND = "CBOND"
    REPO = "REPO"
    FUTURE = "FUTURE"
    OPTION = "OPTION"
    ETF_OPTION = "option"


INST_TYPE_IN_STOCK_ACCOUNT = frozenset([INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.ETF,
                                        INSTRUMENT_TYPE.LOF, INSTRUMENT_TYPE.FUND, INSTRUMENT_TYPE.CBOND,
                                        INSTRUMENT_TYPE.REPO])
INST_TYPE_IN_FUTURE_ACCOUNT = frozenset([INSTRUMENT_TYPE.FUTURE])
INST_TYPE_IN_OPTION_ACCOUNT = frozenset([INSTRUMENT_TYPE.OPTION, INSTRUMENT_TYPE.ETF_OPTION])


class Instrument(object):
    """An instrument record: every field given becomes an attribute.

    `enum_type` defaults to the INSTRUMENT_TYPE member whose value is `type`, when there is one;
    the instrument table's stocks have the type text "stock", which is `CS`.
    """

    def __init__(self, dic=None, **fields):
        self.__dict__.update(dic or {}, **fields)
        if "enum_type" not in self.__dict__:
            kinds = {member.value: member for member in INSTRUMENT_TYPE}
            kinds["stock"] = INSTRUMENT_TYPE.CS
            self.enum_type = kinds.get(self.__dict__.get("type"))

    def show_valid_fields(self):
        """The instrument's listing, as the table of listed securities shows it: "symbol" (the
        order book id), "display_name" (its name, else its symbol), "type", "start_date" (listed)
        and "end_date" (de-listed)."""
        name = getattr(self, "name", None) or getattr(self, "symbol", None)
        return {"symbol": self.order_book_id, "display_name": name, "type": getattr(self, "type", None),
                "start_date": getattr(self, "listed_date", None), "end_date": getattr(self, "de_listed_date", None)}

    def __repr__(self):
        return "Instrument({})".format(", ".join("{}={!r}".format(k, v) for k, v in sorted(self.__dict__.items())))


class _CostStyle(object):
    """A cost style: the symbol it is registered under, the account type it is meant for, and its settings."""

    def __init__(self, symbol="default", type="STOCK", values=None):
        self.symbol = symbol
        self.type = type
        self.values = {} if values is None else values

    def __getitem__(self, key):
        return self.values[key]

    def __repr__(self):
        return "{}(symbol={!r}, type={!r}, values={!r})".format(type(self).__name__, self.symbol, self.type,
                                                              self.values)


class PerShare(_CostStyle):
    """A rate on traded value ("cost") with a minimum per fill ("min_trade_cost")."""


class PerTrade(_CostStyle):
    """A fixed cost per fill ("cost")."""
