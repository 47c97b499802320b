"""Both gRPC client services and the Flight calls, served by grpcio over TLS.

The schema is the repository's .proto files, compiled at start into a
descriptor set (no generated Python modules: their package name would shadow
the client module). Every method is served raw: requests are logged with
their bytes, metadata and, where they decode, their fields as protobuf JSON.

Scripts are keyed by the method path ("/pkg.Service/Method") or "*". A step
is a dict with any of:

  status        gRPC status code of the answer (default 0)
  message       status message
  details_b64   grpc-status-details-bin
  trailers      {name: value}, extra trailing metadata
  responses     list of hex strings, messages sent before the status
  json          list of protobuf-JSON objects of the response type, sent as messages
  pad_to        one message of exactly this many bytes: `prefix_hex` then an
                unknown length-delimited field 15 filling up the rest
  delay         seconds before anything is sent
  never         true: send nothing until the client cancels; the cancellation is
                logged as path "cancelled <path>" with its time
  sticky        true: the step repeats once it is the last one
  forward       true (Flight calls only): pyarrow.flight answers, see
                flight_backend.py; so does every Flight call without a step

Ports: "port" (TLS), "plain_port" (the same services without TLS),
"other_name_port" (TLS with a certificate for another name), "silent_port"
(accepts TCP connections and never answers them).

The admin route POST /admin/grpc/late_listener {"delay": s} answers a
port at once and starts a plain listener there only after `delay` seconds.

Each logged call also records "time_remaining": the seconds left of the
client's deadline when the call arrived (None without one), and the request's
"request_len" and "request_sha256" (its "request_hex" only below 1 MiB).
The control plane's SubmitQuery also records "plan_len", "plan_sha256",
"plan_hex" (below 1 MiB) and "settings", its settings bytes decoded as
QuerySettings (protobuf JSON), or "settings_decode_error".
"""

import base64
import hashlib
import json
import os
import socket
import threading
import time
import uuid
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

from . import flight_backend, registry
from .protowire import varint

FAKE = "grpc"
_KEEP = []  # the servers live as long as the process
_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PROTO_DIRS = [
    os.path.join(_ROOT, "contracts", "protos-common", "proto"),
    os.path.join(_ROOT, "contracts", "protos-client-compute", "proto"),
    os.path.join(_ROOT, "contracts", "protos-client-control", "proto"),
]
PROTO_FILES = [
    "ostrel_zurud/common/v1/common.proto",
    "arrow/flight/protocol/flight.proto",
    "ostrel_zurud/compute_plane/client/v1/client.proto",
    "ostrel_zurud/control_plane/client/v1/client.proto",
]

COMPUTE = "ostrel_zurud.compute_plane.client.v1.ClientService"
CONTROL = "ostrel_zurud.control_plane.client.v1.ClientService"
FLIGHT = "arrow.flight.protocol.FlightService"


def load_pool(out_dir):
    """Compiles the schema into a descriptor set and loads it into a pool."""
    from grpc_tools import protoc

    out = os.path.join(out_dir, "schema.pb")
    args = ["protoc"] + [f"-I{d}" for d in PROTO_DIRS]
    args += ["--include_imports", f"--descriptor_set_out={out}"] + PROTO_FILES
    if protoc.main(args) != 0:
        raise RuntimeError("the .proto files do not compile")
    with open(out, "rb") as f:
        fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for fd in fds.file:
        pool.Add(fd)
    return pool


def methods(pool):
    """{path: (request class, response class, server streaming)}."""
    out = {}
    for service in (COMPUTE, CONTROL, FLIGHT):
        sd = pool.FindServiceByName(service)
        for m in sd.methods:
            out[f"/{service}/{m.name}"] = (
                message_factory.GetMessageClass(m.input_type),
                message_factory.GetMessageClass(m.output_type),
                m.server_streaming,
            )
    return out


def padded(total, prefix=b""):
    """`prefix` then field 15 (length-delimited) so the whole is `total` bytes."""
    room = total - len(prefix) - 1  # key byte 0x7a
    for lenlen in range(1, 6):
        body = room - lenlen
        if body >= 0 and len(varint(body)) == lenlen:
            return prefix + b"\x7a" + varint(body) + b"x" * body
    raise ValueError(f"cannot pad to {total} bytes")


def default_answer(path, resp_cls):
    """The canned answer of a method: a list of response messages."""
    name = path.rsplit("/", 1)[1]
    msg = resp_cls()
    if name == "SubmitQuery":
        msg.query_id.query_id = str(uuid.uuid4())
    elif name == "GetQueryStatus":
        msg.status = 3
    elif name == "GetQueryResult" and path.startswith(f"/{CONTROL}/"):
        msg.result.total_stages = 2
        msg.result.finished_stages = 2
    elif name == "GetQueryResult":
        msg.query_result.total_stages = 1
        msg.compute_info.execute_until = 3
        msg.query_status = 3
    elif name == "GetComputeVersions":
        msg.versions.compute_plane_version = "1.0.0"
    elif name == "PollFlightInfo":
        msg.info.SetInParent()
    return [msg.SerializeToString()]


CONTROL_SUBMIT = f"/{CONTROL}/SubmitQuery"


