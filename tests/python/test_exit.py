"""Interpreter exit while threads are still inside the module: a daemon thread
whose wait ends during finalization, and a metrics snapshot still running in
Python when the exit hook stops waiting for it. Each case runs in its own
interpreter, whose finalization is kept busy by a reference cycle with a slow
__del__, so that the late thread comes back while the interpreter is being
torn down. The process must end as a pure Python one would: with the
interpreter's exit status, no abort and no fatal error."""

import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap
import time
import uuid

import pyarrow as pa
import pytest

import session
from support import (CID, CONSOLE_LOG, VERBOSE_RUN, WAIT_FOR_A_STEP, child_env, run_python, serve_result,
                     upload)

WS = uuid.UUID(int=0x11)
QUERY = uuid.UUID(int=0x22)
Q = f"/api/v1/workspace/{WS}/query/{QUERY}"

PRELUDE = f"""
import gc, sys, threading, time, uuid
import msgpack
import ostrel_zurud as oz
gc.disable()  # the slow cycle below is collected by the finalization, not before
WS, QUERY = uuid.UUID(int={WS.int}), uuid.UUID(int={QUERY.int})
PHYS = msgpack.packb([{{"id": 1, "input_ids": [], "properties": {{"type": "InMemorySink"}}}}])
class Exporter:
    def __init__(self, final_sleep=0):
        self.final_sleep = final_sleep
        self.entered = threading.Event()
    def snapshot_query_metrics(self):
        self.entered.set()
        time.sleep(self.final_sleep)
        return msgpack.packb([{{"phys_node_key": 1, "rows_sent": 5}}])
def in_daemon(f):
    t = threading.Thread(target=f, daemon=True)
    t.start()
    return t
"""

# Keeps the interpreter's finalization busy for ten seconds.
SLOW_FINALIZATION = """
class SlowFinalizer:
    def __del__(self):
        time.sleep(10)
cycle = SlowFinalizer()
cycle.self = cycle
del cycle
"""


# (case, the REST fake's late answers, the script's body, its exit status)
EXIT_CASES = [
    # A blocking call whose answer comes 3 s late: its wait ends during finalization.
    ("blocking call", [(f"GET /api/v1/workspace/{WS}", {"delay": 3, "json": {}})], """
        api = oz.ApiClient()
        in_daemon(lambda: api.get_workspace(WS))
        time.sleep(1)
    """, 0),
    ("blocking call, SystemExit(3)", [(f"GET /api/v1/workspace/{WS}", {"delay": 3, "json": {}})], """
        api = oz.ApiClient()
        in_daemon(lambda: api.get_workspace(WS))
        time.sleep(1)
        sys.exit(3)
    """, 3),
    # close() waits for the final sample's upload, which the control plane answers late.
    ("close", [(f"PUT {Q}", {"delay": 3, "status": 200, "sticky": True})], """
        o = oz.QueryZurudObserver(WS)
        p = o.on_query_planned(QUERY, Exporter(), msgpack.packb([]), PHYS)
        in_daemon(p.close)
        time.sleep(1)
    """, 0),
    # The tenth hook waits for room in the observer's queue (capacity 8).
    ("hook on a full queue", [(f"POST {Q}/started", {"status": 204, "delay": 3, "sticky": True})], """
        o = oz.QueryZurudObserver(WS)
        in_daemon(lambda: [o.on_query_started(QUERY) for _ in range(10)])
        time.sleep(1)
    """, 0),
    # The final sample is still in Python when the exit hook gives up waiting for it.
    ("snapshot outliving the exit hook", [], """
        o = oz.QueryZurudObserver(WS)
        ex = Exporter(final_sleep=8)
        p = o.on_query_planned(QUERY, ex, msgpack.packb([]), PHYS)
        in_daemon(p.close)
        ex.entered.wait()
    """, 0),
]


