"""Stage graph decoding and rendering against msgpack.unpackb on the same bytes.

Builds a synthetic stage graph of at least 50 MB holding every node kind, then
times our typed decode (and the plan text and DOT rendering) in the benchmark
program, and Python's C-accelerated untyped msgpack.unpackb. The last line is
"speedup: X", unpackb's time over our decode time.
"""
import os
import subprocess
import sys
import tempfile
import time

import msgpack

MIN_BYTES = int(os.environ.get("OZ_PLAN_BENCH_BYTES", 50 * 1024 * 1024))
REPS = int(os.environ.get("OZ_PLAN_BENCH_REPS", "5"))


def main() -> int:
    build = os.environ.get("OZ_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "wheel"))
    prog = os.path.join(build, "bench", "plan_decode_bench")
    if not os.path.exists(prog):
        print(f"benchmark program not found: {prog}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stage_graph.msgpack")
        subprocess.run([prog, "write", path, str(MIN_BYTES)], check=True, stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            data = f.read()
        out = subprocess.run([prog, "run", path, str(REPS)], check=True, capture_output=True, text=True).stdout
    ours = dict(line.split() for line in out.splitlines())
    best = float("inf")
    for _ in range(REPS):
        t0 = time.perf_counter()
        msgpack.unpackb(data, raw=False, strict_map_key=False)
        best = min(best, time.perf_counter() - t0)
    mb = len(data) / 1e6
    decode_s = float(ours["decode_s"])
    text_s, dot_s = float(ours["text_s"]), float(ours["dot_s"])
    text_mb, dot_mb = int(ours["text_bytes"]) / 1e6, int(ours["dot_bytes"]) / 1e6
    print(f"input: {mb:.1f} MB")
    print(f"typed decode: {decode_s:.3f} s, {mb / decode_s:.0f} MB/s")
    print(f"msgpack.unpackb: {best:.3f} s, {mb / best:.0f} MB/s")
    print(f"plan text: {text_mb:.1f} MB in {text_s:.3f} s, {text_mb / text_s:.0f} MB/s of output")
    print(f"dot: {dot_mb:.1f} MB in {dot_s:.3f} s, {dot_mb / dot_s:.0f} MB/s of output")
    print(f"speedup: {best / decode_s:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
