"""Conversion of client errors into Python exceptions, and the panic path."""

import pytest

import _ostrel_zurud_probe as probe
import ostrel_zurud

NOT_FOUND_EMPTY = '{\n  "message": "Status 404 Not Found with body: ",\n  "errors": {}\n}'


def synthesized(status_text, body):
    import json

    return '{\n  "message": ' + json.dumps("Status " + status_text + " with body: " + body) + ',\n  "errors": {}\n}'


CASES = [
    (dict(kind="status", status=404, body=""), ostrel_zurud.NotFoundError, NOT_FOUND_EMPTY),
    (dict(kind="status", status=404, body="not json"), ostrel_zurud.NotFoundError,
     synthesized("404 Not Found", "not json")),
    (dict(kind="status", status=500, body=""), ValueError, synthesized("500 Internal Server Error", "")),
    (dict(kind="status", status=599, body="x"), ValueError, synthesized("599 <unknown status code>", "x")),
    (dict(kind="status", status=400, body='{"message": "bad", "errors": {}}'), ValueError,
     '{\n  "message": "bad",\n  "errors": {}\n}'),
    (dict(kind="status", status=400, body='{"message": "bad", "errors": {"name": ["short", "odd"]}, "x": 1}'),
     ValueError, '{\n  "message": "bad",\n  "errors": {\n    "name": [\n      "short",\n      "odd"\n    ]\n  }\n}'),
    (dict(kind="status", status=400, body='["bad", {"f": []}]'), ValueError,
     '{\n  "message": "bad",\n  "errors": {\n    "f": []\n  }\n}'),
    (dict(kind="status", status=400, body='{"message": "bad", "errors": {}}x'), ValueError,
     synthesized("400 Bad Request", '{"message": "bad", "errors": {}}x')),
    (dict(kind="status", status=400, body='{"message": "bad"}'), ValueError,
     synthesized("400 Bad Request", '{"message": "bad"}')),
    (dict(kind="status", status=400, body='{"message": "a", "message": "b", "errors": {}}'), ValueError,
     synthesized("400 Bad Request", '{"message": "a", "message": "b", "errors": {}}')),
    (dict(kind="grpc", code=3, message="m", details=b"ValueError: bad plan"), ostrel_zurud.EncodedOstrelError,
     "ValueError: bad plan"),
    (dict(kind="grpc", code=3, message="m", details=b":"), ostrel_zurud.EncodedOstrelError, ":"),
    (dict(kind="grpc", code=3, message="m", details=b"no colon"), RuntimeError,
     "Error calling gRPC endpoint, Client specified an invalid argument, m"),
    (dict(kind="grpc", code=3, message="m", details=b"\xff:\xfe"), RuntimeError,
     "Error calling gRPC endpoint, Client specified an invalid argument, m"),
    (dict(kind="grpc", code=3, message="m", details=b""), RuntimeError,
     "Error calling gRPC endpoint, Client specified an invalid argument, m"),
    (dict(kind="grpc", code=5, message="gone", details=b"a: b"), RuntimeError,
     "Error calling gRPC endpoint, Some requested entity was not found, gone"),
    (dict(kind="grpc", code=14, message="down", cause="connection refused"), RuntimeError,
     "Error calling gRPC endpoint, The service is currently unavailable, down\nconnection refused"),
    (dict(kind="grpc_transport"), RuntimeError,
     "Error setting up gRPC connection, transport error\nHint: you may need to restart the query if this error persists"),
    (dict(kind="grpc_transport", cause="tcp connect error"), RuntimeError,
     "Error setting up gRPC connection, transport error\ntcp connect error\n"
     "Hint: you may need to restart the query if this error persists"),
    (dict(kind="http"), RuntimeError, "Error calling REST endpoint: error sending request"),
    (dict(kind="http", url="https://api.localhost/api/v1/user/me", cause="connection refused"), RuntimeError,
     "Error calling REST endpoint: error sending request for url (https://api.localhost/api/v1/user/me)\n"
     "https://api.localhost/api/v1/user/me\nconnection refused"),
    (dict(kind="middleware", message="Request object is not cloneable. Are you passing a streaming body?"),
     RuntimeError,
     "Error calling REST endpoint: unknown middleware error: "
     "Request object is not cloneable. Are you passing a streaming body?"),
    (dict(kind="misspecified", message="cpus must be positive"), ostrel_zurud.ComputeClusterMisspecified,
     "cpus must be positive"),
    (dict(kind="uuid", message="invalid length: found 3"), ValueError, "invalid length: found 3"),
    (dict(kind="other", message="Specify a workspace by name or by id"), ValueError,
     "Specify a workspace by name or by id"),
]


@pytest.mark.parametrize("fields,cls,text", CASES)
def test_conversion_table(fields, cls, text):
    with pytest.raises(Exception) as info:
        probe.client_error(**fields)
    assert type(info.value) is cls
    assert str(info.value) == text
    assert info.value.args == (text,)


def test_auth_load_error_text():
    with pytest.raises(ostrel_zurud.AuthLoadError) as info:
        probe.client_error("auth_load", message="Failed to refresh the access token")
    lines = str(info.value).split("\n")
    assert lines[0] == "Failed to refresh the access token"
    assert lines[1] == "\tLog in with `oc login` or set the environment variables."
    assert lines[2].startswith("\tSee https://")
    assert lines[2].endswith("/ostrel-zurud/explain/authentication/ for more details.")


def test_python_errors_pass_through_unchanged():
    original = KeyError("the very one")
    with pytest.raises(KeyError) as info:
        probe.client_error("pyerr", exc=original)
    assert info.value is original


def test_panic_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        try:
            probe.panic("invariant broken")
        except Exception:  # must not catch it
            pytest.fail("a panic was caught as Exception")
    assert type(info.value) is probe.PanicException
    assert not issubclass(probe.PanicException, Exception)
    assert str(info.value) == "invariant broken"
    with pytest.raises(probe.PanicException) as info:
        probe.panic()
    assert str(info.value)  # the fixed default text
