"""The demo against the local service.

Starts the local service, makes a stand-in `ostrel` distribution visible,
imports the module and shows what it can do so far.
"""

import base64
import datetime
import json
import os
import sys
import tempfile
import time

from ozpeer.client import LocalService
from ozpeer.site import make_site


def demo_token(seconds_left):
    payload = json.dumps({"exp": int(time.time()) + seconds_left, "sub": "demo"}).encode()
    body = base64.urlsafe_b64encode(payload).decode().rstrip("=")
    return f"eyJhbGciOiJub25lIn0.{body}.demo-signature"


def main():
    work = tempfile.mkdtemp(prefix="oz-demo-")
    site = make_site(os.path.join(work, "site"), "1.30.0")
    sys.path.insert(0, site)
    os.environ["OSTREL_ZURUD_CONFIG_DIR"] = os.path.join(work, "config")

    service = LocalService(os.path.join(work, "peer"))
    try:
        print(f"local service: admin on port {service.ready['admin_port']}, CA {service.ca}")
        import ostrel_zurud

        print(f"ostrel_zurud exports: {', '.join(ostrel_zurud.__all__)}")
        print(f"ostrel_version(): {ostrel_zurud.ostrel_version()}")
        print(f"python_version(): {ostrel_zurud.python_version()}")
        token = demo_token(30)
        print(f"token expiring in 30 s, expired now?      {ostrel_zurud.py_is_token_expired(token, None)}")
        margin = datetime.timedelta(seconds=60)
        print(f"token expiring in 30 s, expired with 60 s margin? {ostrel_zurud.py_is_token_expired(token, margin)}")
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
