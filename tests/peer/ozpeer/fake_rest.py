"""The control plane's REST API: HTTPS (and plain HTTP) on loopback.

Routes live under /api/v1 and answer canned fixtures; a script per route
(key "METHOD /path", or "*" for any route) overrides the answer step by
step. A step is a dict with any of:

  status, headers ({name: value}), body (text), body_b64 (raw bytes), json
  delay         seconds before the head is sent (ends early when the client
                goes away, which is then logged as a closed connection)
  body_delay    seconds between the first and the second half of the body
  truncate      true: announce the whole body, send half, close
  cut_head      true: send the status line and the headers, the last of them
                (content-length) cut in half, and close: the head never ends
  close         true: close the connection without any answer
  location      a redirect target; "{https}", "{http}" and "{https_api}"
                stand for this fake's own origins (the last one is
                https://api.localhost:<port>, another origin on the same port)
  sticky        true: the step repeats once it is the last one

Every request is logged with its method, raw target, headers in wire order
and case, and raw body (base64, plus a lossy text form). Connections are
reported by the admin route GET /admin/rest/connections.
"""

import base64
import json
import select
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import registry, tls

FAKE = "rest"

USER = {
    "id": "5f0c3e52-8a39-4f0e-b2d1-0c9b8a7d6e01",
    "email": "ada@example.test",
    "first_name": "Ada",
    "last_name": "Lovelace",
    "avatar_url": None,
    "default_workspace_id": "8d2b7c1e-4f3a-4b6c-9d8e-1a2b3c4d5e6f",
    "newsletter_updates": False,
    "personal_emails": True,
}

ORGANIZATION = {
    "id": "2a9e6f4c-1b3d-4e5f-8a7b-6c5d4e3f2a1b",
    "name": "analytics",
    "avatar_url": None,
    "created_at": "2024-03-01T10:00:00Z",
    "updated_at": "2024-03-02T11:30:00Z",
    "deleted_at": None,
}

WORKSPACE = {
    "id": "8d2b7c1e-4f3a-4b6c-9d8e-1a2b3c4d5e6f",
    "organization_id": ORGANIZATION["id"],
    "name": "default",
    "description": "",
    "deployment": "Aws",
    "creator_id": USER["id"],
    "status": "Active",
    "idle_timeout_mins": 60,
    "created_at": "2024-03-01T10:05:00Z",
    "updated_at": "2024-03-01T10:05:00Z",
    "deleted_at": None,
}


def _page(items):
    return {
        "pagination": {
            "page": 1,
            "limit": 1000,
            "amount": len(items),
            "total_pages": 1,
            "total_count": len(items),
        },
        "result": items,
    }


# Canned answers added by other modules (fake_control_plane.py): each is
# fn(method, path, query, body) -> (status, json) or None, asked in order
# before the built-in routes below. A json of None with status 204 sends no body.
ROUTE_HANDLERS = []
# What those modules keep between requests joins the service here: each is
# fn(state), called as the fake starts, and may add admin routes and reset hooks.
START_HOOKS = []


def _default_answer(method, path, query="", body=b""):
    """The canned answer of a route: (status, json)."""
    for handler in ROUTE_HANDLERS:
        answer = handler(method, path, query, body)
        if answer is not None:
            return answer
    if path == "/api/v1/user/me" and method == "GET":
        return 200, USER
    if path == "/api/v1/workspace" and method == "GET":
        return 200, _page([WORKSPACE])
    if path == "/api/v1/workspace/" + WORKSPACE["id"] and method == "GET":
        return 200, WORKSPACE
    if path == "/api/v1/organization" and method == "GET":
        return 200, _page([ORGANIZATION])
    if path == "/api/v1/organization/" + ORGANIZATION["id"] and method == "GET":
        return 200, ORGANIZATION
    return 404, {"message": f"no route {method} {path}", "errors": {}}


class _Connections:
    def __init__(self):
        self._lock = threading.Lock()
        self._next = 0
        self.open = set()
        self.events = []

    def opened(self):
        with self._lock:
            self._next += 1
            cid = self._next
            self.open.add(cid)
            self.events.append({"conn": cid, "event": "open", "time": time.time()})
            return cid

    def note(self, cid, event, **extra):
        with self._lock:
            if event == "closed":
                if cid not in self.open:
                    return
                self.open.discard(cid)
            self.events.append(dict(extra, conn=cid, event=event, time=time.time()))

    def snapshot(self):
        with self._lock:
            return {"open": sorted(self.open), "events": list(self.events)}

    def clear_events(self):
        with self._lock:
            self.events = [e for e in self.events if e["conn"] in self.open and e["event"] == "open"]


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    ssl_context = None
    connections = None

    def finish_request(self, request, client_address):
        cid = self.connections.opened()
        try:
            if self.ssl_context is not None:
                try:
                    request = self.ssl_context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    self.connections.note(cid, "tls_error", error=str(e))
                    self.connections.note(cid, "closed")
                    return
            self.RequestHandlerClass(request, client_address, self, cid)
        finally:
            self.connections.note(cid, "closed")

    def handle_error(self, request, client_address):
        pass  # a client that went away is no error of the service


