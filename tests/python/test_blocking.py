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
from support import VERBOSE_RUN, WAIT_FOR_A_STEP, child_env, fill, wait_for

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
# (its line is lost, as print loses it); on another thread, which runs no
# handlers, the line waits on, while the main thread's KeyboardInterrupt is
# raised at once and the process ends with that thread still in its write.
# The signal goes to the main thread once the line is seen blocked.
CTRL_C_DURING_A_LINE = WAIT_FOR_A_STEP + VERBOSE_RUN + r"""
import signal, sys, threading
LINE, THREAD, NOTES = sys.argv[1:4]
FD = 2 if LINE == "a warning" else 1

def note(text):
    with open(NOTES, "a") as f:
        f.write(text + "\n")

import ostrel_zurud as oz
if LINE == "a log line":
    verbose_run()
api = oz.ApiClient()
if LINE == "a warning":
    call = api.get_username  # the first read of config.toml, which warns
else:
    api.get_username()
    call = api.reload_config  # which logs its read
r, w = os.pipe()
os.dup2(w, FD)
os.close(w)
fill(FD)
main = threading.get_ident()

def interrupt():
    if wait_for(lambda: writing_to(FD)):
        signal.pthread_kill(main, signal.SIGINT)
    else:
        note("the line never blocked")

def in_thread():
    call()
    note("the other thread's call returned")

try:
    if THREAD == "the main thread":
        threading.Thread(target=interrupt, daemon=True).start()
        call()
    else:
        writer = threading.Thread(target=in_thread, daemon=True)
        writer.start()
        threading.Thread(target=interrupt, daemon=True).start()
        writer.join()
    note("returned")
except BaseException as e:
    note("raised " + type(e).__name__)
"""
LINE_CASES = [(line, thread) for line in ("a warning", "a log line") for thread in ("the main thread", "another thread")]


@pytest.mark.parametrize("line, thread", LINE_CASES, ids=[f"{line} on {thread}" for line, thread in LINE_CASES])
def test_ctrl_c_ends_a_call_whose_line_is_blocked(tmp_path, line, thread):
    config, notes = tmp_path / "config", tmp_path / "notes"
    config.mkdir()
    (config / "config.toml").mkdir()  # a config.toml that cannot be read
    env = child_env(extra={"OSTREL_ZURUD_CONFIG_DIR": str(config), "OSTREL_ZURUD_API_ADDR": "https://127.0.0.1:9",
                           "NO_COLOR": "1"},
                    drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET",
                          "OSTREL_ZURUD_LOG", "OSTREL_ZURUD_USER_NAME"))
    try:
        p = subprocess.run([sys.executable, "-c", CTRL_C_DURING_A_LINE, line, thread, str(notes)], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60, cwd=session.DIR)
        status, stderr = p.returncode, p.stderr.decode(errors="replace")[-2000:]
    except subprocess.TimeoutExpired as e:
        status, stderr = "killed after 60 s", (e.stderr or b"").decode(errors="replace")[-2000:]
    assert (notes.read_text().splitlines() if notes.exists() else []) == ["raised KeyboardInterrupt"], (status, stderr)
    assert status == 0, stderr
