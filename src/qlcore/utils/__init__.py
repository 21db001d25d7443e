# Stand-in for the engine core's `qlcore.utils` package.


def id_gen(start=1):
    """An endless iterator of consecutive integer ids from `start`."""
    while True:
        yield start
        start += 1


def is_valid_price(price):
    """A price that can be traded at: a number that is neither NaN nor at or below zero."""
    try:
        return price == price and price > 0
    except TypeError:
        return False