def _handler(state, origins):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, request, client_address, server, cid):
            self.cid = cid
            super().__init__(request, client_address, server)

        def log_message(self, *args):
            pass

        def _read_body(self):
            if self.headers.get("transfer-encoding", "").lower() == "chunked":
                out = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return out
                    out += self.rfile.read(size)
                    self.rfile.readline()
            length = int(self.headers.get("content-length") or 0)
            return self.rfile.read(length) if length else b""

        def _wait(self, seconds):
            """Sleeps; False when the client closed the connection meanwhile."""
            end = time.monotonic() + seconds
            sock = self.connection
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    return True
                readable, _, _ = select.select([sock], [], [], min(left, 0.05))
                if not readable:
                    continue
                try:
                    data = sock.recv(4096)
                except ssl.SSLWantReadError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.server.connections.note(self.cid, "closed")
                    self.close_connection = True
                    return False

        def _close(self):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        def _serve(self, method):
            target = self.path
            path = target.split("?", 1)[0]
            raw = self._read_body()
            scheme = "https" if self.server.ssl_context is not None else "http"
            state.log.add(
                FAKE,
                method=method,
                target=target,
                path=path,
                scheme=scheme,
                conn=self.cid,
                headers=[[k, v] for k, v in self.headers.items()],
                body_b64=base64.b64encode(raw).decode(),
                body=raw.decode("utf-8", "replace"),
            )
            step = state.scripts.next(FAKE, f"{method} {path}") or state.scripts.next(FAKE, "*")
            if step is None:
                status, payload = _default_answer(method, path, target.partition("?")[2], raw)
                step = {"status": status, "json": payload} if payload is not None else {"status": status}

            if step.get("delay") and not self._wait(float(step["delay"])):
                return
            if step.get("close"):
                return self._close()

            if "body_b64" in step:
                body = base64.b64decode(step["body_b64"])
            elif "json" in step:
                body = json.dumps(step["json"]).encode()
            else:
                body = str(step.get("body", "")).encode()
            status = int(step.get("status", 200))
            self.send_response(status)
            headers = dict(step.get("headers") or {})
            if "json" in step:
                headers.setdefault("content-type", "application/json")
            if step.get("location"):
                headers["location"] = step["location"].format(**origins)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("content-length", str(len(body) + (10 if step.get("truncate") else 0)))
            if step.get("cut_head"):
                head = b"".join(self._headers_buffer)
                self._headers_buffer = []
                last = head.rindex(b"\r\n", 0, len(head) - 2) + 2
                try:
                    self.wfile.write(head[: last + (len(head) - last) // 2])
                    self.wfile.flush()
                except OSError:
                    pass
                return self._close()
            self.end_headers()
            if method == "HEAD":
                return
            try:
                if step.get("truncate"):
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    return self._close()
                if step.get("body_delay"):
                    half = len(body) // 2
                    self.wfile.write(body[:half])
                    self.wfile.flush()
                    if not self._wait(float(step["body_delay"])):
                        return
                    self.wfile.write(body[half:])
                else:
                    self.wfile.write(body)
                self.wfile.flush()
            except OSError:
                self.close_connection = True

        def do_GET(self):
            self._serve("GET")

        def do_POST(self):
            self._serve("POST")

        def do_PUT(self):
            self._serve("PUT")

        def do_DELETE(self):
            self._serve("DELETE")

        def do_PATCH(self):
            self._serve("PATCH")

        def do_HEAD(self):
            self._serve("HEAD")

    return Handler


@registry.fake(FAKE)
def start(state):
    connections = _Connections()
    origins = {}

    ctx = tls.server_context(state.tls, ["http/1.1"])

    servers = []
    for use_tls in (True, False):
        server = _Server(("127.0.0.1", 0), _handler(state, origins), bind_and_activate=True)
        server.ssl_context = ctx if use_tls else None
        server.connections = connections
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)

    https_port = servers[0].server_address[1]
    http_port = servers[1].server_address[1]
    origins.update(
        https=f"https://localhost:{https_port}",
        http=f"http://localhost:{http_port}",
        https_api=f"https://api.localhost:{https_port}",
    )

    @state.admin_route("GET", "/admin/rest/connections")
    def _connections(_body):
        return 200, connections.snapshot()

    for hook in START_HOOKS:
        hook(state)

    return {"https_port": https_port, "http_port": http_port, "base_url": origins["https"]}
