"""The entry points' shared shell functions (scripts/common.sh), run by bash
as the scripts run them."""

import json
import os
import queue
import signal
import subprocess
import threading

import pytest

from support import ROOT, wait_for

COMMON = os.path.join(ROOT, "scripts", "common.sh")

# What the wheel's build writes, one line at a time, as `pip wheel -v` passes
# it on (the backend's lines indented): 20 Ninja steps among other lines, the
# last line without its newline. A step that ends a tenth of the build is
# told on the terminal.
BUILD_OUTPUT = (["Processing ./.", "  *** Configuring CMake...", "  -- Build files have been written to: /tmp/b"] +
                [f"  [{n}/20] Building CXX object s{n}.o" for n in range(1, 11)] +
                ["  In file included from s11.cpp:1:", "  warning: [1/2] is not a step"] +
                [f"  [{n}/20] Building CXX object s{n}.o" for n in range(11, 21)] +
                ["Stored in directory: /tmp/dist"])


def told(line):
    """The terminal's line for a step that ends a tenth of 20, else None."""
    step = line.strip()
    if not step.startswith("[") or "/20]" not in step:
        return None
    done = int(step[1:step.index("/")])
    return f"==> the wheel: {done} of 20 build steps done" if done % 2 == 0 else None


def test_the_build_progress_passes_each_line_on_as_it_comes(tmp_path):
    # Each line must reach the log, and the terminal when it ends a tenth,
    # before the next one comes: a reader that waits for a block to fill
    # holds it back for as long as the build's next lines take.
    log = tmp_path / "wheel.log"
    # A group of its own: a reader that oz_progress starts goes with it.
    p = subprocess.Popen(["bash", "-c", 'source "$0"; oz_progress "$1" "the wheel"', COMMON, str(log)],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    terminal = queue.Queue()
    reader = threading.Thread(target=lambda: [terminal.put(line.rstrip("\n")) for line in p.stderr])
    reader.start()
    try:
        sent = ""
        for i, line in enumerate(BUILD_OUTPUT):
            last = i == len(BUILD_OUTPUT) - 1
            p.stdin.write(line if last else line + "\n")
            p.stdin.flush()
            sent += line + "\n"
            if last:
                p.stdin.close()
            wait_for(lambda: log.exists() and log.read_text() == sent, f"log of {line!r}", timeout=60)
            if told(line):
                try:
                    assert terminal.get(timeout=60) == told(line)
                except queue.Empty:
                    raise AssertionError(f"no progress line for {line!r} within 60 s") from None
        assert p.wait(timeout=60) == 0
        reader.join()
        assert terminal.empty()
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:  # every one of them has ended
            pass
        p.wait()
        reader.join()


def compile_commands(tree):
    """Each source's compile command in build/<tree>, with the tree's own
    folder written as BUILD; None when the tree has not been built."""
    folder = os.path.join(ROOT, "build", tree)
    try:
        with open(os.path.join(folder, "compile_commands.json")) as f:
            entries = json.load(f)
    except FileNotFoundError:
        return None
    return {e["file"]: e["command"].replace(folder, "BUILD") for e in entries}


def test_the_probes_tree_compiles_what_it_shares_with_the_wheel_as_the_wheel_does():
    # The probes link the module's own libraries, and the Python tests reach
    # the module's code through them too: compiled with other definitions
    # there (a test-only hook, say), they would test what users never run, and
    # neither tree's objects would serve the other from the compiler cache.
    # The wheel itself is configured as `pip install .` configures it.
    wheel, probes = compile_commands("wheel"), compile_commands("probes")
    if wheel is None or probes is None:
        pytest.skip("build/wheel and build/probes are built by scripts/build")
    with open(os.path.join(ROOT, "build", "wheel", "CMakeCache.txt")) as f:
        assert "OZ_PROBES:BOOL=ON\n" not in f.read()
    shared = wheel.keys() & probes.keys()
    assert len(shared) > len(wheel) // 2, sorted(wheel.keys() - probes.keys())
    assert {f: (wheel[f], probes[f]) for f in shared if wheel[f] != probes[f]} == {}
