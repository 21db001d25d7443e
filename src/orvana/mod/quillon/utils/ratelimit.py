# Stand-in for the outside call-rate limiter `orvana.mod.quillon.utils.ratelimit`, over the `ratelimit` package.
"""Call-rate limits: `limits`, `sleep_and_retry`, `wraps` and `RateLimitException`.

`limits(calls, period, raise_message=None)` is the package's limiter (a fixed window that
opens at the first call) whose refusal, `RateLimitException`, carries `raise_message`
when one is given. Time is read through the module's `clock` and waits go through its
`sleep`, both looked up at call time, so tests can replace them.
"""
import functools
import time

import ratelimit
from ratelimit import RateLimitException

wraps = functools.wraps

__all__ = ["RateLimitException", "limits", "sleep_and_retry", "wraps"]


def clock():
    """The limiter's time in seconds."""
    return time.monotonic()


def sleep(seconds):
    """Waits `seconds`."""
    time.sleep(seconds)


class limits(ratelimit.RateLimitDecorator):
    def __init__(self, calls=15, period=900, raise_message=None, raise_on_limit=True):
        super(limits, self).__init__(calls=calls, period=period, clock=lambda: clock(),
                                     raise_on_limit=raise_on_limit)
        self.raise_message = raise_message
        self.last_reset = float("-inf")          # the first call opens the first window

    def __call__(self, func):
        limited = super(limits, self).__call__(func)

        @wraps(func)
        def wrapper(*args, **kwargs):
            try:
                return limited(*args, **kwargs)
            except RateLimitException as refused:
                if self.raise_message is None:
                    raise
                raise RateLimitException(self.raise_message, refused.period_remaining) from None
        return wrapper


def sleep_and_retry(func):
    """Calls `func`, and while the limiter refuses it, waits out the window and calls again."""
    @wraps(func)
    def wrapper(*args, **kwargs):
        while True:
            try:
                return func(*args, **kwargs)
            except RateLimitException as refused:
                sleep(refused.period_remaining)
    return wrapper
