# Stand-in for the root package's exception module `orvana.utils.exception`: the failures of the trading SDK and of the platform client.


class _MessageError(Exception):
    """An error built from one message text, kept as `message`."""

    def __init__(self, message):
        super(_MessageError, self).__init__(message)
        self.message = message


class TradeException(_MessageError):
    """A failure of an account API."""


class OrderException(_MessageError):
    """A failure of a futures order."""


class APIException(_MessageError):
    """A failure of the platform RPC client."""


class ContactServerError(Exception):
    """A remote service answered with a failure status, kept as `code`."""

    def __init__(self, message=None, code=None):
        if message is None:
            message = "the server answered with status {}".format(code)
        super(ContactServerError, self).__init__(message)
        self.message = message
        self.code = code
