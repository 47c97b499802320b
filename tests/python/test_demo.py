"""The demo (scripts/demo.py) as scripts/demo runs it, in a child against a
local service of its own: it runs to its end, and it leaves nothing in the
temporary directory (where the local service's CA key and the demo's tokens
are written), nor a process, whether it ends there, fails or is ended early.
The local service it starts ends in silence however it is asked to."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from support import PEER_DIR, ROOT, wait_for

DEMO = os.path.join(ROOT, "scripts", "demo.py")


def demo(tmp_path):
    """The demo started with a temporary directory of its own, in an
    environment that names no service, credential or CA."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTREL_ZURUD_", "SSL_CERT_"))}
    env.update(PYTHONPATH=PEER_DIR, TMPDIR=str(temp), PYTHONUNBUFFERED="1")
    # A group of its own, as a terminal's foreground job: a Ctrl-C reaches
    # the demo and every child it started.
    proc = subprocess.Popen([sys.executable, DEMO], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=str(tmp_path), start_new_session=True)
    return proc, temp


def test_the_demo_runs_to_its_end_and_leaves_nothing_behind(tmp_path):
    proc, temp = demo(tmp_path)
    try:
        out, err = proc.communicate(timeout=240)
    finally:
        proc.kill()
    assert proc.returncode == 0, err.decode(errors="replace")[-4000:]
    assert b"is Idle (ready)" in out and b"stopped cluster" in out
    assert os.listdir(temp) == []


# (the signal, the start of the demo's line after which it comes, whether it
# goes to the demo's whole group, as a terminal's Ctrl-C does): at once once
# the local service is up and has written its CA and key, in a step of oc (a
# child of the demo's own) and in one of ApiClient's.
ENDINGS = [
    (signal.SIGTERM, b"local service:", False),
    (signal.SIGINT, b"local service:", False),
    (signal.SIGHUP, b"local service:", False),
    (signal.SIGTERM, b"$ oc login", False),
    (signal.SIGINT, b"started cluster", False),
    (signal.SIGINT, b"local service:", True),
    (signal.SIGINT, b"$ oc login", True),
    (signal.SIGINT, b"started cluster", True),
]


@pytest.mark.parametrize("sig, after, to_group", ENDINGS,
                         ids=[f"{s.name}{' to the group' if g else ''}-{a.decode()}" for s, a, g in ENDINGS])
def test_a_demo_ended_early_leaves_nothing_behind(tmp_path, sig, after, to_group):
    proc, temp = demo(tmp_path)
    try:
        line = proc.stdout.readline()
        while line and not line.startswith(after):
            line = proc.stdout.readline()
        assert line, proc.stderr.read()
        assert os.listdir(temp) != []
        if to_group:
            os.killpg(proc.pid, sig)
        else:
            proc.send_signal(sig)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode != 0
    assert os.listdir(temp) == []
    # A Ctrl-C ends the demo as it ends oc: with status 130 and, where a
    # traceback would tell nothing, one line.
    if sig == signal.SIGINT:
        assert (proc.returncode, err) == (130, b"demo: interrupted\n"), err.decode(errors="replace")[-4000:]


def own_processes(marker):
    """The processes that name `marker` (a folder of one test's own) in their
    command line or environment: the demo's children and theirs, wherever
    they moved their session to."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{part}", "rb") as f:
                    if marker in f.read():
                        found.append(int(pid))
                        break
            except OSError:  # gone, or another user's
                pass
    return found


def end_group(proc):
    """Kills what a test left running of its child's group, and waits for the child."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def left_behind(folder):
    """The processes that still name `folder`: killed, so that none outlives the test."""
    left = own_processes(os.fsencode(str(folder)))
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    return left


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


