"""Every control-plane route of the REST fake, with fixtures.

Plugs into fake_rest (no server of its own): its handler answers the routes
below, echoing what the request names (ids in the path, names in the body)
so tests can tell answers apart. Scripts of the REST fake still take
precedence; a listing of many pages is scripted there, one step per page.
Records are complete: every key the client's readers require is present.

A cluster started here moves as a real one does (Clusters, below), so that a
client waiting for it to be ready sees it become so.
"""

import json
import re
import threading
import time
from urllib.parse import parse_qs

from . import fake_rest

TIME = "2024-05-01T10:00:00Z"
ORG_ID = fake_rest.ORGANIZATION["id"]
WS_ID = fake_rest.WORKSPACE["id"]
USER_ID = fake_rest.USER["id"]
COMPUTE_ID = "0b7c2d9e-3f41-4a5b-8c6d-7e8f9a0b1c2d"
QUERY_ID = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"
TOKEN_ID = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f"
SA_USER = "4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a"


def organization(oid=ORG_ID, name="analytics"):
    return {
        "id": oid,
        "name": name,
        "description": "",
        "avatar_url": None,
        "creator_id": USER_ID,
        "subscription_state": "Trial",
        "trial_started_at": TIME,
        "trial_expires_at": None,
        "tier": "PayAsYouGo",
        "created_at": TIME,
        "updated_at": TIME,
        "deleted_at": None,
    }


def workspace(wid=WS_ID, name="default", org=ORG_ID, deployment="Aws"):
    return dict(fake_rest.WORKSPACE, id=wid, name=name, organization_id=org, deployment=deployment)


def compute(cid=COMPUTE_ID, wid=WS_ID, status="Running"):
    return {
        "id": cid,
        "user_id": USER_ID,
        "workspace_id": wid,
        "name": None,
        "instance_type": "m5.xlarge",
        "cpu_architectures": ["X86_64"],
        "cluster_size": 2,
        "termination": None,
        "gc_inactive_hours": 24,
        "request_time": TIME,
        "mode": "Direct",
        "deployment_type": "Aws",
        "ostrel_version": "1.2.3",
        "status": status,
        "connection_status": "Connected",
        "log_level": "Info",
    }


def node(cid=COMPUTE_ID, n=0):
    return {"cluster_id": cid, "private_address": f"10.0.0.{n}", "cpus": 4, "memory_mb": 16384, "storage_mb": None}


def manifest(wid=WS_ID, name="nightly"):
    return {
        "id": COMPUTE_ID,
        "workspace_id": wid,
        "name": name,
        "instance_type": "m5.xlarge",
        "cluster_size": 2,
        "mode": "Direct",
        "idle_timeout_mins": 30,
        "ostrel_version": "1.2.3",
        "python_version": "3.11.4",
        "log_level": "Info",
        "requirements_txt": None,
        "env_vars": {"A": "1"},
        "live_cluster_id": None,
    }


def query(qid=QUERY_ID, wid=WS_ID):
    return {
        "id": qid,
        "workspace_id": wid,
        "cluster_id": COMPUTE_ID,
        "user_id": USER_ID,
        "request_time": TIME,
        "status_code": "Success",
        "status_updated_at": TIME,
        "created_at": TIME,
        "updated_at": TIME,
        "latest_status": "Success",
        "latest_status_time": TIME,
        "active_share_count": 0,
        "label_ids": None,
    }


def connection(wid=WS_ID, status="Completed"):
    return {
        "workspace_id": wid,
        "status": status,
        "console_url": "https://console.aws.example/stack",
        "stack_name": "ostrel-stack",
        "region": "eu-west-1",
        "account_id": "123456789012",
        "worker_role_arn": None,
        "cfn_template_version": "6",
        "latest_cfn_template_version": "7",
    }


