"""Steps of the module's that may block for as long as another party pleases
(a write to a pipe, a save waiting for another process's lock file) let go
of the interpreter lock: a pipe drained by a Python thread of the same
program (a notebook's capture) never freezes it, and Ctrl-C ends the wait.
Each scenario runs in an interpreter of its own, with a time bound, and
waits for the other thread's step by a handshake (support.WAIT_FOR_A_STEP)."""

import fcntl
import json
import os
import re
import select
import subprocess
import sys
import termios
import time

import pytest

import session
from support import VERBOSE_RUN, WAIT_FOR_A_STEP, child_env, fill, wait_for, writing_to

SCRIPT = WAIT_FOR_A_STEP + VERBOSE_RUN + r'''
import json, signal, sys, threading
CASE, DIR, OUT = sys.argv[1], sys.argv[2], sys.argv[3]
LOCK_FILE = os.path.join(DIR, ".config.toml.lock")

def answer(**what):
    with open(OUT, "w") as f:
        json.dump(what, f)

def drained_once_blocked(fd):
    """Makes `fd` a full pipe that a thread of this program drains once a
    write to it is blocked: the thread needs the interpreter lock for each
    of its steps."""
    r, w = os.pipe()
    os.dup2(w, fd)
    os.close(w)
    fill(fd)
    def drain():
        if wait_for(lambda: writing_to(fd)):
            while os.read(r, 1 << 16):
                pass
    threading.Thread(target=drain, daemon=True).start()

if CASE == "the import's notice on standard error":
    drained_once_blocked(2)
    import ostrel_zurud as oz
    answer(outcome="returned")
    os._exit(0)

import ostrel_zurud as oz
api = oz.ApiClient()
api.get_username()  # the first read, done
if CASE in ("set_username", "reload_config"):
    verbose_run()
    drained_once_blocked(1)  # the call logs its read or its save there
    getattr(api, CASE)(*(["someone"] if CASE == "set_username" else []))
    answer(outcome="returned")
    os._exit(0)

# A save while another process holds the lock file.
api.set_username("before")
held = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(held, fcntl.LOCK_EX)
signal.signal(signal.SIGINT, signal.default_int_handler)
ticks = 0
def tick():
    global ticks
    while True:
        ticks += 1
        time.sleep(0.001)
threading.Thread(target=tick, daemon=True).start()
if CASE == "Ctrl-C during the wait":
    def interrupt():
        # The save opened the lock file: it waits for `held`.
        if wait_for(lambda: open_on(LOCK_FILE) > 1):
            before = ticks
            wait_for(lambda: ticks > before + 5)  # the ticker runs meanwhile
            os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
try:
    api.set_username("after")
    outcome = ["returned", ""]
except BaseException as e:
    outcome = [type(e).__name__, str(e)]
with open(os.path.join(DIR, "config.toml")) as f:
    answer(outcome=outcome, file=f.read(), in_memory=api.get_username(), ticked=ticks > 5)
os._exit(0)
'''


def run_case(tmp_path, case, extra=None):
    config, out = tmp_path / "config", tmp_path / "out.json"
    config.mkdir()
    env = child_env(extra={"OSTREL_ZURUD_CONFIG_DIR": str(config), "OSTREL_ZURUD_API_ADDR": "https://127.0.0.1:9",
                           **(extra or {})},
                    drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET",
                          "OSTREL_ZURUD_LOG", "OSTREL_ZURUD_USER_NAME"))
    try:
        p = subprocess.run([sys.executable, "-c", SCRIPT, case, str(config), str(out)], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60, cwd=session.DIR)
        stderr = p.stderr.decode(errors="replace")[-2000:]
    except subprocess.TimeoutExpired:
        stderr = "(killed after 60 s)"
    assert out.exists(), f"the call never returned: {stderr}"
    return json.loads(out.read_text()), config


@pytest.mark.parametrize("case, extra", [
    ("set_username", None),
    ("reload_config", None),
    ("the import's notice on standard error", {"OTLP_ENDPOINT": "http://collector:4317"}),
])
def test_a_write_to_a_pipe_that_a_thread_of_the_program_drains_returns(tmp_path, case, extra):
    got, _ = run_case(tmp_path, case, extra)
    assert got == {"outcome": "returned"}


