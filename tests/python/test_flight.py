"""SchedulerClient.scan_flight and FlightResult against the local service's
scripted scheduler: the status wait, the first flight info, the batches of
every endpoint read by pyarrow through the Arrow C stream, and the errors of
the scan and of the stream."""

import base64
import json
import os
import struct
import sys
import uuid

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

import ipc_fixtures as fx
from ipc_fixtures import (BAD_SCHEMA_STRINGS, SHARED_SCHEMA_SHAPES, encapsulate, schema_strings_changed,
                          shared_string_schema, split_messages, type_families, write_stream)
from ozpeer.client import do_get_step, flight_data, flight_info
from ozpeer.protowire import bytes_field
from support import calls, child_env, run_python, serve_info, serve_result, upload, wait_for

# Every test here runs with this process signed in to the service.
pytestmark = pytest.mark.usefixtures("signed_in")

COMPUTE = "/ostrel_zurud.compute_plane.client.v1.ClientService/"
FLIGHT = "/arrow.flight.protocol.FlightService/"
STATUS = COMPUTE + "GetQueryStatus"
POLL = FLIGHT + "PollFlightInfo"
DO_GET = FLIGHT + "DoGet"


def answer(table, **kw):
    """The DoGet answer of a table, optionally compressed or in chunks."""
    return do_get_step(write_stream(table, **kw))


def info(schema, tickets, ordered=False, schema_bytes=None):
    raw = schema.serialize().to_pybytes() if schema_bytes is None else schema_bytes
    return flight_info(raw, [t.encode() for t in tickets], ordered)


def script_result(service, schema, answers, tickets=None):
    tickets = tickets or [chr(ord("A") + i) for i in range(len(answers))]
    service.script("grpc", POLL, [{"json": [{"info": info(schema, tickets)}]}])
    service.script("grpc", DO_GET, answers)


def read(result):
    return pa.RecordBatchReader.from_stream(result).read_all()


# --- the batches, written by pyarrow.flight's server behind the fake ---------

def relayed(service):
    """The message kinds of each relayed DoGet answer, in order."""
    return [e["kinds"] for e in calls(service, "relayed " + DO_GET)]


def codecs(kinds):
    return {k.partition(" ")[2] for k in kinds if k != "schema"}


@pytest.mark.parametrize("compression", [None, "zstd", "lz4"])
def test_every_family_reads_back(service, client, compression):
    for name, table in type_families().items():
        service.reset()
        upload(service, name, table, compression=compression)
        got = read(client.scan_flight(serve_result(service, [name])))
        assert got.equals(table), name
        (kinds,) = relayed(service)
        assert kinds[0] == "schema" and codecs(kinds) == {compression or ""}, (name, kinds)


def test_many_batches_over_three_endpoints_in_order(service, client):
    tables = [pa.table({"n": pa.array(range(i * 100, (i + 1) * 100), pa.int64())}) for i in range(3)]
    for ticket, table in zip("ABC", tables):
        upload(service, ticket, write_stream(table, chunk=7), compression="zstd")
    got = read(client.scan_flight(serve_result(service, list("ABC"), ordered=True)))
    assert got.column("n").to_pylist() == list(range(300))
    assert [b.num_rows for b in got.to_batches()] == ([7] * 14 + [2]) * 3
    tickets = [base64.b64decode(e["request"]["ticket"]) for e in calls(service, DO_GET)]
    assert tickets == [b"A", b"B", b"C"]
    assert relayed(service) == [["schema"] + ["batch zstd"] * 15] * 3


@pytest.mark.parametrize("compression", [None, "lz4"])
def test_dictionary_deltas_and_replacement(service, client, compression):
    schema = pa.schema([pa.field("d", pa.dictionary(pa.int32(), pa.string()))])

    # A second endpoint starts over with a dictionary of its own.
    other = pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([1, 0], pa.int32()), pa.array(["p", "q"]))],
                            schema=schema)
    upload(service, "A", write_stream(dictionary_stream(schema), schema=schema), compression=compression, deltas=True)
    upload(service, "B", write_stream([other], schema=schema), compression=compression)
    got = read(client.scan_flight(serve_result(service, ["A", "B"])))
    assert got.column("d").to_pylist() == ["a", "b", "c", "a", "z", "q", "p"]
    codec = f" {compression}" if compression else ""
    assert relayed(service) == [
        ["schema"] + [k + codec for k in ("dictionary", "batch", "delta", "batch", "dictionary", "batch")],
        ["schema"] + [k + codec for k in ("dictionary", "batch")],
    ]


def test_no_endpoints_is_the_schema_then_the_end(service, client):
    schema = pa.schema([("x", pa.int32())])
    result = client.scan_flight(serve_result(service, [], schema=schema))
    other = pa.schema([("y", pa.string())])
    # A requested schema is ignored: the stream keeps the result's own.
    reader = pa.RecordBatchReader._import_from_c_capsule(result.__arrow_c_stream__(other.__arrow_c_schema__()))
    assert reader.schema == schema
    assert reader.read_all().num_rows == 0
    assert calls(service, DO_GET) == []


