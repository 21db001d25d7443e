# Stand-in for the outside strategy engine core `qlcore`: only what orvana's modules call on.
