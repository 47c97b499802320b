"""The service's sign-in provider: device authorization and the token
endpoint of the realm, over HTTPS on loopback.

Clients reach it as https://auth.<domain>/realms/Ostrel/protocol/openid-connect/...
with the domain set to localhost:<https_port> (libcurl resolves
auth.localhost to loopback).

Routes:
  POST .../auth/device   script key "device"
  POST .../token         script key "token:<grant_type>", then "token"
  GET  /realms/Ostrel/device?user_code=X   what the browser opens: approves
                                           the device code of that user code

A script step is a dict with any of:
  status, json, body, headers, delay, close   as in the REST fake
  error        shorthand for status 400 and {"error": <error>}
  issue        true: answer 200 with freshly minted tokens
  access_exp_in / refresh_exp_in   lifetimes (seconds) of minted tokens
  sticky       true: the step repeats once it is the last one

Without a script, the provider behaves: device codes stay pending until
approved (or denied through the admin API), refresh tokens are single-use
and rotated, and the password grant accepts the configured accounts (any
account while none is configured). Tokens are unsigned JWTs.

Every request is logged with its method, target, headers, the raw body
(text and base64) and the parsed form.

Admin routes:
  POST /admin/auth/config   {access_ttl, refresh_ttl, expires_in, interval,
                             accounts: {username: password}} (any subset)
  POST /admin/auth/mint     {exp_in, sub} -> {"token": jwt}
  POST /admin/auth/approve  {user_code} (or {device_code}); deny: true refuses
  GET  /admin/auth/state    device codes and live refresh tokens
"""

import base64
import json
import secrets
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import registry, tls
from .tokens import mint

FAKE = "auth"
REALM = "/realms/Ostrel"
PREFIX = REALM + "/protocol/openid-connect"


class _Provider:
    def __init__(self):
        self.lock = threading.Lock()
        self.config = {"access_ttl": 3600, "refresh_ttl": 86400, "expires_in": 600, "interval": 5, "accounts": {}}
        self.devices = {}  # device_code -> {"user_code", "state": pending|approved|denied|used}
        self.refresh_tokens = set()

    def tokens(self, step=None, sub="user"):
        step = step or {}
        with self.lock:
            access_ttl = step.get("access_exp_in", self.config["access_ttl"])
            refresh_ttl = step.get("refresh_exp_in", self.config["refresh_ttl"])
            refresh = mint(refresh_ttl, sub, typ="Refresh")
            self.refresh_tokens.add(refresh)
        return {
            "access_token": mint(access_ttl, sub),
            "expires_in": access_ttl,
            "refresh_expires_in": refresh_ttl,
            "refresh_token": refresh,
            "token_type": "Bearer",
            "scope": "profile email",
        }

    def new_device(self, origin):
        letters = "BCDFGHJKLMNPQRSTVWXZ"
        user_code = "".join(secrets.choice(letters) for _ in range(4)) + "-" + "".join(
            secrets.choice(letters) for _ in range(4))
        device_code = secrets.token_urlsafe(24)
        with self.lock:
            self.devices[device_code] = {"user_code": user_code, "state": "pending"}
            cfg = dict(self.config)
        return {
            "device_code": device_code,
            "user_code": user_code,
            "verification_uri": f"{origin}{REALM}/device",
            "verification_uri_complete": f"{origin}{REALM}/device?user_code={user_code}",
            "expires_in": cfg["expires_in"],
            "interval": cfg["interval"],
        }

    def set_device_state(self, state, user_code=None, device_code=None):
        with self.lock:
            for code, d in self.devices.items():
                if code == device_code or (user_code is not None and d["user_code"] == user_code):
                    if d["state"] == "pending":
                        d["state"] = state
                    return True
        return False

    def token_answer(self, form):
        grant = form.get("grant_type", "")
        if form.get("client_id") != "OstrelZurud":
            return 401, {"error": "invalid_client", "error_description": "Invalid client credentials"}
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            with self.lock:
                d = self.devices.get(form.get("device_code", ""))
                if d is None:
                    return 400, {"error": "invalid_grant", "error_description": "Device code not valid"}
                state = d["state"]
                if state == "approved":
                    d["state"] = "used"
            if state == "pending":
                return 400, {"error": "authorization_pending", "error_description": "The authorization request is still pending"}
            if state == "denied":
                return 400, {"error": "access_denied", "error_description": "The end user denied the authorization request"}
            if state == "used":
                return 400, {"error": "invalid_grant", "error_description": "Device code already used"}
            return 200, self.tokens()
        if grant == "refresh_token":
            token = form.get("refresh_token", "")
            with self.lock:
                live = token in self.refresh_tokens
                self.refresh_tokens.discard(token)
            if not live:
                return 400, {"error": "invalid_grant", "error_description": "Token is not active"}
            return 200, self.tokens()
        if grant == "password":
            with self.lock:
                accounts = dict(self.config["accounts"])
            user, password = form.get("username", ""), form.get("password", "")
            if accounts and accounts.get(user) != password:
                return 401, {"error": "invalid_grant", "error_description": "Invalid user credentials"}
            return 200, self.tokens(sub=user)
        return 400, {"error": "unsupported_grant_type", "error_description": "Unsupported grant_type"}


