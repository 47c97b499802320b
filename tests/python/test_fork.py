"""A process forked from one that has used the module (multiprocessing's
"fork" start method): every call there that needs the network fails at once
with an error that names the fork, calls that need none still work, and the
parent goes on with its clients, its result and its reports as before. Each
scenario runs in an interpreter of its own, which forks one child."""

import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

import session
from support import WAIT_FOR_A_STEP, child_env, run_python

WS = uuid.UUID(int=0x11)
AFTER = uuid.UUID(int=0x44)  # the query the parent reports once its child has ended

SCRIPT = r'''
import base64, gc, json, multiprocessing, os, sys, time, urllib.request, uuid
import msgpack, pyarrow as pa, pyarrow.ipc as ipc
import ostrel_zurud as oz

ADMIN, GRPC, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
WS, AFTER = uuid.UUID(int=0x11), uuid.UUID(int=0x44)

def admin(path, body):
    req = urllib.request.Request(ADMIN + path, json.dumps(body).encode(), {"content-type": "application/json"})
    urllib.request.urlopen(req, timeout=30).read()

class Exporter:
    def snapshot_query_metrics(self):
        return msgpack.packb([])

def scheduler():
    return oz.SchedulerClient(oz.ClientOptions(GRPC), oz.ClientOptions("http://127.0.0.1:9"))

TABLE = pa.table({"n": pa.array(range(10), pa.int64())})
used = CASE != "a parent that never used the module"
if used:
    # The parent has a connection of each kind open and a task of each kind running.
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, TABLE.schema) as w:
        w.write_table(TABLE)
    admin("/admin/flight/table", {"ticket": "T", "ipc_b64": base64.b64encode(sink.getvalue().to_pybytes()).decode(),
                                  "compression": None, "deltas": False})
    qid = uuid.uuid4()
    admin("/admin/flight/info", {"descriptor": {"type": "PATH", "path": [str(qid)]}, "endpoints": ["T"],
                                 "ordered": False})
    api = oz.ApiClient()
    api.get_organizations(None)
    sched = scheduler()
    sched.get_compute_versions()
    result = sched.scan_flight(qid)
    observer = oz.QueryZurudObserver(WS)
    poller = observer.on_query_planned(uuid.uuid4(), Exporter(), msgpack.packb([]), None)

def drop_everything():
    global api, sched, result, observer, poller
    del api, sched, result, observer, poller
    gc.collect()

CALLS = {
    "an ApiClient call": lambda: api.get_organizations(None),
    "a new ApiClient": lambda: oz.ApiClient().get_organizations(None),
    "a SchedulerClient call": lambda: sched.get_compute_versions(),
    "a new SchedulerClient": scheduler,
    "a QueryZurudObserver report": lambda: observer.on_query_started(uuid.uuid4()),
    "a new QueryZurudObserver": lambda: oz.QueryZurudObserver(WS),
    "a poller's close()": lambda: poller.close(),
    "reading a FlightResult": lambda: pa.RecordBatchReader.from_stream(result).read_all(),
    "resolve_compute_context_specs": lambda: oz.resolve_compute_context_specs(WS),
    "cli_main": lambda: (setattr(sys, "argv", ["oc", "workspace", "list"]), oz.cli_main()),
    "calls that need no network": lambda: (api.get_default_workspace_id(), oz.PyShuffleOpts.new("auto", "auto", None),
                                           oz.ostrel_version()),
    "dropping everything": drop_everything,
    "a parent that never used the module": lambda: oz.ApiClient().get_organizations(None),
}

def attempt(report):
    start = time.monotonic()
    try:
        CALLS[CASE]()
        outcome = ["returned", ""]
    except BaseException as e:
        outcome = [type(e).__name__, str(e)]
    report(outcome + [time.monotonic() - start])

got, hung = None, False
if CASE == "dropping everything":
    # Through the interpreter's own exit: every object and static is torn down.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        attempt(lambda o: os.write(w, json.dumps(o).encode()))
        sys.exit(0)
    os.close(w)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and os.waitpid(pid, os.WNOHANG) == (0, 0):
        time.sleep(0.05)
    else:
        hung = time.monotonic() >= deadline
    if hung:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    data = os.read(r, 65536)
    got = json.loads(data) if data else None
else:
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=attempt, args=(queue.put,))
    child.start()
    child.join(60)
    hung = child.is_alive()
    if hung:
        child.kill()
        child.join()
    else:
        got = queue.get(timeout=60)

parent = {}
if used:
    # The parent goes on with every connection and task it had.
    parent["organizations"] = len(api.get_organizations(None))
    parent["versions"] = type(sched.get_compute_versions()).__name__
    parent["rows"] = pa.RecordBatchReader.from_stream(result).read_all().num_rows
    observer.on_query_started(AFTER)
    poller.close()  # its final sample is handled after the report above
print(json.dumps({"child": got, "hung": hung, "parent": parent}))
'''