def _control_submit_fields(pool, request):
    """The control plane's SubmitQuery carries its settings as encoded bytes:
    they are logged decoded as well, and the plan by length and digest."""
    plan = request.plan
    fields = {
        "plan_len": len(plan),
        "plan_sha256": hashlib.sha256(plan).hexdigest(),
        "plan_hex": plan.hex() if len(plan) < 1024 * 1024 else None,
    }
    settings_cls = message_factory.GetMessageClass(pool.FindMessageTypeByName("ostrel_zurud.common.v1.QuerySettings"))
    try:
        fields["settings"] = json_format.MessageToDict(settings_cls.FromString(request.settings))
    except Exception as e:
        fields["settings_decode_error"] = repr(e)
    return fields


def _handler(state, pool, table, flight):
    def handle(path, request, context):
        req_cls, resp_cls, _ = table[path]
        entry = {
            "path": path,
            "metadata": [[k, v if isinstance(v, str) else base64.b64encode(v).decode()]
                         for k, v in context.invocation_metadata()],
            "request_len": len(request),
            "request_sha256": hashlib.sha256(request).hexdigest(),
            # Large requests are logged by length and digest only.
            "request_hex": request.hex() if len(request) < 1024 * 1024 else None,
            "time_remaining": context.time_remaining(),
        }
        try:
            decoded = req_cls.FromString(request)
            entry["request"] = json_format.MessageToDict(decoded)
            if path == CONTROL_SUBMIT:
                entry.update(_control_submit_fields(pool, decoded))
        except Exception as e:  # a request our peer cannot read is itself a finding
            entry["decode_error"] = repr(e)
        state.log.add(FAKE, **entry)
        step = state.scripts.next(FAKE, path) or state.scripts.next(FAKE, "*") or {}
        if step.get("delay"):
            deadline = time.time() + step["delay"]
            while time.time() < deadline and context.is_active():
                time.sleep(0.01)
        if step.get("never"):
            while context.is_active():
                time.sleep(0.02)
            state.log.add(FAKE, path="cancelled " + path, time=time.time())
            return
        if path.startswith(flight_backend.FLIGHT_PREFIX) and (step.get("forward") or not step):
            yield from flight.answer(path, request, context, step)
            return
        if "pad_to" in step:
            answers = [padded(step["pad_to"], bytes.fromhex(step.get("prefix_hex", "")))]
        elif "responses" in step:
            answers = [bytes.fromhex(h) for h in step["responses"]]
        elif "json" in step:
            answers = [json_format.ParseDict(j, resp_cls()).SerializeToString() for j in step["json"]]
        elif step.get("status", 0) != 0:
            answers = []
        else:
            answers = default_answer(path, resp_cls)
        for a in answers:
            if not context.is_active():
                return
            yield a
        trailers = [(k, v) for k, v in (step.get("trailers") or {}).items()]
        if step.get("details_b64"):
            trailers.append(("grpc-status-details-bin", base64.b64decode(step["details_b64"])))
        if trailers:
            context.set_trailing_metadata(trailers)
        code = step.get("status", 0)
        if code:
            status = next(s for s in grpc.StatusCode if s.value[0] == code)
            context.set_code(status)
            context.set_details(step.get("message", ""))

    class Generic(grpc.GenericRpcHandler):
        def service(self, details):
            path = details.method
            if path not in table:
                return None
            return grpc.unary_stream_rpc_method_handler(
                lambda request, context: handle(path, request, context)
            )

    return Generic()


@registry.fake(FAKE)
def start(state):
    pool = load_pool(state.state_dir)
    table = methods(pool)
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=16),
        options=[
            ("grpc.max_send_message_length", -1),
            ("grpc.max_receive_message_length", -1),
            # Clients ping every 20 s while a call waits; the core's default
            # answers pings more often than every 5 minutes with GOAWAY.
            ("grpc.http2.min_ping_interval_without_data_ms", 10000),
        ],
    )
    flight = flight_backend.install(state, pool)
    handlers = _handler(state, pool, table, flight)
    server.add_generic_rpc_handlers((handlers,))

    def creds(cert_key, key_key):
        with open(state.tls[key_key], "rb") as f:
            key = f.read()
        with open(state.tls[cert_key], "rb") as f:
            cert = f.read()
        return grpc.ssl_server_credentials([(key, cert)])

    @state.admin_route("POST", "/admin/grpc/late_listener")
    def _late(body):
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.bind(("127.0.0.1", 0))
        late_port = probe.getsockname()[1]
        probe.close()  # refused until the listener starts

        def open_later():
            late = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
            late.add_generic_rpc_handlers((handlers,))
            late.add_insecure_port(f"127.0.0.1:{late_port}")
            late.start()
            _KEEP.append(late)

        threading.Timer(float(body.get("delay", 5)), open_later).start()
        return 200, {"port": late_port}

    port = server.add_secure_port("127.0.0.1:0", creds("cert", "key"))
    plain_port = server.add_insecure_port("127.0.0.1:0")
    other_name_port = server.add_secure_port("127.0.0.1:0", creds("other_cert", "other_key"))
    server.start()
    # Accepts connections into the backlog and never reads from them.
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    _KEEP.extend([server, silent])
    return {
        "port": port,
        "plain_port": plain_port,
        "other_name_port": other_name_port,
        "silent_port": silent.getsockname()[1],
    }
