"""The value classes: the common frame, the enum classes and every record class.

Records come from the component readers through the test-only probe
`_oz_models_probe` (JSON texts here, protobuf bytes made by Google's protobuf
in a child interpreter), wrapped in the module's own classes.
"""

import datetime
import gc
import json
import os
import subprocess
import sys
import uuid
import warnings
import weakref

import pytest

import ostrel_zurud as oz
import _oz_models_probe as probe
from support import PEER_DIR, noted, notes_of, run_python
from ozpeer import fake_control_plane as cp
from ozpeer import fake_rest

UTC = datetime.timezone.utc
T0 = datetime.datetime(2024, 5, 1, 10, 0, tzinfo=UTC)


def record(kind, obj):
    return probe.record(kind, json.dumps(obj))


# --- fixtures: one record per class -----------------------------------------

COMPUTE = dict(
    cp.compute(),
    name="nightly",
    cpu_architectures=["Arm64", "X86_64"],
    req_ram_gb=4294967295,
    req_cpu_cores=8,
    req_storage=-5,
    big_instance_type="m5.4xlarge",
    req_big_instance_multiplier=3,
    req_big_instance_storage=-1,
    ram_mib=-(2**63),
    vcpus=-2147483648,
    termination={"termination_reason": "Failed", "termination_time": "2024-05-01T11:00:00.1234567Z"},
    ostrel_version="1.4.0rc2",
    compute_plane_version="2.1.0-beta.3+7f3a",
    status="Failed",
    log_level="Debug",
    tunnel_addr="10.1.1.1:7000",
    storage_gb=50,
    cluster_id="c-1",
)
MANIFEST = dict(
    cp.manifest(),
    cpu_architectures=[],
    req_ram_gb=16,
    req_cpu_cores=4,
    req_storage=-7,
    big_instance_type="m5.8xlarge",
    req_big_instance_multiplier=2,
    req_big_instance_storage=20,
    ostrel_version="0.9.2b3",
    env_vars={"A": "1", "B": "2"},
    live_cluster_id=cp.COMPUTE_ID,
    mode="Proxy",
    log_level="Trace",
)
SPECS_DEFAULTS = {
    "instance_specs": {"specs": {"cpus": 4, "ram_gb": 16, "cpu_architectures": ["Arm64"], "multiplier": None}},
    "storage": None,
    "cluster_size": -3,
}
PUBLIC_INFO = {
    "cluster_id": cp.COMPUTE_ID,
    "public_address": "203.0.113.7",
    "public_server_key": "a2V5",
    "scheduler": {"address": "https://203.0.113.7:5051", "tls_server_name": "scheduler.cluster"},
    "observatory": {"address": "https://203.0.113.7:3001", "tls_server_name": None},
}
QUERY = dict(
    cp.query(),
    output_location="s3://out/",
    query_type="Distributed",
    engine="Streaming",
    execute_until="Execute",
    status_code="Queued",
    started_at="2024-05-01T10:00:01Z",
    final_known_state="Success",
    final_status_time="2024-05-01T10:00:02Z",
    last_known_state="InProgress",
    last_known_status_time="2024-05-01T10:00:03Z",
    last_progress_time=None,
    result={"total_stages": 3, "finished_stages": -1, "failed_stages": 0, "n_rows_result": 2**40,
            "file_type_sink": "NDJSON", "errors": ["e1", "e2"]},
)
UUIDS = {cp.COMPUTE_ID, cp.USER_ID, cp.WS_ID, cp.ORG_ID, cp.QUERY_ID, cp.TOKEN_ID, cp.SA_USER}


def check(obj, expected):
    """Each attribute in the class's order reads the expected value with its exact type."""
    assert [a for a in type(obj).__dict__ if a in expected] == list(expected)
    for name, want in expected.items():
        got = getattr(obj, name)
        if isinstance(want, str) and want in UUIDS:
            assert type(got) is uuid.UUID and got == uuid.UUID(want), name
        elif isinstance(want, datetime.datetime):
            assert type(got) is datetime.datetime and got == want and got.tzinfo is UTC, name
        elif want is None or isinstance(want, bool) or type(want).__name__ in ENUMS:
            assert got is want, name
        elif isinstance(want, list) and want and type(want[0]).__name__ in ENUMS:
            assert type(got) is list and len(got) == len(want) and all(g is w for g, w in zip(got, want)), name
        else:
            assert type(got) is type(want) and got == want, name


