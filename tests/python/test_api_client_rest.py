"""ApiClient's REST half against the local service: the class and its
signatures, the argument kinds, the request every method sends and the
result it returns, the error conversions, the local defaults and their
lookups, interrupts, threads and sign-in. Its gRPC half (queries over the
control plane's gRPC service) is test_api_client_grpc.py.

The shared control-plane client reads its address and CA once per process,
so the environment is set before the first ApiClient() of this process;
what needs another environment (no service, an interrupt) runs in a child
interpreter.
"""

import json
import os
import stat
import subprocess
import sys
import threading
import uuid

import numpy
import pytest

import ostrel_zurud as oz
from support import (CID, ORG, PEER_DIR, QID, SubUUID, UID, W, WS, child_env, noted, notes_of, page, run_python_json,
                     run_signed_in, start_args, wait_for)

# Every test here runs with this process signed in to the service.
pytestmark = pytest.mark.usefixtures("signed_in")


def rest(service):
    return [e for e in service.log("rest")]


def pairs(body):
    """The JSON body's keys in wire order, nested objects as lists of pairs."""
    return json.loads(body, object_pairs_hook=lambda p: [list(kv) for kv in p])


# --- the class -----------------------------------------------------------------

SIGNATURES = {
    "login": "($self)",
    "authenticate": "($self, client_id=None, client_secret=None, interactive=True)",
    "get_auth_header": "($self)",
    "clear_authentication": "($self)",
    "submit_query": "($self, compute_id, plan, settings, labels, lineage_context)",
    "get_query_result": "($self, query_id)",
    "get_organization": "($self, organization_id)",
    "get_organizations": "($self, name)",
    "create_organization": "($self, name)",
    "delete_organization": "($self, organization_id)",
    "get_service_accounts": "($self, workspace_id)",
    "create_service_account": "($self, workspace_id, name, description)",
    "delete_service_account": "($self, workspace_id, user_id)",
    "create_aws_workspace": "($self, name, organization_id)",
    "get_workspace_setup_url": "($self, workspace_id)",
    "get_workspace_stack": "($self, workspace_id)",
    "get_workspace_aws_connection": "($self, workspace_id)",
    "delete_workspace_aws_connection": "($self, workspace_id)",
    "get_user": "($self)",
    "set_user_default_workspace": "($self, workspace_id)",
    "get_query": "($self, workspace_id, query_id)",
    "get_queries": "($self, workspace_id)",
    "cancel_proxy_query": "($self, workspace_id, query_id)",
    "get_username": "($self)",
    "set_username": "($self, username=None)",
    "reload_config": "($self)",
    "get_default_workspace_id": "($self)",
    "get_default_organization_id": "($self)",
    "clear_default_workspace": "($self)",
    "clear_default_organization": "($self)",
    "set_default_workspace": "($self, workspace_name=None, workspace_id=None, organization_name=None, "
                             "organization_id=None)",
    "set_default_organization": "($self, organization_name=None, organization_id=None)",
    "resolve_default_workspace_id": "($self, workspace_name=None, workspace_id=None, organization_name=None, "
                                    "organization_id=None)",
    "start_compute": "($self, workspace_id, cluster_size, mode, cpus, ram_gb, cpu_architectures, instance_type, "
                     "storage, big_instance_type, big_instance_multiplier, big_instance_storage, requirements_txt, "
                     "env_vars, labels, log_level, idle_timeout_mins)",
    "get_compute_cluster": "($self, workspace_id, compute_id)",
    "get_compute_clusters": "($self, workspace_id, *, status=None)",
    "stop_compute_cluster": "($self, workspace_id, compute_id)",
    "get_compute_server_info": "($self, workspace_id, compute_id)",
    "get_compute_cluster_nodes": "($self, workspace_id, compute_id)",
    "get_compute_cluster_manifest": "($self, workspace_id, manifest_name)",
    "register_compute_cluster_manifest": "($self, workspace_id, name, cluster_size, mode, cpus, ram_gb, "
                                         "cpu_architectures, instance_type, storage, big_instance_type, "
                                         "big_instance_multiplier, big_instance_storage, requirements_txt, env_vars, "
                                         "labels, log_level, idle_timeout_mins)",
    "start_compute_cluster_manifest": "($self, workspace_id, name)",
    "unregister_compute_cluster_manifest": "($self, workspace_id, name)",
    "create_on_prem_workspace": "($self, name, organization_id)",
    "delete_on_prem_workspace": "($self, workspace_id)",
    "get_workspace": "($self, workspace_id)",
    "get_workspaces": "($self, name=None, organization_id=None)",
    "create_workspace": "($self, name, organization_id)",
    "delete_workspace": "($self, workspace_id)",
    "get_workspace_cluster_defaults": "($self, workspace_id)",
    "set_workspace_cluster_defaults": "($self, workspace_id, instance_type, cpus, ram_gb, storage, "
                                      "cpu_architectures, cluster_size)",
    "get_workspace_default_compute_specs": "($self, workspace_id)",
}

DOCS = {
    "create_workspace": "Create a workspace without attaching any infrastructure provider to it.",
    "reload_config": "Drop the cached config and read it from disk again. Mostly for tests, which write\n"
                     "config files behind the running process's back.",
    "set_default_workspace": "Resolve a workspace by name against the server and persist its id as the\n"
                             "default. Returns the resolved id.",
    "resolve_default_workspace_id": "The default workspace from the environment, the config file or the server, "
                                    "or\n`None` when no default is set anywhere. Use [`get_default_workspace_id`] "
                                    "to skip\nthe server.",
}


def test_class_signatures_and_docs():
    cls = oz.ApiClient
    assert cls.__text_signature__ == "()"
    assert cls.__module__ == "builtins"
    assert oz.__all__.index("ApiClient") == oz.__all__.index("NotFoundError") - 1
    public = {n for n in dir(cls) if not n.startswith("_")}
    assert public == set(SIGNATURES)
    for name, sig in SIGNATURES.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ == DOCS.get(name), name


