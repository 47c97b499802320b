"""The REST transport with the product's own retry waits, against the local
service: the timing of retries, a final 503, the fixed headers and the
credential on redirects, and header names read alike in every locale. Cases
that need short waits (five 429s, closed ports, time-outs, unknown CAs) live
in the C++ tests."""

import json
import shutil
import subprocess
import textwrap

import pytest

from support import run_python

probe = pytest.importorskip("_oz_rest_probe")

KEY = "GET /api/v1/user/me"


def base(service):
    return service.fakes["rest"]["base_url"]


def requests(service):
    return [e for e in service.log("rest")]


def header(entry, name):
    return [v for k, v in entry["headers"] if k.lower() == name]


def test_429_then_200_waits_one_then_two_seconds(service):
    service.script("rest", KEY, [{"status": 429}, {"status": 429}, {"status": 200, "json": {}}])
    out = probe.request(base(service), "GET", "/api/v1/user/me")
    assert out["ok"], out
    log = requests(service)
    assert len(log) == 3
    first, second = log[1]["time"] - log[0]["time"], log[2]["time"] - log[1]["time"]
    assert first >= 0.95
    assert second >= 1.95
    assert second > first


def test_503_is_answered_after_one_attempt(service):
    service.script("rest", KEY, [{"status": 503, "body": "maintenance"}])
    out = probe.request(base(service), "GET", "/api/v1/user/me")
    assert (out["kind"], out["status"], out["text"]) == ("Status", 503, "maintenance")
    assert len(requests(service)) == 1


def test_fixed_headers_and_placeholder_authorization(service):
    out = probe.request(base(service), "GET", "/api/v1/user/me?x=a%20b", client_version="0.4.0b2", host_version="1.2.3")
    assert out["ok"], out
    (entry,) = requests(service)
    assert entry["target"] == "/api/v1/user/me?x=a%20b"
    assert header(entry, "user-agent") == ["ostrel-zurud/0.4.0b2"]
    assert header(entry, "x-client-version") == ["0.4.0b2"]
    assert header(entry, "x-ostrel-version") == ["1.2.3"]
    assert header(entry, "authorization") == ["PLACEHOLDER"]
    assert header(entry, "content-type") == []


def test_redirect_to_another_origin_drops_the_credential(service):
    service.script("rest", "GET /api/v1/moved", [{"status": 302, "location": "{https_api}/api/v1/user/me"}])
    out = probe.request(base(service), "GET", "/api/v1/moved", token="Bearer secret")
    assert out["ok"], out
    first, second = requests(service)
    assert header(first, "authorization") == ["Bearer secret"]
    assert header(second, "host")[0].startswith("api.localhost:")
    assert header(second, "authorization") == []


@pytest.fixture(scope="module")
def turkish_locale(tmp_path_factory):
    """LOCPATH and the name of a Turkish UTF-8 locale, built here: a C library's
    tolower under it leaves 'I' as it is (its lower case is the dotless i)."""
    if not shutil.which("localedef"):
        pytest.skip("localedef is not on this machine")
    path = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "tr_TR", "-f", "UTF-8", str(path / "tr_TR.UTF-8")],
                   check=True, capture_output=True, timeout=120)
    return str(path), "tr_TR.UTF-8"


def test_a_redirect_whose_header_name_is_in_capitals_is_followed_in_a_turkish_locale(service, turkish_locale):
    locpath, name = turkish_locale
    service.script("rest", "GET /api/v1/moved", [{"status": 302, "headers": {"LOCATION": "/api/v1/user/me"}}])
    # The interpreter takes LC_CTYPE from the environment at start-up.
    r = run_python(textwrap.dedent(f"""
        import ctypes, json, locale
        import _oz_rest_probe as probe
        libc = ctypes.CDLL(None)
        print(json.dumps([locale.setlocale(locale.LC_CTYPE), chr(libc.tolower(ord("I"))),
                          probe.request({base(service)!r}, "GET", "/api/v1/moved")]))
        """), extra_env={"LOCPATH": locpath, "LC_ALL": name})
    assert r.returncode == 0, r.stderr
    ctype, lower_i, out = json.loads(r.stdout)
    assert (ctype, lower_i) == (name, "I")  # the locale is in force, and folds unlike ASCII
    assert out["ok"], out
    assert [e["path"] for e in requests(service)] == ["/api/v1/moved", "/api/v1/user/me"]
