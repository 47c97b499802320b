"""The blocking bridge: waits release the interpreter lock, end on Ctrl-C, and
are refused on the runtime's own threads."""

import json
import re
import subprocess
import sys
import threading

import pytest

import _ostrel_zurud_probe as probe
from support import child_env, run_python


def test_work_completes():
    assert probe.sleep(0.01) is True
    assert probe.sleep(0.01, hold_gil=True) is True


# A shell starts background jobs with SIGINT ignored, and Python then installs
# no handler of its own: every child that is sent SIGINT sets its default one.
SIGINT_DEFAULT = """
import signal
signal.signal(signal.SIGINT, signal.default_int_handler)
"""


INTERRUPT_CODE = SIGINT_DEFAULT + """
import json, os, signal, threading, time
import ostrel_zurud, _ostrel_zurud_probe as probe
latencies = []
for _ in range(3):
    sent = []
    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=interrupt)
    t.start()
    try:
        probe.sleep(10)
    except KeyboardInterrupt:
        latencies.append(time.monotonic() - sent[0])
    t.join()
time.sleep(0.3)
print(json.dumps({"latencies": latencies, "counters": probe.counters()}))
"""


def test_sigint_ends_the_wait_and_cancels_the_work():
    out = run_python(INTERRUPT_CODE, timeout=60)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert len(result["latencies"]) == 3
    # One check every 100 ms: noticed within 150 ms of the signal.
    assert min(result["latencies"]) < 0.15, result
    completed, cancelled = result["counters"]
    assert (completed, cancelled) == (0, 3)


def test_sigint_ends_a_wait_that_keeps_the_interpreter_lock():
    # No other Python thread can run during such a wait: the signal comes
    # from another process.
    code = SIGINT_DEFAULT + """
import json, os, subprocess, time
import _ostrel_zurud_probe as probe
killer = subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
start = time.monotonic()
try:
    probe.sleep(10, hold_gil=True)
    print("completed")
except KeyboardInterrupt:
    print(json.dumps(time.monotonic() - start))
killer.wait()
"""
    out = run_python(code, timeout=60)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 2.0


def test_a_wait_on_another_thread_is_not_interrupted():
    code = SIGINT_DEFAULT + """
import os, signal, threading, time
import _ostrel_zurud_probe as probe
result = []
t = threading.Thread(target=lambda: result.append(probe.sleep(0.6)))
t.start()
time.sleep(0.1)
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(2)
    print("no interrupt")
except KeyboardInterrupt:
    print("main thread interrupted")
t.join()
print(result)
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["main thread interrupted", "[True]"]


@pytest.mark.parametrize(
    "handler,expect",
    [
        ("raise ValueError('from handler')", "ValueError from handler"),
        ("pass", "completed True"),
    ],
)
def test_signal_handlers(handler, expect):
    code = f"""
import os, signal, threading, time
import _ostrel_zurud_probe as probe
def on_usr1(*_):
    {handler}
signal.signal(signal.SIGUSR1, on_usr1)
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
try:
    print("completed", probe.sleep(0.6))
except Exception as e:
    print(type(e).__name__, e)
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expect


def test_blocking_on_a_runtime_thread_is_refused():
    text = probe.block_on_runtime_thread()
    assert text.startswith("Cannot start a runtime from within a runtime.")


def test_waits_release_the_interpreter_lock():
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    t = threading.Thread(target=spin)
    t.start()
    probe.sleep(0.3)
    stop.set()
    t.join()
    assert len(ticks) >= 5


def test_concurrent_waits_share_the_runtime():
    results = []
    threads = [threading.Thread(target=lambda: results.append(probe.sleep(0.2))) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 8


# --- a runtime whose workers the process cannot have ---------------------------

# Every call that needs the runtime, in a child whose limit leaves room for
# some of the 1000 workers only; then the threads the child has, and whether
# it can still start one of its own.
NO_ROOM_FOR_THE_WORKERS = r"""
import json, os, sys, threading, uuid
import ostrel_zurud as oz
WS = uuid.UUID(int=1)
def tasks():
    return len(os.listdir("/proc/self/task"))
def oc():
    sys.argv = ["oc", "workspace", "list"]
    oz.cli_main()
CALLS = [
    ("ApiClient()", lambda: oz.ApiClient()),
    ("SchedulerClient()", lambda: oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:9"),
                                                     oz.ClientOptions("http://127.0.0.1:9"))),
    ("QueryZurudObserver()", lambda: oz.QueryZurudObserver(WS)),
    ("resolve_compute_context_specs()", lambda: oz.resolve_compute_context_specs(WS)),
    ("ApiClient() again", lambda: oz.ApiClient()),
    ("cli_main()", oc),
]
before = tasks()
out = []
for name, call in CALLS:
    try:
        call()
        out.append([name, "returned", ""])
    except BaseException as e:
        out.append([name, type(e).__name__, str(e)])
after = tasks()
mine = threading.Thread(target=lambda: None)
mine.start()
mine.join()
print(json.dumps({"calls": out, "threads": [before, after]}))
"""


def test_workers_that_cannot_all_start_are_joined_and_every_call_raises_runtime_error():
    # Each call tries the start itself and meets the failure anew: how many
    # of the workers start may differ from one attempt to the next.
    cause = (r"only [1-9]\d* of the 1000 worker threads that OSTREL_ZURUD_WORKER_THREADS asks for could start: "
             r"Resource temporarily unavailable \(os error 11\)")
    r = subprocess.run(["prlimit", "--as=2147483648", sys.executable, "-c", NO_ROOM_FOR_THE_WORKERS],
                       env=child_env(extra={"OSTREL_ZURUD_WORKER_THREADS": "1000"}), stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout)
    *calls, (last, last_kind, last_text) = out["calls"]
    assert [name for name, _, _ in calls] == ["ApiClient()", "SchedulerClient()", "QueryZurudObserver()",
                                              "resolve_compute_context_specs()", "ApiClient() again"]
    for name, kind, text in calls:
        assert kind == "RuntimeError" and re.fullmatch("the process runtime failed to initialize: " + cause, text), \
            (name, kind, text)
    assert (last, last_kind) == ("cli_main()", "SystemExit"), last_text
    assert re.fullmatch(re.escape("error: the asynchronous runtime could not be started: ") + cause, last_text), \
        last_text
    before, after = out["threads"]
    assert after == before, "the workers that started are left behind"
