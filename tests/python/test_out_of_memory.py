"""Out of memory, the module never aborts the process and never waits for
ever: an import whose allocation fails says which class it could not make,
a Python object that cannot be made for a result is the interpreter's
MemoryError, and a transfer that finds no memory for its answer ends its
call with an error. A failed allocation is never the panic exception, which
`except Exception` misses. Every case runs in a child, with a time bound: a
failed allocation of the interpreter (the probe _oz_alloc_probe), or an
address-space limit."""

import base64
import concurrent.futures
import json
import subprocess
import sys
import uuid

import pytest

from support import child_env, run_python_json

pytestmark = pytest.mark.usefixtures("signed_in")

MIB = 1 << 20

# The module's exec in a child: "count" counts its allocations (before its
# version probe's snippet is compiled, and in all); "before N" fails
# allocation N of the exec, "after N" the one N after the snippet returned
# (and counts those, for N out of reach). The version probe's own compiling
# and reading, and the modules the exec imports, are the interpreter's code,
# whose failures are its own (crashes included: 3.12's compiler frees what it
# never allocated): no allocation of theirs fails. Only "after" follows the
# snippet with a profile function, which 3.12 cannot call without memory
# ("SystemError: Missing frame when calling profile function."). The hash
# seed is fixed, so that each run allocates as the one that counted.
EXEC_FAILING = r"""
import importlib.util, json, sys
# Imported by the exec when they are not yet: their Python code is the
# interpreter's.
import atexit, datetime, uuid
import _oz_alloc_probe as alloc
spec = importlib.util.find_spec("ostrel_zurud")
module = importlib.util.module_from_spec(spec)
phase, n = sys.argv[1], int(sys.argv[2])
counts = {}
def probe_snippet(frame, event, arg):
    code = frame.f_code
    if event == "return" and code.co_filename == "<string>" and code.co_name == "<module>" and "oc_version" in code.co_names:
        sys.setprofile(None)
        alloc.fail_allocations(n, 1)
def probe_compile(event, args):
    # Raised as the interpreter starts to compile the snippet.
    if event == "compile" and phase == "count" and "compile" not in counts and "oc_version" in str(args[0]):
        counts["compile"] = alloc.count()
sys.addaudithook(probe_compile)
if phase == "after":
    sys.setprofile(probe_snippet)
try:
    # Armed inside the try: an allocation of the interpreter's own on its
    # way into the exec (3.12 and later make some) fails as its MemoryError.
    alloc.fail_allocations(n if phase == "before" else 1 << 62, 1)
    spec.loader.exec_module(module)
    total = alloc.stop()  # the exec's allocations alone, not those of this script's own end
    out = ["imported"]
except BaseException as e:
    total = alloc.stop()
    cause = e.__cause__
    out = [type(e).__name__, str(e), type(cause).__name__ if cause else None]
sys.setprofile(None)
print(json.dumps(out + [[counts.get("compile"), total]]))
"""