class Lines:
    """A child's stream read on a thread of its own, line by line."""

    def __init__(self, stream):
        self.lines, self._cond = [], threading.Condition()
        self._done = False
        self._thread = threading.Thread(target=self._read, args=(stream,))
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._done = True
            self._cond.notify_all()

    def wait_for(self, start, timeout=120):
        """Whether a line starting with `start` came (False: the stream ended first)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(line.startswith(start) for line in self.lines):
                if self._done:
                    return False
                assert time.monotonic() < deadline, f"no line {start!r} within {timeout} s"
                self._cond.wait(1)
            return True

    def join(self):
        self._thread.join()
        return b"".join(self.lines)


# How the local service is asked to end (its parent gone: standard input
# closed; a signal), and when: as it writes its key, before it is ready, or
# once it serves. Its parent may go away before it reads the ready line too,
# and a client of its admin port go away mid-connection.
PEER_ENDINGS = ([(when, how) for when in ("server.key", "ready")
                 for how in ("stdin closed", signal.SIGTERM, signal.SIGINT)] +
                [("server.key", "stdout closed"), ("ready", "admin connection reset")])


@pytest.mark.parametrize("when, how", PEER_ENDINGS,
                         ids=[f"{w}-{h.name if isinstance(h, signal.Signals) else h}" for w, h in PEER_ENDINGS])
def test_the_local_service_ends_in_silence_when_asked_to(tmp_path, when, how):
    state = tmp_path / "peer state"
    # gRPC's own log lines stay out of it: a stranger on this machine that
    # connects to a port the service took over (a process whose gRPC starts
    # a connection in plain text after its TLS library's clean-up) has the
    # service's gRPC log the handshake it failed.
    proc = subprocess.Popen([sys.executable, "-m", "ozpeer", "--state-dir", str(state)],
                            env=dict(os.environ, PYTHONPATH=PEER_DIR, GRPC_VERBOSITY="NONE"), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    err = Lines(proc.stderr)
    try:
        if when == "ready":
            ready = json.loads(proc.stdout.readline())
        else:
            wait_for(lambda: (state / when).exists(), when, timeout=60)
        if how == "stdin closed":
            proc.stdin.close()
        elif how == "stdout closed":
            proc.stdout.close()
        elif how == "admin connection reset":
            with socket.create_connection(("127.0.0.1", ready["admin_port"]), timeout=60) as conn:
                conn.sendall(b"GET /admin/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                assert conn.recv(65536).startswith(b"HTTP/1.1 200")
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            proc.stdin.close()
        else:
            proc.send_signal(how)
        proc.wait(timeout=60)
    finally:
        end_group(proc)
        for stream in (proc.stdin, proc.stdout):
            try:
                stream.close()
            except OSError:  # what it had not read of the line
                pass
    assert err.join() == b""
    assert left_behind(state) == []





# A program that starts the local service (the interpreter it is given, in a
# session of its own, where a Ctrl-C at the terminal does not reach it).
# Interrupted, it tells so and waits, holding the exception and all it
# refers to (the service's pipes among them) until its standard input closes.
STARTS_THE_SERVICE = """
import sys
from ozpeer.client import LocalService
try:
    LocalService(sys.argv[1], python=sys.argv[2], own_session=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.stdin.read()
"""
# A service that never gets ready, run as `python -m ozpeer --state-dir DIR
# ...`: it marks that it runs, then waits, as the local service does while
# it starts, until its standard input closes.
NEVER_READY = """#!/bin/sh
mkdir -p "$4" && : > "$4/started"
while read -r _; do :; done
"""


def test_a_ctrl_c_while_the_local_service_starts_leaves_it_not_running(tmp_path):
    # Its start waits for the ready line: interrupted, it ends the service,
    # which would otherwise go on into a folder its parent is removing.
    state, never_ready = tmp_path / "peer state", tmp_path / "never ready"
    never_ready.write_text(NEVER_READY)
    never_ready.chmod(0o755)
    proc = subprocess.Popen([sys.executable, "-c", STARTS_THE_SERVICE, str(state), str(never_ready)],
                            env=dict(os.environ, PYTHONPATH=PEER_DIR), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    marker, left = os.fsencode(str(state)), []
    try:
        wait_for(lambda: (state / "started").exists(), "the service's start", timeout=60)
        os.killpg(proc.pid, signal.SIGINT)
        assert proc.stdout.readline() == b"interrupted\n"
        left = [p for p in own_processes(marker) if p != proc.pid]
        _, err = proc.communicate(timeout=60)
    finally:
        end_group(proc)
    assert (proc.returncode, err, left, left_behind(state)) == (0, b"", [], [])

def catches_sigterm(pid):
    # SigCgt in /proc: the demo's own handlers are in place (the interpreter
    # catches SIGINT from its start, but not SIGTERM).
    with open(f"/proc/{pid}/status") as f:
        caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return bool(caught & (1 << (signal.SIGTERM - 1)))


# The moments of a Ctrl-C (to the demo's whole group, as a terminal sends
# it): once the demo's own handlers are in place and a little later (its
# imports, its folder, the local service's start), once the folder is there,
# once the local service's process runs and as it writes its key, once it is
# ready, in each step of the demo (the module's calls, oc children of the
# demo's own, ApiClient), and at its end, as it cleans up. `again`: none, a
# second Ctrl-C once the first was told (during the clean-up), or Ctrl-C
# after Ctrl-C until the demo has ended.
MOMENTS = [
    ("handlers", 0.0), ("handlers", 0.05), ("handlers", 0.15), ("handlers", 0.3),
    ("folder", "oz-demo-"), ("process", b"ozpeer"), ("file", "server.key"), ("file", "other.key"),
    ("line", b"local service:"), ("line", b"ostrel_zurud exports"), ("line", b"SchedulerClient.do_query"),
    ("line", b"scan_flight"), ("line", b"$ oc login"), ("line", b"$ oc compute list"),
    ("line", b"ApiClient"), ("line", b"started cluster"), ("line", b"submit_query"),
    ("line", b"inside TraceSpan"),
]
# Past these the demo has no wait left: on a loaded machine it may be past
# its clean-up as the Ctrl-C comes, and end as it would have without one.
NEAR_ITS_END = (b"submit_query", b"inside TraceSpan")
INTERRUPTIONS = ([(kind, at, "once") for kind, at in MOMENTS] +
                 [(kind, at, again) for kind, at in (("file", "server.key"), ("line", b"local service:"),
                                                     ("line", b"$ oc login"), ("line", b"started cluster"))
                  for again in ("twice", "until it ends")])


def arrive(proc, temp, out, kind, at):
    """Waits until the demo has come to the moment (kind, at)."""
    marker = os.fsencode(temp)
    if kind == "handlers":
        wait_for(lambda: catches_sigterm(proc.pid), "handlers of the demo's own", timeout=60)
        if at:
            time.sleep(at)  # a moment of the start, not a state to wait for
    elif kind == "folder":
        wait_for(lambda: any(n.startswith(at) for n in os.listdir(temp)), "demo folder", timeout=60)
    elif kind == "process":
        wait_for(lambda: any(at in cmdline(p) for p in own_processes(marker) if p != proc.pid),
                 "local service's process", timeout=60)
    elif kind == "file":
        wait_for(lambda: any(os.path.exists(os.path.join(temp, n, "peer", at)) for n in os.listdir(temp)),
                 at, timeout=60)
    else:
        assert out.wait_for(at), out.join().decode(errors="replace")


@pytest.mark.parametrize("kind, at, again", INTERRUPTIONS,
                         ids=[f"{k} {a.decode() if isinstance(a, bytes) else a} {g}" for k, a, g in INTERRUPTIONS])
def test_a_ctrl_c_at_any_moment_ends_the_demo_with_one_line_and_leaves_nothing(tmp_path, kind, at, again):
    # A path with a space, as a user's TMPDIR may be: every process of the
    # demo's names it, so none left behind goes unseen.
    (tmp_path / "demo runs").mkdir()
    proc, temp = demo(tmp_path / "demo runs")
    out, err = Lines(proc.stdout), Lines(proc.stderr)
    try:
        arrive(proc, str(temp), out, kind, at)
        os.killpg(proc.pid, signal.SIGINT)
        if again == "twice":
            err.wait_for(b"demo: interrupted")
            os.killpg(proc.pid, signal.SIGINT)
        elif again == "until it ends":
            while proc.poll() is None:
                os.killpg(proc.pid, signal.SIGINT)
                time.sleep(0.01)  # the presses' pace, not a wait for a state
        proc.wait(timeout=120)
    finally:
        end_group(proc)
        stdout, stderr = out.join(), err.join()
    assert left_behind(temp) == []
    assert os.listdir(temp) == []
    ended = at in NEAR_ITS_END and (proc.returncode, stderr) == (0, b"") and b"\ninside TraceSpan" in stdout
    assert ended or (proc.returncode, stderr) == (130, b"demo: interrupted\n"), \
        (proc.returncode, stderr.decode(errors="replace")[-4000:], stdout.decode(errors="replace")[-2000:])


# The demo with a step that loses a Ctrl-C where the interpreter loses one (a
# KeyboardInterrupt raised inside a finalizer is printed and dropped), then
# waits until its standard input closes.
# The demo's script loaded as a module, for a script that replaces its steps.
DEMO_LOADED = """
import importlib.util, os, signal, sys
spec = importlib.util.spec_from_file_location("demo", sys.argv[1])
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)
"""
LOSES_A_CTRL_C = DEMO_LOADED + """

