"""Query telemetry: the observer's reports and the pollers' metrics against the
local service's REST fake (each scenario in its own interpreter, since the
control-plane client is process-wide), and the trace-span contract."""

import json
import re
import textwrap
import threading
import time
import uuid

import msgpack
import pytest

import ostrel_zurud as oz
from support import CONSOLE_LOG, noted, notes_of, run_python

WS = uuid.UUID(int=0x11)
QUERY = uuid.UUID(int=0x22)
Q = f"/api/v1/workspace/{WS}/query/{QUERY}"

PRELUDE = f"""
import json, sys, threading, time, uuid
import msgpack
import ostrel_zurud as oz
WS, QUERY = uuid.UUID(int={WS.int}), uuid.UUID(int={QUERY.int})
PHYS = msgpack.packb([{{"id": 1, "input_ids": [], "properties": {{"type": "InMemorySink"}}}}])
class Exporter:
    def __init__(self, records=None, gate=None):
        self.records, self.gate, self.calls = records or [{{"phys_node_key": 1, "rows_sent": 5}}], gate, 0
        self.entered = threading.Event()
    def snapshot_query_metrics(self):
        self.calls += 1
        self.entered.set()
        if self.gate: self.gate.wait()
        return msgpack.packb(self.records)
def out(**kw): print(json.dumps(kw), flush=True)
"""