RECORD_CASES = [
    ("compute", COMPUTE, oz.ComputeModel, {
        "id": cp.COMPUTE_ID, "user_id": cp.USER_ID, "workspace_id": cp.WS_ID, "name": "nightly",
        "instance_type": "m5.xlarge", "cpu_architectures": [oz.DBCPUArchitectureModel.Arm64, oz.DBCPUArchitectureModel.X86_64],
        "req_ram_gb": 4294967295, "req_cpu_cores": 8, "req_storage": -5, "big_instance_type": "m5.4xlarge",
        "req_big_instance_multiplier": 3, "req_big_instance_storage": -1, "ram_mib": -(2**63), "vcpus": -2147483648,
        "cluster_size": 2, "gc_inactive_hours": 24, "request_time": T0,
        "mode": oz.DBClusterModeModel.Direct, "deployment_type": oz.ClusterDeploymentModel.Aws,
        "ostrel_version": "1.4.0rc2", "compute_plane_version": "2.1.0-beta.3+7f3a",
        "status": oz.ComputeStatusModel.Failed, "log_level": oz.LogLevelModel.Debug, "tunnel_addr": "10.1.1.1:7000"}),
    ("termination", {"termination_reason": "StoppedInactive", "termination_time": "2024-05-01T10:00:00Z"},
     oz.TerminationModel, {"termination_reason": oz.TerminationReasonModel.StoppedInactive,
                           "termination_time": T0, "termination_message": None}),
    ("public_info", PUBLIC_INFO, oz.ComputeClusterPublicInfoModel,
     {"cluster_id": cp.COMPUTE_ID, "public_address": "203.0.113.7", "public_server_key": "a2V5"}),
    ("endpoint", {"address": "https://h:1"}, oz.ComputeClusterEndpointModel,
     {"address": "https://h:1", "tls_server_name": None}),
    ("node", cp.node(n=4), oz.ComputeClusterNodeInfoModel, {
        "cluster_id": cp.COMPUTE_ID, "private_address": "10.0.0.4", "cpus": 4, "memory_mb": 16384, "storage_mb": None}),
    ("manifest", MANIFEST, oz.ManifestModel, {
        "id": cp.COMPUTE_ID, "workspace_id": cp.WS_ID, "name": "nightly", "instance_type": "m5.xlarge",
        "req_ram_gb": 16, "req_cpu_cores": 4, "cpu_architectures": [], "req_storage": -7,
        "big_instance_type": "m5.8xlarge", "req_big_instance_multiplier": 2, "req_big_instance_storage": 20,
        "cluster_size": 2, "mode": oz.DBClusterModeModel.Proxy, "idle_timeout_mins": 30, "ostrel_version": "0.9.2b3",
        "python_version": "3.11.4", "log_level": oz.LogLevelModel.Trace, "requirements_txt": None,
        "env_vars": {"A": "1", "B": "2"}, "live_cluster_id": cp.COMPUTE_ID}),
    ("cluster_defaults", SPECS_DEFAULTS, oz.WorkspaceClusterDefaultsModel, {"storage": None, "cluster_size": -3}),
    ("workspace", dict(cp.workspace(), idle_timeout_mins=-2147483648, deployment="OnPrem"), oz.WorkspaceModel, {
        "id": cp.WS_ID, "organization_id": cp.ORG_ID, "name": "default", "description": "",
        "deployment": oz.WorkspaceDeploymentModel.OnPrem, "creator_id": cp.USER_ID,
        "status": oz.WorkspaceStateModel.Active, "idle_timeout_mins": -2147483648,
        "created_at": datetime.datetime(2024, 3, 1, 10, 5, tzinfo=UTC),
        "updated_at": datetime.datetime(2024, 3, 1, 10, 5, tzinfo=UTC), "deleted_at": None}),
    ("workspace_with_url", dict(cp.workspace(), url="https://f", barebones_url="https://b"), oz.WorkspaceWithUrlModel,
     {"full_url": "https://f", "barebones_url": "https://b"}),
    ("setup_url", {"setup_url": "a", "barebones_setup_url": "b", "template_url": "c", "barebones_template_url": "d"},
     oz.WorkspaceSetupUrlModel, {"full_setup_url": "a", "barebones_setup_url": "b", "full_template_url": "c",
                                 "barebones_template_url": "d"}),
    ("delete_workspace", {"stack_name": "s", "url": "u"}, oz.DeleteWorkspaceModel, {"stack_name": "s", "url": "u"}),
    ("aws_connection", dict(cp.connection(), console_url=None, status="Deleted"), oz.WorkspaceAwsConnectionModel,
     {"status": oz.AwsConnectionStatusModel.Deleted, "console_url": None}),
    ("aws_stack", {"workspace_id": cp.WS_ID, "console_url": "https://c"}, oz.WorkspaceAwsStackModel,
     {"workspace_id": cp.WS_ID, "console_url": "https://c"}),
    ("organization", dict(cp.organization(), deleted_at="2024-05-01T10:00:00Z"), oz.OrganizationModel, {
        "id": cp.ORG_ID, "name": "analytics", "description": "", "avatar_url": None, "creator_id": cp.USER_ID,
        "subscription_state": oz.OrganizationSubscriptionStateModel.Trial, "trial_started_at": T0,
        "trial_expires_at": None, "tier": oz.OrganizationTierModel.PayAsYouGo, "created_at": T0, "updated_at": T0,
        "deleted_at": T0}),
    ("user", dict(fake_rest.USER, first_name=None, last_name=None), oz.UserModel, {
        "id": cp.USER_ID, "email": "ada@example.test", "first_name": None, "last_name": None, "avatar_url": None,
        "default_workspace_id": cp.WS_ID, "newsletter_updates": False, "personal_emails": True}),
    ("api_token", {"id": cp.TOKEN_ID, "username": cp.SA_USER, "api_secret": "s3cret", "workspace_id": cp.WS_ID,
                   "description": None, "created_at": "2024-05-01T10:00:00Z"}, oz.WorkspaceApiToken, {
        "id": cp.TOKEN_ID, "username": cp.SA_USER, "api_secret": "s3cret", "workspace_id": cp.WS_ID,
        "description": None, "created_at": T0}),
    ("api_token_with_name", {"id": cp.TOKEN_ID, "workspace_id": cp.WS_ID, "description": "d",
                             "created_at": "2024-05-01T10:00:00Z", "name": "ci"}, oz.WorkspaceApiTokenWithNameModel,
     {"id": cp.TOKEN_ID, "workspace_id": cp.WS_ID, "description": "d", "created_at": T0, "name": "ci"}),
    ("query", QUERY, oz.QueryWithStateTimingAndResultModel, {}),
]


@pytest.mark.parametrize("kind,obj,cls,expected", RECORD_CASES, ids=[c[0] for c in RECORD_CASES])
def test_every_record_class_reads_its_fields(kind, obj, cls, expected):
    got = record(kind, obj)
    assert type(got) is cls
    check(got, expected)


def test_query_records():
    q = record("query", QUERY)
    check(q.query, {
        "id": cp.QUERY_ID, "workspace_id": cp.WS_ID, "cluster_id": cp.COMPUTE_ID, "user_id": cp.USER_ID,
        "request_time": T0, "output_location": "s3://out/", "query_type": oz.QueryTypeModel.Distributed,
        "engine": oz.QueryEngineModel.Streaming, "execute_until": oz.QueryExecuteUntilModel.Execute,
        "status_code": oz.QueryStatusCodeModel.Queued, "status_updated_at": T0,
        "started_at": datetime.datetime(2024, 5, 1, 10, 0, 1, tzinfo=UTC), "ended_at": None,
        "created_at": T0, "updated_at": T0, "deleted_at": None})
    check(q.state_timing, {
        "final_known_state": oz.QueryStatusCodeModel.Success,
        "final_status_time": datetime.datetime(2024, 5, 1, 10, 0, 2, tzinfo=UTC),
        "last_known_state": oz.QueryStatusCodeModel.InProgress,
        "last_known_status_time": datetime.datetime(2024, 5, 1, 10, 0, 3, tzinfo=UTC),
        "last_progress_time": None, "latest_status": oz.QueryStatusCodeModel.Success, "latest_status_time": T0})
    check(q.result, {"total_stages": 3, "finished_stages": -1, "failed_stages": 0, "n_rows_result": 2**40,
                     "file_type_sink": oz.FileTypeModel.NDJSON, "errors": ["e1", "e2"]})
    bare = record("query", dict(cp.query(), status_code="Queued"))
    assert bare.result is None
    assert (bare.query.query_type, bare.query.engine, bare.query.execute_until) == (None, None, None)
    assert (bare.state_timing.final_known_state, bare.state_timing.final_status_time) == (None, None)
    no_errors = record("query", dict(cp.query(), result=dict(QUERY["result"], errors=[], n_rows_result=None)))
    assert no_errors.result.errors == [] and no_errors.result.errors is not no_errors.result.errors
    assert no_errors.result.n_rows_result is None