REFUSAL = "ostrel_zurud cannot be used after fork: this process (pid "
ADVICE = ("after ostrel_zurud had started its network threads there, and a forked process has neither those threads "
          "nor connections of its own. Use multiprocessing's \"spawn\" or \"forkserver\" start method, or fork before "
          "ostrel_zurud is first used.")


def run_case(service, case):
    env = dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600))
    grpc = f"http://127.0.0.1:{service.fakes['grpc']['plain_port']}"
    code = f"import sys; sys.argv = ['fork', {service.admin!r}, {grpc!r}, {case!r}]\n" + SCRIPT
    r = run_python(code, extra_env=env, timeout=180)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def parent_went_on(service, out):
    assert out["parent"] == {"organizations": 1, "versions": "ComputeVersionsPy", "rows": 10}
    assert any(e["method"] == "POST" and e["path"] == f"/api/v1/workspace/{WS}/query/{AFTER}/started"
               for e in service.log("rest"))


@pytest.mark.parametrize("case, error", [
    ("an ApiClient call", "RuntimeError"),
    ("a new ApiClient", "RuntimeError"),
    ("a SchedulerClient call", "RuntimeError"),
    ("a new SchedulerClient", "RuntimeError"),
    ("a QueryZurudObserver report", "RuntimeError"),
    ("a new QueryZurudObserver", "RuntimeError"),
    ("a poller's close()", "RuntimeError"),
    ("reading a FlightResult", "ArrowInvalid"),
    ("resolve_compute_context_specs", "RuntimeError"),
    ("cli_main", "RuntimeError"),
])
def test_a_call_in_the_child_fails_at_once_naming_the_fork(service, case, error):
    out = run_case(service, case)
    assert not out["hung"], case
    kind, text, seconds = out["child"]
    assert kind == error, text
    assert REFUSAL in text and ADVICE in text, text
    assert seconds < 5
    parent_went_on(service, out)


def test_calls_that_need_no_network_still_work_in_the_child(service):
    out = run_case(service, "calls that need no network")
    assert not out["hung"]
    assert out["child"][:2] == ["returned", ""]
    parent_went_on(service, out)


def test_a_child_that_drops_the_parents_objects_and_exits_leaves_the_parent_working(service):
    # The child's tear-down must neither wait for threads it does not have nor
    # close the parent's connections (a TLS close or a socket shutdown there
    # ends them for the parent too).
    out = run_case(service, "dropping everything")
    assert not out["hung"]
    assert out["child"][:2] == ["returned", ""]
    parent_went_on(service, out)


def test_a_child_of_a_parent_that_never_used_the_module_works(service):
    out = run_case(service, "a parent that never used the module")
    assert not out["hung"]
    assert out["child"][:2] == ["returned", ""]


# The end of a script that forks one child(q) through multiprocessing and
# prints what it put in q, or "hung".
IN_ONE_CHILD = """
ctx = multiprocessing.get_context("fork")
q = ctx.Queue()
p = ctx.Process(target=child, args=(q,))
p.start()
p.join(60)
if p.is_alive():
    p.kill()
    print("hung")
else:
    print(repr(q.get(timeout=60)))
"""

# A parent that has read the configuration and forks: the child reads it too.
CONFIG_READ_IN_CHILD = """
import multiprocessing, sys
import ostrel_zurud as oz
oz.ApiClient().get_default_workspace_id()
def child(q):
    api = oz.ApiClient()
    q.put((api.get_username(), api.get_default_workspace_id()))
"""


