"""Lengths past what a C int holds, as a lying or very large sequence reports them."""
import pytest

from orvana.mod.quillon.modules.vxcelery_utils.Gaugebook import Gaugebook


class Sized:
    """A sequence whose length is `n` and whose items are `items`."""

    def __init__(self, n, items=()):
        self.n, self.items = n, list(items)

    def __len__(self):
        return self.n

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("n", [2 ** 31, 2 ** 32])
def test_white_list_of_any_length_is_taken(n):
    # a length of 2**32 cut to an int reads as 0, which chose all 38 measures; 2**31
    # reads as negative, which aborted the process
    assert Gaugebook().getWhiteMeasureList(white_list=Sized(n, ["yield"])) == ["yield"]


@pytest.mark.parametrize("n", [2 ** 31, 2 ** 32])
def test_trade_times_of_any_length(n):
    assert Gaugebook().calculateTradeTimes(Sized(n)) == (True, n - 1)


def test_lengths_past_an_index_raise_as_python_does():
    with pytest.raises(OverflowError):
        Gaugebook().getWhiteMeasureList(white_list=Sized(2 ** 63))
    assert Gaugebook().calculateTradeTimes(Sized(-1))[0] is False  # ValueError: __len__() should return >= 0
