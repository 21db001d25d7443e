# Stand-in for the engine core's `qlcore.core` package.
