"""Shared set-up of the Python tests.

The module under test is the one installed in the virtual environment; the
test-only probe extensions come from the build directory (OZ_PROBE_DIR, else
build/wheel/probes). A stand-in `ostrel` distribution is put on sys.path so
the module's version probe finds it, and OSTREL_ZURUD_CONFIG_DIR points into
a temporary folder: no test touches the user's real configuration.

The local service runs once per worker (`local_service`); a test takes it
reset (`service`) or with this process signed in to it (`signed_in`, which
`api` and `client` build on). What else test modules share lives in
support.py: no test module imports another.
"""

import os
import signal
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PEER_DIR = os.path.join(ROOT, "tests", "peer")
PROBE_DIR = os.environ.get("OZ_PROBE_DIR") or os.path.join(ROOT, "build", "wheel", "probes")
OSTREL_VERSION = "1.30.0"

sys.path.insert(0, PEER_DIR)
from ozpeer.site import make_site  # noqa: E402

_SESSION_DIR = tempfile.mkdtemp(prefix="oz-tests-")
SITE_DIR = make_site(os.path.join(_SESSION_DIR, "site"), OSTREL_VERSION)
sys.path.insert(0, SITE_DIR)
sys.path.insert(1, PROBE_DIR)
os.environ["OSTREL_ZURUD_CONFIG_DIR"] = os.path.join(_SESSION_DIR, "config")
os.environ.pop("OTLP_ENDPOINT", None)

# A shell starts a background job with SIGINT ignored (or a runner may block
# it), an interpreter started so leaves it that way, and every child inherits
# it: Ctrl-C, `kill -INT` and _thread.interrupt_main would then reach none of
# the tests that rely on them. So this process takes the interpreter's own
# handler back, once, and unblocks it; a caught signal is reset to its default
# by exec, so every child starts with SIGINT at its default and unblocked, as
# from a terminal.
if not callable(signal.getsignal(signal.SIGINT)):
    signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


# The note that names a failed argument is added through the exception's
# add_note, which interpreters before 3.11 lack: there the exception passes
# on without it.
HAS_NOTES = hasattr(BaseException, "add_note")


def notes_of(exc):
    """The exception's notes, [] when it has none."""
    return list(getattr(exc, "__notes__", []))


def noted(*names):
    """The notes of an exception raised for these arguments, in order, on this interpreter."""
    return [f"while processing '{n}'" for n in names] if HAS_NOTES else []


def child_env(site=SITE_DIR, extra=None, drop=()):
    """Environment of a child interpreter: the given site (or none) and the probes."""
    env = dict(os.environ)
    paths = [p for p in (site, PROBE_DIR) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    for k in drop:
        env.pop(k, None)
    env.update(extra or {})
    return env


def run_python(code, site=SITE_DIR, extra_env=None, timeout=60, cwd=None):
    """Runs `code` in a fresh interpreter (every import scenario needs its own process)."""
    return subprocess.run(
        [sys.executable, "-c", code],
        env=child_env(site, extra_env),
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd or _SESSION_DIR,
    )


@pytest.fixture
def tmp_site(tmp_path):
    """A factory of stand-in site folders: tmp_site(version) -> path."""

    def make(version, name="ostrel"):
        return make_site(str(tmp_path / f"site-{name}-{version}"), version, name)

    return make


@pytest.fixture(scope="session")
def local_service():
    from ozpeer.client import LocalService

    service = LocalService(os.path.join(_SESSION_DIR, "peer"))
    # The process-wide control-plane client reads its address, domain and CA
    # once, on first use: they point at the service before any test uses it.
    os.environ.update(service.api_env())
    yield service
    service.stop()


@pytest.fixture
def service(local_service, monkeypatch):
    """The local service with its logs, scripts and fakes' state reset, and this
    process trusting it through its CA alone."""
    local_service.reset()
    monkeypatch.setenv("SSL_CERT_FILE", local_service.ca)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    return local_service


# Whatever else the environment may hold that picks a credential, a user name
# or a default for the client.
_OTHER_SETTINGS = ("OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET", "OSTREL_ZURUD_USER_NAME",
                   "OSTREL_ZURUD_DEFAULT_WORKSPACE_ID", "OSTREL_ZURUD_DEFAULT_ORGANIZATION_ID")


@pytest.fixture
def signed_in(service, monkeypatch):
    """The service, with this process signed in to it: a token of its sign-in
    provider (service.token) in OSTREL_ZURUD_ACCESS_TOKEN and no other
    credential or default in the environment. The credential the process
    held is forgotten afterwards."""
    import ostrel_zurud as oz

    # local_service pointed the environment at the service's front door (REST
    # and gRPC on one TLS port) before anything in this process used the client.
    assert os.environ["OSTREL_ZURUD_API_ADDR"] == service.api_env()["OSTREL_ZURUD_API_ADDR"]
    service.token = service.mint(3600)
    monkeypatch.setenv("OSTREL_ZURUD_ACCESS_TOKEN", service.token)
    for name in _OTHER_SETTINGS:
        monkeypatch.delenv(name, raising=False)
    yield service
    oz.ApiClient().clear_authentication()


@pytest.fixture
def api(signed_in):
    """An ApiClient, signed in to the service."""
    import ostrel_zurud as oz

    return oz.ApiClient()


@pytest.fixture
def client(signed_in):
    """A SchedulerClient of the service's scheduler over plain gRPC, signed in."""
    import ostrel_zurud as oz
    from support import OBSERVATORY, plain

    return oz.SchedulerClient(plain(signed_in), OBSERVATORY)