@pytest.mark.parametrize("case, answers, body, status", EXIT_CASES, ids=[c[0] for c in EXIT_CASES])
def test_a_thread_inside_the_module_at_exit_ends_with_the_interpreter(service, case, answers, body, status):
    for key, step in answers:
        service.script("rest", key, [step])
    env = {
        "OSTREL_ZURUD_API_ADDR": service.fakes["rest"]["base_url"],
        "SSL_CERT_FILE": service.ca,
        "OSTREL_ZURUD_ACCESS_TOKEN": service.mint(3600),
    }
    code = PRELUDE + SLOW_FINALIZATION + textwrap.dedent(body)
    start = time.monotonic()
    r = run_python(code, extra_env=env, timeout=90)
    assert "terminate called" not in r.stderr, r.stderr
    assert "Fatal Python error" not in r.stderr, r.stderr
    assert r.returncode == status, r.stderr
    # The late answer came while the interpreter was still finalizing.
    assert time.monotonic() - start > 9


# The interpreter's exit comes while a daemon thread imports the module, at
# the point where the import registers its exit hook with atexit (imported
# afresh here, so that the import pauses in the finder on every interpreter).
# The thread is ended when it wakes, during the slow finalization.
IMPORT_SCRIPT = """
import gc, sys, threading, time
gc.disable()
entered = threading.Event()
class PauseAtAtexit:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "atexit":
            entered.set()
            time.sleep(0.5)
        return None
sys.modules.pop("atexit", None)
sys.meta_path.insert(0, PauseAtAtexit)
threading.Thread(target=lambda: __import__("ostrel_zurud"), daemon=True).start()
assert entered.wait(30)
class SlowFinalizer:
    def __del__(self):
        time.sleep(2)
cycle = SlowFinalizer()
cycle.self = cycle
del cycle
"""


def test_exit_while_a_thread_imports_the_module_ends_with_the_interpreters_status():
    for _ in range(3):
        r = run_python(IMPORT_SCRIPT, timeout=60)
        assert "Fatal Python error" not in r.stderr, r.stderr
        assert r.returncode == 0, r.stderr


# A daemon thread's line blocked on a full pipe that nobody reads until the
# process has ended (a configuration warning, an oc --verbose log line, the
# import's notice) holds up no step of the exit: the interpreter's last flush
# of its standard streams passes by the blocked write, and the process ends
# at once with the interpreter's status, as with a daemon thread's os.write.
BLOCKED_AT_EXIT = WAIT_FOR_A_STEP + VERBOSE_RUN + r'''
import sys, threading
CASE, DIR, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
in_daemon = lambda f: threading.Thread(target=f, daemon=True).start()
if CASE == "the import's notice":
    fd = 2
    fill(fd)
    in_daemon(lambda: __import__("ostrel_zurud"))
else:
    import ostrel_zurud as oz
    if CASE == "a configuration warning":
        with open(os.path.join(DIR, "config.toml"), "w") as f:
            f.write("username = = 1\n")
        fd = 2
        fill(fd)
        in_daemon(lambda: oz.ApiClient().get_username())
    else:
        verbose_run()
        fd = 1
        fill(fd)
        in_daemon(lambda: oz.ApiClient().reload_config())  # logs its read
with open(OUT, "w") as f:
    f.write("blocked" if wait_for(lambda: writing_to(fd)) else "never blocked")
sys.exit(3)
'''


@pytest.mark.parametrize("case", ["a configuration warning", "an oc --verbose log line", "the import's notice"])
def test_a_line_blocked_at_the_exit_never_holds_the_exit(tmp_path, case):
    out = tmp_path / "out"
    env = child_env(extra={"OSTREL_ZURUD_CONFIG_DIR": str(tmp_path), "OSTREL_ZURUD_API_ADDR": "https://127.0.0.1:9",
                           "OTLP_ENDPOINT": "http://collector:4317" if case == "the import's notice" else ""},
                    drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET",
                          "OSTREL_ZURUD_LOG"))
    # Both streams are pipes whose reader reads nothing until the end.
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    try:
        p = subprocess.Popen([sys.executable, "-c", BLOCKED_AT_EXIT, case, str(tmp_path), str(out)], env=env,
                             stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w, cwd=session.DIR)
        os.close(out_w)
        os.close(err_w)
        try:
            status = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            status = "held"
    finally:
        os.close(out_r)
        os.close(err_r)
    assert out.read_text() == "blocked"
    assert status == 3


