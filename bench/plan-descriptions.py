"""Physical plan descriptions: our typed read against msgpack-cxx's generic
unpack of the same bytes, in the same benchmark program.

Builds a physical plan of at least 20 MB from the golden plan (one node of
every kind), repeated with fresh ids, and times both readers; Python's
msgpack.unpackb is printed for scale. The last line is "speedup: X",
msgpack-cxx's time over ours.
"""
import os
import sys

import msgpack

import harness

GOLDEN = os.path.join(harness.ROOT, "contracts", "oc-observatory-models", "testdata", "phys_descriptions.msgpack")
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


if __name__ == "__main__":
    sys.exit(harness.compare("plan_descriptions_bench", plan_bytes(), REPS, "typed read",
                             raw=False, strict_map_key=False))
