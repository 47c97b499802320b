"""Unsigned JWTs: those the sign-in provider issues, and tokens of any other
shape for tests of the client's token reading.

Standard library only, so tests may import it beside the client module.
"""

import base64
import json
import time
import uuid

# The header of the provider's tokens: they are never signed.
HEADER = {"alg": "none", "typ": "JWT"}


def b64url(data):
    """Base64url without padding, the encoding of a JWT's segments."""
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _segment(part):
    return b64url(part if isinstance(part, bytes) else json.dumps(part).encode())


def unsigned_jwt(payload, header=HEADER, signature=""):
    """header.payload.signature, the header and payload each a JSON value or
    the raw bytes of its segment; the signature as written."""
    return f"{_segment(header)}.{_segment(payload)}.{signature}"


def mint(exp_in, sub="user", **claims):
    """A token as the provider issues it, expiring exp_in seconds from now."""
    now = int(time.time())
    return unsigned_jwt(dict(claims, exp=now + int(exp_in), iat=now, sub=sub, jti=str(uuid.uuid4())))