def test_nested_reads_are_new_equal_and_independent():
    compute = record("compute", COMPUTE)
    a, b = compute.termination, compute.termination
    assert a is not b and type(a) is oz.TerminationModel
    assert (a.termination_reason, a.termination_time, a.termination_message) == (
        b.termination_reason, b.termination_time, b.termination_message)
    assert a.termination_reason is oz.TerminationReasonModel.Failed
    archs = compute.cpu_architectures
    archs.append("junk")
    assert compute.cpu_architectures == [oz.DBCPUArchitectureModel.Arm64, oz.DBCPUArchitectureModel.X86_64]
    assert compute.cpu_architectures[0] is oz.DBCPUArchitectureModel.Arm64
    info = record("public_info", PUBLIC_INFO)
    assert info.scheduler is not info.scheduler
    assert (info.scheduler.address, info.scheduler.tls_server_name) == ("https://203.0.113.7:5051", "scheduler.cluster")
    assert info.observatory.tls_server_name is None
    manifest = record("manifest", MANIFEST)
    env = manifest.env_vars
    env["C"] = "3"
    assert manifest.env_vars == {"A": "1", "B": "2"}
    assert record("manifest", dict(MANIFEST, env_vars={})).env_vars == {}
    assert record("manifest", dict(MANIFEST, cpu_architectures=None)).cpu_architectures is None
    with_url = record("workspace_with_url", dict(cp.workspace(), url="f", barebones_url="b"))
    w1, w2 = with_url.workspace, with_url.workspace
    assert w1 is not w2 and type(w1) is oz.WorkspaceModel and w1.id == w2.id and w1.name == w2.name
    q = record("query", QUERY)
    assert q.query is not q.query and q.state_timing is not q.state_timing and q.result is not q.result
    assert q.query.id == q.query.id
    # the nested object outlives its holder
    termination = record("compute", COMPUTE).termination
    gc.collect()
    assert termination.termination_reason is oz.TerminationReasonModel.Failed


def test_texts_and_enums_on_every_read():
    compute = record("compute", COMPUTE)
    assert compute.name == compute.name
    assert compute.status is compute.status is oz.ComputeStatusModel.Failed
    assert int(compute.status) == 7
    no_versions = dict(COMPUTE, compute_plane_version=None, ostrel_version="1.4.0", termination=None)
    bare = record("compute", no_versions)
    assert (bare.compute_plane_version, bare.ostrel_version, bare.termination) == (None, "1.4.0", None)
    assert record("compute", dict(COMPUTE, compute_plane_version="2.1.0-beta.3")).compute_plane_version == "2.1.0-beta.3"


def test_the_aws_connection_shows_only_status_and_console():
    conn = record("aws_connection", cp.connection())
    for hidden in ("region", "stack_name", "workspace_id", "account_id"):
        with pytest.raises(AttributeError):
            getattr(conn, hidden)
    assert conn.status is oz.AwsConnectionStatusModel.Completed


# --- date-times and UUIDs ---------------------------------------------------------


@pytest.mark.parametrize("text,micro", [(".1234567Z", 123456), (".999999999Z", 999999), ("Z", 0), (".000001Z", 1)])
def test_sub_microsecond_digits_are_cut(text, micro):
    t = record("termination", {"termination_reason": "Failed", "termination_time": "2024-05-01T10:00:00" + text})
    assert t.termination_time == T0.replace(microsecond=micro)