def test_a_child_reads_the_configuration_its_parent_read(service):
    r = run_python(CONFIG_READ_IN_CHILD + IN_ONE_CHILD, extra_env=service.api_env(), timeout=180)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "(None, None)", r.stderr


# A parent that used the module in one way only forks; the child makes the
# calls that send no request, which work, and one that needs the service,
# which is refused at once.
LOCAL_CALLS = r'''
import multiprocessing, sys, time, uuid
import ostrel_zurud as oz
PARENT, GRPC, WS = sys.argv[1], sys.argv[2], uuid.UUID(sys.argv[3])
if PARENT == "an ApiClient, no call":
    oz.ApiClient()
elif PARENT == "a SchedulerClient":
    oz.SchedulerClient(oz.ClientOptions(GRPC), oz.ClientOptions("http://127.0.0.1:9")).get_compute_versions()
elif PARENT == "cli_main":
    sys.argv = ["oc", "organization", "list"]
    oz.cli_main()

def child(q):
    start = time.monotonic()
    api = oz.ApiClient()
    out = {
        "get_username": api.get_username(),
        "get_default_workspace_id": api.get_default_workspace_id(),
        "get_auth_header": api.get_auth_header(),
        "clear_authentication": api.clear_authentication(),
        "set_default_workspace": str(api.set_default_workspace(workspace_id=WS)),
        "resolve_default_workspace_id": str(api.resolve_default_workspace_id(workspace_id=WS)),
    }
    try:
        api.get_workspace(WS)
        out["get_workspace"] = "answered"
    except RuntimeError as e:
        out["get_workspace"] = str(e)
    out["seconds"] = time.monotonic() - start
    q.put(out)

'''


@pytest.mark.parametrize("parent", ["an ApiClient, no call", "a SchedulerClient", "cli_main"])
def test_calls_that_send_no_request_work_in_the_child_of_any_parent(service, tmp_path, parent):
    token = service.mint(3600)
    env = dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=token, OSTREL_ZURUD_CONFIG_DIR=str(tmp_path))
    grpc = f"http://127.0.0.1:{service.fakes['grpc']['plain_port']}"
    code = f"import sys; sys.argv = ['fork', {parent!r}, {grpc!r}, {str(WS)!r}]\n" + LOCAL_CALLS + IN_ONE_CHILD
    r = run_python(code, extra_env=env, timeout=180)
    assert r.returncode == 0, r.stderr
    out = eval(r.stdout.strip().splitlines()[-1])
    refused = out.pop("get_workspace")
    assert REFUSAL in refused and ADVICE in refused, refused
    assert out.pop("seconds") < 5
    assert out == {"get_username": None, "get_default_workspace_id": None, "get_auth_header": "Bearer " + token,
                   "clear_authentication": None, "set_default_workspace": str(WS),
                   "resolve_default_workspace_id": str(WS)}
    assert not [e for e in service.log("rest") if e["path"] == f"/api/v1/workspace/{WS}"]


# Bare os.fork children that end through the interpreter's exit while the
# parent's runtime is busy with HTTPS requests: each ends with its own status,
# without waiting on the TLS library's clean-up (whose locks a thread of the
# parent may hold at the fork).
# The script's wait for a forked child's end: its exit status, or "hung"
# (the child killed) once the bound, which only tells a hang, is out.
REAP = """
import os, time
def reap(pid, seconds):
    deadline = time.monotonic() + seconds
    ended, status = os.waitpid(pid, os.WNOHANG)
    while not ended and time.monotonic() < deadline:
        time.sleep(0.01)
        ended, status = os.waitpid(pid, os.WNOHANG)
    if not ended:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) if ended else "hung"
"""

# A script's outcome of a call: "returned", or the exception's type and text.
OUTCOME = """
def outcome_of(call):
    try:
        call()
        return "returned"
    except BaseException as e:
        return type(e).__name__ + ": " + str(e)
"""

