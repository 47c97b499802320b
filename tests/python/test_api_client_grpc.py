"""ApiClient's gRPC half against the local service: submit_query and
get_query_result over the control plane's gRPC service, their requests,
settings and metadata on the wire, their answers and refusals, a call
without a credential and an interrupted call. The front door serves them on
the API address, so they run in this process. Its REST half is
test_api_client_rest.py.
"""

import base64
import datetime
import hashlib
import subprocess
import sys
import textwrap
import types
import uuid

import numpy
import pytest

import ostrel_zurud as oz
from support import CID, QID, SubUUID, calls, child_env, noted, notes_of, run_signed_in, settings

# Every test here runs with this process signed in to the service.
pytestmark = pytest.mark.usefixtures("signed_in")

CONTROL = "/ostrel_zurud.control_plane.client.v1.ClientService/"
SUBMIT = CONTROL + "SubmitQuery"
RESULT = CONTROL + "GetQueryResult"
LIMIT = 10 * 1024 * 1024
# Engine auto, plan as text, run to the end, nothing optional.
EXAMPLE_SETTINGS = "0801120028036003"
EXAMPLE_DECODED = {"engine": "ENGINE_AUTO", "single": {}, "planFormat": 3, "executeUntil": "EXECUTE_UNTIL_EXECUTE"}
CID_FIELD = "0a260a24" + str(CID).encode().hex()


def b64(data):
    return base64.b64encode(data).decode()


def test_submit_query_sends_the_example_request(api, service):
    service.script("grpc", SUBMIT, [{"json": [{"queryId": {"queryId": str(QID)}}], "sticky": True}])
    example = bytes.fromhex(CID_FIELD + "1208" + EXAMPLE_SETTINGS) + b"\x1a\x03abc" + b"\x22\x00"
    assert len(example) == 57
    # Every plan form and both spellings of "no labels" give the same bytes.
    for plan, labels in [(b"abc", None), (bytearray(b"abc"), []), ([97, 98, 99], None), ((97, 98, 99), ())]:
        got = api.submit_query(CID, plan, settings(), labels, None)
        assert type(got) is uuid.UUID and got == QID
    entries = calls(service, SUBMIT)
    assert [e["request_hex"] for e in entries] == [example.hex()] * 4
    first = entries[0]
    # Google's protobuf reads the request, and the settings inside it, as written.
    assert first["request"] == {"computeId": {"computeId": str(CID)}, "settings": b64(bytes.fromhex(EXAMPLE_SETTINGS)),
                                "plan": b64(b"abc"), "metadata": {}}
    assert first["settings"] == EXAMPLE_DECODED
    assert (first["plan_len"], first["plan_hex"]) == (3, b"abc".hex())
    metadata = dict(first["metadata"])
    assert metadata["authorization"] == api.get_auth_header() == "Bearer " + service.token
    assert metadata["x-ostrel-version"] == oz.ostrel_version()
    assert "x-client-version" in metadata and "x-ostrel-user" not in metadata
    assert first["time_remaining"] is None or first["time_remaining"] > 10 ** 6  # no deadline of its own


DIST = types.SimpleNamespace(sort_partitioned=True, pre_aggregation=False, expression_lowering=False,
                             equi_join_broadcast_limit=0, partitions_per_worker=0, single_worker_ops="forbid",
                             planner="miso")

SETTINGS_CASES = [
    ("streaming", dict(engine="streaming"), "0802120028036003", {"engine": "ENGINE_STREAMING"}),
    ("in-memory", dict(engine="in-memory"), "0803120028036003", {"engine": "ENGINE_IN_MEMORY"}),
    ("gpu", dict(engine="gpu"), "0804120028036003", {"engine": "ENGINE_GPU"}),
    ("dot", dict(plan_dot=True), "0801120028026003", {"planFormat": 2}),
    ("numpy-dot", dict(plan_dot=numpy.True_), "0801120028026003", {"planFormat": 2}),
    ("flags-0", dict(optimization_flags=0), "08011200280338006003", {"optimizationFlags": 0}),
    ("priority", dict(priority=-1), "080112002803" + "58ffffffffffffffffff01" + "6003", {"priority": -1}),
    ("zero-ttl", dict(flight_ttl=datetime.timedelta(0)), "080112002803" + "52020a00" + "6003", {"flight": {"ttl": {}}}),
    # Field 4 in place of the empty field 2: shuffle options, sort_partitioned, partitions_per_worker 0,
    # single_worker_ops forbid, expression_lowering false, planner miso.
    ("distributed", dict(distributed_settings=DIST),
     "0801" + "2210" + "0a0408011001" + "1801" + "2800" + "4003" + "4800" + "5003" + "28036003",
     {"single": None, "distributed": {
         "shuffle": {"format": "SHUFFLE_FORMAT_AUTO", "compression": "SHUFFLE_COMPRESSION_AUTO"},
         "sortPartitioned": True, "partitionsPerWorker": 0, "singleWorkerOps": "SINGLE_WORKER_OPS_FORBID",
         "expressionLowering": False, "planner": "PLANNER_MISO"}}),
]