# --- the end of a process whose network work is still going on -------------------

# Ends right after its reports are queued: 16 observers with 4 starts each, or
# a start and then a failure of one query. Every report must still reach the
# service, and the process must end cleanly although a request over HTTPS is
# in flight when the interpreter exits.
REPORTS_SCRIPT = """
import sys, uuid
import ostrel_zurud as oz
ws, case = uuid.UUID(sys.argv[1]), sys.argv[2]
if case == "observers":
    observers = [oz.QueryZurudObserver(ws) for _ in range(16)]
    for o in observers:
        for _ in range(4):
            o.on_query_started(uuid.uuid4())
else:
    o = oz.QueryZurudObserver(ws)
    q = uuid.uuid4()
    o.on_query_started(q)
    o.on_query_failed(q, "the query failed")
"""

# (case, the reports one run leaves: the path's last part -> how many)
REPORT_CASES = [("observers", {"started": 64}), ("failure", {"started": 1, "failed": 1})]

# Ends while network work is under way in another thread: an ApiClient call
# in a daemon thread, or a Flight result over TLS with most of it unread.
BUSY_SCRIPTS = {
    "ApiClient calls in a daemon thread": """
import threading, time
import ostrel_zurud as oz
api = oz.ApiClient()
def calls():
    while True:
        api.get_organizations(None)
threading.Thread(target=calls, daemon=True).start()
time.sleep(0.3)
""",
    "a Flight result half read": """
import os, uuid
import pyarrow as pa
import ostrel_zurud as oz
tls = oz.TLSOptions(ca_cert=open(os.environ["SSL_CERT_FILE"], "rb").read())
c = oz.SchedulerClient(oz.ClientOptions("https://127.0.0.1:" + os.environ["OZ_TLS_PORT"],
                                        domain_name="scheduler.test", tls_options=tls),
                       oz.ClientOptions("http://127.0.0.1:9"))
reader = pa.RecordBatchReader.from_stream(c.scan_flight(uuid.UUID(os.environ["OZ_QUERY"])))
reader.read_next_batch()
reader.read_next_batch()
""",
}

RUNS = 16


def run_many(service, code, argvs, extra_env=None, at_once=4):
    """Runs `code` once per argv, `at_once` at a time, each in an interpreter
    of its own pointed at the service's HTTPS front; returns (status, stderr)
    per run."""
    env = child_env(extra=dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600), **(extra_env or {})))

    def one(argv):
        try:
            r = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True, text=True,
                               timeout=90)
            return r.returncode, r.stderr
        except subprocess.TimeoutExpired:
            return "hung", ""

    with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
        return list(pool.map(one, argvs))


def ended_cleanly(outcomes):
    bad = [(status, err[-400:]) for status, err in outcomes
           if status != 0 or "Fatal Python error" in err or "terminate called" in err]
    assert not bad, f"{len(bad)} of {len(outcomes)} runs: {bad[:3]}"


