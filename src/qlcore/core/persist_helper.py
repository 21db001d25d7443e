# Stand-in for the engine core's persistence of a run: what a resumed run restores and a persisting run keeps.
"""A run keeps its state through the environment's persist provider (set by a mod, the
real-time mod for instance), under these keys:

    "portfolio"     the portfolio's state (`get_state` / `set_state`)
    "broker"        the broker's state, when the broker has one (`get_state` / `set_state_conf`)
    "user_context"  the strategy's own attributes of `context` that are plain data, and the universe
    "executor"      the time of the last events run ("last_dt")

With base.resume_mode the run restores them after the mods have started; the strategy's
`init` then runs only when nothing was restored or extra.force_run_init_when_pt_resume
asks for it, and the trading day goes on after "last_dt" up to base.current_dt. With
base.persist and persist_mode "on_normal_exit" a run that ends without an error stores
them again.
"""
from qlcore.utils.disk_persist_provider import dumps
from qlcore.utils.logger import system_log


class PersistHelper(object):
    def __init__(self, env):
        self._env = env
        base = env.config.base
        self._provider = env.persist_provider
        self._resume = bool(base.get("resume_mode")) and self._provider is not None
        self._persist = bool(base.get("persist")) and self._provider is not None and \
            base.get("persist_mode", "on_normal_exit") == "on_normal_exit"
        self.restored = False
        self.last_dt = None
        self.until = base.get("current_dt") if self._resume else None

    def restore(self, context):
        """The persisted state, in resume mode; whether the strategy's init is to run."""
        if self._resume:
            env, provider = self._env, self._provider
            portfolio = provider.load("portfolio")
            if portfolio is not None:
                env.portfolio.set_state(portfolio)
                self.restored = True
            broker = provider.load("broker")
            if broker is not None and hasattr(env.broker, "set_state_conf"):
                env.broker.set_state_conf(broker)
            user_context = provider.load("user_context")
            if user_context is not None:
                for name, value in user_context["vars"].items():
                    setattr(context, name, value)
                env.update_universe(user_context["universe"])
            executor = provider.load("executor")
            if executor is not None:
                self.last_dt = executor["last_dt"]
        return not self.restored or bool(self._env.config.extra.get("force_run_init_when_pt_resume"))

    def store(self, context, last_dt):
        """The run's state, when the run persists on a normal exit."""
        if not self._persist:
            return
        env, provider = self._env, self._provider
        provider.store("portfolio", env.portfolio.get_state())
        if hasattr(env.broker, "get_state"):
            provider.store("broker", env.broker.get_state())
        kept = {}
        for name, value in vars(context).items():
            if name.startswith("_"):
                continue
            try:
                dumps(value)
            except (TypeError, ValueError):
                system_log.warn("context.{} is not plain data and is not kept for the next run".format(name))
                continue
            kept[name] = value
        provider.store("user_context", {"vars": kept, "universe": list(env.get_universe())})
        provider.store("executor", {"last_dt": last_dt if last_dt is not None else self.last_dt})
