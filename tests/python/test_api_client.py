"""ApiClient against the local service: the class and its signatures, the
argument kinds, the request every method sends and the result it returns,
the error conversions, the local defaults and their lookups, interrupts and
threads.

The shared control-plane client reads its address and CA once per process,
so the environment is set before the first ApiClient() of this process;
what needs another environment (no service, an interrupt) runs in a child
interpreter.
"""

import base64
import datetime
import hashlib
import json
import os
import stat
import subprocess
import sys
import textwrap
import threading
import types
import uuid

import numpy
import pytest

import ostrel_zurud as oz
from conftest import PEER_DIR, child_env, notes_of, noted
from support import CID, ORG, QID, UID, W, WS, SubUUID, calls, run_signed_in, settings, start_args, wait_for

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
    def listing(n, total):
        return {"json": {"pagination": {"page": n, "limit": 1000, "amount": 1, "total_pages": total,
                                        "total_count": total},
                         "result": [{**service_workspace(), "name": f"w{n}"}]}}
    service.script("rest", "GET /api/v1/workspace", [listing(n, 12) for n in range(1, 13)])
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


def test_failed_save_keeps_the_change(api, config_dir):
    # A directory in the file's place makes the final rename fail.
    (config_dir / "config.toml").mkdir()
    with pytest.raises(oz.AuthLoadError) as info:
        api.set_username("kept")
    assert "Log in with `oc login`" in str(info.value)
    assert api.get_username() == "kept"


def organizations(*names):
    return {"json": {"pagination": {"page": 1, "limit": 1000, "amount": len(names), "total_pages": 1,
                                    "total_count": len(names)},
                     "result": [{**service_org(), "name": n, "id": str(uuid.UUID(int=i + 1))}
                                for i, n in enumerate(names)]}}


def workspaces(*names):
    return {"json": {"pagination": {"page": 1, "limit": 1000, "amount": len(names), "total_pages": 1,
                                    "total_count": len(names)},
                     "result": [{**service_workspace(), "name": n, "id": str(uuid.UUID(int=i + 1))}
                                for i, n in enumerate(names)]}}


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


# --- queries over the control plane's gRPC service ------------------------------------
# The front door serves them on the API address, so they run in this process.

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
