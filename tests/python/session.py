"""What one pytest process sets up once, before anything imports ostrel_zurud.

The module under test is the one installed in the virtual environment; the
test-only probe extensions come from the probes' build tree (OZ_PROBE_DIR, else
build/probes/probes). A stand-in `ostrel` distribution is put on sys.path so
the module's version probe finds it, and OSTREL_ZURUD_CONFIG_DIR points into
the process's own temporary folder (DIR): no test touches the user's real
configuration. conftest.py and support.py both import this first; conftest
removes DIR when the process's test session ends.
"""

import os
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PEER_DIR = os.path.join(ROOT, "tests", "peer")
PROBE_DIR = os.environ.get("OZ_PROBE_DIR") or os.path.join(ROOT, "build", "probes", "probes")
OSTREL_VERSION = "1.30.0"

sys.path.insert(0, PEER_DIR)
from ozpeer.site import make_site  # noqa: E402

# This process's folder: the stand-in site, the configuration, the local
# service's state (its CA and keys among them).
DIR = tempfile.mkdtemp(prefix="oz-tests-")
SITE_DIR = make_site(os.path.join(DIR, "site"), OSTREL_VERSION)
sys.path.insert(0, SITE_DIR)
sys.path.insert(1, PROBE_DIR)
os.environ["OSTREL_ZURUD_CONFIG_DIR"] = os.path.join(DIR, "config")
os.environ.pop("OTLP_ENDPOINT", None)


def remove():
    """Removes this process's folder, once nothing of the session uses it."""
    shutil.rmtree(DIR, ignore_errors=True)
