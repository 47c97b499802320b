"""SchedulerClient against the local service's fake scheduler: options,
settings on the wire (decoded by Google's protobuf in the peer), connecting
plain and over TLS, the headers of every call, submission, cancellation and
deletion."""

import base64
import datetime
import importlib.metadata
import json
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import ostrel_zurud as oz
from support import OBSERVATORY, SITE_DIR, calls, child_env, noted, notes_of, plain, settings, wait_for

# Every test here runs with this process signed in to the service.
pytestmark = pytest.mark.usefixtures("signed_in")

SUBMIT = "/ostrel_zurud.compute_plane.client.v1.ClientService/SubmitQuery"
CANCEL = "/ostrel_zurud.compute_plane.client.v1.ClientService/CancelQuery"
DELETE = "/ostrel_zurud.compute_plane.client.v1.ClientService/DeleteQueryResult"


def grpc_port(service, kind="plain_port"):
    return service.fakes["grpc"][kind]


def header(entry, name):
    return [v for k, v in entry["metadata"] if k == name]


def raises(exc, fn, *args, **kw):
    with pytest.raises(exc) as info:
        fn(*args, **kw)
    return str(info.value), notes_of(info.value)


# --- options ----------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs,message,note",
    [
        (dict(uri="ftp://h:1"), "scheme must be `http` or `https`", "uri"),
        (dict(uri="http://h"), "port must be defined", "uri"),
        (dict(uri="h:80"), "missing scheme", "uri"),
        (dict(uri="/"), "empty string", "uri"),
        (dict(uri="http://h:1", domain_name="d.test:8"), "domain name must not contain a port", "domain_name"),
        (dict(uri="http://h:1", domain_name="10.0.0.1"), "expected a domain name, not an IP address", "domain_name"),
        (dict(uri="http://h:1", extra_headers={"HoSt": "x"}), 'setting header "HoSt" is forbidden', "extra_headers"),
        (dict(uri="http://h:1", extra_headers={"a b": "x"}), 'invalid header name: "a b"', "extra_headers"),
        (dict(uri="http://h:1", extra_headers={"x-a": "a\nb"}), 'invalid header value for "x-a"', "extra_headers"),
    ],
)
def test_option_failures_name_their_attribute(kwargs, message, note):
    text, notes = raises(ValueError, oz.ClientOptions, **kwargs)
    assert text == message
    assert notes == noted(note)


def test_options_read_back_and_copy():
    o = oz.ClientOptions("HTTPS://h:80", extra_headers={"X-Team": "a\tb", "x-raw": "caf\u00e9"})
    assert oz.ClientOptions("http://h:80").uri == "http://h:80/"
    assert o.extra_headers == {"x-team": "a\tb"}  # the non-ASCII value is kept but not shown
    tls = oz.TLSOptions(ca_cert=b"not a certificate")
    o.tls_options = tls
    tls.insecure = True
    assert o.tls_options.insecure is False
    o.tls_options.insecure = True
    assert o.tls_options.insecure is False
    assert o.tls_options.ca_cert == b"not a certificate"
    o.domain_name = "Sched.Test"
    assert o.domain_name == "Sched.Test"
    o.domain_name = None
    o.tls_options = None
    assert (o.domain_name, o.tls_options) == (None, None)
    with pytest.raises(TypeError):
        o.uri = None
    assert raises(TypeError, oz.TLSOptions, ca_cert="x") == ("Can't extract `str` to `Vec`", noted("ca_cert"))
    assert oz.TLSOptions(ca_cert=[65, 66]).ca_cert == b"AB"
    with pytest.raises(TypeError):
        oz.TLSOptions(insecure=1)


# --- settings ---------------------------------------------------------------

class Dist:
    sort_partitioned = False
    pre_aggregation = False
    expression_lowering = None
    equi_join_broadcast_limit = 0
    partitions_per_worker = None
    single_worker_ops = "auto"
    planner = "auto"

    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.mark.parametrize(
    "kwargs,exc,message,note",
    [
        (dict(engine="in_memory"), ValueError, "expected one of {'auto', 'in-memory', 'streaming', 'gpu'}, got in_memory", None),
        (dict(engine="x", execute_until="y"), ValueError, "expected one of {'auto', 'in-memory', 'streaming', 'gpu'}, got x", None),
        (dict(execute_until="IR"), ValueError, "expected one of {'execute', 'ir', 'physical'}, got IR", None),
        (dict(execute_until=None), TypeError, None, "execute_until"),
        (dict(plan_dot=1), TypeError, None, "plan_dot"),
        (dict(shuffle_opts=None), TypeError, None, "shuffle_opts"),
        (dict(n_retries=4294967296), OverflowError, None, "n_retries"),
        (dict(n_retries=-1), OverflowError, None, "n_retries"),
        (dict(priority=2**31), OverflowError, None, "priority"),
        (dict(flight_ttl=datetime.timedelta(seconds=-1)), ValueError, None, "flight_ttl"),
        (dict(distributed_settings={}), AttributeError, None, "distributed_settings"),
        (dict(distributed_settings=Dist(sort_partitioned=None)), TypeError, None, "distributed_settings"),
        (dict(distributed_settings=Dist(single_worker_ops="Forbid")), ValueError,
         "expected one of {'auto', 'allow', 'forbid'}, got Forbid", "distributed_settings"),
        (dict(distributed_settings=Dist(planner="x")), ValueError, "expected one of {'auto', 'naive', 'miso'}, got x",
         "distributed_settings"),
    ],
)
def test_settings_refusals(kwargs, exc, message, note):
    text, notes = raises(exc, settings, **kwargs)
    if message is not None:
        assert text == message
    assert notes == (noted(note) if note else [])


