"""The IPC reader against pyarrow: pyarrow writes, our reader decodes and
exports through the C stream interface, pyarrow reads the export back."""

import ctypes
import datetime
import decimal
import os
import subprocess
import sys

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import ipc_fixtures as fx
from support import run_python

probe = pytest.importorskip("_oz_ipc_probe")

FAMILIES = fx.type_families()
COMPRESSIONS = [None, "zstd", "lz4"]
VERSIONS = {"v5": ipc.MetadataVersion.V5, "v4": ipc.MetadataVersion.V4}


def read_ours(data, mode):
    if mode == "stream":
        capsule = probe.read_stream(data)
    else:
        capsule = probe.read_messages(fx.split_messages(data))
    return fx.import_stream(capsule)


@pytest.mark.parametrize("compression", COMPRESSIONS, ids=lambda c: c or "raw")
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_round_trip_of_every_type_family(family, compression):
    table = FAMILIES[family]
    cases = {
        "whole in two batches": table,
        "slice": table.slice(1, 3),
        "empty": table.slice(0, 0),
    }
    for name, case in cases.items():
        data = fx.write_stream(case, compression=compression, chunk=3)
        for mode in ("stream", "messages"):
            ours = read_ours(data, mode).read_all()
            assert ours.schema.equals(table.schema, check_metadata=True), (family, name, mode)
            assert ours.equals(case), (family, name, mode)


@pytest.mark.parametrize("compression", COMPRESSIONS, ids=lambda c: c or "raw")
@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_metadata_version_v4_streams(family, compression):
    table = FAMILIES[family]
    data = fx.write_stream(table, compression=compression, version=ipc.MetadataVersion.V4, chunk=2)
    assert ours_read_all(data).equals(table)


def ours_read_all(data):
    return read_ours(data, "messages").read_all()


def test_batches_come_out_one_by_one_with_their_lengths():
    table = FAMILIES["integers"]
    data = fx.write_stream(table, chunk=2)
    lengths = [batch.num_rows for batch in read_ours(data, "messages")]
    assert lengths == [2, 2, 1]
    assert probe.drain(probe.read_stream(data)) == [(0, None, 2), (0, None, 2), (0, None, 1)]


def test_schema_only_stream_has_the_schema_and_no_batches():
    schema = FAMILIES["structs_maps"].schema
    data = fx.write_stream([], schema=schema)
    reader = read_ours(data, "messages")
    assert reader.schema.equals(schema)
    assert reader.read_all().num_rows == 0


def test_empty_headers_carry_no_message_and_are_skipped():
    data = fx.write_stream(FAMILIES["binary"], chunk=2)
    messages = fx.split_messages(data)
    padded = [(b"", b"app metadata only")] + [m for pair in zip(messages, [(b"", b"")] * len(messages)) for m in pair]
    assert fx.import_stream(probe.read_messages(padded)).read_all().equals(FAMILIES["binary"])


def test_zero_copy_buffers_point_into_the_received_body():
    table = pa.table({"v": pa.array(range(1000), pa.int64())})
    messages = fx.split_messages(fx.write_stream(table))
    body = messages[1][1]
    batch = next(iter(fx.import_stream(probe.read_messages(messages))))
    data_buffer = batch.column(0).buffers()[1]
    assert data_buffer.to_pybytes() == body[:8000]
    start = ctypes.cast(ctypes.c_char_p(body), ctypes.c_void_p).value
    assert start <= data_buffer.address < start + len(body)


def dictionary_batches():
    """Three batches over one dictionary: [a, b], then [a, b, c] (a delta when
    deltas are on), then [x, y] (always a replacement)."""
    def batch(indices, values):
        return pa.record_batch([pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), pa.array(values))],
                               names=["d"])
    return [
        batch([0, 1, None, 0], ["a", "b"]),
        batch([2, 0, 1], ["a", "b", "c"]),
        batch([1, 0, None], ["x", "y"]),
    ]


@pytest.mark.parametrize("deltas", [True, False], ids=["deltas", "replacements"])
@pytest.mark.parametrize("compression", COMPRESSIONS, ids=lambda c: c or "raw")
def test_dictionary_state_is_exported_batch_by_batch(deltas, compression):
    batches = dictionary_batches()
    data = fx.write_stream(batches, schema=batches[0].schema, compression=compression, deltas=deltas)
    assert fx.message_kinds(data).count("dictionary") == 3
    if deltas:
        # The second dictionary message carries only the new value "c".
        replaced = fx.write_stream(batches, schema=batches[0].schema, compression=compression)
        assert len(fx.split_messages(data)[3][1]) < len(fx.split_messages(replaced)[3][1])
    reference = list(ipc.open_stream(data))
    for mode in ("stream", "messages"):
        ours = list(read_ours(data, mode))
        assert len(ours) == 3
        for got, ref, original in zip(ours, reference, batches):
            assert got.equals(ref) and got.equals(original)
            assert got.column(0).dictionary.equals(ref.column(0).dictionary)
    assert [b.column(0).dictionary.to_pylist() for b in ours] == [["a", "b"], ["a", "b", "c"], ["x", "y"]]


