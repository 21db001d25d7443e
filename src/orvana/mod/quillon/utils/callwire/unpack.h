// The platform client: shared pieces of its source files.
//
// module.cpp  the client, its reply layers and the unpicklers of table answers
// unpack.cpp  reading the plain MessagePack values of a reply
#pragma once

#include <Python.h>

namespace callwire {

// The one MessagePack value of the bytes object `data`, as
// msgpack.unpackb(data, raw=False, strict_map_key=False) answers it: a new reference.
// Read here are nil, booleans, integers, floats, text, byte strings, arrays and maps
// with keys that are not containers. Anything else (extension types, malformed or
// truncated data, bytes after the value, text that is not UTF-8, nesting deeper than
// a few hundred levels, a failed allocation) answers null with no error set, and
// the caller leaves the reply to msgpack itself, whose answer or error then stands.
PyObject* unpack_plain(PyObject* data);

}  // namespace callwire
