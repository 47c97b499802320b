"""Benchmark: reading a Flight result, ours against pyarrow.flight's client,
from two servers over plaintext loopback, one after the other.

- pyarrow.flight: a pyarrow.flight server holding a mixed result (bench/ipc.py's
  batches, each under 4 MiB) split over K endpoints; GetFlightInfo lists them.
  It writes each answer as it is asked (compressing per request for ZSTD).
- grpcio: a Flight service on grpcio answering PollFlightInfo and DoGet with
  FlightData pre-encoded from pyarrow's IPC writer (serialized once, sent as
  grpcio sends a message of bytes): 4 endpoints of 128 batches of 65,536 rows
  of four int64 columns, 2 MiB a batch, 1 GiB in all.

Each server runs in its own process. Reference: a long-lived child process
with a pyarrow.flight client doing do_get(ticket).read_all() per endpoint of
the server's FlightInfo (GetFlightInfo's, or PollFlightInfo's info). Ours:
this process (which never imports pyarrow.flight or grpcio) calls
_ostrel_zurud_probe.flight_from_info(uri, info) on the same serialized
FlightInfo, then pyarrow.RecordBatchReader.from_stream(r).read_all(). Each
run is timed from its first DoGet to the Table (ours includes setting up its
channel, which comes first); after a warm-up the two alternate and the medians
count. Rows and the sum of one column must agree. Two pyarrow clients reading
at once must together reach 1.5x one, else the server has no headroom and the
figures may measure it rather than the clients (a warning says so). Peak new
memory is what one drain adds to the resident set at its peak, measured in a
fresh process for each client, the result included. Uncompressed, then ZSTD,
for each server. The last line is "speedup: X", the smallest of the four
ratios (pyarrow's time over ours; above 1 means we are faster).

With --perf DIR, after the timed runs of each case, perf records three reads
of each client into DIR/<server>-<data>-<client>.data (perf's options from
OZ_BENCH_PERF_ARGS, default "-F 1999 -g").

    scripts/bench flight [--size-mb N] [--endpoints K] [--repeat R]
                         [--servers pyarrow.flight,grpcio] [--perf DIR]

What it has found: from both servers, ours and pyarrow.flight's client read
uncompressed data at what one stream of the server sends (1.5-2 GB/s).
gRPC 1.51 (the version Debian ships) grants the window for each message as
its read starts, one WINDOW_UPDATE a message, and no channel argument changes
that. The grpcio server, which serves one stream on one core, wakes for each
of them: it spends about 8% more CPU on a result for ours than for
pyarrow.flight's client, so from it ours reads uncompressed data at 0.91-1.01
of that client's pace (ZSTD, which ours decompresses in parallel, at
1.65-1.98).
"""

import argparse
import base64
import gc
import json
import os
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time

import pyarrow as pa
import pyarrow.compute as pc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peer"))
import harness  # noqa: E402
from ipc import ROWS_PER_BATCH, make_batch  # noqa: E402
from ozpeer import protowire as pb  # noqa: E402
from ozpeer.client import flight_data  # noqa: E402

MODES = (("raw", None), ("zstd", "zstd"))
SERVERS = ("pyarrow.flight", "grpcio")
SUM_COLUMN = "id"
FLIGHT_SERVICE = "arrow.flight.protocol.FlightService"

# The grpcio service's result.
GRPCIO_ENDPOINTS = 4
GRPCIO_BATCHES = 128  # per endpoint
GRPCIO_DISTINCT = 16  # distinct batches, repeated in turn


def batches_for(size_mb):
    batches = [make_batch(seed) for seed in range(4)]
    for b in batches:
        assert b.nbytes < 4 * 2**20, "a batch must fit one Flight message"
    per_batch = sum(b.nbytes for b in batches) / len(batches)
    count = max(1, int(size_mb * 2**20 / per_batch))
    return [batches[i % len(batches)] for i in range(count)]


def summary(table):
    return table.num_rows, pc.sum(table[SUM_COLUMN]).as_py()


# ---- the server processes ----

