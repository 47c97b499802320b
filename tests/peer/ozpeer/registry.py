"""Registry of fakes, shared state, request log and admin routes."""

import threading
import time

FAKES = {}


def fake(name):
    """Registers a fake: a callable ``start(state) -> dict`` giving its ports
    (and anything else the tests need); it may register admin routes."""

    def register(fn):
        FAKES[name] = fn
        return fn

    return register


class RequestLog:
    """Every request a fake received, with its raw bytes where it has them."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def add(self, fake_name, **entry):
        entry = dict(entry, fake=fake_name, time=time.time())
        with self._lock:
            entry["seq"] = len(self._entries)
            self._entries.append(entry)

    def entries(self, fake_name=None):
        with self._lock:
            return [e for e in self._entries if fake_name is None or e["fake"] == fake_name]

    def clear(self):
        with self._lock:
            self._entries.clear()


class Scripts:
    """Scripted answers per (fake, key): a list of steps consumed in order."""

    def __init__(self):
        self._lock = threading.Lock()
        self._scripts = {}

    def set(self, fake_name, key, steps):
        with self._lock:
            self._scripts[(fake_name, key)] = list(steps)

    def next(self, fake_name, key):
        """The next step for the key, or None when none is scripted (the
        fake's default answer). The last step repeats when marked sticky."""
        with self._lock:
            steps = self._scripts.get((fake_name, key))
            if not steps:
                return None
            step = steps[0]
            if len(steps) > 1 or not step.get("sticky"):
                steps.pop(0)
            return step

    def clear(self):
        with self._lock:
            self._scripts.clear()


class State:
    def __init__(self, state_dir, tls):
        self.state_dir = state_dir
        self.tls = tls
        self.log = RequestLog()
        self.scripts = Scripts()
        self.admin_routes = {}  # (method, path) -> fn(body_json) -> (status, json)
        self.reset_hooks = []  # fakes' own state that POST /admin/reset clears
        self.info = {}

    def admin_route(self, method, path):
        def register(fn):
            self.admin_routes[(method, path)] = fn
            return fn

        return register