@pytest.mark.parametrize(
    "call,exc,message,note",
    [
        (lambda: oz.PyNumWorkers(0, None), ValueError, "invalid zero value", "min"),
        (lambda: oz.PyNumWorkers(None, -1), OverflowError, None, "max"),
        (lambda: oz.PyNumWorkers("1", None), TypeError, None, "min"),
        (lambda: oz.PyShuffleOpts.new("Zstd", "IPC", None), ValueError, "expected one of {'auto', 'ipc', 'parquet'}, got IPC", None),
        (lambda: oz.PyShuffleOpts.new("Zstd", "ipc", None), ValueError,
         "expected one of {'auto', 'lz4', 'zstd', 'uncompressed'}, got Zstd", None),
        (lambda: oz.PyShuffleOpts.new("lz4", "ipc", 2**31), OverflowError, None, "compression_level"),
        (lambda: oz.PyShuffleOpts.new("lz4", "ipc", "1"), TypeError, None, "compression_level"),
        (lambda: oz.PyLineageContext("a", "b", str(uuid.uuid4())), TypeError, "Expected a `uuid.UUID` instance.", "parent_run_id"),
        (lambda: oz.PyShuffleOpts(), TypeError, None, None),
        (lambda: oz.PyQuerySettings(), TypeError, None, None),
    ],
)
def test_option_class_refusals(call, exc, message, note):
    text, notes = raises(exc, call)
    if message is not None:
        assert text == message
    assert notes == (noted(note) if note else [])


def submitted(service, sched_client, plan=b"", script=None, **kw):
    service.reset()
    if script:
        service.script("grpc", SUBMIT, script)
    qid = sched_client.do_query(plan, kw.pop("settings", settings()), **kw)
    (entry,) = calls(service, SUBMIT)
    return qid, entry


def test_settings_and_metadata_on_the_wire(service):
    c = oz.SchedulerClient(plain(service), OBSERVATORY)
    _, e = submitted(service, c)
    assert e["request_hex"] == "0a0808011200280360 03".replace(" ", "")
    _, e = submitted(service, c, settings=settings(priority=-1, optimization_flags=0))
    assert e["request"]["settings"]["priority"] == -1
    assert "3800" in e["request_hex"] and "58ffffffffffffffffff01" in e["request_hex"]
    dist = Dist(partitions_per_worker=0, expression_lowering=False, equi_join_broadcast_limit=0)
    _, e = submitted(service, c, settings=settings(distributed_settings=dist))
    d = e["request"]["settings"]["distributed"]
    assert d["partitionsPerWorker"] == 0 and d["expressionLowering"] is False and "equiJoinBroadcastLimit" not in d
    _, e = submitted(service, c, settings=settings(flight_maintain_order=False))
    assert "520210006003" in e["request_hex"]
    _, e = submitted(service, c, settings=settings(flight_ttl=datetime.timedelta(seconds=1, microseconds=5)))
    assert e["request"]["settings"]["flight"]["ttl"] == {"seconds": "1", "nanos": 5000}
    _, e = submitted(
        service, c, plan=b"\x01\x02", labels=["a", "", "a"], execution_id="",
        lineage_context=oz.PyLineageContext("ns", "", uuid.UUID("A0B1C2D3-E4F5-4617-8899-AABBCCDDEEFF")),
    )
    assert e["request"]["plan"] == base64.b64encode(b"\x01\x02").decode()
    meta = bytes.fromhex(e["request_hex"]).split(b"\x1a", 1)  # field 3 follows the plan
    assert b"a0b1c2d3-e4f5-4617-8899-aabbccddeeff" in meta[1]
    assert "0a030a01610a000a030a0161" in e["request_hex"] and "1200" in e["request_hex"]


# --- submission ------------------------------------------------------------

def test_do_query_returns_the_scheduler_id_as_a_uuid(service):
    c = oz.SchedulerClient(plain(service), OBSERVATORY)
    qid, e = submitted(service, c,
                       script=[{"json": [{"queryId": {"queryId": "A0B1C2D3-E4F5-4617-8899-AABBCCDDEEFF"}}]}])
    assert qid == uuid.UUID("a0b1c2d3-e4f5-4617-8899-aabbccddeeff") and isinstance(qid, uuid.UUID)
    for step, message in (({"json": [{}]}, "SubmitQueryResponse is missing query_id"),
                          ({"json": [{"queryId": {"queryId": "nope"}}]}, "invalid query identifier")):
        service.reset()
        service.script("grpc", SUBMIT, [step])
        assert message in raises(ValueError, c.do_query, b"", settings())[0]


