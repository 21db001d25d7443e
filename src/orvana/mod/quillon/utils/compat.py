# Stand-in for the outside module `orvana.mod.quillon.utils.compat`: the three-axis panel that pandas no longer has.
"""`pd_Panel`: frames that share their row and column labels, under a third axis.

`panel[item]` is a `DataFrame` indexed by `major_axis` with the columns `minor_axis`.
"""
import functools

import pandas as pd


def _union(indexes):
    indexes = list(indexes)
    if not indexes:
        return pd.Index([])
    return functools.reduce(lambda a, b: a.union(b), indexes)


class pd_Panel(object):
    def __init__(self, frames, items, major_axis, minor_axis):
        self._frames = frames
        self.items = pd.Index(items)
        self.major_axis = major_axis
        self.minor_axis = pd.Index(minor_axis)

    @classmethod
    def from_dict(cls, data, orient="items"):
        """A panel of a mapping of frames: with orient "items" the mapping's keys are the items
        and the frames' columns the minor axis; with "minor" the frames' columns are the items
        and the keys the minor axis. The major axis is the union of the frames' row labels."""
        if orient not in ("items", "minor"):
            raise ValueError("orient must be 'items' or 'minor', got {!r}".format(orient))
        major = _union(frame.index for frame in data.values())
        columns = list(dict.fromkeys(c for frame in data.values() for c in frame.columns))
        if orient == "items":
            frames = {key: frame.reindex(index=major, columns=columns) for key, frame in data.items()}
            return cls(frames, list(data), major, columns)
        frames = {item: pd.DataFrame({key: (frame[item] if item in frame.columns else None)
                                      for key, frame in data.items()}, index=major)
                  for item in columns}
        return cls(frames, columns, major, list(data))

    @property
    def shape(self):
        return len(self.items), len(self.major_axis), len(self.minor_axis)

    def __getitem__(self, item):
        return self._frames[item]

    def __contains__(self, item):
        return item in self._frames

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)

    def keys(self):
        return self.items

    def __repr__(self):
        return "<pd_Panel {} items x {} major x {} minor>".format(*self.shape)
