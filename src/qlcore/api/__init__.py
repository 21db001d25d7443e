# Stand-in for the engine core's `qlcore.api` package.