def test_a_leap_second_reads_as_second_59_with_a_warning():
    obj = {"termination_reason": "Failed", "termination_time": "2016-12-31T23:59:60.5Z"}
    with pytest.warns(UserWarning, match="ignored leap-second, `datetime` does not support leap-seconds"):
        t = record("termination", obj).termination_time
    assert t == datetime.datetime(2016, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        term = record("termination", obj)
        with pytest.raises(UserWarning):
            term.termination_time


@pytest.mark.parametrize("seconds,nanos,want", [
    (0, 0, datetime.datetime(1970, 1, 1, tzinfo=UTC)),
    (-1, 999_999_999, datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    (253402300799, 0, datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC)),
    (-62135596800, 0, datetime.datetime(1, 1, 1, tzinfo=UTC)),
])
def test_instants_at_the_edges_of_pythons_years(seconds, nanos, want):
    assert probe.datetime(seconds, nanos) == want


@pytest.mark.parametrize("seconds", [253402300800, -62135596801])
def test_instants_outside_pythons_years_raise_its_value_error(seconds):
    with pytest.raises(ValueError, match="out of range"):
        probe.datetime(seconds, 0)


def test_uuids_are_uuid_instances():
    ws = record("workspace", dict(cp.workspace(), id="ffffffff-ffff-ffff-ffff-ffffffffffff",
                                  organization_id="00000000-0000-0000-0000-000000000000"))
    assert ws.id == uuid.UUID(int=2**128 - 1) and ws.organization_id == uuid.UUID(int=0)
    assert type(ws.id) is uuid.UUID and ws.id is not ws.id


# --- the frame, for every class ---------------------------------------------------

ATTRIBUTES = {
    "StatusModel": "status_time code",
    "ComputeContextSpecs": "cpus memory cpu_architectures instance_type big_instance_type big_instance_multiplier "
                           "storage big_instance_storage cluster_size",
    "QueryInfoPy": "total_stages finished_stages failed_stages n_rows_result errors sink_dst file_type_sink "
                   "ir_plan_explain ir_plan_dot phys_plan_explain phys_plan_dot stages_stats status head",
    "StageStatsPy": "num_workers_used",
    "QueryDetailPy": "id user_name status request_time start_time end_time query_plan_timing total_num_stages "
                     "failed_stage in_progress_stages finished_stages total_bytes_shuffled total_node_time_ns "
                     "percentage_time_shuffling total_num_files original_num_files total_rows_read errors engine "
                     "query_type output_location output_files output_rows",
    "QueryPlanTimingPy": "plan_start_time parse_start_time optimize_start_time distribute_start_time "
                         "distribute_end_time plan_end_time",
    "QueryPlansPy": "format ir_plan phys_plan",
    "ComputeVersionsPy": "compute_plane_version ostrel_python_version ostrel_rust_revision",
    "DefaultComputeSpecs": "instance_type cpus ram_gb storage cluster_size",
    "ComputeModel": "id user_id workspace_id name instance_type cpu_architectures req_ram_gb req_cpu_cores "
                    "req_storage big_instance_type req_big_instance_multiplier req_big_instance_storage ram_mib vcpus "
                    "cluster_size termination gc_inactive_hours request_time mode deployment_type ostrel_version "
                    "compute_plane_version status log_level tunnel_addr",
    "TerminationModel": "termination_reason termination_time termination_message",
    "ComputeClusterPublicInfoModel": "cluster_id public_address public_server_key scheduler observatory",
    "ComputeClusterEndpointModel": "address tls_server_name",
    "ComputeClusterNodeInfoModel": "cluster_id private_address cpus memory_mb storage_mb",
    "ManifestModel": "id workspace_id name instance_type req_ram_gb req_cpu_cores cpu_architectures req_storage "
                     "big_instance_type req_big_instance_multiplier req_big_instance_storage cluster_size mode "
                     "idle_timeout_mins ostrel_version python_version log_level requirements_txt env_vars "
                     "live_cluster_id",
    "WorkspaceClusterDefaultsModel": "instance_specs storage cluster_size",
    "WorkspaceModel": "id organization_id name description deployment creator_id status idle_timeout_mins "
                      "created_at updated_at deleted_at",
    "WorkspaceWithUrlModel": "workspace full_url barebones_url",
    "WorkspaceSetupUrlModel": "full_setup_url barebones_setup_url full_template_url barebones_template_url",
    "DeleteWorkspaceModel": "stack_name url",
    "WorkspaceAwsConnectionModel": "status console_url",
    "WorkspaceAwsStackModel": "workspace_id console_url",
    "OrganizationModel": "id name description avatar_url creator_id subscription_state trial_started_at "
                         "trial_expires_at tier created_at updated_at deleted_at",
    "UserModel": "id email first_name last_name avatar_url default_workspace_id newsletter_updates personal_emails",
    "WorkspaceApiToken": "id username api_secret workspace_id description created_at",
    "WorkspaceApiTokenWithNameModel": "id workspace_id description created_at name",
    "QueryModel": "id workspace_id cluster_id user_id request_time output_location query_type engine execute_until "
                  "status_code status_updated_at started_at ended_at created_at updated_at deleted_at",
    "QueryStateTimingModel": "final_known_state final_status_time last_known_state last_known_status_time "
                             "last_progress_time latest_status latest_status_time",
    "ResultModel": "total_stages finished_stages failed_stages n_rows_result file_type_sink errors",
    "QueryWithStateTimingAndResultModel": "query state_timing result",
}
ENUMS = {
    "AwsConnectionStatusModel": [("Pending", 0), ("Completed", 1), ("Failed", 2), ("Deleted", 3)],
    "LogLevelModel": [("Trace", 0), ("Debug", 1), ("Info", 2)],
    "ComputeStatusModel": [("Starting", 0), ("Idle", 1), ("Running", 2), ("Stopping", 3), ("Stopped", 4), ("Failed", 7)],
    "ClusterDeploymentModel": [("Aws", 0), ("OnPrem", 1), ("Serverless", 2), ("Kubernetes", 3), ("Ray", 4),
                               ("BareMetal", 5)],
    "DBClusterModeModel": [("Proxy", 0), ("Direct", 1)],
    "TerminationReasonModel": [("StoppedByUser", 0), ("StoppedInactive", 1), ("Failed", 2)],
    "DBCPUArchitectureModel": [("X86_64", 0), ("Arm64", 1)],
    "QueryTypeModel": [("Single", 0), ("Distributed", 1)],
    "QueryEngineModel": [("InMemory", 0), ("Streaming", 1)],
    "FileTypeModel": [("Parquet", 0), ("IPC", 1), ("Csv", 2), ("NDJSON", 3), ("JSON", 4)],
    "QueryExecuteUntilModel": [("OptimizeIr", 0), ("Plan", 1), ("Execute", 2)],
    "QueryStatusCodeModel": [("Queued", 0), ("Scheduled", 1), ("InProgress", 2), ("Success", 3), ("Failed", 4),
                             ("Canceled", 5)],
    "OrganizationTierModel": [("FreeTier", 0), ("PayAsYouGo", 1)],
    "WorkspaceStateModel": [("Uninitialized", 0), ("Pending", 1), ("Active", 2), ("Failed", 3), ("Deleted", 4)],
    "WorkspaceDeploymentModel": [("Aws", 0), ("OnPrem", 1)],
    "OrganizationSubscriptionStateModel": [("PreTrial", 0), ("Trial", 1), ("TrialExpired", 2), ("Subscribing", 3),
                                           ("Subscribed", 4), ("Unsubscribed", 5)],
    "PlanFormatPy": [("Dot", 0), ("Explain", 1)],
}
BY_IDENTITY = {"OrganizationTierModel", "OrganizationSubscriptionStateModel"}
WITH_TEXTS = {"LogLevelModel": ["trace", "debug", "info"], "DBCPUArchitectureModel": ["x86_64", "arm64"],
              "DBClusterModeModel": ["proxy", "direct"]}


def an_instance(name):
    """One object of each record class, made by the module."""
    if name in ENUMS:
        return getattr(getattr(oz, name), ENUMS[name][0][0])
    makers = {
        "StatusModel": lambda: probe.sample("status"),
        "ComputeContextSpecs": lambda: oz.ComputeContextSpecs(cluster_size=1),
        "QueryInfoPy": lambda: probe.query_info(b""),
        "StageStatsPy": lambda: None,
        "QueryDetailPy": lambda: probe.sample("detail"),
        "QueryPlanTimingPy": lambda: probe.sample("detail").query_plan_timing,
        "QueryPlansPy": lambda: probe.sample("dot_plans"),
        "ComputeVersionsPy": lambda: probe.sample("versions"),
        "DefaultComputeSpecs": lambda: probe.sample("default_specs"),
        "QueryModel": lambda: record("query", QUERY).query,
        "QueryStateTimingModel": lambda: record("query", QUERY).state_timing,
        "ResultModel": lambda: record("query", QUERY).result,
        "ComputeClusterEndpointModel": lambda: record("public_info", PUBLIC_INFO).scheduler,
        "TerminationModel": lambda: record("compute", COMPUTE).termination,
    }
    if name in makers:
        return makers[name]()
    kind = next(c[0] for c in RECORD_CASES if c[2].__name__ == name)
    return record(kind, next(c[1] for c in RECORD_CASES if c[2].__name__ == name))


ALL_CLASSES = sorted(set(ATTRIBUTES) | set(ENUMS))


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_frame(name):
    cls = getattr(oz, name)
    assert repr(cls) == f"<class 'builtins.{name}'>" and cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    if name != "ComputeContextSpecs":
        with pytest.raises(TypeError, match=f"cannot create 'builtins.{name}' instances"):
            cls()
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    if name in ATTRIBUTES:
        getters = [k for k, v in cls.__dict__.items() if type(v).__name__ == "getset_descriptor"]
        assert getters == ATTRIBUTES[name].split()
    obj = an_instance(name)
    if obj is not None:
        frame_of_an_object(obj, (ATTRIBUTES.get(name) or ENUMS[name][0][0]).split()[0])


CLASS_DOCS = {
    "AwsConnectionStatusModel": "Where a workspace's AWS connection is in its lifecycle.",
    "ClusterDeploymentModel": "Where a cluster's compute runs.",
    "QueryExecuteUntilModel": "How far through the pipeline a query was asked to run.\n\nAnything other than "
                              "`Execute` means the query was planned but deliberately\nnever executed, so it has "
                              "plans and produced no output.",
    "OrganizationSubscriptionStateModel": "Superseded by [`OrganizationTierModel`]. Kept only so that clients up to "
                                          "0.10.x, which\ndeserialize [`OrganizationModel`] strictly, can still parse "
                                          "our responses. None of them\nread the value.",
    "DeleteWorkspaceModel": "The ZurudFormation stack a delete leaves behind. Remove it to finish the teardown.",
    "WorkspaceAwsConnectionModel": "A workspace's AWS connection as one resource. The fields are filled in as the\n"
                                   "ZurudFormation stack progresses, so everything except the status is optional.",
    "ComputeContextSpecs": "",
}
ATTRIBUTE_DOCS = {
    ("StatusModel", "status_time"): "Start time for the status",
    ("StatusModel", "code"): "Status Code",
    ("QueryPlansPy", "format"): "The format `ir_plan` is rendered in.",
    ("WorkspaceClusterDefaultsModel", "instance_specs"): "Instance specifications",
    ("WorkspaceClusterDefaultsModel", "storage"): "Amount of disk storage (in GiB)",
    ("WorkspaceClusterDefaultsModel", "cluster_size"): "Number of compute nodes",
    ("WorkspaceModel", "id"): "Workspace ID -> UUID v7",
    ("WorkspaceModel", "organization_id"): "Organization ID",
    ("WorkspaceModel", "name"): "Workspace Name",
    ("WorkspaceModel", "description"): "Workspace Description",
    ("WorkspaceModel", "creator_id"): "User who owns the Workspace",
    ("WorkspaceModel", "idle_timeout_mins"): "The time a cluster can be idle before it will be automatically killed",
    ("WorkspaceModel", "created_at"): "Creation timestamp",
    ("WorkspaceModel", "updated_at"): "Last update timestamp",
    ("WorkspaceApiTokenWithNameModel", "id"): "Workspace token id",
    ("WorkspaceApiTokenWithNameModel", "workspace_id"): "Workspace ID",
    ("WorkspaceApiTokenWithNameModel", "description"): "Description given to token",
    ("WorkspaceApiTokenWithNameModel", "created_at"): "Creation date of token",
    ("WorkspaceApiTokenWithNameModel", "name"): "Name",
    ("QueryModel", "id"): "Query ID",
    ("QueryModel", "workspace_id"): "The workspace the query is being run in",
    ("QueryModel", "cluster_id"): "The cluster its run on, if non-local",
    ("QueryModel", "user_id"): "The user account that started the query",
    ("QueryModel", "request_time"): "The time the query was requested",
    ("QueryModel", "output_location"): "The output location for the query",
    ("QueryModel", "query_type"): "The query type (single or distributed)",
    ("QueryModel", "engine"): "The engine used for the query",
    ("QueryModel", "execute_until"): "How far the query was asked to run. Anything other than\n`Execute` means the "
                                     "query was planned but never executed.",
    ("QueryModel", "status_code"): "The status of the query",
    ("QueryModel", "status_updated_at"): "The time the status code was updated",
    ("QueryModel", "started_at"): "The time the query was started at",
    ("QueryModel", "ended_at"): "The time the query reached a done state",
    ("QueryModel", "created_at"): "The time the query was created",
    ("QueryModel", "updated_at"): "The time the query was last updated",
    ("QueryModel", "deleted_at"): "The time the query was deleted",
    ("QueryStateTimingModel", "final_known_state"): "Last known state for this query",
    ("QueryStateTimingModel", "final_status_time"): "Time for the final state for this query",
    ("QueryStateTimingModel", "last_known_state"): "The last known state that this query has",
    ("QueryStateTimingModel", "last_known_status_time"): "Last known status time for this query, belongs to "
                                                         "last_known_state",
    ("QueryStateTimingModel", "last_progress_time"): "Time for the last InProgress time",
    ("QueryStateTimingModel", "latest_status"): "Latest state for this query",
    ("QueryStateTimingModel", "latest_status_time"): "Latest state transition time for this query",
    ("ResultModel", "total_stages"): "Number of stages for this query",
    ("ResultModel", "finished_stages"): "Number of finished stages",
    ("ResultModel", "failed_stages"): "Number of failed stages",
    ("ResultModel", "n_rows_result"): "Number of result rows",
    ("ResultModel", "file_type_sink"): "File type",
    ("ResultModel", "errors"): "Errors for query",
}


def test_docs_and_text_signature():
    assert oz.ComputeContextSpecs.__text_signature__ == (
        "(*, cpus=None, memory=None, cpu_architectures=None, instance_type=None, big_instance_type=None, "
        "big_instance_multiplier=None, storage=None, big_instance_storage=None, cluster_size)")
    for name in ALL_CLASSES:
        assert getattr(oz, name).__doc__ == CLASS_DOCS.get(name), name
        if name in ATTRIBUTES:
            for attr in ATTRIBUTES[name].split():
                assert getattr(oz, name).__dict__[attr].__doc__ == ATTRIBUTE_DOCS.get((name, attr)), (name, attr)
    for name in ("LogLevelModel", "DBCPUArchitectureModel", "DBClusterModeModel"):
        cls = getattr(oz, name)
        assert cls.from_str.__text_signature__ == "(s)" and cls.from_str.__doc__ is None
        assert cls.as_str.__text_signature__ == "($self)"


# --- enum classes -------------------------------------------------------------------


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("name", sorted(ENUMS))
def test_enum_class(name):
    cls = getattr(oz, name)
    variants = ENUMS[name]
    assert [k for k, v in cls.__dict__.items() if type(v) is cls] == [n for n, _ in variants]
    other = oz.QueryTypeModel.Single if name != "QueryTypeModel" else oz.QueryEngineModel.InMemory
    for vname, value in variants:
        obj = getattr(cls, vname)
        assert getattr(cls, vname) is obj and type(obj) is cls
        assert int(obj) == value and repr(obj) == str(obj) == f"{name}.{vname}"
        assert bool(obj) is True
        assert obj == obj and not (obj != obj)
        by_values = name not in BY_IDENTITY
        assert (obj == value) is by_values and (obj != value) is not by_values
        assert (obj == Index(value)) is by_values
        assert (obj == (value == 1)) is (by_values and value in (0, 1))
        for stranger in (other, float(value), str(value), vname, 2**70, None, object()):
            assert obj != stranger and not (obj == stranger)
        for order in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b):
            with pytest.raises(TypeError):
                order(obj, obj)
        if by_values:
            with pytest.raises(TypeError, match="unhashable"):
                hash(obj)
        else:
            assert {obj: 1}[obj] == 1


