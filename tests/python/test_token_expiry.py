"""py_is_token_expired: the local expiry test of access tokens."""

import datetime
import time

import pytest

from ostrel_zurud import py_is_token_expired
from support import noted, notes_of
from ozpeer.tokens import b64url, unsigned_jwt


def token(payload):
    """A token of any payload (a JSON value or raw bytes), in shapes the
    sign-in provider never issues."""
    return unsigned_jwt(payload, header=b'{"alg":"none"}', signature="sig")


def now():
    return int(time.time())


@pytest.mark.parametrize(
    "offset,margin,expired",
    [
        (30, None, False),
        (30, datetime.timedelta(seconds=60), True),
        (-1, None, True),
        (3600, datetime.timedelta(seconds=90.9), False),
        (90, datetime.timedelta(seconds=90.9), False),  # the margin's fraction is dropped
        (89, datetime.timedelta(seconds=90.9), True),
        (100_000, datetime.timedelta(days=2), True),
    ],
)
def test_expiry_against_the_clock(offset, margin, expired):
    assert py_is_token_expired(token({"exp": now() + offset, "sub": "x"}), margin) is expired


def test_exp_equal_to_now_is_not_expired():
    # Retry across a second boundary so that "now" is the same on both sides.
    for _ in range(5):
        t0 = now()
        result = py_is_token_expired(token({"exp": t0}), None)
        if now() == t0:
            assert result is False
            return
    pytest.fail("clock kept moving")


def test_url_safe_alphabet_and_array_form():
    payload = {"exp": now() + 1000, "pad": "\u00ff\u00fe>>>???"}
    text = token(payload)
    assert "-" in text or "_" in text
    assert py_is_token_expired(text, None) is False
    assert py_is_token_expired(token([now() + 1000]), None) is False


@pytest.mark.parametrize(
    "bad",
    [
        "no-dots-at-all",
        "",
        "a.b",  # one base64 character encodes no byte
        "a.%%%.c",
        "h." + b64url(b'{"exp": 10}') + "=.s",  # padding is refused
        token({"sub": "no exp"}),
        token({"exp": "123"}),
        token({"exp": -5}),
        token({"exp": 12.5}),
        token({"exp": None}),
        token(b'{"exp": 1, "exp": 2}'),
        token(b'{"exp": 1} x'),
        token(b'{"exp": 1e3}'),
        token(b'{"exp": 18446744073709551616}'),
        "h..s",
    ],
)
def test_unreadable_tokens(bad):
    with pytest.raises(ValueError) as info:
        py_is_token_expired(bad, None)
    assert str(info.value) == "Failed to parse JWT Token"


def test_arguments():
    with pytest.raises(TypeError):
        py_is_token_expired(token({"exp": 1}))
    with pytest.raises(TypeError):
        py_is_token_expired(token({"exp": 1}), None, None)
    with pytest.raises(TypeError):
        py_is_token_expired(token({"exp": 1}), None, other=1)
    with pytest.raises(TypeError):
        py_is_token_expired(token({"exp": 1}), token=token({"exp": 1}))
    assert py_is_token_expired(token=token({"exp": 1}), reject_tokens_expiring_in_less_than=None) is True
    with pytest.raises(ValueError) as info:
        py_is_token_expired(token({"exp": 1}), datetime.timedelta(seconds=-1))
    assert notes_of(info.value)[-1:] == noted("reject_tokens_expiring_in_less_than")
    with pytest.raises(TypeError) as info:
        py_is_token_expired(b"bytes", None)
    assert notes_of(info.value)[-1:] == noted("token")
    with pytest.raises(TypeError) as info:
        py_is_token_expired(token({"exp": 1}), 60)
    assert notes_of(info.value)[-1:] == noted("reject_tokens_expiring_in_less_than")
