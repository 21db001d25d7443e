# Stand-in for the engine core's `qlcore.data` package.
