"""Benchmark: reading a Flight result, ours against pyarrow.flight's client,
from the same pyarrow.flight server over plaintext loopback.

The server runs in its own process and holds a mixed result (bench/ipc.py's
batches, each under 4 MiB) split over K endpoints; GetFlightInfo lists them.
Reference: a long-lived child process with a pyarrow.flight client doing
do_get(ticket).read_all() per endpoint. Ours: this process (which never
imports pyarrow.flight) calls _ostrel_zurud_probe.flight_from_info(uri, info)
on the serialized FlightInfo of the server's GetFlightInfo, then
pyarrow.RecordBatchReader.from_stream(r).read_all(). Each run is timed from
its first DoGet to the Table (ours includes setting up its channel, which
comes first); after a warm-up the two alternate and the medians count. Rows
and the sum of one column must agree. Two pyarrow clients reading at once
must together reach 1.5x one, else the server has no headroom and the
figures may measure it rather than the clients (a warning says so). Peak new
memory is what one drain adds to the resident set at its peak, measured in a
fresh process for each client, the result included. Uncompressed first, then
ZSTD (pyarrow's server compresses per request, so that case may be
server-bound). The last line is "speedup: X" for the uncompressed case
(pyarrow's time over ours; above 1 means we are faster).

    scripts/bench flight [--size-mb N] [--endpoints K] [--repeat R]
"""

import argparse
import base64
import gc
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import pyarrow as pa
import pyarrow.compute as pc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import harness  # noqa: E402
from ipc import ROWS_PER_BATCH, make_batch  # noqa: E402

MODES = (("raw", None), ("zstd", "zstd"))
SUM_COLUMN = "id"


def batches_for(size_mb):
    batches = [make_batch(seed) for seed in range(4)]
    for b in batches:
        assert b.nbytes < 4 * 2**20, "a batch must fit one Flight message"
    per_batch = sum(b.nbytes for b in batches) / len(batches)
    count = max(1, int(size_mb * 2**20 / per_batch))
    return [batches[i % len(batches)] for i in range(count)]


def summary(table):
    return table.num_rows, pc.sum(table[SUM_COLUMN]).as_py()


# ---- the server process ----

