"""Out of file descriptors, the module never aborts the process: the call
that needed them fails with an error that says so (EMFILE, and the
process's limit), and once descriptors are free again the next call works.
Every case runs in a child, with a time bound."""

import json
import re
import subprocess
import sys

import pyarrow as pa
import pytest

from support import child_env, serve_result, upload

pytestmark = pytest.mark.usefixtures("signed_in")

RESULT = "/ostrel_zurud.control_plane.client.v1.ClientService/GetQueryResult"

# A child's lines that take every descriptor the process has left, into `held`.
TAKE_ALL = """
held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
"""

# The child does its REST and runtime work first (no gRPC), takes every
# descriptor but FREE, then makes the process's first gRPC use; then it
# gives them all back and makes it again.
FIRST_GRPC_USE = r"""
import json, os, sys, uuid
import ostrel_zurud as oz
api = oz.ApiClient()
api.get_workspaces()
def use():
    if sys.argv[1] == "scheduler connection":
        oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                           oz.ClientOptions("http://127.0.0.1:9"))
    else:
        api.get_query_result(uuid.uuid4())
""" + TAKE_ALL + r"""
for _ in range(int(sys.argv[2])):
    os.close(held.pop())
out = []
for step in ("short", "freed"):
    try:
        use()
        out.append(["done"])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
    for fd in held:
        os.close(fd)
    held = []
print(json.dumps(out))
"""

LIMIT = 64
# What gRPC's start and a first connection hold at once: with one fewer the
# connection finds no socket, or gRPC's poller no descriptor (it aborts).
NEEDED = 5


def refusal(free, limit=LIMIT):
    return (f"gRPC cannot start: its start and a first connection need {NEEDED} free file descriptors, and the "
            f"process has {free}: Too many open files (os error 24; the process's limit is {limit} open files, "
            "RLIMIT_NOFILE)\nHint: close some of the process's open files, or raise its limit (ulimit -n), and try "
            "again")


# What the first use gives when gRPC cannot start: the scheduler's connection
# and the control plane's call wrap the refusal each in its own way; neither
# advises a restart of the query, which would meet the same limit.
REFUSED = {
    "scheduler connection": lambda free, limit=LIMIT: (
        "RuntimeError", f"Error setting up gRPC connection, transport error\n{refusal(free, limit)}"),
    "control-plane call": lambda free, limit=LIMIT: (
        "RuntimeError", f"Error calling gRPC endpoint, Some resource has been exhausted, {refusal(free, limit)}"),
}


def refused_with(use, outcome, limit=LIMIT):
    """The count of free descriptors that the refusal `outcome` names; the
    test fails on any other outcome, and on a refusal of a use that fits."""
    seen = re.search(r"and the process has (\d+): ", outcome[1])
    assert seen and tuple(outcome) == REFUSED[use](int(seen[1]), limit), outcome
    assert int(seen[1]) < NEEDED, outcome
    return int(seen[1])


# From no descriptor free to enough for gRPC's start and a connection: the
# first use works or is refused with the count it found (fewer than it
# needs), never an abort inside gRPC; descriptors given back, the next use
# works. The counts in between meet the edge wherever the process's own
# descriptors of the moment put it.
@pytest.mark.parametrize("free", [0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16])
@pytest.mark.parametrize("use", sorted(REFUSED))
def test_the_first_grpc_use_without_descriptors_is_refused_until_there_are(service, use, free):
    service.script("grpc", RESULT, [{"json": [{"result": {"total_stages": 1}}], "sticky": True}])
    env = child_env(extra={"PORT": str(service.fakes["grpc"]["plain_port"]), "OSTREL_ZURUD_WORKER_THREADS": "2"})
    r = subprocess.run(["prlimit", f"--nofile={LIMIT}", sys.executable, "-c", FIRST_GRPC_USE, use, str(free)],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    short, freed = json.loads(r.stdout.splitlines()[-1])
    if short != ["done"]:
        assert refused_with(use, short) <= free
    assert freed == ["done"]
    if free >= 12:
        assert short == ["done"]
    if free < NEEDED:
        assert short != ["done"]


# The child reads a one-row Flight result, the whole process held to LIMIT
# descriptors from its start (its interpreter, pyarrow and the module take
# most of them).
FLIGHT_READ = r"""
import json, os, uuid
import pyarrow as pa
import ostrel_zurud as oz
try:
    client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                                oz.ClientOptions("http://127.0.0.1:9"))
    table = pa.RecordBatchReader.from_stream(client.scan_flight(uuid.UUID(os.environ["QID"]))).read_all()
    print(json.dumps(["done", table.column("x").to_pylist()]))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def read_in_child(service, program, limit):
    """The child's environment and the JSON of its last line: `program` run
    under `limit` descriptors, with a one-row result (x = 42) to read."""
    upload(service, "A", pa.table({"x": pa.array([42], pa.int64())}))
    env = child_env(extra={"PORT": str(service.fakes["grpc"]["plain_port"]), "OSTREL_ZURUD_WORKER_THREADS": "2",
                           "QID": str(serve_result(service, ["A"]))})
    r = subprocess.run(["prlimit", f"--nofile={limit}", sys.executable, "-c", program], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    return env, json.loads(r.stdout.splitlines()[-1])


# Under limits from too few for gRPC to well above what the read takes: the
# row, or gRPC's refusal naming fewer descriptors than its start needs, or
# another step's error that says the descriptors ran out; never an abort or
# a hang, and never a refusal of a start that fits.
@pytest.mark.parametrize("limit", range(10, 20))
def test_a_first_flight_read_under_a_descriptor_limit_reads_or_is_refused_only_where_it_cannot_fit(service, limit):
    _, out = read_in_child(service, FLIGHT_READ, limit)
    if out == ["done", [42]]:
        return
    if "gRPC cannot start" in out[1]:
        refused_with("scheduler connection", out, limit)
    else:
        assert out[0] in ("RuntimeError", "OSError") and "Too many open files" in out[1], out
        assert "valid authentication credentials" not in out[1], out
    assert limit < 18, out


# The child connects to the scheduler, then takes every descriptor and reads
# a Flight result: the read's token step finds no descriptor to read the CA
# file with as it builds the control-plane client; then it gives them back
# and reads again.
TOKEN_STEP = r"""
import json, os, uuid
import pyarrow as pa
import ostrel_zurud as oz
client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                            oz.ClientOptions("http://127.0.0.1:9"))
def read():
    try:
        table = pa.RecordBatchReader.from_stream(client.scan_flight(uuid.UUID(os.environ["QID"]))).read_all()
        return ["done", table.column("x").to_pylist()]
    except Exception as e:
        return [type(e).__name__, str(e)]
""" + TAKE_ALL + r"""
out = [read()]
for fd in held:
    os.close(fd)
out.append(read())
print(json.dumps(out))
"""


# A token step that cannot run is no verdict on the credential: its own
# error, which names the descriptors and the limit, is the whole text.
def test_a_token_step_without_descriptors_says_so_first(service):
    env, (short, freed) = read_in_child(service, TOKEN_STEP, LIMIT)
    assert short == ["RuntimeError", (
        f"The control-plane gRPC client cannot be built: could not configure TLS for {env['OSTREL_ZURUD_API_ADDR']} "
        f"(cannot read SSL_CERT_FILE {env['SSL_CERT_FILE']}: Too many open files (os error 24; the process's limit "
        f"is {LIMIT} open files, RLIMIT_NOFILE))")]
    assert freed == ["done", [42]]
