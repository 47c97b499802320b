#!/usr/bin/env python3
"""Stands in for a web browser in sign-in tests.

Run as `browser_standin.py URL` (the way a launcher starts a browser). It
appends the URL it was given to the file named by OZ_BROWSER_RECORD and,
unless OZ_BROWSER_APPROVE is "0", opens the URL as a person would, which
approves the device code at the local sign-in provider. Names under
.localhost are reached on 127.0.0.1 (the test certificate covers it);
the CA comes from SSL_CERT_FILE.
"""

import os
import ssl
import sys
import urllib.parse
import urllib.request


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: browser_standin.py URL\n")
        return 2
    url = argv[1]
    record = os.environ.get("OZ_BROWSER_RECORD")
    if record:
        with open(record, "a", encoding="utf-8") as f:
            f.write(url + "\n")
    if os.environ.get("OZ_BROWSER_APPROVE", "1") == "0":
        return 0
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or ""
    if host == "localhost" or host.endswith(".localhost"):
        netloc = "127.0.0.1" + (f":{parts.port}" if parts.port else "")
        url = urllib.parse.urlunsplit(parts._replace(netloc=netloc))
    ctx = ssl.create_default_context(cafile=os.environ.get("SSL_CERT_FILE") or None)
    with urllib.request.urlopen(url, context=ctx, timeout=10) as resp:
        resp.read()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