def test_construction_shares_one_client(service):
    with pytest.raises(TypeError):
        oz.ApiClient(1)
    with pytest.raises(TypeError):
        oz.ApiClient(x=1)
    a, b = oz.ApiClient(), oz.ApiClient()
    assert a is not b
    assert a.get_auth_header() == b.get_auth_header() == "Bearer " + service.token


# --- argument kinds --------------------------------------------------------------

ARCH = oz.DBCPUArchitectureModel
MODE = oz.DBClusterModeModel.Direct


ARGUMENT_CASES = [
    ("get_workspace", ("8d2b7c1e-4f3a-4b6c-9d8e-1a2b3c4d5e6f",), {}, TypeError,
     "Expected a `uuid.UUID` instance.", "workspace_id"),
    ("get_workspace", (None,), {}, TypeError, "Expected a `uuid.UUID` instance.", "workspace_id"),
    ("get_workspaces", (), {"organization_id": str(ORG)}, TypeError, "Expected a `uuid.UUID` instance.",
     "organization_id"),
    ("create_workspace", (None, ORG), {}, TypeError, "'None' is not an instance of 'str'", "name"),
    ("create_aws_workspace", (None, "x"), {}, TypeError, "'None' is not an instance of 'str'", "name"),
    ("create_service_account", (WS, 3, None), {}, TypeError, "'int' object is not an instance of 'str'", "name"),
    ("get_query", (WS, str(QID)), {}, TypeError, "Expected a `uuid.UUID` instance.", "query_id"),
    ("get_query", ("a", "b"), {}, TypeError, "Expected a `uuid.UUID` instance.", "workspace_id"),
    ("authenticate", (None, None, "yes"), {}, TypeError, "'str' object is not an instance of 'bool'", "interactive"),
    ("authenticate", (None, None, None), {}, TypeError, "'None' is not an instance of 'bool'", "interactive"),
    ("authenticate", ("id", None), {}, ValueError, "Client Id and Secret must either both be set or none at all.",
     None),
    ("authenticate", (), {"client_secret": "s"}, ValueError,
     "Client Id and Secret must either both be set or none at all.", None),
    ("set_workspace_cluster_defaults", (WS, None, 4, None, None, None, 2), {}, RuntimeError,
     "Must specify either instance_type or cpus and ram_gb", None),
    ("set_workspace_cluster_defaults", (WS, None, -1, 16, None, None, 2), {}, OverflowError, None, "cpus"),
    ("set_workspace_cluster_defaults", (WS, None, 4, 16, None, None, None), {}, TypeError, None, "cluster_size"),
    ("set_workspace_cluster_defaults", (WS, None, 4, 16, None, "X86_64", 2), {}, TypeError,
     "Can't extract `str` to `Vec`", "cpu_architectures"),
    ("set_workspace_cluster_defaults", (WS, None, 4, 16, None, [1], 2), {}, TypeError,
     "'int' object is not an instance of 'DBCPUArchitectureModel'", "cpu_architectures"),
    ("set_workspace_cluster_defaults", (WS, None, 4, 16, None, 7, 2), {}, TypeError,
     "'int' object is not an instance of 'Sequence'", "cpu_architectures"),
    ("start_compute", (), start_args(cluster_size=4294967296), OverflowError,
     "number too large to fit in target type", "cluster_size"),
    ("start_compute", (), start_args(cluster_size=-1), OverflowError, None, "cluster_size"),
    ("start_compute", (), start_args(cluster_size=None), TypeError, None, "cluster_size"),
    ("start_compute", (), start_args(mode=None, cpus=4), TypeError,
     "'None' is not an instance of 'DBClusterModeModel'", "mode"),
    ("start_compute", (), start_args(env_vars=None), TypeError, None, "env_vars"),
    ("start_compute", (), start_args(labels="a"), TypeError, "Can't extract `str` to `Vec`", "labels"),
    ("start_compute", (), start_args(log_level="Info"), TypeError,
     "'str' object is not an instance of 'LogLevelModel'", "log_level"),
    ("start_compute", (), start_args(cluster_size=1, big_instance_type="big", cpus=4), ValueError,
     "Invalid specification big instance set while cluster size is equal to 1.", None),
    ("start_compute", (), start_args(cpus=4), ValueError,
     "Invalid parameters: either all three (cpu, memory, and cpu_architectures) parameters or just the "
     "instance_type parameter must be specified.", None),
    ("start_compute", (), start_args(instance_type=None, cpus=4, ram_gb=16), ValueError,
     "Invalid parameters: either all three (cpu, memory, and cpu_architectures) parameters or just the "
     "instance_type parameter must be specified.", None),
    ("get_compute_clusters", (WS,), {"status": "Running"}, TypeError, "Can't extract `str` to `Vec`", "status"),
    ("get_compute_clusters", (WS, None), {}, TypeError,
     "ApiClient.get_compute_clusters() takes 1 positional argument but 2 were given", None),
    ("get_compute_clusters", (WS,), {"status": ["Running"]}, TypeError,
     "'str' object is not an instance of 'ComputeStatusModel'", "status"),
    ("get_organizations", (), {}, TypeError,
     "ApiClient.get_organizations() missing 1 required positional argument: 'name'", None),
    ("get_user", (1,), {}, TypeError, None, None),
    ("set_user_default_workspace", (None,), {}, TypeError, "Expected a `uuid.UUID` instance.", "workspace_id"),
    ("set_username", (5,), {}, TypeError, "'int' object is not an instance of 'str'", "username"),
    ("set_default_workspace", (), {}, ValueError, "Specify a workspace by name or by id", None),
    ("set_default_workspace", ("a",), {"workspace_id": WS}, ValueError,
     "Specify the workspace by name or by id, not both", None),
    ("set_default_workspace", (), {"workspace_id": WS, "organization_name": "o", "organization_id": ORG},
     ValueError, "Specify the organization by name or by id, not both", None),
    ("set_default_organization", (), {}, ValueError, "Specify an organization by name or by id", None),
    ("resolve_default_workspace_id", ("a", WS), {}, ValueError,
     "Specify the workspace by name or by id, not both", None),
    ("get_compute_cluster_manifest", (WS, None), {}, TypeError, "'None' is not an instance of 'str'",
     "manifest_name"),
]


