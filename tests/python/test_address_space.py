"""The module in a process held to an address-space limit (`prlimit --as`,
RLIMIT_AS). Each limit gives the work's result or an error that says what
could not start or be allocated, within a bound: never a hang, never a
refusal of work that fits, and no signal but the abort of a library whose
own allocation fails (the README names them). A call that makes no gRPC call
never starts gRPC's threads, and so never meets their limit."""

import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import pyarrow as pa
import pytest

from support import child_env, run_python, run_python_json, serve_result, upload

# Every test here runs with this process signed in to the service.
pytestmark = pytest.mark.usefixtures("signed_in")

MIB = 1 << 20

# The names gRPC 1.51 gives its threads, as the kernel keeps them (15 bytes).
GRPC_THREADS = ("default-executo", "resolver-execut", "grpc_global_tim", "timer_manager", "event_engine",
                "nexting_thread")

# A child does one work and prints one JSON line last: ["done", what came]
# or the error's class and text (oc's failure is its SystemExit, whose text
# is the line oc prints), then the peak of its address space (null where a
# limit leaves no room to read it). A SIGSEGV or SIGABRT first writes where
# it came from (the crash probe), a SIGABRT also whether the module's object
# has a frame on its stack (found before the module is imported, so that an
# import's crash is told too).
CHILD = r"""
import importlib.util, json, os, sys, uuid
import _oz_crash_probe
_oz_crash_probe.install(importlib.util.find_spec("ostrel_zurud").origin)
def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmPeak:"))
try:
{work}
    result = ["done", out]
except (Exception, SystemExit) as e:
    result = [type(e).__name__, str(e)]
sys.stdout.flush()
try:
    result.append(peak())
except MemoryError:  # under a limit, where the peak is not needed
    result.append(None)
print(json.dumps(result))
"""

WORKS = {
    # A one-row Flight result, read by pyarrow.
    "read": """
    import pyarrow as pa
    import ostrel_zurud as oz
    client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                                oz.ClientOptions("http://127.0.0.1:9"))
    out = pa.RecordBatchReader.from_stream(client.scan_flight(uuid.UUID(os.environ["QID"]))).read_all()
    out = out.column("x").to_pylist()
""",
    # No network call at all.
    "get_username": """
    import ostrel_zurud as oz
    out = oz.ApiClient().get_username()
""",
    # REST only.
    "oc workspace list": """
    import ostrel_zurud as oz
    sys.argv = ["oc", "workspace", "list"]
    out = oz.cli_main()
""",
}

# What a limit may end in besides the result: each error and the words in it
# that name what failed (the first, the loader's, where an import finds no
# room for a library).
LIMIT_ERRORS = [
    ("ImportError", ["failed to map segment from shared object"]),
    ("MemoryError", []),
    ("ArrowMemoryError", ["Memory error: "]),
    ("RuntimeError", ["the process runtime failed to initialize: ", " worker threads ", " could start: "]),
    ("RuntimeError", ["cannot start the thread that watches scheduler connections: "]),
    # The same failure, as a connection meets it and as a read's stream does.
    ("RuntimeError", ["gRPC could not start a thread of its own: ", "only a new process can make them"]),
    ("OSError", ["gRPC could not start a thread of its own: ", "only a new process can make them"]),
    ("SystemExit", ["error: the asynchronous runtime could not be started: ", " worker threads ", " could start: "]),
    # Near the edge, an allocation inside a library that ends the process
    # before the module sees a result (the README's "What it does not do
    # yet"): abseil's low-level allocator under gRPC aborts; gRPC's own code
    # lets a std::bad_alloc end gRPC's own thread, or ends it at a noexcept
    # boundary of its own above a call of the module, the exception passing
    # through no frame of the module's either way (as far as the probe sees:
    # a callback of ours that let one out into gRPC's code before the last
    # frame the exception was in is gone from the stack);
    # gRPC's allocation aborts on the null that malloc gave it; gRPC's slice
    # allocation writes into that null; glibc's thread start ends the process
    # with status 127. The crash probe says whose code it was.
    ("SIGABRT", ["RAW: mmap error: 12"]),
    ("SIGABRT", [re.compile(r"terminate called after throwing an instance of '(std::bad_alloc|St9bad_alloc)'"),
                 re.compile(r"SIGABRT from [^\n]*/libgrpc\.so[.\d]*\("),
                 re.compile(r"^(no frame of the module's object on the stack|"
                            r"the exception passed through no frame of the module's object)$", re.M)]),
    ("SIGABRT", [re.compile(r"\A(?![\s\S]*assertion failed)[\s\S]*^SIGABRT from [^\n]*/libgpr\.so[.\d]*\(\+0x[0-9a-f]+\)$",
                            re.M)]),
    ("SIGSEGV", [re.compile(r"SIGSEGV at [^\n]*/libgrpc\.so[.\d]*\(_ZN17grpc_event_engine12experimental15"
                            r"MemoryAllocator9MakeSlice")]),
    ("exit status 127", ["cannot allocate memory for thread-local data"]),
]

