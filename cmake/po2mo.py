"""Build step: compile a gettext .po catalogue to the binary .mo format.

Handles what our catalogues use: msgctxt-free entries, multi-line strings and the
header entry. Usage: po2mo.py <input.po> <output.mo>
"""
import ast
import os
import struct
import sys


def parse(path):
    messages, msgid, msgstr, section = {}, None, None, None
    with open(path, encoding="utf-8") as handle:
        for raw in handle:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("msgid "):
                if msgid is not None:
                    messages[msgid] = msgstr
                msgid, msgstr, section = ast.literal_eval(line[6:]), "", "id"
            elif line.startswith("msgstr "):
                msgstr, section = ast.literal_eval(line[7:]), "str"
            elif line.startswith('"'):
                if section == "id":
                    msgid += ast.literal_eval(line)
                else:
                    msgstr += ast.literal_eval(line)
    if msgid is not None:
        messages[msgid] = msgstr
    return {k: v for k, v in messages.items() if v or k == ""}


def write(messages, path):
    keys = sorted(messages)
    ids = [k.encode("utf-8") for k in keys]
    strs = [messages[k].encode("utf-8") for k in keys]
    count = len(keys)
    ids_table = 7 * 4
    strs_table = ids_table + count * 8
    data = strs_table + count * 8
    offsets, blob = [], b""
    for raw in ids + strs:
        offsets.append((len(raw), data + len(blob)))
        blob += raw + b"\0"
    out = struct.pack("<7I", 0x950412DE, 0, count, ids_table, strs_table, 0, data)
    for length, offset in offsets:
        out += struct.pack("<2I", length, offset)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(out + blob)


if __name__ == "__main__":
    write(parse(sys.argv[1]), sys.argv[2])
