# Stand-in for the outside stock-side `orvana.mod.stock.utils`: `update_invalid_nan` makes a getter answer 0 for NaN or infinity.
import functools
from math import isfinite


def update_invalid_nan(getter):
    """A getter of the same form whose answer is the integer 0 where `getter` answers a float NaN or infinity."""
    @functools.wraps(getter)
    def wrapped(self):
        value = getter(self)
        if isinstance(value, float) and not isfinite(value):
            return 0
        return value
    return wrapped