@pytest.mark.parametrize("method, args, kwargs, exc, text, note", ARGUMENT_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(ARGUMENT_CASES)])
def test_bad_arguments_are_refused_before_any_request(api, service, method, args, kwargs, exc, text, note):
    with pytest.raises(exc) as info:
        getattr(api, method)(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert notes_of(info.value) == (noted(note) if note else [])
    assert rest(service) == []


def test_accepted_kinds(api, service):
    api.get_workspace(SubUUID(str(WS)))
    api.authenticate(None, None, numpy.bool_(False))
    api.start_compute(**start_args(cluster_size=4294967295, mode=MODE))
    log = rest(service)
    assert [e["target"] for e in log] == [W, "/api/v1/user/me", W + "/compute/start"]
    assert pairs(log[2]["body"])[3] == ["cluster_size", 4294967295]


def test_numpy_false_is_read_as_false(api, service, config_dir, monkeypatch):
    # Any object is true by default: only its truth value keeps the sign-in non-interactive.
    monkeypatch.delenv("OSTREL_ZURUD_ACCESS_TOKEN")
    api.clear_authentication()
    with pytest.raises(oz.AuthLoadError):
        api.authenticate(None, None, numpy.False_)
    assert service.log("auth") == [] and rest(service) == []


# --- requests and results ------------------------------------------------------------

def versions():
    import sys
    major, minor, patch = sys.version_info[:3]
    return [["major", major], ["minor", minor], ["patch", patch]], oz.ostrel_version()


def start_body(specs, cluster_size=2, **over):
    py, ostrel = versions()
    fields = dict(storage=None, big_instance_storage=None)
    fields.update({k: v for k, v in over.items() if k in fields})
    rest_fields = dict(labels=None, log_level=None, idle_timeout_mins=None, requirements_txt=None, env_vars=[])
    rest_fields.update({k: v for k, v in over.items() if k in rest_fields})
    return [specs, ["storage", fields["storage"]], ["big_instance_storage", fields["big_instance_storage"]],
            ["cluster_size", cluster_size], ["mode", "Direct"], ["python_version", py], ["ostrel_version", ostrel],
            *[[k, v] for k, v in rest_fields.items()]]


INSTANCE_M5 = ["instance_type", [["standard", "m5"], ["big", None]]]

REQUESTS = [
    ("get_workspace", (WS,), "GET", W, None, "WorkspaceModel"),
    ("get_workspaces", (), "GET", "/api/v1/workspace?page=1&limit=1000&offset=0", None, list),
    ("create_workspace", ("new", ORG), "POST", "/api/v1/workspace",
     [["organization_id", str(ORG)], ["name", "new"]], "WorkspaceModel"),
    ("delete_workspace", (WS,), "DELETE", W, None, None),
    ("create_on_prem_workspace", ("here", ORG), "POST", "/api/v1/workspace/on-prem",
     [["organization_id", str(ORG)], ["name", "here"]], "WorkspaceModel"),
    ("delete_on_prem_workspace", (WS,), "DELETE", f"/api/v1/workspace/on-prem/{WS}", None, None),
    ("get_workspace_cluster_defaults", (WS,), "GET", W + "/cluster-defaults", None,
     "WorkspaceClusterDefaultsModel"),
    ("set_workspace_cluster_defaults", (WS, "m5", 4, 16, 10, [ARCH.Arm64], 3), "PUT", W + "/cluster-defaults",
     [["instance_specs", [INSTANCE_M5]], ["storage", 10], ["cluster_size", 3]], None),
    ("set_workspace_cluster_defaults", (WS, None, 4, 16, None, None, 2), "PUT", W + "/cluster-defaults",
     [["instance_specs", [["specs", [["cpus", 4], ["ram_gb", 16], ["cpu_architectures", ["X86_64"]],
                                     ["multiplier", None]]]]], ["storage", None], ["cluster_size", 2]], None),
    ("set_workspace_cluster_defaults", (WS, None, 4, 16, None, (), 1), "PUT", W + "/cluster-defaults",
     [["instance_specs", [["specs", [["cpus", 4], ["ram_gb", 16], ["cpu_architectures", []],
                                     ["multiplier", None]]]]], ["storage", None], ["cluster_size", 1]], None),
    ("get_workspace_default_compute_specs", (WS,), "GET", W + "/cluster-defaults", None, "DefaultComputeSpecs"),
    ("get_organization", (ORG,), "GET", f"/api/v1/organization/{ORG}", None, "OrganizationModel"),
    ("get_organizations", (None,), "GET", "/api/v1/organization?page=1&limit=1000&offset=0", None, list),
    ("get_organizations", ("",), "GET", "/api/v1/organization?page=1&limit=1000&offset=0&name=", None, list),
    ("create_organization", ("acme",), "POST", "/api/v1/organization", [["name", "acme"]], "OrganizationModel"),
    ("delete_organization", (ORG,), "DELETE", f"/api/v1/organization/{ORG}", None, None),
    ("get_service_accounts", (WS,), "GET", W + "/token", None, list),
    ("create_service_account", (WS, "ci", None), "POST", W + "/token", [["name", "ci"], ["description", None]],
     "WorkspaceApiToken"),
    ("delete_service_account", (WS, UID), "DELETE", f"{W}/token/{UID}", None, None),
    ("get_user", (), "GET", "/api/v1/user/me", None, "UserModel"),
    ("set_user_default_workspace", (WS,), "PATCH", "/api/v1/user",
     [["first_name", None], ["last_name", None], ["default_workspace_id", str(WS)], ["newsletter_updates", None],
      ["personal_emails", None]], None),
    ("create_aws_workspace", (" Ws ü", ORG), "POST", "/api/v1/workspace/aws",
     [["organization_id", str(ORG)], ["name", " Ws ü"]], "WorkspaceWithUrlModel"),
    ("get_workspace_setup_url", (WS,), "GET", f"/api/v1/workspace/aws/{WS}/setup-url", None,
     "WorkspaceSetupUrlModel"),
    ("get_workspace_stack", (WS,), "GET", f"/api/v1/workspace/aws/{WS}/stack", None, "WorkspaceAwsStackModel"),
    ("get_workspace_aws_connection", (WS,), "GET", W + "/aws", None, "WorkspaceAwsConnectionModel"),
    ("delete_workspace_aws_connection", (WS,), "DELETE", W + "/aws", None, "DeleteWorkspaceModel"),
    ("get_query", (WS, QID), "GET", f"{W}/query/{QID}", None, "QueryWithStateTimingAndResultModel"),
    ("get_queries", (WS,), "GET", W + "/query?page=1&limit=1000&offset=0&order=request_time,asc", None, list),
    ("cancel_proxy_query", (WS, QID), "POST", f"{W}/query/{QID}/cancel", None, None),
    ("get_compute_cluster", (WS, CID), "GET", f"{W}/compute/{CID}", None, "ComputeModel"),
    ("stop_compute_cluster", (WS, CID), "POST", f"{W}/compute/{CID}/stop", None, None),
    ("get_compute_server_info", (WS, CID), "GET", f"{W}/compute/{CID}/public_info", None,
     "ComputeClusterPublicInfoModel"),
    ("get_compute_cluster_nodes", (WS, CID), "GET", f"{W}/compute/{CID}/node?page=1&limit=1000&offset=0", None,
     list),
    ("get_compute_cluster_manifest", (WS, "nightly"), "GET", W + "/manifest/find?name=nightly", None,
     "ManifestModel"),
    ("start_compute_cluster_manifest", (WS, "nightly"), "POST", W + "/manifest/start",
     [["name", "nightly"], ["python_version", versions()[0]], ["ostrel_version", versions()[1]]], "ComputeModel"),
    ("unregister_compute_cluster_manifest", (WS, "a b"), "DELETE", W + "/manifest?name=a%20b", None, None),
]


@pytest.mark.parametrize("method, args, verb, target, body, result", REQUESTS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(REQUESTS)])
def test_each_method_sends_its_request(api, service, method, args, verb, target, body, result):
    got = getattr(api, method)(*args)
    log = rest(service)
    assert len(log) == 1
    assert (log[0]["method"], log[0]["target"]) == (verb, target)
    if body is None:
        assert log[0]["body"] == ""
    else:
        assert pairs(log[0]["body"]) == body
    if result is None:
        assert got is None
    elif result is list:
        assert type(got) is list and got
    else:
        assert type(got).__name__ == result
    assert dict(log[0]["headers"]).get("authorization", dict(log[0]["headers"]).get("Authorization")) == \
        "Bearer " + service.token


