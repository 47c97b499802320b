"""Starting the local service and talking to its admin API, for tests and the demo.

This module imports neither grpcio nor pyarrow.flight: it is safe in a process
that loads the client module.
"""

import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.request

from .protowire import bytes_field

PEER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@contextlib.contextmanager
def signals_held(signals=(signal.SIGINT, signal.SIGTERM, signal.SIGHUP)):
    """Holds back, for the block's length, the handlers of `signals` that are
    Python functions (a Ctrl-C's KeyboardInterrupt, a termination a program
    turns into an exception), then runs each for the signals that came, in
    order. They run in the main thread between any two of its steps, so one
    could raise inside subprocess.Popen past its fork, and leave a child that
    no one knows of; a child started and stored in the block is known before
    any of them raises."""
    if threading.current_thread() is not threading.main_thread():
        yield  # no handler runs here
        return
    came, handlers, holding = [], {}, [True]

    def note(signum, frame):
        if holding[0]:
            came.append(signum)
        else:  # one that another signal's handler kept from being put back
            handlers[signum](signum, frame)

    try:
        for sig in signals:
            if callable(signal.getsignal(sig)):
                handlers[sig] = signal.signal(sig, note)
        yield
    finally:
        try:
            for sig, handler in handlers.items():
                signal.signal(sig, handler)
        finally:
            holding[0] = False
        for signum in came:
            handlers[signum](signum, None)


def _ended(pid, timeout):
    """Whether the child `pid` ends within `timeout` seconds. It is left to be
    reaped: until then its number, and its group's, name no other process."""
    deadline = time.monotonic() + timeout
    delay = 0.001
    while os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        if time.monotonic() >= deadline:
            return False
        time.sleep(delay)
        delay = min(delay * 2, 0.05)
    return True


class LocalService:
    def __init__(self, state_dir, fakes="all", python=sys.executable, own_session=False, start=True):
        """own_session starts the service in a session of its own: a Ctrl-C at
        the terminal then reaches its parent alone, which stops it. A parent
        that must stop it whenever it is interrupted makes it with
        start=False, holds it, then calls start(): the service is then known
        to it before it runs."""
        env = dict(os.environ)
        env["PYTHONPATH"] = PEER_DIR + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        self._argv = [python, "-m", "ozpeer", "--state-dir", state_dir, "--fakes", fakes]
        self._env = env
        self._own_session = own_session
        self._proc = None
        if start:
            self.start()

    def start(self):
        """Starts the service and waits until it is ready. Failed or
        interrupted, it leaves no process of the service's behind."""
        try:
            with signals_held():
                self._proc = subprocess.Popen(self._argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              env=self._env, start_new_session=self._own_session)
            line = self._proc.stdout.readline()
            if not line:
                code = self._proc.wait(10)
                raise RuntimeError(f"the local service exited with status {code} before it was ready")
            self.ready = json.loads(line)
        except BaseException:
            self.stop()
            raise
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
        """Ends the service (its standard input closed, then killed if it has
        not ended within 10 s) and waits for it; in a session of its own,
        whatever is left in its process group is killed first."""
        proc = self._proc
        if proc is None:
            return
        if proc.returncode is None:
            try:
                proc.stdin.close()
            except OSError:
                pass
            if not _ended(proc.pid, 10):
                os.kill(proc.pid, signal.SIGKILL)  # not proc.kill(), which may reap it first
            if self._own_session:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:  # ended by a signal of its parent's group before its setsid
                    pass
            proc.wait()
        proc.stdout.close()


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