def dictionary_stream(schema):
    """Batches whose dictionary grows (a delta), then is replaced."""
    def batch(indices, values):
        return pa.record_batch([pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), pa.array(values))],
                               schema=schema)

    return [batch([0, 1], ["a", "b"]), batch([2, 0], ["a", "b", "c"]), batch([0], ["z"])]


SELF_CHECK = r'''
import json, os
import pyarrow.flight as flight, pyarrow.ipc as ipc

port, out = os.environ["PORT"], os.environ["OUT"]
with open(os.environ["SSL_CERT_FILE"], "rb") as f:
    client = flight.connect(f"grpc+tls://localhost:{port}", tls_root_certs=f.read())
stats = {}
for ticket in ("A", "B"):
    reader = client.do_get(flight.Ticket(ticket.encode()))
    table = reader.read_all()
    with ipc.new_stream(f"{out}/{ticket}.arrows", table.schema) as w:
        w.write_table(table)
    s = reader.stats
    stats[ticket] = [s.num_record_batches, s.num_dictionary_deltas, s.num_replaced_dictionaries]
client.close()
print(json.dumps(stats), flush=True)
# pyarrow's Flight client has been seen to abort in the interpreter's tear-down
# under load ("double free or corruption"), after its work was done: this
# self-check is about the answers, so the child leaves without that tear-down.
os._exit(0)
'''