@pytest.mark.parametrize("over, settings_hex, decoded", [c[1:] for c in SETTINGS_CASES],
                         ids=[c[0] for c in SETTINGS_CASES])
def test_submit_query_settings_on_the_wire(api, service, over, settings_hex, decoded):
    api.submit_query(CID, b"", settings(**over), None, None)
    (sent,) = calls(service, SUBMIT)
    raw = bytes.fromhex(settings_hex)
    # An empty plan leaves field 3 out.
    assert sent["request_hex"] == CID_FIELD + "12" + bytes([len(raw)]).hex() + settings_hex + "2200"
    assert sent["request"]["settings"] == b64(raw) and "plan" not in sent["request"]
    expected = {k: v for k, v in {**EXAMPLE_DECODED, **decoded}.items() if v is not None}
    assert sent["settings"] == expected


def test_submit_query_metadata(api, service):
    parent = uuid.UUID("A0B1C2D3-E4F5-4617-8899-AABBCCDDEEFF")
    api.submit_query(CID, b"p", settings(), ["a", ""], oz.PyLineageContext("ns", "", parent, "", None))
    api.submit_query(CID, b"p", settings(), ("x",), oz.PyLineageContext("", "job"))
    first, second = (e["request"]["metadata"] for e in calls(service, SUBMIT))
    assert first == {"labels": [{"value": "a"}, {}],
                     "lineageContext": {"jobNamespace": "ns", "parentRunId": str(parent), "parentJobNamespace": ""}}
    assert second == {"labels": [{"value": "x"}], "lineageContext": {"jobName": "job"}}


def test_submit_query_size_limit(api, service):
    # 52 bytes of id, settings and metadata, 5 of the plan's key and length.
    plan = b"x" * (LIMIT - 57)
    assert isinstance(api.submit_query(CID, plan, settings(), None, None), uuid.UUID)
    with pytest.raises(ValueError) as info:
        api.submit_query(CID, plan + b"x", settings(), [], None)
    assert str(info.value) == "Query plan exceeds limit of 10 MiB"
    assert notes_of(info.value) == []
    (sent,) = calls(service, SUBMIT)
    assert (sent["request_len"], sent["request_hex"], sent["plan_len"], sent["plan_hex"]) == (LIMIT, None, LIMIT - 57,
                                                                                             None)
    assert sent["plan_sha256"] == hashlib.sha256(plan).hexdigest()
    expected = bytes.fromhex(CID_FIELD + "1208" + EXAMPLE_SETTINGS) + b"\x1a\xc7\xff\xff\x04" + plan + b"\x22\x00"
    assert sent["request_sha256"] == hashlib.sha256(expected).hexdigest()
    assert service.log("auth") == []


SUBMIT_REFUSALS = [
    ((str(CID), b"", settings(), None, None), TypeError, "Expected a `uuid.UUID` instance.", "compute_id"),
    ((CID, "abc", settings(), None, None), TypeError, "Can't extract `str` to `Vec`", "plan"),
    ((CID, [256], settings(), None, None), OverflowError, "number too large to fit in target type", "plan"),
    ((CID, [-1], settings(), None, None), OverflowError, "number too small to fit in target type", "plan"),
    ((CID, 7, settings(), None, None), TypeError, "'int' object is not an instance of 'Sequence'", "plan"),
    ((CID, b"", object(), None, None), TypeError, "'object' object is not an instance of 'PyQuerySettings'",
     "settings"),
    ((CID, b"", settings(), "a", None), TypeError, "Can't extract `str` to `Vec`", "labels"),
    ((CID, b"", settings(), [1], None), TypeError, "'int' object is not an instance of 'str'", "labels"),
    ((CID, b"", settings(), None, {}), TypeError, "'dict' object is not an instance of 'PyLineageContext'",
     "lineage_context"),
]


@pytest.mark.parametrize("args, exc, text, note", SUBMIT_REFUSALS, ids=[c[3] for c in SUBMIT_REFUSALS])
def test_submit_query_refusals_send_nothing(api, service, args, exc, text, note):
    with pytest.raises(exc) as info:
        api.submit_query(*args)
    assert str(info.value) == text
    assert notes_of(info.value) == noted(note)
    assert service.log("grpc") == []


def test_submit_query_answers(api, service):
    service.script("grpc", SUBMIT, [
        {"status": 3, "message": "bad", "details_b64": b64(b"code: bad plan")},
        {"status": 14, "message": "down"},
        {"json": [{}]},
        {"json": [{"queryId": {"queryId": "not-a-uuid"}}]},
    ])
    with pytest.raises(oz.EncodedOstrelError):
        api.submit_query(CID, b"p", settings(), None, None)
    with pytest.raises(RuntimeError):
        api.submit_query(CID, b"p", settings(), None, None)
    with pytest.raises(ValueError, match="^SubmitQueryResponse is missing query_id$"):
        api.submit_query(CID, b"p", settings(), None, None)
    with pytest.raises(ValueError):
        api.submit_query(CID, b"p", settings(), None, None)
    assert len(calls(service, SUBMIT)) == 4