def test_user_name_header(service, monkeypatch):
    extra = plain(service, extra_headers={"x-ostrel-user": "extra"})
    c = oz.SchedulerClient(extra, OBSERVATORY)
    cases = [("a" * 65, "a" * 64), ("", ""), ("ü" * 64, None)]
    for name, sent in cases:
        if sent is None:
            assert raises(ValueError, c.do_query, b"", settings(), username=name)[0] == "Invalid username"
            continue
        _, e = submitted(service, c, username=name)
        assert header(e, "x-ostrel-user") == [sent]
    for bad in ("a\nb", "J\u00fcrgen", "a\tb"):
        service.reset()
        assert raises(ValueError, c.do_query, b"", settings(), username=bad)[0] == "Invalid username"
        assert calls(service, SUBMIT) == []
    _, e = submitted(service, c)
    assert header(e, "x-ostrel-user") == ["extra"]  # only when no name was given
    monkeypatch.setenv("OSTREL_ZURUD_USER_NAME", "env-user")
    _, e = submitted(service, c)
    assert header(e, "x-ostrel-user") == ["env-user"]


def test_headers_of_every_call(service):
    opts = plain(service, extra_headers={"x-client-version": "0.0.0", "x-team": "t"})
    c = oz.SchedulerClient(opts, OBSERVATORY)
    _, e = submitted(service, c)
    assert header(e, "authorization") == ["Bearer " + service.token]
    assert header(e, "x-client-version") == [importlib.metadata.version("ostrel_zurud")]
    assert header(e, "x-client-version")[0] != "0.0.0"
    assert header(e, "x-ostrel-version") == ["1.30.0"]
    assert header(e, "x-team") == ["t"]
    # The user agent of the REST client, then the gRPC library's own.
    assert header(e, "user-agent")[0].startswith(
        "ostrel-zurud/" + importlib.metadata.version("ostrel_zurud") + " grpc-c++/")

    own = oz.SchedulerClient(plain(service, extra_headers={"authorization": "Basic abc"}), OBSERVATORY)
    _, e = submitted(service, own)
    assert header(e, "authorization") == ["Basic abc"]
    bare = oz.SchedulerClient.without_default_auth(plain(service), OBSERVATORY)
    _, e = submitted(service, bare)
    assert header(e, "authorization") == []


def test_a_header_the_library_cannot_send_is_refused_at_construction(service):
    text, _ = raises(ValueError, oz.SchedulerClient, plain(service, extra_headers={"x-u": "J\u00fcrgen"}), OBSERVATORY)
    assert text == 'invalid header value for "x-u"'


def test_cancel_and_delete_return_none_whatever_the_answer(service):
    c = oz.SchedulerClient(plain(service), OBSERVATORY)
    qid = uuid.uuid4()
    for path, method in ((CANCEL, c.cancel_direct_query), (DELETE, c.delete_direct_query_result)):
        service.script("grpc", path, [{"status": 5, "message": "no such query"}, {"status": 14}])
        assert method(qid) is None
        assert method(query_id=qid) is None
        (first, second) = calls(service, path)[-2:]
        assert first["request"] == {"queryId": {"queryId": str(qid)}}
        assert raises(TypeError, method, str(qid)) == ("Expected a `uuid.UUID` instance.", noted("query_id"))


# --- connecting -------------------------------------------------------------

def test_tls_by_name_at_an_ip_address(service):
    port = grpc_port(service, "port")
    ca = open(service.ca, "rb").read()
    opts = oz.ClientOptions(f"https://127.0.0.1:{port}", domain_name="scheduler.test",
                            tls_options=oz.TLSOptions(ca_cert=ca))
    c = oz.SchedulerClient(opts, OBSERVATORY)
    _, e = submitted(service, c)
    assert e["request_hex"].startswith("0a08")
    # Verification off: a certificate for another name is taken.
    other = grpc_port(service, "other_name_port")
    loose = oz.ClientOptions(f"https://127.0.0.1:{other}", domain_name="scheduler.test",
                             tls_options=oz.TLSOptions(ca_cert=b"garbage is ignored", insecure=True))
    _, e = submitted(service, oz.SchedulerClient(loose, OBSERVATORY))
    assert e["path"] == SUBMIT


def test_a_ca_that_is_no_certificate_fails_before_connecting(service):
    opts = oz.ClientOptions(f"https://127.0.0.1:{grpc_port(service, 'port')}",
                            tls_options=oz.TLSOptions(ca_cert=b"garbage"))
    text, _ = raises(RuntimeError, oz.SchedulerClient, opts, OBSERVATORY)
    assert "invalid CA certificate" in text
    assert service.log("grpc") == []


def test_observatory_options_are_judged_first(service):
    obs = oz.ClientOptions("https://observatory.example:8443", domain_name="observatory.test")
    unreachable = oz.ClientOptions("http://127.0.0.1:9")
    text, _ = raises(ValueError, oz.SchedulerClient, unreachable, obs)
    assert text == "URI host must be an IP address when `domain_name` is set, got: observatory.example:8443"