def test_dictionaries_are_scoped_to_one_stream():
    batches = dictionary_batches()
    data = fx.write_stream(batches[:1], schema=batches[0].schema)
    messages = fx.split_messages(data)
    schema_only = [messages[0], messages[2]]  # record batch without its dictionary
    assert list(fx.import_stream(probe.read_messages(messages))) == [batches[0]]
    [(code, text, _)] = probe.drain(probe.read_messages(schema_only))
    assert code == 22
    assert text == "Ipc error: field 'd': no dictionary with id 0 was received before this batch"


def test_delta_of_a_numeric_dictionary():
    def batch(values):
        return pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([len(values) - 1, 0], pa.int8()),
                                                               pa.array(values, pa.float64()))], names=["f"])
    batches = [batch([1.0]), batch([1.0, None]), batch([1.0, None, 3.5])]
    data = fx.write_stream(batches, schema=batches[0].schema, deltas=True)
    ours = list(read_ours(data, "messages"))
    assert [b.column(0).dictionary.to_pylist() for b in ours] == [[1.0], [1.0, None], [1.0, None, 3.5]]
    assert all(got.equals(want) for got, want in zip(ours, batches))


# pyarrow writes the inner offsets of a batch whose rows hold no inner value
# (a one-row slice of a null row, or a batch of 4 null or empty rows) whole,
# though every inner length is 0: compressed, such buffers declare more than
# their rows need, which the format allows. Each stream reads as pyarrow reads
# the same bytes.
@pytest.mark.parametrize("compression", COMPRESSIONS, ids=lambda c: c or "raw")
@pytest.mark.parametrize("kind", sorted(fx.NESTED_LIST_TYPES))
def test_nested_lists_whose_buffers_are_longer_than_their_rows_need(kind, compression):
    table = fx.nested_lists(kind)
    cases = {"in batches of 4": fx.write_stream(table, compression=compression, chunk=4)}
    for row in (28, 29):
        cases[f"row {row} alone"] = fx.write_stream(table.slice(row, 1), compression=compression)
    for name, data in cases.items():
        reference = ipc.open_stream(data).read_all()
        for mode in ("stream", "messages"):
            ours = read_ours(data, mode).read_all()
            ours.validate(full=True)
            assert ours.equals(reference), (name, mode)
            assert ours.to_pylist() == reference.to_pylist(), (name, mode)
    assert read_ours(cases["in batches of 4"], "messages").read_all().equals(table)


# Fields that name one dictionary id share that dictionary, its deltas and
# replacements: as pyarrow reads them, each field's indices against it, and
# every column of a batch exported with the same dictionary buffers.
@pytest.mark.parametrize("deltas", [True, False], ids=["deltas", "replacements"])
@pytest.mark.parametrize("compression", COMPRESSIONS, ids=lambda c: c or "raw")
def test_fields_that_share_one_dictionary(deltas, compression):
    batches = fx.shared_dictionary_batches()
    written = fx.write_stream(batches, schema=batches[0].schema, compression=compression, deltas=deltas)
    messages = fx.sharing_one_dictionary(written)
    assert fx.message_kinds(fx.stream_of(messages)).count("dictionary") == 3
    data = fx.stream_of(messages)
    reference = list(ipc.open_stream(data))
    for mode in ("stream", "messages"):
        ours = list(read_ours(data, mode))
        assert len(ours) == 3
        for got, ref, original in zip(ours, reference, batches):
            got.validate(full=True)
            assert got.equals(ref) and got.equals(original), mode
            dictionaries = [got.column(0).dictionary, got.column(1).field(0).dictionary,
                            got.column(2).values.dictionary]
            assert all(d.equals(ref.column(0).dictionary) for d in dictionaries)
            assert len({d.buffers()[2].address for d in dictionaries}) == 1, "one dictionary, owned once"
    assert [b.column(0).dictionary.to_pylist() for b in ours] == [["a", "b"], ["a", "b", "c"], ["x", "y"]]