class Finalized:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGINT)  # its handler runs as the call returns, in here

def a_step(work, service):
    Finalized()
    print("lost one", flush=True)
    sys.stdin.read()

demo.run_demo = a_step
sys.exit(demo.main())
"""


def test_a_ctrl_c_after_one_the_interpreter_lost_still_ends_the_demo(tmp_path):
    temp = tmp_path / "tmp"
    temp.mkdir()
    proc = subprocess.Popen([sys.executable, "-c", LOSES_A_CTRL_C, DEMO],
                            env=dict(os.environ, PYTHONPATH=PEER_DIR, TMPDIR=str(temp)), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    err = Lines(proc.stderr)
    try:
        assert proc.stdout.readline() == b"lost one\n"
        # Sent again until it ends: one that came just before the step's
        # read began would leave the read waiting.
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            os.killpg(proc.pid, signal.SIGINT)
            time.sleep(0.05)  # the presses' pace
        ended = proc.poll() is not None
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
        stderr = err.join()
    assert ended, "the demo went on past every later Ctrl-C"
    assert proc.returncode == 130 and stderr.endswith(b"\ndemo: interrupted\n"), stderr.decode(errors="replace")
    assert os.listdir(temp) == []


# Holds the demo (and it alone) inside the first import of a module until
# the gate (a FIFO whose one writer is the test) closes: in a finder ahead of
# the others, which marks that it reads the gate.
HOLDS_AN_IMPORT = """
import os, sys