@pytest.mark.parametrize("case, reports", REPORT_CASES, ids=[c[0] for c in REPORT_CASES])
def test_queued_reports_go_out_at_exit_and_the_process_ends_cleanly(service, case, reports):
    # Two at a time: each run's 64 reports go through the service's one TLS
    # front door, whose single thread, shared with the runs beside it and
    # slowed by the other suites, must not be what makes a run's exit reach
    # its bound.
    workspaces = [uuid.uuid4() for _ in range(RUNS)]
    ended_cleanly(run_many(service, REPORTS_SCRIPT, [(str(ws), case) for ws in workspaces], at_once=2))
    sent = {}
    for e in service.log("rest"):
        parts = e["path"].split("/")
        if e["method"] == "POST" and len(parts) == 8 and parts[2:4] == ["v1", "workspace"]:
            key = (parts[4], parts[7])
            sent[key] = sent.get(key, 0) + 1
    lost = [ws for ws in workspaces if any(sent.get((str(ws), k), 0) < n for k, n in reports.items())]
    assert not lost, f"reports lost in {len(lost)} of {RUNS} runs"


def test_a_process_ends_cleanly_while_its_network_work_goes_on(service):
    # A result far larger than the two batches the script reads.
    batch = pa.record_batch({"x": pa.array(range(1 << 16), pa.int64())})
    upload(service, "T", pa.Table.from_batches([batch] * 200))
    env = {"OZ_TLS_PORT": str(service.fakes["grpc"]["port"]), "OZ_QUERY": str(serve_result(service, ["T"]))}
    for case, code in BUSY_SCRIPTS.items():
        outcomes = run_many(service, code, [()] * (RUNS // 2), env)
        assert [s for s, _ in outcomes] == [0] * (RUNS // 2), (case, outcomes[:2])
        ended_cleanly(outcomes)


# --- Ctrl-C in what runs after the module's exit hook ------------------------------

LATE_CALL_SCRIPT = """
import atexit, os, signal, sys, threading, time, uuid
signal.signal(signal.SIGINT, signal.default_int_handler)
case, workspace, compute = sys.argv[1], uuid.UUID(sys.argv[2]), uuid.UUID(sys.argv[3])

# Started now: an exit function may start no thread on every interpreter.
asked = threading.Event()
def ctrl_c_once_asked():
    asked.wait()
    time.sleep(1.0)
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=ctrl_c_once_asked, daemon=True).start()

def interrupted(call):
    asked.set()
    start = time.monotonic()
    try:
        call()
        print("answered", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - start < 10, flush=True)

if case == "a REST call in an exit function that runs after the module's":
    atexit.register(lambda: interrupted(lambda: api.get_workspace(workspace)))
import ostrel_zurud as oz
api = oz.ApiClient()
if case == "a gRPC call after the exit functions ran":
    plan_settings = oz.serialize_query_settings(
        engine="auto", plan_dot=False, shuffle_opts=oz.PyShuffleOpts.new("auto", "auto", None), n_retries=0,
        n_workers=None, distributed_settings=None, optimization_flags=None, flight_ttl=None,
        flight_maintain_order=None, priority=0)
    atexit._run_exitfuncs()
    interrupted(lambda: api.submit_query(compute, b"plan", plan_settings, None, None))
"""

LATE_CALLS = [
    ("a REST call in an exit function that runs after the module's", "rest", f"GET /api/v1/workspace/{WS}",
     {"delay": 30, "json": {}}),
    ("a gRPC call after the exit functions ran", "grpc",
     "/ostrel_zurud.control_plane.client.v1.ClientService/SubmitQuery", {"never": True}),
]


@pytest.mark.parametrize("case, fake, key, step", LATE_CALLS, ids=[c[0] for c in LATE_CALLS])
def test_ctrl_c_ends_a_call_made_after_the_modules_exit_hooks(service, case, fake, key, step):
    service.script(fake, key, [step])
    argv = ["late", case, str(WS), str(CID)]
    r = run_python(f"import sys; sys.argv = {argv!r}\n" + LATE_CALL_SCRIPT,
                   extra_env=dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600)), timeout=60)
    assert (r.returncode, r.stdout) == (0, "interrupted True\n"), r.stderr


# --- the end of a process whose control plane cannot be reached -------------------

# How long the exit waits, in all, for what the telemetry still has to send.
EXIT_WAIT = 5

# Eight reports on one observer and three pollers left open on another, then
# the end: one line with the time the script ended. "slow" makes each final
# sample take a minute in Python; "reports" leaves the pollers out.
UNREACHABLE_SCRIPT = """
import signal, sys, time, uuid
import msgpack
signal.signal(signal.SIGINT, signal.default_int_handler)
import ostrel_zurud as oz
PHYS = msgpack.packb([{"id": 1, "input_ids": [], "properties": {"type": "InMemorySink"}}])
class Exporter:
    def __init__(self):
        self.calls = 0
    def snapshot_query_metrics(self):
        self.calls += 1
        if sys.argv[1] == "slow" and self.calls == 1:
            time.sleep(60)
        return msgpack.packb([{"phys_node_key": 1, "rows_sent": 5}])
reports, planned = oz.QueryZurudObserver(uuid.uuid4()), oz.QueryZurudObserver(uuid.uuid4())
for _ in range(4):
    q = uuid.uuid4()
    reports.on_query_started(q)
    reports.on_query_failed(q, "the query failed")
if sys.argv[1] != "reports":
    pollers = [planned.on_query_planned(uuid.uuid4(), Exporter(), msgpack.packb([]), PHYS) for _ in range(3)]
print(time.time(), flush=True)
"""


@pytest.fixture
def silent_port():
    """A port that accepts connections and never answers (a firewall that drops, a VPN gone down)."""
    with socket.create_server(("127.0.0.1", 0), backlog=128) as s:
        yield s.getsockname()[1]


@pytest.fixture
def refusing_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        port = s.getsockname()[1]
    return port


def run_unreachable(service, port, mode="", interrupt_after=None):
    """Runs the script against https://127.0.0.1:port, with a Ctrl-C sent
    `interrupt_after` seconds after its end if given; returns (status,
    stderr, seconds from the script's end to the process's)."""
    env = child_env(extra=dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600),
                               OSTREL_ZURUD_API_ADDR=f"https://127.0.0.1:{port}"))
    p = subprocess.Popen([sys.executable, "-c", UNREACHABLE_SCRIPT, mode], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        ended = float(p.stdout.readline() or "nan")
        if interrupt_after is not None:
            time.sleep(max(0.0, ended + interrupt_after - time.time()))
            p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=90)
        return p.returncode, err, time.time() - ended
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()


