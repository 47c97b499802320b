"""IPC fixtures for the Arrow reader tests, written by pyarrow at test time.

Each type family is one small table with nulls; streams are written whole,
sliced and empty, raw or compressed, in either metadata version. Streams are
handed to the probe either as one contiguous byte string or split into
(header, body) pairs the way FlightData carries them.
"""

import datetime
import decimal
import struct

import pyarrow as pa
import pyarrow.ipc as ipc


def _table(**columns):
    return pa.table(columns)


def type_families():
    """name -> table: one table per family of the format's types."""
    ts = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)
    long_a = "a string longer than twelve bytes"
    long_b = "another one, also well past the inline limit"
    struct_type = pa.struct([("x", pa.int32()), ("y", pa.string())])
    sparse = pa.UnionArray.from_sparse(
        pa.array([5, 9, 5, 9, 9], pa.int8()),
        [pa.array([1, None, 3, 4, 5], pa.int64()), pa.array(["a", "b", None, "d", "e"])],
        ["i", "s"],
        [5, 9],
    )
    dense = pa.UnionArray.from_dense(
        pa.array([0, 1, 1, 0, 1], pa.int8()),
        pa.array([0, 0, 1, 1, 2], pa.int32()),
        [pa.array([1.5, None], pa.float64()), pa.array([True, False, None])],
        ["f", "b"],
    )
    ree = pa.RunEndEncodedArray.from_arrays(
        pa.array([2, 3, 5], pa.int32()), pa.array(["p", None, "q"])
    )
    ree64 = pa.RunEndEncodedArray.from_arrays(pa.array([1, 5], pa.int64()), pa.array([7, 8], pa.int16()))
    return {
        "null_bool": _table(
            n=pa.nulls(5),
            b=pa.array([True, None, False, True, None]),
        ),
        "integers": _table(
            **{
                name: pa.array([1, None, 3, 2 ** (bits - 2), 0], getattr(pa, name)())
                for name, bits in [
                    ("int8", 8), ("int16", 16), ("int32", 32), ("int64", 64),
                    ("uint8", 8), ("uint16", 16), ("uint32", 32), ("uint64", 64),
                ]
            }
        ),
        "floats": _table(
            f16=pa.array([1.5, None, -2.0, 0.0, 65504.0], pa.float16()),
            f32=pa.array([1.5, None, -2.25, 3.0e30, 0.0], pa.float32()),
            f64=pa.array([1.5, None, float("inf"), -1e300, 0.0], pa.float64()),
        ),
        "decimals": _table(
            d32=pa.array([decimal.Decimal("1.25"), None, decimal.Decimal("-3.50"), None, 0], pa.decimal32(7, 2)),
            d64=pa.array([decimal.Decimal("1.250"), None, decimal.Decimal("-3.5"), 0, 1], pa.decimal64(15, 3)),
            d128=pa.array([decimal.Decimal("12345678901234567.891"), None, 0, 1, -1], pa.decimal128(20, 3)),
            d256=pa.array([decimal.Decimal("1" * 40), None, 0, 1, -1], pa.decimal256(40, 0)),
        ),
        "temporal": _table(
            d32=pa.array([datetime.date(2024, 1, 2), None, datetime.date(1969, 12, 31), None, datetime.date(2000, 2, 29)], pa.date32()),
            d64=pa.array([datetime.date(2024, 1, 2), None, datetime.date(1970, 1, 1), None, None], pa.date64()),
            t32s=pa.array([1, None, 86399, 0, 5], pa.time32("s")),
            t32ms=pa.array([1, None, 86399999, 0, 5], pa.time32("ms")),
            t64us=pa.array([1, None, 86399999999, 0, 5], pa.time64("us")),
            t64ns=pa.array([1, None, 86399999999999, 0, 5], pa.time64("ns")),
            ts_s=pa.array([ts, None, ts, None, ts], pa.timestamp("s")),
            ts_ms=pa.array([ts, None, ts, None, ts], pa.timestamp("ms", tz="UTC")),
            ts_us=pa.array([ts, None, ts, None, ts], pa.timestamp("us", tz="Europe/Paris")),
            ts_ns=pa.array([ts, None, ts, None, ts], pa.timestamp("ns", tz="+05:30")),
            dur_s=pa.array([1, None, -5, 0, 7], pa.duration("s")),
            dur_ms=pa.array([1, None, -5, 0, 7], pa.duration("ms")),
            dur_us=pa.array([1, None, -5, 0, 7], pa.duration("us")),
            dur_ns=pa.array([1, None, -5, 0, 7], pa.duration("ns")),
            mdn=pa.array([(1, 2, 3), None, (-1, -2, -3), (0, 0, 0), (12, 31, 10**15)], pa.month_day_nano_interval()),
        ),
        "binary": _table(
            bin=pa.array([b"ab", None, b"", b"\x00\xff", b"xyz"], pa.binary()),
            utf8=pa.array(["ab", None, "", "h\u00e9llo", "xyz"], pa.string()),
            lbin=pa.array([b"ab", None, b"", b"\x00\xff", b"xyz"], pa.large_binary()),
            lutf8=pa.array(["ab", None, "", "h\u00e9llo", "xyz"], pa.large_string()),
            fsb=pa.array([b"abc", None, b"\x00\x01\x02", b"xyz", None], pa.binary(3)),
        ),
        "views": _table(
            sview=pa.array(["short", None, long_a, "", long_b], pa.string_view()),
            bview=pa.array([long_b.encode(), b"tiny", None, long_a.encode(), b""], pa.binary_view()),
        ),
        "lists": _table(
            lst=pa.array([[1, 2], None, [], [None, 4], [5]], pa.list_(pa.int64())),
            llst=pa.array([["a"], None, [], ["b", None], ["c", "d"]], pa.large_list(pa.string())),
            lview=pa.array([[1, 2], None, [], [None, 4], [5]], pa.list_view(pa.int32())),
            llview=pa.array([[1.0], None, [], [2.0, 3.0], [4.0]], pa.large_list_view(pa.float64())),
            fsl=pa.array([[1, 2], None, [3, None], [5, 6], [7, 8]], pa.list_(pa.int16(), 2)),
            nested=pa.array([[[1], [2, 3]], None, [], [[None]], [[4, 5, 6]]], pa.list_(pa.list_(pa.int8()))),
        ),
        "structs_maps": _table(
            st=pa.array([{"x": 1, "y": "a"}, None, {"x": None, "y": "c"}, {"x": 4, "y": None}, {"x": 5, "y": "e"}], struct_type),
            mp=pa.array([[("k", 1)], None, [], [("a", None), ("b", 2)], [("z", 26)]], pa.map_(pa.string(), pa.int32())),
            lst_st=pa.array([[{"x": 1, "y": "a"}], None, [], [None], [{"x": 2, "y": None}]], pa.list_(struct_type)),
        ),
        "unions": pa.Table.from_arrays([sparse, dense], names=["sparse", "dense"]),
        "dictionaries": _table(
            d8=pa.array(["a", "b", None, "a", "c"]).dictionary_encode(),
            d32=pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 1, 0], pa.int32()), pa.array([10, 20], pa.int64())),
            du16=pa.DictionaryArray.from_arrays(pa.array([1, 0, 1, None, 0], pa.uint16()), pa.array(["x", "y"]), ordered=True),
        ),
        "run_end_encoded": pa.Table.from_arrays([ree, ree64], names=["ree", "ree64"]),
        "metadata": pa.table(
            [pa.array([1, 2, None, 4, 5])],
            schema=pa.schema(
                [pa.field("m", pa.int64(), metadata={"field-key": "field-value", "empty": ""})],
                metadata={"schema-key": "schema \u00e9 value", "k2": "v2"},
            ),
        ),
        "not_nullable": pa.table(
            [pa.array([1, 2, 3, 4, 5], pa.int32())],
            schema=pa.schema([pa.field("nn", pa.int32(), nullable=False)]),
        ),
    }


