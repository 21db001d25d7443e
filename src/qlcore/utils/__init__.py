# Stand-in for the engine core's `qlcore.utils` package.


def id_gen(start=1):
    """An endless iterator of consecutive integer ids from `start`."""
    while True:
        yield start
        start += 1
