# Stand-in for the outside root package `orvana`: its version and nothing else.
__version__ = "0.1.0"