def growing_dictionaries(value_type, make):
    """Batches over one dictionary that grows by deltas of many lengths (some
    ending inside a byte of the bitmaps), without nulls at first and with
    them later, is replaced, and grows again; value i of the dictionary is
    make(i), or None where nulls are on and i % 3 == 0."""
    steps = [(False, 3, False), (True, 1, False), (True, 7, False), (True, 9, True), (True, 16, False),
             (True, 5, True), (True, 64, True), (True, 3, False), (False, 2, True), (True, 6, False),
             (True, 1, True), (True, 13, False)]
    batches, values, number = [], [], 0
    for delta, count, nulls in steps:
        if not delta:
            values = []
        for _ in range(count):
            values.append(None if nulls and number % 3 == 0 else make(number))
            number += 1
        indices = pa.array(list(range(len(values)))[::-1], pa.int16())
        batches.append(pa.record_batch([pa.DictionaryArray.from_arrays(indices, pa.array(values, value_type))],
                                       names=["d"]))
    return batches, sum(delta for delta, _, _ in steps)


DELTA_VALUES = {
    "int32": (pa.int32(), lambda i: i * 7 - 40),
    "uint8": (pa.uint8(), lambda i: i % 256),
    "float64": (pa.float64(), lambda i: i / 4),
    "bool": (pa.bool_(), lambda i: i % 2 == 1),
    "decimal128": (pa.decimal128(12, 2), lambda i: decimal.Decimal(i) / 100),
    "timestamp": (pa.timestamp("us", "UTC"), lambda i: datetime.datetime(2024, 1, 1) + datetime.timedelta(i)),
    "fixed_size_binary": (pa.binary(3), lambda i: bytes([i % 256, 7, i // 256])),
    "utf8": (pa.string(), lambda i: "v" * (i % 4) + str(i)),
    "large_utf8": (pa.large_string(), lambda i: str(i) * (i % 3)),
    "binary": (pa.binary(), lambda i: bytes(range(i % 9))),
    "large_binary": (pa.large_binary(), lambda i: b"\xff" * (i % 5)),
}


@pytest.mark.parametrize("compression", [None, "zstd"], ids=lambda c: c or "raw")
@pytest.mark.parametrize("kind", sorted(DELTA_VALUES))
def test_every_batch_keeps_its_dictionary_while_deltas_grow_it(kind, compression):
    batches, deltas = growing_dictionaries(*DELTA_VALUES[kind])
    data = fx.write_stream(batches, schema=batches[0].schema, compression=compression, deltas=True)
    reference = ipc.open_stream(data)
    reference.read_all()
    assert reference.stats.num_dictionary_deltas == deltas
    for mode in ("stream", "messages"):
        # All batches are kept until the last has been read.
        ours = list(read_ours(data, mode))
        assert len(ours) == len(batches)
        for i, (got, original) in enumerate(zip(ours, batches)):
            got.validate(full=True)
            assert got.column(0).dictionary.equals(original.column(0).dictionary), (mode, i)
            assert got.equals(original), (mode, i)


# A dictionary of `size` values (one of them null) and then `deltas` deltas of
# one value each, every delta followed by a batch that uses it, read in a child
# interpreter; it prints the seconds the read took.
TIMED_DELTAS = r"""
import sys, time
import pyarrow as pa
import ipc_fixtures as fx
import _oz_ipc_probe as probe

kind, size, deltas = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
value_type = {"utf8": pa.string(), "int64": pa.int64()}[kind]

def batch(values, indices):
    return pa.record_batch([pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), values)], names=["d"])

large = pa.concat_arrays([pa.array([None], value_type), pa.array(range(size)).cast(value_type)])
big = fx.split_messages(fx.write_stream([batch(large, [0, size])], deltas=True,
                                        schema=batch(large, [0]).schema))
small = fx.split_messages(fx.write_stream(
    [batch(pa.array([None, 1]).cast(value_type), [1]), batch(pa.array([None, 1, 2]).cast(value_type), [2, 0])],
    deltas=True, schema=batch(large, [0]).schema))
# schema, dictionary, batch; then the delta of one value and its batch
assert len(big) == 3 and len(small) == 5
messages = big + small[3:5] * deltas
start = time.monotonic()
results = probe.drain(probe.read_messages(messages))
elapsed = time.monotonic() - start
assert [r[0] for r in results] == [0] * (deltas + 1), results[:3]
print(elapsed)
"""


@pytest.mark.parametrize("kind", ["utf8", "int64"])
def test_many_small_deltas_after_a_large_dictionary_cost_what_they_send(kind):
    # Each delta costs its own values: 4,000 of them after 3,000,000 values
    # take well under two seconds (when each one copied the whole dictionary
    # they took over twenty).
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.path.dirname(probe.__file__)]))
    r = subprocess.run([sys.executable, "-c", TIMED_DELTAS, kind, "3000000", "4000"], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    assert float(r.stdout) < 10


def test_stream_releases_without_being_read():
    # The stream keeps its inputs without a copy: dropped unread, as our
    # capsule or as pyarrow's reader of it, it gives every one of them back.
    data = fx.write_stream(FAMILIES["lists"], compression="zstd")
    messages = fx.split_messages(data)
    parts = [part for message in messages for part in message if part]
    inputs = parts + [data]

    def references():
        return [sys.getrefcount(o) for o in inputs]

    unread = references()
    capsule = probe.read_messages(messages)
    held = references()
    assert all(now > before for now, before in zip(held[:-1], unread)), "every header and body held"
    del capsule
    assert references() == unread
    reader = read_ours(data, "stream")
    assert references()[-1] > unread[-1], "the stream's bytes held"
    del reader
    assert references() == unread


def test_schema_decoding_round_trips_through_the_c_interface():
    for family, table in FAMILIES.items():
        capsule = probe.decode_schema(table.schema.serialize().to_pybytes())
        assert pa.Schema._import_from_c_capsule(capsule).equals(table.schema, check_metadata=True), family


def test_schema_without_continuation_marker_is_accepted():
    encapsulated = FAMILIES["integers"].schema.serialize().to_pybytes()
    assert encapsulated[:4] == b"\xff\xff\xff\xff"
    legacy = encapsulated[4:]
    assert pa.Schema._import_from_c_capsule(probe.decode_schema(legacy)).equals(FAMILIES["integers"].schema)


def encapsulate(header, length=None):
    length = len(header) if length is None else length
    return b"\xff\xff\xff\xff" + length.to_bytes(4, "little", signed=True) + header


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", "The buffer length is less than 4 and missing the continuation marker or length of buffer"),
        (b"\x01\x02\x03", "The buffer length is less than 4 and missing the continuation marker or length of buffer"),
        (b"\xff\xff\xff\xff", "The buffer length is less than 8 and missing the length of buffer"),
        (b"\xff\xff\xff\xff\x10\x00\x00", "The buffer length is less than 8 and missing the length of buffer"),
        (encapsulate(b"", -8), "The encapsulated message's reported length is negative (-8)"),
        ((-1 - 2**20).to_bytes(4, "little", signed=True) + b"\x00" * 8,
         "The encapsulated message's reported length is negative (-1048577)"),
        (encapsulate(b"\x00" * 10, 100),
         "The buffer length (10) is less than the encapsulated message's reported length (100)"),
    ],
)
def test_schema_error_texts(data, text):
    with pytest.raises(ValueError) as info:
        probe.decode_schema(data)
    assert str(info.value) == "Parser error: " + text


