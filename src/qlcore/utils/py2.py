# Stand-in for the engine core's `qlcore.utils.py2`: text helpers of the engine.


def to_utf8(string):
    """Answer `string` as text: bytes are decoded as UTF-8, text comes back unchanged."""
    if isinstance(string, bytes):
        return string.decode("utf-8")
    return string