def test_query_result_and_statuses(api, service):
    qid = uuid.UUID("9A8B7C6D-5E4F-4A3B-9C2D-1E0F9A8B7C6D")
    service.script("grpc", RESULT, [
        {"json": [{"result": {"total_stages": 3, "finished_stages": 2, "output": {"file_type": 2, "n_rows_result": 7}}}]},
        {"json": [{}]},
        {"status": 3, "message": "bad", "details_b64": b64(b"code: bad plan")},
        {"status": 5, "message": "gone"},
    ])
    info = api.get_query_result(SubUUID(str(qid)))
    assert type(info).__name__ == "QueryInfoPy"
    assert [info.total_stages, info.finished_stages, info.file_type_sink, info.n_rows_result, info.status] == \
        [3, 2, "ipc", 7, None]
    with pytest.raises(ValueError, match="^GetQueryResultResponse is missing result$"):
        api.get_query_result(qid)
    with pytest.raises(oz.EncodedOstrelError):
        api.get_query_result(qid)
    with pytest.raises(RuntimeError):
        api.get_query_result(qid)
    first = calls(service, RESULT)[0]
    assert first["request"] == {"queryId": {"queryId": str(qid).lower()}}
    assert dict(first["metadata"])["authorization"] == "Bearer " + service.token
    with pytest.raises(TypeError, match="Expected a `uuid.UUID` instance.") as info:
        api.get_query_result(str(qid))
    assert notes_of(info.value) == noted("query_id")
    assert len(calls(service, RESULT)) == 4


@pytest.mark.parametrize("code, name", [(0, "unknown"), (1, "parquet"), (2, "ipc"), (3, "csv"), (4, "ndjson"),
                                        (5, "json"), (6, "unknown"), (-1, "unknown"), (None, "none")])
def test_query_result_file_types(api, service, code, name):
    result = {"total_stages": 1} if code is None else {"output": {"file_type": code, "n_rows_result": 1}}
    service.script("grpc", RESULT, [{"json": [{"result": result}]}])
    info = api.get_query_result(QID)
    assert [info.file_type_sink, info.status, info.stages_stats, info.head, info.ir_plan_explain] == \
        [name, None, None, None, None]


def test_query_calls_without_a_credential_send_nothing(service, tmp_path):
    code = textwrap.dedent("""
        import uuid, ostrel_zurud as oz
        try:
            oz.ApiClient().get_query_result(uuid.uuid4())
        except oz.AuthLoadError:
            print("AuthLoadError")
    """)
    env = child_env(extra={**service.api_env(), "OSTREL_ZURUD_CONFIG_DIR": str(tmp_path)},
                    drop=("OSTREL_ZURUD_ACCESS_TOKEN",))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                       cwd=str(tmp_path))
    assert r.stdout.strip() == "AuthLoadError", r.stderr
    assert service.log("grpc") == [] and service.log("front") == []


def test_interrupt_abandons_a_held_grpc_call(service):
    # The fake holds the call until the client gives it up, and notes when it does.
    service.script("grpc", SUBMIT, [{"never": True}])
    out = run_signed_in(service, f"""
        import _thread, json, threading, time, urllib.request, uuid, ostrel_zurud as oz
        def grpc_paths():
            with urllib.request.urlopen("{service.admin}/admin/log?fake=grpc") as r:
                return [e["path"] for e in json.load(r)["entries"]]
        def interrupt_once_held():
            while "{SUBMIT}" not in grpc_paths():
                time.sleep(0.02)
            _thread.interrupt_main()
        api = oz.ApiClient()
        api.get_user()
        settings = oz.serialize_query_settings(engine="auto", plan_dot=False,
            shuffle_opts=oz.PyShuffleOpts.new("auto", "auto", None), n_retries=0, n_workers=None,
            distributed_settings=None, optimization_flags=None, flight_ttl=None, flight_maintain_order=None,
            priority=0)
        threading.Thread(target=interrupt_once_held, daemon=True).start()
        start = time.monotonic()
        try:
            api.submit_query(uuid.UUID("{CID}"), b"abc", settings, None, None)
            print("answered")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 10)
        # The abandoned call is cancelled while this process still runs.
        deadline = time.monotonic() + 20
        while "cancelled {SUBMIT}" not in grpc_paths() and time.monotonic() < deadline:
            time.sleep(0.02)
        print("cancelled", "cancelled {SUBMIT}" in grpc_paths())
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupted True", "cancelled True"], out.stderr
    # A fresh process: REST went to the REST fake, gRPC to the gRPC fake, by what each client offered.
    assert [(e["alpn"], e["to"]) for e in service.log("front")] == [("http/1.1", "rest"), ("h2", "grpc")]
