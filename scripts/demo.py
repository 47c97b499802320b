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

from ozpeer.client import LocalService, do_get_step, flight_info
from ozpeer.site import make_site


def demo_token(seconds_left):
    payload = json.dumps({"exp": int(time.time()) + seconds_left, "sub": "demo"}).encode()
    body = base64.urlsafe_b64encode(payload).decode().rstrip("=")
    return f"eyJhbGciOiJub25lIn0.{body}.demo-signature"


def stream_a_result(service, oz):
    """A finished query's result in two endpoints, read into pyarrow through FlightResult."""
    import uuid

    import pyarrow as pa
    import pyarrow.ipc as ipc

    parts = [pa.table({"city": ["Oslo", "Lima"], "temp_c": [3.5, 19.0]}),
             pa.table({"city": ["Perth"], "temp_c": [24.25]})]

    def stream_of(table):
        sink = pa.BufferOutputStream()
        with ipc.new_stream(sink, table.schema) as writer:
            writer.write_table(table)
        return sink.getvalue().to_pybytes()

    flight = "/arrow.flight.protocol.FlightService/"
    info = flight_info(parts[0].schema.serialize().to_pybytes(), [b"part-1", b"part-2"])
    service.script("grpc", flight + "PollFlightInfo", [{"json": [{"info": info}]}])
    service.script("grpc", flight + "DoGet", [do_get_step(stream_of(t)) for t in parts])
    port = service.fakes["grpc"]["plain_port"]
    client = oz.SchedulerClient.without_default_auth(oz.ClientOptions(f"http://127.0.0.1:{port}"),
                                                     oz.ClientOptions("http://127.0.0.1:9"))
    result = client.scan_flight(uuid.uuid4())
    table = pa.RecordBatchReader.from_stream(result).read_all()
    print(f"scan_flight -> {type(result).__name__}, read by pyarrow: {table.num_rows} rows")
    print(table)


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
        stream_a_result(service, ostrel_zurud)
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