def exec_failing(point):
    phase, n = point
    r = subprocess.run([sys.executable, "-c", EXEC_FAILING, phase, str(n)], env=child_env(extra={"PYTHONHASHSEED": "0"}),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (point, r.returncode, r.stderr[-3000:])
    return json.loads(r.stdout.splitlines()[-1])


# What one failed allocation of the exec may end in besides the import.
ALLOWED = [
    # The interpreter's own, where a step of ours calls it.
    lambda kind, text, cause: kind == "MemoryError",
    # A class (or its class attributes) that could not be made.
    lambda kind, text, cause: kind == "RuntimeError" and cause == "MemoryError" and (
        text.startswith("An error occurred while initializing class ") or
        text.startswith("An error occurred while initializing `") and text.endswith(".__dict__`")),
]


def names_a_class(outcome):
    return outcome[0] == "RuntimeError" and outcome[1].startswith("An error occurred while initializing class ")


# 3.13's type creation (PyType_FromSpec) corrupts the interpreter's heap
# when one of its own allocations fails, whoever calls it (a ctypes call
# alone crashes so), and the module makes its classes after the version
# probe: there only the points before it fail. The same abi3 module fails
# at every point on the older interpreters.
TYPE_CREATION_SURVIVES_A_FAILURE = sys.version_info < (3, 13)


@pytest.fixture(scope="module")
def exec_points():
    """The exec's allocation points to fail: every one before its version
    probe is compiled, every third after it has run."""
    imported, (before, total) = exec_failing(("count", 0))
    assert imported == "imported" and 0 < before < total, (before, total)
    points = [("before", n) for n in range(before)]
    if TYPE_CREATION_SURVIVES_A_FAILURE:
        imported, (_, after) = exec_failing(("after", 1 << 62))
        assert imported == "imported" and after > 0
        points += [("after", n) for n in range(0, after, 3)]
    return points


# The points are some six hundred children on the older interpreters: in
# cases of their own, each a share of them (every SHARDS-th), a machine of
# two cores runs each within its bound.
SHARDS = 16


# Each allocation point of the module's exec, failed in turn: the import
# raises what says what failed, or succeeds; it never aborts, it never
# raises an error that was never set ("SystemError: error return without
# exception set"), and a failed allocation is never the panic exception.
@pytest.mark.parametrize("shard", range(SHARDS))
def test_a_failed_allocation_of_the_import_never_aborts_and_says_what_failed(exec_points, shard):
    points = exec_points[shard::SHARDS]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        outcomes = dict(zip(points, pool.map(exec_failing, points)))
    unexplained = {p: o[:3] for p, o in outcomes.items()
                   if o[0] != "imported" and not any(allowed(*o[:3]) for allowed in ALLOWED)}
    assert not unexplained, unexplained


# Where a class could not be made, the import's error names it, with the
# interpreter's MemoryError as its cause: the first points after the
# version probe fall in the first class's making.
@pytest.mark.skipif(not TYPE_CREATION_SURVIVES_A_FAILURE, reason="type creation cannot fail safely on 3.13")
def test_a_class_that_could_not_be_made_is_named(exec_points):
    after = [p for p in exec_points if p[0] == "after"][:40]
    outcome = None
    for point in after:
        outcome = exec_failing(point)
        if names_a_class(outcome):
            break
    assert names_a_class(outcome), outcome
    assert outcome[2] == "MemoryError", outcome


# A result whose head (48 MiB of bytes) finds no memory for its Python
# object: the interpreter's MemoryError; never an abort. The call's deadline
# and the child's bound only catch a hang: a loaded machine may take many
# seconds to make and send the answer.
LARGE_HEAD = r"""
import json, os, uuid
import _oz_alloc_probe as alloc
import ostrel_zurud as oz
client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                            oz.ClientOptions("http://127.0.0.1:9"))
alloc.fail_large_allocations(32 << 20)
try:
    client.get_direct_query_result(uuid.uuid4(), 150_000)
    out = ["done"]
except BaseException as e:
    out = [type(e).__name__, str(e)]
alloc.stop()
print(json.dumps(out))
"""


def test_a_result_head_without_memory_for_its_object_is_memory_error(service):
    head = base64.b64encode(bytes(48 * MIB)).decode()
    service.script("grpc", "/ostrel_zurud.compute_plane.client.v1.ClientService/GetQueryResult",
                   [{"json": [{"queryResult": {}, "queryStatus": 3, "computeInfo": {"data": head}}]}])
    got = run_python_json(LARGE_HEAD, "the result's conversion never ended",
                          extra_env={"PORT": str(service.fakes["grpc"]["plain_port"])}, timeout=180)
    assert got == ["MemoryError", ""]


# The child makes its clients (the scheduler's, the control plane's), then
# holds its address space to what it uses plus ROOM bytes.
LIMITED_DETAILS = r"""
import json, os, resource, uuid
import ostrel_zurud as oz
client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                            oz.ClientOptions("http://127.0.0.1:" + os.environ["OBSERVATORY"]))
oz.ApiClient()
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + int(os.environ["ROOM"]), resource.RLIM_INFINITY))
try:
    client.get_query_details(uuid.uuid4())
    out = ["done"]
except BaseException as e:
    out = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


def a_record_named(name):
    from ozpeer.fake_observatory import detail
    return json.dumps(dict(detail(str(uuid.uuid4())), user_name=name))


# An answer of 48 MiB and the room left for it: one that cannot be held
# fails its transfer; a record that is held but whose name finds no room
# fails the conversion with MemoryError, or (where the transfer's own
# buffers took the room) its transfer. With 96 MiB the record and its name
# fit where the transfer's buffers were given back first: then its result.
DETAILS_WITHOUT_MEMORY = {
    "an answer larger than the room": (lambda: "x" * (48 * MIB), 32 * MIB, {"body"}),
    "a name that finds no room, 48 MiB left": (lambda: a_record_named("x" * (48 * MIB)), 48 * MIB, {"memory", "body"}),
    "a name that finds no room, 64 MiB left": (lambda: a_record_named("x" * (48 * MIB)), 64 * MIB, {"memory", "body"}),
    "a name that finds no room, 80 MiB left": (lambda: a_record_named("x" * (48 * MIB)), 80 * MIB, {"memory", "body"}),
    "a name that finds no room, 96 MiB left": (lambda: a_record_named("x" * (48 * MIB)), 96 * MIB,
                                               {"memory", "body", "result"}),
}


@pytest.mark.parametrize("case", DETAILS_WITHOUT_MEMORY)
def test_an_answer_without_memory_ends_get_query_details_with_an_error(service, case):
    body, room, allowed = DETAILS_WITHOUT_MEMORY[case]
    service.script("observatory", "*", [{"body": body()}])
    env = {"PORT": str(service.fakes["grpc"]["plain_port"]), "OBSERVATORY": str(service.fakes["observatory"]["plain_port"]),
           "OSTREL_ZURUD_WORKER_THREADS": "2", "MALLOC_ARENA_MAX": "2", "ROOM": str(room)}
    kind, *text = run_python_json(LIMITED_DETAILS, "get_query_details waited for ever for a transfer that had ended",
                                  extra_env=env)
    text = "".join(text)
    port = service.fakes["observatory"]["plain_port"]
    body_error = kind == "RuntimeError" and text.startswith(
        f"request or response body error for url (http://127.0.0.1:{port}/api/v1/query/")
    got = ("result" if kind == "done" else "memory" if (kind, text) == ("MemoryError", "") else
           "body" if body_error else None)
    assert got in allowed, (kind, text)


# The C stream that the Arrow IPC reader exports (the Flight result's, here
# driven by the IPC probe), read by pyarrow with the C++ allocations of the
# reader's code on that thread failed (the probe _oz_new_probe, loaded before
# the objects whose allocations it fails): "one" fails allocation N alone,
# "from" N and every one after it. argv: the mode, N (a huge N counts them).
EXPORT_FAILING = r"""
import json, os, sys
flags = sys.getdlopenflags()
sys.setdlopenflags(flags | os.RTLD_GLOBAL)
import _oz_new_probe as new
sys.setdlopenflags(flags)
import pyarrow as pa
import _oz_ipc_probe as ipc
table = pa.table({"n": pa.array([1, None, 3], pa.int64()), "s": pa.array(["a", "bb", None]),
                  "d": pa.array(["x", "y", "x"]).dictionary_encode(), "l": pa.array([[1], [], [2, 3]])})
sink = pa.BufferOutputStream()
with pa.ipc.new_stream(sink, table.schema) as w:
    for batch in table.to_batches(max_chunksize=1):
        w.write_batch(batch)
capsule = ipc.read_stream(sink.getvalue().to_pybytes())
class Stream:
    def __arrow_c_stream__(self, requested_schema=None):
        return capsule
mode, n = sys.argv[1], int(sys.argv[2])
new.fail_allocations(ipc.__file__, n, 1 if mode == "one" else 1 << 40, True)
try:
    got = pa.RecordBatchReader.from_stream(Stream()).read_all()
    out = ["done", got.equals(table)]
except Exception as e:
    out = [type(e).__name__, str(e)]
print(json.dumps(out + [new.stop()]))
"""


def export_failing(point):
    r = subprocess.run([sys.executable, "-c", EXPORT_FAILING, *map(str, point)], env=child_env(),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (point, r.returncode, r.stderr[-3000:])
    return json.loads(r.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def export_points():
    """How many of the reader's allocations the read makes."""
    done, same, total = export_failing(("one", 1 << 62))
    assert (done, same) == ("done", True) and total > 0
    return total


# Every third point of the read, failed alone and with all after it, in
# shards: pyarrow's ArrowMemoryError with the reader's text, or the whole
# result; never an abort, which a callback that let the failure out into the
# consumer's C frames (its error's own text finding no memory) would be.
EXPORT_SHARDS = 4


@pytest.mark.parametrize("shard", range(EXPORT_SHARDS))
@pytest.mark.parametrize("mode", ["one", "from"])
def test_a_failed_allocation_of_the_exported_streams_read_is_arrows_memory_error(export_points, mode, shard):
    points = [(mode, n) for n in range(0, export_points, 3)][shard::EXPORT_SHARDS]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        outcomes = dict(zip(points, pool.map(export_failing, points)))
    unexplained = {p: o for p, o in outcomes.items()
                   if o[:2] != ["done", True] and not (o[0] == "ArrowMemoryError" and o[1].startswith("Memory error: "))}
    assert not unexplained, unexplained