class Gate:
    def find_spec(self, name, path=None, target=None):
        seen = os.environ["OZ_TEST_GATE"] + ".seen"
        if name == os.environ["OZ_TEST_HELD_IMPORT"] and not os.path.exists(seen):
            with open(os.environ["OZ_TEST_GATE"]) as gate:
                open(seen, "w").close()
                gate.read()
        return None

if sys.argv and sys.argv[0].endswith("demo.py"):
    sys.meta_path.insert(0, Gate())
"""


# The first imports of the run: the module's start registers its exit hook
# through atexit (and goes on without it, the error dropped, when that import
# fails), imports importlib.metadata for the versions and uuid for its ids;
# the steps use pyarrow, and a host name's first lookup imports its codec.
HELD_IMPORTS = ["atexit", "importlib.metadata", "uuid", "pyarrow", "encodings.idna"]


@pytest.mark.parametrize("module", HELD_IMPORTS)
def test_a_ctrl_c_inside_an_import_ends_the_demo(tmp_path, module):
    temp, site, gate = tmp_path / "tmp", tmp_path / "site", tmp_path / "gate"
    temp.mkdir()
    site.mkdir()
    (site / "sitecustomize.py").write_text(HOLDS_AN_IMPORT)
    os.mkfifo(gate)
    writer = os.open(gate, os.O_RDWR)  # the gate's writer, until the Ctrl-C is sent
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTREL_ZURUD_", "SSL_CERT_"))}
    env.update(PYTHONPATH=os.pathsep.join([str(site), PEER_DIR]), TMPDIR=str(temp), PYTHONUNBUFFERED="1",
               OZ_TEST_HELD_IMPORT=module, OZ_TEST_GATE=str(gate))
    proc = subprocess.Popen([sys.executable, DEMO], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    out, err = Lines(proc.stdout), Lines(proc.stderr)
    try:
        wait_for(lambda: os.path.exists(f"{gate}.seen"), f"the import of {module}", timeout=60)
        os.killpg(proc.pid, signal.SIGINT)
        os.close(writer)
        writer = None
        proc.wait(timeout=120)
    finally:
        if writer is not None:
            os.close(writer)
        end_group(proc)
        stdout, stderr = out.join(), err.join()
    assert (proc.returncode, stderr, left_behind(temp)) == (130, b"demo: interrupted\n", []), \
        stdout.decode(errors="replace")[-2000:]
    assert os.listdir(temp) == []


# A second Ctrl-C whose handler runs at the first line of the demo's own
# `except KeyboardInterrupt:`, as 3.10 may run one between any two steps
# (here run there by a trace function): it is held, since the first one
# raised; the demo ends once, with its one line.
SECOND_CTRL_C_IN_THE_EXCEPT = DEMO_LOADED + """
import inspect

lines, first = inspect.getsourcelines(demo.main)
at = next(first + i + 1 for i, line in enumerate(lines) if line.strip() == "except KeyboardInterrupt:")
while lines[at - first].strip().startswith("#"):
    at += 1

def trace(frame, event, arg):
    if frame.f_code is demo.main.__code__:
        if event == "line" and frame.f_lineno == at:
            sys.settrace(None)
            frame.f_trace = None
            demo._on_ending(signal.SIGINT, None)
        return trace
    return None

def a_step(work, service):
    print("in the step", flush=True)
    os.kill(os.getpid(), signal.SIGINT)
    signal.pause()

demo.run_demo = a_step
sys.settrace(trace)
sys.exit(demo.main())
"""


def test_a_second_ctrl_c_as_the_first_is_taken_ends_the_demo_once(tmp_path):
    temp = tmp_path / "tmp"
    temp.mkdir()
    p = subprocess.run([sys.executable, "-c", SECOND_CTRL_C_IN_THE_EXCEPT, DEMO], env=dict(os.environ, PYTHONPATH=PEER_DIR,
                       TMPDIR=str(temp)), stdin=subprocess.DEVNULL, capture_output=True, timeout=120, start_new_session=True)
    assert (p.returncode, p.stderr) == (130, b"demo: interrupted\n"), p.stderr.decode(errors="replace")
    assert p.stdout == b"in the step\n"
    assert os.listdir(temp) == []