def test_start_and_register_bodies(api, service):
    api.start_compute(**start_args(instance_type=None, cpus=4, ram_gb=16, cpu_architectures=[ARCH.Arm64, ARCH.Arm64],
                                   big_instance_type="dropped", big_instance_multiplier=2, storage=5,
                                   big_instance_storage=7, env_vars={"B": "2", "A": "1"}, labels=("x",),
                                   log_level=oz.LogLevelModel.Debug, idle_timeout_mins=30,
                                   requirements_txt="numpy\n"))
    api.start_compute(**start_args(cluster_size=1, instance_type="m5", big_instance_storage=9))
    api.register_compute_cluster_manifest(WS, "nightly", 2, MODE, None, None, None, "m5", None, "m5.big", 3, None,
                                          None, {}, None, oz.LogLevelModel.Info, None)
    first, second, manifest = (pairs(e["body"]) for e in rest(service))
    specs = ["specs", [["cpus", 4], ["ram_gb", 16], ["cpu_architectures", ["Arm64", "Arm64"]], ["multiplier", 2]]]
    assert first == start_body(specs, storage=5, big_instance_storage=7, labels=["x"], log_level="Debug",
                               idle_timeout_mins=30, requirements_txt="numpy\n", env_vars=[["A", "1"], ["B", "2"]])
    assert second == start_body(INSTANCE_M5, cluster_size=1, big_instance_storage=9)
    expected = start_body(["instance_type", [["standard", "m5"], ["big", "m5.big"]]], log_level="Info")
    assert manifest == [["name", "nightly"], *expected]


def test_manifest_log_level_is_required(api, service):
    with pytest.raises(TypeError, match="'None' is not an instance of 'LogLevelModel'") as info:
        api.register_compute_cluster_manifest(WS, "n", 2, MODE, None, None, None, "m5", None, None, None, None,
                                              None, {}, None, None, None)
    assert notes_of(info.value) == noted("log_level")
    assert rest(service) == []


@pytest.mark.parametrize("status, query", [
    (None, ""),
    ([oz.ComputeStatusModel.Running, oz.ComputeStatusModel.Failed], "status=Running,Failed&"),
    ([], "status=&"),
])
def test_compute_status_filter(api, service, status, query):
    kwargs = {} if status is None else {"status": status}
    api.get_compute_clusters(WS, **kwargs)
    assert [e["target"] for e in rest(service)] == [f"{W}/compute?{query}page=1&limit=1000&offset=0"]


