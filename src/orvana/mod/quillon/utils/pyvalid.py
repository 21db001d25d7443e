# Stand-in for the outside module `orvana.mod.quillon.utils.pyvalid`: argument validators of function calls.
"""Argument validation by decorator.

    @accepts((str, list), DateValidator(), int)
    def lookup(symbol, date=None, count=0): ...

Each validator checks the argument at its position, passed by position or by keyword:
a type (or a tuple of types) passes an instance of it, any other validator is a
callable answering whether the value passes. An explicit None passes every validator.
A refused argument raises `ArgumentValidationError` before the function runs. The
decorated function keeps the name, help text and signature of the original.
"""
import datetime
import functools
import inspect

import numpy as np
import pandas as pd


class ArgumentValidationError(ValueError):
    """An argument that its validator refused."""


class DateValidator(object):
    """Passes dates and date-times (a `pd.Timestamp` too), numpy date-times, text that
    `pd.Timestamp` reads as a time ("20200308", "2020-03-08 14:30:00") and the empty text
    (no date, as None); refuses the rest, numbers included."""

    def __call__(self, value):
        if isinstance(value, (datetime.date, np.datetime64)):
            return not pd.isna(value)
        if isinstance(value, str):
            if value == "":
                return True
            try:
                return pd.Timestamp(value) is not pd.NaT
            except (ValueError, OverflowError):
                return False
        return False

    def __repr__(self):
        return "a date"


def _describe(validator):
    if isinstance(validator, type):
        return validator.__name__
    if isinstance(validator, tuple):
        return " or ".join(_describe(v) for v in validator)
    return repr(validator)


def _passes(validator, value):
    if value is None:
        return True
    if isinstance(validator, (type, tuple)):
        return isinstance(value, validator)
    return bool(validator(value))


def _parameter_names(func):
    """The names of the leading parameters that can be passed by position, when known."""
    try:
        parameters = inspect.signature(func).parameters.values()
    except (TypeError, ValueError):
        return []
    return [p.name for p in parameters if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]


def accepts(*validators):
    """A decorator checking the function's leading arguments with `validators`, one each."""

    def decorator(func):
        known = []          # [the parameter names], read on the first call: a signature is slow to read

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            if not known:
                known.append(_parameter_names(func))
            names = known[0]
            for position, validator in enumerate(validators):
                name = names[position] if position < len(names) else None
                if position < len(args):
                    value = args[position]
                elif name is not None and name in kwargs:
                    value = kwargs[name]
                else:
                    continue
                if not _passes(validator, value):
                    raise ArgumentValidationError("{}() argument {}: {!r} is not {}".format(
                        func.__name__, repr(name) if name else "at position {}".format(position), value,
                        _describe(validator)))
            return func(*args, **kwargs)

        return wrapper

    return decorator
