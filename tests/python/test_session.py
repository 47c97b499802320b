"""The test set-up itself: every test module collects however pytest imports
it, and a session leaves none of its folders behind."""

import os
import re
import subprocess
import sys

import pytest

from support import ROOT, child_env


def pytest_child(args, tmp, timeout=180):
    """Runs pytest over this suite in a child whose temporary folders go to `tmp`."""
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *args],
                          cwd=ROOT, env=child_env(extra={"TMPDIR": str(tmp)}), capture_output=True, text=True,
                          timeout=timeout)


def collected(run):
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    found = re.search(r"^(\d+) tests? collected", run.stdout, re.M)
    assert found, run.stdout[-3000:]
    return int(found.group(1))


def test_every_test_collects_in_either_import_mode(tmp_path):
    suite = os.path.join("tests", "python")
    prepend = collected(pytest_child([suite, "--collect-only", "-q"], tmp_path))
    importlib = collected(pytest_child(["--import-mode=importlib", suite, "--collect-only", "-q"], tmp_path))
    assert importlib == prepend > 1000


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "two workers"])
def test_a_session_leaves_no_folder_of_its_own(tmp_path, workers):
    # One test that starts the local service (whose CA and keys land in the
    # process's folder) and one that does not.
    tests = [os.path.join("tests", "python", "test_rest_transport.py") + "::test_503_is_answered_after_one_attempt",
             os.path.join("tests", "python", "test_token_expiry.py")]
    run = pytest_child(["-q", "--timeout", "120", *workers, *tests], tmp_path)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert [n for n in os.listdir(tmp_path) if n.startswith("oz-tests-")] == []