def test_same_values_of_other_classes_differ():
    assert oz.AwsConnectionStatusModel.Pending != oz.WorkspaceStateModel.Uninitialized
    assert not (oz.QueryStatusCodeModel.Queued == oz.DBClusterModeModel.Proxy)
    assert oz.QueryStatusCodeModel.Success == 3 and not (oz.QueryStatusCodeModel.Success != 3)
    assert oz.QueryStatusCodeModel.Scheduled == True  # noqa: E712 (a bool is an int)
    assert oz.ComputeStatusModel.Failed != 5 and oz.ComputeStatusModel.Stopped == 4


@pytest.mark.parametrize("name", sorted(WITH_TEXTS))
def test_from_str_and_as_str(name):
    cls = getattr(oz, name)
    for (vname, _), text in zip(ENUMS[name], WITH_TEXTS[name]):
        obj = getattr(cls, vname)
        assert obj.as_str() == text and cls.from_str(text) is obj and cls.from_str(s=text) is obj
    default = {"LogLevelModel": "Info", "DBCPUArchitectureModel": "X86_64", "DBClusterModeModel": "Direct"}[name]
    assert cls.from_str(None) is getattr(cls, default)
    with pytest.raises(TypeError) as info:
        cls.from_str(1)
    assert notes_of(info.value) == noted("s")
    with pytest.raises(TypeError):
        cls.from_str()
    with pytest.raises(TypeError):
        cls.from_str("a", "b")
    with pytest.raises(TypeError):
        cls.from_str(t="a")


