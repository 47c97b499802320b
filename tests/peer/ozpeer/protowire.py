"""The protobuf wire format, as far as hand-built messages need it.

This module imports neither grpcio nor pyarrow.flight: it is safe in a process
that loads the client module.
"""


def varint(n):
    """A base-128 varint; a negative number as its 64-bit two's complement."""
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b, n = n & 0x7F, n >> 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def bytes_field(number, data):
    """A length-delimited field."""
    return varint(number << 3 | 2) + varint(len(data)) + data


def int_field(number, n):
    """A varint field."""
    return varint(number << 3) + varint(n)


def fields(data):
    """The fields of a message: {number: [values]}, a varint as an int, the
    other wire types as their bytes."""
    out, at = {}, 0

    def read_varint():
        nonlocal at
        n = shift = 0
        while True:
            b = data[at]
            at += 1
            n |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return n

    while at < len(data):
        tag = read_varint()
        kind = tag & 7
        if kind == 0:
            value = read_varint()
        elif kind == 2:
            size = read_varint()
            value, at = data[at:at + size], at + size
        elif kind == 1:
            value, at = data[at:at + 8], at + 8
        elif kind == 5:
            value, at = data[at:at + 4], at + 4
        else:
            raise ValueError(f"wire type {kind}")
        out.setdefault(tag >> 3, []).append(value)
    return out
