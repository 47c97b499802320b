"""Corrupt IPC input: every fault is an error of the stream, never a crash or
an out-of-bounds read (these tests also run under ASan and valgrind)."""

import json
import pickle
import re
import struct
import textwrap

import pyarrow as pa
import pytest

import ipc_fixtures as fx
from support import run_python

probe = pytest.importorskip("_oz_ipc_probe")


def messages_of(table, **options):
    return fx.split_messages(fx.write_stream(table, **options))


def only_error(messages):
    """The single item the stream yields: (code, last error text)."""
    items = probe.drain(probe.read_messages(messages))
    assert len(items) == 1, items
    code, text, _ = items[0]
    return code, text


def patched(data, at, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def no_null_strings(n=4):
    return pa.table({"s": pa.array(["ab", "cde", "", "f"][:n])})


def test_truncated_body():
    schema, (header, body) = messages_of(no_null_strings())
    code, text = only_error([schema, (header, body[: len(body) // 2])])
    assert code == 22
    assert text.startswith("Ipc error: expected a body of ")


def test_truncated_contiguous_stream():
    data = fx.write_stream(no_null_strings())
    # Cut inside the record batch's body: the reader reports the shortfall.
    items = probe.drain(probe.read_stream(data[: len(data) - 12]))
    assert len(items) == 1 and items[0][0] == 22
    assert "declares a body of" in items[0][1]


def test_offset_past_the_end_of_the_data():
    # Without nulls the body starts with the offsets: 4 rows, 5 int32 offsets.
    schema, (header, body) = messages_of(no_null_strings())
    assert struct.unpack_from("<5i", body) == (0, 2, 5, 5, 6)
    code, text = only_error([schema, (header, patched(body, 16, "<i", 1 << 20))])
    assert code == 22
    assert text == ("Ipc error: invalid array for field 's' (utf8): the last offset 1048576 is past the end "
                    "of the data (6)")


def test_decreasing_offsets():
    schema, (header, body) = messages_of(no_null_strings())
    code, text = only_error([schema, (header, patched(body, 8, "<i", 1))])
    assert code == 22
    assert "offset 2 (1) is below the one before it (2)" in text


def test_negative_offset():
    schema, (header, body) = messages_of(no_null_strings())
    code, text = only_error([schema, (header, patched(body, 0, "<i", -4))])
    assert "the first offset -4 is negative" in text


def field_node_position(header, length, null_count):
    needle = struct.pack("<qq", length, null_count)
    assert header.count(needle) == 1
    return header.index(needle)


def test_negative_length_in_a_field_node():
    table = pa.table({"v": pa.array(range(77), pa.int64())})
    schema, (header, body) = messages_of(table)
    at = field_node_position(header, 77, 0)
    code, text = only_error([schema, (patched(header, at, "<q", -1), body)])
    assert code == 22
    assert "expected a length >= 0" in text and "found length -1" in text


def test_null_count_above_length():
    table = pa.table({"v": pa.array(range(77), pa.int64())})
    schema, (header, body) = messages_of(table)
    at = field_node_position(header, 77, 0)
    code, text = only_error([schema, (patched(header, at + 8, "<q", 78), body)])
    assert "null count 78" in text


def test_length_beyond_the_buffers():
    table = pa.table({"v": pa.array(range(77), pa.int64())})
    schema, (header, body) = messages_of(table)
    at = field_node_position(header, 77, 0)
    code, text = only_error([schema, (patched(header, at, "<q", 1 << 40), body)])
    assert code == 22
    assert text.startswith("Ipc error: column 'v' has 1099511627776 rows but the record batch has 77") or \
        "bytes but at least" in text


def hostile_columns():
    """One column of each kind whose sizes follow from its length, 40 rows with
    one null: a validity bitmap of 5 bytes."""
    rows, null = 40, 3
    mask = pa.array([i == null for i in range(rows)])
    def some(value):
        return [None if i == null else value for i in range(rows)]
    return {
        "int32": pa.array(some(7), pa.int32()),
        "bool": pa.array(some(True)),
        "struct": pa.StructArray.from_arrays([pa.array(range(rows), pa.int32())], ["x"], mask=mask),
        "string": pa.array(some("ab")),
        "list": pa.array(some([1, 2]), pa.list_(pa.int32())),
        "dictionary": pa.array(some("a")).dictionary_encode(),
    }


@pytest.mark.parametrize("kind", list(hostile_columns()))
@pytest.mark.parametrize("length", [2**63 - 1, 2**63 - 7, 2**63 - 8, 2**62, -1])
def test_lengths_near_the_top_of_int64_are_stream_errors(kind, length):
    # The batch and its column declare the length; the bitmap and the data
    # stay those of 40 rows. The sizes computed from such a length must not
    # overflow into ones the buffers pass.
    *before, (header, body) = messages_of(pa.table({"c": hostile_columns()[kind]}))
    length_at, nodes = fx.record_batch_lengths(header)
    header = patched(patched(header, length_at, "<q", length), nodes[0], "<q", length)
    code, text = only_error([*before, (header, body)])
    assert code == 22
    if length < 0:
        assert text == f"Ipc error: negative record batch length {length}"
    else:
        assert text.startswith("Ipc error: invalid array for field 'c' ("), text


def test_dictionary_index_out_of_range():
    indices = pa.array([0, 1, 1, 0], pa.int8())
    table = pa.table({"d": pa.DictionaryArray.from_arrays(indices, pa.array(["a", "b"]))})
    schema, dictionary, (header, body) = messages_of(table)
    assert body[:4] == b"\x00\x01\x01\x00"
    code, text = only_error([schema, dictionary, (header, patched(body, 2, "<b", 5))])
    assert code == 22
    assert text == ("Ipc error: invalid array for field 'd' (utf8): dictionary index 5 at slot 2 is outside "
                    "the dictionary of 2 values")
    code, text = only_error([schema, dictionary, (header, patched(body, 3, "<b", -1))])
    assert "dictionary index -1 at slot 3" in text


def test_dictionary_index_under_a_null_slot_is_not_checked():
    indices = pa.array([0, None, 1, 0], pa.int8())
    table = pa.table({"d": pa.DictionaryArray.from_arrays(indices, pa.array(["a", "b"]))})
    schema, dictionary, (header, body) = messages_of(table)
    # The indices follow the 8-byte padded validity bitmap.
    out = fx.import_stream(probe.read_messages([schema, dictionary, (header, patched(body, 9, "<b", 100))]))
    assert out.read_all().column(0).to_pylist() == ["a", None, "b", "a"]


def test_view_outside_its_data_buffer():
    long = "a string longer than twelve bytes"
    table = pa.table({"v": pa.array([long, long], pa.string_view())})
    schema, (header, body) = messages_of(table)
    # Views start the body: size, prefix, buffer index, offset.
    assert struct.unpack_from("<i", body, 0)[0] == len(long)
    code, text = only_error([schema, (header, patched(body, 12, "<i", 1 << 30))])
    assert code == 22
    assert "view 0 (offset 1073741824, size 33) lies outside data buffer 0" in text
    code, text = only_error([schema, (header, patched(body, 8, "<i", 3))])
    assert "view 0 refers to data buffer 3 but there are 1" in text


# Consumers compare and hash views by their inline bytes: an out-of-line
# view's prefix must be its data's first 4 bytes, and an inline view's bytes
# past its size zero. pyarrow's full validation refuses both; a slot the
# bitmap calls null holds no value and is not checked, as there.
@pytest.mark.parametrize("kind", [pa.string_view(), pa.binary_view()], ids=str)
@pytest.mark.parametrize("at, value, null, refused", [
    (16 + 4, b"abcX", None, "view 1 has the prefix 0x61626358 but its data starts with 0x61626364"),
    (32 + 4 + 3, b"\x01", None, "view 2 is inline with size 3 but its padding is not all zero"),
    (48 + 15, b"\xff", None, "view 3 is inline with size 0 but its padding is not all zero"),
    (16 + 4, b"abcX", 1, None),
    (48 + 15, b"\xff", 3, None),
], ids=["prefix", "padding", "padding of an empty view", "prefix under a null", "padding under a null"])
def test_a_view_whose_prefix_or_padding_disagrees_is_refused(kind, at, value, null, refused):
    messages = fx.views_changed(kind, at, value, null)
    reference = pa.ipc.open_stream(fx.stream_of(messages)).read_all()
    if refused is None:
        reference.validate(full=True)
        assert fx.import_stream(probe.read_messages(messages)).read_all().equals(reference)
        return
    with pytest.raises(pa.ArrowInvalid):
        reference.validate(full=True)
    name = "utf8_view" if kind == pa.string_view() else "binary_view"
    assert only_error(messages) == (22, f"Ipc error: invalid array for field 'v' ({name}): {refused}")


# A name is UTF-8 (a flatbuffer string is): a consumer that turns one into
# text may fail outside any error it expects (polars panics), so the schema
# is refused, a field's name or a struct child's, in a stream as in the
# schema of a FlightInfo.
@pytest.mark.parametrize("name, shown", [("top", '"t\\xffp"'), ("kid", '"k\\xffd"')])
def test_a_name_that_is_not_utf8_is_refused(name, shown):
    schema, batch = fx.name_not_utf8(name)
    refused = f"expected a field name in UTF-8 but found {shown}"
    with pytest.raises(ValueError) as info:
        probe.read_messages([schema, batch])
    assert str(info.value) == "Ipc error: " + refused
    with pytest.raises(ValueError) as info:
        probe.decode_schema(fx.encapsulate(schema[0]))
    assert str(info.value) == "Ipc error: " + refused


# So is every other string of a schema, and a name or time zone holds no NUL:
# the C interface hands both on NUL-terminated, so "ints\0x" would reach a
# consumer as "ints" and "\0" as "". Refused as a name that is not UTF-8 is.
@pytest.mark.parametrize("old, new, refused", fx.BAD_SCHEMA_STRINGS)
def test_a_schema_string_that_is_not_utf8_or_would_be_cut_is_refused(old, new, refused):
    schema, batch = fx.schema_strings_changed((old, new))
    for read in (lambda: probe.read_messages([schema, batch]), lambda: probe.decode_schema(fx.encapsulate(schema[0]))):
        with pytest.raises(ValueError) as info:
            read()
        assert str(info.value) == "Ipc error: " + refused


# Metadata is length-prefixed in the C interface: a NUL in a key or a value
# reaches pyarrow as it was sent.
def test_a_nul_in_metadata_is_handed_on_as_it_is():
    schema, batch = fx.schema_strings_changed((b"skey", b"s\0ey"), (b"fval", b"\0va\0"))
    got = fx.import_stream(probe.read_messages([schema, batch])).read_all()
    assert got.schema.metadata == {b"s\0ey": b"sval"}
    assert got.schema.field("e").metadata == {b"ARROW:extension:name": b"my.ext", b"fkey": b"\0va\0"}
    assert got.schema.field("ts").type == pa.timestamp("us", "Europe/Paris")
    assert got.to_pylist() == fx.schema_strings().to_pylist()


def shared_dictionary_stream(second_values):
    """The messages of a stream whose two fields share dictionary 0: d over
    [a, b], and e whose values are `second_values` as written."""
    batch = pa.record_batch([
        pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int32()), pa.array(["a", "b"])),
        pa.DictionaryArray.from_arrays(pa.array([1, 1, 0], pa.int8()), second_values),
    ], names=["d", "e"])
    return fx.sharing_one_dictionary(fx.write_stream([batch], schema=batch.schema))


def test_fields_that_share_a_dictionary_of_other_values_are_refused():
    messages = shared_dictionary_stream(pa.array([1, 2]))
    with pytest.raises(KeyError, match="Conflicting dictionary types for id 0"):
        pa.ipc.open_stream(fx.stream_of(messages)).read_all()
    with pytest.raises(ValueError) as info:
        probe.read_messages(messages)
    assert str(info.value) == "Ipc error: fields 'd' and 'e' share dictionary 0 but their values differ in type: utf8 and int64"


def test_each_field_that_shares_a_dictionary_has_its_indices_checked_against_it():
    schema, dictionary, (header, body) = shared_dictionary_stream(pa.array(["a", "b"]))
    # The int8 indices of e follow d's 3 int32 indices (12 bytes, padded to 16).
    assert body[16:19] == b"\x01\x01\x00"
    code, text = only_error([schema, dictionary, (header, patched(body, 17, "<b", 2))])
    assert (code, text) == (22, "Ipc error: invalid array for field 'e' (utf8): dictionary index 2 at slot 1 is "
                                "outside the dictionary of 2 values")


def test_union_type_id_that_names_no_child():
    array = pa.UnionArray.from_sparse(pa.array([0, 1], pa.int8()), [pa.array([1, 2]), pa.array(["a", "b"])])
    schema, (header, body) = messages_of(pa.table({"u": array}))
    code, text = only_error([schema, (header, patched(body, 1, "<b", 7))])
    assert "slot 1 has unknown type id 7" in text


def test_list_offsets_past_the_child():
    table = pa.table({"l": pa.array([[1], [2, 3]], pa.list_(pa.int32()))})
    schema, (header, body) = messages_of(table)
    assert struct.unpack_from("<3i", body) == (0, 1, 3)
    code, text = only_error([schema, (header, patched(body, 8, "<i", 9))])
    assert "the last offset 9 is past the end of the child (3)" in text


def test_bad_flatbuffer_header():
    schema, (header, body) = messages_of(no_null_strings())
    for bad in (b"\x00" * 3, b"\xff" * 64, header[: len(header) // 2], b"\x10\x00\x00\x00" + b"\xff" * 28):
        code, text = only_error([schema, (bad, body)])
        assert code == 22
        assert text.startswith("Ipc error: the message header (") and "no valid flatbuffer Message" in text


def test_bad_schema_message_fails_at_open():
    _, batch = messages_of(no_null_strings())
    with pytest.raises(ValueError, match="no valid flatbuffer Message"):
        probe.read_messages([(b"\x01" * 40, b""), batch])
    with pytest.raises(ValueError, match="expected a Schema message first but found a RecordBatch message"):
        probe.read_messages([batch])


def test_second_schema_message():
    schema, batch = messages_of(no_null_strings())
    items = probe.drain(probe.read_messages([schema, batch, schema, batch]))
    assert items == [
        (0, None, 4),
        (22, "Ipc error: Unexpectedly saw multiple Schema messages in FlightData stream", -1),
        (0, None, 4),
    ]


@pytest.mark.parametrize("codec", ["zstd", "lz4"])
def test_corrupt_compressed_buffer(codec):
    table = pa.table({"v": pa.array([7] * 4096, pa.int64())})
    schema, (header, body) = messages_of(table, compression=codec)
    # The data buffer follows the empty validity buffer: an 8-byte uncompressed
    # length, then the frame. Damage the frame, then the declared length.
    assert struct.unpack_from("<q", body, 0)[0] == 4096 * 8
    code, text = only_error([schema, (header, patched(body, 8, "<q", 0x0123456789ABCDEF))])
    assert code == 22 and f"{codec} decompression failed" in text
    code, text = only_error([schema, (header, patched(body, 0, "<q", 4096 * 8 - 1))])
    assert code == 22 and "bytes after decompression but found" in text or "does not fit" in text or \
        "Destination buffer is too small" in text
    code, text = only_error([schema, (header, patched(body, 0, "<q", -5))])
    assert "negative uncompressed length -5" in text


# Only what the rows can use of a buffer is decompressed, so a declared
# length past it is no reason to refuse: the data the rows use reads (a frame
# that ends short of its declared length after it included). The data of
# strings, which only their offsets bound, stays under the limit of one buffer.
@pytest.mark.parametrize("codec", ["zstd", "lz4"])
@pytest.mark.parametrize("declared", [4096 * 8 + 1, 1 << 60])
def test_a_declared_length_past_what_the_rows_use(codec, declared):
    table = pa.table({"v": pa.array(range(4096), pa.int64())})
    schema, (header, body) = messages_of(table, compression=codec)
    messages = [schema, (header, patched(body, 0, "<q", declared))]
    assert fx.import_stream(probe.read_messages(messages)).read_all().equals(table)

    strings = pa.table({"s": ["ab", "cde"]})
    schema, (header, body) = messages_of(strings, compression=codec)
    data_at, _ = struct.unpack_from("<qq", header, fx.record_batch_buffers(header)[2])
    code, text = only_error([schema, (header, patched(body, data_at, "<q", 1 << 60))])
    assert (code, text) == (12, "Memory error: buffer 2: uncompressed length 1152921504606846976 is above the limit "
                                "of 4294967296")


# A frame that declares a checksum (the lz4 tool's do; pyarrow's do not) is
# read to its end, however few of its bytes the rows use: a byte it says is
# corrupt, in the rows or past them, is refused in the library's words, as
# pyarrow refuses it, never handed on as a value. 4 int64 rows whose data
# buffer holds 8, of bytes no codec shortens, so that each is found in the
# frame as it is.
@pytest.mark.parametrize("codec, says", [("zstd", "Restored data doesn't match checksum"),
                                         ("lz4", "ERROR_contentChecksum_invalid")])
@pytest.mark.parametrize("flipped", [None, 0, 40])
def test_a_frame_that_declares_a_checksum_is_checked_past_the_rows(codec, says, flipped):
    content = bytes((i * 167 + 13) % 251 for i in range(64))
    frame = bytearray(probe.checksummed_frame(codec, content))
    if flipped is not None:
        frame[frame.index(content) + flipped] ^= 0x40
    messages = fx.int64s_in_one_frame(codec, bytes(frame), len(content))
    if flipped is None:
        got = fx.import_stream(probe.read_messages(messages)).read_all()
        assert got.column("v").to_pylist() == list(struct.unpack("<4q", content[:32]))
        return
    with pytest.raises(OSError, match=re.escape(says)):
        pa.ipc.open_stream(fx.stream_of(messages)).read_all()
    assert only_error(messages) == (22, f"Ipc error: buffer 1: {codec} decompression failed: {says}")


# A frame that declares a checksum and ends before it is refused wherever it
# is cut, as pyarrow refuses it: inside the rows' bytes, where they end (an
# lz4 frame's uncompressed block hands its bytes out before the checksum) and
# past them. 4 int64 rows of a frame of 64 bytes stored as they are.
@pytest.mark.parametrize("codec", ["zstd", "lz4"])
def test_a_frame_that_declares_a_checksum_and_ends_before_it_is_refused(codec):
    content = bytes((i * 167 + 13) % 251 for i in range(64))
    frame = probe.checksummed_frame(codec, content)
    for cut in range(len(frame)):
        messages = fx.int64s_in_one_frame(codec, frame[:cut], len(content))
        with pytest.raises((OSError, pa.ArrowInvalid)):
            pa.ipc.open_stream(fx.stream_of(messages)).read_all()
        code, text = only_error(messages)
        assert code == 22 and text.startswith("Ipc error: buffer 1: "), (cut, text)


def test_errors_do_not_end_the_stream():
    schema, (header, body) = messages_of(no_null_strings())
    bad = (header, patched(body, 16, "<i", 1 << 20))
    items = probe.drain(probe.read_messages([schema, (header, body), bad, (header, body)]))
    assert [(code, length) for code, _, length in items] == [(0, 4), (22, -1), (0, 4)]


def test_pyarrow_sees_the_error_text():
    schema, (header, body) = messages_of(no_null_strings())
    reader = fx.import_stream(probe.read_messages([schema, (header, patched(body, 16, "<i", 1 << 20))]))
    with pytest.raises(pa.ArrowInvalid, match="the last offset 1048576 is past the end of the data"):
        reader.read_all()



# --- what the format forbids, though the bytes decode --------------------------

# A map whose keys or entries hold a null, at any depth and also where no row
# reaches it: pyarrow's own reader refuses each, and pyarrow aborts the process
# that imports such an array through the C interface. Ours refuses the batch
# (or the dictionary) with an error that names the map field.
MAP_REFUSALS = [
    ("a null key", "'m' (map)", "keys"),
    ("a null entry", "'m' (map)", "entries"),
    ("a null key no row reaches", "'m' (map)", "keys"),
    ("in a list", "'item' (map)", "keys"),
    ("in a sparse union", "'m' (map)", "keys"),
    ("in a sparse union at a slot of the other child", "'m' (map)", "keys"),
    ("in a dense union", "'m' (map)", "keys"),
    ("in run-end values", "'values' (map)", "keys"),
    ("in a dictionary", "'d' (map)", "keys"),
    ("in a dictionary at a value no index reaches", "'d' (map)", "keys"),
]
PYARROW_MAP_TEXT = {"keys": "Map array keys array should have no nulls",
                    "entries": "Map array child array should have no nulls"}


def map_refusal(shape, field, what):
    context = "dictionary 0: " if "dictionary" in shape else ""
    return f"Ipc error: {context}invalid array for field {field}: expected no null {what} but found 1"


@pytest.mark.parametrize("shape, field, what", MAP_REFUSALS, ids=[row[0] for row in MAP_REFUSALS])
def test_a_map_whose_keys_or_entries_hold_a_null_is_refused_as_pyarrow_refuses_it(shape, field, what):
    messages = fx.map_shapes()[shape]
    with pytest.raises(pa.ArrowInvalid, match=PYARROW_MAP_TEXT[what]):
        pa.ipc.open_stream(fx.stream_of(messages)).read_all()
    items = probe.drain(probe.read_messages(messages))
    assert items[0] == (22, map_refusal(shape, field, what), -1)
    assert all(code != 0 for code, _, _ in items), items


def test_a_map_with_null_values_reads_as_pyarrow_reads_it():
    messages = fx.map_shapes()["null values"]
    ours = fx.import_stream(probe.read_messages(messages)).read_all()
    assert ours.to_pylist() == pa.ipc.open_stream(fx.stream_of(messages)).read_all().to_pylist()
    assert ours.column(0).to_pylist() == [[("a", 1)], [("b", None)]]


# pyarrow aborts (SIGABRT) a process that imports a map with a null key, so the
# import runs in a child: every shape comes to pyarrow as the stream's error.
IMPORT_MAPS = textwrap.dedent("""
    import json, pickle, sys
    import pyarrow as pa
    import _oz_ipc_probe as probe

    class Capsule:
        def __init__(self, capsule):
            self.capsule = capsule
        def __arrow_c_stream__(self, requested_schema=None):
            return self.capsule

    with open(sys.argv[1], "rb") as f:
        shapes = pickle.load(f)
    out = {}
    for name, messages in shapes.items():
        try:
            out[name] = pa.RecordBatchReader.from_stream(Capsule(probe.read_messages(messages))).read_all().to_pylist()
        except pa.ArrowException as e:
            out[name] = f"{type(e).__name__}: {e}"
    print(json.dumps(out))
""")


def test_pyarrow_imports_every_refused_map_as_the_streams_error(tmp_path):
    path = tmp_path / "shapes.pickle"
    path.write_bytes(pickle.dumps(fx.map_shapes()))
    r = run_python(IMPORT_MAPS.replace("sys.argv[1]", repr(str(path))), timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    out = json.loads(r.stdout)
    for shape, field, what in MAP_REFUSALS:
        assert out[shape] == "ArrowInvalid: " + map_refusal(shape, field, what), shape
    assert out["null values"] == [{"m": [["a", 1]]}, {"m": [["b", None]]}]


# A union's own nulls (a validity bitmap, which only metadata V4 gives it) have
# no place in the C interface: read as they stand, each null slot would show
# its child's value. pyarrow's reader refuses a V4 union whose null count is
# not 0, whatever its bitmap holds; one that claims none reads, as does a V5
# union, which has no bitmap to claim nulls with.
UNION_NULLS = [
    ("sparse", 4, 1, b"\x05", True),
    ("dense", 4, 1, b"\x05", True),
    ("sparse", 4, 3, b"\x00", True),
    ("sparse", 4, 1, None, True),  # a null count and an empty bitmap entry
    ("sparse", 4, 1, b"\x07", True),  # a null count that its bitmap belies
    ("sparse", 4, 0, b"\x05", False),  # no nulls counted: the bitmap is not read
    ("dense", 4, 0, None, False),  # as a V4 writer leaves it
    ("sparse", 5, 1, None, False),
    ("dense", 5, 1, None, False),
]


@pytest.mark.parametrize("mode, version, nulls, bitmap, refused", UNION_NULLS)
def test_a_v4_union_with_nulls_of_its_own_is_refused_as_pyarrow_refuses_it(mode, version, nulls, bitmap, refused):
    messages = fx.union_claiming_nulls(mode, version, nulls, bitmap)
    own = pa.ipc.open_stream(fx.stream_of(messages))
    if refused:
        with pytest.raises(pa.ArrowInvalid, match=f"Cannot read {mode}_union array with top-level validity bitmap"):
            own.read_all()
        assert only_error(messages) == (22, f"Ipc error: invalid array for field 'u' ({mode}_union): expected a "
                                            f"null count of 0 but found {nulls} (a V4 union's own nulls have no "
                                            "place in the C data interface)")
    else:
        ours = fx.import_stream(probe.read_messages(messages)).read_all()
        assert ours.to_pylist() == own.read_all().to_pylist() == [{"u": 1}, {"u": "b"}, {"u": 3}]


# --- what one message costs, each read in a child under a memory limit -------

# Reads the pickled messages of argv[1] through the probe with the address
# space held to what the child uses after loading them plus argv[2] bytes, and
# prints the items with how far the peak of its resident set grew meanwhile.
LIMITED_READ = textwrap.dedent("""
    import json, pickle, resource, sys
    import _oz_ipc_probe as probe
    with open(sys.argv[1], "rb") as f:
        messages = pickle.load(f)
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + int(sys.argv[2]), resource.RLIM_INFINITY))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    items = probe.drain(probe.read_messages(messages))
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"items": items, "grown_mib": grown / 1024}))
""")


def read_limited(tmp_path, messages, headroom=1 << 30):
    path = tmp_path / "messages.pickle"
    path.write_bytes(pickle.dumps(messages))
    code = LIMITED_READ.replace("sys.argv[1]", repr(str(path))).replace("sys.argv[2]", str(headroom))
    r = run_python(code, extra_env={"MALLOC_ARENA_MAX": "2"}, timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    return [tuple(item) for item in out["items"]], out["grown_mib"]


# A ZSTD batch of one int32 column of 5 rows whose buffer table lists one
# frame of zeros many times: the two entries the column uses share it, which
# is decompressed once and only as far as the column can use it (20 bytes),
# and the others are never decompressed.
@pytest.mark.parametrize("entries, declared", [(16, 1 << 28), (8, 1 << 30)], ids=["16x256MiB", "8x1GiB"])
def test_one_compressed_region_listed_many_times(tmp_path, entries, declared):
    items, grown = read_limited(tmp_path, fx.one_frame_listed(entries, declared))
    assert items == [(0, None, 5)]
    assert grown < 64, grown


# A ZSTD batch of one row of 2,000 int32 columns, each data buffer its own
# frame of 1 MiB of zeros (a few dozen bytes): of each only the 4 bytes its
# row needs are kept, and the blocks decoded past them go to one place that
# every buffer reuses, so the read grows by far less than a block a buffer.
def test_many_frames_each_declaring_far_more_than_their_rows_need(tmp_path):
    messages = fx.frames_declaring_more(2000, 1 << 20)
    assert len(messages[1][1]) < 200 << 10
    items, grown = read_limited(tmp_path, messages)
    assert items == [(0, None, 1)]
    assert grown < 64, grown

# 4 int64 rows whose data buffer is a frame of zeros that declares a
# checksum: read past the rows for it where the message's budget goes (4
# bytes a byte of the body, here padded to 16 MiB), into a small buffer, so
# that the read grows by the frame's window (2 MiB for zstd), never its
# length; a frame of 256 MiB in a body of less than 2 MiB is past that
# budget, read as far as its rows need.
@pytest.mark.parametrize("codec", ["zstd", "lz4"])
@pytest.mark.parametrize("declared, padding", [(256 << 20, 0), (48 << 20, 16 << 20)], ids=["past", "within"])
def test_a_checksummed_frame_far_longer_than_its_rows_costs_its_window(tmp_path, codec, declared, padding):
    frame = probe.checksummed_frame(codec, bytes(declared))
    assert len(frame) < 2 << 20
    messages = fx.int64s_in_one_frame(codec, frame, declared, padding)
    items, grown = read_limited(tmp_path, messages)
    assert items == [(0, None, 4)]
    assert grown < 64, grown


# One row's frame of 1 TiB of zeros (32 MiB of blocks) that declares a
# checksum and a window of 128 MiB costs what the row yields: read to its end,
# it took minutes of CPU and a window on each thread.
def test_a_checksummed_frame_of_a_terabyte_costs_what_its_rows_yield(tmp_path):
    declared = 1 << 40
    messages = fx.int64s_in_one_frame("zstd", fx.zstd_frame_of_zeros(declared), declared)
    items, grown = read_limited(tmp_path, messages)
    assert items == [(0, None, 4)]
    assert grown < 64, grown


# A frame that declares a checksum is read past its rows for it only where
# the decoder holds at most 8 MiB for its window; with a larger window (128
# MiB, 2 GiB) it is read as far as its rows need, which takes no window, so
# that 64 MiB of room is enough and nothing is refused for its window. A
# wrong checksum shows where the frame is checked.
@pytest.mark.parametrize("window_log, checked", [(23, True), (27, False), (31, False)])
@pytest.mark.parametrize("damaged", [False, True], ids=["right", "wrong checksum"])
def test_a_checksummed_frame_of_a_large_window_reads_in_little_room(tmp_path, window_log, checked, damaged):
    content = bytes((i * 167 + 13) % 251 for i in range(64))
    frame = bytearray(fx.zstd_with_window(probe.checksummed_frame("zstd", content), window_log))
    if damaged:
        frame[-1] ^= 0x01
    items, _ = read_limited(tmp_path, fx.int64s_in_one_frame("zstd", bytes(frame), len(content)), 64 << 20)
    if damaged and checked:
        says = "Ipc error: buffer 1: zstd decompression failed: Restored data doesn't match checksum"
        assert items == [(22, says, -1)]
    else:
        assert items == [(0, None, 4)]

# A utf8_view batch of length 0 whose 1,500 variadic buffers all start at
# offset 1 of one 1 MiB body: each is misaligned, and all of them share one
# aligned copy of the body.
def test_misaligned_entries_share_one_copy(tmp_path):
    items, grown = read_limited(tmp_path, fx.views_at_one_offset(1500))
    assert items == [(0, None, 0)]
    assert grown < 64, grown


# Held to what it uses plus 512 MiB, the child reads a schema whose offsets
# reach one 1 MiB string 1,500 times (a 1 MiB message that would copy 1.5 GiB):
# the schema's decoding and a stream opened on it refuse it as an invalid
# schema, and the child's peak grows by a few times the message at most.
LIMITED_SCHEMA = r'''
import os, resource, sys
import _oz_ipc_probe as probe
with open(os.environ["OZ_MESSAGE"], "rb") as f:
    message = f.read()
encapsulated = b"\xff\xff\xff\xff" + len(message).to_bytes(4, "little") + message
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (512 << 20), resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for name, read in (("schema", lambda: probe.decode_schema(encapsulated)),
                   ("stream", lambda: probe.read_messages([(message, b"")]))):
    try:
        read()
        print(name, "read")
    except ValueError as e:
        print(name, e)
print("peak growth", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) << 10)
'''


@pytest.mark.parametrize("shape", fx.SHARED_SCHEMA_SHAPES)
def test_a_string_shared_by_many_fields_or_entries_is_an_invalid_schema(shape, tmp_path):
    message = fx.shared_string_schema(shape, 1500, 1 << 20)
    assert len(message) < (1 << 20) + 8192
    (tmp_path / "message").write_bytes(message)
    r = run_python(LIMITED_SCHEMA, extra_env={"OZ_MESSAGE": str(tmp_path / "message")}, timeout=120)
    assert r.returncode == 0, r.stderr
    refused = (f"Ipc error: invalid schema: its names, metadata and fields come to more than the {len(message)} "
               "bytes of its message (one string or table is listed many times)")
    lines = r.stdout.splitlines()
    assert lines[:2] == ["schema " + refused, "stream " + refused], r.stdout
    assert int(lines[2].split()[-1]) < 16 * len(message), r.stdout