INTERRUPTED = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import ostrel_zurud as oz
    opts = oz.ClientOptions(sys.argv[1], domain_name="scheduler.test")
    print("ready", flush=True)
    start = time.monotonic()
    try:
        oz.SchedulerClient(opts, oz.ClientOptions("http://127.0.0.1:9"))
    except KeyboardInterrupt:
        print("interrupted", round(time.monotonic() - start, 2), flush=True)
    """
)


def test_sigint_ends_a_retrying_constructor(service):
    # The certificate there is for another name: every attempt fails.
    uri = f"https://127.0.0.1:{grpc_port(service, 'other_name_port')}"
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, uri], env=child_env(SITE_DIR), stdout=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(1.5)  # into the retry waits; a real signal has no event to wait on
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert out.startswith("interrupted"), out
    assert time.monotonic() - sent < 5


NO_CREDENTIALS = textwrap.dedent(
    """
    import sys
    import ostrel_zurud as oz
    c = oz.SchedulerClient(oz.ClientOptions(sys.argv[1]), oz.ClientOptions("http://127.0.0.1:9"))
    s = oz.serialize_query_settings(engine="auto", plan_dot=False, shuffle_opts=oz.PyShuffleOpts.new("auto", "auto", None),
        n_retries=0, n_workers=None, distributed_settings=None, optimization_flags=None, flight_ttl=None,
        flight_maintain_order=None, priority=0)
    try:
        c.do_query(b"", s)
    except RuntimeError as e:
        print("RuntimeError", e)
    import uuid
    try:
        c.get_query_details(uuid.uuid4())  # nothing listens there: the request must not be sent
    except RuntimeError as e:
        print("details", str(e).startswith("Authentication token was not found"))
    """
)


def test_without_credentials_construction_works_and_calls_fail(service, tmp_path):
    service.reset()
    env = child_env(SITE_DIR, {"OSTREL_ZURUD_CONFIG_DIR": str(tmp_path)},
                    drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET"))
    res = subprocess.run([sys.executable, "-c", NO_CREDENTIALS, f"http://127.0.0.1:{grpc_port(service)}"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert res.stdout.startswith("RuntimeError"), res.stdout + res.stderr
    assert "does not have valid authentication credentials" in res.stdout
    assert res.stdout.splitlines()[-1] == "details True"
    assert calls(service, SUBMIT) == []


# --- status, result, plans, versions ----------------------------------------

SERVICE = "/ostrel_zurud.compute_plane.client.v1.ClientService/"
TESTDATA = os.path.join(os.path.dirname(__file__), "..", "..", "contracts", "oc-observatory-models", "testdata")


# A scheduler's status number and the member it reads as (None: refused).
STATUS_MEMBERS = [(1, "Scheduled"), (2, "InProgress"), (3, "Success"), (4, "Failed"), (5, "Canceled"),
                  (6, "InProgress"), (0, None), (7, None), (9, None), (-1, None)]


@pytest.mark.parametrize("code,member", STATUS_MEMBERS)
def test_status_codes(service, client, code, member):
    service.script("grpc", SERVICE + "GetQueryStatus", [{"json": [{"status": code}]}])
    if member is None:
        assert raises(RuntimeError, client.get_direct_query_status, uuid.uuid4())[0] == \
            "Server returned unknown query status code"
    else:
        assert client.get_direct_query_status(uuid.uuid4()) is getattr(oz.QueryStatusCodeModel, member)


@pytest.mark.parametrize("code,member", STATUS_MEMBERS)
def test_result_status_codes(service, client, code, member):
    answer = {"queryResult": {"totalStages": 2}, "computeInfo": {}, "queryStatus": code}
    service.script("grpc", SERVICE + "GetQueryResult", [{"json": [answer]}])
    if member is None:
        assert raises(RuntimeError, client.get_direct_query_result, uuid.uuid4(), 5000)[0] == \
            "Server returned unknown query status code"
    else:
        info = client.get_direct_query_result(uuid.uuid4(), 5000)
        assert (info.status, info.total_stages) == (getattr(oz.QueryStatusCodeModel, member), 2)


def test_status_stream_shapes(service, client):
    path = SERVICE + "GetQueryStatus"
    service.script("grpc", path, [{"responses": []}])
    assert raises(ValueError, client.get_direct_query_status, uuid.uuid4())[0] == "Unexpected End-of-Stream"
    # Several messages: the first counts and the call is dropped after it.
    service.script("grpc", path, [{"json": [{"status": 5}, {"status": 3}, {"status": 3}]}])
    assert client.get_direct_query_status(uuid.uuid4()) is oz.QueryStatusCodeModel.Canceled


def test_result_waits_and_deadlines(service, client):
    path = SERVICE + "GetQueryResult"
    qid = uuid.uuid4()
    assert raises(TimeoutError, client.get_direct_query_result, qid, 0)[0] == "timed out waiting for the query result"
    assert calls(service, path) == []
    info = client.get_direct_query_result(qid, 5000)
    assert isinstance(info, oz.QueryInfoPy)
    (e,) = calls(service, path)
    assert e["request"] == {"queryId": {"queryId": str(qid)}}
    # The deadline travels with the call (the time left rounded up to whole
    # milliseconds; the library rounds its header up a little further).
    assert 3 < e["time_remaining"] <= 5.1

    service.reset()
    service.script("grpc", path, [{"status": 14, "sticky": True}])
    start = time.monotonic()
    assert raises(TimeoutError, client.get_direct_query_result, qid, 2500)[0] == "timed out waiting for the query result"
    # Ends at the deadline: a call that ignored it would ask for ever.
    assert 2.3 < time.monotonic() - start < 15
    tries = calls(service, path)
    assert len(tries) == 3  # asked again at most once a second
    assert tries[0]["time_remaining"] > tries[1]["time_remaining"] > tries[2]["time_remaining"]

    for step, exc in (({"status": 4}, TimeoutError), ({"status": 5, "message": "gone"}, RuntimeError),
                      ({"json": [{"queryStatus": 3}]}, ValueError)):
        service.reset()
        service.script("grpc", path, [step])
        with pytest.raises(exc):
            client.get_direct_query_result(qid, 5000)
    service.reset()
    with pytest.raises(ValueError) as too_long:
        client.get_direct_query_result(qid, 359999996400001)
    assert notes_of(too_long.value) == noted("timeout_ms")
    assert calls(service, path) == []
    with pytest.raises(OverflowError):
        client.get_direct_query_result(qid, -1)


@pytest.mark.parametrize("timeout_ms", [10**13, 359999996400000])
def test_the_longest_timeouts_wait_for_the_answer(service, client, timeout_ms):
    path = SERVICE + "GetQueryResult"
    service.script("grpc", path, [{"delay": 1}])
    assert isinstance(client.get_direct_query_result(uuid.uuid4(), timeout_ms), oz.QueryInfoPy)
    (e,) = calls(service, path)
    assert e["time_remaining"] > 365 * 24 * 3600  # a deadline as far off as the transport carries


def plans_answer(fmt=2, ir="IR TEXT", graph=None):
    plans = {"format": fmt}
    if ir is not None:
        plans["irPlan"] = ir
    if graph is not None:
        plans["stageGraph"] = base64.b64encode(graph).decode()
    return [{"json": [{"plans": plans}]}]


def test_plan_masks_and_formats(service, client):
    path = SERVICE + "GetQueryPlans"
    qid = uuid.uuid4()
    masks = [
        (dict(), []), (dict(ir=True), ["plans.ir"]), (dict(phys=oz.PlanFormatPy.Dot), ["plans.phys"]),
        (dict(phys=oz.PlanFormatPy.Explain, ir=True), ["plans.ir", "plans.phys"]),
    ]
    for kwargs, paths in masks:
        service.reset()
        service.script("grpc", path, plans_answer())
        p = client.get_direct_query_plan(qid, **kwargs)
        (e,) = calls(service, path)
        assert e["request"]["queryId"] == {"queryId": str(qid)}
        assert e["request"].get("fieldMask", {}).get("paths", []) == paths
        assert p.format is oz.PlanFormatPy.Explain and p.ir_plan == "IR TEXT" and p.phys_plan is None
    for fmt in (0, 3):
        service.reset()
        service.script("grpc", path, plans_answer(fmt=fmt))
        assert raises(RuntimeError, client.get_direct_query_plan, qid)[0] == \
            "Cluster returned unrecognized query plan format"
    service.reset()
    assert raises(TypeError, client.get_direct_query_plan, str(qid))[0] == "Expected a `uuid.UUID` instance."
    with pytest.raises(TypeError):
        client.get_direct_query_plan(qid, phys=0)
    with pytest.raises(TypeError):
        client.get_direct_query_plan(qid, ir=1)
    assert calls(service, path) == []


def test_stage_graphs_render_alike_in_both_forms(service, client):
    import msgpack

    path = SERVICE + "GetQueryPlans"
    raw = open(os.path.join(TESTDATA, "all_kinds.msgpack"), "rb").read()
    graph = msgpack.unpackb(raw, strict_map_key=False)
    as_array = msgpack.packb([graph["title"], graph["num_roots"], graph["nodes"], graph["edges"]])
    golden = [
        (oz.PlanFormatPy.Dot, open(os.path.join(TESTDATA, "all_kinds.dot")).read()),
        (oz.PlanFormatPy.Explain, open(os.path.join(TESTDATA, "all_kinds.explain.txt")).read()),
    ]
    for phys, text in golden:
        for body in (raw, as_array):
            service.reset()
            service.script("grpc", path, plans_answer(fmt=1, graph=body))
            p = client.get_direct_query_plan(uuid.uuid4(), phys=phys)
            assert p.phys_plan == text
            assert p.format is oz.PlanFormatPy.Dot
    service.reset()
    service.script("grpc", path, plans_answer(graph=raw))
    assert client.get_direct_query_plan(uuid.uuid4()).phys_plan is None  # not asked for, not read
    bad = [
        (msgpack.packb([graph["title"], graph["num_roots"], graph["nodes"]]),
         "invalid length 3, expected struct StageGraphVisualizationData with 4 elements"),
        (msgpack.packb([graph["title"], graph["num_roots"], graph["nodes"], graph["edges"], 1]),
         "array had incorrect length, expected 4"),
        (msgpack.packb({"title": "a", "title2": 1, "num_roots": 0, "nodes": []}), "missing field `edges`"),
        (b"\x82\xa5title\xa1a\xa5title\xa1b", "duplicate field `title`"),
    ]
    for body, message in bad:
        service.reset()
        service.script("grpc", path, plans_answer(graph=body))
        text, _ = raises(RuntimeError, client.get_direct_query_plan, uuid.uuid4(), phys=oz.PlanFormatPy.Dot)
        assert text.startswith("failed to read the stage graph: ") and message in text, text


def test_plans_are_asked_again_while_unavailable(service, client):
    path = SERVICE + "GetQueryPlans"
    service.script("grpc", path, [{"status": 14}, {"status": 14}] + plans_answer())
    assert client.get_direct_query_plan(uuid.uuid4()).ir_plan == "IR TEXT"
    (a, b, c) = calls(service, path)
    assert a["request"] == b["request"] == c["request"]
    # Waits of 50 and then 100 ms between the attempts (plus the round trips,
    # which a loaded machine may lengthen by more than the 50 ms between the
    # two waits).
    first, second = b["time"] - a["time"], c["time"] - b["time"]
    assert 0.045 < first < 5 and 0.095 < second < 5, (first, second)


def test_dot_output_is_accepted_by_graphviz(service, client):
    dot = pytest.importorskip("shutil").which("dot")
    if not dot:
        pytest.skip("graphviz is not installed")
    path = SERVICE + "GetQueryPlans"
    raw = open(os.path.join(TESTDATA, "all_kinds.msgpack"), "rb").read()
    service.script("grpc", path, plans_answer(graph=raw))
    text = client.get_direct_query_plan(uuid.uuid4(), phys=oz.PlanFormatPy.Dot).phys_plan
    res = subprocess.run([dot, "-Tsvg"], input=text, capture_output=True, text=True, timeout=60)
    assert res.returncode == 0 and "<svg" in res.stdout


def test_compute_versions(service, client):
    path = SERVICE + "GetComputeVersions"
    v = client.get_compute_versions()
    assert (v.compute_plane_version, v.ostrel_python_version, v.ostrel_rust_revision) == ("1.0.0", "", "")
    cases = [
        ({"status": 3, "details_b64": base64.b64encode(b"k: v").decode()}, oz.EncodedOstrelError, "k: v"),
        ({"status": 3, "details_b64": base64.b64encode(b"no colon").decode()}, RuntimeError, None),
        ({"json": [{}]}, ValueError, "GetComputeVersionsResponse is missing versions"),
    ]
    for step, exc, message in cases:
        service.reset()
        service.script("grpc", path, [step])
        text, _ = raises(exc, client.get_compute_versions)
        if message:
            assert text == message


# --- details from the observatory --------------------------------------------

def observatory(service, kind="plain_port", path="", **kw):
    scheme = "https" if kind == "tls_port" else "http"
    return oz.ClientOptions(f"{scheme}://127.0.0.1:{service.fakes['observatory'][kind]}{path}", **kw)


def obs_requests(service):
    return service.log("observatory")


def test_details_convert_the_record(service):
    c = oz.SchedulerClient(plain(service), observatory(service, path="//"))
    qid = uuid.UUID("A0B1C2D3-E4F5-4617-8899-AABBCCDDEEFF")
    d = c.get_query_details(qid)
    (req,) = obs_requests(service)
    assert req["path"] == f"/api/v1/query/{qid}"
    assert (d.id, d.user_name, d.status, d.engine, d.query_type) == (str(qid), "ada", "Success", "Streaming", "Distributed")
    assert d.request_time == "2024-05-01T10:00:00+00:00"
    assert d.start_time == "2024-05-01T10:00:00.500+00:00" and d.end_time is None
    assert d.query_plan_timing.plan_start_time == "2024-05-01T10:00:00.123456+00:00"
    assert d.query_plan_timing.plan_end_time is None
    assert d.in_progress_stages == [1, 2, 3] and d.finished_stages == []
    assert (d.total_rows_read, d.output_rows, d.total_node_time_ns) == (-1, 10, 12)
    assert not hasattr(d, "total_bytes_read")


def test_detail_failures(service):
    c = oz.SchedulerClient(plain(service), observatory(service))
    qid = uuid.uuid4()
    key = f"GET /api/v1/query/{qid}"
    from ozpeer.fake_observatory import detail

    good = detail(str(qid))
    as_array = list(good.values())
    service.script("observatory", key, [{"json": as_array}])
    assert c.get_query_details(qid).status == "Success"
    url = f"http://127.0.0.1:{service.fakes['observatory']['plain_port']}/api/v1/query/{qid}"
    bad = [
        ({"status": 404, "body": "nothing here"}, "Request failed with status: 404 Not Found"),
        ({"status": 204}, f"error decoding response body for url ({url})"),
        ({"body": json.dumps(good)[:-1] + ', "status": "Success"}'}, f"error decoding response body for url ({url})"),
        ({"json": dict(good, engine="auto")}, f"error decoding response body for url ({url})"),
        ({"json": dict(good, status="Cancelled")}, f"error decoding response body for url ({url})"),
        ({"json": {k: v for k, v in good.items() if k != "query_plan_timing"}}, f"error decoding response body for url ({url})"),
    ]
    for step, message in bad:
        service.script("observatory", key, [step])
        text, _ = raises(RuntimeError, c.get_query_details, qid)
        assert text == message
    assert raises(TypeError, c.get_query_details, str(qid))[0] == "Expected a `uuid.UUID` instance."


def test_a_failed_send_reads_as_one_line(service, client):
    qid = uuid.uuid4()
    text, _ = raises(RuntimeError, client.get_query_details, qid)
    assert text == f"error sending request for url (http://127.0.0.1:9/api/v1/query/{qid})"


def test_an_unusable_observatory_ca_is_refused_at_construction(service):
    garbage = oz.TLSOptions(ca_cert=b"garbage")
    text, _ = raises(RuntimeError, oz.SchedulerClient, plain(service),
                     observatory(service, "tls_port", tls_options=garbage))
    assert text == "Error calling REST endpoint: builder error\ninvalid CA certificate: no PEM certificate found"
    assert service.log("grpc") == [] and obs_requests(service) == []
    # Verification off: the certificate is not used, so not judged either.
    loose = oz.TLSOptions(ca_cert=b"garbage", insecure=True)
    c = oz.SchedulerClient(plain(service), observatory(service, "tls_port", tls_options=loose))
    assert c.get_query_details(uuid.uuid4()).user_name == "ada"


def test_detail_headers_and_tls_by_name(service):
    ca = open(service.ca, "rb").read()
    obs = observatory(service, "tls_port", domain_name="Observatory.Test", tls_options=oz.TLSOptions(ca_cert=ca),
                      extra_headers={"authorization": "Basic extra", "x-team": "t"})
    c = oz.SchedulerClient(plain(service), obs)
    c.get_query_details(uuid.uuid4())
    (req,) = obs_requests(service)
    port = service.fakes["observatory"]["tls_port"]
    assert req["tls"] and req["host"] == f"observatory.test:{port}"
    hdrs = {k.lower(): v for k, v in req["headers"]}
    assert hdrs["authorization"] == "Bearer " + service.token  # the bearer replaces the extra header
    assert hdrs["x-team"] == "t"

    service.reset()
    bare = oz.SchedulerClient.without_default_auth(plain(service), observatory(service, extra_headers={"x-team": "t"}))
    bare.get_query_details(uuid.uuid4())
    (req,) = obs_requests(service)
    assert "authorization" not in {k.lower() for k, _ in req["headers"]}

    # Verification off: the name is not checked either.
    service.reset()
    loose = observatory(service, "tls_port", domain_name="wrong.test", tls_options=oz.TLSOptions(insecure=True))
    assert oz.SchedulerClient(plain(service), loose).get_query_details(uuid.uuid4()).user_name == "ada"


# Bytes of 128 and above as an environment token can hold them: UTF-8 text.
@pytest.mark.parametrize("tail", ["\tx", "\u00e9", "\u20ac\U0001f600", "\tcaf\u00e9"])
def test_the_observatory_receives_any_token_an_http_header_carries(service, monkeypatch, tail):
    token = (service.token + tail).encode()
    monkeypatch.setenv("OSTREL_ZURUD_ACCESS_TOKEN", os.fsdecode(token))
    c = oz.SchedulerClient(plain(service), observatory(service))
    assert c.get_query_details(uuid.uuid4()).user_name == "ada"
    (req,) = obs_requests(service)
    (value,) = [v for k, v in req["headers"] if k.lower() == "authorization"]
    assert value.encode("latin-1") == b"Bearer " + token  # the fake reads header bytes as Latin-1
    # The scheduler's gRPC library sends only visible ASCII: its calls keep refusing such a token.
    with pytest.raises(RuntimeError, match="Access token is not a valid header value"):
        c.get_direct_query_status(uuid.uuid4())
    assert calls(service, SERVICE + "GetQueryStatus") == []


def test_the_observatory_refuses_a_token_that_would_end_the_header_line(service, monkeypatch):
    monkeypatch.setenv("OSTREL_ZURUD_ACCESS_TOKEN", service.token + "\x7f")
    c = oz.SchedulerClient(plain(service), observatory(service))
    with pytest.raises(RuntimeError, match="^Access token is not a valid header value$"):
        c.get_query_details(uuid.uuid4())
    assert obs_requests(service) == []


# --- interrupts --------------------------------------------------------------

CALLS_INTERRUPTED = textwrap.dedent(
    """
    import sys, time, uuid
    import ostrel_zurud as oz
    grpc_port, obs_port = sys.argv[1], sys.argv[2]
    c = oz.SchedulerClient.without_default_auth(oz.ClientOptions(f"http://127.0.0.1:{grpc_port}"),
                                                oz.ClientOptions(f"http://127.0.0.1:{obs_port}"))
    s = oz.serialize_query_settings(engine="auto", plan_dot=False, shuffle_opts=oz.PyShuffleOpts.new("auto", "auto", None),
        n_retries=0, n_workers=None, distributed_settings=None, optimization_flags=None, flight_ttl=None,
        flight_maintain_order=None, priority=0)
    q = uuid.uuid4()
    calls = [
        ("SubmitQuery", lambda: c.do_query(b"", s)),
        ("GetQueryStatus", lambda: c.get_direct_query_status(q)),
        ("GetQueryResult", lambda: c.get_direct_query_result(q, 600000)),
        ("GetQueryPlans", lambda: c.get_direct_query_plan(q)),
        ("CancelQuery", lambda: c.cancel_direct_query(q)),
        ("DeleteQueryResult", lambda: c.delete_direct_query_result(q)),
        ("GetComputeVersions", lambda: c.get_compute_versions()),
        ("details", lambda: c.get_query_details(q)),
    ]
    for name, call in calls:
        print("calling", name, flush=True)
        try:
            call()
            print("returned", name, flush=True)
        except KeyboardInterrupt:
            print("interrupted", name, flush=True)
    print("after", c.get_compute_versions().compute_plane_version, flush=True)
    """
)


def test_sigint_ends_every_blocking_method(service):
    methods = ["SubmitQuery", "GetQueryStatus", "GetQueryResult", "GetQueryPlans", "CancelQuery", "DeleteQueryResult",
               "GetComputeVersions"]
    for m in methods:
        service.script("grpc", SERVICE + m, [{"never": True}])
    service.script("observatory", "*", [{"delay": 30}])
    proc = subprocess.Popen(
        [sys.executable, "-c", CALLS_INTERRUPTED, str(grpc_port(service)),
         str(service.fakes["observatory"]["plain_port"])],
        env=child_env(SITE_DIR), stdout=subprocess.PIPE, text=True)
    try:
        for m in methods + ["details"]:
            assert proc.stdout.readline().split() == ["calling", m]
            # Wait for the call to reach the fake (an event, not a guess).
            fake, path = ("observatory", None) if m == "details" else ("grpc", SERVICE + m)
            wait_for(lambda: [e for e in service.log(fake) if path is None or e["path"] == path], m, timeout=20)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            assert proc.stdout.readline().split() == ["interrupted", m]
            # The check runs every 100 ms; the bound tells a call that the
            # Ctrl-C did not end (its fake never answers) on a loaded machine.
            assert time.monotonic() - sent < 10
        assert proc.stdout.readline().split() == ["after", "1.0.0"]
    finally:
        proc.kill()
        proc.wait()


# --- the connect, with the interpreter lock released ------------------------

@pytest.fixture
def silent_scheduler():
    """A scheduler that takes connections and never says a word: its address,
    and the listener, readable once a connection waits in its backlog."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}", listener