class Clusters:
    """The clusters started and stopped through this fake, by workspace and id.

    A started cluster is Starting for `starting_seconds`, then Idle (ready,
    running no query) until it is stopped; a stopped one is Stopping for
    `stopping_seconds`, then Stopped. A cluster this fake neither started
    nor stopped is the fixture's, Running someone's query. The durations,
    short so that tests and the demo wait little, are set by the admin route
    POST /admin/compute/config ({"starting_seconds": s, "stopping_seconds": s});
    a reset forgets the clusters and restores them.
    """

    STARTING_SECONDS = 3.0
    STOPPING_SECONDS = 3.0

    def __init__(self):
        self._lock = threading.Lock()
        self._clusters = {}  # (workspace id, cluster id) -> (phase, since, seconds)
        self.reset()

    def reset(self):
        with self._lock:
            self._clusters.clear()
            self.durations = {"starting_seconds": self.STARTING_SECONDS, "stopping_seconds": self.STOPPING_SECONDS}

    def configure(self, body):
        durations = {}
        for name in ("starting_seconds", "stopping_seconds"):
            if name in body:
                value = body[name]
                if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value <= 3600:
                    return 400, {"error": f"{name} must be a number of seconds from 0 to 3600"}
                durations[name] = float(value)
        with self._lock:
            self.durations.update(durations)
            return 200, dict(self.durations)

    def start(self, wid, cid):
        with self._lock:
            self._clusters[(wid, cid)] = ("start", time.monotonic(), self.durations["starting_seconds"])
        return self.status(wid, cid)

    def stop(self, wid, cid):
        with self._lock:
            self._clusters[(wid, cid)] = ("stop", time.monotonic(), self.durations["stopping_seconds"])

    def status(self, wid, cid):
        with self._lock:
            found = self._clusters.get((wid, cid))
        if found is None:
            return "Running"
        phase, since, seconds = found
        moving = time.monotonic() < since + seconds
        if phase == "start":
            return "Starting" if moving else "Idle"
        return "Stopping" if moving else "Stopped"


CLUSTERS = Clusters()


def started(wid):
    return compute(wid=wid, status=CLUSTERS.start(wid, COMPUTE_ID))


def cluster(wid, cid):
    return compute(cid, wid, CLUSTERS.status(wid, cid))


def stopped(wid, cid):
    CLUSTERS.stop(wid, cid)
    return 202, None


def clusters(wid, query):
    """The workspace's listing; `status=A,B` keeps the clusters in one of those
    statuses (an empty value, like none, keeps all)."""
    listed = [cluster(wid, COMPUTE_ID)]
    wanted = [s for v in parse_qs(query).get("status", []) for s in v.split(",") if s]
    return page([c for c in listed if not wanted or c["status"] in wanted])


def page(items):
    return fake_rest._page(items)


def _json(body):
    try:
        return json.loads(body or b"{}")
    except ValueError:
        return {}


U = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"
W = "/api/v1/workspace/" + U