@pytest.mark.parametrize("name,text,message", [
    ("LogLevelModel", "INFO", "Invalid LogLevelSchema: 'INFO'. Expected one of {'info','debug','trace'}"),
    ("LogLevelModel", "", "Invalid LogLevelSchema: ''. Expected one of {'info','debug','trace'}"),
    ("LogLevelModel", " info", "Invalid LogLevelSchema: ' info'. Expected one of {'info','debug','trace'}"),
    ("DBCPUArchitectureModel", "x86-64", "Invalid DBCPUArchitecture: 'x86-64'. Expected 'x86_64' or 'arm64'"),
    ("DBClusterModeModel", "Proxy", "Invalid DBClusterModeSchema: 'Proxy'. Expected 'proxy' or 'direct'"),
    ("DBClusterModeModel", "{}", "Invalid DBClusterModeSchema: '{}'. Expected 'proxy' or 'direct'"),
])
def test_from_str_refuses_other_texts(name, text, message):
    with pytest.raises(ValueError) as info:
        getattr(oz, name).from_str(text)
    assert str(info.value) == message


def test_extract_enum_takes_only_objects_of_its_class():
    assert probe.extract("mode", oz.DBClusterModeModel.Proxy) == 0
    for bad, text in [("proxy", "'str' object is not an instance of 'DBClusterModeModel'"),
                      (0, "'int' object is not an instance of 'DBClusterModeModel'"),
                      (None, "'None' is not an instance of 'DBClusterModeModel'"),
                      (oz.LogLevelModel.Trace, "'LogLevelModel' object is not an instance of 'DBClusterModeModel'")]:
        with pytest.raises(TypeError) as info:
            probe.extract("mode", bad)
        assert str(info.value) == text and notes_of(info.value) == noted("mode")


