"""A raw HTTP/2 gRPC peer over TLS, for answers grpcio cannot shape.

Scripts are keyed by the request path or "*". A step is a dict with:

  mode      "trailers_only"      one HEADERS frame with the status, ending the stream
            "headers_trailers"   response headers, then trailers, no data
            "data_trailers"      headers, the messages and the trailers in one write
            "data_then_trailers" headers and the messages; the trailers after `gap` seconds
            "http"               a plain HTTP answer with `http_status` and no gRPC status
  status    grpc-status (default 0); `grpc_status_raw` sends a text as it is
  message   grpc-message as text, or message_b64 for raw bytes
  responses list of hex strings, messages (framed here)
  http_status  the :status of the answer (default 200)
  delay     seconds before answering
  sticky    true: the step repeats once it is the last one

The default answer is "data_trailers" with one empty message and status 0.
Every request is logged with its path, headers and raw (framed) body, every
accepted TLS connection as an entry {"event": "connection"}.
"""

import base64
import socket
import ssl
import struct
import threading
import time

import h2.config
import h2.connection
import h2.events

from . import registry, tls

FAKE = "h2"


def frame(msg):
    return b"\x00" + struct.pack(">I", len(msg)) + msg


def unframe(body):
    out = []
    while len(body) >= 5:
        n = struct.unpack(">I", body[1:5])[0]
        out.append(body[5 : 5 + n].hex())
        body = body[5 + n :]
    return out


class _Conn:
    def __init__(self, state, sock):
        self.state = state
        self.sock = sock
        self.lock = threading.Lock()
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.streams = {}

    def send(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def run(self):
        with self.lock:
            self.conn.initiate_connection()
            self.send()
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                events = self.conn.receive_data(data)
                for ev in events:
                    if isinstance(ev, h2.events.RequestReceived):
                        self.streams[ev.stream_id] = {"headers": ev.headers, "body": b""}
                    elif isinstance(ev, h2.events.DataReceived):
                        s = self.streams.get(ev.stream_id)
                        if s is not None:
                            s["body"] += ev.data
                        self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        s = self.streams.pop(ev.stream_id, None)
                        if s is not None:
                            threading.Thread(target=self.answer, args=(ev.stream_id, s), daemon=True).start()
                self.send()

    def answer(self, sid, s):
        headers = [(k.decode("latin-1"), v.decode("latin-1")) for k, v in s["headers"]]
        path = dict(headers).get(":path", "")
        self.state.log.add(
            FAKE, path=path, headers=headers, body_hex=s["body"].hex(), messages=unframe(s["body"])
        )
        step = self.state.scripts.next(FAKE, path) or self.state.scripts.next(FAKE, "*") or {}
        if not isinstance(step, dict):
            # A broken script must fail the call, not leave it waiting.
            step = {"mode": "trailers_only", "status": 13, "message": f"bad script step {step!r}"}
        if step.get("delay"):
            time.sleep(step["delay"])
        mode = step.get("mode", "data_trailers")
        status = step.get("grpc_status_raw", str(step.get("status", 0))).encode()
        if "message_b64" in step:
            message = base64.b64decode(step["message_b64"])
        else:
            message = step.get("message", "").encode()
        status_headers = [(b"grpc-status", status)]
        if message:
            status_headers.append((b"grpc-message", message))
        head = [(b":status", str(step.get("http_status", 200)).encode()), (b"content-type", b"application/grpc")]
        messages = [bytes.fromhex(h) for h in step.get("responses", [""])]
        body = b"".join(frame(m) for m in messages)
        try:
            with self.lock:
                if mode == "trailers_only":
                    self.conn.send_headers(sid, head + status_headers, end_stream=True)
                elif mode == "headers_trailers":
                    self.conn.send_headers(sid, head)
                    self.conn.send_headers(sid, status_headers, end_stream=True)
                elif mode == "http":
                    self.conn.send_headers(
                        sid, [(b":status", str(step.get("http_status", 503)).encode())], end_stream=True
                    )
                else:
                    self.conn.send_headers(sid, head)
                    if body:
                        self.conn.send_data(sid, body)
                    if mode == "data_trailers":
                        self.conn.send_headers(sid, status_headers, end_stream=True)
                self.send()
            if mode == "data_then_trailers":
                time.sleep(step.get("gap", 0.3))
                with self.lock:
                    self.conn.send_headers(sid, status_headers, end_stream=True)
                    self.send()
        except Exception:
            pass  # the client went away; nothing to tell


@registry.fake(FAKE)
def start(state):
    ctx = tls.server_context(state.tls, ["h2"])
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)

    def serve():
        while True:
            try:
                raw, _ = lsock.accept()
            except OSError:
                return

            def conn_thread(raw=raw):
                try:
                    sock = ctx.wrap_socket(raw, server_side=True)
                except (ssl.SSLError, OSError):
                    raw.close()
                    return
                state.log.add(FAKE, event="connection")
                try:
                    _Conn(state, sock).run()
                finally:
                    sock.close()

            threading.Thread(target=conn_thread, daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return {"port": lsock.getsockname()[1]}