# (method, path pattern, fn(groups, query, body) -> (status, json))
ROUTES = [
    ("GET", "/api/v1/organization", lambda g, q, b: (200, page([organization()]))),
    ("POST", "/api/v1/organization", lambda g, q, b: (201, organization(name=_json(b).get("name", "")))),
    ("GET", "/api/v1/organization/" + U, lambda g, q, b: (200, organization(g[0]))),
    ("DELETE", "/api/v1/organization/" + U, lambda g, q, b: (204, None)),
    ("GET", "/api/v1/workspace", lambda g, q, b: (200, page([workspace()]))),
    ("POST", "/api/v1/workspace", lambda g, q, b: (200, workspace(name=_json(b).get("name", ""), org=_json(b).get("organization_id", ORG_ID)))),
    ("POST", "/api/v1/workspace/aws", lambda g, q, b: (200, dict(workspace(name=_json(b).get("name", "")), url="https://setup.example/full", barebones_url="https://setup.example/bare"))),
    ("POST", "/api/v1/workspace/on-prem", lambda g, q, b: (200, workspace(name=_json(b).get("name", ""), deployment="OnPrem"))),
    ("DELETE", "/api/v1/workspace/on-prem/" + U, lambda g, q, b: (204, None)),
    ("GET", "/api/v1/workspace/aws/" + U + "/setup-url", lambda g, q, b: (200, {
        "setup_url": "https://setup.example/full", "barebones_setup_url": "https://setup.example/bare",
        "template_url": "https://template.example/full", "barebones_template_url": "https://template.example/bare"})),
    ("GET", "/api/v1/workspace/aws/" + U + "/stack", lambda g, q, b: (200, {"workspace_id": g[0], "console_url": "https://console.aws.example/stack"})),
    ("GET", W, lambda g, q, b: (200, workspace(g[0]))),
    ("DELETE", W, lambda g, q, b: (200, {"stack_name": "ostrel-stack", "url": "https://console.aws.example/stack"})),
    ("GET", W + "/cluster-defaults", lambda g, q, b: (200, {"instance_specs": {"instance_type": {"standard": "m5.xlarge", "big": None}}, "storage": 100, "cluster_size": 3})),
    ("PUT", W + "/cluster-defaults", lambda g, q, b: (204, None)),
    ("GET", W + "/aws", lambda g, q, b: (200, connection(g[0]))),
    ("DELETE", W + "/aws", lambda g, q, b: (200, {"stack_name": "ostrel-stack", "url": "https://console.aws.example/stack"})),
    ("GET", W + "/manifest/find", lambda g, q, b: (200, manifest(g[0], parse_qs(q).get("name", [""])[0]))),
    ("POST", W + "/manifest", lambda g, q, b: (200, manifest(g[0], _json(b).get("name", "")))),
    ("DELETE", W + "/manifest", lambda g, q, b: (204, None)),
    ("POST", W + "/manifest/start", lambda g, q, b: (200, started(g[0]))),
    ("POST", W + "/compute/start", lambda g, q, b: (200, started(g[0]))),
    ("GET", W + "/compute", lambda g, q, b: (200, clusters(g[0], q))),
    ("GET", W + "/compute/" + U, lambda g, q, b: (200, cluster(g[0], g[1]))),
    ("POST", W + "/compute/" + U + "/stop", lambda g, q, b: stopped(g[0], g[1])),
    ("GET", W + "/compute/" + U + "/public_info", lambda g, q, b: (200, {
        "cluster_id": g[1], "public_address": "203.0.113.7", "public_server_key": "c2VydmVyLWtleQ==",
        "scheduler": {"address": "https://203.0.113.7:5051", "tls_server_name": "scheduler.cluster"},
        "observatory": {"address": "https://203.0.113.7:3001", "tls_server_name": None}})),
    ("GET", W + "/compute/" + U + "/node", lambda g, q, b: (200, page([node(g[1], 1), node(g[1], 2)]))),
    ("GET", W + "/query", lambda g, q, b: (200, page([query(wid=g[0])]))),
    ("GET", W + "/query/" + U, lambda g, q, b: (200, dict(query(g[1], g[0]), result={
        "total_stages": 3, "finished_stages": 3, "failed_stages": 0, "n_rows_result": 42,
        "file_type_sink": "Parquet", "errors": []}))),
    ("POST", W + "/query/" + U + "/cancel", lambda g, q, b: (200, None)),
    ("POST", W + "/query/" + U + "/started", lambda g, q, b: (204, None)),
    ("POST", W + "/query/" + U + "/failed", lambda g, q, b: (204, None)),
    ("PUT", W + "/query/" + U, lambda g, q, b: (204, None)),
    ("PATCH", "/api/v1/user", lambda g, q, b: (204, None)),
    ("GET", W + "/token", lambda g, q, b: (200, [
        {"id": TOKEN_ID, "workspace_id": g[0], "description": "nightly jobs", "created_at": TIME, "name": "ci"}])),
    ("POST", W + "/token", lambda g, q, b: (200, {
        "id": TOKEN_ID, "username": SA_USER, "api_secret": "fake-service-account-secret", "workspace_id": g[0],
        "description": _json(b).get("description"), "created_at": TIME})),
    ("DELETE", W + "/token/" + U, lambda g, q, b: (204, None)),
]

_COMPILED = [(m, re.compile(p + "$"), fn) for m, p, fn in ROUTES]


def answer(method, path, query, body):
    for m, pattern, fn in _COMPILED:
        if m != method:
            continue
        found = pattern.match(path)
        if found:
            return fn(found.groups(), query, body)
    return None


def attach(state):
    state.reset_hooks.append(CLUSTERS.reset)
    state.admin_route("POST", "/admin/compute/config")(CLUSTERS.configure)


fake_rest.ROUTE_HANDLERS.append(answer)
fake_rest.START_HOOKS.append(attach)