def test_ctrl_c_ends_a_save_waiting_for_another_process_and_nothing_is_lost(tmp_path):
    got, config = run_case(tmp_path, "Ctrl-C during the wait")
    assert got["outcome"][0] == "KeyboardInterrupt", got
    assert got["ticked"]
    assert got["file"] == 'username = "before"\n\n[auth]\n'
    assert got["in_memory"] == "after"  # a change stays in the record when its save fails


def test_a_save_gives_up_on_a_lock_file_held_too_long_naming_it(tmp_path):
    got, config = run_case(tmp_path, "the bound")
    lock_file = config / ".config.toml.lock"
    kind, text = got["outcome"]
    assert kind == "AuthLoadError", got
    # Signing in again is no help here: the text says what is.
    assert text == (f"Failed to write config: another process held the lock file {lock_file} for more than 10 s\n"
                    "\tAnother process is saving the configuration; its lock ends with that save, or with the "
                    "process. Try again once it has ended."), text
    assert got["ticked"]
    assert got["file"] == 'username = "before"\n\n[auth]\n'
    assert got["in_memory"] == "after"


# --- signals and a descriptor that is not ready --------------------------------

F_SETPIPE_SZ = 1031
PAGE = 4096
NOTICE = (b"ostrel_zurud: OTLP_ENDPOINT is set but this build has tracing compiled out (no build option enables "
          b"trace export yet; the variable is ignored)\n")


def one_page_pipe(nonblocking=False):
    """A pipe that holds one page (so that a few lines fill it): its ends."""
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, PAGE)
    os.set_blocking(w, not nonblocking)
    return r, w


def read_until_the_end(fd, got=b"", timeout=120):
    """What `fd` gives until every write end is closed, within a bound."""
    os.set_blocking(fd, False)
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "the child never closed its end of the pipe"
        if not select.select([fd], [], [], left)[0]:
            continue
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            continue
        if not chunk:
            return got
        got += chunk


def queued(fd):
    n = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, n)
    return int.from_bytes(n, sys.byteorder)


def config_env(config):
    """A child's environment with its own configuration folder, no credential, no log filter and no
    service behind its API address."""
    return child_env(extra={"OSTREL_ZURUD_CONFIG_DIR": str(config), "OSTREL_ZURUD_API_ADDR": "https://127.0.0.1:9",
                            "NO_COLOR": "1"},
                     drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET",
                           "OSTREL_ZURUD_LOG", "OSTREL_ZURUD_USER_NAME"))


def notes_of_child(tmp_path, script, *args, unreadable=False, timeout=60):
    """Runs `script` with `args` and the file of its notes, in a configuration folder of its own (whose
    config.toml cannot be read when `unreadable`), within a bound: its notes, status and standard
    error's end."""
    config, notes = tmp_path / "config", tmp_path / "notes"
    config.mkdir()
    if unreadable:
        (config / "config.toml").mkdir()
    try:
        p = subprocess.run([sys.executable, "-c", script, *args, str(notes)], env=config_env(config),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd=session.DIR)
        status, stderr = p.returncode, p.stderr.decode(errors="replace")[-2000:]
    except subprocess.TimeoutExpired as e:
        status, stderr = f"killed after {timeout} s", (e.stderr or b"").decode(errors="replace")[-2000:]
    return (notes.read_text().splitlines() if notes.exists() else []), status, stderr


# A signal that lands while a line waits on a full pipe: a handler that
# returns lets the line go out once and whole when the pipe is read, and the
# KeyboardInterrupt of Ctrl-C ends the write, as with print (oc's run with
# its status 130, the import with the exception). The signal goes to the
# thread that writes, once it is seen blocked in its write; the pipe is read
# only once the handler has run.
SIGNAL_DURING_A_WRITE = WAIT_FOR_A_STEP + r"""
import signal, sys, threading
CASE, SIGNAL, NOTES = sys.argv[1], getattr(signal, sys.argv[2]), sys.argv[3]
FD = 2 if CASE == "the import's notice" else 1

def note(text):
    with open(NOTES, "a") as f:
        f.write(text + "\n")

signal.signal(signal.SIGUSR1, lambda *_: note("handled"))
writer = threading.get_ident()

def interrupt():
    if wait_for(lambda: writing_to(FD)):
        signal.pthread_kill(writer, SIGNAL)

threading.Thread(target=interrupt, daemon=True).start()
try:
    if CASE == "the import's notice":
        import ostrel_zurud
    else:
        import ostrel_zurud as oz
        sys.argv = ["oc", "--help"]
        oz.cli_main()
    note("returned")
except BaseException as e:
    note("raised " + type(e).__name__)
"""

