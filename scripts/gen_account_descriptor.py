"""Compiles src/orvana/mod/tradeapi/sdk/protogen/account.proto into the serialized file
descriptor that the `ledgerwire` module registers, and writes it beside the schema as
account_descriptor.h. Run it after every change to the schema and commit both files.

It needs protoc, which grpcio-tools ships; install that into a venv of its own (it pins
its own protobuf):

    python3 -m venv /tmp/protoc-venv && /tmp/protoc-venv/bin/pip install grpcio-tools==1.84.0
    /tmp/protoc-venv/bin/python scripts/gen_account_descriptor.py

The descriptor keeps what the generated message modules keep: the file name, package,
messages and fields (name, number, label, type) and the syntax; the JSON names that
protoc derives from the field names are left out.
"""
import os
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "orvana", "mod", "tradeapi", "sdk",
                    "protogen")
SCHEMA = "account.proto"
OUTPUT = "account_descriptor.h"


def serialized_descriptor():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.bin")
        subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I" + HERE, "--descriptor_set_out=" + out,
                        os.path.join(HERE, SCHEMA)], check=True)
        with open(out, "rb") as handle:
            files = descriptor_pb2.FileDescriptorSet.FromString(handle.read()).file
    (proto,) = files
    for message in proto.message_type:
        for field in message.field:
            field.ClearField("json_name")
    return proto.SerializeToString()


def header(data):
    rows = []
    for start in range(0, len(data), 16):
        rows.append("    " + " ".join("0x%02x," % b for b in data[start:start + 16]))
    return ("// Generated from {schema} by scripts/gen_account_descriptor.py; do not edit.\n"
            "// The serialized file descriptor of the schema ({size} bytes).\n"
            "#pragma once\n\n"
            "static const unsigned char kAccountProtoDescriptor[] = {{\n{rows}\n}};\n").format(
                schema=SCHEMA, size=len(data), rows="\n".join(rows))


def main():
    data = serialized_descriptor()
    with open(os.path.join(HERE, OUTPUT), "w") as handle:
        handle.write(header(data))
    print("wrote %s (%d bytes of descriptor)" % (OUTPUT, len(data)))


if __name__ == "__main__":
    main()
