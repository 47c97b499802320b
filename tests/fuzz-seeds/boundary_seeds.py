"""Writes the boundary seeds and dictionaries of the IPC reader's and Flight
data's fuzz targets.

A peer may declare any int64 as a batch's or a field node's length or null
count. Each seed is a small valid stream (one column with a null) whose record
batch length and field-node length are replaced by one boundary value, so that
a mutation starts next to the sizes that overflow; the dictionaries (libFuzzer's
-dict, which scripts/fuzz passes) hold the same numbers as int64 and int32, so
that a mutation can put them anywhere. Run it with an interpreter
that has pyarrow, from anywhere:

    python tests/fuzz-seeds/boundary_seeds.py
"""

import pathlib
import struct
import sys

import pyarrow as pa
import pyarrow.ipc as ipc

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))
import ipc_fixtures  # noqa: E402 (the tests' own writers of the shapes below)

# The values a mutation should reach, as int64.
BOUNDARIES = {
    "0": 0,
    "1": 1,
    "2p31m1": 2**31 - 1,
    "2p31": 2**31,
    "2p32": 2**32,
    "2p62": 2**62,
    **{f"2p63m{k}": 2**63 - k for k in range(1, 9)},
    "m1": -1,
}

# One small column of each kind whose sizes come from its length.
COLUMNS = {
    "int32": pa.array([1, None, 3, 4, 5], pa.int32()),
    "bool": pa.array([True, None, False, True, True]),
    "struct": pa.StructArray.from_arrays([pa.array([1, 2, 3, 4, 5], pa.int32())], ["x"],
                                         mask=pa.array([False, True, False, False, False])),
    "string": pa.array(["a", None, "bc", "", "d"]),
    "list": pa.array([[1], None, [2, 3], [], [4]], pa.list_(pa.int32())),
    "dictionary": pa.array(["a", None, "b", "a", "b"]).dictionary_encode(),
}
LENGTH, NULLS = 5, 1


def messages(column):
    sink = pa.BufferOutputStream()
    table = pa.table({"c": column})
    with ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    out = []
    for m in ipc.MessageReader.open_stream(sink.getvalue()):
        body = m.body.to_pybytes() if m.body is not None else b""
        out.append((m.type, m.metadata.to_pybytes(), body))
    return out


def patch_batch(header, value):
    """The record batch header with its length and its first field node's
    length set to `value` (the null count stays 1)."""
    node = struct.pack("<qq", LENGTH, NULLS)
    at = header.index(node)
    out = bytearray(header)
    struct.pack_into("<q", out, at, value)
    # The batch's own length is the only other int64 of that value.
    length = struct.pack("<q", LENGTH)
    other = [i for i in range(0, len(header) - 7) if header[i:i + 8] == length and i != at]
    for i in other:
        struct.pack_into("<q", out, i, value)
    return bytes(out)


def encapsulate(header, body):
    padded = header + b"\0" * (-len(header) % 8)
    return struct.pack("<Ii", 0xFFFFFFFF, len(padded)) + padded + body


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def flight_data(header, body):
    """A FlightData message: data_header (2) and data_body (1000), each behind
    the fuzz target's word (its length, received in one piece)."""
    encoded = b"\x12" + varint(len(header)) + header
    if body:
        encoded += varint(1000 << 3 | 2) + varint(len(body)) + body
    return struct.pack("<I", 0xFF000000 | len(encoded)) + encoded


def dictionary():
    lines = ["# Written by boundary_seeds.py: the boundary numbers as little-endian int64 and int32."]
    numbers = sorted(set(BOUNDARIES.values()) | {-2**63})
    for n in numbers:
        lines.append('"' + "".join("\\x%02X" % b for b in struct.pack("<q", n)) + '"')
    for n in sorted({0, 1, 2**31 - 1, -2**31, -1}):
        lines.append('"' + "".join("\\x%02X" % b for b in struct.pack("<i", n)) + '"')
    return "\n".join(lines) + "\n"


# Batches that list one region many times: 16 buffer entries over one zstd
# frame of 256 MiB of zeros in a batch of one int32 column, and 1,500 variadic
# buffers of a view column all at offset 1 of its body. The fuzzer's input cap
# (64 KiB) holds the first at full size, the second only with a 36 KB body.
# And compressed buffers longer than their rows need: a table of nested lists
# in batches of 4, whose 8th batch carries its inner offsets whole; zstd
# frames that declare a checksum past 4 int64 rows, read for it (within the
# budget, with a small window), read as far as the rows (a window of 2 GiB, 1
# GiB of zeros past the budget), and cut where the rows' bytes end.
ROWS = bytes(range(32))
SHAPES = {
    "region-listed-16-times": lambda: ipc_fixtures.one_frame_listed(16, 1 << 28),
    "misaligned-views": lambda: ipc_fixtures.views_at_one_offset(1500, 32 << 10),
    "nested-lists-zstd-in-batches-of-4": lambda: ipc_fixtures.split_messages(ipc_fixtures.write_stream(
        ipc_fixtures.nested_lists("list<map<string, int64>>"), compression="zstd", chunk=4)),
    "checksum-past-the-rows": lambda: ipc_fixtures.int64s_in_one_frame(
        "zstd", ipc_fixtures.zstd_frame_of_zeros(64, ROWS, window_log=20), 64),
    "checksum-window-2GiB": lambda: ipc_fixtures.int64s_in_one_frame(
        "zstd", ipc_fixtures.zstd_frame_of_zeros(64, ROWS, window_log=31), 64),
    "checksum-past-the-budget": lambda: ipc_fixtures.int64s_in_one_frame(
        "zstd", ipc_fixtures.zstd_frame_of_zeros(1 << 30, ROWS), 1 << 30),
    "checksum-cut-at-the-rows": lambda: ipc_fixtures.int64s_in_one_frame(
        "zstd", ipc_fixtures.zstd_frame_of_zeros(64, ROWS)[:6 + 3 + 32], 64),
}


def write_shapes(ipc_dir, flight_dir):
    for name, make in SHAPES.items():
        stream = make()
        ipc_out = b"".join(encapsulate(header, body) for header, body in stream) + struct.pack("<Ii", 0xFFFFFFFF, 0)
        (ipc_dir / f"shape-{name}.arrows").write_bytes(ipc_out)
        (flight_dir / f"shape-{name}").write_bytes(b"".join(flight_data(header, body) for header, body in stream))


def main():
    ipc_dir, flight_dir = HERE / "fuzz_arrow_ipc", HERE / "fuzz_flight_data"
    for target in (ipc_dir, flight_dir):
        (HERE / f"{target.name}.dict").write_text(dictionary())
    for kind, column in COLUMNS.items():
        stream = messages(column)
        for name, value in BOUNDARIES.items():
            ipc_out, flight_out = bytearray(), bytearray()
            for message_type, header, body in stream:
                if message_type == "record batch":
                    header = patch_batch(header, value)
                ipc_out += encapsulate(header, body)
                flight_out += flight_data(header, body)
            ipc_out += struct.pack("<Ii", 0xFFFFFFFF, 0)
            (ipc_dir / f"boundary-{kind}-{name}.arrows").write_bytes(bytes(ipc_out))
            (flight_dir / f"boundary-{kind}-{name}").write_bytes(bytes(flight_out))
    write_shapes(ipc_dir, flight_dir)


if __name__ == "__main__":
    main()
