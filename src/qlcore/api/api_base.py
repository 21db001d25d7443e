# Stand-in for the engine core's `qlcore.api.api_base`: the error handling around strategy verbs.
from functools import wraps

from qlcore.utils.exception import patch_user_exc


def decorate_api_exc(func):
    """Wrap a strategy verb: an error raised inside it is marked as the strategy's own and passes on."""

    @wraps(func)
    def api(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as exc:
            patch_user_exc(exc)
            raise

    return api
