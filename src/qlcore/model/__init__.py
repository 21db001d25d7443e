# Stand-in for the engine core's `qlcore.model` package.