BUSY_PARENT = REAP + """
import os, sys, threading, time
import ostrel_zurud as oz
api = oz.ApiClient()
api.get_organizations(None)
def traffic():
    while True:
        try:
            api.get_organizations(None)
        except Exception:
            pass
for _ in range(3):
    threading.Thread(target=traffic, daemon=True).start()
outcomes = []
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        sys.exit(3)
    outcomes.append(reap(pid, 60))
print(outcomes)
"""


def test_children_that_exit_through_the_interpreter_end_with_their_status(service):
    r = run_python(BUSY_PARENT, extra_env=dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600)),
                   timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str([3] * 20), r.stderr


# A fork while another thread is inside a step that may take long: the
# configuration's first read of a large file, a warning or a log line written
# to a pipe that nothing reads (or waiting for a non-blocking one to take
# it), a save that waits for another process's lock file. The fork comes back at once, and the child's first call that needs
# the configuration or the log returns. The script forks once the other thread
# is seen inside its step (a handshake through /proc: a descriptor open on the
# file, or the thread blocked in its write), never after a guess of a delay.
# The child writes only to a file of its own: its standard streams are the
# parent's full pipes.
BLOCKED_FORK = WAIT_FOR_A_STEP + OUTCOME + r'''
import json, sys, threading, warnings
import ostrel_zurud as oz
CASE, DIR, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
# 3.12 on warns of a fork in a process with threads, on the full standard error.
warnings.simplefilter("ignore", DeprecationWarning)
CONFIG = os.path.join(DIR, "config.toml")

def in_background(f):
    threading.Thread(target=f, daemon=True).start()

def token_step():
    # On a thread of the runtime, without the interpreter lock; no token is found.
    try:
        oz.ApiClient().get_auth_header()
    except Exception:
        pass

def verbose_run(args):
    sys.argv = ["oc", "--verbose"] + args
    try:
        oz.cli_main()
    except BaseException:
        pass

child_call = lambda: oz.ApiClient().get_username()

def logging_child_call():
    # The child's own log lines go to a stream of its own: the parent's is full.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    oz.ApiClient().reload_config()  # logs its read
if CASE == "a slow first read":
    with open(CONFIG, "w") as f:
        line = "# " + "x" * 1021 + "\n"
        f.write(line * (96 << 10))  # 96 MiB of comments: long enough to read that the fork comes during it
    in_background(token_step)
    inside = lambda: open_on(CONFIG) > 0
elif CASE == "the first read's warning":
    with open(CONFIG, "w") as f:
        f.write("username = = 1\n")
    fill(2)
    in_background(lambda: oz.ApiClient().get_username())
    inside = lambda: writing_to(2)
elif CASE == "the token step's warning":
    oz.ApiClient().get_username()  # the first read, done
    os.mkfifo(CONFIG)  # every later read fails anew, and says so
    fill(2)
    in_background(token_step)
    inside = lambda: writing_to(2)
elif CASE == "a log line of oc --verbose":
    fill(1)
    in_background(lambda: verbose_run(["organization", "list"]))
    inside = lambda: writing_to(1)
    child_call = logging_child_call
elif CASE == "a save's log line":
    # An in-process oc --verbose run puts the console output in place, and it
    # stays after the run: the save logs its step there.
    os.environ["OSTREL_ZURUD_API_ADDR"] = "no address"
    verbose_run(["organization", "list"])
    os.environ["OSTREL_ZURUD_API_ADDR"] = "https://127.0.0.1:9"
    fill(1)
    in_background(lambda: oz.ApiClient().set_username("someone"))
    inside = lambda: writing_to(1)
    child_call = logging_child_call
elif CASE == "a log line waiting for a non-blocking pipe":
    os.environ["OSTREL_ZURUD_API_ADDR"] = "no address"
    verbose_run(["organization", "list"])
    os.environ["OSTREL_ZURUD_API_ADDR"] = "https://127.0.0.1:9"
    fill(1)
    os.set_blocking(1, False)
    in_background(lambda: oz.ApiClient().reload_config())
    inside = polling
    child_call = logging_child_call
elif CASE == "a save waiting for another process":
    oz.ApiClient().get_username()  # the first read, done
    lock_file = os.path.join(DIR, ".config.toml.lock")
    held = os.open(lock_file, os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(held, fcntl.LOCK_EX)  # as another process's save would
    in_background(lambda: oz.ApiClient().set_username("someone"))
    inside = lambda: open_on(lock_file) > 1

if not wait_for(inside):
    with open(OUT, "w") as f:
        json.dump({"child": "the other thread never reached its step"}, f)
    os._exit(0)

r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    os.write(w, outcome_of(child_call).encode())
    os._exit(0)
os.close(w)
# The child's outcome, or its end without one. The bound only tells a hang:
# in "a slow first read" the child reads the 96 MiB itself, beside the
# parent's thread, which takes long on a loaded machine.
import select
if select.select([r], [], [], 120)[0]:
    child = os.read(r, 65536).decode()
    os.waitpid(pid, 0)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    child = "hung"
with open(OUT, "w") as f:
    json.dump({"child": child}, f)
os._exit(0)  # the other thread may still wait on its pipe
'''


