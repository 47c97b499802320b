"""The demo against the local service.

Starts the local service, makes a stand-in `ostrel` distribution visible,
imports the module and shows what it can do so far: the version functions,
a token-expiry check, model classes, and a query submitted straight to the
local scheduler and followed there.

Everything the run writes (the local service's CA and its key, the demo's
configuration folders with their tokens, the stand-in distribution) goes
into one temporary folder, which the run removes as it ends, however it ends
short of being killed (scripts/demo also runs it with a temporary directory
of its own, which it removes in any case).
"""

import signal
import time

# The signals that end the demo (a Ctrl-C, a termination, a hang-up). Each
# ends the run where it comes (a Ctrl-C as KeyboardInterrupt, the others as
# SystemExit), except while they are held, when it is noted and waits: from
# this first line until the folder is made and known, and from the moment
# the run ends to the exit, so that the clean-up (the local service stopped,
# then the folder removed) runs whole whatever comes during it. One that the
# interpreter drops (raised in a finalizer, it is printed and lost) leaves
# the next one to end the run.
#
# One ending at a time: from the moment one is raised, the others are held
# too, so that none comes on top of it while it unwinds the run and before
# the clean-up holds them (an interpreter may run a handler between any two
# steps, 3.10 even between `except` and its first line). One raised that no
# one took within a few seconds was dropped, and the next ends the run.
ENDINGS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_came = []  # the ending signals that came while they were held, in order
_held = True
_raised_at = None  # when the ending in flight was raised; None once taken
_LOST_AFTER = 3.0


def _on_ending(signum, _frame):
    if not _held or (_raised_at is not None and time.monotonic() - _raised_at > _LOST_AFTER):
        _end_now(signum)
    _came.append(signum)


def _end_now(signum):
    global _held, _raised_at
    _held = True
    _raised_at = time.monotonic()
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise SystemExit(128 + signum)


def _release():
    """From here an ending signal ends the run where it comes; one that came
    while they were held, at once."""
    global _held
    _held = False
    if _came:
        _end_now(_came.pop(0))


for _sig in ENDINGS:
    # One that is ignored stays so, as the interpreter leaves a background job's SIGINT.
    if signal.getsignal(_sig) is not signal.SIG_IGN:
        signal.signal(_sig, _on_ending)

# Every import of the run is made here, with the ending signals held, but
# the module's own (run_demo), which holds them too: a KeyboardInterrupt
# raised inside an import may be dropped (the import machinery prints and
# drops one raised in its own callbacks; the module's start, one that fails
# its exit hook's registration, in silence). So are the imports that the
# steps would make at their first use: a host name's first lookup imports
# its codec, the module's first id imports uuid.
import base64  # noqa: E402
import datetime  # noqa: E402
import encodings.idna  # noqa: E402,F401
import json  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import uuid  # noqa: E402

import msgpack  # noqa: E402
import pyarrow as pa  # noqa: E402
import pyarrow.ipc as ipc  # noqa: E402

from ozpeer.client import LocalService, do_get_step, flight_info, signals_held  # noqa: E402
from ozpeer.site import make_site  # noqa: E402

PEER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__import__("ozpeer").__file__)))


def demo_token(seconds_left):
    payload = json.dumps({"exp": int(time.time()) + seconds_left, "sub": "demo"}).encode()
    body = base64.urlsafe_b64encode(payload).decode().rstrip("=")
    return f"eyJhbGciOiJub25lIn0.{body}.demo-signature"


def show_model_classes(oz):
    arch = oz.DBCPUArchitectureModel.from_str("arm64")
    specs = oz.ComputeContextSpecs(cpus=8, memory=32, cpu_architectures=[arch], cluster_size=3)
    print(f"DBCPUArchitectureModel.from_str('arm64'): {arch!r} (int {int(arch)}, as_str {arch.as_str()!r})")
    print(f"{oz.ComputeContextSpecs.__name__}{oz.ComputeContextSpecs.__text_signature__}")
    for name in ("cpus", "memory", "cpu_architectures", "instance_type", "cluster_size"):
        print(f"  .{name} = {getattr(specs, name)!r}")
    try:
        oz.ComputeContextSpecs(cpu_architectures="arm64", cluster_size=3)
    except TypeError as e:
        # The note that says where the value went wrong comes with 3.11's add_note.
        notes = getattr(e, "__notes__", [])
        print(f"  cpu_architectures='arm64' is refused: {e}" + (f" ({notes[0]})" if notes else ""))
    print(f"ComputeStatusModel.Failed == 7: {oz.ComputeStatusModel.Failed == 7}")


