"""Benchmark: what entering the module costs, for a trivial method and for a
ten-argument function, against a reference measured in the same run.

Trivial: `LogLevelModel.Info.as_str()` (the entry routine and a lookup) and a
read of `TLSOptions.insecure` (a property under a shared borrow). Ten
arguments: `serialize_query_settings` with ten keywords, every one bound by
name and converted (texts, flags, a class copy, integers, None). Each call is
timed with timeit in a fresh interpreter, best of several rounds, in
nanoseconds per call.

The reference is the same calls on another build of the module: a Python
whose environment holds it (`--reference-python`, for example a venv with
main's wheel, to compare a change before and after). Without one it is the
interpreter's own built-ins of the same shapes (`str.lower()`, a slot read,
`dict()` with ten keywords), which puts the figures in scale. The last line
is "speedup: X", the smaller of the ratios of the two method calls
(reference time over ours; above 1 means we are faster).

    scripts/bench call-overhead [--reference-python PATH] [--number N]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peer"))
from ozpeer.site import make_site  # noqa: E402

SETUP = """
import ostrel_zurud as oz
info = oz.LogLevelModel.Info
tls = oz.TLSOptions()
shuffle = oz.PyShuffleOpts.new("auto", "auto", None)
"""

MODULE_CALLS = {
    "as_str()": "info.as_str()",
    "TLSOptions.insecure": "tls.insecure",
    "serialize_query_settings(10 keywords)": (
        "oz.serialize_query_settings(engine='auto', plan_dot=False, shuffle_opts=shuffle, n_retries=3, "
        "n_workers=None, distributed_settings=None, optimization_flags=7, flight_ttl=None, "
        "flight_maintain_order=True, priority=5)"
    ),
}

BUILTIN_SETUP = """
text = "x"
class Slot:
    __slots__ = ("insecure",)
tls = Slot()
tls.insecure = False
"""

BUILTIN_CALLS = {
    "as_str()": "text.lower()",
    "TLSOptions.insecure": "tls.insecure",
    "serialize_query_settings(10 keywords)": (
        "dict(engine='auto', plan_dot=False, shuffle_opts=None, n_retries=3, n_workers=None, "
        "distributed_settings=None, optimization_flags=7, flight_ttl=None, flight_maintain_order=True, priority=5)"
    ),
}

MEASURE = """
import json, sys, timeit
setup, calls, number = json.loads(sys.argv[1])
namespace = {}
exec(setup, namespace)
out = {}
for name, stmt in calls.items():
    timer = timeit.Timer(stmt, globals=namespace)
    out[name] = min(timer.repeat(repeat=7, number=number)) / number * 1e9
print(json.dumps(out))
"""


def measure(python, setup, calls, number, env):
    payload = json.dumps([setup, calls, number])
    out = subprocess.run([python, "-c", MEASURE, payload], check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference-python", help="a Python whose ostrel_zurud is the build to compare with")
    parser.add_argument("--number", type=int, default=200_000, help="calls per timed round")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ)
        env["PYTHONPATH"] = make_site(os.path.join(tmp, "site"))  # the stand-in ostrel the import reads
        env["OSTREL_ZURUD_CONFIG_DIR"] = os.path.join(tmp, "config")
        ours = measure(sys.executable, SETUP, MODULE_CALLS, args.number, env)
        if args.reference_python:
            label = f"the module in {args.reference_python}"
            ref = measure(args.reference_python, SETUP, MODULE_CALLS, args.number, env)
        else:
            label = "the interpreter's built-ins of the same shapes"
            ref = measure(sys.executable, BUILTIN_SETUP, BUILTIN_CALLS, args.number, env)

    print(f"reference: {label}")
    ratios = {}
    for name in MODULE_CALLS:
        ratios[name] = ref[name] / ours[name]
        print(f"  {name}: ours {ours[name]:.1f} ns, reference {ref[name]:.1f} ns, ratio {ratios[name]:.2f}")
    methods = [n for n in MODULE_CALLS if n != "TLSOptions.insecure"]
    print(f"speedup: {min(ratios[n] for n in methods):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