# Where a work is sure to fit: its peak without a limit, plus what glibc's
# malloc arenas can take beyond it (arenas_room), plus what a run may take
# beyond another otherwise (gRPC's event engine starts a few more threads
# when busy, each with its stack) and the room gRPC holds back under a
# limit.
FITS_ABOVE_PEAK = 256 * MIB


def arenas_room(arenas):
    """The most that glibc's malloc arenas can hold: 64 MiB of address space
    each, as many as glibc gives (MALLOC_ARENA_MAX, else 8 per processor).
    How many a run makes depends on how many of its threads allocate at
    once, so a peak spreads by up to that much from run to run (1.5 GiB
    between runs of one work has been seen): no number of draws finds the
    largest, but none is larger than a peak plus this."""
    return (int(arenas) if arenas else 8 * os.cpu_count()) * 64 * MIB


# The limits at and below the edge, as parts of the peak.
BELOW_PEAK = (0.6, 0.75, 0.9, 1.0)


class Works:
    """Runs the works in children, against a one-row result of the service."""

    def __init__(self, service, cwd, workers, arenas):
        self.service, self.cwd = service, cwd
        upload(service, "A", pa.table({"x": pa.array([42], pa.int64())}))
        # numpy's BLAS pool, which pyarrow's import starts, is none of ours:
        # under a limit it ends the process before the module is imported.
        self.env = {"PORT": str(service.fakes["grpc"]["plain_port"]), "OPENBLAS_NUM_THREADS": "1"}
        self.drop = ["MALLOC_ARENA_MAX"]
        if arenas:
            self.env["MALLOC_ARENA_MAX"] = arenas
        if workers:
            self.env["OSTREL_ZURUD_WORKER_THREADS"] = workers
        else:
            self.drop.append("OSTREL_ZURUD_WORKER_THREADS")

    def run(self, work, limit=None):
        """(its result, its peak, the CompletedProcess) of one child. A
        result is ["done", what came] or an error's class and text."""
        env = child_env(extra={**self.env, "QID": str(serve_result(self.service, ["A"]))}, drop=self.drop)
        argv = [sys.executable, "-c", CHILD.format(work=WORKS[work])]
        if limit is not None:
            argv = ["prlimit", f"--as={limit}"] + argv
        try:
            r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90,
                               cwd=self.cwd)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{work} under a limit of {limit} bytes did not end within 90 s")
        if r.returncode in (-signal.SIGABRT, -signal.SIGSEGV) and limit is not None:
            return [signal.Signals(-r.returncode).name, r.stderr[-3000:]], None, r
        if r.returncode == 127 and limit is not None:
            return ["exit status 127", r.stderr[-3000:]], None, r
        assert r.returncode == 0, (work, limit, r.returncode, r.stdout[-2000:], r.stderr[-3000:])
        *result, peak = json.loads(r.stdout.splitlines()[-1])
        return result, peak, r

    def edge(self, work):
        """The largest peak of three runs without a limit, each of which did
        the work: the edge of its limits."""
        peaks = []
        for _ in range(3):
            result, peak, r = self.run(work)
            assert result == DONE[work], (work, result, r.stderr[-3000:])
            peaks.append(peak)
        return max(peaks)


