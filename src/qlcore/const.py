# Stand-in for the engine core's `qlcore.const`: the enumeration base and the enumerations orvana reads.
import enum


class CustomEnum(enum.Enum):
    """Enumeration base of the engine.

    Members compare equal to, and hash like, the member of the same name of any other
    CustomEnum class: the engine's enumerations and the stock side's meet by name.
    """

    def __eq__(self, other):
        if isinstance(other, CustomEnum):
            return self.name == other.name
        return NotImplemented

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return "{}.{}".format(type(self).__name__, self.name)