@pytest.mark.parametrize("case", ["a slow first read", "the first read's warning", "the token step's warning",
                                  "a log line of oc --verbose", "a save's log line",
                                  "a log line waiting for a non-blocking pipe", "a save waiting for another process"])
def test_a_fork_during_a_long_step_comes_back_and_the_child_works(tmp_path, case):
    config, out = tmp_path / "config", tmp_path / "out.json"
    config.mkdir()
    env = child_env(extra={"OSTREL_ZURUD_CONFIG_DIR": str(config), "OSTREL_ZURUD_API_ADDR": "https://127.0.0.1:9"},
                    drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET",
                          "OSTREL_ZURUD_LOG"))
    # Both streams are pipes whose reader reads nothing until the end.
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    p = subprocess.Popen([sys.executable, "-c", BLOCKED_FORK, case, str(config), str(out)], env=env,
                         stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w, cwd=session.DIR)
    os.close(out_w)
    os.close(err_w)
    try:
        p.wait(timeout=240)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    finally:
        os.close(out_r)
        os.close(err_r)
    assert out.exists(), "the fork never came back"
    assert json.loads(out.read_text()) == {"child": "returned"}


# Forks in a loop while another thread makes the process's first gRPC call,
# whose start of gRPC holds the control-plane client's channel lock: each
# child's own gRPC call is refused at once, naming the fork, and the child
# ends through the interpreter's exit with its own status; the parent's call
# ends as the service answers it. gRPC starts once per process: each round
# is a parent of its own.
FORKS_DURING_THE_FIRST_START = REAP + OUTCOME + r'''
import json, os, select, sys, threading, uuid, warnings
import ostrel_zurud as oz
# 3.12 on warns of a fork in a process with threads.
warnings.simplefilter("ignore", DeprecationWarning)
api = oz.ApiClient()
api.get_organizations(None)  # the runtime and REST, no gRPC yet
first = []
def first_call():
    try:
        api.get_query_result(uuid.uuid4())
        first.append("returned")
    except Exception as e:
        first.append(type(e).__name__ + ": " + str(e))
caller = threading.Thread(target=first_call)
caller.start()
# As fast as the process forks, without waiting for a child: several forks
# come while the call is inside the start.
forked = []
while (caller.is_alive() and len(forked) < 200) or len(forked) < 3:
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, outcome_of(lambda: api.get_query_result(uuid.uuid4())).encode())
        sys.exit(3)
    os.close(w)
    forked.append((pid, r))
children = []
for pid, r in forked:
    # The bounds only tell a hang.
    outcome = os.read(r, 65536).decode() if select.select([r], [], [], 60)[0] else "hung"
    os.close(r)
    children.append([outcome, reap(pid, 60)])
caller.join(60)
print(json.dumps({"first": first, "children": children}))
'''


def test_forks_while_the_first_grpc_call_starts_grpc_leave_child_and_parent_working(service):
    service.script("grpc", "/ostrel_zurud.control_plane.client.v1.ClientService/GetQueryResult",
                   [{"json": [{"result": {"total_stages": 1}}], "sticky": True}])
    env = dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600))
    for _ in range(5):
        r = run_python(FORKS_DURING_THE_FIRST_START, extra_env=env, timeout=300)
        assert r.returncode == 0, r.stderr[-3000:]
        out = json.loads(r.stdout.splitlines()[-1])
        assert out["first"] == ["returned"], out
        for outcome, status in out["children"]:
            assert outcome.startswith("RuntimeError: ") and REFUSAL in outcome and ADVICE in outcome, outcome
            assert status == 3, (outcome, status)