def show_scheduler(oz, service):
    """Connect to the local scheduler, submit a plan, follow it."""
    grpc_port = service.fakes["grpc"]["plain_port"]
    obs_port = service.fakes["observatory"]["plain_port"]
    os.environ["OSTREL_ZURUD_ACCESS_TOKEN"] = demo_token(3600)
    client = oz.SchedulerClient(oz.ClientOptions(f"http://127.0.0.1:{grpc_port}"),
                                oz.ClientOptions(f"http://127.0.0.1:{obs_port}"))
    settings = oz.serialize_query_settings(
        engine="auto", plan_dot=False, shuffle_opts=oz.PyShuffleOpts.new("zstd", "ipc", None), n_retries=1,
        n_workers=oz.PyNumWorkers(1, 4), distributed_settings=None, optimization_flags=None,
        flight_ttl=datetime.timedelta(minutes=5), flight_maintain_order=True, priority=0)
    query_id = client.do_query(b"\x93plan", settings, username="demo", labels=["demo"])
    print(f"SchedulerClient.do_query -> {query_id!r}")
    print(f"  get_direct_query_status -> {client.get_direct_query_status(query_id)!r}")
    info = client.get_direct_query_result(query_id, 5000)
    print(f"  get_direct_query_result -> {type(info).__name__}")
    versions = client.get_compute_versions()
    print(f"  get_compute_versions -> compute plane {versions.compute_plane_version!r}")
    details = client.get_query_details(query_id)
    print(f"  get_query_details -> status {details.status!r}, requested {details.request_time}")
    print(f"  cancel_direct_query -> {client.cancel_direct_query(query_id)!r}")
    (submit,) = [e for e in service.log("grpc") if e["path"].endswith("/SubmitQuery")]
    headers = sorted(k for k, _ in submit["metadata"] if k.startswith("x-") or k == "authorization")
    print(f"  the scheduler saw the headers {', '.join(headers)}")
def stream_a_result(service, oz):
    """A finished query's result in two endpoints, read into pyarrow through FlightResult."""
    parts = [pa.table({"city": ["Oslo", "Lima"], "temp_c": [3.5, 19.0]}),
             pa.table({"city": ["Perth"], "temp_c": [24.25]})]

    def stream_of(table):
        sink = pa.BufferOutputStream()
        with ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        return sink.getvalue().to_pybytes()

    flight = "/arrow.flight.protocol.FlightService/"
    info = flight_info(parts[0].schema.serialize().to_pybytes(), [b"part-1", b"part-2"])
    service.script("grpc", flight + "PollFlightInfo", [{"json": [{"info": info}]}])
    service.script("grpc", flight + "DoGet", [do_get_step(stream_of(t)) for t in parts])
    port = service.fakes["grpc"]["plain_port"]
    client = oz.SchedulerClient.without_default_auth(oz.ClientOptions(f"http://127.0.0.1:{port}"),
                                                     oz.ClientOptions("http://127.0.0.1:9"))
    result = client.scan_flight(uuid.uuid4())
    table = pa.RecordBatchReader.from_stream(result).read_all()
    print(f"scan_flight -> {type(result).__name__}, read by pyarrow: {table.num_rows} rows")
    print(table)
def show_query_telemetry(oz, service):
    # The observer's reports go to the local service's control-plane fake.
    os.environ["OSTREL_ZURUD_API_ADDR"] = service.fakes["rest"]["base_url"]
    os.environ["SSL_CERT_FILE"] = service.ca
    os.environ["OSTREL_ZURUD_ACCESS_TOKEN"] = demo_token(3600)

    class Exporter:
        def snapshot_query_metrics(self):
            return msgpack.packb([{"phys_node_key": 1, "rows_sent": 42, "done": True}])

    workspace, query = uuid.UUID(int=0x5EED), uuid.uuid4()
    observer = oz.QueryZurudObserver(workspace)
    observer.on_query_started(query)
    ir_plan = msgpack.packb([{"id": 0, "input_ids": [], "properties": {"type": "Select", "exprs": ["col(\"a\")"]}}])
    phys_plan = msgpack.packb([{"id": 1, "input_ids": [], "properties": {"type": "InMemorySink"}}])
    poller = observer.on_query_planned(query, Exporter(), ir_plan, phys_plan)
    poller.close()  # returns once the final metrics sample was reported
    print(f"query {query} reported through QueryZurudObserver:")
    for e in service.log("rest"):
        if "/query/" in e["path"]:
            body = json.loads(e["body"] or "{}")
            what = "final metrics" if body.get("is_final") else "plan" if body.get("plan") else "started"
            print(f"  {e['method']} {e['path']} ({what})")
            if what == "plan":
                for n in body["plan"]["ir_plan"]["nodes"] + body["plan"]["phys_plan"]["nodes"]:
                    print(f"    node {n['id']}: {n['type_id']}, subtitle {n['subtitle']!r}")
    with oz.TraceSpan("demo") as span:
        print(f"inside {type(span).__name__}; flush_traces() -> {oz.flush_traces()}")


