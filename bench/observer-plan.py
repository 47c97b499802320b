"""The physical plan read on the host's thread by on_query_planned.

A plan of 100k nodes (varied property kinds, a few fields each, chained
inputs) is timed through the node-kind map that the hook builds, against
msgpack-cxx's `msgpack::unpack` of the same bytes into its generic tree, best
of N. Python's msgpack.unpackb is printed for scale. The last line is
"speedup: X", the msgpack-cxx time over ours.
"""
import os
import sys

import msgpack

import harness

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


if __name__ == "__main__":
    sys.exit(harness.compare("observer_plan_bench", msgpack.packb(plan()), REPS, "node-kind map"))
