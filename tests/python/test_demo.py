"""The demo (scripts/demo.py) as scripts/demo runs it, in a child against a
local service of its own: it runs to its end, and it leaves nothing in the
temporary directory (where the local service's CA key and the demo's tokens
are written) whether it ends there, fails or is ended early."""

import os
import signal
import subprocess
import sys

import pytest

from support import PEER_DIR, ROOT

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
