"""Stage graph decoding and rendering against a generic C++ MessagePack reader.

Two inputs: a synthetic stage graph of at least 50 MB holding every node kind,
and a realistic one of a few hundred stages of varied plans whose nodes carry
real property payloads (wide schemas, long expressions, nested lists). For
each, the benchmark program times our typed decode (and the plan text and DOT
rendering) and msgpack-cxx's `msgpack::unpack` of the same bytes into its
generic object tree, alternating the two, best of N. Python's C-accelerated
msgpack.unpackb is printed for scale. The last line is "speedup: X", the
msgpack-cxx time over our decode time on the input where that ratio is lower.
"""
import os
import subprocess
import sys
import tempfile

import harness

MIN_BYTES = int(os.environ.get("OZ_PLAN_BENCH_BYTES", 50 * 1024 * 1024))
STAGES = int(os.environ.get("OZ_PLAN_BENCH_STAGES", "400"))
REPS = int(os.environ.get("OZ_PLAN_BENCH_REPS", "7"))


def measure(prog, label, path):
    with open(path, "rb") as f:
        data = f.read()
    out = subprocess.run([prog, "run", path, str(REPS)], check=True, capture_output=True, text=True).stdout
    ours = dict(line.split() for line in out.splitlines())
    py_s = harness.unpackb_seconds(data, REPS, raw=False, strict_map_key=False)
    mb = len(data) / 1e6
    decode_s, ref_s = float(ours["decode_s"]), float(ours["ref_s"])
    text_s, dot_s = float(ours["text_s"]), float(ours["dot_s"])
    text_mb, dot_mb = int(ours["text_bytes"]) / 1e6, int(ours["dot_bytes"]) / 1e6
    print(f"{label}: {mb:.1f} MB")
    print(f"  typed decode: {decode_s:.3f} s, {mb / decode_s:.0f} MB/s")
    print(f"  msgpack-cxx unpack: {ref_s:.3f} s, {mb / ref_s:.0f} MB/s")
    print(f"  for scale, msgpack.unpackb: {py_s:.3f} s, {mb / py_s:.0f} MB/s")
    print(f"  plan text: {text_mb:.1f} MB in {text_s:.3f} s, {text_mb / text_s:.0f} MB/s of output")
    print(f"  dot: {dot_mb:.1f} MB in {dot_s:.3f} s, {dot_mb / dot_s:.0f} MB/s of output")
    ratio = ref_s / decode_s
    print(f"  ratio (msgpack-cxx time / ours): {ratio:.2f}")
    sys.stdout.flush()
    return ratio


def main() -> int:
    build = os.environ.get("OZ_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "probes"))
    prog = os.path.join(build, "bench", "plan_decode_bench")
    if not os.path.exists(prog):
        print(f"benchmark program not found: {prog}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        synthetic = os.path.join(tmp, "synthetic.msgpack")
        realistic = os.path.join(tmp, "realistic.msgpack")
        subprocess.run([prog, "write", synthetic, str(MIN_BYTES)], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([prog, "realistic", realistic, str(STAGES)], check=True, stdout=subprocess.DEVNULL)
        ratios = [measure(prog, "synthetic, every node kind", synthetic),
                  measure(prog, f"realistic, {STAGES} stages", realistic)]
    print(f"speedup: {min(ratios):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
