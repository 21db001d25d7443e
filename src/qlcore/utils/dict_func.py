# Stand-in for the engine core's `qlcore.utils.dict_func`: merging nested dictionaries.


def deep_update(from_dict, to_dict):
    """Merge `from_dict` into `to_dict` in place: where both hold a dictionary under a key the
    two are merged by the same rule, otherwise `from_dict`'s value is set (a dictionary as a
    copy of its own, so later merges into `to_dict` never reach `from_dict`). Keys only
    `to_dict` has stay; `from_dict` is not changed."""
    for key, value in from_dict.items():
        if isinstance(value, dict):
            if not isinstance(to_dict.get(key), dict):
                to_dict[key] = {}
            deep_update(value, to_dict[key])
        else:
            to_dict[key] = value
