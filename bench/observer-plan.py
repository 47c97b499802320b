"""The physical plan read on the host's thread by on_query_planned.

A plan of 100k nodes (varied property kinds, a few fields each, chained
inputs) is timed through the node-kind map that the hook builds, against
msgpack-cxx's `msgpack::unpack` of the same bytes into its generic tree, best
of N. Python's msgpack.unpackb is printed for scale. The last line is
"speedup: X", the msgpack-cxx time over ours.
"""
import os
import subprocess
import sys
import tempfile
import time

import msgpack

NODES = int(os.environ.get("OZ_OBSERVER_BENCH_NODES", "100000"))
REPS = int(os.environ.get("OZ_OBSERVER_BENCH_REPS", "9"))
KINDS = [
    {"type": "FileSink", "target": "s3://bucket/out/part.parquet", "file_format": "parquet", "maintain_order": True},
    {"type": "Filter", "predicate": '[(col("a")) > (dyn int: 1)]'},
    {"type": "MultiScan", "scan_type": "parquet", "num_sources": 12, "first_source": "s3://bucket/in/0.parquet",
     "projected_file_columns": ["a", "b", "c"], "has_table_statistics": False},
    {"type": "Select", "selectors": ["a", "b", "col(\"c\").sum()"], "extend_original": False},
    {"type": "InMemoryMap", "format_str": "map"},
]


def plan():
    return [{"id": i, "input_ids": [i + 1] if i + 1 < NODES else [], "ir_node_id": i,
             "properties": KINDS[i % len(KINDS)]} for i in range(NODES)]


def main() -> int:
    build = os.environ.get("OZ_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "wheel"))
    prog = os.path.join(build, "bench", "observer_plan_bench")
    if not os.path.exists(prog):
        print(f"benchmark program not found: {prog}", file=sys.stderr)
        return 1
    data = msgpack.packb(plan())
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "plan.msgpack")
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run([prog, "run", path, str(REPS)], check=True, capture_output=True, text=True).stdout
    ours = dict(line.split() for line in out.splitlines())
    best_py = float("inf")
    for _ in range(REPS):
        t0 = time.perf_counter()
        msgpack.unpackb(data)
        best_py = min(best_py, time.perf_counter() - t0)
    ours_s, ref_s = float(ours["ours_s"]), float(ours["ref_s"])
    mb = len(data) / 1e6
    print(f"plan: {ours['nodes']} nodes, {mb:.1f} MB")
    print(f"  node-kind map: {ours_s * 1e3:.1f} ms")
    print(f"  msgpack-cxx unpack: {ref_s * 1e3:.1f} ms")
    print(f"  for scale, msgpack.unpackb: {best_py * 1e3:.1f} ms")
    print(f"speedup: {ref_s / ours_s:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
