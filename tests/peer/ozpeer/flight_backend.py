"""The Flight calls of the gRPC fake, answered by a pyarrow.flight server.

A pyarrow.flight server runs inside the local service (plaintext, loopback,
started at the first use). The gRPC fake forwards the Flight calls it has no
script for, or whose step says "forward": true, and relays the answers byte
for byte, so every FlightData the client reads comes from pyarrow's own
writer: compressed when asked, with delta and replacement dictionaries.

pyarrow serves no PollFlightInfo: a forwarded poll sends its descriptor to
pyarrow's GetFlightInfo and wraps the FlightInfo into a PollInfo whose
next descriptor is the step's "next" (protobuf JSON; none: the result is
complete) and whose progress is the step's "progress". The step's "delay"
(seconds before anything is sent) is the long poll.

The statuses a test needs exactly come from the script: pyarrow adds
". Detail: ..." to the message of every error it raises (its "Migrating
Partition" arrives as "Migrating Partition. Detail: Unavailable"). A forwarded
DoGet takes these step keys besides the fake's own:

  fail_after   relay this many messages, then end with the step's status
  pause_after  relay this many messages, then wait until the admin releases
               the step's "release" name (or the client cancels)
  status       the status after the relayed messages (default: pyarrow's)

Admin routes:

  POST /admin/flight/table    {"ticket", "ipc_b64", "compression", "deltas"}
      the answer to DoGet(ticket): the batches of an IPC stream, written by
      pyarrow with the given compression ("lz4", "zstd" or none) and, when
      "deltas" is true, dictionary deltas where a dictionary only grew
  POST /admin/flight/info     {"descriptor", "endpoints", "ordered", "schema_b64"}
      the answer to GetFlightInfo(descriptor): the descriptor as protobuf JSON,
      endpoints as tickets (text) or {"ticket", "locations"}; the schema is
      the encapsulated "schema_b64", else that of the first endpoint's table
      that has been uploaded
  POST /admin/flight/release  {"name"}   ends the pauses waiting for the name

The log gets, after each forwarded call, an entry "relayed <path>" with the
relayed messages' "kinds" (schema, dictionary, delta, batch; compressed
bodies add the codec: "batch zstd"), their total "bytes" and the final
"code"; a client that goes away mid-answer is logged as "cancelled <path>".
"""

import base64
import struct
import threading

import grpc
from google.protobuf import json_format

FLIGHT_PREFIX = "/arrow.flight.protocol.FlightService/"


# --- reading the IPC message headers of relayed FlightData -------------------

def _field(buf, table, index):
    """Where field `index` of the flatbuffer table at `table` lives, or None."""
    vtable = table - struct.unpack_from("<i", buf, table)[0]
    vtable_len = struct.unpack_from("<H", buf, vtable)[0]
    slot = 4 + 2 * index
    if slot >= vtable_len:
        return None
    off = struct.unpack_from("<H", buf, vtable + slot)[0]
    return table + off if off else None


def _ref(buf, at):
    return at + struct.unpack_from("<I", buf, at)[0]


_CODECS = {0: "lz4", 1: "zstd"}


def _codec(buf, record_batch):
    at = _field(buf, record_batch, 3)  # RecordBatch.compression
    if at is None:
        return ""
    codec_at = _field(buf, _ref(buf, at), 0)  # BodyCompression.codec, LZ4_FRAME when absent
    return " " + _CODECS.get(buf[codec_at] if codec_at is not None else 0, "unknown codec")


def message_kind(header):
    """A short name of the IPC message in a FlightData header."""
    if not header:
        return "no header"
    try:
        message = _ref(header, 0)
        type_at = _field(header, message, 1)  # Message.header_type
        header_type = header[type_at] if type_at is not None else 0
        body_at = _field(header, message, 2)  # Message.header
        if header_type == 1:
            return "schema"
        if header_type == 3 and body_at is not None:
            return "batch" + _codec(header, _ref(header, body_at))
        if header_type == 2 and body_at is not None:
            dictionary = _ref(header, body_at)
            delta_at = _field(header, dictionary, 2)  # DictionaryBatch.isDelta
            data_at = _field(header, dictionary, 1)  # DictionaryBatch.data
            kind = "delta" if delta_at is not None and header[delta_at] else "dictionary"
            return kind + (_codec(header, _ref(header, data_at)) if data_at is not None else "")
        return f"header type {header_type}"
    except (struct.error, IndexError):
        return "unreadable header"


