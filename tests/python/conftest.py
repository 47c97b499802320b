"""The fixtures of the Python tests.

session.py makes this process's set-up (sys.path, the stand-in site, the
configuration folder) before anything imports the module under test; this
file removes its folder when the session ends. The local service runs once
per worker (`local_service`); a test takes it reset (`service`) or with this
process signed in to it (`signed_in`, which `api` and `client` build on).
What else test modules share, helpers and constants, lives in support.py:
no test module imports another, nor this file.
"""

import os
import signal
import sys

import pytest

# Test modules import support (and it session) by name, however pytest
# imports them: with --import-mode=importlib it puts no folder on sys.path.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
import session  # noqa: E402
from ozpeer.site import make_site  # noqa: E402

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


# The same for the other signals that end a program the tests start (the
# demo, the local service): `nohup` or a runner starts this process with
# SIGHUP or SIGTERM ignored, and a child that inherits that goes on past
# the signal its test sends. A handler that does nothing keeps this process
# deaf to it, as it was started, and exec gives each child the default.
def _ignored_as_this_process_was_started(signum, frame):
    pass


for _sig in (signal.SIGHUP, signal.SIGTERM):
    if signal.getsignal(_sig) is signal.SIG_IGN:
        signal.signal(_sig, _ignored_as_this_process_was_started)


def pytest_unconfigure(config):
    # Every pytest process (an xdist worker, its controller) made a folder of
    # its own; the session's fixtures, the local service among them, are torn
    # down by now.
    session.remove()


@pytest.fixture
def tmp_site(tmp_path):
    """A factory of stand-in site folders: tmp_site(version) -> path."""

    def make(version, name="ostrel"):
        return make_site(str(tmp_path / f"site-{name}-{version}"), version, name)

    return make


@pytest.fixture(scope="session")
def local_service():
    from ozpeer.client import LocalService

    service = LocalService(os.path.join(session.DIR, "peer"))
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