def test_a_cluster_of_the_service_moves_through_its_states(api, service):
    # Started: Starting, then Idle; stopped: Stopping, then Stopped. The
    # listing's status filter keeps the clusters in one of the statuses named.
    S = oz.ComputeStatusModel
    service.call("POST", "/admin/compute/config", {"starting_seconds": 0.5, "stopping_seconds": 0.5})
    assert api.start_compute(**start_args()).status == S.Starting
    assert api.get_compute_cluster(WS, CID).status == S.Starting
    wait_for(lambda: api.get_compute_cluster(WS, CID).status == S.Idle, "Idle cluster", timeout=10)
    assert [c.status for c in api.get_compute_clusters(WS, status=[S.Idle, S.Running])] == [S.Idle]
    assert api.get_compute_clusters(WS, status=[S.Starting]) == []
    api.stop_compute_cluster(WS, CID)
    assert api.get_compute_cluster(WS, CID).status == S.Stopping
    wait_for(lambda: api.get_compute_cluster(WS, CID).status == S.Stopped, "Stopped cluster", timeout=10)
    assert [c.status for c in api.get_compute_clusters(WS)] == [S.Stopped]


def test_results_carry_the_answers(api, service):
    defaults = api.get_workspace_default_compute_specs(WS)
    assert (defaults.instance_type, defaults.cpus, defaults.ram_gb, defaults.storage, defaults.cluster_size) == \
        ("m5.xlarge", None, None, 100, 3)
    service.script("rest", f"GET {W}/cluster-defaults", [
        {"json": {"instance_specs": {"specs": {"cpus": 8, "ram_gb": 32, "cpu_architectures": ["Arm64"],
                                               "multiplier": None}}, "storage": 5, "cluster_size": 2}},
        {"json": None}, {"json": None}])
    specs = api.get_workspace_default_compute_specs(WS)
    assert (specs.instance_type, specs.cpus, specs.ram_gb, specs.storage, specs.cluster_size) == (None, 8, 32, 5, 2)
    assert api.get_workspace_cluster_defaults(WS) is None
    assert api.get_workspace_default_compute_specs(WS) is None
    token = api.create_service_account(WS, "ci", "")
    assert token.api_secret == "fake-service-account-secret"
    assert not hasattr(api.get_service_accounts(WS)[0], "api_secret")
    assert api.get_workspace(WS).id == WS
    assert isinstance(api.get_user().id, uuid.UUID)


def test_listings_walk_every_page(api, service):
    listings = [page([{**service_workspace(), "name": f"w{n}"}], n, 12, 12) for n in range(1, 13)]
    service.script("rest", "GET /api/v1/workspace", listings)
    names = [w.name for w in api.get_workspaces()]
    assert names == [f"w{n}" for n in range(1, 13)]
    assert len(rest(service)) == 12


def service_workspace():
    import sys
    sys.path.insert(0, PEER_DIR)
    from ozpeer.fake_control_plane import workspace
    return workspace()


# --- errors ------------------------------------------------------------------------

def test_statuses_become_exceptions(api, service):
    service.script("rest", f"GET {W}", [{"status": 404, "body": "no such"}])
    with pytest.raises(oz.NotFoundError):
        api.get_workspace(WS)
    service.script("rest", f"GET {W}/aws/stack", [{"status": 404}])
    service.script("rest", f"GET /api/v1/workspace/aws/{WS}/stack", [{"status": 404}])
    with pytest.raises(oz.NotFoundError):
        api.get_workspace_stack(WS)
    service.script("rest", f"GET {W}/aws", [{"status": 404, "body": "{}"}, {"status": 403}])
    assert api.get_workspace_aws_connection(WS) is None
    with pytest.raises(ValueError):
        api.get_workspace_aws_connection(WS)
    service.script("rest", "POST /api/v1/organization", [{"status": 500, "sticky": True}])
    with pytest.raises(ValueError):
        api.create_organization("x")
    service.script("rest", f"GET {W}/compute/{CID}", [{"status": 404}])
    with pytest.raises(oz.NotFoundError):
        api.get_compute_cluster(WS, CID)


WORKSPACE_METHODS = [
    ("get_workspace", (WS,), f"GET {W}"),
    ("delete_workspace", (WS,), f"DELETE {W}"),
    ("delete_on_prem_workspace", (WS,), f"DELETE /api/v1/workspace/on-prem/{WS}"),
    ("get_workspace_cluster_defaults", (WS,), f"GET {W}/cluster-defaults"),
    ("get_workspace_default_compute_specs", (WS,), f"GET {W}/cluster-defaults"),
    ("set_workspace_cluster_defaults", (WS, "m5", None, None, None, None, 1), f"PUT {W}/cluster-defaults"),
]


@pytest.mark.parametrize("status,exc", [(404, oz.NotFoundError), (403, ValueError), (409, ValueError),
                                        (500, ValueError)])
@pytest.mark.parametrize("method,args,route", WORKSPACE_METHODS, ids=[m[0] for m in WORKSPACE_METHODS])
def test_a_refused_workspace_raises_one_class_for_every_method(api, service, method, args, route, status, exc):
    # Neither of NotFoundError and ValueError derives from the other: the class itself is pinned.
    service.script("rest", route, [{"status": status, "json": {"message": "workspace refused here", "errors": {}},
                                    "sticky": True}])
    with pytest.raises(Exception) as info:
        getattr(api, method)(*args)
    assert type(info.value) is exc
    assert "workspace refused here" in str(info.value)


def test_missing_credentials_send_nothing(api, service, monkeypatch):
    monkeypatch.delenv("OSTREL_ZURUD_ACCESS_TOKEN")
    api.clear_authentication()
    with pytest.raises(oz.AuthLoadError) as info:
        api.get_user()
    assert "Log in with `oc login` or set the environment variables." in str(info.value)
    assert rest(service) == []