# --- the pyarrow.flight server -----------------------------------------------

def _descriptor_key(descriptor_type, path, cmd):
    return ("PATH", tuple(path)) if descriptor_type == "PATH" else ("CMD", bytes(cmd))


class Backend:
    """The pyarrow.flight server and the relay of the gRPC fake's Flight calls."""

    def __init__(self, state, pool):
        self._state = state
        self._descriptor_cls = _message_class(pool, "arrow.flight.protocol.FlightDescriptor")
        self._data_cls = _message_class(pool, "arrow.flight.protocol.FlightData")
        self._info_cls = _message_class(pool, "arrow.flight.protocol.FlightInfo")
        self._poll_cls = _message_class(pool, "arrow.flight.protocol.PollInfo")
        self._lock = threading.Lock()
        self._server = None
        self._channel = None
        self._tables = {}  # ticket bytes -> (schema, batches, write options)
        self._infos = {}  # descriptor key -> (schema or None, [(ticket, locations)], ordered)
        self._released = {}  # release name -> threading.Event

    # The server and its store.

    def _started(self):
        with self._lock:
            if self._server is None:
                self._server = _make_server(self)
                self._channel = grpc.insecure_channel(
                    f"127.0.0.1:{self._server.port}",
                    options=[("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)],
                )
            return self._channel

    def reset(self):
        with self._lock:
            self._tables.clear()
            self._infos.clear()
            for event in self._released.values():
                event.set()  # nothing waits past a reset
            self._released.clear()

    def table_for(self, ticket):
        with self._lock:
            entry = self._tables.get(ticket)
        if entry is None:
            raise KeyError(f"no table for ticket {ticket!r}")
        return entry

    def info_for(self, key):
        with self._lock:
            entry = self._infos.get(key)
            if entry is None:
                raise KeyError(f"no flight info for descriptor {key!r}")
            schema, endpoints, ordered = entry
            if schema is None:
                tables = [self._tables[t] for t, _ in endpoints if t in self._tables]
                if not tables:
                    raise KeyError("no table for any endpoint to take the schema from")
                schema = tables[0][0]
        return schema, endpoints, ordered

    def put_table(self, body):
        import pyarrow as pa
        import pyarrow.ipc as ipc

        ticket = _ticket(body)
        reader = ipc.open_stream(pa.py_buffer(base64.b64decode(body["ipc_b64"])))
        batches = list(reader)
        options = ipc.IpcWriteOptions(compression=body.get("compression"),
                                      emit_dictionary_deltas=bool(body.get("deltas")))
        with self._lock:
            self._tables[ticket] = (reader.schema, batches, options)
        return {"ok": True, "batches": len(batches)}

    def put_info(self, body):
        import pyarrow as pa
        import pyarrow.ipc as ipc

        d = json_format.ParseDict(body["descriptor"], self._descriptor_cls())
        key = _descriptor_key(self._descriptor_cls.DescriptorType.Name(d.type), d.path, d.cmd)
        endpoints = []
        for e in body.get("endpoints", []):
            e = e if isinstance(e, dict) else {"ticket": e}
            endpoints.append((_ticket(e), list(e.get("locations", []))))
        schema = None
        if body.get("schema_b64"):
            schema = ipc.read_schema(pa.py_buffer(base64.b64decode(body["schema_b64"])))
        elif not endpoints:
            raise ValueError("a flight info without endpoints needs schema_b64")
        with self._lock:
            self._infos[key] = (schema, endpoints, bool(body.get("ordered")))
        self._started()
        return {"ok": True}

    def release(self, name):
        self._event(name).set()

    def _event(self, name):
        with self._lock:
            return self._released.setdefault(name, threading.Event())

    # The relay.

    def answer(self, path, request, context, step):
        """The forwarded answer of a Flight call: a generator of raw messages."""
        channel = self._started()
        name = path[len(FLIGHT_PREFIX):]
        if name == "PollFlightInfo":
            return self._poll(channel, request, context, step)
        return self._relay(channel, path, request, context, step)

    def _poll(self, channel, request, context, step):
        path = FLIGHT_PREFIX + "PollFlightInfo"
        get_info = channel.unary_unary(FLIGHT_PREFIX + "GetFlightInfo")
        try:
            raw = get_info(request, timeout=_timeout(context))
        except grpc.RpcError as e:
            self._log(path, [], 0, e.code().value[0])
            context.set_code(e.code())
            context.set_details(e.details() or "")
            return
        poll = self._poll_cls()
        poll.info.ParseFromString(raw)
        if step.get("next"):
            json_format.ParseDict(step["next"], poll.flight_descriptor)
        if "progress" in step:
            poll.progress = step["progress"]
        answer = poll.SerializeToString()
        self._log(path, [], len(answer), 0)
        yield answer

    def _relay(self, channel, path, request, context, step):
        upstream = channel.unary_stream(path)(request, timeout=_timeout(context))
        context.add_callback(upstream.cancel)
        kinds, size, code, details = [], 0, grpc.StatusCode.OK, ""
        fail_after, pause_after = step.get("fail_after"), step.get("pause_after")
        try:
            for message in upstream:
                if len(kinds) == fail_after:
                    upstream.cancel()
                    break
                if len(kinds) == pause_after:
                    self._log_pause(path)
                    released = self._event(step.get("release", "default"))
                    while context.is_active() and not released.wait(0.02):
                        pass
                if not context.is_active():
                    self._log_cancelled(path)
                    return
                kinds.append(message_kind(self._data_cls.FromString(message).data_header)
                             if path.endswith("/DoGet") else "message")
                size += len(message)
                try:
                    yield message
                except GeneratorExit:
                    self._log_cancelled(path)
                    raise
        except grpc.RpcError as e:
            if not context.is_active():
                self._log_cancelled(path)
                return
            code, details = e.code(), e.details() or ""
        if step.get("status"):
            code = next(s for s in grpc.StatusCode if s.value[0] == step["status"])
            details = step.get("message", "")
        self._log(path, kinds, size, code.value[0])
        if code != grpc.StatusCode.OK:
            context.set_code(code)
            context.set_details(details)

    def _log(self, path, kinds, size, code):
        self._state.log.add("grpc", path="relayed " + path, kinds=kinds, bytes=size, code=code)

    def _log_pause(self, path):
        self._state.log.add("grpc", path="paused " + path)

    def _log_cancelled(self, path):
        self._state.log.add("grpc", path="cancelled " + path)


def _timeout(context):
    """The client's deadline for the forwarded call (grpcio gives a huge figure without one)."""
    remaining = context.time_remaining()
    return remaining if remaining is not None and remaining < 1e6 else None


def _message_class(pool, name):
    from google.protobuf import message_factory

    return message_factory.GetMessageClass(pool.FindMessageTypeByName(name))


def _ticket(body):
    if "ticket_b64" in body:
        return base64.b64decode(body["ticket_b64"])
    return body["ticket"].encode()


def _make_server(backend):
    import pyarrow as pa
    import pyarrow.flight as flight

    class Server(flight.FlightServerBase):
        def do_get(self, context, ticket):
            schema, batches, options = backend.table_for(ticket.ticket)
            return flight.RecordBatchStream(pa.RecordBatchReader.from_batches(schema, batches), options=options)

        def get_flight_info(self, context, descriptor):
            if descriptor.descriptor_type == flight.DescriptorType.PATH:
                key = _descriptor_key("PATH", [p.decode() for p in descriptor.path], b"")
            else:
                key = _descriptor_key("CMD", [], descriptor.command)
            schema, endpoints, ordered = backend.info_for(key)
            return flight.FlightInfo(
                schema, descriptor,
                [flight.FlightEndpoint(ticket, [flight.Location(u) for u in locations])
                 for ticket, locations in endpoints],
                -1, -1, ordered=ordered,
            )

    return Server("grpc://127.0.0.1:0")


def install(state, pool):
    """The backend of the gRPC fake's Flight calls, with its admin routes."""
    backend = Backend(state, pool)

    @state.admin_route("POST", "/admin/flight/table")
    def _table(body):
        return 200, backend.put_table(body)

    @state.admin_route("POST", "/admin/flight/info")
    def _info(body):
        return 200, backend.put_info(body)

    @state.admin_route("POST", "/admin/flight/release")
    def _release(body):
        backend.release(body.get("name", "default"))
        return 200, {"ok": True}

    state.reset_hooks.append(backend.reset)
    return backend
