"""Starting the local service and talking to its admin API, for tests and the demo.

This module imports neither grpcio nor pyarrow.flight: it is safe in a process
that loads the client module.
"""

import json
import os
import subprocess
import sys
import urllib.request

from .protowire import bytes_field

PEER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class LocalService:
    def __init__(self, state_dir, fakes="all", python=sys.executable, own_session=False):
        """own_session starts the service in a session of its own: a Ctrl-C at
        the terminal then reaches its parent alone, which stops it."""
        env = dict(os.environ)
        env["PYTHONPATH"] = PEER_DIR + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        self._proc = subprocess.Popen(
            [python, "-m", "ozpeer", "--state-dir", state_dir, "--fakes", fakes],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
            start_new_session=own_session,
        )
        line = self._proc.stdout.readline()
        if not line:
            code = self._proc.wait(10)
            raise RuntimeError(f"the local service exited with status {code} before it was ready")
        self.ready = json.loads(line)
        self.admin = f"http://127.0.0.1:{self.ready['admin_port']}"
        self.ca = self.ready["ca"]
        self.fakes = self.ready["fakes"]

    def api_env(self):
        """The environment that points a client at this service: the front
        door as API address (REST and gRPC on one port), the sign-in provider
        as domain, the test CA, and no proxy for loopback names."""
        no_proxy = "localhost,127.0.0.1,::1,.localhost"
        return {
            "OSTREL_ZURUD_API_ADDR": self.fakes["front"]["api_addr"],
            "OSTREL_ZURUD_DOMAIN": self.fakes["auth"]["domain"],
            "SSL_CERT_FILE": self.ca,
            "NO_PROXY": no_proxy,
            "no_proxy": no_proxy,
        }

    def call(self, method, path, payload=None):
        data = json.dumps(payload).encode() if payload is not None else None
        req = urllib.request.Request(self.admin + path, data=data, method=method)
        req.add_header("content-type", "application/json")
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read() or b"{}")

    def log(self, fake=None):
        return self.call("GET", "/admin/log" + (f"?fake={fake}" if fake else ""))["entries"]

    def script(self, fake, key, steps):
        return self.call("POST", "/admin/script", {"fake": fake, "key": key, "steps": steps})

    def reset(self):
        return self.call("POST", "/admin/reset", {})

    def mint(self, exp_in=3600, sub="user"):
        """An access token of the service's sign-in provider, expiring exp_in seconds from now."""
        return self.call("POST", "/admin/auth/mint", {"exp_in": exp_in, "sub": sub})["token"]

    def stop(self):
        if self._proc.poll() is None:
            try:
                self.call("POST", "/admin/shutdown", {})
            except Exception:
                pass
            try:
                self._proc.stdin.close()
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stdout.close()


def flight_data(header, body=b""):
    """One encoded Arrow Flight FlightData: data_header (2) and data_body (1000)."""
    return bytes_field(2, header) + (bytes_field(1000, body) if body else b"")


def do_get_step(ipc_stream):
    """A script step of the fake's DoGet: the IPC stream's messages as FlightData."""
    import pyarrow as pa
    import pyarrow.ipc as ipc

    responses = []
    for message in ipc.MessageReader.open_stream(pa.py_buffer(ipc_stream)):
        body = message.body.to_pybytes() if message.body is not None else b""
        responses.append(flight_data(message.metadata.to_pybytes(), body).hex())
    return {"responses": responses}


def flight_info(schema_bytes, tickets, ordered=False):
    """A FlightInfo as protobuf JSON: the encapsulated schema and one endpoint per ticket."""
    import base64

    def b64(data):
        return base64.b64encode(data).decode()

    return {"schema": b64(schema_bytes), "endpoint": [{"ticket": {"ticket": b64(t)}} for t in tickets],
            "ordered": ordered}

