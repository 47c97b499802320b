"""The demo against the local service.

Starts the local service, makes a stand-in `ostrel` distribution visible,
imports the module and shows what it can do so far, up to a query reported
through the query telemetry.
"""

import base64
import datetime
import json
import os
import sys
import tempfile
import time

from ozpeer.client import LocalService
from ozpeer.site import make_site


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
        print(f"  cpu_architectures='arm64' is refused: {e} ({e.__notes__[0]})")
    print(f"ComputeStatusModel.Failed == 7: {oz.ComputeStatusModel.Failed == 7}")


def show_query_telemetry(oz, service):
    import uuid

    import msgpack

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
    ir_plan = msgpack.packb([{"id": 0, "input_ids": [], "properties": {"type": "Select"}}])
    phys_plan = msgpack.packb([{"id": 1, "input_ids": [], "properties": {"type": "FileSink"}}])
    poller = observer.on_query_planned(query, Exporter(), ir_plan, phys_plan)
    poller.close()  # returns once the final metrics sample was reported
    print(f"query {query} reported through QueryZurudObserver:")
    for e in service.log("rest"):
        if "/query/" in e["path"]:
            body = json.loads(e["body"] or "{}")
            what = "final metrics" if body.get("is_final") else "plan" if body.get("plan") else "started"
            print(f"  {e['method']} {e['path']} ({what})")
    with oz.TraceSpan("demo") as span:
        print(f"inside {type(span).__name__}; flush_traces() -> {oz.flush_traces()}")


def main():
    work = tempfile.mkdtemp(prefix="oz-demo-")
    site = make_site(os.path.join(work, "site"), "1.30.0")
    sys.path.insert(0, site)
    os.environ["OSTREL_ZURUD_CONFIG_DIR"] = os.path.join(work, "config")

    service = LocalService(os.path.join(work, "peer"))
    try:
        print(f"local service: admin on port {service.ready['admin_port']}, CA {service.ca}")
        import ostrel_zurud

        print(f"ostrel_zurud exports: {', '.join(ostrel_zurud.__all__)}")
        print(f"ostrel_version(): {ostrel_zurud.ostrel_version()}")
        print(f"python_version(): {ostrel_zurud.python_version()}")
        token = demo_token(30)
        print(f"token expiring in 30 s, expired now?      {ostrel_zurud.py_is_token_expired(token, None)}")
        margin = datetime.timedelta(seconds=60)
        print(f"token expiring in 30 s, expired with 60 s margin? {ostrel_zurud.py_is_token_expired(token, margin)}")
        show_model_classes(ostrel_zurud)
        show_query_telemetry(ostrel_zurud, service)
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
