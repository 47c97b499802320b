"""What the tests share beside conftest's fixtures: helpers and constants.

Not a test file: test modules import from here, never from one another nor
from conftest.
"""

import base64
import json
import os
import subprocess
import sys
import textwrap
import time
import uuid

# Before the module under test: the stand-in site and the configuration folder.
import session
from session import PEER_DIR, PROBE_DIR, ROOT, SITE_DIR  # noqa: F401 (for the test modules)

import pyarrow as pa
import pytest

import ostrel_zurud as oz
from ipc_fixtures import write_stream

# The note that names a failed argument is added through the exception's
# add_note, which interpreters before 3.11 lack: there the exception passes
# on without it.
HAS_NOTES = hasattr(BaseException, "add_note")


def notes_of(exc):
    """The exception's notes, [] when it has none."""
    return list(getattr(exc, "__notes__", []))


def noted(*names):
    """The notes of an exception raised for these arguments, in order, on this interpreter."""
    return [f"while processing '{n}'" for n in names] if HAS_NOTES else []


# The start of a child interpreter's script that waits for a step of another
# thread of its own: the step is seen through /proc (a descriptor open on a
# file, a thread blocked in its write), never guessed from a delay.
WAIT_FOR_A_STEP = r"""
import fcntl, os, time
WRITE = {"x86_64": 1, "aarch64": 64}[os.uname().machine]  # the write system call's number
POLL = {"x86_64": 7, "aarch64": 73}[os.uname().machine]  # poll's, or ppoll's where there is no poll

def fill(fd):
    # Fills the pipe `fd`, which nothing reads yet, so that its next write
    # blocks; gives how many bytes it took. Pages first, then single bytes:
    # a pipe takes a write of a page or less whole or not at all, so what
    # it held before would leave room for a short line.
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    taken = 0
    for chunk in (b"x" * 4096, b"x"):
        try:
            while True:
                taken += os.write(fd, chunk)
        except BlockingIOError:
            pass
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)
    return taken

def open_on(path):
    # How many descriptors of this process are open on `path`.
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") == path
        except OSError:
            pass
    return n

def blocked_calls(pid="self"):
    # The system call each thread of process `pid` (this one by default) is
    # blocked in, with its first argument.
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                call = f.read().split()
        except OSError:
            continue
        if len(call) > 1 and call[0].isdigit():
            yield int(call[0]), int(call[1], 16)

def writing_to(fd, pid="self"):
    # Whether a thread of process `pid` is blocked writing to its descriptor `fd`.
    return (WRITE, fd) in blocked_calls(pid)

def polling(pid="self"):
    # Whether a thread of process `pid` waits for a descriptor to be ready.
    return any(call == POLL for call, _ in blocked_calls(pid))

def wait_for(seen, seconds=30):
    # Waits until `seen()`; False when it never was.
    deadline = time.monotonic() + seconds
    while not seen():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True
"""


# A child script's function that leaves a console log output on standard
# output for the rest of the process, as an in-process oc --verbose run
# does; an address that is none ends the run at once, and is put back after.
VERBOSE_RUN = r"""
def verbose_run():
    import os, sys
    import ostrel_zurud as oz
    os.environ["OSTREL_ZURUD_API_ADDR"] = "no address"
    sys.argv = ["oc", "--verbose", "organization", "list"]
    try:
        oz.cli_main()
    except BaseException:
        pass
    os.environ["OSTREL_ZURUD_API_ADDR"] = "https://127.0.0.1:9"
"""

# The same helpers for a test that waits for a step of a child of its own.
_STEPS = {}
exec(WAIT_FOR_A_STEP, _STEPS)
fill, writing_to = _STEPS["fill"], _STEPS["writing_to"]


def child_env(site=SITE_DIR, extra=None, drop=()):
    """Environment of a child interpreter: the given site (or none) and the probes."""
    env = dict(os.environ)
    paths = [p for p in (site, PROBE_DIR) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    for k in drop:
        env.pop(k, None)
    env.update(extra or {})
    return env


def run_python(code, site=SITE_DIR, extra_env=None, timeout=60, cwd=None):
    """Runs `code` in a fresh interpreter (every import scenario needs its own process)."""
    return subprocess.run(
        [sys.executable, "-c", code],
        env=child_env(site, extra_env),
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd or session.DIR,
    )


def run_python_json(code, hang, extra_env=None, timeout=60):
    """The JSON line that `code`, run as run_python runs it, prints last; a
    child that fails, or is still running after `timeout` s (what `hang`
    says waited for ever), fails the test."""
    try:
        r = run_python(code, extra_env=extra_env, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(hang)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1])