class TlsOptionalServer(ThreadingHTTPServer):
    """Threads per connection; TLS when `ssl_context` is set."""

    daemon_threads = True
    ssl_context = None

    def finish_request(self, request, client_address):
        if self.ssl_context is not None:
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass


def _handler(state, provider, origin):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _read_body(self):
            length = int(self.headers.get("content-length") or 0)
            return self.rfile.read(length) if length else b""

        def _send(self, status, body, headers=None):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _answer(self, step, default):
            if step is None:
                status, payload = default()
                return self._send(status, json.dumps(payload).encode(), {"content-type": "application/json"})
            if step.get("delay"):
                time.sleep(float(step["delay"]))
            if step.get("close"):
                self.close_connection = True
                return None
            if step.get("issue"):
                return self._send(200, json.dumps(provider.tokens(step)).encode(), {"content-type": "application/json"})
            headers = dict(step.get("headers") or {})
            status = int(step.get("status", 400 if "error" in step else 200))
            if "error" in step:
                body = json.dumps({"error": step["error"]}).encode()
                headers.setdefault("content-type", "application/json")
            elif "json" in step:
                body = json.dumps(step["json"]).encode()
                headers.setdefault("content-type", "application/json")
            else:
                body = str(step.get("body", "")).encode()
            return self._send(status, body, headers)

        def _serve(self, method):
            target = self.path
            path, _, query = target.partition("?")
            raw = self._read_body()
            form = dict(urllib.parse.parse_qsl(raw.decode("utf-8", "replace"), keep_blank_values=True))
            state.log.add(
                FAKE,
                method=method,
                target=target,
                path=path,
                headers=[[k, v] for k, v in self.headers.items()],
                body=raw.decode("utf-8", "replace"),
                body_b64=base64.b64encode(raw).decode(),
                form=form,
            )
            if method == "POST" and path == PREFIX + "/auth/device":
                step = state.scripts.next(FAKE, "device")
                return self._answer(step, lambda: (200, provider.new_device(origin["https"])))
            if method == "POST" and path == PREFIX + "/token":
                grant = form.get("grant_type", "")
                step = state.scripts.next(FAKE, "token:" + grant) or state.scripts.next(FAKE, "token")
                return self._answer(step, lambda: provider.token_answer(form))
            if method == "GET" and path == REALM + "/device":
                user_code = dict(urllib.parse.parse_qsl(query)).get("user_code")
                ok = provider.set_device_state("approved", user_code=user_code)
                page = b"<html><body>Device approved</body></html>" if ok else b"<html><body>Unknown code</body></html>"
                return self._send(200 if ok else 404, page, {"content-type": "text/html"})
            return self._send(404, json.dumps({"error": "not_found"}).encode(), {"content-type": "application/json"})

        def do_GET(self):
            self._serve("GET")

        def do_POST(self):
            self._serve("POST")

    return Handler


@registry.fake(FAKE)
def start(state):
    provider = _Provider()
    origin = {}

    ctx = tls.server_context(state.tls, ["http/1.1"])
    server = TlsOptionalServer(("127.0.0.1", 0), _handler(state, provider, origin))
    server.ssl_context = ctx
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    origin["https"] = f"https://auth.localhost:{port}"

    @state.admin_route("POST", "/admin/auth/config")
    def _config(body):
        with provider.lock:
            for key in ("access_ttl", "refresh_ttl", "expires_in", "interval", "accounts"):
                if key in body:
                    provider.config[key] = body[key]
            return 200, dict(provider.config)

    @state.admin_route("POST", "/admin/auth/mint")
    def _mint(body):
        return 200, {"token": mint(body.get("exp_in", 3600), body.get("sub", "user"))}

    @state.admin_route("POST", "/admin/auth/approve")
    def _approve(body):
        ok = provider.set_device_state("denied" if body.get("deny") else "approved", body.get("user_code"),
                                       body.get("device_code"))
        return (200 if ok else 404), {"ok": ok}

    @state.admin_route("GET", "/admin/auth/state")
    def _state(_body):
        with provider.lock:
            return 200, {"devices": dict(provider.devices), "refresh_tokens": sorted(provider.refresh_tokens)}

    return {"https_port": port, "origin": origin["https"], "domain": f"localhost:{port}"}
