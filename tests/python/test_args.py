"""Argument extraction: the extractors' results, their exceptions and notes."""

import datetime
import time
import uuid

import pytest

import _ostrel_zurud_probe as probe
import ostrel_zurud as oz
from ozpeer.tokens import unsigned_jwt
from support import CID, calls, noted, notes_of, settings

ARG_NAMES = {
    "uri": "uri",
    "domain_name": "domain_name",
    "extra_headers": "extra_headers",
    "labels": "labels",
    "env_vars": "env_vars",
    "storage": "storage",
    "priority": "priority",
    "execute_until": "execute_until",
    "uuid": "uuid",
}


class UuidSubclass(uuid.UUID):
    pass


def uuid_holding(value):
    """A UUID whose `int` slot holds something else."""
    u = uuid.UUID(int=1)
    object.__setattr__(u, "int", value)
    return u



GOOD = [
    ("uri", "http://localhost:8080/", "http://localhost:8080"),
    ("uri", "http://localhost:8080//", "http://localhost:8080/"),
    ("uri", "HTTPS://host:443/path?q=1", "HTTPS://host:443/path?q=1"),
    ("uri", "https://[::1]:50051", "https://[::1]:50051"),
    ("uri", "https://h:+80", "https://h:+80"),
    ("domain_name", "scheduler.example.com", "scheduler.example.com"),
    ("domain_name", "user:pw@Scheduler.Example.com", "Scheduler.Example.com"),
    ("domain_name", None, None),
    ("extra_headers", {}, {}),
    ("extra_headers", {"X-Token": "a\tb", "empty": ""}, {"x-token": b"a\tb", "empty": b""}),
    ("extra_headers", None, None),
    ("labels", ("a", "b"), ["a", "b"]),
    ("labels", ["x"], ["x"]),
    ("labels", None, None),
    ("env_vars", {"A": "1", "B": "2"}, 2),
    ("storage", 4294967295, 4294967295),
    ("storage", None, None),
    ("priority", -2147483648, -2147483648),
    ("execute_until", "plan", "plan"),
    ("uuid", uuid.UUID(int=0), "00000000-0000-0000-0000-000000000000"),
    ("uuid", uuid.UUID(int=2**128 - 1), "ffffffff-ffff-ffff-ffff-ffffffffffff"),
    ("uuid", uuid.UUID("0123abcd-89ab-cdef-fedc-ba9876543210"), "0123abcd-89ab-cdef-fedc-ba9876543210"),
    ("uuid", UuidSubclass("80000000-0000-0000-0000-000000000001"), "80000000-0000-0000-0000-000000000001"),
    ("uuid", None, None),
]


@pytest.mark.parametrize("kind,value,expected", GOOD)
def test_extractors_accept(kind, value, expected):
    assert probe.extract(kind, value) == expected


def test_execute_until_defaults_to_execute():
    assert probe.extract("execute_until") == "execute"


def test_duplicate_header_names_keep_one_value():
    out = probe.extract("extra_headers", {"X-Token": "1", "x-token": "2"})
    assert list(out) == ["x-token"]
    assert out["x-token"] in (b"1", b"2")


