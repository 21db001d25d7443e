# Stand-in for the engine core's `qlcore.utils.arg_checker`: checks of strategy verb arguments.
from qlcore.environment import Environment
from qlcore.utils.exception import QLInvalidArgument


class ArgumentChecker(object):
    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        """Pass when the run knows the instrument `value`; raise QLInvalidArgument otherwise."""
        if isinstance(value, str) and Environment.get_instance().get_instrument(value) is not None:
            return
        raise QLInvalidArgument("function {}: invalid {} argument, expect a valid instrument, got {!r}".format(
            func_name, self._arg_name, value))


def verify_that(arg_name):
    return ArgumentChecker(arg_name)
