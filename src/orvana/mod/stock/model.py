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

    @property
    def symbol_hq(self):
        """The code the quotation services know the instrument by: the record's own, else the
        order book id before its "." ("600000" of "600000.SH", the whole id of "RB2405")."""
        if "symbol_hq" in self.__dict__:
            return self.__dict__["symbol_hq"]
        return self.order_book_id.split(".")[0]

    @symbol_hq.setter
    def symbol_hq(self, value):
        self.__dict__["symbol_hq"] = value

    @property
    def market_hq(self):
        """The quotation services' market of the instrument: the record's own, else the
        exchange suffix of the order book id ("SH"), else the futures exchange's code."""
        if "market_hq" in self.__dict__:
            return self.__dict__["market_hq"]
        _, dot, suffix = self.order_book_id.partition(".")
        if dot:
            return suffix
        try:
            return FUTURES_EXCHANGE_CODES[self.__dict__["exchange"]]
        except KeyError:
            raise AttributeError("market_hq")

    @market_hq.setter
    def market_hq(self, value):
        self.__dict__["market_hq"] = value


FUTURES_EXCHANGE_CODES = {"上海期货交易所": "SHFE", "大连商品交易所": "DCE", "郑州商品交易所": "CZCE",
                          "中国金融期货交易所": "CFFEX", "上海国际能源交易中心": "INE", "广州期货交易所": "GFEX"}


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