def test_cleared_credentials_are_read_again(api, service, monkeypatch):
    assert api.get_auth_header() == "Bearer " + service.token
    other = service.mint(1800)
    monkeypatch.setenv("OSTREL_ZURUD_ACCESS_TOKEN", other)
    assert api.clear_authentication() is None
    assert api.get_auth_header() == "Bearer " + other
    api.get_user()
    assert dict(rest(service)[0]["headers"]).get("authorization") == "Bearer " + other


def test_unreachable_service_is_a_runtime_error(service):
    out = run_signed_in(service, """
        import uuid, ostrel_zurud as oz
        try:
            oz.ApiClient().get_workspace(uuid.uuid4())
        except RuntimeError as e:
            print("RuntimeError")
    """, {"OSTREL_ZURUD_API_ADDR": "https://127.0.0.1:9"})
    assert out.stdout.strip() == "RuntimeError", out.stderr


def test_interrupt_ends_a_slow_call(service):
    service.script("rest", f"GET {W}", [{"delay": 20, "json": {}}])
    out = run_signed_in(service, f"""
        import _thread, threading, time, uuid, ostrel_zurud as oz
        api = oz.ApiClient()
        threading.Timer(0.5, _thread.interrupt_main).start()
        start = time.monotonic()
        try:
            api.get_workspace(uuid.UUID("{WS}"))
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start < 5)
        print("clear", api.clear_authentication())
        # The REST fake sees the request's connection go while this process still runs.
        import json, urllib.request
        def admin(path):
            with urllib.request.urlopen("{service.admin}" + path) as r:
                return json.load(r)
        (entry,) = [e for e in admin("/admin/log?fake=rest")["entries"] if e["path"] == "{W}"]
        deadline = time.monotonic() + 15
        while entry["conn"] in admin("/admin/rest/connections")["open"] and time.monotonic() < deadline:
            time.sleep(0.02)
        print("abandoned", entry["conn"] not in admin("/admin/rest/connections")["open"])
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["interrupted True", "clear None", "abandoned True"], out.stderr


def test_two_threads_on_one_client(api, service):
    service.script("rest", f"GET {W}", [{"delay": 3, "json": service_workspace()}])
    order = []
    slow = threading.Thread(target=lambda: (api.get_workspace(WS), order.append("slow")))
    slow.start()
    wait_for(lambda: rest(service), "the slow request")
    api.get_user()
    order.append("fast")
    slow.join()
    assert order == ["fast", "slow"]


# --- local defaults -----------------------------------------------------------------

@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("OSTREL_ZURUD_CONFIG_DIR", str(tmp_path))
    oz.ApiClient().reload_config()
    yield tmp_path
    monkeypatch.undo()
    oz.ApiClient().reload_config()


def test_user_name_and_defaults_are_stored(api, service, config_dir, monkeypatch):
    assert api.get_username() is None
    assert api.set_username("ada") is None
    assert api.get_username() == "ada"
    assert 'username = "ada"' in (config_dir / "config.toml").read_text()
    monkeypatch.setenv("OSTREL_ZURUD_USER_NAME", "")
    assert api.get_username() == ""
    monkeypatch.delenv("OSTREL_ZURUD_USER_NAME")
    api.set_username()
    assert api.get_username() is None
    assert api.set_default_workspace(workspace_id=WS) == WS
    assert api.set_default_organization(organization_id=ORG) == ORG
    assert rest(service) == []
    (config_dir / "config.toml").write_text(f'default_workspace_id = "{ORG}"\n')
    assert api.get_default_workspace_id() == WS
    api.reload_config()
    assert api.get_default_workspace_id() == ORG
    assert api.get_default_organization_id() is None
    api.clear_default_workspace()
    api.clear_default_organization()
    assert api.get_default_workspace_id() is None


@pytest.mark.parametrize("value, expected", [
    (f"  {WS}\n", WS),
    ("{" + str(WS) + "}", WS),
    (f"urn:uuid:{WS}", WS),
    (WS.hex.upper(), WS),
    ("junk", ORG),
    ("", ORG),
])
def test_environment_overrides(api, config_dir, monkeypatch, value, expected):
    api.set_default_workspace(workspace_id=ORG)
    api.set_default_organization(organization_id=ORG)
    monkeypatch.setenv("OSTREL_ZURUD_DEFAULT_WORKSPACE_ID", value)
    monkeypatch.setenv("OSTREL_ZURUD_DEFAULT_ORGANIZATION_ID", value)
    assert api.get_default_workspace_id() == expected
    assert api.get_default_organization_id() == expected


# A save that fails for a reason other than signing in names what it failed
# on and says what helps, not how to sign in; the change stays in memory.
def test_failed_save_keeps_the_change_and_says_what_helps(api, config_dir):
    path = config_dir / "config.toml"
    path.mkdir()
    with pytest.raises(oz.AuthLoadError) as info:
        api.set_username("kept")
    assert str(info.value) == (
        f"Failed to write config: config file {path} could not be read (Is a directory (os error 21)), so it was "
        "left as it is\n\tMake it a file this user can read, or move it away, and try again. Until the file can be "
        "read, the change is kept in this process's memory only; the first read that gets past the file replaces "
        "it with what the file holds.")
    assert api.get_username() == "kept"


STORED = (f'default_workspace_id = "{WS}"\ndomain = "stored.example"\n\n'
          '[auth]\naccess_token = "stored-access"\nrefresh_token = "stored-refresh"\n')

# A child's save of the user name, and how it ended.
SAVE_THE_USER_NAME = """
try:
    api.set_username("changed")
    outcome = ["saved"]
except oz.AuthLoadError as e:
    outcome = ["AuthLoadError", str(e)]
"""

# The first read of config.toml fails, in a process of its own; then a save.
FIRST_READ_FAILS = r"""
import json, os, resource, sys
import ostrel_zurud as oz
way, path = sys.argv[1], os.path.join(os.environ["OSTREL_ZURUD_CONFIG_DIR"], "config.toml")
for name in ("OSTREL_ZURUD_USER_NAME", "OSTREL_ZURUD_DEFAULT_WORKSPACE_ID"):
    os.environ.pop(name, None)  # the file's settings, not the environment's
api = oz.ApiClient()
if way == "no descriptor free at the first read":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 256), hard))
    held = []
    try:
        while True:
            held.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    first = api.get_default_workspace_id()
    for fd in held:
        os.close(fd)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