def main():
    global _held, _raised_at
    work = service = None
    status = 128 + signal.SIGINT
    try:
        work = tempfile.mkdtemp(prefix="oz-demo-")
        # The demo's children are in sessions of their own (see run_child):
        # the service is stopped in the clean-up, which knows it before it runs.
        service = LocalService(os.path.join(work, "peer"), own_session=True, start=False)
        _release()
        run_demo(work, service)
        status = 0
    except KeyboardInterrupt:
        # Taken: what comes from here on is held for good (the handler held
        # them as it raised).
        _raised_at = None
        # As oc ends on a Ctrl-C: a traceback of where the demo was would
        # tell nothing.
        print("demo: interrupted", file=sys.stderr)
    finally:
        _held, _raised_at = True, None
        if service is not None:
            service.stop()
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
        # Nothing is left to end: the exit runs out (bounded) with the status
        # found, rather than being killed by a signal that the interpreter's
        # last steps would put back to its default.
        for sig in ENDINGS:
            if signal.getsignal(sig) is _on_ending:
                signal.signal(sig, signal.SIG_IGN)
    if status == 0 and _came:  # as the demo cleaned up after its end
        if _came[0] == signal.SIGINT:
            print("demo: interrupted", file=sys.stderr)
        status = 128 + _came[0]
    return status


def run_demo(work, service):
    site = make_site(os.path.join(work, "site"), "1.30.0")
    sys.path.insert(0, site)
    os.environ["OSTREL_ZURUD_CONFIG_DIR"] = os.path.join(work, "config")

    service.start()
    print(f"local service: admin on port {service.ready['admin_port']}, CA {service.ca}")
    with signals_held():  # see the imports above
        import ostrel_zurud

    print(f"ostrel_zurud exports: {', '.join(ostrel_zurud.__all__)}")
    print(f"ostrel_version(): {ostrel_zurud.ostrel_version()}")
    print(f"python_version(): {ostrel_zurud.python_version()}")
    token = demo_token(30)
    print(f"token expiring in 30 s, expired now?      {ostrel_zurud.py_is_token_expired(token, None)}")
    margin = datetime.timedelta(seconds=60)
    print(f"token expiring in 30 s, expired with 60 s margin? {ostrel_zurud.py_is_token_expired(token, margin)}")
    show_model_classes(ostrel_zurud)
    use_local_service(service)
    show_scheduler(ostrel_zurud, service)
    stream_a_result(service, ostrel_zurud)
    run_oc_steps(service, site, work)
    run_api_client_steps(ostrel_zurud, service)
    show_query_telemetry(ostrel_zurud, service)


def run_oc_steps(service, site, work):
    """The `oc` command line against the local service: sign in through the
    browser stand-in, then list workspaces and compute clusters."""
    oc = shutil.which("oc", path=os.path.dirname(sys.executable)) or shutil.which("oc")
    if not oc:
        raise RuntimeError("the oc command is not installed")
    service.call("POST", "/admin/auth/config", {"interval": 1})
    no_proxy = "localhost,127.0.0.1,::1,.localhost"
    env = dict(os.environ)
    env.pop("OSTREL_ZURUD_ACCESS_TOKEN", None)
    env.update(
        PYTHONPATH=site,
        OSTREL_ZURUD_API_ADDR=service.fakes["rest"]["base_url"],
        OSTREL_ZURUD_DOMAIN=service.fakes["auth"]["domain"],
        OSTREL_ZURUD_CONFIG_DIR=os.path.join(work, "oc-config"),
        SSL_CERT_FILE=service.ca,
        BROWSER=os.path.join(PEER_DIR, "browser_standin.py"),
        NO_PROXY=no_proxy,
        no_proxy=no_proxy,
    )
    for args in (["--version"], ["login"], ["workspace", "list"], ["compute", "list"], ["organization", "list"]):
        print(f"$ oc {' '.join(args)}", flush=True)
        status = run_child([oc, *args], env=env)
        if status != 0:
            raise RuntimeError(f"oc {' '.join(args)} ended with status {status}")


def run_child(argv, env):
    """Runs argv in a session of its own to its end; gives its status.

    A Ctrl-C at the terminal reaches the demo alone, which ends its children
    (the local service in its clean-up, an oc step here), rather than each
    ending at once, failing the step it serves or writing a traceback of its
    own. One that comes while the child starts waits until it has started,
    and the child's whole group is ended (oc's browser with it), so that no
    child outlives the demo."""
    proc = None
    try:
        with signals_held():
            proc = subprocess.Popen(argv, env=env, start_new_session=True)
        return proc.wait(timeout=120)
    except BaseException:
        if proc is not None:
            if proc.returncode is None:  # not yet waited for, it holds its group's number
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:  # a Ctrl-C it shared while it started ended it before its group
                    pass
            proc.wait()
        raise


