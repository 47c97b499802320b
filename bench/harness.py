"""What the benchmark scripts share: finding a benchmark program, running it
on bytes written to a temporary file (`PROGRAM run FILE REPS`, which prints
"key value" lines, see bench/support/oz_bench/harness.hpp), the statistic of
a timing (the best of a number of runs), timing Python's msgpack.unpackb of
the same bytes for scale, and the peak memory one run adds, measured in a
fresh process.
"""
import gc
import os
import subprocess
import sys
import tempfile
import time

import msgpack

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def program(name):
    """The benchmark program's path; exits when it was not built."""
    build = os.environ.get("OZ_BUILD_DIR", os.path.join(ROOT, "build", "probes"))
    path = os.path.join(build, "bench", name)
    if not os.path.exists(path):
        print(f"benchmark program not found: {path}", file=sys.stderr)
        sys.exit(1)
    return path


def run(prog, data, reps):
    """The program's "key value" lines for `data`, best of `reps`."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input.msgpack")
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run([prog, "run", path, str(reps)], check=True, capture_output=True, text=True).stdout
    return dict(line.split() for line in out.splitlines())


def best_seconds(fn, reps):
    """The best of `reps` timed calls of `fn`: the run the machine disturbed
    least."""
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def unpackb_seconds(data, reps, **options):
    """Best time of Python's msgpack.unpackb over `data`."""
    return best_seconds(lambda: msgpack.unpackb(data, **options), reps)


def _rss_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_memory(fn, arg):
    """Resident memory that one run adds at its peak (the result included),
    or None where the kernel cannot reset the peak."""
    gc.collect()
    if not _reset_peak():
        return None
    base = _rss_bytes("VmRSS")
    result = fn(arg)
    peak = _rss_bytes("VmHWM") - base
    del result
    gc.collect()
    return peak


def child_peak(script, *args, stdin=None):
    """The peak_memory figure that `script --child-peak ARGS...` prints as its
    last line ("n/a": None), run in a fresh process: an allocator that already
    built or read a result keeps pages and would make the figure meaningless."""
    out = subprocess.run([sys.executable, script, "--child-peak", *args], input=stdin, check=True,
                         capture_output=True, text=True).stdout.split()
    return None if not out or out[-1] == "n/a" else int(out[-1])


def compare(name, data, reps, ours_label, **unpackb_options):
    """Runs program `name` on `data` and prints our time, msgpack-cxx's and
    Python's (for scale), then "speedup: X", msgpack-cxx's time over ours."""
    out = run(program(name), data, reps)
    ours, ref = float(out["ours_s"]), float(out["ref_s"])
    py = unpackb_seconds(data, reps, **unpackb_options)
    mb = len(data) / 1e6
    print(f"input: {mb:.1f} MB, {out['nodes']} nodes")
    print(f"  {ours_label}: {ours * 1e3:.1f} ms, {mb / ours:.0f} MB/s")
    print(f"  msgpack-cxx unpack: {ref * 1e3:.1f} ms, {mb / ref:.0f} MB/s")
    print(f"  for scale, msgpack.unpackb: {py * 1e3:.1f} ms, {mb / py:.0f} MB/s")
    print(f"speedup: {ref / ours:.2f}")
    return 0