def run_unreachable_many(service, port, runs, **kw):
    with concurrent.futures.ThreadPoolExecutor(runs) as pool:
        return list(pool.map(lambda _: run_unreachable(service, port, **kw), range(runs)))


@pytest.mark.parametrize("peer, bound", [("refusing", 2), ("silent", EXIT_WAIT + 2)])
def test_the_exit_waits_briefly_for_a_control_plane_that_cannot_be_reached(service, request, peer, bound):
    # Refused at once, each report gets its one attempt; unanswered, the
    # exit's bound ends the wait.
    port = request.getfixturevalue(f"{peer}_port")
    outcomes = run_unreachable_many(service, port, 4)
    assert [s for s, _, _ in outcomes] == [0] * 4, outcomes[0][1][-2000:]
    assert all(err == "" for _, err, _ in outcomes), outcomes[0][1][-2000:]
    assert max(t for _, _, t in outcomes) < bound, [round(t, 1) for _, _, t in outcomes]


# One report queued, then the end.
ONE_REPORT_SCRIPT = """
import sys, uuid
import ostrel_zurud as oz
oz.QueryZurudObserver(uuid.UUID(sys.argv[1])).on_query_started(uuid.UUID(sys.argv[2]))
"""


def test_the_stop_is_in_force_when_the_exit_waits_for_the_reports(service):
    # A 429 is retried for every method, after pauses of 1, 2, 3 and 4 s. The
    # process's table puts the retries' stop before the telemetry's wait for
    # the queued reports, so the report gets its one attempt. (Walked the
    # other way round, that wait would see three attempts within its 5 s: the
    # C++ tests of the stop, whose build can reverse the walk, show it.)
    runs = [(uuid.uuid4(), uuid.uuid4()) for _ in range(4)]
    for ws, q in runs:
        service.script("rest", f"POST /api/v1/workspace/{ws}/query/{q}/started", [{"status": 429, "sticky": True}])
    ended_cleanly(run_many(service, ONE_REPORT_SCRIPT, [(str(ws), str(q)) for ws, q in runs]))
    sent = [e["path"] for e in service.log("rest") if e["method"] == "POST"]
    attempts = [sent.count(f"/api/v1/workspace/{ws}/query/{q}/started") for ws, q in runs]
    assert attempts == [1] * len(runs), attempts