DONE = {"read": ["done", [42]], "get_username": ["done", None], "oc workspace list": ["done", None]}


def check_outcome(work, limit, result, r):
    """The result, or an error that says what failed: 'result' or 'error'."""
    if result == DONE[work]:
        return "result"
    kind, text = result
    def says(word):
        return word.search(text) if isinstance(word, re.Pattern) else word in text

    assert any(kind == k and all(map(says, words)) for k, words in LIMIT_ERRORS), (work, limit, kind, text)
    return "error"


# The crash probe says whose code crashed, and only gRPC's own failures near
# a limit pass: the same signals from anywhere else are faults. A SIGABRT's
# report also says whether the module's object has a frame on its stack.
ABORT_INSIDE_A_CALL = """
    import ostrel_zurud as oz
    class Level:
        def __index__(self):
            os.abort()
    oz.PyShuffleOpts.new("zstd", "ipc", Level())
"""
MODULE_FRAME = re.compile(r"a frame of the module's object on the stack: [^\n]*/ostrel_zurud[.\w]*\.so\(")
CRASHES = {
    "a null read in the C library": ("SIGSEGV", "    import ctypes\n    ctypes.string_at(0)", "/libc.so", None, False),
    "an abort of the interpreter": ("SIGABRT", "    os.abort()", "", "no frame of the module's object on the stack\n",
                                    False),
    "an abort inside a call of the module": ("SIGABRT", ABORT_INSIDE_A_CALL, "", MODULE_FRAME, False),
    # The report names an object by its path, which may hold a space.
    "an abort inside a call of the module, loaded by a path with a space": (
        "SIGABRT", ABORT_INSIDE_A_CALL, "", MODULE_FRAME, True),
}


def module_in_a_folder_with_a_space(tmp_path):
    """A folder to put first on the path, whose path holds a space, where the
    module is reached through a link: the loader names it by that path."""
    folder = tmp_path / "a folder"
    folder.mkdir()
    origin = importlib.util.find_spec("ostrel_zurud").origin
    (folder / os.path.basename(origin)).symlink_to(origin)
    return str(folder)