HELP = "help"  # stands for what `oc --help` prints
# (case, signal, what reaches the pipe after the page that filled it, the
# child's notes, its status)
SIGNAL_CASES = [
    ("in-process oc --help", "SIGUSR1", HELP, ["handled"], 0),
    ("in-process oc --help", "SIGINT", b"", [], 130),
    ("the import's notice", "SIGUSR1", NOTICE, ["handled", "returned"], 0),
    ("the import's notice", "SIGINT", b"", ["raised KeyboardInterrupt"], 0),
]


@pytest.fixture(scope="module")
def help_text():
    code = "import sys, ostrel_zurud as oz; sys.argv = ['oc', '--help']; oz.cli_main()"
    p = subprocess.run([sys.executable, "-c", code], env=child_env(), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60, cwd=session.DIR)
    assert p.returncode == 0 and b"Usage: oc" in p.stdout, p
    return p.stdout


@pytest.mark.parametrize("case, signal_name, arrives, notes, status", SIGNAL_CASES,
                         ids=[f"{c[0]}, {c[1]}" for c in SIGNAL_CASES])
def test_a_signal_during_a_blocked_write(tmp_path, help_text, case, signal_name, arrives, notes, status):
    notes_file = tmp_path / "notes"
    r, w = one_page_pipe()
    filled = fill(w)
    env = child_env(extra={"OSTREL_ZURUD_CONFIG_DIR": str(tmp_path),
                           "OTLP_ENDPOINT": "http://collector:4317" if case == "the import's notice" else ""})
    with open(tmp_path / "other stream", "wb") as other:
        streams = dict(stdout=other, stderr=w) if case == "the import's notice" else dict(stdout=w, stderr=other)
        p = subprocess.Popen([sys.executable, "-c", SIGNAL_DURING_A_WRITE, case, signal_name, str(notes_file)],
                             env=env, stdin=subprocess.DEVNULL, cwd=session.DIR, **streams)
    os.close(w)
    try:
        if signal_name == "SIGUSR1":
            wait_for(lambda: notes_file.exists() and "handled" in notes_file.read_text(), "the handler's run", 60)
        else:
            p.wait(timeout=60)  # nothing reads the pipe: the interrupt alone ends the write
        got = read_until_the_end(r)
        p.wait(timeout=60)
    finally:
        p.kill()
        p.wait()
        os.close(r)
    assert got[filled:] == (help_text if arrives is HELP else arrives)
    assert (notes_file.read_text().splitlines() if notes_file.exists() else []) == notes
    assert p.returncode == status, (tmp_path / "other stream").read_bytes()[-2000:]


# Sixteen threads log after an in-process `oc --verbose` run (each of their
# reloads of the configuration logs its read) to a standard output that is
# read only once it takes no more: each line arrives once and whole, whether
# the pipe blocks or is non-blocking (the line then waits for the descriptor).
MANY_WRITERS = VERBOSE_RUN + r"""
import os, sys, threading
import ostrel_zurud as oz
with open(os.path.join(os.environ["OSTREL_ZURUD_CONFIG_DIR"], "config.toml"), "w") as f:
    f.write('username = "someone"\n')
verbose_run()
api = oz.ApiClient()
api.reload_config()  # a line of the writers' kind, for the test to measure
os.write(2, b"ready\n")
sys.stdin.buffer.read(1)  # until the test has read all that came before

def write_lines():
    for _ in range(100):
        api.reload_config()

writers = [threading.Thread(target=write_lines) for _ in range(16)]
for t in writers:
    t.start()
for t in writers:
    t.join()
"""
READ_LINE = b"reading config file from disk"
STAMP = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ")


