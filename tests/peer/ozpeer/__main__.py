"""Entry point: python -m ozpeer --state-dir DIR [--fakes a,b,...]

Prints one JSON line with the admin port, the CA file and each fake's ports
when everything listens, then serves until POST /admin/shutdown, SIGTERM or
SIGINT, or until its parent goes away (standard input closes). Until the
line is out, each of these ends it at once and in silence: it holds nothing
yet that a stop would keep, and whoever started it waits for its end alone
(or is gone), with the folder it starts in to remove.
"""

import os
import signal


def _end_at_once(signum, _frame):
    os._exit(128 + signum)


# From the first line: the imports below take a while.
for _sig in (signal.SIGTERM, signal.SIGINT):
    signal.signal(_sig, _end_at_once)

import argparse  # noqa: E402
import importlib  # noqa: E402
import json  # noqa: E402
import pkgutil  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer  # noqa: E402

from . import registry  # noqa: E402
from .tls import make_tls  # noqa: E402


def _load_fakes():
    package_dir = os.path.dirname(__file__)
    for mod in pkgutil.iter_modules([package_dir]):
        if mod.name.startswith("fake_"):
            importlib.import_module(f"ozpeer.{mod.name}")


class _AdminServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away before its answer (a test or the demo ended
        # as it asked) is no error of the service.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def _write_line(fd, text):
    data = (text + "\n").encode()
    while data:
        data = data[os.write(fd, data):]


def _admin_handler(state, stop):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _reply(self, status, payload):
            body = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _handle(self, method):
            length = int(self.headers.get("content-length") or 0)
            raw = self.rfile.read(length) if length else b""
            body = json.loads(raw) if raw else {}
            path = self.path.split("?", 1)[0]
            if method == "GET" and path == "/admin/health":
                return self._reply(200, {"ok": True, "info": state.info})
            if method == "POST" and path == "/admin/shutdown":
                self._reply(200, {"ok": True})
                stop.set()
                return None
            if method == "GET" and path == "/admin/log":
                query = dict(p.split("=", 1) for p in self.path.partition("?")[2].split("&") if "=" in p)
                return self._reply(200, {"entries": state.log.entries(query.get("fake"))})
            if method == "POST" and path == "/admin/reset":
                state.log.clear()
                state.scripts.clear()
                for hook in state.reset_hooks:
                    hook()
                return self._reply(200, {"ok": True})
            if method == "POST" and path == "/admin/script":
                state.scripts.set(body["fake"], body["key"], body["steps"])
                return self._reply(200, {"ok": True})
            route = state.admin_routes.get((method, path))
            if route is None:
                return self._reply(404, {"error": f"no admin route {method} {path}"})
            try:
                status, payload = route(body)
            except Exception as e:  # an admin mistake must not kill the service
                return self._reply(400, {"error": repr(e)})
            return self._reply(status, payload)

        def do_GET(self):
            self._handle("GET")

        def do_POST(self):
            self._handle("POST")

    return Handler


def main(argv=None):
    parser = argparse.ArgumentParser(prog="ozpeer")
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--fakes", default="all", help="comma-separated fake names, or 'all'")
    args = parser.parse_args(argv)
    stop, serving = threading.Event(), threading.Event()

    def watch_parent():
        # Ends the service when whoever started it is gone (at once while it
        # starts, as a signal does then).
        try:
            sys.stdin.read()
        except Exception:
            pass
        if not serving.is_set():
            os._exit(0)
        stop.set()

    if not sys.stdin.isatty():
        threading.Thread(target=watch_parent, daemon=True).start()

    os.makedirs(args.state_dir, exist_ok=True)
    tls = make_tls(args.state_dir)
    state = registry.State(args.state_dir, tls)

    _load_fakes()
    wanted = list(registry.FAKES) if args.fakes == "all" else [f for f in args.fakes.split(",") if f]
    fakes_info = {}
    for name in wanted:
        if name not in registry.FAKES:
            parser.error(f"unknown fake {name!r}; known: {', '.join(sorted(registry.FAKES))}")
        fakes_info[name] = registry.FAKES[name](state)
    state.info = {"fakes": fakes_info}

    admin = _AdminServer(("127.0.0.1", 0), _admin_handler(state, stop))
    threading.Thread(target=admin.serve_forever, daemon=True).start()

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    serving.set()
    ready = {"admin_port": admin.server_address[1], "ca": tls["ca"], "fakes": fakes_info}
    try:
        # Past the interpreter's buffer, which would fail again at the exit.
        _write_line(sys.stdout.fileno(), json.dumps(ready))
    except BrokenPipeError:
        stop.set()  # whoever started it went away before it read the line
    stop.wait()
    admin.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
