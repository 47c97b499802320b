"""Benchmark: our IPC reader and C stream export, consumed by pyarrow, against
pyarrow's own reader, on the same IPC bytes in memory.

Ours: the stream's messages as (header, body) pairs, the way Flight delivers
them, decoded and validated by the probe and read back through
pyarrow.RecordBatchReader.from_stream. Reference:
pyarrow.ipc.open_stream(...).read_all(). Uncompressed first, then ZSTD.
Ours validates every offset, view and index before export, which pyarrow's
reader leaves undone, so pyarrow's reader followed by its full validation is
timed as well. Uncompressed, pyarrow's reader only wraps the bytes, so the
like-for-like figure is against its read with full validation; with ZSTD both
have the decompression to do and the figure is against its plain read. The
last line is "speedup: X", the smaller of the two like-for-like ratios
(reference time over ours; above 1 means we are faster). "Peak new memory" is
what one run adds to the resident set at its peak, measured for each reader
in a fresh child process, the decompressed result included: a compressed read
needs about 1x the data, and one extra copy would show as 2x.

    scripts/bench ipc [--size-mb N] [--repeat K]
"""

import argparse
import gc
import os
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.ipc as ipc

import harness

ROWS_PER_BATCH = 65536


def make_batch(seed):
    """One batch of mixed columns: integers, floats, strings, booleans,
    timestamps and short lists, with some nulls."""
    n = ROWS_PER_BATCH
    rand = pc.random(n, initializer=seed)
    ints = pc.cast(pc.floor(pc.multiply(rand, 1e12)), pa.int64())
    mask = pc.less(pc.random(n, initializer=seed + 1), 0.05)
    strings = pc.binary_join_element_wise("item-", pc.cast(pc.divide(ints, 1000), pa.string()), "")
    offsets = pa.array(range(0, 2 * n + 1, 2), pa.int32())
    values = pc.cast(pc.floor(pc.multiply(pc.random(2 * n, initializer=seed + 2), 1000)), pa.int32())
    return pa.record_batch(
        {
            "id": pc.if_else(mask, None, ints),
            "value": rand,
            "name": pc.if_else(mask, None, strings),
            "flag": pc.greater(rand, 0.5),
            "ts": pc.cast(ints, pa.timestamp("us")),
            "pairs": pa.ListArray.from_arrays(offsets, values),
        }
    )


def make_stream(size_mb, compression):
    batches = [make_batch(seed) for seed in range(4)]
    batch_bytes = sum(b.nbytes for b in batches) / len(batches)
    count = max(1, int(size_mb * 2**20 / batch_bytes))
    options = ipc.IpcWriteOptions(compression=compression)
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, batches[0].schema, options=options) as writer:
        for i in range(count):
            writer.write_batch(batches[i % len(batches)])
    return sink.getvalue(), count, count * batch_bytes


def split_messages(buffer):
    out = []
    for message in ipc.MessageReader.open_stream(buffer):
        body = message.body.to_pybytes() if message.body is not None else b""
        out.append((message.metadata.to_pybytes(), body))
    return out


class Capsule:
    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        return self.capsule


def read_ours(messages):
    # Imported here: other benchmarks borrow make_batch in processes that
    # must not load our code.
    import _oz_ipc_probe as probe

    return pa.RecordBatchReader.from_stream(Capsule(probe.read_messages(messages))).read_all()


def read_reference(buffer):
    return ipc.open_stream(buffer).read_all()


def read_reference_validated(buffer):
    table = ipc.open_stream(buffer).read_all()
    table.validate(full=True)
    return table


def child_peak(reader, stream_path):
    return harness.child_peak(__file__, reader, "--stream", stream_path)


def run_child(args):
    with open(args.stream, "rb") as f:
        buffer = pa.py_buffer(f.read())
    if args.child_peak == "ours":
        arg, fn = split_messages(buffer), read_ours
        del buffer
    else:
        arg, fn = buffer, read_reference
    peak = harness.peak_memory(fn, arg)
    print("n/a" if peak is None else peak)


def best_time(fn, arg, repeat):
    best = float("inf")
    rows = None
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = fn(arg)
        best = min(best, time.perf_counter() - start)
        rows = result.num_rows
        del result
    return best, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mb", type=float, default=float(os.environ.get("OZ_BENCH_IPC_MB", 128)),
                        help="approximate size of the uncompressed data (default 128; 1024 for the full run)")
    parser.add_argument("--repeat", type=int, default=10, help="runs per measurement; the best counts")
    parser.add_argument("--child-peak", choices=("ours", "reference"), help=argparse.SUPPRESS)
    parser.add_argument("--stream", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child_peak:
        run_child(args)
        return

    like_for_like = {}
    for label, compression in (("uncompressed", None), ("zstd", "zstd")):
        buffer, count, data_bytes = make_stream(args.size_mb, compression)
        messages = split_messages(buffer)
        with tempfile.TemporaryDirectory() as tmp:
            stream_path = os.path.join(tmp, "stream.arrows")
            with open(stream_path, "wb") as f:
                f.write(buffer)
            ref_peak = child_peak("reference", stream_path)
            our_peak = child_peak("ours", stream_path)
        # Ours and the references alternate, so that all see the same machine load.
        ref_time = checked_time = our_time = float("inf")
        for _ in range(args.repeat):
            t, ref_rows = best_time(read_reference, buffer, 1)
            ref_time = min(ref_time, t)
            t, _ = best_time(read_reference_validated, buffer, 1)
            checked_time = min(checked_time, t)
            t, our_rows = best_time(read_ours, messages, 1)
            our_time = min(our_time, t)
        if ref_rows != our_rows:
            print(f"{label}: row counts differ: pyarrow {ref_rows}, ours {our_rows}", file=sys.stderr)
            sys.exit(1)
        speedup = ref_time / our_time
        checked_speedup = checked_time / our_time
        like_for_like[label] = checked_speedup if compression is None else speedup
        mib = data_bytes / 2**20

        def peak_text(peak):
            return "n/a" if peak is None else f"{peak / 2**20:.1f} MiB ({peak / data_bytes:.2f}x the data)"

        print(f"{label}: {mib:.0f} MiB of data, {count} batches of {ROWS_PER_BATCH} rows, "
              f"{buffer.size / 2**20:.0f} MiB of IPC bytes")
        print(f"  pyarrow open_stream().read_all(): {ref_time * 1000:.1f} ms, peak new memory {peak_text(ref_peak)}")
        print(f"  ours (decode + C stream export):  {our_time * 1000:.1f} ms, peak new memory {peak_text(our_peak)}")
        print(f"  pyarrow read_all() + validate(full=True): {checked_time * 1000:.1f} ms")
        print(f"  ratio (pyarrow read / ours): {speedup:.2f}; "
              f"(pyarrow read + full validation / ours, both validating): {checked_speedup:.2f}")
        sys.stdout.flush()
        del buffer, messages
        gc.collect()
    print(f"like for like: uncompressed against pyarrow read + full validation {like_for_like['uncompressed']:.2f}, "
          f"zstd against pyarrow read {like_for_like['zstd']:.2f}")
    print(f"speedup: {min(like_for_like.values()):.2f}")


if __name__ == "__main__":
    main()
