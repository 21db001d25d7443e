# Stand-in for the engine core's `qlcore.utils.exception`: marking errors of the strategy's own making.


def patch_user_exc(exc_val, force=False):
    """Mark `exc_val` as an error of the user's strategy and answer it (the same object)."""
    exc_val.user_exc = True
    return exc_val


class QLInvalidArgument(Exception):
    """An argument that a call cannot use; built from one message text."""
