"""Physical plan descriptions: our typed read against msgpack-cxx's generic
unpack of the same bytes, in the same benchmark program.

Builds a physical plan of at least 20 MB from the golden plan (one node of
every kind), repeated with fresh ids, and times both readers; Python's
msgpack.unpackb is printed for scale. The last line is "speedup: X",
msgpack-cxx's time over ours.
"""
import os
import subprocess
import sys
import tempfile
import time

import msgpack

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
GOLDEN = os.path.join(ROOT, "contracts", "oc-observatory-models", "testdata", "phys_descriptions.msgpack")
MIN_BYTES = int(os.environ.get("OZ_DESCRIPTIONS_BENCH_BYTES", 20 * 1024 * 1024))
REPS = int(os.environ.get("OZ_DESCRIPTIONS_BENCH_REPS", "5"))


def plan_bytes():
    with open(GOLDEN, "rb") as f:
        kinds = msgpack.unpackb(f.read(), raw=False, strict_map_key=False)
    per_copy = len(msgpack.packb(kinds, use_bin_type=True))
    copies = MIN_BYTES // per_copy + 1
    nodes = []
    for c in range(copies):
        for node in kinds:
            n = dict(node)
            n["id"] = c * len(kinds) + node["id"]
            n["input_ids"] = [n["id"] - 1] if n["id"] else []
            nodes.append(n)
    return msgpack.packb(nodes, use_bin_type=True)


def main() -> int:
    build = os.environ.get("OZ_BUILD_DIR", os.path.join(ROOT, "build", "wheel"))
    prog = os.path.join(build, "bench", "plan_descriptions_bench")
    if not os.path.exists(prog):
        print(f"benchmark program not found: {prog}", file=sys.stderr)
        return 1
    data = plan_bytes()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "physical_plan.msgpack")
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run([prog, "run", path, str(REPS)], check=True, capture_output=True, text=True).stdout
    ours = dict(line.split() for line in out.splitlines())
    best = float("inf")
    for _ in range(REPS):
        t0 = time.perf_counter()
        msgpack.unpackb(data, raw=False, strict_map_key=False)
        best = min(best, time.perf_counter() - t0)
    mb = len(data) / 1e6
    typed_s, cxx_s = float(ours["typed_s"]), float(ours["msgpack_cxx_s"])
    print(f"input: {mb:.1f} MB, {ours['nodes']} nodes")
    print(f"typed read: {typed_s:.3f} s, {mb / typed_s:.0f} MB/s")
    print(f"msgpack-cxx unpack: {cxx_s:.3f} s, {mb / cxx_s:.0f} MB/s")
    print(f"msgpack.unpackb (for scale): {best:.3f} s, {mb / best:.0f} MB/s")
    print(f"speedup: {cxx_s / typed_s:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