# The ids of the control-plane fake's records: its user's default workspace,
# organization, compute cluster, query and service-account user.
WS = uuid.UUID("8d2b7c1e-4f3a-4b6c-9d8e-1a2b3c4d5e6f")
ORG = uuid.UUID("2a9e6f4c-1b3d-4e5f-8a7b-6c5d4e3f2a1b")
CID = uuid.UUID("0b7c2d9e-3f41-4a5b-8c6d-7e8f9a0b1c2d")
QID = uuid.UUID("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d")
UID = uuid.UUID("4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a")
W = f"/api/v1/workspace/{WS}"

# An observatory nothing listens at: for scheduler clients whose test never asks it.
OBSERVATORY = oz.ClientOptions("http://127.0.0.1:9")


class SubUUID(uuid.UUID):
    """A subclass of UUID, which every id argument takes."""


def wait_for(predicate, what="the awaited event", timeout=30):
    """Polls until predicate() holds, for what reaches a test no other way (the
    peer's log, a child's output); fails the test naming `what` after
    `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"no {what} within {timeout} s"
        time.sleep(0.02)
    return True


def page(items, number=1, total_pages=1, total_count=None):
    """A scripted answer of the control plane: one page of a listing, in its pagination envelope."""
    total = len(items) if total_count is None else total_count
    return {"json": {"pagination": {"page": number, "limit": 1000, "amount": len(items), "total_pages": total_pages,
                                    "total_count": total},
                     "result": items}}


def plain(service, **kw):
    """Client options of the service's scheduler over plain gRPC."""
    return oz.ClientOptions(f"http://127.0.0.1:{service.fakes['grpc']['plain_port']}", **kw)


def calls(service, path):
    """The gRPC fake's log entries of the method `path`."""
    return [e for e in service.log("grpc") if e["path"] == path]


def settings(**changes):
    """Serialized query settings: every option at its default but the `changes`."""
    args = dict(engine="auto", plan_dot=False, shuffle_opts=oz.PyShuffleOpts.new("auto", "auto", None), n_retries=0,
                n_workers=None, distributed_settings=None, optimization_flags=None, flight_ttl=None,
                flight_maintain_order=None, priority=0)
    args.update(changes)
    return oz.serialize_query_settings(**args)


def start_args(**changes):
    """Keyword arguments of ApiClient.start_compute: a two-node m5 cluster in WS but the `changes`."""
    args = dict(workspace_id=WS, cluster_size=2, mode=oz.DBClusterModeModel.Direct, cpus=None, ram_gb=None,
                cpu_architectures=None, instance_type="m5", storage=None, big_instance_type=None,
                big_instance_multiplier=None, big_instance_storage=None, requirements_txt=None, env_vars={},
                labels=None, log_level=None, idle_timeout_mins=None)
    args.update(changes)
    return args


# Lines of a child's script that leave a console log output on its standard
# output for the rest of the process (the module installs none; the command
# line's --verbose does, and leaves it in place). The script has imported
# sys and the module as oz; OSTREL_ZURUD_LOG filters what is shown.
CONSOLE_LOG = """
sys.argv = ["oc", "--verbose", "workspace", "list"]
try:
    oz.cli_main()
except SystemExit:
    pass
"""


def run_signed_in(service, code, extra=None, timeout=60):
    """Runs `code` (dedented) in a child interpreter pointed at the service and
    signed in with a token of its own."""
    env = dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600))
    env.update(extra or {})
    return run_python(textwrap.dedent(code), extra_env=env, timeout=timeout)


# --- Flight results, written by pyarrow's Flight server behind the gRPC fake ---

def upload(service, ticket, data, compression=None, deltas=False):
    """The answer of DoGet(ticket): a table or IPC stream, written by pyarrow's server."""
    data = write_stream(data) if isinstance(data, pa.Table) else data
    service.call("POST", "/admin/flight/table", {"ticket": ticket, "ipc_b64": base64.b64encode(data).decode(),
                                               "compression": compression, "deltas": deltas})


def serve_info(service, descriptor, endpoints, schema=None, ordered=False):
    """The answer of pyarrow's GetFlightInfo(descriptor), relayed as the fake's PollInfo."""
    body = {"descriptor": descriptor, "endpoints": endpoints, "ordered": ordered}
    if schema is not None:
        body["schema_b64"] = base64.b64encode(schema.serialize().to_pybytes()).decode()
    service.call("POST", "/admin/flight/info", body)


def serve_result(service, endpoints, schema=None, ordered=False):
    """A query whose first poll lists these endpoints: its id."""
    qid = uuid.uuid4()
    serve_info(service, {"type": "PATH", "path": [str(qid)]}, endpoints, schema, ordered)
    return qid