@pytest.mark.parametrize("nonblocking", [True, False], ids=["a non-blocking pipe", "a blocking pipe"])
def test_sixteen_writers_lose_cut_and_double_no_line(tmp_path, nonblocking):
    config = tmp_path / "config"
    config.mkdir()
    env = child_env(extra={"OSTREL_ZURUD_CONFIG_DIR": str(config), "NO_COLOR": "1"},
                    drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET",
                          "OSTREL_ZURUD_LOG", "OSTREL_ZURUD_USER_NAME"))
    out_r, out_w = one_page_pipe(nonblocking)
    err_r, err_w = os.pipe()
    p = subprocess.Popen([sys.executable, "-c", MANY_WRITERS], env=env, stdin=subprocess.PIPE, stdout=out_w,
                         stderr=err_w, cwd=session.DIR)
    os.close(out_w)
    os.close(err_w)
    try:
        # What comes before the writers, read as it comes, until the child is
        # ready and every byte of it has been read.
        before, err = b"", b""
        os.set_blocking(out_r, False)
        deadline = time.monotonic() + 60
        while b"ready\n" not in err:
            assert time.monotonic() < deadline, err.decode(errors="replace")
            ready = select.select([out_r, err_r], [], [], 1)[0]
            if err_r in ready:
                chunk = os.read(err_r, 1 << 16)
                assert chunk, err.decode(errors="replace")
                err += chunk
            if out_r in ready:
                before += os.read(out_r, 1 << 16)
        while select.select([out_r], [], [], 0)[0]:
            before += os.read(out_r, 1 << 16)
        sample = [line for line in before.splitlines(keepends=True) if READ_LINE in line][-1]
        p.stdin.write(b"g")
        p.stdin.close()
        # Read late: not before the pipe has no room for another line.
        wait_for(lambda: queued(out_r) > PAGE - len(sample), "a full pipe", 60)
        lines = read_until_the_end(out_r).splitlines(keepends=True)
        p.wait(timeout=60)
    finally:
        p.kill()
        p.wait()
        os.close(out_r)
        os.close(err_r)
    assert p.returncode == 0
    rest = STAMP.sub(b"", sample)
    assert sum(1 for line in lines if STAMP.sub(b"", line) == rest) == 1600
    assert [line for line in lines if STAMP.sub(b"", line) != rest] == []


