"""Writes the dictionary-delta seeds of the IPC reader's and Flight data's fuzz
targets: dictionaries that grow by many deltas, so that mutations start from
streams whose deltas are written past the values before them.

  deltas-<kind>: a dictionary of <kind> values grown by deltas of lengths that
      end anywhere in a byte of the bitmaps, without nulls at first and with
      them later, replaced and grown again, each followed by a batch;
  deltas-many-after-large: 120 deltas of one value after 4,000 values;
  deltas-shared: a column, a struct's child and a list's items that share one
      dictionary, grown by a delta and replaced, each followed by a batch.

Run it with an interpreter that has pyarrow, from anywhere:

    python tests/fuzz-seeds/delta_seeds.py
"""

import pathlib
import struct

import pyarrow as pa
import pyarrow.ipc as ipc

from boundary_seeds import encapsulate, flight_data
import ipc_fixtures  # (on the path boundary_seeds gives) the tests' own writer of the shared dictionary

HERE = pathlib.Path(__file__).resolve().parent

KINDS = {
    "int32": (pa.int32(), lambda i: i * 7 - 40),
    "bool": (pa.bool_(), lambda i: i % 2 == 1),
    "utf8": (pa.string(), lambda i: "v" * (i % 4) + str(i)),
    "large_binary": (pa.large_binary(), lambda i: b"\xff" * (i % 5)),
}
STEPS = [(False, 3, False), (True, 1, False), (True, 7, False), (True, 9, True), (True, 16, False),
         (True, 5, True), (False, 2, True), (True, 6, False), (True, 1, True)]


def batch(values, indices=None):
    indices = pa.array(list(range(len(values)))[::-1] if indices is None else indices, pa.int16())
    return pa.record_batch([pa.DictionaryArray.from_arrays(indices, values)], names=["d"])


def messages(batches):
    sink = pa.BufferOutputStream()
    options = ipc.IpcWriteOptions(emit_dictionary_deltas=True)
    with ipc.new_stream(sink, batches[0].schema, options=options) as writer:
        for b in batches:
            writer.write_batch(b)
    out = []
    for m in ipc.MessageReader.open_stream(sink.getvalue()):
        out.append((m.metadata.to_pybytes(), m.body.to_pybytes() if m.body is not None else b""))
    return out


def growing(value_type, make):
    batches, values, number = [], [], 0
    for delta, count, nulls in STEPS:
        if not delta:
            values = []
        for _ in range(count):
            values.append(None if nulls and number % 3 == 0 else make(number))
            number += 1
        batches.append(batch(pa.array(values, value_type)))
    return messages(batches)


def many_after_large():
    large = messages([batch(pa.array([None] + list(range(4000)), pa.int32()), [4000, 0])])
    small = messages([batch(pa.array([None, 1], pa.int32())), batch(pa.array([None, 1, 2], pa.int32()))])
    # schema, dictionary, batch; then the delta of one value and its batch
    return large + small[3:5] * 120


def write(name, stream):
    ipc_out = b"".join(encapsulate(h, b) for h, b in stream) + struct.pack("<Ii", -1 & 0xFFFFFFFF, 0)
    flight_out = b"".join(flight_data(h, b) for h, b in stream)
    assert len(ipc_out) <= 65536 and len(flight_out) <= 65536, name  # the targets' input cap
    (HERE / "fuzz_arrow_ipc" / f"{name}.arrows").write_bytes(ipc_out)
    (HERE / "fuzz_flight_data" / name).write_bytes(flight_out)


def main():
    for kind, (value_type, make) in KINDS.items():
        write(f"deltas-{kind}", growing(value_type, make))
    write("deltas-many-after-large", many_after_large())
    shared = ipc_fixtures.shared_dictionary_batches()
    write("deltas-shared", ipc_fixtures.sharing_one_dictionary(
        ipc_fixtures.write_stream(shared, schema=shared[0].schema, deltas=True)))


if __name__ == "__main__":
    main()
