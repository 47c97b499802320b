"""Benchmark: compressed frames that declare a checksum, and a wide schema,
read by our IPC reader (the probe on the path) against another build of it
(--reference DIR, a folder of probe extensions such as another clone's
build/probes/probes) and pyarrow, on the same messages.

- crafted: what a peer can send. "one row in 120 GiB": a batch whose int64
  data buffer is a zstd frame of 3.75 MiB of blocks of zeros that declares
  120 GiB, a window of 128 MiB and a checksum; "six such batches" in one
  stream; "1 MiB of rows": 16 int64 columns of 8,192 rows, each data buffer a
  frame of its rows then 128 MiB of zeros with a window of 128 MiB, read
  alone, as four streams at once (threads of one process), and under an
  address-space limit (--as-limit, 3 GiB: the runs that read it of
  --as-runs). Their checksums are wrong: only a read to the frames' ends
  could see it. pyarrow allocates what a buffer declares and cannot read them.
- a writer's frames that declare a checksum (zstd level 3, lz4's defaults,
  made by this tree's probe): 8 int64 columns of 1 Mi rows each, whole, and
  a slice of their first half whose buffers are the whole frames.
- a schema of 2,000 fields, each with metadata, and metadata of its own:
  decoding it (decode_schema), timed, and counted in instructions under
  valgrind's callgrind when valgrind is there (--no-instructions skips it).

Each figure comes from fresh child processes, the builds alternating: the
time is the best of --repeat reads in each of --rounds children; "peak" is
what the first read adds to the resident set at its peak. The last line is
"speedup: X", the smallest ratio of the reference build's time over ours
among the writer's frames and the schema (above 1: we are faster).

    scripts/bench ipc-checksum --reference DIR [--repeat K] [--rounds R]
"""

import argparse
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pyarrow as pa

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
import harness  # noqa: E402
import ipc_fixtures as fx  # noqa: E402

GiB = 1 << 30
MiB = 1 << 20


class Capsule:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def crafted_cases():
    one_row = fx.int64s_in_one_frame("zstd", fx.zstd_frame_of_zeros(120 * GiB), 120 * GiB)
    rows = 8192
    columns = 16
    past = 128 * MiB
    frames = []
    for c in range(columns):
        head = pa.array(range(c * rows, (c + 1) * rows), pa.int64()).buffers()[1].to_pybytes()
        frames.append(fx.zstd_frame_of_zeros(len(head) + past, head=head))
    wide_rows = fx.int64s_in_frames("zstd", frames, rows * 8 + past, rows)
    return {
        "one row in 120 GiB": (one_row, {}),
        "six such batches": (one_row + one_row[1:] * 5, {}),
        "1 MiB of rows": (wide_rows, {}),
        "1 MiB of rows, four streams at once": (wide_rows, {"threads": 4}),
    }, wide_rows


def writer_cases(probe):
    """A writer's frames that declare a checksum, of 8 int64 columns of 1 Mi
    rows (values that compress some), whole and as a slice of their first
    half."""
    rows = 1 << 20
    values = [pa.array((np.arange(rows, dtype=np.int64) * 2654435761 + c) % 100003) for c in range(8)]
    out = {}
    for codec in ("zstd", "lz4"):
        frames = [probe.checksummed_frame(codec, v.buffers()[1].to_pybytes()) for v in values]
        out[f"{codec}, whole"] = fx.int64s_in_frames(codec, frames, rows * 8, rows)
        out[f"{codec}, a slice of half"] = fx.int64s_in_frames(codec, frames, rows * 8, rows // 2)
    return out


def wide_schema_message():
    fields = [pa.field(f"field_{i}", pa.int64(), metadata={"key": f"value of field {i}"}) for i in range(2000)]
    schema = pa.schema(fields, metadata={"origin": "bench", "note": "n" * 64})
    return schema.serialize().to_pybytes()


# --- the child: one build's reads ---------------------------------------------

def import_probe(probes):
    sys.path.insert(0, probes)
    import _oz_ipc_probe
    return _oz_ipc_probe


def run_child(args):
    with open(args.input, "rb") as f:
        data = pickle.load(f)
    if args.as_limit:
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (args.as_limit, resource.RLIM_INFINITY))
    if args.kind == "schema":
        probe = import_probe(args.probes)
        read = lambda: probe.decode_schema(data)  # noqa: E731
    elif args.probes == "pyarrow":
        stream = fx.stream_of(data)
        read = lambda: pa.ipc.open_stream(stream).read_all()  # noqa: E731
    else:
        probe = import_probe(args.probes)

        def read():
            return pa.RecordBatchReader.from_stream(Capsule(probe.read_messages(data))).read_all()

    def reads():
        if args.threads <= 1:
            return read()
        failures = []

        def one():
            try:
                read()
            except Exception as e:  # noqa: BLE001 - reported as the run's outcome
                failures.append(e)

        threads = [threading.Thread(target=one) for _ in range(args.threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise failures[0]

    out = {}
    try:
        out["peak"] = harness.peak_memory(lambda _: reads(), None)
        out["seconds"] = harness.best_seconds(reads, args.repeat)
    except Exception as e:  # noqa: BLE001 - a failed read is a figure too
        out["error"] = f"{type(e).__name__}: {str(e)[:120]}"
    print(json.dumps(out))


# --- the parent --------------------------------------------------------------

def child(path, kind, probes, repeat, threads=1, as_limit=0, timeout=900):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", "--kind", kind, "--probes", probes,
           "--input", path, "--repeat", str(repeat), "--threads", str(threads), "--as-limit", str(as_limit)]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"no answer within {timeout} s"}
    if r.returncode != 0:
        return {"error": f"exit status {r.returncode}: {r.stderr.strip().splitlines()[-1:]}"}
    return json.loads(r.stdout.strip().splitlines()[-1])


