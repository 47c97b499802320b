"""Steps of the module's that may block for as long as another party pleases
(a write to a pipe, a save waiting for another process's lock file) let go
of the interpreter lock: a pipe drained by a Python thread of the same
program (a notebook's capture) never freezes it, and Ctrl-C ends the wait.
Each scenario runs in an interpreter of its own, with a time bound, and
waits for the other thread's step by a handshake (support.WAIT_FOR_A_STEP)."""

import json
import os
import subprocess
import sys

import pytest

import session
from support import WAIT_FOR_A_STEP, child_env

SCRIPT = WAIT_FOR_A_STEP + r'''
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

def verbose_run():
    # An in-process oc --verbose run puts the console output in place, and
    # it stays after the run; an address that is none ends the run at once.
    os.environ["OSTREL_ZURUD_API_ADDR"] = "no address"
    sys.argv = ["oc", "--verbose", "organization", "list"]
    try:
        oz.cli_main()
    except BaseException:
        pass
    os.environ["OSTREL_ZURUD_API_ADDR"] = "https://127.0.0.1:9"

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