# Forks while another thread tries start after start of the runtime, each
# refused by the setting: whatever moment of a start each fork comes at, the
# child either starts a runtime of its own (its setting allows two workers)
# or is refused at once, naming the fork, and never waits for the parent's
# start. The other thread allocates at every moment of its attempts, so this
# runs against the module as `pip install .` builds it, whose allocator a
# fork leaves sound.
FORKS_DURING_FAILED_STARTS = REAP + OUTCOME + r'''
import json, os, select, threading, time, warnings
import ostrel_zurud as oz
# 3.12 on warns of a fork in a process with threads.
warnings.simplefilter("ignore", DeprecationWarning)
stop = threading.Event()
refusals, attempts = set(), [0]
def start_after_start():
    while not stop.is_set():
        try:
            oz.ApiClient()
            refusals.add("returned")
        except RuntimeError as e:
            refusals.add(str(e))
        attempts[0] += 1
starter = threading.Thread(target=start_after_start)
starter.start()
while attempts[0] == 0:
    time.sleep(0.001)
children = []
for _ in range(200):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.environ["OSTREL_ZURUD_WORKER_THREADS"] = "2"
        os.write(w, outcome_of(oz.ApiClient).encode())
        os._exit(0)
    os.close(w)
    # The bounds only tell a hang.
    outcome = os.read(r, 65536).decode() if select.select([r], [], [], 60)[0] else "hung"
    os.close(r)
    children.append([outcome, reap(pid, 60)])
    if outcome == "hung":
        break
stop.set()
starter.join(60)
print(json.dumps({"refusals": sorted(refusals), "children": children}))
'''


def test_forks_at_any_moment_of_a_start_that_fails_never_hang_the_child(tmp_path):
    env = {"OSTREL_ZURUD_WORKER_THREADS": "0", "OSTREL_ZURUD_CONFIG_DIR": str(tmp_path)}
    r = run_python(FORKS_DURING_FAILED_STARTS, extra_env=env, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    assert out["refusals"] == ["the process runtime failed to initialize: OSTREL_ZURUD_WORKER_THREADS must not be 0"]
    assert len(out["children"]) == 200, out["children"][-1]
    for outcome, status in out["children"]:
        assert outcome == "returned" or (outcome.startswith("RuntimeError: ") and REFUSAL in outcome), outcome
        assert status == 0, (outcome, status)


# A fork while other threads make the REST records' tables (the probe's
# threads each read a null with every record's reader, which goes no further
# than the record's table): the child's own reads of every record end. A
# table made at its first use, by a thread that the fork found making it,
# would be copied into the child as forever in the making, and the child's
# first read of that record would wait for it for ever. The tables are made
# once per process: each round is a parent of its own, which forks once the
# threads run. The probe holds its own copy of the readers, built as the
# module is, whose allocator a fork leaves sound.
FORK_WHILE_TABLES_ARE_MADE = REAP + r'''
import json, os, sys, warnings
import _oz_tables_probe as probe
# 3.12 on warns of a fork in a process with threads.
warnings.simplefilter("ignore", DeprecationWarning)
probe.start_readers(int(sys.argv[1]))
pid = os.fork()
if pid == 0:
    probe.read_every_record()
    os._exit(3)
# The bound only tells a hang.
status = reap(pid, 60)
probe.join()
print(json.dumps(status))
'''


def test_a_child_forked_while_the_record_tables_are_made_reads_every_record():
    # One reading thread finds the fork inside a table in some 6 rounds of
    # 10, more threads in fewer: a round of each kind, many times over.
    threads = [1, 2, 4] * 8
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda n: subprocess.run(
            [sys.executable, "-c", FORK_WHILE_TABLES_ARE_MADE, str(n)], env=child_env(), stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=180), threads))
    for r in runs:
        assert r.returncode == 0, r.stderr[-3000:]
    statuses = [json.loads(r.stdout.splitlines()[-1]) for r in runs]
    assert statuses == [3] * len(threads), statuses