BAD = [
    ("uri", "http://localhost", ValueError, "port must be defined"),
    ("uri", "http://localhost:", ValueError, "port must be defined"),
    ("uri", "http://localhost:70000", ValueError, "port must be defined"),
    ("uri", "ftp://localhost:21", ValueError, "scheme must be `http` or `https`"),
    ("uri", "localhost:8080", ValueError, "missing scheme"),
    ("uri", "/", ValueError, "empty string"),
    ("uri", "", ValueError, "empty string"),
    ("uri", "http://loc alhost:80", ValueError, "invalid uri character"),
    ("uri", "http://a:1:2", ValueError, "invalid authority"),
    ("uri", "http://[::1:80", ValueError, "invalid authority"),
    ("uri", "http://:80x/", ValueError, "port must be defined"),
    ("uri", "/path/only", ValueError, "missing scheme"),
    ("uri", "x" * 65535, ValueError, "uri too long"),
    ("uri", "a" * 65 + "://host:1", ValueError, "scheme too long"),
    ("uri", 5, TypeError, "'int' object is not an instance of 'str'"),
    ("domain_name", "host:443", ValueError, "domain name must not contain a port"),
    ("domain_name", "10.0.0.1", ValueError, "expected a domain name, not an IP address"),
    ("domain_name", "[::1]", ValueError, "expected a domain name, not an IP address"),
    ("domain_name", "", ValueError, "empty string"),
    ("domain_name", "host/path", ValueError, "invalid uri character"),
    ("domain_name", "a b", ValueError, "invalid uri character"),
    ("extra_headers", {"Host": "x"}, ValueError, 'setting header "Host" is forbidden'),
    ("extra_headers", {"content-length": "1"}, ValueError, 'setting header "content-length" is forbidden'),
    ("extra_headers", {"Transfer-Encoding": "x"}, ValueError, 'setting header "Transfer-Encoding" is forbidden'),
    ("extra_headers", {"x-a": "line\nfeed"}, ValueError, 'invalid header value for "x-a"'),
    ("extra_headers", {"x-a": "del\x7f"}, ValueError, 'invalid header value for "x-a"'),
    ("extra_headers", {"has space": "v"}, ValueError, 'invalid header name: "has space"'),
    ("extra_headers", {"tab\tand\"quote": "v"}, ValueError, 'invalid header name: "tab\\tand\\"quote"'),
    ("extra_headers", {"": "v"}, ValueError, 'invalid header name: ""'),
    ("extra_headers", {"a": 1}, TypeError, "'int' object is not an instance of 'str'"),
    ("extra_headers", ["a"], TypeError, "'list' object is not an instance of 'dict'"),
    ("labels", "abc", TypeError, None),
    ("labels", 5, TypeError, None),
    ("labels", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ("env_vars", None, TypeError, "'None' is not an instance of 'dict'"),
    ("storage", -1, OverflowError, None),
    ("storage", 4294967296, OverflowError, None),
    ("priority", 2**31, OverflowError, None),
    ("priority", None, TypeError, None),
    ("execute_until", 3, TypeError, None),
    ("uuid", "0123abcd-89ab-cdef-fedc-ba9876543210", TypeError, "Expected a `uuid.UUID` instance."),
    ("uuid", 5, TypeError, "Expected a `uuid.UUID` instance."),
    ("uuid", uuid_holding("1"), TypeError, "Expected a `uuid.UUID` instance."),
    ("uuid", uuid_holding(-1), OverflowError, None),
    ("uuid", uuid_holding(2**128), OverflowError, None),
]


@pytest.mark.parametrize("kind,value,cls,text", BAD)
def test_extractors_refuse(kind, value, cls, text):
    with pytest.raises(cls) as info:
        probe.extract(kind, value)
    if text is not None:
        assert str(info.value) == text
    assert notes_of(info.value)[-1:] == noted(ARG_NAMES[kind])


def test_str_is_refused_as_a_list():
    with pytest.raises(TypeError) as info:
        probe.extract("labels", "abc")
    assert str(info.value) == "Can't extract `str` to `Vec`"


def test_too_many_headers_are_refused():
    with pytest.raises(ValueError) as info:
        probe.extract("extra_headers", {f"h{i}": "v" for i in range(24577)})
    assert "24576" in str(info.value)
    assert len(probe.extract("extra_headers", {f"h{i}": "v" for i in range(24576)})) == 24576


# --- durations whose attributes lie -----------------------------------------------------

def lying(**attrs):
    """A timedelta (zero underneath) whose `days`, `seconds` or `microseconds` read `attrs`."""
    cls = type("Lying", (datetime.timedelta,), {k: property(lambda self, v=v: v) for k, v in attrs.items()})
    return cls()


# The longest duration the module holds (2**63 - 1 ns), which timedelta.max saturates to.
LONGEST = (2**63 - 1) // 10**9, (2**63 - 1) % 10**9
NEGATIVE = "A negative timedelta cannot be converted to a duration"

# (the duration, its whole seconds and nanoseconds, or NEGATIVE)
LYING_DURATIONS = [
    (datetime.timedelta.max, LONGEST),
    (lying(days=2**62), LONGEST),
    (lying(days=2**63), LONGEST),
    (lying(seconds=10**30), LONGEST),
    (lying(microseconds=10**18), LONGEST),
    (lying(days=-2**62, seconds=2**80), LONGEST),
    (lying(days=2**62, seconds=-2**62 * 86400), (0, 0)),
    (lying(days=1, seconds=-1), (86399, 0)),
    (lying(days=-1, seconds=2 * 86400, microseconds=-1), (86399, 999999000)),
    (lying(seconds=-10**18), NEGATIVE),
    (lying(microseconds=-1), NEGATIVE),
    (lying(days=1, seconds=-86401), NEGATIVE),
    (lying(days=-2**64), NEGATIVE),
    (lying(days=2**62, seconds=-2**62 * 86400, microseconds=-1), NEGATIVE),
]
DURATION_IDS = [f"{d.days},{d.seconds},{d.microseconds}" for d, _ in LYING_DURATIONS]


@pytest.mark.parametrize("margin, expected", LYING_DURATIONS, ids=DURATION_IDS)
def test_a_lying_duration_as_a_token_margin(margin, expected):
    # Twelve hours ahead: expired within any margin of a day or more, not within none.
    token = unsigned_jwt({"exp": int(time.time()) + 43200}, header=b'{"alg":"none"}', signature="sig")
    if expected == NEGATIVE:
        with pytest.raises(ValueError) as info:
            oz.py_is_token_expired(token, margin)
        assert str(info.value) == NEGATIVE
        assert notes_of(info.value)[-1:] == noted("reject_tokens_expiring_in_less_than")
    else:
        assert oz.py_is_token_expired(token, margin) is (expected[0] > 43200)


@pytest.mark.parametrize("ttl, expected", LYING_DURATIONS, ids=DURATION_IDS)
def test_a_lying_duration_as_a_flight_ttl(api, service, ttl, expected):
    if expected == NEGATIVE:
        with pytest.raises(ValueError) as info:
            settings(flight_ttl=ttl)
        assert str(info.value) == NEGATIVE
        assert notes_of(info.value)[-1:] == noted("flight_ttl")
        return
    api.submit_query(CID, b"", settings(flight_ttl=ttl), None, None)
    (sent,) = calls(service, "/ostrel_zurud.control_plane.client.v1.ClientService/SubmitQuery")
    seconds, nanos = expected
    # Google's protobuf reads the Duration; zero parts are left out.
    assert sent["settings"]["flight"]["ttl"] == {**({"seconds": str(seconds)} if seconds else {}),
                                                 **({"nanos": nanos} if nanos else {})}
