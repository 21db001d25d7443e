# Stand-in for the outside stock mod `orvana.mod.stock.mod`: the stock side of a run.
"""At start-up the stock mod gives the environment the historical data source (`Swiftfeed`)
and the stock-side data proxy over it, the bar dictionary (`BarMap`) at the run's
frequency and the price board (`Tapeview`) over it, the portfolio with one stock
account per configured "stock" account, the benchmark account (`Yardline`, holding the
run's benchmark with the same starting cash) in the benchmark portfolio, and the
simulated broker with the stock commission and tax deciders.

Settings: "commission_multiplier", "min_commission" (per fill) and "tax_rate" (on sells).
"""
from qlcore.const import DEFAULT_ACCOUNT_TYPE
from qlcore.core.broker import SimulationBroker
from qlcore.interface import AbstractMod
from qlcore.model.portfolio import Portfolio


class StockMod(AbstractMod):
    def start_up(self, env, mod_config):
        from orvana.mod.stock.account_model.stock_account import StockAccount
        from orvana.mod.stock.account_model.yardline import Yardline
        from orvana.mod.stock.bar import BarMap
        from orvana.mod.stock.data.data_proxy import DataProxy
        from orvana.mod.stock.data.swiftfeed import Swiftfeed
        from orvana.mod.stock.data.tapeview import Tapeview
        from orvana.mod.stock.decider.commission import StockCommission
        from orvana.mod.stock.decider.tax import StockTax
        from orvana.mod.stock.trade import Trade

        base = env.config.base
        env.data_source = Swiftfeed()
        env.data_proxy = DataProxy(env.data_source)
        env.set_bar_dict(BarMap(env.data_proxy, base.frequency))
        env.price_board = Tapeview()

        stock = DEFAULT_ACCOUNT_TYPE.STOCK.name
        accounts = {}
        for account_type, starting_cash in base.accounts.items():
            if str(account_type).upper() != stock:
                raise ValueError("base.accounts: the stock mod runs stock accounts only, not {!r}".format(account_type))
            accounts[stock] = StockAccount(starting_cash, {})
        if not accounts:
            raise ValueError("base.accounts: no account to run (give e.g. {\"stock\": 1000000})")
        for account in accounts.values():
            account.register_event()
        env.portfolio = Portfolio(accounts)
        env.portfolio.register_event()

        if base.benchmark:
            benchmark = Yardline(env.portfolio.total_value, {})
            benchmark.register_event()
            env.benchmark_portfolio = Portfolio({DEFAULT_ACCOUNT_TYPE.BENCHMARK.name: benchmark})
            env.benchmark_portfolio.register_event()

        env.broker = SimulationBroker(env, Trade)
        env.broker.set_cost_deciders(stock, StockCommission(mod_config.commission_multiplier, mod_config.min_commission),
                                     StockTax(mod_config.tax_rate))