def run(service, code, api_addr=None, timeout=60):
    env = {
        "OSTREL_ZURUD_API_ADDR": api_addr or service.fakes["rest"]["base_url"],
        "SSL_CERT_FILE": service.ca,
        "OSTREL_ZURUD_ACCESS_TOKEN": service.mint(3600),
    }
    r = run_python(PRELUDE + textwrap.dedent(code), extra_env=env, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


def reports(service):
    return [e for e in service.log("rest") if "/query/" in e["path"]]


def test_a_query_is_reported_started_planned_with_metrics_and_failed(service):
    (got,) = run(service, """
        o = oz.QueryZurudObserver(WS)
        o.on_query_started(QUERY)
        p = o.on_query_planned(QUERY, Exporter(), msgpack.packb([]), PHYS)
        p.close()
        closed = time.time()
        o.on_query_failed(QUERY, "it broke")
        del o  # queued reports are still sent
        time.sleep(1)
        out(closed=closed, poller=type(p).__name__)
    """)
    log = reports(service)
    assert [(e["method"], e["path"]) for e in log] == [
        ("POST", Q + "/started"), ("PUT", Q), ("PUT", Q), ("POST", Q + "/failed")]
    started = json.loads(log[0]["body"])
    assert list(started) == ["timestamp"] and started["timestamp"].endswith("Z")
    plan = json.loads(log[1]["body"])
    assert (plan["is_final"], plan["metrics"]) == (False, None)
    assert plan["plan"]["ir_plan"] == {"edges": [], "nodes": [], "num_roots": 0, "title": ""}
    assert plan["plan"]["phys_plan"]["nodes"][0]["id"] == 1
    final = json.loads(log[2]["body"])
    assert final["is_final"] is True and final["plan"] is None
    assert final["metrics"][0]["phys_node_key"] == 1
    assert final["metrics"][0]["query_phys_node_kind"] == "Sink"  # an InMemorySink node
    assert final["metrics"][0]["rows_sent"] == 5
    assert log[2]["time"] <= got["closed"]
    assert json.loads(log[3]["body"])["error"] == "it broke"
    assert got["poller"] == "QueryMetricPoller"


def test_the_plan_update_carries_each_nodes_kind_and_properties(service):
    shuffle_dir = f"query={uuid.UUID(int=0x33)}/shuffle=7"
    ir = [
        {"id": 1, "input_ids": [2],
         "properties": {"type": "Sink", "dest": {"File": {"target": "s3://b/out.parquet", "file_format": "parquet"}}}},
        {"id": 2, "input_ids": [3], "properties": {"type": "Filter", "predicate": ['col("a") > 1']}},
        {"id": 3, "input_ids": [], "properties": {
            "type": "PythonScan", "scan_source_type": "pyarrow", "predicate": {"Ostrel": {"predicate": "a > 1"}},
            "schema_names": ["a"], "is_pure": True, "validate_schema": False}},
        {"id": 4, "input_ids": [], "properties": {"type": "Resolver", "schema_names": [], "filters": [],
                                                  "num_cached_resolves": 0, "is_resolved": True}},
    ]
    phys = [
        {"id": 10, "input_ids": [11], "ir_node_id": 1, "properties": {
            "type": "FileSink", "target": f"s3://b/{shuffle_dir}/part-0.parquet", "file_format": "parquet",
            "maintain_order": True}},
        {"id": 11, "input_ids": [], "ir_node_id": 3, "properties": {
            "type": "PythonScan", "scan_source_type": "pyarrow", "schema_names": ["a"], "is_pure": True,
            "validate_schema": False, "predicate": {"PyArrow": {"predicate": "p", "has_residual": False}}}},
    ]
    run(service, f"""
        o = oz.QueryZurudObserver(WS)
        # A sample of a planned node: close() waits for its final sample, whose
        # report the observer sends after the plan's; the exit waits for both
        # reports to go out.
        ex = Exporter([{{"phys_node_key": 10, "rows_sent": 5}}])
        p = o.on_query_planned(QUERY, ex, {msgpack.packb(ir)!r}, {msgpack.packb(phys)!r})
        p.close()
    """)
    (put,) = [e for e in reports(service) if e["method"] == "PUT" and json.loads(e["body"])["plan"]]
    assert "ir_node_id" not in put["body"]
    plan = json.loads(put["body"])["plan"]
    assert plan["ir_plan"] == {
        "edges": [{"source": 1, "target": 2}, {"source": 2, "target": 3}],
        "nodes": [
            {"id": 1, "properties": {"file_format": "parquet", "location": "s3://b/out.parquet", "sink_type": "File"},
             "subtitle": None, "title": None, "type_id": "Sink"},
            {"id": 2, "properties": {"predicate": ['col("a") > 1']}, "subtitle": 'col("a") > 1', "title": None,
             "type_id": "Filter"},
            {"id": 3, "properties": {
                "explain_detail": None, "explain_name": None, "is_pure": True, "n_rows": None, "predicate": ["a > 1"],
                "projection": None, "scan_source_type": "pyarrow", "schema_names": ["a"], "validate_schema": False},
             "subtitle": None, "title": None, "type_id": "PythonScan"},
            {"id": 4, "subtitle": None, "title": None, "type_id": "Invalid"},
        ],
        "num_roots": 2,
        "title": "",
    }
    sink, scan = plan["phys_plan"]["nodes"]
    assert sink == {"id": 10, "properties": {"file_format": "parquet", "maintain_order": True, "shuffle_id": 7,
                                             "target": shuffle_dir, "type": "FileSink"},
                    "subtitle": None, "title": None, "type_id": "FileSink", "warnings": []}
    assert (scan["type_id"], scan["properties"]["predicate"]) == ("PythonScan", "predicate: p, has_residual: false")
    assert plan["phys_plan"]["edges"] == [{"source": 10, "target": 11}]


def test_a_stalled_control_plane_holds_only_the_tenth_hook(service):
    service.script("rest", f"POST {Q}/started", [{"status": 204, "delay": 3}])
    (got,) = run(service, """
        o = oz.QueryZurudObserver(WS)
        t0 = time.monotonic()
        times = []
        for _ in range(10):
            o.on_query_started(QUERY)
            times.append(time.monotonic() - t0)
        out(times=times)
    """)
    # The first nine are queued at once; one that waited for the stalled
    # report would take its 3 s.
    assert max(got["times"][:9]) < 2.5
    assert got["times"][9] >= 2.0


def test_a_closed_port_or_a_bad_address_never_reaches_the_host(service):
    for addr in ("https://127.0.0.1:9", "not an address"):
        # With a plan the final sample reaches the observer, and close waits
        # until its upload has failed (at a closed port each report takes its
        # retries: about 10 s).
        (got,) = run(service, """
            o = oz.QueryZurudObserver(WS)
            o.on_query_started(QUERY)
            ex = Exporter()
            p = o.on_query_planned(QUERY, ex, msgpack.packb([]), PHYS)
            start = time.monotonic()
            p.close()
            took = time.monotonic() - start
            o.on_query_failed(QUERY, "x")
            out(ok=True, sampled=ex.calls, took=took)
        """, api_addr=addr, timeout=120)
        assert got["ok"] and got["sampled"] == 1, addr
        assert got["took"] < 90, addr  # no hang


def test_with_an_unusable_address_every_warning_names_its_message(service):
    # The command line's --verbose leaves a console log output in place for the
    # process: it shows the observer's warnings on standard output.
    code = PRELUDE + CONSOLE_LOG + textwrap.dedent("""
        o = oz.QueryZurudObserver(WS)
        o.on_query_started(QUERY)
        first = o.on_query_planned(QUERY, Exporter(), msgpack.packb([]), PHYS)
        o.on_query_failed(QUERY, "x")
        first.close()
        # Messages are handled in queue order: once this poller's final sample
        # is answered, the warning of the sample before it has been written.
        o.on_query_planned(QUERY, Exporter(), msgpack.packb([]), PHYS).close()
    """)
    r = run_python(code, extra_env={"OSTREL_ZURUD_API_ADDR": "not an address",
                                    "OSTREL_ZURUD_ACCESS_TOKEN": service.mint(3600)}, timeout=60)
    assert r.returncode == 0, r.stderr
    warned = [re.search(r"failed to handle message message_type=(\w+) error=(.*)$", line)
              for line in r.stdout.splitlines() if "failed to handle message" in line]
    assert len(warned) >= 5, r.stdout
    prefixes = {"Started": "failed to register query: ", "Planned": "failed to submit plan: ",
                "Failed": "failed to mark query failed: ", "Metrics": "failed to submit metrics: "}
    assert [m.group(1) for m in warned[:5]] == ["Started", "Planned", "Failed", "Metrics", "Planned"]
    for m in warned:
        assert m.group(2).startswith(prefixes[m.group(1)] + 'The API address "not an address" is not a valid endpoint'), \
            m.group(0)


def test_close_from_two_threads_and_twice(service):
    (got,) = run(service, """
        gate = threading.Event()
        o = oz.QueryZurudObserver(WS)
        ex = Exporter(gate=gate)
        p = o.on_query_planned(QUERY, ex, msgpack.packb([]), PHYS)
        first = threading.Thread(target=p.close)
        first.start()
        ex.entered.wait()  # the first close waits for its final sample
        try:
            p.close()
            second = "returned"
        except RuntimeError as e:
            second = str(e)
        gate.set()
        first.join()
        p.close()
        out(second=second)
    """)
    assert got == {"second": "Already borrowed"}
    finals = [e for e in reports(service) if e["method"] == "PUT" and json.loads(e["body"]).get("is_final")]
    assert len(finals) == 1


def test_release_blocks_until_the_final_update_and_a_raising_exporter_sends_nothing(service):
    (got,) = run(service, """
        class Raising:
            def snapshot_query_metrics(self):
                raise ValueError("no metrics")
        o = oz.QueryZurudObserver(WS)
        p = o.on_query_planned(QUERY, Exporter(), msgpack.packb([]), PHYS)
        del p
        released = time.time()
        r = o.on_query_planned(QUERY, Raising(), msgpack.packb([]), PHYS)
        r.close()
        out(released=released)
    """)
    puts = [e for e in reports(service) if e["method"] == "PUT"]
    metrics = [e for e in puts if json.loads(e["body"])["metrics"] is not None]
    assert len(metrics) == 1
    assert metrics[0]["time"] <= got["released"]


def test_a_script_exiting_with_an_open_poller_ends_cleanly(service):
    start = time.monotonic()
    (got,) = run(service, """
        o = oz.QueryZurudObserver(WS)
        p = o.on_query_planned(QUERY, Exporter(), msgpack.packb([]), PHYS)
        out(open=True)
    """, timeout=45)
    assert got == {"open": True}
    assert time.monotonic() - start < 40
    assert any(json.loads(e["body"]).get("is_final") for e in reports(service) if e["method"] == "PUT")


def test_argument_errors_and_the_class_frame():
    with pytest.raises(TypeError, match="Expected a `uuid.UUID` instance.") as e:
        oz.QueryZurudObserver("not-a-uuid")
    assert notes_of(e.value) == noted("workspace_id")
    with pytest.raises(TypeError):
        oz.QueryMetricPoller()
    assert oz.QueryZurudObserver.__text_signature__ == "(workspace_id)"
    assert oz.QueryZurudObserver.on_query_planned.__text_signature__ == (
        "($self, query_id, metric_exporter_handle, ir_plan, physical_plan)")
    assert oz.QueryZurudObserver.on_query_failed.__text_signature__ == "($self, query_id, err)"
    assert oz.QueryMetricPoller.close.__text_signature__ == "($self)"
    assert oz.QueryMetricPoller.__doc__ in ("", None)
    assert oz.TraceSpan.__exit__.__text_signature__ == "($self, exc_type=None, exc_value=None, traceback=None)"


def test_hook_arguments_are_checked_in_order(service):
    (got,) = run(service, """
        o = oz.QueryZurudObserver(WS)
        errs = []
        for call in (lambda: o.on_query_started("q"),
                     lambda: o.on_query_failed(QUERY, 3),
                     lambda: o.on_query_planned(QUERY, None, "text", None),
                     lambda: o.on_query_planned(QUERY, None, b"", [256])):
            try:
                call()
                errs.append(None)
            except (TypeError, OverflowError) as e:
                errs.append([type(e).__name__, str(e), getattr(e, "__notes__", [])])
        p = o.on_query_planned(QUERY, None, bytearray(b""), [1, 2])
        p.close()
        out(errs=errs)
    """)
    kinds = [(e[0], e[1]) for e in got["errs"]]
    assert kinds[0] == ("TypeError", "Expected a `uuid.UUID` instance.")
    assert kinds[1][0] == "TypeError"
    assert kinds[2] == ("TypeError", "Can't extract `str` to `Vec`")
    assert kinds[3][0] == "OverflowError"
    assert [e[2] for e in got["errs"]] == [noted(n) for n in ["query_id", "err", "ir_plan", "physical_plan"]]


def test_trace_span_contract():
    span = oz.TraceSpan("work")
    with span as bound:
        assert bound is span
    with pytest.raises(KeyError):
        with oz.TraceSpan(name="raises"):
            raise KeyError("k")
    assert span.__exit__() is False
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'") as e:
        oz.TraceSpan(3)
    assert notes_of(e.value) == noted("name")
    assert oz.flush_traces() is None

    caught = {}

    def elsewhere():
        # Only the exception's text is kept: the exception's traceback holds
        # this frame, and so the span, in a cycle that the collector would
        # free on whichever thread it next runs on, another thread's drop of
        # the span.
        try:
            span.__enter__()
        except Exception as e:  # noqa: BLE001 - must not be caught here
            caught["exception"] = str(e)
        except BaseException as e:  # noqa: BLE001
            caught["base"] = str(e)

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    assert "exception" not in caught
    assert "ostrel_zurud::tracing::TraceSpan is unsendable, but sent to another thread" in caught["base"]


def test_a_span_dropped_on_another_thread_is_reported_unraisable(monkeypatch):
    import gc
    import sys

    # The report names no span: this test's is the one that its own thread
    # drops. A span that earlier code left in a cycle is freed here, before
    # that thread starts, and not by the collector on it.
    gc.collect()
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((threading.get_ident(), u.exc_value)))
    holder = [oz.TraceSpan("moved")]
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join()
    (reported,) = [exc for thread, exc in seen if thread == t.ident]
    assert isinstance(reported, RuntimeError)
    assert "is unsendable, but is being dropped on another thread" in str(reported)