def measure(path, kind, builds, repeat, rounds, **options):
    """{build: {"seconds": best, "peak": largest, "error": ...}} over `rounds`
    children each, the builds alternating."""
    best = {b: {} for b in builds}
    for _ in range(rounds):
        for name, probes in builds.items():
            got = child(path, kind, probes, repeat, **options)
            b = best[name]
            if "error" in got:
                b.setdefault("error", got["error"])
                continue
            b["seconds"] = min(b.get("seconds", float("inf")), got["seconds"])
            if got.get("peak") is not None:
                b["peak"] = max(b.get("peak", 0), got["peak"])
    return best


def text(result):
    if "seconds" not in result:
        return f"fails: {result.get('error')}"
    peak = "" if result.get("peak") is None else f", peak {result['peak'] / MiB:.1f} MiB"
    return f"{result['seconds'] * 1000:.1f} ms{peak}" + (f" (some runs fail: {result['error']})" if "error" in result
                                                       else "")


def as_limited(path, probes, limit, runs):
    return sum("error" not in child(path, "batches", probes, 1, as_limit=limit) for _ in range(runs))


def instructions(path, probes, reads=5):
    """Instructions inside decode_encapsulated_schema per read, under callgrind."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               "--toggle-collect=*decode_encapsulated_schema*", f"--callgrind-out-file={out}",
               sys.executable, os.path.abspath(__file__), "--child", "--kind", "schema", "--probes", probes,
               "--input", path, "--repeat", str(reads), "--threads", "1", "--as-limit", "0"]
        subprocess.run(cmd, capture_output=True, check=True)
        with open(out) as f:
            total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    return total / (reads + 1)  # the peak's read and the timed ones


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", help="a folder of another build's probe extensions")
    parser.add_argument("--repeat", type=int, default=5, help="reads in each child; the best counts")
    parser.add_argument("--rounds", type=int, default=3, help="children of each build per figure")
    parser.add_argument("--as-limit", type=int, default=3 * GiB, help="the address-space limit of the limited runs")
    parser.add_argument("--as-runs", type=int, default=5, help="runs under the address-space limit")
    parser.add_argument("--no-instructions", action="store_true", help="skip the count under callgrind")
    parser.add_argument("--cases", default="crafted,writer,schema", help="which of crafted, writer, schema to run")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--kind", help=argparse.SUPPRESS)
    parser.add_argument("--probes", help=argparse.SUPPRESS)
    parser.add_argument("--input", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args)
        return

    import _oz_ipc_probe as probe
    ours = os.path.dirname(probe.__file__)
    builds = {"ours": ours}
    if args.reference:
        builds["reference"] = os.path.abspath(args.reference)
    ratios = []
    with tempfile.TemporaryDirectory() as tmp:
        def saved(name, data):
            path = os.path.join(tmp, name + ".pickle")
            with open(path, "wb") as f:
                pickle.dump(data, f)
            return path

        cases = args.cases.split(",")
        if "crafted" in cases:
            crafted(builds, saved, args)
        if "writer" in cases:
            ratios += writer(builds, saved, args, probe)
        if "schema" in cases:
            ratios += schema(builds, saved, args)
    if ratios:
        print(f"speedup: {min(ratios):.2f}")


def crafted(builds, saved, args):
    cases, wide_rows = crafted_cases()
    print("crafted frames (wrong checksums; pyarrow cannot read them):")
    for name, (messages, options) in cases.items():
        got = measure(saved("crafted", messages), "batches", builds, args.repeat, args.rounds, **options)
        print(f"  {name}: " + "; ".join(f"{b} {text(r)}" for b, r in got.items()))
        sys.stdout.flush()
    path = saved("limited", wide_rows)
    print(f"  1 MiB of rows under an address-space limit of {args.as_limit / GiB:.1f} GiB: " +
          "; ".join(f"{b} read {as_limited(path, p, args.as_limit, args.as_runs)} of {args.as_runs}"
                    for b, p in builds.items()))


def writer(builds, saved, args, probe):
    ratios = []
    print("a writer's frames that declare a checksum:")
    everyone = dict(builds, pyarrow="pyarrow")
    for name, messages in writer_cases(probe).items():
        got = measure(saved("writer", messages), "batches", everyone, args.repeat, args.rounds)
        print(f"  {name}: " + "; ".join(f"{b} {text(r)}" for b, r in got.items()))
        if "reference" in got and "seconds" in got["reference"] and "seconds" in got["ours"]:
            ratios.append(got["reference"]["seconds"] / got["ours"]["seconds"])
        sys.stdout.flush()
    return ratios


def schema(builds, saved, args):
    ratios = []
    path = saved("schema", wide_schema_message())
    got = measure(path, "schema", builds, 20 * args.repeat, args.rounds)
    print("a schema of 2,000 fields with metadata, decode_schema: " +
          "; ".join(f"{b} {r['seconds'] * 1e6:.0f} us" if "seconds" in r else f"{b} {text(r)}"
                    for b, r in got.items()))
    if "reference" in got and "seconds" in got["reference"]:
        ratios.append(got["reference"]["seconds"] / got["ours"]["seconds"])
    if not args.no_instructions and shutil.which("valgrind"):
        counts = {b: instructions(path, p) for b, p in builds.items()}
        line = "; ".join(f"{b} {n:,.0f}" for b, n in counts.items())
        if "reference" in counts:
            line += f" (ours / reference: {counts['ours'] / counts['reference']:.3f})"
        print(f"  instructions a read (callgrind): {line}")
    return ratios


if __name__ == "__main__":
    main()