def wait_for_a_connection(listener):
    assert select.select([listener], [], [], 30)[0], "the client never connected"


# A ticker thread counts 10 ms sleeps while the main thread connects; Ctrl-C
# ends the connect.
TICKING = textwrap.dedent(
    """
    import signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import ostrel_zurud as oz
    opts, obs = oz.ClientOptions(sys.argv[1]), oz.ClientOptions("http://127.0.0.1:9")
    make = oz.SchedulerClient if sys.argv[2] == "new" else oz.SchedulerClient.without_default_auth
    ticks = 0
    def tick():
        global ticks
        while True:
            time.sleep(0.01)
            ticks += 1
    threading.Thread(target=tick, daemon=True).start()
    try:
        make(opts, obs)
    except KeyboardInterrupt:
        print("interrupted", ticks, flush=True)
    """
)


@pytest.mark.parametrize("constructor", ["new", "without_default_auth"])
def test_other_threads_run_while_a_constructor_connects(silent_scheduler, constructor):
    uri, listener = silent_scheduler
    proc = subprocess.Popen([sys.executable, "-c", TICKING, uri, constructor], env=child_env(SITE_DIR),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    try:
        wait_for_a_connection(listener)
        time.sleep(1.0)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
        ended = time.monotonic() - sent
    finally:
        proc.kill()
        proc.wait()
    assert out.split()[:1] == ["interrupted"], out
    # About a hundred ticks in the second; none while the lock was kept.
    assert int(out.split()[1]) > 20, out
    assert ended < 5, ended


# A daemon thread connects while the main thread exits with status 3 as soon
# as a line comes.
DAEMON_CONNECT = textwrap.dedent(
    """
    import sys, threading
    import ostrel_zurud as oz
    opts, obs = oz.ClientOptions(sys.argv[1]), oz.ClientOptions("http://127.0.0.1:9")
    threading.Thread(target=oz.SchedulerClient, args=(opts, obs), daemon=True).start()
    sys.stdin.readline()
    sys.exit(3)
    """
)


def test_a_daemon_thread_in_the_connect_does_not_hold_the_exit(silent_scheduler):
    uri, listener = silent_scheduler
    proc = subprocess.Popen([sys.executable, "-c", DAEMON_CONNECT, uri], env=child_env(SITE_DIR),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_a_connection(listener)
        sent = time.monotonic()
        _, err = proc.communicate("exit\n", timeout=30)
        ended = time.monotonic() - sent
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 3, err
    assert ended < 5, ended


def test_the_constructor_waits_for_a_starting_scheduler(service):
    port = service.call("POST", "/admin/grpc/late_listener", {"delay": 5})["port"]
    start = time.monotonic()
    c = oz.SchedulerClient.without_default_auth(oz.ClientOptions(f"http://127.0.0.1:{port}"), OBSERVATORY)
    took = time.monotonic() - start
    # Attempts at about 0, 1, 3 and 7 s: the fourth finds the listener (a
    # fifth would come at about 15 s).
    assert 6.5 < took < 14, took
    assert c.get_compute_versions().compute_plane_version == "1.0.0"


def test_the_domain_name_is_the_authority_of_every_call(service):
    port = service.fakes["h2"]["port"]
    ca = open(service.ca, "rb").read()
    opts = oz.ClientOptions(f"https://127.0.0.1:{port}", domain_name="scheduler.test", tls_options=oz.TLSOptions(ca_cert=ca))
    c = oz.SchedulerClient(opts, OBSERVATORY)
    service.script("h2", SERVICE + "GetQueryResult", [{"mode": "trailers_only", "status": 5}])
    with pytest.raises(RuntimeError):
        c.get_direct_query_result(uuid.uuid4(), 60000)
    (e,) = [e for e in service.log("h2") if e.get("path") == SERVICE + "GetQueryResult"]
    hdrs = dict(e["headers"])
    assert hdrs[":authority"] == f"scheduler.test:{port}"
    assert hdrs["user-agent"].startswith("ostrel-zurud/")
    # The library writes the call's deadline in its own units.
    assert hdrs["grpc-timeout"][-1] in "HMSmun"


def test_a_long_wait_survives_the_keepalive_pings(service, client):
    # A ping goes out after 20 s without data; the scheduler must take it
    # rather than end the connection.
    service.script("grpc", SERVICE + "GetQueryResult", [{"delay": 23}])
    assert isinstance(client.get_direct_query_result(uuid.uuid4(), 60000), oz.QueryInfoPy)
    assert client.get_compute_versions().compute_plane_version == "1.0.0"