else:
    os.remove(path)
    os.symlink("/dev/zero", path)
    first = api.get_default_workspace_id()
""" + SAVE_THE_USER_NAME + """
print(json.dumps({"first": str(first), "outcome": outcome, "user": api.get_username()}))
"""


# A config.toml that the process's first read could not read is never
# replaced by the defaults that read left: the save reads it again and
# changes what it holds; one it still cannot read stays as it is, and the
# save's error names it and says what helps.
@pytest.mark.parametrize("way", ["no descriptor free at the first read", "a symlink to /dev/zero in its place"])
def test_a_save_never_replaces_a_config_file_that_could_not_be_read(tmp_path, way):
    path = tmp_path / "config.toml"
    path.write_text(STORED)
    code = FIRST_READ_FAILS.replace("sys.argv[1]", repr(way))
    got = run_python_json(code, "the child never ended", extra_env={"OSTREL_ZURUD_CONFIG_DIR": str(tmp_path)})
    assert got["first"] == "None", got  # the first read failed
    assert got["user"] == "changed"
    if way == "no descriptor free at the first read":
        assert got["outcome"] == ["saved"]
        assert path.read_text() == f'default_workspace_id = "{WS}"\nusername = "changed"\ndomain = "stored.example"\n' \
                                   '\n[auth]\naccess_token = "stored-access"\nrefresh_token = "stored-refresh"\n'
        return
    assert got["outcome"] == ["AuthLoadError", f"Failed to write config: config file {path} could not be read (not a "
                              "regular file), so it was left as it is\n\tMake it a file this user can read, or move "
                              "it away, and try again. Until the file can be read, the change is kept in this "
                              "process's memory only; the first read that gets past the file replaces it with what "
                              "the file holds."], got
    assert os.readlink(path) == "/dev/zero"


# Without a configuration directory a save says which settings give one.
def test_a_save_without_a_configuration_directory_says_what_helps(tmp_path):
    code = """
import json, os
for name in ("OSTREL_ZURUD_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME", "OSTREL_ZURUD_USER_NAME"):
    os.environ.pop(name, None)
os.chdir(os.environ["OZ_TEST_CWD"])
import ostrel_zurud as oz
api = oz.ApiClient()
""" + SAVE_THE_USER_NAME + """
print(json.dumps({"outcome": outcome, "user": api.get_username()}))
"""
    got = run_python_json(code, "the child never ended", extra_env={"OZ_TEST_CWD": str(tmp_path)})
    assert got == {"outcome": ["AuthLoadError", "Failed to create config directory: Unable to determine user's "
                               "config directory\n\tSet HOME, or OSTREL_ZURUD_CONFIG_DIR to the folder to keep the "
                               "configuration in, and try again. The change is kept in this process's memory only."],
                   "user": "changed"}, got
    assert os.listdir(tmp_path) == []


def organizations(*names):
    return page([{**service_org(), "name": n, "id": str(uuid.UUID(int=i + 1))} for i, n in enumerate(names)])


def workspaces(*names):
    return page([{**service_workspace(), "name": n, "id": str(uuid.UUID(int=i + 1))} for i, n in enumerate(names)])


def service_org():
    from ozpeer.fake_control_plane import organization
    return organization()


def test_lookups_by_name(api, service, config_dir):
    service.script("rest", "GET /api/v1/workspace", [workspaces("Prod", "production", "prod ")])
    assert api.set_default_workspace("pROD") == uuid.UUID(int=1)
    assert api.get_default_workspace_id() == uuid.UUID(int=1)
    service.script("rest", "GET /api/v1/workspace", [workspaces("Ärger")])
    with pytest.raises(ValueError, match="does not exist"):
        api.set_default_workspace("ärger")
    service.script("rest", "GET /api/v1/workspace", [workspaces("a", "A")])
    with pytest.raises(ValueError) as info:
        api.set_default_workspace("a")
    assert str(info.value).endswith(".\n\nHint: pass an organization to disambiguate.")
    service.reset()
    service.script("rest", "GET /api/v1/organization", [organizations("other")])
    with pytest.raises(ValueError, match="No organization named"):
        api.set_default_workspace("a", organization_name="acme")
    assert [e["path"] for e in rest(service)] == ["/api/v1/organization"]
    service.reset()
    service.script("rest", "GET /api/v1/organization", [organizations("acme")])
    service.script("rest", "GET /api/v1/workspace", [workspaces("a")])
    assert api.resolve_default_workspace_id("a", organization_name="ACME") == uuid.UUID(int=1)
    assert [e["target"] for e in rest(service)][1].endswith(f"&name=a&organization_id={uuid.UUID(int=1)}")


def test_resolution_falls_back_to_the_user(api, service, config_dir):
    api.clear_default_workspace()
    assert api.resolve_default_workspace_id() == WS  # the user's default at the service
    service.reset()
    api.set_default_workspace(workspace_id=ORG)
    assert api.resolve_default_workspace_id() == ORG
    assert rest(service) == []


# --- compute-context resolution ------------------------------------------------------

def test_resolution_reads_the_defaults_once(service):
    service.script("rest", f"GET {W}/cluster-defaults", [
        {"json": {"instance_specs": {"specs": {"cpus": 4, "ram_gb": 16, "cpu_architectures": ["Arm64"],
                                               "multiplier": 2}}, "storage": 100, "cluster_size": 5}}])
    specs = oz.resolve_compute_context_specs(WS)
    assert (specs.cpus, specs.memory, specs.cpu_architectures, specs.instance_type, specs.big_instance_type,
            specs.big_instance_multiplier, specs.storage, specs.big_instance_storage, specs.cluster_size) == \
        (4, 16, [ARCH.Arm64], None, None, 2, 100, None, 5)
    assert len(rest(service)) == 1
    service.reset()
    given = oz.resolve_compute_context_specs(WS, instance_type="m5", storage=10, cluster_size=2)
    assert (given.instance_type, given.cpu_architectures, given.storage, given.cluster_size) == ("m5", None, 10, 2)
    assert rest(service) == []


def test_resolution_failures(service):
    with pytest.raises(oz.ComputeClusterMisspecified, match="^`cpus` and `memory` must be specified together$"):
        oz.resolve_compute_context_specs(WS, cpus=2, big_instance_type="big")
    with pytest.raises(TypeError, match="Expected a `uuid.UUID` instance.") as info:
        oz.resolve_compute_context_specs(str(WS))
    assert notes_of(info.value) == noted("workspace_id")
    with pytest.raises(OverflowError) as info:
        oz.resolve_compute_context_specs(WS, cpus=-1)
    assert notes_of(info.value) == noted("cpus")
    assert rest(service) == []
    service.script("rest", f"GET {W}/cluster-defaults", [{"status": 404}, {"json": None}])
    with pytest.raises(ValueError):
        oz.resolve_compute_context_specs(WS, instance_type="m5")
    with pytest.raises(oz.ComputeClusterMisspecified,
                       match="^Compute specification not provided and no defaults available for workspace.$"):
        oz.resolve_compute_context_specs(WS)


# --- sign-in -----------------------------------------------------------------------

def authorization(entry):
    return {k.lower(): v for k, v in entry["headers"]}.get("authorization")


LOGIN_CHILD = """
import io, json, os, sys, ostrel_zurud as oz
captured = sys.stdout = io.StringIO()
api = oz.ApiClient()
result = {}
if os.environ.get("OZ_LOGIN") == "1":
    result["login"] = api.login()