def test_pyarrow_flight_reads_the_relayed_answers_unchanged(service, tmp_path):
    # Self-check of the fake: pyarrow's own Flight client, in a child (never
    # beside the module), reads the relayed answers over TLS.
    schema = pa.schema([pa.field("d", pa.dictionary(pa.int32(), pa.string()))])
    batches = dictionary_stream(schema)
    lists = type_families()["lists"]
    upload(service, "A", write_stream(batches, schema=schema), compression="zstd", deltas=True)
    upload(service, "B", lists, compression="lz4")
    r = run_python(SELF_CHECK, extra_env={"PORT": str(service.fakes["grpc"]["port"]), "OUT": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"A": [3, 1, 1], "B": [1, 0, 0]}
    got = {t: ipc.open_stream((tmp_path / f"{t}.arrows").read_bytes()).read_all() for t in "AB"}
    assert got["A"].equals(pa.Table.from_batches(batches))
    assert got["B"].equals(lists)
    assert [e["code"] for e in calls(service, "relayed " + DO_GET)] == [0, 0]


def read_items(result):
    """Each batch's first column, or the text of each error, reading on after errors."""
    reader = pa.RecordBatchReader.from_stream(result)
    items = []
    while True:
        try:
            items.append(reader.read_next_batch().column(0).to_pylist())
        except StopIteration:
            return items
        except (OSError, ValueError) as e:
            items.append(f"{type(e).__name__}: {e}")


def test_an_endpoint_elsewhere_is_one_error_as_a_failed_fetch(service, client):
    # As after any failed DoGet, the endpoints still queued wait for a later
    # poll; the result is complete, so C is never asked for.
    upload(service, "B", pa.table({"x": pa.array([7, 8], pa.int32())}))
    upload(service, "C", pa.table({"x": pa.array([9], pa.int32())}))
    qid = serve_result(service, ["B", {"ticket": "A", "locations": ["grpc+tcp://elsewhere.example:1"]}, "C"])
    assert read_items(client.scan_flight(qid)) == [
        [7, 8], "ArrowInvalid: Ipc error: Flight endpoint has a location; only this service's endpoints are read",
    ]
    assert [base64.b64decode(e["request"]["ticket"]) for e in calls(service, DO_GET)] == [b"B"]


def test_scripted_shapes_around_pyarrow_answers(service, client):
    # The script shapes what pyarrow cannot: a poll's next descriptor after a
    # long-poll delay, a failure after two batches of pyarrow's answer.
    a = pa.table({"x": pa.array(range(9), pa.int32())})
    b = pa.table({"x": pa.array([100, 101], pa.int32())})
    upload(service, "A", write_stream(a, chunk=3))
    upload(service, "B", b)
    more = {"type": "CMD", "cmd": base64.b64encode(b"more").decode()}
    qid = serve_result(service, ["A"])
    serve_info(service, more, ["A", "B"])
    service.script("grpc", POLL, [{"forward": True, "next": more}, {"forward": True, "delay": 0.2}])
    service.script("grpc", DO_GET, [{"forward": True, "fail_after": 3, "status": 13, "message": "lost"}])
    assert read_items(client.scan_flight(qid)) == [[0, 1, 2], [3, 4, 5], "OSError: Io error: Internal error, lost",
                                                   [100, 101]]
    assert [e["request"] for e in calls(service, POLL)] == [{"type": "PATH", "path": [str(qid)]}, more]
    assert [(e["kinds"], e["code"]) for e in calls(service, "relayed " + DO_GET)] == [
        (["schema", "batch", "batch"], 13), (["schema", "batch"], 0)]


# --- the scan -----------------------------------------------------------------

def test_status_table(service, client):
    schema = pa.schema([("x", pa.int32())])
    qid = uuid.uuid4()
    service.script("grpc", STATUS, [{"json": [{"status": s} for s in (1, 6, 1, 2)]}])
    script_result(service, schema, [], tickets=[])
    assert read(client.scan_flight(qid)).num_rows == 0
    (poll,) = calls(service, POLL)
    assert poll["request"] == {"type": "PATH", "path": [str(qid)]}

    for status in (4, 5):
        service.reset()
        service.script("grpc", STATUS, [{"json": [{"status": status}]}])
        assert client.scan_flight(uuid.uuid4()) is None
        assert calls(service, POLL) == []

    service.reset()
    service.script("grpc", STATUS, [{"responses": []}])
    script_result(service, schema, [], tickets=[])
    assert read(client.scan_flight(uuid.uuid4())).num_rows == 0

    for status in (0, 7, -1):
        service.reset()
        service.script("grpc", STATUS, [{"json": [{"status": status}]}])
        with pytest.raises(RuntimeError) as e:
            client.scan_flight(uuid.uuid4())
        assert str(e.value) == "Error calling gRPC endpoint, Internal error, Unknown query status"

    with pytest.raises(TypeError) as e:
        client.scan_flight(str(uuid.uuid4()))
    assert str(e.value) == "Expected a `uuid.UUID` instance."


def test_first_flight_info_failures(service, client):
    service.script("grpc", POLL, [{"json": [{}]}])
    with pytest.raises(ValueError) as e:
        client.scan_flight(uuid.uuid4())
    assert str(e.value) == "Protocol error: PollInfo.info missing"

    service.script("grpc", POLL, [{"json": [{"info": {}}]}])
    with pytest.raises(ValueError) as e:
        client.scan_flight(uuid.uuid4())
    assert str(e.value) == ("Arrow error: Parser error: The buffer length is less than 4 and missing the "
                            "continuation marker or length of buffer")

    service.script("grpc", POLL, [{"status": 7, "message": "no"}])
    with pytest.raises(RuntimeError) as e:
        client.scan_flight(uuid.uuid4())
    assert "no" in str(e.value)

    service.script("grpc", POLL, [{"pad_to": 5 * 1024 * 1024}])
    with pytest.raises(RuntimeError):
        client.scan_flight(uuid.uuid4())


# The child makes its client, then holds its address space to what it uses
# plus 512 MiB, scans and prints what came and how much its peak grew.
LIMITED_INFO_SCAN = r"""
import os, resource, uuid
import ostrel_zurud as oz
client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                            oz.ClientOptions("http://127.0.0.1:9"))
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (512 << 20), resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    client.scan_flight(uuid.uuid4())
    print("scanned")
except Exception as e:
    print(type(e).__name__, e)
print("peak growth", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) << 10)
"""


def run_limited_scan(service):
    env = {"PORT": str(service.fakes["grpc"]["plain_port"]), "OSTREL_ZURUD_ACCESS_TOKEN": service.token,
           "OSTREL_ZURUD_WORKER_THREADS": "2", "MALLOC_ARENA_MAX": "2"}
    return run_python(LIMITED_INFO_SCAN, extra_env=env, timeout=120)


# A FlightInfo of 1 MiB whose schema reaches one 1 MiB string 1,500 times is
# refused as an invalid schema, without copying the string once per visit.
@pytest.mark.parametrize("shape", SHARED_SCHEMA_SHAPES)
def test_a_flight_info_schema_sharing_one_string_is_refused(service, shape):
    message = shared_string_schema(shape, 1500, 1 << 20)
    service.script("grpc", POLL, [{"json": [{"info": info(None, ["A"], schema_bytes=encapsulate(message))}]}])
    r = run_limited_scan(service)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == (f"ValueError Arrow error: Ipc error: invalid schema: its names, metadata and fields come to "
                        f"more than the {len(message)} bytes of its message (one string or table is listed many "
                        "times)"), r.stdout
    assert int(lines[1].split()[-1]) < 64 << 20, r.stdout


# A FlightInfo's schema is held to a stream's rules: every string UTF-8, and
# no NUL in a name or time zone, which the C interface would cut it at.
@pytest.mark.parametrize("old, new, refused", BAD_SCHEMA_STRINGS)
def test_a_flight_info_schema_string_that_is_not_utf8_or_would_be_cut_is_refused(service, client, old, new,
                                                                                  refused):
    (message, _), _ = schema_strings_changed((old, new))
    service.script("grpc", POLL, [{"json": [{"info": info(None, ["A"], schema_bytes=encapsulate(message))}]}])
    with pytest.raises(ValueError) as e:
        client.scan_flight(uuid.uuid4())
    assert str(e.value) == "Arrow error: Ipc error: " + refused


# Held to what it uses plus OZ_HEADROOM bytes, the child starts a result from
# the first FlightInfo in OZ_INFO and reads its stream with pyarrow.
LIMITED_START = r"""
import os, resource
import pyarrow as pa
import _ostrel_zurud_probe as probe
with open(os.environ["OZ_INFO"], "rb") as f:
    info = f.read()
uri = "http://127.0.0.1:" + os.environ["PORT"]
# The runtime, the channel and pyarrow's import start before the limit.
pa.RecordBatchReader.from_stream(probe.flight_from_info(uri, bytes.fromhex(os.environ["OZ_SMALL"]))).read_all()
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + int(os.environ["OZ_HEADROOM"]), resource.RLIM_INFINITY))
try:
    result = probe.flight_from_info(uri, info)
    print("started")
    pa.RecordBatchReader.from_stream(result).read_all()
    print("read")
except Exception as e:
    print(type(e).__name__, e)
"""


# An honest schema too large for the memory left (one 128 MiB name) fails to
# decode: the result starts, and its stream answers the memory error, as a
# failure anywhere later in a scan would. The child's limit leaves room for
# the copies made before the decoding (the probe's own), not for the
# decoding's.
def test_running_out_of_memory_on_the_first_flight_info_is_the_streams_memory_error(service, tmp_path):
    name_bytes = 128 << 20
    schema = pa.schema([pa.field("n" * name_bytes, pa.int32())]).serialize().to_pybytes()
    (tmp_path / "info").write_bytes(bytes_field(1, schema))
    del schema
    small = pa.schema([("x", pa.int32())]).serialize().to_pybytes()
    env = {"PORT": str(service.fakes["grpc"]["plain_port"]), "OZ_INFO": str(tmp_path / "info"),
           "OZ_SMALL": bytes_field(1, small).hex(), "OZ_HEADROOM": str(7 * name_bytes // 2),
           "OSTREL_ZURUD_WORKER_THREADS": "2", "MALLOC_ARENA_MAX": "2"}
    r = run_python(LIMITED_START, extra_env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["started", "ArrowMemoryError Memory error: out of memory while decoding the schema"]


# --- the stream ---------------------------------------------------------------

def test_stream_errors_then_the_rest(service, client):
    table = pa.table({"x": pa.array([1, 2, 3], pa.int32())})
    script_result(service, table.schema, [{"status": 5, "message": "gone"}, answer(table)], tickets=["A", "B"])
    result = client.scan_flight(uuid.uuid4())
    reader = pa.RecordBatchReader.from_stream(result)
    with pytest.raises(OSError) as e:
        reader.read_next_batch()
    assert "Io error: Some requested entity was not found, gone" in str(e.value)


def test_a_body_without_its_header_is_a_stream_error(service, client):
    # Rows 10-19 come without their header: an error where they stood, and the
    # rest of that answer is abandoned, never a result silently short of them.
    # A message with app metadata alone, neither header nor body, is passed over.
    table = pa.table({"x": pa.array(range(30), pa.int32())})
    schema, rows_0, rows_10, rows_20 = split_messages(write_stream(table, chunk=10))
    metadata_only = bytes_field(3, b"progress")
    messages = [flight_data(*schema), metadata_only, flight_data(*rows_0), flight_data(b"", rows_10[1]),
                flight_data(*rows_20)]
    b = pa.table({"x": pa.array([100], pa.int32())})
    script_result(service, table.schema, [{"responses": [m.hex() for m in messages]}, answer(b)], tickets=["A", "B"])
    assert read_items(client.scan_flight(uuid.uuid4())) == [
        list(range(10)), f"ArrowInvalid: Ipc error: a message body of {len(rows_10[1])} bytes came without its header",
        [100],
    ]


# Streams as writers make them, each answer of two endpoints read as pyarrow
# reads the same bytes: fields that share one dictionary (the FlightInfo's
# schema sharing it too), and a table cut into batches of 4 whose 8th batch,
# compressed, carries inner offsets longer than its rows need.
@pytest.mark.parametrize("shape", ["fields sharing one dictionary", "nested lists in batches of 4"])
def test_streams_as_writers_make_them_read_as_pyarrow_reads_them(service, client, shape):
    if shape == "fields sharing one dictionary":
        batches = fx.shared_dictionary_batches()
        messages = fx.sharing_one_dictionary(write_stream(batches, schema=batches[0].schema, deltas=True))
    else:
        messages = split_messages(write_stream(fx.nested_lists("list<map<string, int64>>"), compression="zstd",
                                               chunk=4))
    reference = ipc.open_stream(fx.stream_of(messages)).read_all()
    service.script("grpc", POLL, [{"json": [{"info": info(reference.schema, ["A", "B"],
                                                          schema_bytes=encapsulate(messages[0][0]))}]}])
    service.script("grpc", DO_GET, [{"responses": [flight_data(*m).hex() for m in messages]}] * 2)
    got = read(client.scan_flight(uuid.uuid4()))
    assert got.equals(pa.concat_tables([reference, reference]))


def test_an_answer_without_a_data_message_is_a_stream_error(service, client):
    # Answers that end with status OK before any message with an IPC header (no
    # message at all, app metadata alone) are the Flight client's error where
    # their rows would stand, never an endpoint read as empty; the rest follows.
    # A schema alone is an endpoint without rows.
    b = pa.table({"x": pa.array([100], pa.int32())})
    metadata_only = bytes_field(3, b"progress").hex()
    schema_only = answer(b.slice(0, 0))["responses"][:1]
    script_result(service, b.schema, [{"responses": []}, {"responses": [metadata_only, metadata_only]},
                                      {"responses": schema_only}, answer(b)])
    never = "ArrowInvalid: Ipc error: Server never sent a data message"
    assert read_items(client.scan_flight(uuid.uuid4())) == [never, never, [100]]


def test_a_null_count_the_bitmap_contradicts_is_a_stream_error(service, client):
    # Field nodes whose null count disagrees with the validity bitmap: 3 nulls
    # claimed of 3 values with 1 null, and one too few and one too many of 70
    # values with 2 nulls. Each is an error where its batch stood; the same
    # answers as written read back.
    def answer_claiming(values, claimed):
        schema, (header, body) = split_messages(write_stream(pa.table({"x": pa.array(values, pa.int32())})))
        node = struct.pack("<qq", len(values), values.count(None))
        assert header.count(node) == 1
        header = header.replace(node, struct.pack("<qq", len(values), claimed))
        return {"responses": [flight_data(*schema).hex(), flight_data(header, body).hex()]}

    three = [1, None, 3]
    seventy = [None] + list(range(1, 69)) + [None]

    def error(claimed, found):
        return (f"ArrowInvalid: Ipc error: invalid array for field 'x' (int32): expected {claimed} nulls by the "
                f"null count but found {found} in the validity bitmap")

    answers = [answer_claiming(three, 3), answer_claiming(three, 1), answer_claiming(seventy, 1),
               answer_claiming(seventy, 3), answer_claiming(seventy, 2)]
    script_result(service, pa.schema([("x", pa.int32())]), answers)
    assert read_items(client.scan_flight(uuid.uuid4())) == [error(3, 1), three, error(1, 2), error(3, 2), seventy]


def test_capsule_once_and_schema_argument(service, client):
    schema = pa.schema([("x", pa.int32())])
    script_result(service, schema, [], tickets=[])
    result = client.scan_flight(uuid.uuid4())
    assert type(result).__name__ == "FlightResult"
    assert type(result).__module__ == "builtins"
    with pytest.raises(TypeError) as e:
        result.__arrow_c_stream__(schema="x")
    assert str(e.value) == "'str' object is not an instance of 'PyCapsule'"
    capsule = result.__arrow_c_stream__(None)
    assert "arrow_array_stream" in repr(capsule)
    for args in ((), (None,)):
        with pytest.raises(RuntimeError) as e:
            result.__arrow_c_stream__(*args)
        assert str(e.value) == "__arrow_c_stream called more than once on FlightResult"
    with pytest.raises(TypeError):
        type(result)()
    with pytest.raises(TypeError):
        type("Sub", (type(result),), {})


@pytest.mark.parametrize("how", ["position", "requested_schema", "schema"])
def test_the_requested_schema_by_position_and_either_keyword(service, client, how):
    # Consumers of the stream protocol pass its keyword, `requested_schema`.
    table = pa.table({"x": pa.array([1, 2, 3], pa.int32())})
    script_result(service, table.schema, [answer(table)])
    result = client.scan_flight(uuid.uuid4())
    assert type(result).__arrow_c_stream__.__text_signature__ == "($self, requested_schema=None)"

    def call(value):
        return result.__arrow_c_stream__(value) if how == "position" else result.__arrow_c_stream__(**{how: value})

    with pytest.raises(TypeError) as e:
        call("x")
    assert str(e.value) == "'str' object is not an instance of 'PyCapsule'"
    capsule = call(pa.schema([("y", pa.string())]).__arrow_c_schema__())
    assert pa.RecordBatchReader._import_from_c_capsule(capsule).read_all() == table


@pytest.mark.parametrize("args, kwargs", [
    ((), {"requested_schema": None, "schema": None}),
    ((None,), {"requested_schema": None}),
    ((None,), {"schema": None}),
])
def test_the_requested_schema_given_twice(service, client, args, kwargs):
    script_result(service, pa.schema([("x", pa.int32())]), [], tickets=[])
    result = client.scan_flight(uuid.uuid4())
    with pytest.raises(TypeError) as e:
        result.__arrow_c_stream__(*args, **kwargs)
    assert str(e.value) == "FlightResult.__arrow_c_stream__() got multiple values for argument 'requested_schema'"
    # The refused call took nothing: the stream is still there.
    assert read(result).num_rows == 0


@pytest.mark.parametrize("held", ["never answered", "pyarrow's answer paused"])
def test_dropping_the_result_or_the_capsule_cancels_the_fetch(service, client, held):
    schema = pa.schema([("x", pa.int32())])
    for drop_capsule in (False, True):
        service.reset()
        if held == "never answered":
            script_result(service, schema, [{"never": True}], tickets=["A"])
            qid, waiting = uuid.uuid4(), DO_GET
        else:
            upload(service, "A", pa.table({"x": pa.array([1], pa.int32())}))
            service.script("grpc", DO_GET, [{"forward": True, "pause_after": 1}])
            qid, waiting = serve_result(service, ["A"]), "paused " + DO_GET
        result = client.scan_flight(qid)
        wait_for(lambda: calls(service, waiting), waiting)
        if drop_capsule:
            capsule = result.__arrow_c_stream__()
            del capsule
        del result
        wait_for(lambda: calls(service, "cancelled " + DO_GET), "cancellation", timeout=10)
        assert len(calls(service, "cancelled " + DO_GET)) == 1


# --- interrupts and exit, each in a child interpreter -----------------------

# A ctypes walker of the C stream: exact codes and texts, reading on after errors.
WALKER = r'''
import ctypes, os, signal, sys, threading, time, uuid
import ostrel_zurud as oz

class ArrowArray(ctypes.Structure):
    pass
ArrowArray._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
                       ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
                       ("buffers", ctypes.c_void_p), ("children", ctypes.c_void_p), ("dictionary", ctypes.c_void_p),
                       ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]
class Stream(ctypes.Structure):
    pass
GET_NEXT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(Stream), ctypes.POINTER(ArrowArray))
LAST_ERROR = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(Stream))
Stream._fields_ = [("get_schema", ctypes.c_void_p), ("get_next", GET_NEXT), ("get_last_error", LAST_ERROR),
                   ("release", ctypes.c_void_p), ("private_data", ctypes.c_void_p)]
RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

def stream_of(result):
    cap = result.__arrow_c_stream__()
    return cap, ctypes.cast(ctypes.pythonapi.PyCapsule_GetPointer(cap, b"arrow_array_stream"), ctypes.POINTER(Stream))

def get_next(s):
    a = ArrowArray()
    code = s.contents.get_next(s, ctypes.byref(a))
    if code:
        return code, s.contents.get_last_error(s).decode()
    if not a.release:
        return 0, "end"
    n = a.length
    RELEASE(a.release)(ctypes.byref(a))
    return 0, n

def interrupt_in(seconds):
    def fire():
        global fired
        fired = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(seconds, fire).start()

client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                            oz.ClientOptions("http://127.0.0.1:9"))
'''


def run_child(service, body, timeout=60):
    port = str(service.fakes["grpc"]["plain_port"])
    return run_python(WALKER + body, extra_env={"PORT": port, "OSTREL_ZURUD_ACCESS_TOKEN": service.token},
                      timeout=timeout)


def test_ctrl_c_ends_waits_and_the_stream_goes_on(service):
    table = pa.table({"x": pa.array([1, 2, 3], pa.int32())})
    service.script("grpc", STATUS, [{"never": True}, {"json": [{"status": 3}]}])
    script_result(service, table.schema, [dict(answer(table), delay=1.5)])
    r = run_child(service, r'''
interrupt_in(0.3)
try:
    client.scan_flight(uuid.uuid4())
    print("no interrupt")
except KeyboardInterrupt:
    print("status wait", round(time.monotonic() - fired, 3))
result = client.scan_flight(uuid.uuid4())
cap, s = stream_of(result)
interrupt_in(0.3)
code, text = get_next(s)
print("get_next", code, text, round(time.monotonic() - fired, 3))
print("next", get_next(s), get_next(s))
''')
    assert r.returncode == 0, r.stderr
    # The status never comes and the batch comes 1.5 s after the request: an
    # answer before either is the interrupt's (the elapsed times are printed
    # for the record; time limits are the benchmarks' business).
    lines = r.stdout.splitlines()
    assert lines[0].startswith("status wait ")
    # The interrupt's text is that of the exception instance (empty).
    assert lines[1].rsplit(" ", 1)[0] == "get_next 22 External error: KeyboardInterrupt: "
    assert lines[2] == "next (0, 3) (0, 'end')"


# The child's own measure of an interrupt: a thread blocked on the signal
# wakeup fd notes when SIGINT arrived; each wait prints how long after that
# it ended.
TMUX_BODY = r'''
import select
wake_r, wake_w = os.pipe()
os.set_blocking(wake_w, False)
signal.set_wakeup_fd(wake_w)
arrived = threading.Event()

def watch():
    global arrival
    while True:
        select.select([wake_r], [], [])
        os.read(wake_r, 16)
        arrival = time.monotonic()
        arrived.set()

threading.Thread(target=watch, daemon=True).start()

def since_arrival():
    ended = time.monotonic()
    arrived.wait(10)
    arrived.clear()
    return round((ended - arrival) * 1000)

def say(*words):
    print(*words, flush=True)

say("status wait")
try:
    client.scan_flight(uuid.uuid4())
    say("no interrupt")
except KeyboardInterrupt:
    say("KeyboardInterrupt after", since_arrival(), "ms")
cap, s = stream_of(client.scan_flight(uuid.UUID(os.environ["QID"])))
say("batch wait")
code, text = get_next(s)
say("get_next", code, "after", since_arrival(), "ms:", text)
say("next", get_next(s), get_next(s))
'''


def test_ctrl_c_typed_in_a_terminal(service, tmp_path):
    # The script runs in a tmux pane and C-c goes through the terminal, as a
    # user's would: during the status wait, then during get_next on a batch
    # that pyarrow's answer holds back until the test releases it.
    import shlex
    import shutil
    import subprocess
    import tempfile

    if not shutil.which("tmux"):
        pytest.skip("tmux is not installed")
    table = pa.table({"x": pa.array([1, 2, 3], pa.int32())})
    upload(service, "A", table)
    qid = serve_result(service, ["A"])
    service.script("grpc", STATUS, [{"never": True}])
    service.script("grpc", DO_GET, [{"forward": True, "pause_after": 1, "release": "slow"}])
    script = tmp_path / "interrupted.py"
    script.write_text(WALKER + TMUX_BODY)
    out = tmp_path / "out.txt"
    # A socket path of its own, short enough for the socket address.
    sock = os.path.join(tempfile.mkdtemp(prefix="oz-tmux-"), "s")
    tmux = ["tmux", "-S", sock, "-f", os.devnull]
    env = child_env(extra={"PORT": str(service.fakes["grpc"]["plain_port"]), "QID": str(qid),
                           "OSTREL_ZURUD_ACCESS_TOKEN": service.token}, drop=("TMUX", "TMUX_PANE"))
    command = f"exec {shlex.quote(sys.executable)} {shlex.quote(str(script))} > {shlex.quote(str(out))} 2>&1"
    started = subprocess.run(tmux + ["new-session", "-d", "-s", "oz", "-x", "120", "-y", "30", command],
                             env=env, capture_output=True, text=True, timeout=30)
    if started.returncode != 0:
        pytest.skip(f"tmux cannot start a session: {started.stderr.strip()}")

    def lines():
        return out.read_text().splitlines() if out.exists() else []

    def ctrl_c():
        subprocess.run(tmux + ["send-keys", "-t", "oz", "C-c"], check=True, timeout=30)

    try:
        wait_for(lambda: lines()[:1] == ["status wait"] and calls(service, STATUS), "status wait")
        ctrl_c()
        wait_for(lambda: "batch wait" in lines() and calls(service, "paused " + DO_GET), "slow batch")
        ctrl_c()
        wait_for(lambda: any(line.startswith("get_next") for line in lines()), "get_next")
        service.call("POST", "/admin/flight/release", {"name": "slow"})
        wait_for(lambda: any(line.startswith("next") for line in lines()), "the batch")
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True, timeout=30)
        shutil.rmtree(os.path.dirname(sock), ignore_errors=True)
        got = lines()
        print("\n".join(got))
    status, get_next, after = got[1], got[3], got[4]
    assert status.startswith("KeyboardInterrupt after "), got
    assert get_next.startswith("get_next 22 after ") and get_next.endswith(" ms: External error: KeyboardInterrupt: "), got
    assert after == "next (0, 3) (0, 'end')", got
    # The child measures from the signal's arrival; the bound is loose on
    # purpose (a loaded machine), the figures are printed for the record.
    for line in (status, get_next):
        assert int(line.split(" after ")[1].split()[0]) < 1000, line


def test_exit_with_a_live_stream_or_a_reader_thread(service):
    schema = pa.schema([("x", pa.int32())])
    service.script("grpc", POLL, [{"json": [{"info": info(schema, ["A"])}], "sticky": True}])
    service.script("grpc", DO_GET, [{"never": True, "sticky": True}])
    for reader in ("", "threading.Thread(target=get_next, args=(s,), daemon=True).start(); time.sleep(0.3)"):
        r = run_child(service, f'''
result = client.scan_flight(uuid.uuid4())
cap, s = stream_of(result)
{reader}
print("exiting")
''')
        assert (r.returncode, r.stdout) == (0, "exiting\n"), r.stderr


def test_growing_result_is_polled_with_the_last_descriptor(service, client):
    tables = [pa.table({"x": pa.array([i], pa.int32())}) for i in range(5)]
    schema = tables[0].schema

    def poll(tickets, next_cmd):
        step = {"info": info(schema, tickets)}
        if next_cmd:
            step["flightDescriptor"] = {"type": "CMD", "cmd": base64.b64encode(next_cmd).decode()}
        return {"json": [step]}

    service.script("grpc", POLL, [poll("ABC", b"d1"), poll("ABCDE", b"d2"), poll("AB", b"d3"), poll("ABCDE", None)])
    service.script("grpc", DO_GET, [answer(t) for t in tables])
    got = read(client.scan_flight(uuid.uuid4()))
    assert got.column("x").to_pylist() == [0, 1, 2, 3, 4]
    tickets = [base64.b64decode(e["request"]["ticket"]) for e in calls(service, DO_GET)]
    assert tickets == [b"A", b"B", b"C", b"D", b"E"]
    sent = [e["request"].get("cmd") for e in calls(service, POLL)]
    assert sent == [None] + [base64.b64encode(c).decode() for c in (b"d1", b"d2", b"d3")]


@pytest.mark.parametrize("ordered", [True, False])
def test_migrating_partitions_are_asked_again(service, client, ordered):
    # An ordered result waits a second and asks the same endpoint again; an
    # unordered one asks the others first and comes back to it.
    tables = {t: pa.table({"x": pa.array([i], pa.int32())}) for i, t in enumerate("ABC")}
    migrating = {"status": 14, "message": "Migrating Partition"}
    schema = tables["A"].schema
    service.script("grpc", POLL, [{"json": [{"info": info(schema, "ABC", ordered=ordered)}]}])
    if ordered:
        steps, asked, rows = [migrating, migrating, answer(tables["A"])], "AAABC", [0, 1, 2]
    else:
        steps, asked, rows = [migrating], "ABCA", [1, 2, 0]
    service.script("grpc", DO_GET, steps + [answer(tables[t]) for t in ("BC" if ordered else "BCA")])
    assert read(client.scan_flight(uuid.uuid4())).column("x").to_pylist() == rows
    gets = calls(service, DO_GET)
    assert "".join(base64.b64decode(e["request"]["ticket"]).decode() for e in gets) == asked
    gaps = [b["time"] - a["time"] for a, b in zip(gets, gets[1:])]
    if ordered:
        assert all(0.95 <= g < 5 for g in gaps[:2]), gaps
    else:
        assert all(g < 0.9 for g in gaps), gaps


def test_a_failing_poll_is_one_error_after_the_queued_batches(service, client):
    table = pa.table({"x": pa.array([1, 2], pa.int32())})
    service.script("grpc", POLL, [
        {"json": [{"info": info(table.schema, ["A"]), "flightDescriptor": {"type": "CMD", "cmd": "ZA=="}}]},
        {"status": 9, "message": "poll refused"},
    ])
    service.script("grpc", DO_GET, [answer(table)])
    reader = pa.RecordBatchReader.from_stream(client.scan_flight(uuid.uuid4()))
    rows, errors = 0, []
    while True:
        try:
            rows += reader.read_next_batch().num_rows
        except StopIteration:
            break
        except OSError as e:
            errors.append(str(e))
    assert rows == 2
    assert len(errors) == 1 and "Io error: " in errors[0] and "poll refused" in errors[0]


# --- what one message costs, read in a child under a memory limit ------------

# The child reads the scripted result with its address space held to what it
# uses after the import plus 1 GiB, and prints each item of the C stream with
# how far the peak of its resident set grew meanwhile.
LIMITED_SCAN = """
import json, resource
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (1 << 30), resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
cap, s = stream_of(client.scan_flight(uuid.uuid4()))
items = [get_next(s)]
while items[-1] != (0, "end") and len(items) < 5:
    items.append(get_next(s))
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"items": items, "grown_mib": grown / 1024}))
"""


@pytest.mark.parametrize("shape", ["one region listed 16 times", "1,500 misaligned views"])
def test_a_message_costs_what_it_yields(service, shape):
    if shape == "one region listed 16 times":
        (schema, batch), arrow_schema = fx.one_frame_listed(16, 1 << 28), pa.schema([("x", pa.int32())])
        expected = [[0, 5], [0, "end"]]
    else:
        (schema, batch), arrow_schema = fx.views_at_one_offset(1500), pa.schema([("s", pa.string_view())])
        expected = [[0, 0], [0, "end"]]
    script_result(service, arrow_schema, [{"responses": [flight_data(*schema).hex(), flight_data(*batch).hex()]}])
    r = run_python(WALKER + LIMITED_SCAN, timeout=120,
                   extra_env={"PORT": str(service.fakes["grpc"]["plain_port"]),
                              "OSTREL_ZURUD_ACCESS_TOKEN": service.token, "MALLOC_ARENA_MAX": "2"})
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["items"] == expected
    assert out["grown_mib"] < 64, out