# (the peer, the script's mode, what the exit waits for when Ctrl-C comes)
INTERRUPTED_EXITS = [
    ("silent", "reports", "the queued reports"),
    ("silent", "", "the final samples' reports"),
    ("refusing", "slow", "a final sample still in Python"),
]


@pytest.mark.parametrize("peer, mode, waiting_for", INTERRUPTED_EXITS, ids=[c[2] for c in INTERRUPTED_EXITS])
def test_ctrl_c_ends_the_exits_wait(service, request, peer, mode, waiting_for):
    port = request.getfixturevalue(f"{peer}_port")
    outcomes = run_unreachable_many(service, port, 3, mode=mode, interrupt_after=1.0)
    for status, err, took in outcomes:
        assert status == 0 and err.count("KeyboardInterrupt") == 1, err[-2000:]
        assert "Fatal Python error" not in err, err[-2000:]
        # Nothing answers and the sample sleeps a minute: left to itself, the
        # wait would end at its bound, EXIT_WAIT after the script's end. A
        # process that ended before then was ended by the Ctrl-C, also on a
        # loaded machine, slow to deliver it and to finish the exit.
        assert took < EXIT_WAIT, (waiting_for, round(took, 2))


# --- the exit's stop, and what it leaves unsent ----------------------------------

# A child forked in an exit function that runs after the module's (registered
# before the import), or before the exit as a reference, makes one REST call
# and prints its outcome and how long it took.
FORKED_CALL_SCRIPT = """
import atexit, json, os, sys, time, uuid
when, workspace = sys.argv[1], uuid.UUID(sys.argv[2])
def call_in_a_child():
    try:
        pid = os.fork()
    except RuntimeError as e:  # an interpreter that forks nothing at its shutdown
        print(json.dumps(["refused", str(e)]), flush=True)
        return
    if pid == 0:
        start = time.monotonic()
        try:
            oz.ApiClient().get_workspace(workspace)
            outcome = "answered"
        except Exception as e:
            outcome = str(e)
        print(json.dumps([outcome, time.monotonic() - start]), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
if when == "in an exit function":
    atexit.register(call_in_a_child)
import ostrel_zurud as oz
if when == "before the exit":
    call_in_a_child()
"""

LIMITED = {"status": 429, "json": {"message": "slow down, please", "errors": {}}, "sticky": True}


@pytest.mark.parametrize("when, peer", [("in an exit function", "limiting"), ("in an exit function", "refusing"),
                                        ("before the exit", "limiting")])
def test_a_child_forked_at_exit_retries_as_any_process(service, refusing_port, when, peer):
    # The stop belongs to the process whose exit began: the child makes the
    # five attempts, with their pauses of 1, 2, 3 and 4 s between them. A
    # workspace of its own: an earlier test's requests may still reach the
    # service after that test ended.
    ws = uuid.uuid4()
    service.script("rest", f"GET /api/v1/workspace/{ws}", [LIMITED])
    env = dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600))
    if peer == "refusing":
        env["OSTREL_ZURUD_API_ADDR"] = f"https://127.0.0.1:{refusing_port}"
    r = run_python(f"import sys; sys.argv = ['x', {when!r}, {str(ws)!r}]\n" + FORKED_CALL_SCRIPT, extra_env=env,
                   timeout=90)
    assert r.returncode == 0, r.stderr
    outcome, took = json.loads(r.stdout)
    if outcome == "refused":
        pytest.skip(f"this interpreter refuses a fork in an exit function: {took}")
    if peer == "limiting":
        calls = [e for e in service.log("rest") if e["path"] == f"/api/v1/workspace/{ws}"]
        assert [e["method"] for e in calls] == ["GET"] * 5, outcome
        assert "slow down, please" in outcome, outcome
    else:
        assert took >= 9.5, (outcome, took)


