"""Starting the local service and talking to its admin API, for tests and the demo.

This module imports neither grpcio nor pyarrow.flight: it is safe in a process
that loads the client module.
"""

import json
import os
import subprocess
import sys
import urllib.request

PEER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class LocalService:
    def __init__(self, state_dir, fakes="all", python=sys.executable):
        env = dict(os.environ)
        env["PYTHONPATH"] = PEER_DIR + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        self._proc = subprocess.Popen(
            [python, "-m", "ozpeer", "--state-dir", state_dir, "--fakes", fakes],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
        )
        line = self._proc.stdout.readline()
        if not line:
            code = self._proc.wait(10)
            raise RuntimeError(f"the local service exited with status {code} before it was ready")
        self.ready = json.loads(line)
        self.admin = f"http://127.0.0.1:{self.ready['admin_port']}"
        self.ca = self.ready["ca"]
        self.fakes = self.ready["fakes"]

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