# A warning (the configuration's "could not be read") or a log line of a call
# blocked on a full pipe that nobody reads: Ctrl-C ends the call as it ends a
# print there. On the main thread the call itself raises KeyboardInterrupt
# (its line is lost, as print loses it, and so are the call's later lines: a
# save logs two); on another thread, which runs no handlers, the line waits
# on, while the main thread's KeyboardInterrupt is raised at once and the
# process ends with that thread still in its write. Behind another thread's
# save whose line is blocked, a save on the main thread is made, and its own
# line, waiting for the other's, ends on Ctrl-C. A SIGTERM whose handler
# raises SystemExit ends the call alike.
# The signal goes to the main thread once a line is seen blocked (behind the
# other thread's save, once the main thread's save is in the file), and again
# every 0.2 s until its handler has run (the main thread may take it just
# before it sleeps, and sleep on): the handler raises the first time only, so
# the later signals find the call ended, or show a call that waits on.
CTRL_C_DURING_A_LINE = WAIT_FOR_A_STEP + VERBOSE_RUN + r"""
import signal, sys, threading
LINE, THREAD, SIGNAL, NOTES = sys.argv[1:5]
FD = 2 if LINE == "a warning" else 1
SIG = getattr(signal, SIGNAL)

def note(text):
    with open(NOTES, "a") as f:
        f.write(text + "\n")

import ostrel_zurud as oz
if LINE != "a warning":
    verbose_run()
api = oz.ApiClient()
if LINE == "a warning":
    call = api.get_username  # the first read of config.toml, which warns
elif LINE == "a log line":
    api.get_username()
    call = api.reload_config  # which logs its read
else:
    api.get_username()
    call = lambda: api.set_username("main")  # which logs its read and its save
r, w = os.pipe()
os.dup2(w, FD)
os.close(w)
fill(FD)
main = threading.get_ident()
handled = threading.Event()

def handler(*_):
    if handled.is_set():
        return
    handled.set()
    raise (KeyboardInterrupt if SIG == signal.SIGINT else SystemExit)()

signal.signal(SIG, handler)

def saved_by_main():
    try:
        with open(os.path.join(os.environ["OSTREL_ZURUD_CONFIG_DIR"], "config.toml")) as f:
            return f.read().startswith('username = "main"')
    except OSError:
        return False

def interrupt():
    if not wait_for(lambda: writing_to(FD)):
        note("the line never blocked")
        return
    if THREAD == "behind another thread's save":
        wait_for(saved_by_main)  # the main thread's save is made: its line waits
    while not handled.is_set():
        signal.pthread_kill(main, SIG)
        handled.wait(0.2)

def in_thread():
    if THREAD == "behind another thread's save":
        api.set_username("the other thread")
    else:
        call()
    note("the other thread's call returned")

try:
    if THREAD == "the main thread":
        threading.Thread(target=interrupt, daemon=True).start()
        call()
    else:
        writer = threading.Thread(target=in_thread, daemon=True)
        writer.start()
        if THREAD == "behind another thread's save":
            wait_for(lambda: writing_to(FD))
            threading.Thread(target=interrupt, daemon=True).start()
            call()
        else:
            threading.Thread(target=interrupt, daemon=True).start()
            writer.join()
    note("returned")
except BaseException as e:
    note("raised " + type(e).__name__)
"""
LINE_CASES = [(line, thread, "SIGINT") for line in ("a warning", "a log line", "a save's log lines")
              for thread in ("the main thread", "another thread")] + [
    ("a save's log lines", "the main thread", "SIGTERM"),
    ("a save's log lines", "behind another thread's save", "SIGINT"),
]


@pytest.mark.parametrize("line, thread, signal_name", LINE_CASES,
                         ids=[f"{line} on {thread}, {sig}" for line, thread, sig in LINE_CASES])
def test_ctrl_c_ends_a_call_whose_line_is_blocked(tmp_path, line, thread, signal_name):
    notes, status, stderr = notes_of_child(tmp_path, CTRL_C_DURING_A_LINE, line, thread, signal_name,
                                           unreadable=line == "a warning")
    raised = "KeyboardInterrupt" if signal_name == "SIGINT" else "SystemExit"
    assert notes == [f"raised {raised}"], (status, stderr)
    assert status == 0, stderr
    if line == "a save's log lines" and thread != "another thread":
        # The save was made before its lines went out.
        assert (tmp_path / "config" / "config.toml").read_text().startswith('username = "main"\n')

