# Stand-in for the engine core's `qlcore.utils` package.
