# Stand-in for the engine core's `qlcore.utils.repr`: printing an object by its public properties.


def properties(inst):
    """The object's public properties (of its class and bases) as a name-to-value dictionary."""
    result = {}
    for cls in type(inst).__mro__:
        for name, value in vars(cls).items():
            if name.startswith("_") or name in result or not isinstance(value, property):
                continue
            try:
                item = getattr(inst, name)
            except (AttributeError, KeyError, RuntimeError):
                continue
            result[name] = item.__simple_object__() if hasattr(item, "__simple_object__") else item
    return result


def property_repr(inst):
    return "{}({})".format(type(inst).__name__, ", ".join(
        "{}={!r}".format(name, value) for name, value in sorted(properties(inst).items())))