def serve(args):
    import pyarrow.flight as flight

    batches = batches_for(args.size_mb)
    k = args.endpoints
    per = -(-len(batches) // k)
    parts = [pa.Table.from_batches(batches[i * per:(i + 1) * per], schema=batches[0].schema) for i in range(k)]
    parts = [p for p in parts if p.num_rows > 0]
    schema = batches[0].schema

    class Server(flight.FlightServerBase):
        def get_flight_info(self, context, descriptor):
            mode = descriptor.command.decode()
            endpoints = [flight.FlightEndpoint(f"{mode}:{i}".encode(), []) for i in range(len(parts))]
            rows = sum(p.num_rows for p in parts)
            return flight.FlightInfo(schema, descriptor, endpoints, rows, -1)

        def do_get(self, context, ticket):
            mode, index = ticket.ticket.decode().split(":")
            options = pa.ipc.IpcWriteOptions(compression=dict(MODES)[mode])
            return flight.RecordBatchStream(parts[int(index)], options=options)

    server = Server("grpc+tcp://127.0.0.1:0")
    print(json.dumps({"port": server.port, "batches": len(batches),
                      "bytes": sum(b.nbytes for b in batches), "endpoints": len(parts)}), flush=True)
    # Ends when the parent closes stdin (or dies).
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve()


# ---- the pyarrow client processes ----

def pyarrow_client(port):
    import pyarrow.flight as flight

    client = flight.connect(f"grpc+tcp://127.0.0.1:{port}")
    client.wait_for_available(timeout=30)
    return flight, client


def pyarrow_read(flight, client, info):
    start = time.perf_counter()
    tables = [client.do_get(e.ticket).read_all() for e in info.endpoints]
    table = pa.concat_tables(tables)
    return time.perf_counter() - start, table


def run_client(args):
    """Answers one JSON command per line: the serialized FlightInfo of a
    mode, or one timed read of all its endpoints."""
    flight, client = pyarrow_client(args.port)
    infos = {}
    for line in sys.stdin:
        cmd = json.loads(line)
        mode = cmd["mode"]
        if mode not in infos:
            infos[mode] = client.get_flight_info(flight.FlightDescriptor.for_command(mode.encode()))
        if cmd["op"] == "info":
            reply = {"info": base64.b64encode(infos[mode].serialize()).decode()}
        else:
            seconds, table = pyarrow_read(flight, client, infos[mode])
            rows, total = summary(table)
            del table
            gc.collect()
            reply = {"seconds": seconds, "rows": rows, "sum": total}
        print(json.dumps(reply), flush=True)


class Child:
    def __init__(self, port):
        self.proc = subprocess.Popen([sys.executable, __file__, "--client", "--port", str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def send(self, op, mode):
        self.proc.stdin.write(json.dumps({"op": op, "mode": mode}) + "\n")
        self.proc.stdin.flush()

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit("a pyarrow client process ended early")
        return json.loads(line)

    def ask(self, op, mode):
        self.send(op, mode)
        return self.reply()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


# ---- ours ----

def our_probe():
    """The probe, which loads our module too: never in a process that holds
    pyarrow.flight. The module's version check wants an installed `ostrel`,
    which a stand-in distribution provides."""
    if "_ostrel_zurud_probe" not in sys.modules:
        import tempfile

        sys.path.insert(0, os.path.join(ROOT, "tests", "peer"))
        from ozpeer.site import make_site

        sys.path.insert(0, make_site(tempfile.mkdtemp(prefix="oz-bench-site-")))
    import _ostrel_zurud_probe as probe

    return probe


def ours_read(uri, info):
    probe = our_probe()
    start = time.perf_counter()
    reader = probe.flight_from_info(uri, info)
    table = pa.RecordBatchReader.from_stream(reader).read_all()
    return time.perf_counter() - start, table


# ---- peak memory, each in a fresh process ----

def child_peak(which, port, info):
    return harness.child_peak(__file__, which, "--port", str(port), stdin=base64.b64encode(info).decode())


def run_child_peak(args):
    info = base64.b64decode(sys.stdin.read())
    if args.child_peak == "ours":
        our_probe()
        uri = f"http://127.0.0.1:{args.port}"
        peak = harness.peak_memory(lambda _: ours_read(uri, info)[1], None)
    else:
        flight, client = pyarrow_client(args.port)
        parsed = flight.FlightInfo.deserialize(info)
        peak = harness.peak_memory(lambda _: pyarrow_read(flight, client, parsed)[1], None)
    print("n/a" if peak is None else peak)


# ---- the comparison ----

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=float(os.environ.get("OZ_BENCH_FLIGHT_MB", 512)),
                        help="approximate size of the uncompressed result (default 512)")
    parser.add_argument("--endpoints", type=int, default=4, help="endpoints the result is split into (default 4)")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs of each client; the median counts")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child-peak", choices=("ours", "pyarrow"), help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(args)
    if args.client:
        return run_client(args)
    if args.child_peak:
        return run_child_peak(args)

    server = subprocess.Popen([sys.executable, __file__, "--serve", "--size-mb", str(args.size_mb),
                               "--endpoints", str(args.endpoints)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    children = []
    try:
        served = json.loads(server.stdout.readline())
        port = served["port"]
        uri = f"http://127.0.0.1:{port}"
        data_bytes = served["bytes"]
        children = [Child(port), Child(port)]
        reference = children[0]
        speedups = {}
        for mode, _ in MODES:
            info = base64.b64decode(reference.ask("info", mode)["info"])
            ref_peak = child_peak("pyarrow", port, info)
            our_peak = child_peak("ours", port, info)
            reference.ask("read", mode)  # warm-up
            ours_read(uri, info)
            ref_times, our_times = [], []
            ref_seen = our_seen = None
            for _ in range(args.repeat):
                r = reference.ask("read", mode)
                ref_times.append(r["seconds"])
                ref_seen = (r["rows"], r["sum"])
                gc.collect()
                seconds, table = ours_read(uri, info)
                our_times.append(seconds)
                our_seen = summary(table)
                del table
                gc.collect()
            if ref_seen != our_seen:
                sys.exit(f"{mode}: the results differ: pyarrow (rows, sum of {SUM_COLUMN}) {ref_seen}, "
                         f"ours {our_seen}")
            # Server headroom: two pyarrow clients at once.
            for c in children:
                c.send("read", mode)
            pair = [c.reply()["seconds"] for c in children]
            ref_time = statistics.median(ref_times)
            our_time = statistics.median(our_times)
            together = 2 * data_bytes / max(pair)
            one = data_bytes / ref_time
            speedups[mode] = ref_time / our_time

            def rate(seconds):
                return f"{data_bytes / seconds / 1e9:.2f} GB/s"

            def peak_text(peak):
                return "n/a" if peak is None else f"{peak / 2**20:.0f} MiB ({peak / data_bytes:.2f}x the data)"

            print(f"{mode}: {data_bytes / 2**20:.0f} MiB of data, {served['batches']} batches of "
                  f"{ROWS_PER_BATCH} rows in {served['endpoints']} endpoints, {our_seen[0]} rows")
            print(f"  pyarrow.flight do_get().read_all(): median {ref_time * 1000:.1f} ms ({rate(ref_time)}) "
                  f"of {', '.join(f'{t * 1000:.0f}' for t in ref_times)}; peak new memory {peak_text(ref_peak)}")
            print(f"  ours (flight_from_info + read_all): median {our_time * 1000:.1f} ms ({rate(our_time)}) "
                  f"of {', '.join(f'{t * 1000:.0f}' for t in our_times)}; peak new memory {peak_text(our_peak)}")
            print(f"  two pyarrow clients at once: {together / 1e9:.2f} GB/s together, {together / one:.2f}x one")
            if together < 1.5 * one:
                print(f"  warning: two pyarrow clients reach only {together / one:.2f}x one: the server has "
                      f"little headroom, so these figures may measure it rather than the clients")
            print(f"  ratio (pyarrow time / ours): {speedups[mode]:.2f}")
            sys.stdout.flush()
        print(f"speedup: {speedups['raw']:.2f}")
    finally:
        for c in children:
            c.close()
        server.stdin.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    main()