@pytest.mark.parametrize("kind, work, place, module_frames, spaced", CRASHES.values(), ids=CRASHES)
def test_a_crash_elsewhere_is_not_taken_for_grpcs_own(tmp_path, kind, work, place, module_frames, spaced):
    env = child_env()
    if spaced:
        env["PYTHONPATH"] = os.pathsep.join([module_in_a_folder_with_a_space(tmp_path), env["PYTHONPATH"]])
    r = subprocess.run([sys.executable, "-c", CHILD.format(work=work)], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    if spaced:
        assert "/a folder/" in r.stderr, r.stderr[-3000:]
    assert r.returncode == -signal.Signals[kind], (r.returncode, r.stderr[-3000:])
    assert re.search(rf"{kind} (at|from) [^\n]*{re.escape(place)}[^\n]*\(", r.stderr), r.stderr[-3000:]
    if isinstance(module_frames, re.Pattern):
        assert module_frames.search(r.stderr), r.stderr[-3000:]
    elif module_frames:
        assert module_frames in r.stderr, r.stderr[-3000:]
    with pytest.raises(AssertionError):
        check_outcome("read", 1 << 30, [kind, r.stderr[-3000:]], r)


# Where an exception that nothing caught went, as the crash probe tells it:
# the unwind probe throws, lets through and stops one, and a copy of it,
# loaded from a folder whose path holds a space, stands for the module (A);
# the probe as built is another library (B).
UNWIND_CHILD = r"""
import importlib.machinery, importlib.util, sys
import _oz_crash_probe, _oz_unwind_probe as b
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("_oz_unwind_probe", path)
a = importlib.util.module_from_spec(importlib.util.spec_from_file_location("_oz_unwind_probe", path, loader=loader))
loader.exec_module(a)
_oz_crash_probe.install(path)
{way}
"""
STOPPED = "the exception was stopped at "
PASSED_NONE = "the exception passed through no frame of the module's object\n"
PASSED_A = "the exception passed through a frame of the module's object: "
NOTHING_STOPPED = "no frame on the stack stopped the exception\n"
# Each way: its calls; which object stopped the exception (None: nothing
# did); whether it passed through a frame of A; whether A is on the stack.
UNWIND_WAYS = {
    # gRPC's code under a call of the module ends its own exception at its
    # own noexcept boundary (its ExecCtx's destructor, say).
    "B stops its own throw under a call of A": ("a.call(b.stop_inside)", "B", False, True),
    "A stops its own throw": ("a.stop_inside()", "A", True, True),
    "A's noexcept stops B's throw": ("a.call_noexcept(b.throw_out)", "A", True, True),
    "nothing stops B's throw, which passes through A": ("a.call(b.throw_out)", None, True, True),
    "nothing stops B's throw, on a stack without A": ("b.call(b.throw_out)", None, False, False),
}


@pytest.mark.parametrize("way, stopper, through_a, a_on_the_stack", UNWIND_WAYS.values(), ids=UNWIND_WAYS)
def test_the_crash_probe_says_where_an_uncaught_exception_went(tmp_path, way, stopper, through_a, a_on_the_stack):
    b_path = importlib.util.find_spec("_oz_unwind_probe").origin
    folder = tmp_path / "a folder"
    folder.mkdir()
    a_path = str(folder / os.path.basename(b_path))
    shutil.copyfile(b_path, a_path)  # a file of its own: the loader maps it as another object
    r = subprocess.run([sys.executable, "-c", UNWIND_CHILD.format(way=way), a_path], env=child_env(),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == -signal.SIGABRT, (r.returncode, r.stderr[-3000:])
    assert "terminate called after throwing an instance of 'std::bad_alloc'" in r.stderr, r.stderr[-3000:]
    lines = r.stderr.splitlines(keepends=True)
    if stopper is None:
        assert NOTHING_STOPPED in lines, r.stderr[-3000:]
    else:
        stopped = [line for line in lines if line.startswith(STOPPED)]
        at = STOPPED + (a_path if stopper == "A" else b_path) + "("
        assert len(stopped) == 1 and stopped[0].startswith(at), r.stderr[-3000:]
    if through_a:
        assert any(line.startswith(PASSED_A + a_path + "(") for line in lines), r.stderr[-3000:]
    else:
        assert PASSED_NONE in lines, r.stderr[-3000:]
    if a_on_the_stack:
        assert any(line.startswith("a frame of the module's object on the stack: " + a_path + "(") for line in lines), \
            r.stderr[-3000:]
    else:
        assert "no frame of the module's object on the stack\n" in lines, r.stderr[-3000:]


# A std::bad_alloc that gRPC's code let through is gRPC's own failure only
# where it passed through no frame of the module's object: on a stack
# without one (gRPC's own thread), or stopped by gRPC's own noexcept boundary
# above the module's frames (its connect run inline from
# grpc_channel_check_connectivity_state on a thread of ours, whose ExecCtx
# flushes in its destructor). One that a frame of ours let through, or a
# stack the probe could not walk whole without a word of where the exception
# went, is a fault. Where the runtime had no room to demangle the type's
# name, it writes it mangled. (Reports as the probe writes them: gRPC's code
# cannot be made to throw at will.)
GRPC_BAD_ALLOC = ("terminate called after throwing an instance of '{type}'\n  what():  std::bad_alloc\n"
                  "SIGABRT from /usr/lib/x86_64-linux-gnu/libgrpc.so.29(_ZN9grpc_core7ExecCtx5FlushEv+0x5c)\n")
MODULE_ON_THE_STACK = \
    "a frame of the module's object on the stack: /venv/lib/ostrel_zurud.abi3.so(PyInit_ostrel_zurud+0x1f2a3)\n"
STOPPED_BY_GRPC = "the exception was stopped at /usr/lib/x86_64-linux-gnu/libgrpc.so.29(grpc_channel_check_connectivity_state+0x1cc)\n"
BAD_ALLOC_STACKS = {
    "no frame of the module's": ("no frame of the module's object on the stack\n", True),
    "a frame of the module's": (MODULE_ON_THE_STACK, False),
    "deeper than the probe walked": ("a stack deeper than the frames walked: the module's object may be on it\n", False),
    "no word of the module's frames": ("", False),
    "a frame of the module's below gRPC's boundary": (
        MODULE_ON_THE_STACK + STOPPED_BY_GRPC + "the exception passed through no frame of the module's object\n", True),
    "deeper than the probe walked, gRPC's boundary above the module's frames": (
        "a stack deeper than the frames walked: the module's object may be on it\n" + STOPPED_BY_GRPC +
        "the exception passed through no frame of the module's object\n", True),
    "stopped after a frame of the module's": (
        MODULE_ON_THE_STACK + STOPPED_BY_GRPC +
        "the exception passed through a frame of the module's object: /venv/lib/ostrel_zurud.abi3.so(+0x664ed1)\n",
        False),
    "stopped by nothing, through a frame of the module's": (
        MODULE_ON_THE_STACK + "no frame on the stack stopped the exception\n"
        "the exception passed through a frame of the module's object: /venv/lib/ostrel_zurud.abi3.so(+0x664ed1)\n",
        False),
}


@pytest.mark.parametrize("type_name", ["std::bad_alloc", "St9bad_alloc"], ids=["demangled", "mangled"])
@pytest.mark.parametrize("stack, passes", BAD_ALLOC_STACKS.values(), ids=BAD_ALLOC_STACKS)
def test_a_bad_alloc_from_grpc_passes_only_where_it_passed_through_no_frame_of_the_module(stack, passes, type_name):
    result = ["SIGABRT", GRPC_BAD_ALLOC.format(type=type_name) + stack]
    if passes:
        assert check_outcome("read", 1 << 30, result, None) == "error"
    else:
        with pytest.raises(AssertionError):
            check_outcome("read", 1 << 30, result, None)


# gRPC's allocation (gpr_malloc, gpr_zalloc, gpr_realloc) aborts without a
# word where malloc gives it nothing, from a path of libgpr's that no
# exported symbol names; an assertion of libgpr's says so before it aborts,
# and a named place of libgpr's is no allocation's.
GPR_ABORTS = {
    "an allocation's": ("SIGABRT from /lib/x86_64-linux-gnu/libgpr.so.29(+0x6925)\n"
                        "no frame of the module's object on the stack\n", True),
    "an allocation's under a call of the module": (
        "SIGABRT from /lib/x86_64-linux-gnu/libgpr.so.29(+0x6920)\n" + MODULE_ON_THE_STACK, True),
    "an assertion's": ("E1218 04:36:12.123456789   41 sync.cc:105] assertion failed: pthread_mutex_lock(mu) == 0\n"
                       "SIGABRT from /lib/x86_64-linux-gnu/libgpr.so.29(+0x6a01)\n"
                       "no frame of the module's object on the stack\n", False),
    "a named place's": ("SIGABRT from /lib/x86_64-linux-gnu/libgpr.so.29(gpr_log_message+0x4c)\n"
                        "no frame of the module's object on the stack\n", False),
}


@pytest.mark.parametrize("report, passes", GPR_ABORTS.values(), ids=GPR_ABORTS)
def test_an_abort_of_libgpr_passes_only_as_its_allocations(report, passes):
    if passes:
        assert check_outcome("read", 1 << 30, ["SIGABRT", report], None) == "error"
    else:
        with pytest.raises(AssertionError):
            check_outcome("read", 1 << 30, ["SIGABRT", report], None)


# The sweep, placed around the read's edge as this machine measures it (its
# peak without a limit): at every limit each work gives its result or an
# error that says what failed, and where a work has room to spare above its
# own edge and all that glibc's arenas can add to it, its result. The works
# that make no gRPC call need less than the read (none of gRPC's threads),
# so the read's limits hold those that fit them; below their own edge, how
# many of glibc's arenas their threads take decides, from run to run.
@pytest.mark.parametrize("workers", ["2", None, "32"], ids=["2 workers", "the default workers", "32 workers"])
@pytest.mark.parametrize("arenas", [None, "2"], ids=["glibc's arenas", "MALLOC_ARENA_MAX=2"])
def test_every_limit_gives_the_result_or_says_what_failed(service, tmp_path, workers, arenas):
    works = Works(service, str(tmp_path), workers, arenas)
    edges = {work: works.edge(work) for work in WORKS}
    outcomes = {work: {} for work in WORKS}
    spare = arenas_room(arenas) + FITS_ABOVE_PEAK
    # The last, room to spare for every work.
    limits = [int(edges["read"] * part) for part in BELOW_PEAK] + [max(edges.values()) + spare]
    for limit in limits:
        for work in WORKS:
            result, _, r = works.run(work, limit)
            outcomes[work][limit] = check_outcome(work, limit, result, r)
    print({work: (edges[work] >> 20, {limit >> 20: o for limit, o in got.items()}) for work, got in outcomes.items()})
    for work, got in outcomes.items():
        refused = [limit for limit, outcome in got.items() if outcome != "result" and limit >= edges[work] + spare]
        assert not refused, (work, edges[work], got)


# The names of the process's threads, counted, once the work is done.
THREAD_NAMES = r"""
import collections, json, os
def names():
    counted = collections.Counter()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                counted[f.read().strip()] += 1
        except OSError:
            pass  # a thread that ended meanwhile
    return counted
"""

NO_GRPC_CALL = THREAD_NAMES + r"""
import ostrel_zurud as oz
client = oz.ApiClient()
client.get_username()
client.get_workspaces()
print(json.dumps(names()))
"""


# A call that makes no network call, and a REST call, start none of gRPC's
# threads: no limit on the room for those can refuse them.
def test_calls_that_make_no_grpc_call_start_none_of_its_threads():
    r = run_python(NO_GRPC_CALL, extra_env={"OSTREL_ZURUD_WORKER_THREADS": "2"})
    assert r.returncode == 0, r.stderr[-3000:]
    names = json.loads(r.stdout)
    assert not set(names) & set(GRPC_THREADS), names


FIRST_READ = THREAD_NAMES + r"""
import time, uuid
import pyarrow as pa
import ostrel_zurud as oz
client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                            oz.ClientOptions("http://127.0.0.1:9"))
pa.RecordBatchReader.from_stream(client.scan_flight(uuid.UUID(os.environ["QID"]))).read_all()
# gRPC starts some of them only after the first call has returned (on a
# loaded machine, long after): the count is taken once they are there, or
# when the bound is out.
least, deadline = json.loads(os.environ["LEAST"]), time.monotonic() + 60
while any(names()[name] < count for name, count in least.items()) and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps([os.sysconf("SC_NPROCESSORS_CONF"), names()]))
"""

# A processor count the library sees (the configured count, as sysfs lists
# it), set for one command in a mount namespace of its own.
WITH_PROCESSORS = r"""
set -e
dir=$(mktemp -d)
for i in $(seq 0 $(($1 - 1))); do mkdir "$dir/cpu$i"; done
for f in possible present online; do echo "0-$(($1 - 1))" > "$dir/$f"; done
mount --bind "$dir" /sys/devices/system/cpu
shift
exec "$@"
"""


def readme_grpc_threads(n):
    """What the README says gRPC starts by a client's first call on n
    processors, at least: its executors and timers, an event engine of
    n threads (2 to 32), and n / 2 threads (2 to 16) for the callbacks of
    calls. Only the last are never more; the others grow while busy."""
    return {"default-executo": 1, "resolver-execut": 1, "grpc_global_tim": 1, "timer_manager": 1,
            "event_engine": min(max(n, 2), 32), "nexting_thread": min(max(n // 2, 2), 16)}


# The README's count of gRPC's threads holds on this machine and, where a
# mount namespace can give the library another processor count, on 1 to 128.
@pytest.mark.parametrize("processors", [None, 1, 2, 3, 33, 64, 128], ids=lambda n: f"{n or 'these'} processors")
def test_grpc_starts_the_threads_the_readme_counts(service, tmp_path, processors):
    upload(service, "A", pa.table({"x": pa.array([42], pa.int64())}))
    configured = processors or os.sysconf("SC_NPROCESSORS_CONF")
    least = readme_grpc_threads(configured)
    env = child_env(extra={"PORT": str(service.fakes["grpc"]["plain_port"]), "OSTREL_ZURUD_WORKER_THREADS": "2",
                           "OPENBLAS_NUM_THREADS": "1", "QID": str(serve_result(service, ["A"])),
                           "LEAST": json.dumps(least)})
    argv = [sys.executable, "-c", FIRST_READ]
    if processors:
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            pytest.skip("no mount namespace here to show the library another processor count")
        argv = ["unshare", "-m", "sh", "-c", WITH_PROCESSORS, "sh", str(processors)] + argv
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                       cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr[-3000:]
    n, names = json.loads(r.stdout.splitlines()[-1])
    assert n == configured
    assert names["nexting_thread"] == least["nexting_thread"], names
    assert all(names.get(name, 0) >= count for name, count in least.items()), (least, names)
    assert set(names) & set(GRPC_THREADS) == set(least), names


# The child makes its clients (the scheduler's connects, which starts gRPC
# with the threads of its first use), then holds its address space to what
# it uses plus less than one thread's stack: the threads that the read's
# first call needs cannot start.
LIMITED_AFTER_CONNECT = r"""
import json, os, resource, uuid
import pyarrow as pa
import ostrel_zurud as oz
client = oz.SchedulerClient(oz.ClientOptions("http://127.0.0.1:" + os.environ["PORT"]),
                            oz.ClientOptions("http://127.0.0.1:9"))
oz.ApiClient()
with open("/proc/self/statm") as f:
    in_use = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (4 << 20), resource.RLIM_INFINITY))
try:
    table = pa.RecordBatchReader.from_stream(client.scan_flight(uuid.UUID(os.environ["QID"]))).read_all()
    print(json.dumps(["read", table.column("x").to_pylist()]))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def test_a_grpc_thread_that_cannot_start_ends_the_read_with_an_error_that_says_so(service):
    upload(service, "A", pa.table({"x": pa.array([42], pa.int64())}))
    qid = serve_result(service, ["A"])
    env = {"PORT": str(service.fakes["grpc"]["plain_port"]), "QID": str(qid), "OSTREL_ZURUD_ACCESS_TOKEN": service.token,
           "OSTREL_ZURUD_WORKER_THREADS": "2", "MALLOC_ARENA_MAX": "2"}
    kind, text = run_python_json(LIMITED_AFTER_CONNECT, "the read waited for ever for a thread of gRPC that never started",
                                 extra_env=env)
    # RuntimeError where a call of the module meets the failure, OSError where
    # the result's stream does.
    assert kind in ("RuntimeError", "OSError"), (kind, text)
    assert "gRPC could not start a thread of its own: Resource temporarily unavailable (os error 11); the process's " \
           "address space was limited to " in text, text
    # MALLOC_ARENA_MAX=2 is set: the text does not advise it.
    assert re.search(r"limited to \d+ MiB; no gRPC call can complete in this process any more: only a new process "
                     "can make them", text), text
    assert "MALLOC_ARENA_MAX" not in text and "arenas" not in text, text
    assert "restart the query" not in text, text