result["header"] = api.get_auth_header()
api.get_user()
result["second"] = oz.ApiClient().get_auth_header()
result["python_stdout"] = captured.getvalue()
with open(os.environ["OZ_RESULT"], "w") as f:
    json.dump(result, f)
"""


def test_login_through_the_browser(service, tmp_path):
    config = tmp_path / "config"
    record = tmp_path / "browser.txt"
    interval = service.call("POST", "/admin/auth/config", {})["interval"]
    service.call("POST", "/admin/auth/config", {"interval": 1})
    env = child_env(extra={**service.api_env(), "OSTREL_ZURUD_CONFIG_DIR": str(config),
                           "BROWSER": os.path.join(PEER_DIR, "browser_standin.py"), "OZ_BROWSER_RECORD": str(record),
                           "OZ_RESULT": str(tmp_path / "result.json")},
                    drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET"))

    def run(login):
        r = subprocess.run([sys.executable, "-c", LOGIN_CHILD], env={**env, "OZ_LOGIN": login}, capture_output=True,
                           text=True, timeout=60, cwd=str(tmp_path))
        assert r.returncode == 0, r.stderr
        return r.stdout, json.loads((tmp_path / "result.json").read_text())

    try:
        stdout, got = run("1")
    finally:
        service.call("POST", "/admin/auth/config", {"interval": interval})
    assert len([e for e in service.log("auth") if e["path"].endswith("/auth/device")]) == 1
    # The browser was sent to the device page of a code that was then redeemed.
    url = record.read_text().removesuffix("\n")
    prefix = f"{service.fakes['auth']['origin']}/realms/Ostrel/device?user_code="
    assert url.startswith(prefix)
    user_code = url[len(prefix):]
    devices = service.call("GET", "/admin/auth/state")["devices"].values()
    assert [d["state"] for d in devices if d["user_code"] == user_code] == ["used"]
    # The texts go to the process's standard output, not through sys.stdout.
    assert stdout == ("Please complete the login process in your browser.\n"
                      "If your browser did not open automatically, please go to the following URL:\n"
                      f"{url}\nYour login code is: {user_code}\n")
    assert got["python_stdout"] == "" and got["login"] is None
    header = got["header"]
    assert header.startswith("Bearer ") and got["second"] == header
    (me,) = [e for e in rest(service) if e["path"] == "/api/v1/user/me"]
    assert authorization(me) == header
    stored = config / "config.toml"
    assert stat.S_IMODE(os.stat(stored).st_mode) == 0o600
    assert header[len("Bearer "):] in stored.read_text()

    # Another process signs in with the stored tokens: no sign-in traffic.
    service.reset()
    stdout, again = run("0")
    assert stdout == "" and again["header"] == header
    assert service.log("auth") == []
    assert [authorization(e) for e in rest(service)] == [header]


def test_service_account_sign_in(api, service):
    api.authenticate("svc", "a b+c", False)
    (post,) = service.log("auth")
    assert (post["method"], post["path"]) == ("POST", "/realms/Ostrel/protocol/openid-connect/token")
    assert post["body"] == ("client_id=OstrelZurud&grant_type=password&password=a+b%2Bc"
                            "&username=svc%40serviceaccount.ostrel.cloud")
    assert authorization(post) is None
    header = api.get_auth_header()
    assert header != "Bearer " + service.token
    (me,) = rest(service)
    assert me["path"] == "/api/v1/user/me" and authorization(me) == header