def write_stream(batches_or_table, schema=None, compression=None, version=ipc.MetadataVersion.V5,
                 deltas=False, chunk=None):
    """The IPC stream bytes of a table (optionally in chunks) or of batches."""
    options = ipc.IpcWriteOptions(
        compression=compression, metadata_version=version, emit_dictionary_deltas=deltas
    )
    sink = pa.BufferOutputStream()
    if isinstance(batches_or_table, pa.Table):
        schema = batches_or_table.schema
    with ipc.new_stream(sink, schema, options=options) as writer:
        if isinstance(batches_or_table, pa.Table):
            writer.write_table(batches_or_table, max_chunksize=chunk)
        else:
            for batch in batches_or_table:
                writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def split_messages(data):
    """The stream as FlightData would carry it: (header, body) pairs, the header
    being the flatbuffer Message without its prefix."""
    out = []
    for message in ipc.MessageReader.open_stream(pa.py_buffer(data)):
        body = message.body.to_pybytes() if message.body is not None else b""
        out.append((message.metadata.to_pybytes(), body))
    return out


def message_kinds(data):
    return [m.type for m in ipc.MessageReader.open_stream(pa.py_buffer(data))]


class CapsuleStream:
    """Wraps a ready capsule in the PyCapsule stream protocol."""

    def __init__(self, capsule):
        self._capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        capsule, self._capsule = self._capsule, None
        return capsule