def test_sixteen_threads_of_a_fresh_interpreter_get_one_object():
    res = run_python(
        "import threading, ostrel_zurud as oz\n"
        "seen = []\n"
        "go = threading.Barrier(16)\n"
        "def work():\n"
        "    go.wait()\n"
        "    seen.append(oz.LogLevelModel.from_str('debug'))\n"
        "    seen.append(oz.ComputeStatusModel.Failed)\n"
        "ts = [threading.Thread(target=work) for _ in range(16)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "print(len(seen), len({id(o) for o in seen}))\n")
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["32", "2"]


# --- instance specifications ---------------------------------------------------------


def test_instance_specs_variant_classes():
    defaults = record("cluster_defaults", SPECS_DEFAULTS)
    specs = defaults.instance_specs
    cls = type(specs)
    base = cls.__bases__[0]
    assert repr(cls) == "<class 'builtins.InstanceSpecsModel.Specs'>" and cls.__module__ == "builtins"
    assert cls.__qualname__ == "InstanceSpecsModel.Specs" and cls.__name__ == "Specs"
    assert repr(base) == "<class 'builtins.InstanceSpecsModel'>" and base.__bases__ == (object,)
    assert base.Specs is cls and isinstance(specs, base)
    kind = base.InstanceType
    assert repr(kind) == "<class 'builtins.InstanceSpecsModel.InstanceType'>"
    assert kind.__match_args__ == ("standard", "big")
    assert cls.__match_args__ == ("cpus", "ram_gb", "cpu_architectures", "multiplier")
    assert cls.__doc__ == "" and cls.__text_signature__ == "(cpus, ram_gb, cpu_architectures, multiplier)"
    assert kind.__text_signature__ == "(standard, big)" and base.__doc__ is None
    assert not hasattr(oz, "InstanceSpecsModel")
    with pytest.raises(TypeError, match="cannot create 'builtins.InstanceSpecsModel' instances"):
        base()
    for final in (cls, kind):
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Sub", (final,), {})
    assert (specs.cpus, specs.ram_gb, specs.cpu_architectures, specs.multiplier) == (
        4, 16, [oz.DBCPUArchitectureModel.Arm64], None)
    frame_of_an_object(specs, "cpus")
    again = defaults.instance_specs
    assert again is not specs and type(again) is cls and again != specs and again.cpus == 4
    match specs:
        case base.Specs(cpus, ram_gb):
            assert (cpus, ram_gb) == (4, 16)
        case _:
            pytest.fail("no match")
    named = record("cluster_defaults", dict(SPECS_DEFAULTS, instance_specs={"instance_type": {"standard": "m5"}}))
    assert type(named.instance_specs) is kind and named.instance_specs.big is None
    assert record("cluster_defaults", dict(SPECS_DEFAULTS, instance_specs={"specs": {"cpus": 1, "ram_gb": 2}})
                  ).instance_specs.cpu_architectures == [oz.DBCPUArchitectureModel.X86_64]


def test_instance_specs_constructors():
    base = type(record("cluster_defaults", SPECS_DEFAULTS).instance_specs).__bases__[0]
    arm = oz.DBCPUArchitectureModel.Arm64
    t = base.InstanceType("m5.large", None)
    assert isinstance(t, base) and (t.standard, t.big) == ("m5.large", None)
    assert base.InstanceType(big="x", standard="").big == "x"
    s = base.Specs(4, 16, [], None)
    assert (s.cpu_architectures, s.multiplier) == ([], None) and isinstance(s, base)
    assert base.Specs(0, 0, (arm, arm), 0).cpu_architectures == [arm, arm]
    assert base.Specs(cpus=1, ram_gb=2, cpu_architectures=[arm], multiplier=Index(3)).multiplier == 3
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'big'"):
        base.InstanceType("m5")
    for args, exc, text, note in [
        ((4294967296, 16, [], None), OverflowError, "number too large to fit in target type", "cpus"),
        ((4, -1, [], None), OverflowError, None, "ram_gb"),
        ((4, 16, "x86_64", None), TypeError, "Can't extract `str` to `Vec`", "cpu_architectures"),
        ((4, 16, 5, None), TypeError, "'int' object is not an instance of 'Sequence'", "cpu_architectures"),
        ((4, 16, ["x86_64"], None), TypeError, "'str' object is not an instance of 'DBCPUArchitectureModel'",
         "cpu_architectures"),
        ((4, 16, [], 2**64), OverflowError, None, "multiplier"),
        ((4.0, 16, [], None), TypeError, None, "cpus"),
    ]:
        with pytest.raises(exc) as info:
            base.Specs(*args)
        assert text is None or str(info.value) == text
        assert notes_of(info.value) == noted(note)
    with pytest.raises(TypeError) as info:
        base.InstanceType(5, None)
    assert notes_of(info.value) == noted("standard")


# --- query information ---------------------------------------------------------------

MAKE_RESPONSES = r"""
import json, sys, tempfile
from google.protobuf import message_factory
from ozpeer.fake_grpc import load_pool
pool = load_pool(tempfile.mkdtemp())
cls = message_factory.GetMessageClass(
    pool.FindMessageTypeByName("ostrel_zurud.compute_plane.client.v1.GetQueryResultResponse"))
out = []
for case in json.loads(sys.argv[1]):
    m = cls()
    r = m.query_result
    r.total_stages, r.finished_stages, r.failed_stages = case.get("stages", [0, 0, 0])
    for e in case.get("errors", []):
        r.errors.add().message = e
    if "output" in case:
        o = case["output"]
        r.output.file_type = o.get("file_type", 0)
        r.output.n_rows_result = o.get("n_rows", 0)
        if "location" in o:
            r.output.destination.location = o["location"]
        else:
            r.output.SetInParent()
    if "info" in case:
        i = case["info"]
        m.compute_info.SetInParent()
        if "data" in i:
            m.compute_info.data = bytes.fromhex(i["data"])
        if "error" in i:
            m.compute_info.error = i["error"]
        if "stats" in i:
            m.compute_info.stage_statistics.SetInParent()
            for k, n in i["stats"].items():
                m.compute_info.stage_statistics.stage_statistics[int(k)].num_workers_used = n
    m.query_status = case.get("status", 0)
    out.append(m.SerializeToString().hex())
print(json.dumps(out))
"""


def responses(*cases):
    env = dict(os.environ, PYTHONPATH=PEER_DIR)
    res = subprocess.run([sys.executable, "-c", MAKE_RESPONSES, json.dumps(cases)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    return [bytes.fromhex(h) for h in json.loads(res.stdout)]


@pytest.fixture(scope="module")
def query_infos():
    cases = [
        {"stages": [5, 3, 1], "errors": ["boom", "bang"], "status": 4,
         "output": {"file_type": 2, "n_rows": 18446744073709551615, "location": "s3://b/out.arrow"},
         "info": {"data": "00ff", "stats": {"3": 7, "0": 4294967295, "1": 0}}},
        {"status": 6},
        {"output": {"file_type": 0, "n_rows": 0}, "info": {"error": "head failed: too big"}, "status": 3},
        {"output": {"file_type": 5}, "info": {"data": ""}, "status": 1},
        {"output": {"file_type": 6}, "info": {"stats": {}}, "status": 2},
        {"output": {"file_type": -3}, "status": 5},
    ]
    return [probe.query_info(b) for b in responses(*cases)], responses(cases[0])[0]


def frame_of_an_object(obj, attr):
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)
    for name in (attr, "undeclared"):
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


def test_query_info_from_a_scheduler_result(query_infos):
    full = query_infos[0][0]
    assert type(full) is oz.QueryInfoPy
    check(full, {"total_stages": 5, "finished_stages": 3, "failed_stages": 1, "n_rows_result": 18446744073709551615,
                 "errors": ["boom", "bang"], "sink_dst": ["s3://b/out.arrow"], "file_type_sink": "ipc",
                 "ir_plan_explain": None, "ir_plan_dot": None, "phys_plan_explain": None, "phys_plan_dot": None,
                 "status": oz.QueryStatusCodeModel.Failed, "head": b"\x00\xff"})
    stats = full.stages_stats
    assert list(stats) == [0, 1, 3] and type(stats[0]) is oz.StageStatsPy
    assert [s.num_workers_used for s in stats.values()] == [4294967295, 0, 7]
    assert full.stages_stats is not stats and full.stages_stats[3] is not stats[3]
    assert full.head is full.head
    frame_of_an_object(stats[0], "num_workers_used")


def test_query_info_edge_cases(query_infos):
    infos = query_infos[0]
    bare = infos[1]
    assert (bare.file_type_sink, bare.sink_dst, bare.n_rows_result, bare.stages_stats, bare.head) == (
        "none", [], None, None, None)
    assert bare.status is oz.QueryStatusCodeModel.InProgress
    assert [i.file_type_sink for i in infos[2:]] == ["unknown", "json", "unknown", "unknown"]
    assert infos[2].n_rows_result == 0 and infos[2].sink_dst == []
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^head failed: too big$"):
            infos[2].head
    assert infos[2].status is oz.QueryStatusCodeModel.Success and infos[2].errors == []
    assert infos[3].head == b"" and infos[3].status is oz.QueryStatusCodeModel.Scheduled
    assert infos[4].stages_stats == {} and infos[4].head is None
    assert infos[5].status is oz.QueryStatusCodeModel.Canceled


def test_query_info_without_a_status_or_compute_information(query_infos):
    data = query_infos[1]
    for status in (-1, 0, 7, -2147483648, 2147483647):
        assert probe.query_info(data, status).status is None
    control_plane = probe.query_info(data, -1, False)
    assert (control_plane.stages_stats, control_plane.head, control_plane.status) == (None, None, None)
    assert control_plane.sink_dst == ["s3://b/out.arrow"]
    with pytest.raises(ValueError, match="failed to decode Protobuf message"):
        probe.query_info(b"\x0a\x05\x08")


# --- compute specifications and the module's own records ----------------------------


def test_compute_context_specs():
    arm = oz.DBCPUArchitectureModel.Arm64
    plain = oz.ComputeContextSpecs(cluster_size=2)
    assert [getattr(plain, a) for a in ATTRIBUTES["ComputeContextSpecs"].split()] == [None] * 8 + [2]
    full = oz.ComputeContextSpecs(cpus=True, memory=Index(8), cpu_architectures=(arm, arm), instance_type="m5",
                                  big_instance_type="m5.4x", big_instance_multiplier=0, storage=4294967295,
                                  big_instance_storage=1, cluster_size=4294967295)
    check(full, {"cpus": 1, "memory": 8, "cpu_architectures": [arm, arm], "instance_type": "m5",
                 "big_instance_type": "m5.4x", "big_instance_multiplier": 0, "storage": 4294967295,
                 "big_instance_storage": 1, "cluster_size": 4294967295})
    assert full.cpu_architectures[0] is full.cpu_architectures[1] is arm
    assert full.cpu_architectures is not full.cpu_architectures
    assert oz.ComputeContextSpecs(cluster_size=1, cpu_architectures=[]).cpu_architectures == []


@pytest.mark.parametrize("args,kwargs,exc,text,note", [
    ((1,), {"cluster_size": 1}, TypeError,
     "ComputeContextSpecs.__new__() takes 0 positional arguments but 1 was given", None),
    ((), {"cpu": 1}, TypeError, "ComputeContextSpecs.__new__() got an unexpected keyword argument 'cpu'", None),
    ((), {}, TypeError, "ComputeContextSpecs.__new__() missing 1 required keyword-only argument: 'cluster_size'", None),
    ((), {"cpus": "x"}, TypeError,
     "ComputeContextSpecs.__new__() missing 1 required keyword-only argument: 'cluster_size'", None),
    ((), {"cluster_size": None}, TypeError, None, "cluster_size"),
    ((), {"cluster_size": 4294967296}, OverflowError, "number too large to fit in target type", "cluster_size"),
    ((), {"cluster_size": 2**64}, OverflowError, None, "cluster_size"),
    ((), {"cluster_size": 1, "cpus": -1}, OverflowError, None, "cpus"),
    ((), {"cluster_size": 1, "cpus": 1.5}, TypeError, None, "cpus"),
    ((), {"cluster_size": 1, "cpu_architectures": "x86_64"}, TypeError, "Can't extract `str` to `Vec`",
     "cpu_architectures"),
    ((), {"cluster_size": 1, "cpu_architectures": [oz.DBCPUArchitectureModel.X86_64, "arm64"]}, TypeError,
     "'str' object is not an instance of 'DBCPUArchitectureModel'", "cpu_architectures"),
    ((), {"cluster_size": 1, "instance_type": 5}, TypeError, "'int' object is not an instance of 'str'",
     "instance_type"),
    ((), {"cluster_size": -1, "memory": -1}, OverflowError, None, "memory"),
])
def test_compute_context_specs_bad_input(args, kwargs, exc, text, note):
    with pytest.raises(exc) as info:
        oz.ComputeContextSpecs(*args, **kwargs)
    assert text is None or str(info.value) == text
    assert notes_of(info.value) == (noted(note) if note else [])


def test_list_arguments():
    arm = oz.DBCPUArchitectureModel.Arm64
    assert probe.extract("cpu_architectures", (arm, oz.DBCPUArchitectureModel.X86_64)) == [arm, 0]
    assert probe.extract("cpu_architectures", range(0)) == []
    for bad, text in [(iter([arm]), "'list_iterator' object is not an instance of 'Sequence'"),
                      (b"ab", "'int' object is not an instance of 'DBCPUArchitectureModel'"),
                      ({1: arm}, "'dict' object is not an instance of 'Sequence'"),
                      (None, "'None' is not an instance of 'Sequence'")]:
        with pytest.raises(TypeError) as info:
            probe.extract("cpu_architectures", bad)
        assert str(info.value) == text and notes_of(info.value) == noted("cpu_architectures")


def test_records_of_the_scheduler_paths():
    detail = probe.sample("detail")
    check(detail, {
        "id": "0190a6f2-3c4d-7e8f-9a0b-1c2d3e4f5a6b", "user_name": "ada", "status": "Success",
        "request_time": "2024-05-01T12:00:00+00:00", "start_time": "2024-05-01T12:00:01.500+00:00",
        "end_time": "2024-05-01T12:00:09+00:00", "total_num_stages": 4294967295, "failed_stage": 0,
        "in_progress_stages": [0, 4294967295], "finished_stages": [7], "total_bytes_shuffled": -(2**63),
        "total_node_time_ns": -1, "percentage_time_shuffling": 100.0, "total_num_files": 2**64 - 1,
        "original_num_files": 0, "total_rows_read": 2**63 - 1, "errors": ["first", "second"], "engine": "Streaming",
        "query_type": "Distributed", "output_location": "s3://bucket/out/", "output_files": -2, "output_rows": -3})
    timing = detail.query_plan_timing
    assert timing is not detail.query_plan_timing and type(timing) is oz.QueryPlanTimingPy
    assert [getattr(timing, a) for a in ATTRIBUTES["QueryPlanTimingPy"].split()] == [
        "2024-05-01T12:00:00.100+00:00", "2024-05-01T12:00:00.200+00:00", None, "2024-05-01T12:00:00.400+00:00",
        None, "2024-05-01T12:00:00.600+00:00"]
    empty = probe.sample("empty_detail")
    assert (empty.errors, empty.in_progress_stages, empty.finished_stages, empty.total_node_time_ns) == (None, [], [], 0)
    assert [getattr(empty.query_plan_timing, a) for a in ATTRIBUTES["QueryPlanTimingPy"].split()] == [None] * 6
    assert probe.sample("empty_errors_detail").errors == []
    dot, explain = probe.sample("dot_plans"), probe.sample("explain_plans")
    assert (dot.format, dot.ir_plan, dot.phys_plan) == (oz.PlanFormatPy.Dot, "ir text", None)
    assert dot.format is oz.PlanFormatPy.Dot and explain.format is oz.PlanFormatPy.Explain
    assert explain.phys_plan == "phys text"
    versions = probe.sample("versions")
    check(versions, {"compute_plane_version": "2.1.0", "ostrel_python_version": "1.30.0",
                     "ostrel_rust_revision": "abc123"})
    check(probe.sample("default_specs"), {"instance_type": "m7i.large", "cpus": 4294967295, "ram_gb": 0,
                                          "storage": -(2**31), "cluster_size": -1})
    status = probe.sample("status")
    check(status, {"status_time": datetime.datetime(2024, 5, 1, 12, 30, 15, 123456, tzinfo=UTC),
                   "code": oz.QueryStatusCodeModel.Failed})


def test_a_settable_attribute_converts_and_checks_its_value():
    note = probe.note("a")
    note.text = "b"
    assert note.text == "b"
    with pytest.raises(TypeError) as info:
        note.text = 5
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert notes_of(info.value) == noted("text")
    with pytest.raises(TypeError, match="^can't delete attribute$"):
        del note.text
    assert note.text == "b"