def serve_pyarrow(args):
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
    print(json.dumps({"port": server.port, "batches": len(batches), "rows_per_batch": ROWS_PER_BATCH,
                      "bytes": sum(b.nbytes for b in batches), "endpoints": len(parts)}), flush=True)
    # Ends when the parent closes stdin (or dies).
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve()


def int64_batch(index):
    import numpy as np

    rng = np.random.default_rng(index)
    n = ROWS_PER_BATCH
    return pa.record_batch({
        "id": pa.array(np.arange(index * n, (index + 1) * n, dtype=np.int64)),
        "value": pa.array(rng.integers(0, 1_000_000, n, dtype=np.int64)),
        "noise": pa.array(rng.integers(-2**62, 2**62, n, dtype=np.int64)),
        "category": pa.array(rng.integers(0, 100, n, dtype=np.int64)),
    })


def flight_data_messages(batches, compression):
    """The FlightData messages of one answer as pyarrow's IPC writer encodes
    it: the schema, then one message per batch."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batches[0].schema,
                           options=pa.ipc.IpcWriteOptions(compression=compression)) as writer:
        for b in batches:
            writer.write_batch(b)
    return [flight_data(m.metadata.to_pybytes(), m.body.to_pybytes() if m.body is not None else b"")
            for m in pa.ipc.MessageReader.open_stream(sink.getvalue())]


def serve_grpcio(args):
    from concurrent import futures

    import grpc

    distinct = [int64_batch(i) for i in range(GRPCIO_DISTINCT)]
    schema = distinct[0].schema
    data_bytes = GRPCIO_ENDPOINTS * GRPCIO_BATCHES * sum(b.nbytes for b in distinct) // len(distinct)
    # Per mode: the schema message and the distinct batch messages; an
    # endpoint's answer is the schema, then its batches in turn.
    encoded = {}
    for mode, compression in MODES:
        messages = flight_data_messages(distinct, compression)
        encoded[mode] = (messages[0], messages[1:])

    def answer(mode, endpoint):
        first, batches = encoded[mode]
        yield first
        for i in range(GRPCIO_BATCHES):
            yield batches[(endpoint * GRPCIO_BATCHES + i) % len(batches)]

    def do_get(request, context):
        mode, index = pb.fields(request)[1][0].decode().split(":")
        return answer(mode, int(index))

    def flight_info(mode):
        endpoints = b"".join(pb.bytes_field(3, pb.bytes_field(1, pb.bytes_field(1, f"{mode}:{i}".encode())))
                             for i in range(GRPCIO_ENDPOINTS))
        descriptor = pb.int_field(1, 2) + pb.bytes_field(2, mode.encode())
        return (pb.bytes_field(1, schema.serialize().to_pybytes()) + pb.bytes_field(2, descriptor) + endpoints +
                pb.int_field(4, GRPCIO_ENDPOINTS * GRPCIO_BATCHES * ROWS_PER_BATCH) + pb.int_field(5, data_bytes))

    def poll_flight_info(request, context):
        mode = pb.fields(request)[2][0].decode()
        # Complete at once: no next descriptor, progress 1.
        return pb.bytes_field(1, flight_info(mode)) + pb.varint(3 << 3 | 1) + struct.pack("<d", 1.0)

    handlers = {
        "DoGet": grpc.unary_stream_rpc_method_handler(do_get),
        "PollFlightInfo": grpc.unary_unary_rpc_method_handler(poll_flight_info),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8),
                         handlers=[grpc.method_handlers_generic_handler(FLIGHT_SERVICE, handlers)],
                         options=[("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    # The clients read the FlightInfo that PollFlightInfo answers.
    infos = {}
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        poll = channel.unary_unary(f"/{FLIGHT_SERVICE}/PollFlightInfo")
        for mode, _ in MODES:
            polled = pb.fields(poll(pb.int_field(1, 2) + pb.bytes_field(2, mode.encode()), timeout=30))
            infos[mode] = base64.b64encode(polled[1][0]).decode()
    print(json.dumps({"port": port, "batches": GRPCIO_ENDPOINTS * GRPCIO_BATCHES, "rows_per_batch": ROWS_PER_BATCH,
                      "bytes": data_bytes, "endpoints": GRPCIO_ENDPOINTS, "infos": infos}), flush=True)
    sys.stdin.read()
    server.stop(grace=None)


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
    """Answers one JSON command per line: "info" asks the server's
    GetFlightInfo for a mode and answers it serialized, "use" takes a
    serialized FlightInfo for a mode, "read" times one read of all its
    endpoints."""
    flight, client = pyarrow_client(args.port)
    infos = {}
    for line in sys.stdin:
        cmd = json.loads(line)
        mode = cmd["mode"]
        if cmd["op"] == "use":
            infos[mode] = flight.FlightInfo.deserialize(base64.b64decode(cmd["info"]))
            reply = {}
        elif cmd["op"] == "info":
            infos[mode] = client.get_flight_info(flight.FlightDescriptor.for_command(mode.encode()))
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

    def send(self, op, mode, **more):
        self.proc.stdin.write(json.dumps({"op": op, "mode": mode, **more}) + "\n")
        self.proc.stdin.flush()

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit("a pyarrow client process ended early")
        return json.loads(line)

    def ask(self, op, mode, **more):
        self.send(op, mode, **more)
        return self.reply()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


# ---- ours ----

def our_probe():
    """The probe, which loads our module too: never in a process that holds
    pyarrow.flight or grpcio. The module's version check wants an installed
    `ostrel`, which a stand-in distribution provides."""
    if "_ostrel_zurud_probe" not in sys.modules:
        import tempfile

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


# ---- profiles ----

class Perf:
    """perf record attached to one process while a few reads run."""

    def __init__(self, pid, path):
        options = shlex.split(os.environ.get("OZ_BENCH_PERF_ARGS", "-F 1999 -g"))
        self.proc = subprocess.Popen(["perf", "record", "-q", *options, "-p", str(pid), "-o", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)  # perf attaches

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=120)
        if self.proc.returncode not in (0, -signal.SIGINT):
            print(f"  perf record failed: {err.strip()}", file=sys.stderr)


def record_profiles(directory, name, mode, uri, info, reference):
    if shutil.which("perf") is None:
        print("  profiles: perf is not installed (scripts/bench installs linux-perf)")
        return
    os.makedirs(directory, exist_ok=True)
    base = os.path.join(directory, f"{name}-{mode}")
    perf = Perf(os.getpid(), base + "-ours.data")
    for _ in range(3):
        ours_read(uri, info)
        gc.collect()
    perf.stop()
    perf = Perf(reference.proc.pid, base + "-pyarrow.data")
    for _ in range(3):
        reference.ask("read", mode)
    perf.stop()
    print(f"  profiles: {base}-ours.data, {base}-pyarrow.data")


# ---- the comparison ----

def start_server(name, args):
    flag = "pyarrow" if name == "pyarrow.flight" else "grpcio"
    server = subprocess.Popen([sys.executable, __file__, "--serve", flag, "--size-mb", str(args.size_mb),
                               "--endpoints", str(args.endpoints)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    line = server.stdout.readline()
    if not line:
        sys.exit(f"the {name} server did not start")
    return server, json.loads(line)


def stop_server(server):
    server.stdin.close()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def measure(name, mode, served, children, args):
    """One case: both clients on one server's data of one mode. Returns
    (ratio, our peak, pyarrow's peak, headroom)."""
    port = served["port"]
    uri = f"http://127.0.0.1:{port}"
    data_bytes = served["bytes"]
    reference = children[0]
    if "infos" in served:
        info_text = served["infos"][mode]
        for c in children:
            c.ask("use", mode, info=info_text)
    else:
        info_text = reference.ask("info", mode)["info"]
        for c in children[1:]:
            c.ask("use", mode, info=info_text)
    info = base64.b64decode(info_text)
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
        sys.exit(f"{name} {mode}: the results differ: pyarrow (rows, sum of {SUM_COLUMN}) {ref_seen}, "
                 f"ours {our_seen}")
    # Server headroom: two pyarrow clients at once.
    for c in children:
        c.send("read", mode)
    pair = [c.reply()["seconds"] for c in children]
    ref_time = statistics.median(ref_times)
    our_time = statistics.median(our_times)
    together = 2 * data_bytes / max(pair)
    one = data_bytes / ref_time
    ratio = ref_time / our_time

    def rate(seconds):
        return f"{data_bytes / seconds / 1e9:.2f} GB/s"

    def peak_text(peak):
        return "n/a" if peak is None else f"{peak / 2**20:.0f} MiB ({peak / data_bytes:.2f}x the data)"

    print(f"{name} server, {mode}: {data_bytes / 2**20:.0f} MiB of data, {served['batches']} batches of "
          f"{served['rows_per_batch']} rows in {served['endpoints']} endpoints, {our_seen[0]} rows")
    print(f"  pyarrow.flight do_get().read_all(): median {ref_time * 1000:.1f} ms ({rate(ref_time)}) "
          f"of {', '.join(f'{t * 1000:.0f}' for t in ref_times)}; peak new memory {peak_text(ref_peak)}")
    print(f"  ours (flight_from_info + read_all): median {our_time * 1000:.1f} ms ({rate(our_time)}) "
          f"of {', '.join(f'{t * 1000:.0f}' for t in our_times)}; peak new memory {peak_text(our_peak)}")
    print(f"  two pyarrow clients at once: {together / 1e9:.2f} GB/s together, {together / one:.2f}x one")
    if together < 1.5 * one:
        print(f"  warning: two pyarrow clients reach only {together / one:.2f}x one: the server has "
              f"little headroom, so these figures may measure it rather than the clients")
    print(f"  ratio (pyarrow time / ours): {ratio:.2f}")
    sys.stdout.flush()
    if args.perf:
        record_profiles(args.perf, name.split(".")[0], mode, uri, info, reference)

    def fraction(peak):
        return None if peak is None else peak / data_bytes

    return ratio, fraction(our_peak), fraction(ref_peak), together / one


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=float(os.environ.get("OZ_BENCH_FLIGHT_MB", 512)),
                        help="approximate size of the pyarrow.flight server's uncompressed result (default 512)")
    parser.add_argument("--endpoints", type=int, default=4,
                        help="endpoints the pyarrow.flight server's result is split into (default 4)")
    parser.add_argument("--repeat", type=int, default=5, help="timed runs of each client; the median counts")
    parser.add_argument("--servers", default=",".join(SERVERS),
                        help=f"the servers to read from, of {','.join(SERVERS)} (default both)")
    parser.add_argument("--perf", metavar="DIR", help="record perf profiles of both clients into DIR")
    parser.add_argument("--serve", choices=("pyarrow", "grpcio"), help=argparse.SUPPRESS)
    parser.add_argument("--client", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--child-peak", choices=("ours", "pyarrow"), help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve == "pyarrow":
        return serve_pyarrow(args)
    if args.serve == "grpcio":
        return serve_grpcio(args)
    if args.client:
        return run_client(args)
    if args.child_peak:
        return run_child_peak(args)
    servers = [s for s in args.servers.split(",") if s]
    for s in servers:
        if s not in SERVERS:
            parser.error(f"unknown server {s!r}; the servers are {', '.join(SERVERS)}")

    results = {}
    for name in servers:
        server, served = start_server(name, args)
        children = []
        try:
            children = [Child(served["port"]), Child(served["port"])]
            for mode, _ in MODES:
                results[name, mode] = measure(name, mode, served, children, args)
        finally:
            for c in children:
                c.close()
            stop_server(server)

    print("summary: ratio (pyarrow time / ours); peak new memory over the data, ours and pyarrow's; "
          "two pyarrow clients over one")
    for (name, mode), (ratio, ours, theirs, headroom) in results.items():
        def text(x):
            return "n/a" if x is None else f"{x:.2f}x"

        limited = "  (server-limited)" if headroom < 1.5 else ""
        print(f"  {name:<15} {mode:<5} ratio {ratio:.2f}; memory {text(ours)}, {text(theirs)}; "
              f"headroom {headroom:.2f}x{limited}")
    print(f"speedup: {min(r[0] for r in results.values()):.2f}")


if __name__ == "__main__":
    main()