def import_stream(capsule):
    return pa.RecordBatchReader.from_stream(CapsuleStream(capsule))


def _table_field(buf, table, index):
    """The position of field `index` of the flatbuffer table at `table`, or None."""
    vtable = table - struct.unpack_from("<i", buf, table)[0]
    vtable_size = struct.unpack_from("<H", buf, vtable)[0]
    if 4 + 2 * index >= vtable_size:
        return None
    offset = struct.unpack_from("<H", buf, vtable + 4 + 2 * index)[0]
    return table + offset if offset else None


def record_batch_lengths(header):
    """Where a RecordBatch message header holds the batch's length and its field
    nodes: (position of the int64 length, [position of each (length, null
    count) node]), read off the flatbuffer itself."""
    message = struct.unpack_from("<I", header, 0)[0]
    at = _table_field(header, message, 2)  # Message.header
    batch = at + struct.unpack_from("<I", header, at)[0]
    length = _table_field(header, batch, 0)  # RecordBatch.length
    at = _table_field(header, batch, 1)  # RecordBatch.nodes
    nodes = at + struct.unpack_from("<I", header, at)[0]
    count = struct.unpack_from("<I", header, nodes)[0]
    return length, [nodes + 4 + 16 * i for i in range(count)]


def record_batch_buffers(header):
    """Where a RecordBatch message header lists its buffers: [position of each
    (offset, length) entry], read off the flatbuffer itself."""
    message = struct.unpack_from("<I", header, 0)[0]
    at = _table_field(header, message, 2)  # Message.header
    batch = at + struct.unpack_from("<I", header, at)[0]
    at = _table_field(header, batch, 2)  # RecordBatch.buffers
    buffers = at + struct.unpack_from("<I", header, at)[0]
    count = struct.unpack_from("<I", header, buffers)[0]
    return [buffers + 4 + 16 * i for i in range(count)]


def body_length_position(header):
    """Where a message header holds its body's length (Message.bodyLength)."""
    return _table_field(header, struct.unpack_from("<I", header, 0)[0], 3)


