"""A cluster's observatory: query details over HTTP/1.1, plain and TLS.

GET /api/v1/query/{id} answers a detail record for that id; a script (key
"GET /api/v1/query/{id}" with the id as sent, or "*") overrides it step by
step. A step is a dict with any of:

  status        the HTTP status (default 200)
  delay         seconds before the answer
  json          the body as JSON
  body          the body as text (for bodies that are not JSON)
  sticky        true: the step repeats once it is the last one

Every request is logged with its method, raw path, Host header and headers
in wire order.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler

from . import registry, tls
from .fake_auth import TlsOptionalServer

FAKE = "observatory"
PREFIX = "/api/v1/query/"


def detail(query_id):
    return {
        "id": query_id,
        "user": {"name": "ada"},
        "status": "Success",
        "request_time": "2024-05-01T10:00:00Z",
        "start_time": "2024-05-01T12:00:00.5+02:00",
        "end_time": None,
        "query_plan_timing": {"plan_start_time": "2024-05-01T10:00:00.123456Z"},
        "total_num_stages": 3,
        "failed_stage": None,
        "in_progress_stages": [3, 1, 3, 2],
        "finished_stages": [],
        "total_bytes_shuffled": None,
        "total_node_time_ns": 12,
        "percentage_time_shuffling": 0.5,
        "total_num_files": None,
        "original_num_files": None,
        "total_rows_read": -1,
        "total_bytes_read": 7,
        "errors": None,
        "engine": "Streaming",
        "query_type": "Distributed",
        "output_location": None,
        "output_files": None,
        "output_rows": 10,
    }


def _handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            headers = [[k, v] for k, v in self.headers.items()]
            state.log.add(FAKE, method="GET", path=self.path, host=self.headers.get("Host"), headers=headers,
                          tls=self.server.ssl_context is not None)
            key = f"GET {self.path}"
            step = state.scripts.next(FAKE, key) or state.scripts.next(FAKE, "*") or {}
            if step.get("delay"):
                time.sleep(step["delay"])
            status = step.get("status", 200)
            if "json" in step:
                body = json.dumps(step["json"]).encode()
            elif "body" in step:
                body = step["body"].encode()
            elif status == 200 and self.path.startswith(PREFIX):
                body = json.dumps(detail(self.path[len(PREFIX):])).encode()
            else:
                body = b""
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


@registry.fake(FAKE)
def start(state):
    ctx = tls.server_context(state.tls)
    ports = {}
    for name, use_tls in (("tls_port", True), ("plain_port", False)):
        server = TlsOptionalServer(("127.0.0.1", 0), _handler(state))
        server.ssl_context = ctx if use_tls else None
        threading.Thread(target=server.serve_forever, daemon=True).start()
        ports[name] = server.server_address[1]
    return ports
