# Stand-in for the engine's paper mods ("stock_paper", "fund_paper", ...): a market's paper account.
"""The paper account of a market is the simulated account of the run (the stock mod's);
the mod makes the run a paper-trading run (`base.run_type`)."""
from qlcore.const import RUN_TYPE
from qlcore.interface import AbstractMod


class PaperMod(AbstractMod):
    def start_up(self, env, mod_config):
        env.config.base.run_type = RUN_TYPE.PAPER_TRADING
