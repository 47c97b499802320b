"""Out of file descriptors, the module never aborts the process: the call
that needed them fails with an error that says so (EMFILE, and the
process's limit), and once descriptors are free again the next call works.
Every case runs in a child, with a time bound."""

import json
import re
import subprocess
import sys

import pytest

from support import child_env

pytestmark = pytest.mark.usefixtures("signed_in")

RESULT = "/ostrel_zurud.control_plane.client.v1.ClientService/GetQueryResult"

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
held = []
try:
    while True:
        held.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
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


def refusal(free):
    return (f"gRPC cannot start: its start needs 8 free file descriptors, and the process has {free}: Too many open "
            f"files (os error 24; the process's limit is {LIMIT} open files, RLIMIT_NOFILE)")


# What the first use gives when gRPC cannot start: the scheduler's connection
# and the control plane's call wrap the refusal each in its own way.
REFUSED = {
    "scheduler connection": lambda free: ("RuntimeError", "Error setting up gRPC connection, transport error\n"
                                          f"{refusal(free)}\nHint: you may need to restart the query if this error "
                                          "persists"),
    "control-plane call": lambda free: ("RuntimeError", "Error calling gRPC endpoint, Some resource has been exhausted, "
                                        f"{refusal(free)}"),
}


# From no descriptor free to enough for gRPC's start and a connection: the
# first use works or is refused with the count it found, never an abort
# inside gRPC; descriptors given back, the next use works.
@pytest.mark.parametrize("free", [0, 1, 2, 4, 6, 7, 12, 16])
@pytest.mark.parametrize("use", sorted(REFUSED))
def test_the_first_grpc_use_without_descriptors_is_refused_until_there_are(service, use, free):
    service.script("grpc", RESULT, [{"json": [{"result": {"total_stages": 1}}], "sticky": True}])
    env = child_env(extra={"PORT": str(service.fakes["grpc"]["plain_port"]), "OSTREL_ZURUD_WORKER_THREADS": "2"})
    r = subprocess.run(["prlimit", f"--nofile={LIMIT}", sys.executable, "-c", FIRST_GRPC_USE, use, str(free)],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    short, freed = json.loads(r.stdout.splitlines()[-1])
    if short != ["done"]:
        seen = re.search(r"and the process has (\d+): ", short[1])
        assert seen and tuple(short) == REFUSED[use](int(seen[1])), short
        assert int(seen[1]) < 8 and int(seen[1]) <= free
    assert freed == ["done"]
    if free >= 12:
        assert short == ["done"]
    if free <= 6:
        assert short != ["done"]