# A Python handler that uses the configuration or the network, run while its
# own thread's line waits on a full pipe: the line is written once the call's
# locks are given back, so the handler's call completes, and so does the call
# it interrupted, once the pipe is read. The handler runs as SIGUSR1's, sent
# to the main thread once its line is seen blocked; the pipe is read once the
# handler has noted its call's end, or a runtime thread's line of the
# handler's call waits on it (a handler waiting for a lock its own thread
# holds never ends, however the pipe is read).
HANDLER_DURING_A_LINE = WAIT_FOR_A_STEP + VERBOSE_RUN + r"""
import signal, sys, threading
OUTER, INNER, DIR, NOTES = sys.argv[1:5]
FD = 1 if OUTER == "a save's log lines" else 2

def note(text):
    with open(NOTES, "a") as f:
        f.write(text + "\n")

import ostrel_zurud as oz
api = oz.ApiClient()
if OUTER == "a save's log lines":
    api.get_username()  # the first read, done
    verbose_run()
    outer = lambda: api.set_username("outer")
elif OUTER == "the first read's warning":
    outer = api.get_username
else:  # a save onto an invalid file, which moves it aside with a warning
    api.get_username()
    with open(os.path.join(DIR, "config.toml"), "w") as f:
        f.write("not = [valid\n")
    outer = lambda: api.set_username("outer")

def inner():
    try:
        if INNER == "set_username":
            api.set_username("from the handler")
        elif INNER == "reload_config":
            api.reload_config()
        elif INNER == "get_username":
            api.get_username()
        else:  # a REST call: its token step reads config.toml
            api.get_organizations(None)
        note("the handler's call returned")
    except Exception as e:
        note("the handler's call raised " + type(e).__name__)

signal.signal(signal.SIGUSR1, lambda *_: inner())
r, w = os.pipe()
os.dup2(w, FD)
os.close(w)
fill(FD)
main, main_tid = threading.get_ident(), threading.get_native_id()

def main_writes():
    with open(f"/proc/self/task/{main_tid}/syscall") as f:
        call = f.read().split()
    return len(call) > 1 and call[0] == str(WRITE) and int(call[1], 16) == FD

def interrupt_then_read():
    if not wait_for(main_writes):
        note("the line never blocked")
    signal.pthread_kill(main, signal.SIGUSR1)
    wait_for(lambda: os.path.exists(NOTES) or not main_writes())  # the handler runs, or has run
    # Until the handler's call has ended, or a line of a runtime thread's
    # (which writes on, as its Python-less threads do) waits on the pipe.
    wait_for(lambda: os.path.exists(NOTES) or writing_to(FD), 60)
    while os.read(r, 1 << 16):
        pass

threading.Thread(target=interrupt_then_read, daemon=True).start()
outer()
note("the call returned " + repr(api.get_username()))
os._exit(0)
"""
HANDLER_CASES = [
    ("a save's log lines", "set_username", "the handler's call returned", "'from the handler'"),
    ("a save's log lines", "reload_config", "the handler's call returned", "'outer'"),
    # No credential: the token step reads config.toml, finds none and says so.
    ("a save's log lines", "a REST call", "the handler's call raised AuthLoadError", "'outer'"),
    ("the first read's warning", "get_username", "the handler's call returned", "None"),
    # A config.toml that cannot be read is never replaced: the change stays in memory.
    ("the first read's warning", "set_username", "the handler's call raised AuthLoadError", "'from the handler'"),
    ("a save onto an invalid file", "set_username", "the handler's call returned", "'from the handler'"),
]


@pytest.mark.parametrize("outer, inner, handler_note, username", HANDLER_CASES,
                         ids=[f"{c[1]} during {c[0]}" for c in HANDLER_CASES])
def test_a_handler_that_calls_the_module_during_a_blocked_line_completes(tmp_path, outer, inner, handler_note,
                                                                          username):
    notes, status, stderr = notes_of_child(tmp_path, HANDLER_DURING_A_LINE, outer, inner, str(tmp_path / "config"),
                                           unreadable=outer == "the first read's warning", timeout=120)
    assert notes == [handler_note, f"the call returned {username}"], (status, stderr)
    assert status == 0, stderr

# A save whose log line waits on a full pipe holds no lock file meanwhile:
# another process's save goes through at once, and the first process's line
# goes out once its pipe is read.
SAVE_WITH_A_BLOCKED_LINE = WAIT_FOR_A_STEP + VERBOSE_RUN + r"""
import ostrel_zurud as oz
api = oz.ApiClient()
api.get_username()
verbose_run()
fill(1)
api.set_username("first")
"""


def test_a_save_whose_line_is_blocked_holds_no_lock_file(tmp_path):
    config = tmp_path / "config"
    config.mkdir()
    env = config_env(config)
    r, w = one_page_pipe()
    first = subprocess.Popen([sys.executable, "-c", SAVE_WITH_A_BLOCKED_LINE], env=env,
                             stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.DEVNULL, cwd=session.DIR)
    os.close(w)
    try:
        # Its first line waits on the full page.
        wait_for(lambda: writing_to(1, first.pid), "the first process's blocked line", 60)
        second = subprocess.run([sys.executable, "-c", "import ostrel_zurud as oz; oz.ApiClient().set_username('second')"],
                                env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, cwd=session.DIR)
        assert second.returncode == 0, second.stderr.decode(errors="replace")[-2000:]
        read_until_the_end(r)
        first.wait(timeout=60)
    finally:
        first.kill()
        first.wait()
        os.close(r)
    assert first.returncode == 0
    assert (config / "config.toml").read_text() == 'username = "second"\n\n[auth]\n'