# One observer's reports, queued just before the end, with a console log on
# standard output. "queued" is printed once the hooks returned; with "hold"
# the script then waits for a line on its standard input.
QUEUED_AT_EXIT_SCRIPT = """
import signal, sys, uuid
signal.signal(signal.SIGINT, signal.default_int_handler)
import ostrel_zurud as oz
workspace, query, reports, hold = uuid.UUID(sys.argv[1]), uuid.UUID(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
""" + CONSOLE_LOG + """
o = oz.QueryZurudObserver(workspace)
for _ in range(reports):
    o.on_query_started(query)
print("queued", flush=True)
if hold == "hold":
    sys.stdin.readline()
"""

LOGGED = "ostrel_backend_client::middleware=debug,ostrel_zurud::zurud_export::observer=warn"


def run_queued_at_exit(service, workspace, reports, until_line="queued", then=None, hold=False):
    """Runs the script for `workspace` (holding it after "queued" if `hold`)
    until it prints `until_line`, then calls then(process); returns (status,
    standard output, standard error)."""
    env = child_env(extra=dict(service.api_env(), OSTREL_ZURUD_ACCESS_TOKEN=service.mint(3600),
                               OSTREL_ZURUD_LOG=LOGGED, NO_COLOR="1"))
    p = subprocess.Popen([sys.executable, "-c", QUEUED_AT_EXIT_SCRIPT, str(workspace), str(QUERY), str(reports),
                          "hold" if hold else "go"],
                         env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for line in p.stdout:
            seen.append(line)
            if until_line in line:
                break
        if then:
            then(p)
        out, err = p.communicate(timeout=60)
        return p.returncode, "".join(seen) + out, err
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()


def go_on(p):
    p.stdin.write("go\n")
    p.stdin.flush()


def test_a_back_off_cut_short_by_the_exit_keeps_the_services_message(service):
    # The exit begins while the report's first 429 is in its pause: the pause
    # ends at once, and the report fails with what the service said.
    ws = uuid.uuid4()
    service.script("rest", f"POST /api/v1/workspace/{ws}/query/{QUERY}/started", [LIMITED])
    status, out, err = run_queued_at_exit(service, ws, 1, until_line="retrying in 1 second(s)",
                                          then=go_on, hold=True)
    assert status == 0, err
    failed = out[out.index("failed to handle message message_type=Started"):]
    assert "slow down, please" in failed, out
    assert "with body: " not in failed, out
    assert len([e for e in service.log("rest") if e["path"] == f"/api/v1/workspace/{ws}/query/{QUERY}/started"]) < 5


def test_a_stalled_429_body_neither_lengthens_the_pauses_nor_holds_the_exit(service):
    # Each 429 keeps the second half of its body back for a minute. The body
    # is read within the pause: attempts go out 1 and 2 s apart. The exit,
    # begun at the third pause, ends it at once, and the report fails naming
    # the 429 whose body never came.
    ws = uuid.uuid4()
    path = f"/api/v1/workspace/{ws}/query/{QUERY}/started"
    service.script("rest", f"POST {path}", [dict(LIMITED, body_delay=60)])
    began = []

    def exit_now(p):
        began.append(time.monotonic())
        go_on(p)

    status, out, err = run_queued_at_exit(service, ws, 1, until_line="retrying in 3 second(s)", then=exit_now,
                                          hold=True)
    took = time.monotonic() - began[0]
    assert status == 0, err
    times = [e["time"] for e in service.log("rest") if e["path"] == path]
    assert len(times) == 3, out
    gaps = [b - a for a, b in zip(times, times[1:])]
    # A pause that waited for the body would last its minute; a loaded
    # machine lengthens a pause by far less.
    assert 0.9 < gaps[0] < 30 and 1.9 < gaps[1] < 30, gaps
    assert took < 2, (took, out)
    failed = out[out.index("failed to handle message message_type=Started"):]
    assert "429 Too Many Requests" in failed, out


UNSENT = re.compile(r"WARN ostrel_zurud::zurud_export::observer: failed to handle message unsent=(\d+) error=(.*)$")

# (how the exit's wait ends, the control plane's time to answer each report,
# runs side by side)
SLOW_EXITS = [("the bound", 1, 4), ("the bound", 3, 4), ("Ctrl-C", 3, 3)]


@pytest.mark.parametrize("ending, delay, runs", SLOW_EXITS, ids=[f"{e}, {d} s an answer" for e, d, _ in SLOW_EXITS])
def test_reports_the_exit_leaves_unsent_are_logged(service, ending, delay, runs):
    # Eight reports, answered one after another: more than the exit's wait
    # lets through. A report the service never received is counted in the one
    # line of those unsent when the wait ended (which the process may still
    # send while it ends).
    reports = 8
    workspaces = [uuid.uuid4() for _ in range(runs)]
    for ws in workspaces:
        service.script("rest", f"POST /api/v1/workspace/{ws}/query/{QUERY}/started",
                       [{"status": 204, "delay": delay, "sticky": True}])

    def interrupt(p):
        time.sleep(1.0)
        p.send_signal(signal.SIGINT)

    then = interrupt if ending == "Ctrl-C" else None
    with concurrent.futures.ThreadPoolExecutor(runs) as pool:
        outcomes = list(pool.map(lambda ws: run_queued_at_exit(service, ws, reports, then=then), workspaces))
    received = {}
    for e in service.log("rest"):
        if e["method"] == "POST" and e["path"].endswith("/started"):
            ws = e["path"].split("/")[4]
            received[ws] = received.get(ws, 0) + 1
    when = ("Ctrl-C ended the interpreter's wait" if ending == "Ctrl-C" else
            "the interpreter's exit stopped waiting for the control plane after 5 s")
    for ws, (status, out, err) in zip(workspaces, outcomes):
        assert status == 0, err[-2000:]
        lines = [m for m in map(UNSENT.search, out.splitlines()) if m]
        assert len(lines) == 1, out
        unsent, error = int(lines[0].group(1)), lines[0].group(2)
        got = received.get(str(ws), 0)
        assert reports - got <= unsent <= reports and unsent > 0, (unsent, got, out)
        assert error.startswith(f"{unsent} report{'s' if unsent > 1 else ''} still unsent when {when}"), error


# A KeyboardInterrupt that a signal's handler raises while the import
# registers its exit hook (in the import of atexit, here raised by a finder
# at that point) fails the import, as it fails any import; the next import
# registers the hook.
INTERRUPTED_REGISTRATION = """
import sys
import atexit
before = atexit._ncallbacks()
sys.modules.pop("atexit", None)
class InterruptOnce:
    fired = False
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "atexit" and not InterruptOnce.fired:
            InterruptOnce.fired = True
            raise KeyboardInterrupt
        return None
sys.meta_path.insert(0, InterruptOnce)
try:
    import ostrel_zurud
    print("imported")
except KeyboardInterrupt:
    print("raised KeyboardInterrupt")
import ostrel_zurud
import atexit
print(atexit._ncallbacks() - before)
"""


def test_an_interrupt_during_the_exit_hooks_registration_fails_the_import():
    r = run_python(INTERRUPTED_REGISTRATION, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["raised KeyboardInterrupt", "1"], r.stderr