def test_schema_bytes_that_are_no_flatbuffer_message():
    with pytest.raises(ValueError) as info:
        probe.decode_schema(encapsulate(b"\xff" * 16))
    assert str(info.value).startswith("Parser error: Unable to get root as message: ")


def test_schema_message_of_another_kind():
    data = fx.write_stream(FAMILIES["integers"])
    header = fx.split_messages(data)[1][0]  # a RecordBatch message
    with pytest.raises(ValueError) as info:
        probe.decode_schema(encapsulate(header))
    assert str(info.value) == "Parser error: Unable to convert flight info to a schema"


# A 256 MiB int64 column with nulls, in one batch, raw and ZSTD, reads back
# exactly: the bounds on what a batch's buffers may declare and on the copies
# made for alignment refuse nothing a writer sends. In a child: it takes about
# 1 GiB at its peak.
def test_a_256_mib_column_reads_back_exactly():
    r = run_python(f"""
import sys
sys.path.insert(0, {str(fx.__file__.rpartition("/")[0])!r})
import numpy as np
import pyarrow as pa
import ipc_fixtures as fx
import _oz_ipc_probe as probe
values = np.arange(1 << 25, dtype=np.int64) * 7919 % 1000003
table = pa.table({{"v": pa.array(values, mask=values % 97 == 0)}})
assert table["v"].nbytes >= 256 << 20
for compression in (None, "zstd"):
    messages = fx.split_messages(fx.write_stream(table, compression=compression))
    assert len(messages) == 2
    got = fx.import_stream(probe.read_messages(messages)).read_all()
    assert got.equals(table), compression
    del messages, got
print("ok")
""", timeout=300)
    assert (r.returncode, r.stdout) == (0, "ok\n"), r.stderr