def one_frame_listed(entries, declared, length=5):
    """[schema, (header, body)] of a ZSTD batch of one int32 column of `length`
    rows whose buffer table lists `entries` entries, all over one zstd frame
    of `declared` zero bytes (with its length prefix): the batch of a peer that
    lists one compressed region many times."""
    column = pa.array(range(length), pa.int32())
    schema = split_messages(write_stream(pa.table({"x": column})))[0]
    wide = pa.table({f"x{i}": column for i in range(entries // 2)})
    _, (header, _) = split_messages(write_stream(wide, compression="zstd"))
    frame = struct.pack("<q", declared) + pa.Codec("zstd").compress(bytes(declared), asbytes=True)
    body = frame + b"\0" * (-len(frame) % 8)
    header = bytearray(header)
    for at in record_batch_buffers(header):
        struct.pack_into("<qq", header, at, 0, len(frame))
    struct.pack_into("<q", header, body_length_position(header), len(body))
    return [schema, (bytes(header), body)]


def int64s_in_one_frame(codec, frame, declared, padding=0):
    """[schema, (header, body)] of a batch of 4 int64 rows, compressed with
    `codec`, whose data buffer is `frame` declaring `declared` bytes, in a
    body that holds `padding` zero bytes more, which no buffer takes."""
    return int64s_in_frames(codec, [frame], declared, 4, padding)


def int64s_in_frames(codec, frames, declared, rows, padding=0):
    """[schema, (header, body)] of a batch of `rows` rows of one int64 column
    per frame, compressed with `codec`, each data buffer a frame of `frames`
    declaring `declared` bytes, in a body that holds `padding` zero bytes
    more, which no buffer takes."""
    column = pa.array(range(rows), pa.int64())
    table = pa.table({f"v{i}" if i else "v": column for i in range(len(frames))})
    schema, (header, _) = split_messages(write_stream(table, compression=codec))
    header = bytearray(header)
    entries = record_batch_buffers(header)
    body = bytearray()
    for validity, values, frame in zip(entries[0::2], entries[1::2], frames):
        data = struct.pack("<q", declared) + frame
        struct.pack_into("<qq", header, validity, len(body), 0)
        struct.pack_into("<qq", header, values, len(body), len(data))
        body += data + b"\0" * (-len(data) % 8)
    body += b"\0" * padding
    struct.pack_into("<q", header, body_length_position(header), len(body))
    return [schema, (bytes(header), bytes(body))]


_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_ZSTD_BLOCK = 1 << 17


def _zstd_block(kind, size, data, last):
    """A block of a zstd frame: raw (0) or RLE (1), `size` bytes decoded."""
    return ((size << 3) | (kind << 1) | int(last)).to_bytes(3, "little") + data


def zstd_frame_of_zeros(length, head=b"", window_log=27, checksum=True):
    """A zstd frame of `length` bytes, `head` then zeros, as a peer may write
    it cheaply: raw blocks of the head, then blocks of 128 KiB of zeros of 4
    bytes each (1 TiB in 32 MiB), with no content size, a window of
    2^window_log bytes and a checksum (unless `checksum` is false), which
    holds 0: only a read to the frame's end could see it wrong."""
    pieces = [head[i:i + _ZSTD_BLOCK] for i in range(0, len(head), _ZSTD_BLOCK)]
    full, rest = divmod(length - len(head), _ZSTD_BLOCK)
    zeros = [_ZSTD_BLOCK] * min(full, 1) + ([rest] if rest else [])
    blocks = [_zstd_block(0, len(p), p, False) for p in pieces]
    blocks += [_zstd_block(1, n, b"\0", False) for n in zeros]
    if full > 1:
        blocks.insert(len(pieces), blocks[len(pieces)] * (full - 1))
    last = bytearray(blocks[-1])
    last[0] |= 1
    blocks[-1] = bytes(last)
    descriptor = 0x04 if checksum else 0x00
    return _ZSTD_MAGIC + bytes([descriptor, (window_log - 10) << 3]) + b"".join(blocks) + b"\0" * (4 * checksum)


def zstd_with_window(frame, window_log):
    """A zstd frame as `frame` (one frame, no dictionary) with its header
    rewritten: no content size, no single segment, a window of 2^window_log
    bytes, its checksum flag kept."""
    assert frame[:4] == _ZSTD_MAGIC and frame[4] & 3 == 0
    descriptor = frame[4]
    single = descriptor >> 5 & 1
    content_size = [single, 2, 4, 8][descriptor >> 6]
    blocks = frame[5 + (1 - single) + content_size:]
    return _ZSTD_MAGIC + bytes([descriptor & 0x04, (window_log - 10) << 3]) + blocks


def frames_declaring_more(columns, declared):
    """[schema, (header, body)] of a ZSTD batch of one row of `columns` int32
    columns, each data buffer its own zstd frame of `declared` zero bytes (with
    its length prefix): buffers that each declare far more than their row
    needs, a frame of a few dozen bytes apiece."""
    wide = pa.table({f"x{i}": pa.array([0], pa.int32()) for i in range(columns)})
    schema, (header, _) = split_messages(write_stream(wide, compression="zstd"))
    frame = struct.pack("<q", declared) + pa.Codec("zstd").compress(bytes(declared), asbytes=True)
    frame += b"\0" * (-len(frame) % 8)
    header = bytearray(header)
    entries = record_batch_buffers(header)
    assert len(entries) == 2 * columns
    body = bytearray()
    for validity, data in zip(entries[0::2], entries[1::2]):
        struct.pack_into("<qq", header, validity, len(body), 0)
        struct.pack_into("<qq", header, data, len(body), len(frame))
        body += frame
    struct.pack_into("<q", header, body_length_position(header), len(body))
    return [schema, (bytes(header), bytes(body))]

def views_at_one_offset(count, body_size=1 << 20):
    """[schema, (header, body)] of an uncompressed utf8_view batch of length 0
    whose `count` variadic buffers all start at offset 1 of a body of at least
    `body_size` bytes and run to its end: entries that are each misaligned."""
    piece = -(-body_size // count // 8) * 8
    data = [pa.py_buffer(b"\0" * piece) for _ in range(count)]
    batch = pa.record_batch({"s": pa.Array.from_buffers(pa.string_view(), 0, [None, pa.py_buffer(b""), *data])})
    schema, (header, body) = split_messages(write_stream([batch], schema=batch.schema))
    header = bytearray(header)
    entries = record_batch_buffers(header)
    assert len(entries) == count + 2
    for at in entries[2:]:
        struct.pack_into("<qq", header, at, 1, len(body) - 1)
    return [schema, (bytes(header), body)]


class _Flatbuffer:
    """A flatbuffer laid out by hand, front to back, for the shapes pyarrow never
    writes: offsets that point many times at one table or string. Tables,
    vectors and strings are placed in the order they are made; an offset may
    only point at something made after it."""

    def __init__(self):
        self.buf = bytearray(4)  # the root offset
        self.refs = [(0, "root")]  # (position of an offset, label of its target)
        self.at = {}

    def _pad(self, n):
        self.buf.extend(b"\0" * (-len(self.buf) % n))

    def table(self, label, fields):
        """fields: (slot, struct format, value) triples; the format "ref" takes a label."""
        layout, cursor = [], 4
        for slot, fmt, value in fields:
            size = 4 if fmt == "ref" else struct.calcsize("<" + fmt)
            cursor += -cursor % size
            layout.append((slot, fmt, value, cursor))
            cursor += size
        slots = max((slot for slot, _, _ in fields), default=-1) + 1
        vtable = [4 + 2 * slots, cursor] + [0] * slots
        for slot, _, _, offset in layout:
            vtable[2 + slot] = offset
        self._pad(2)
        vtable_at = len(self.buf)
        self.buf.extend(struct.pack(f"<{len(vtable)}H", *vtable))
        self._pad(8)
        start = self.at[label] = len(self.buf)
        self.buf.extend(struct.pack("<i", start - vtable_at) + b"\0" * (cursor - 4))
        for _, fmt, value, offset in layout:
            if fmt == "ref":
                self.refs.append((start + offset, value))
            else:
                struct.pack_into("<" + fmt, self.buf, start + offset, value)

    def vector(self, label, targets):
        self._pad(4)
        self.at[label] = len(self.buf)
        self.buf.extend(struct.pack("<I", len(targets)))
        for target in targets:
            self.refs.append((len(self.buf), target))
            self.buf.extend(b"\0" * 4)

    def string(self, label, data):
        self._pad(4)
        self.at[label] = len(self.buf)
        self.buf.extend(struct.pack("<I", len(data)) + data + b"\0")

    def finish(self):
        for position, label in self.refs:
            struct.pack_into("<I", self.buf, position, self.at[label] - position)
        self._pad(8)
        return bytes(self.buf)


SHARED_SCHEMA_SHAPES = ("field names", "field metadata", "schema metadata")


def shared_string_schema(shape, times, string_bytes):
    """A Schema message (the flatbuffer, no prefix) of one int32 field whose
    offsets reach one string of `string_bytes` bytes `times` times: the field
    itself listed that often (its name the string), or one custom_metadata
    entry (its value the string) listed that often in the field's or the
    schema's metadata."""
    fb = _Flatbuffer()
    schema = [(1, "ref", "fields")] + ([(2, "ref", "entries")] if shape == "schema metadata" else [])
    fb.table("root", [(0, "h", 4), (1, "B", 1), (2, "ref", "schema")])  # Message: V5, a Schema
    fb.table("schema", schema)
    fb.vector("fields", ["field"] * (times if shape == "field names" else 1))
    field = [(0, "ref", "name"), (1, "B", 1), (2, "B", 2), (3, "ref", "int")]  # nullable, an Int
    fb.table("field", field + ([(6, "ref", "entries")] if shape == "field metadata" else []))
    fb.table("int", [(0, "i", 32), (1, "B", 1)])
    fb.string("name", b"n" * string_bytes if shape == "field names" else b"x")
    if shape != "field names":
        fb.vector("entries", ["entry"] * times)
        fb.table("entry", [(0, "ref", "key"), (1, "ref", "value")])
        fb.string("key", b"k")
        fb.string("value", b"v" * string_bytes)
    return fb.finish()


def encapsulate(message):
    """An encapsulated message: the continuation marker, the length, the flatbuffer."""
    return struct.pack("<Ii", 0xFFFFFFFF, len(message)) + message


def stream_of(messages):
    """The contiguous stream of (header, body) messages, as a file would hold it."""
    return b"".join(encapsulate(header) + body for header, body in messages)


# --- shapes the format forbids though their bytes decode ----------------------

MAP = pa.map_(pa.string(), pa.int32())
_ENTRIES = pa.struct([pa.field("key", pa.string(), nullable=False), pa.field("value", pa.int32())])
# A list of the entries struct is laid out in a batch exactly as a map is, and
# pyarrow builds it with nulls anywhere: its batches serve under a map schema.
_MAP_TWIN = pa.list_(pa.field("entries", _ENTRIES, nullable=False))


def _map_twin(keys, values, offsets, null_entries=None):
    mask = pa.array(null_entries) if null_entries else None
    entries = pa.StructArray.from_arrays([pa.array(keys, pa.string()), pa.array(values, pa.int32())],
                                         fields=list(_ENTRIES), mask=mask)
    return pa.ListArray.from_arrays(pa.array(offsets, pa.int32()), entries, type=_MAP_TWIN)


def _under(schema, twin):
    """The batches (and dictionaries) of the twin table under `schema`'s Schema message."""
    return split_messages(write_stream([], schema=schema))[:1] + split_messages(write_stream(twin))[1:]


def _with_offset(messages, index, value):
    """The messages with offset `index` of the last batch's first offsets buffer set to `value`."""
    *before, (header, body) = messages
    offsets_at, _ = struct.unpack_from("<qq", header, record_batch_buffers(header)[1])
    body = bytearray(body)
    struct.pack_into("<i", body, offsets_at + 4 * index, value)
    return [*before, (header, bytes(body))]


def map_shapes():
    """name -> messages of a batch with a map column, or a map at some depth,
    whose keys or entries hold a null ("null values": only its values do)."""
    null_key = _map_twin(["a", None], [1, 2], [0, 1, 2])
    ints = pa.array([5, 6], pa.int32())
    union_fields = [pa.field("m", MAP), pa.field("i", pa.int32())]

    def column(name, type_, twin):
        return _under(pa.schema([(name, type_)]), pa.table({name: twin}))

    def sparse(codes):
        return column("u", pa.sparse_union(union_fields), pa.UnionArray.from_sparse(
            pa.array(codes, pa.int8()), [null_key, ints], ["m", "i"]))

    def dictionary(indices):
        return column("d", pa.dictionary(pa.int32(), MAP),
                      pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), null_key))

    return {
        "a null key": column("m", MAP, null_key),
        "a null entry": column("m", MAP, _map_twin(["a", "b"], [1, 2], [0, 1, 2], [False, True])),
        # The second map ends where the first does: no row reaches the null key.
        "a null key no row reaches": _with_offset(column("m", MAP, null_key), 2, 1),
        "in a list": column("l", pa.list_(MAP), pa.ListArray.from_arrays(pa.array([0, 2], pa.int32()), null_key)),
        "in a sparse union": sparse([1, 0]),
        "in a sparse union at a slot of the other child": sparse([0, 1]),
        "in a dense union": column("u", pa.dense_union(union_fields), pa.UnionArray.from_dense(
            pa.array([0, 0], pa.int8()), pa.array([0, 1], pa.int32()), [null_key, ints[:0]], ["m", "i"])),
        "in run-end values": column("r", pa.run_end_encoded(pa.int32(), MAP),
                                    pa.RunEndEncodedArray.from_arrays(pa.array([1, 3], pa.int32()), null_key)),
        "in a dictionary": dictionary([1, 0]),
        "in a dictionary at a value no index reaches": dictionary([0, 0]),
        "null values": column("m", MAP, _map_twin(["a", "b"], [1, None], [0, 1, 2])),
    }


def union_claiming_nulls(mode, version, null_count, bitmap=None):
    """[schema, batch] of a union column of 3 slots (1, "b", 3) whose own field
    node claims `null_count` nulls; under V4, with `bitmap` (bytes) as its
    validity buffer (None: the empty entry the writer left)."""
    if mode == "sparse":
        column = pa.UnionArray.from_sparse(pa.array([0, 1, 0], pa.int8()),
                                           [pa.array([1, 2, 3]), pa.array(["a", "b", "c"])], ["i", "s"])
    else:
        column = pa.UnionArray.from_dense(pa.array([0, 1, 0], pa.int8()), pa.array([0, 0, 1], pa.int32()),
                                          [pa.array([1, 3]), pa.array(["b"])], ["i", "s"])
    versions = {4: ipc.MetadataVersion.V4, 5: ipc.MetadataVersion.V5}
    schema, (header, body) = split_messages(write_stream(pa.table({"u": column}), version=versions[version]))
    header = bytearray(header)
    _, nodes = record_batch_lengths(header)
    struct.pack_into("<q", header, nodes[0] + 8, null_count)
    if bitmap is not None:
        at = len(body)
        body += bitmap + b"\0" * (-len(bitmap) % 8)
        struct.pack_into("<qq", header, record_batch_buffers(header)[0], at, len(bitmap))
        struct.pack_into("<q", header, body_length_position(header), len(body))
    return [schema, (bytes(header), body)]


VIEW_VALUES = ["abcdefghijklmnopq", "abcdefghijklmnopq", "abc", ""]


def views_changed(kind, at, value, null=None):
    """[schema, batch] of one view column "v" (string_view or binary_view) of
    VIEW_VALUES, 16 bytes a view (its size, then its prefix and its data's
    place, or its inline bytes), whose views have `value` written at byte
    `at`, and slot `null` made null."""
    validity, views, *data = pa.array(VIEW_VALUES, pa.string_view()).cast(kind).buffers()
    views = bytearray(views.to_pybytes())
    views[at:at + len(value)] = value
    if null is not None:
        validity = pa.py_buffer(bytes([0b1111 & ~(1 << null)]))
    column = pa.Array.from_buffers(kind, 4, [validity, pa.py_buffer(bytes(views)), *data],
                                   null_count=0 if null is None else 1)
    return split_messages(write_stream(pa.table({"v": column})))


def _schema_strings_changed(table, *changes):
    """[schema, batch] of `table` with, for each (old, new) of `changes`, the
    bytes `old`, found once in its Schema message, made `new`, of the same
    length: strings changed in place."""
    schema, batch = split_messages(write_stream(table))
    header = schema[0]
    for old, new in changes:
        assert header.count(old) == 1 and len(old) == len(new)
        header = header.replace(old, new)
    return (header, schema[1]), batch


def name_not_utf8(name):
    """[schema, batch] of a table of a column "top" and a struct "st" with a
    child "kid", whose field `name` (one of those two) has its middle byte
    made 0xFF in the Schema message."""
    table = pa.table({"top": [1], "st": pa.array([{"kid": 2}])})
    return _schema_strings_changed(table, (name.encode(), name[0].encode() + b"\xff" + name[2].encode()))


def schema_strings():
    """A table of one row whose schema holds each kind of string once: the
    names "ints_x", "st" and its child "kid", and "z"; the time zone
    "Europe/Paris" of "ts"; field "e"'s metadata {"fkey": "fval"} and
    extension type name "my.ext"; the schema's metadata {"skey": "sval"}."""
    e = pa.field("e", pa.int64(), metadata={"ARROW:extension:name": "my.ext", "fkey": "fval"})
    schema = pa.schema([pa.field("ints_x", pa.int64()), pa.field("st", pa.struct([pa.field("kid", pa.int64())])),
                        pa.field("z", pa.int64()), pa.field("ts", pa.timestamp("us", "Europe/Paris")), e],
                       metadata={"skey": "sval"})
    return pa.table([[1], [{"kid": 2}], [3], [4], [5]], schema=schema)


# (old, new, the reader's words) of the strings of schema_strings() made
# what a schema may not hold: not UTF-8, or with a NUL where the C interface
# would cut it (a name, a time zone).
BAD_SCHEMA_STRINGS = [
    (b"ints_x", b"ints\0x", 'expected a field name without a NUL byte but found "ints\\x00x"'),
    (b"z", b"\0", 'expected a field name without a NUL byte but found "\\x00"'),
    (b"ints_x", b"ints\x001", 'expected a field name without a NUL byte but found "ints\\x001"'),
    (b"Europe/Paris", b"Europe/\xffaris", "field 'ts': expected a time zone in UTF-8 but found \"Europe/\\xffaris\""),
    (b"Europe/Paris", b"Europe/Par\0s", "field 'ts': expected a time zone without a NUL byte but found "
                                       '"Europe/Par\\x00s"'),
    (b"fkey", b"fk\xc3y", "field 'e': expected a metadata key in UTF-8 but found \"fk\\xc3y\""),
    (b"fval", b"\xe2\x82al", "field 'e': expected a metadata value in UTF-8 but found \"\\xe2\\x82al\""),
    (b"my.ext", b"my\xffext", "field 'e': expected an extension type name in UTF-8 but found \"my\\xffext\""),
    (b"skey", b"s\xffey", 'expected a schema metadata key in UTF-8 but found "s\\xffey"'),
    (b"sval", b"sva\xff", 'expected a schema metadata value in UTF-8 but found "sva\\xff"'),
]


def schema_strings_changed(*changes):
    """[schema, batch] of schema_strings() with, for each (old, new) of
    `changes`, its string `old` made `new`, of the same length, in the Schema
    message (found with its length word, which tells a string of one byte
    from that byte elsewhere)."""
    def with_length(s):
        return struct.pack("<I", len(s)) + s
    return _schema_strings_changed(schema_strings(), *((with_length(o), with_length(n)) for o, n in changes))

# --- streams whose fields share one dictionary ---------------------------------

def _ref(buf, at):
    """The position an offset at `at` points to."""
    return at + struct.unpack_from("<I", buf, at)[0]


def _message_header(buf):
    """The position of the message's header table (Message.header)."""
    return _ref(buf, _table_field(buf, struct.unpack_from("<I", buf, 0)[0], 2))


def _vector(buf, table, index):
    """The positions of the tables a vector field of `table` lists."""
    at = _table_field(buf, table, index)
    if at is None:
        return []
    vector = _ref(buf, at)
    return [_ref(buf, vector + 4 + 4 * i) for i in range(struct.unpack_from("<I", buf, vector)[0])]


def _field_ids(buf, fields):
    """Where the fields and their children, depth first, hold their dictionary
    ids: the position of the int64, or None for an id left at its default 0."""
    out = []
    for field in fields:
        encoding = _table_field(buf, field, 4)  # Field.dictionary
        if encoding is not None:
            out.append(_table_field(buf, _ref(buf, encoding), 0))  # DictionaryEncoding.id
        out += _field_ids(buf, _vector(buf, field, 5))  # Field.children
    return out


def sharing_one_dictionary(data):
    """The messages of a stream written by pyarrow (which gives every
    dictionary-encoded field an id of its own) as a writer that shares one id
    writes them: every field names dictionary 0, and only the dictionary
    batches of id 0 are kept. The fields' dictionaries must hold the same
    values batch by batch for the stream to mean what the original did."""
    (schema, body), *rest = split_messages(data)
    schema = bytearray(schema)
    ids = _field_ids(schema, _vector(schema, _message_header(schema), 1))  # Schema.fields
    assert len(ids) > 1, "a stream with several dictionary-encoded fields"
    for at in ids:
        if at is not None:
            struct.pack_into("<q", schema, at, 0)
    kept = [(bytes(schema), body)]
    for header, message_body in rest:
        message = struct.unpack_from("<I", header, 0)[0]
        if struct.unpack_from("<B", header, _table_field(header, message, 1))[0] == 2:  # a DictionaryBatch
            at = _table_field(header, _message_header(header), 0)  # DictionaryBatch.id
            if at is not None and struct.unpack_from("<q", header, at)[0] != 0:
                continue
        kept.append((header, message_body))
    return kept


def shared_dictionary_batches():
    """Batches of a dictionary column, a struct with one, and a list of them,
    all over one dictionary of strings: [a, b], then [a, b, c] (a delta when
    deltas are on), then [x, y] (a replacement). Each field's indices are of
    another width."""
    def batch(indices, values):
        values = pa.array(values)
        def encoded(index_type, shift):
            return pa.DictionaryArray.from_arrays(pa.array([(i + shift) % len(values) for i in indices], index_type),
                                                  values)
        inner = encoded(pa.int8(), 1)
        return pa.record_batch([
            encoded(pa.int32(), 0),
            pa.StructArray.from_arrays([inner], names=["s"]),
            pa.ListArray.from_arrays(pa.array(range(len(indices) + 1), pa.int32()), encoded(pa.uint16(), 2)),
        ], names=["d", "st", "l"])
    return [batch([0, 1, 1, 0], ["a", "b"]), batch([2, 0, 1], ["a", "b", "c"]), batch([1, 0, 1], ["x", "y"])]


# --- buffers longer than their rows need ---------------------------------------

NESTED_LIST_TYPES = {
    "list<map<string, int64>>": (pa.list_(pa.map_(pa.string(), pa.int64())), lambda i: [("k" * (i % 3), i)]),
    "list<list<string>>": (pa.list_(pa.list_(pa.string())), lambda i: ["s" * (i % 4), None]),
    "list<struct<list<int64>>>": (pa.list_(pa.struct([("l", pa.list_(pa.int64()))])), lambda i: {"l": [i, None]}),
}


def nested_lists(kind, rows=40):
    """A table of one nested list column of `rows` rows whose rows 28 to 31
    (the 8th batch of 4) are null or empty, the others holding a few values
    each made by the kind's function: pyarrow writes the inner offsets of such
    a batch, and of a one-row slice of such a row, whole though every inner
    length is 0."""
    type_, make = NESTED_LIST_TYPES[kind]
    values = [(None if i % 2 else []) if i // 4 == 7 else [make(i)] * (1 + i % 3) for i in range(rows)]
    return pa.table({"c": pa.array(values, type_)})

