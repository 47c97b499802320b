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


# Stand-ins for the tools the scripts run, each writing its arguments as one
# line of $FAKE_LOG ("<tool> <args>"). The interpreter makes a virtual
# environment as itself, and its pip fails the requirements' install while
# $FAKE_PIP_FAILS names a file that exists.
FAKE_PYTHON = """#!/bin/sh
echo "python $*" >> "$FAKE_LOG"
case "$*" in
  "-m venv "*) mkdir -p "$3/bin" && cp "$0" "$3/bin/python" ;;
  "-m pip install --quiet -r "*)
    if [ -e "$FAKE_PIP_FAILS" ]; then
      echo "ERROR: Could not find a version that satisfies the requirement pyarrow>=15" >&2
      exit 1
    fi ;;
esac
"""
FAKE_TOOL = """#!/bin/sh
echo "$(basename "$0") $*" >> "$FAKE_LOG"
"""
# The set-up as it is on a machine without the compiler cache: it installs it.
FAKE_SETUP = """#!/bin/sh
echo "setup" >> "$FAKE_LOG"
cp "$FAKE_TOOL" "$FAKE_INSTALLED/ccache"
"""


@pytest.fixture
def clone(tmp_path):
    """A clone of the scripts alone (scripts/, the requirements) whose tools
    are the stand-ins above, on a PATH that has no compiler cache until the
    set-up installs one: run(command, env) -> CompletedProcess, log() -> its lines."""
    root = tmp_path / "clone"
    (root / "scripts").mkdir(parents=True)
    for name in ("common.sh", "build", "demo", "test"):
        (root / "scripts" / name).write_text(open(os.path.join(ROOT, "scripts", name)).read())
    (root / "scripts" / "setup").write_text(FAKE_SETUP)
    (root / "requirements-test.txt").write_text("pyarrow>=15\n")
    venv_bin = root / ".venv" / "bin"
    venv_bin.mkdir(parents=True)
    tools, installed, system = tmp_path / "tools", tmp_path / "installed", tmp_path / "system"
    for folder in (tools, installed, system):
        folder.mkdir()
    (tools / "python").write_text(FAKE_PYTHON)
    (tools / "cmake").write_text(FAKE_TOOL)
    (tmp_path / "fake-tool").write_text(FAKE_TOOL)
    for made in (tools / "python", tools / "cmake", root / "scripts" / "setup", tmp_path / "fake-tool"):
        made.chmod(0o755)
    (venv_bin / "python").symlink_to(tools / "python")
    # The system's own tools, but for the compiler cache and those stood in for.
    for folder in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            link = system / name
            if name not in ("ccache", "cmake", "python", "pip") and not os.path.lexists(link):
                link.symlink_to(os.path.join(folder, name))
    log = tmp_path / "fake.log"
    env = {"PATH": os.pathsep.join(map(str, (tools, installed, system))), "HOME": str(tmp_path),
           "FAKE_LOG": str(log), "FAKE_TOOL": str(tmp_path / "fake-tool"), "FAKE_INSTALLED": str(installed),
           "FAKE_PIP_FAILS": str(tmp_path / "pip-fails"), "OZ_JOBS": "2"}

    def run(command, timeout=60):
        return subprocess.run(["bash", "-c", command, "bash", str(root)], env=env, capture_output=True, text=True,
                              timeout=timeout, cwd=str(root), stdin=subprocess.DEVNULL)

    def lines():
        return log.read_text().splitlines() if log.exists() else []

    run.root, run.log, run.pip_fails = root, lines, tmp_path / "pip-fails"
    return run


def test_a_failed_install_of_the_test_requirements_fails_the_set_up_and_is_tried_again(clone):
    # scripts/test calls it in a command substitution and on the left of ||,
    # where bash does not stop at a failed command of the function.
    call = ('source "$1/scripts/common.sh"; '
            'venv_python="$(oz_test_venv 3.10 "$(command -v python)")" || { echo "set-up failed"; exit 3; }; '
            'echo "ready: $venv_python"')
    stamp = clone.root / "build" / "py3.10" / ".requirements.sha256"
    clone.pip_fails.touch()
    r = clone(call)
    assert (r.returncode, r.stdout) == (3, "set-up failed\n"), r.stderr
    assert "ERROR: Could not find a version that satisfies the requirement pyarrow>=15" in r.stderr
    assert not stamp.exists()
    assert not any(" --force-reinstall " in line for line in clone.log()), clone.log()
    clone.pip_fails.unlink()
    r = clone(call)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"ready: {clone.root}/build/py3.10/bin/python\n"
    assert len([line for line in clone.log() if " -m pip install --quiet -r " in line]) == 2
    assert stamp.exists()


def test_an_interpreter_that_cannot_say_its_version_fails_the_listing_of_the_others(clone):
    # Listed in a command substitution too, it would list its own version as another's.
    python = clone.root / ".venv" / "bin" / "python"
    python.unlink()
    python.write_text("#!/bin/sh\necho 'python: cannot start' >&2\nexit 1\n")
    python.chmod(0o755)
    r = clone('source "$1/scripts/common.sh"; pythons="$(oz_other_pythons)" || { echo "not listed"; exit 3; }; '
              'echo "listed: $pythons"')
    assert (r.returncode, r.stdout, r.stderr) == (3, "not listed\n", "python: cannot start\n")


@pytest.mark.parametrize("script", ["build", "demo"])
def test_the_compiler_cache_that_the_set_up_installs_serves_the_first_build(clone, script):
    # The README's two commands set up, then build: a cache the set-up has
    # just installed serves every tree, and the wheel's build is configured as
    # the other command configures it, which then rebuilds nothing.
    r = clone(f'bash "$1/scripts/{script}"', timeout=120)
    assert r.returncode == 0, r.stderr
    log = clone.log()
    assert log[0] == "setup"
    configures = [line for line in log if line.startswith("cmake -S ")]
    wheels = [line for line in log if " -m pip wheel " in line]
    assert len(configures) == {"build": 2, "demo": 0}[script] and len(wheels) == 1, log
    for line in configures:
        assert "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache" in line, line
    assert "-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache" in wheels[0]
    other = "demo" if script == "build" else "build"
    r = clone(f'bash "$1/scripts/{other}"', timeout=120)
    assert r.returncode == 0, r.stderr
    assert [line for line in clone.log() if " -m pip wheel " in line][-1] == wheels[0]