def use_local_service(service):
    """The process's shared control-plane client reads these once, on its first
    use (the scheduler client's token step or the first ApiClient()). The
    address is the service's front door: REST and gRPC on one port."""
    os.environ.update(service.api_env())


def submit_over_the_control_plane(oz, service, api, compute_id):
    """A plan handed to the control plane's gRPC service, then its result read back."""
    settings = oz.serialize_query_settings(
        engine="streaming", plan_dot=False, shuffle_opts=oz.PyShuffleOpts.new("auto", "auto", None), n_retries=0,
        n_workers=None, distributed_settings=None, optimization_flags=None, flight_ttl=None,
        flight_maintain_order=None, priority=0)
    query_id = api.submit_query(compute_id, b"\x93plan", settings, ["demo"], None)
    (sent,) = [e for e in service.log("grpc") if e["path"].endswith(".control_plane.client.v1.ClientService/SubmitQuery")]
    print(f"submit_query -> {query_id}; the control plane read a {sent['plan_len']}-byte plan, "
          f"engine {sent['settings']['engine']}, labels {[label['value'] for label in sent['request']['metadata']['labels']]}")
    service.script("grpc", "/ostrel_zurud.control_plane.client.v1.ClientService/GetQueryResult", [{"json": [{
        "result": {"total_stages": 2, "finished_stages": 2, "output": {"file_type": 1, "n_rows_result": 42}}}]}])
    info = api.get_query_result(query_id)
    print(f"get_query_result -> {type(info).__name__}: {info.finished_stages} of {info.total_stages} stages finished, "
          f"{info.n_rows_result} rows of {info.file_type_sink}")


def run_api_client_steps(oz, service):
    """ApiClient against the local service: sign in with a service token, list
    and create workspaces, set the cluster defaults, start and stop a cluster,
    submit a plan over the control plane and read its result."""
    os.environ["OSTREL_ZURUD_ACCESS_TOKEN"] = service.call("POST", "/admin/auth/mint", {"exp_in": 3600})["token"]
    api = oz.ApiClient()
    print(f"ApiClient{oz.ApiClient.__text_signature__}: {len([m for m in dir(api) if not m.startswith('_')])} methods")
    api.authenticate()
    user = api.get_user()
    print(f"signed in as {user.first_name} {user.last_name} <{user.email}>")
    organization = api.get_organizations(None)[0]
    print(f"organization {organization.name!r} ({organization.id})")
    for ws in api.get_workspaces():
        print(f"workspace {ws.name!r} ({ws.id}), status {ws.status!r}")
    created = api.create_workspace("demo-workspace", organization.id)
    print(f"created workspace {created.name!r} in organization {created.organization_id}")
    workspace_id = user.default_workspace_id
    print(f"default workspace (config, else the user's): {api.resolve_default_workspace_id()}")
    api.set_workspace_cluster_defaults(workspace_id, None, 8, 32, 100, [oz.DBCPUArchitectureModel.Arm64], 3)
    specs = oz.resolve_compute_context_specs(workspace_id, instance_type="m5.xlarge")
    print(f"resolve_compute_context_specs(instance_type='m5.xlarge'): instance_type {specs.instance_type!r}, "
          f"storage {specs.storage!r}, cluster_size {specs.cluster_size!r}")
    cluster = api.start_compute(workspace_id, 2, oz.DBClusterModeModel.Direct, None, None, None, "m5.xlarge", 100,
                                None, None, None, None, {"STAGE": "demo"}, ["demo"], oz.LogLevelModel.Info, 30)
    print(f"started cluster {cluster.id}, status {cluster.status!r}")
    status = oz.ComputeStatusModel
    starting = api.get_compute_clusters(workspace_id, status=[status.Starting, status.Idle])
    print(f"clusters listed with status=[Starting, Idle]: {len(starting)}")
    waited = time.monotonic()
    while api.get_compute_cluster(workspace_id, cluster.id).status != status.Idle:
        if time.monotonic() - waited > 60:
            raise RuntimeError(f"cluster {cluster.id} was not Idle within 60 s")
        time.sleep(0.5)
    print(f"cluster {cluster.id} is Idle (ready) after {time.monotonic() - waited:.0f} s")
    api.stop_compute_cluster(workspace_id, cluster.id)
    print(f"stopped cluster {cluster.id}, status {api.get_compute_cluster(workspace_id, cluster.id).status!r}")
    submit_over_the_control_plane(oz, service, api, cluster.id)
    try:
        api.start_compute(workspace_id, 1, oz.DBClusterModeModel.Direct, None, None, None, "m5", None, "m5.big",
                          None, None, None, {}, None, None, None)
    except ValueError as e:
        print(f"a big node on a one-node cluster is refused: {e}")
    api.clear_authentication()


if __name__ == "__main__":
    sys.exit(main())
