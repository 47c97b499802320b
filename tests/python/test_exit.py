"""Interpreter exit while threads are still inside the module: a daemon thread
whose wait ends during finalization, and a metrics snapshot still running in
Python when the exit hook stops waiting for it. Each case runs in its own
interpreter, whose finalization is kept busy by a reference cycle with a slow
__del__, so that the late thread comes back while the interpreter is being
torn down. The process must end as a pure Python one would: with the
interpreter's exit status, no abort and no fatal error."""

import textwrap
import time
import uuid

import pytest

from conftest import run_python

WS = uuid.UUID(int=0x11)
QUERY = uuid.UUID(int=0x22)
Q = f"/api/v1/workspace/{WS}/query/{QUERY}"

PRELUDE = f"""
import gc, sys, threading, time, uuid
import msgpack
import ostrel_zurud as oz
gc.disable()  # the slow cycle below is collected by the finalization, not before
WS, QUERY = uuid.UUID(int={WS.int}), uuid.UUID(int={QUERY.int})
PHYS = msgpack.packb([{{"id": 1, "input_ids": [], "properties": {{"type": "InMemorySink"}}}}])
class Exporter:
    def __init__(self, final_sleep=0):
        self.final_sleep = final_sleep
        self.entered = threading.Event()
    def snapshot_query_metrics(self):
        self.entered.set()
        time.sleep(self.final_sleep)
        return msgpack.packb([{{"phys_node_key": 1, "rows_sent": 5}}])
def in_daemon(f):
    t = threading.Thread(target=f, daemon=True)
    t.start()
    return t
"""

# Keeps the interpreter's finalization busy for ten seconds.
SLOW_FINALIZATION = """
class SlowFinalizer:
    def __del__(self):
        time.sleep(10)
cycle = SlowFinalizer()
cycle.self = cycle
del cycle
"""


# (case, the REST fake's late answers, the script's body, its exit status)
EXIT_CASES = [
    # A blocking call whose answer comes 3 s late: its wait ends during finalization.
    ("blocking call", [(f"GET /api/v1/workspace/{WS}", {"delay": 3, "json": {}})], """
        api = oz.ApiClient()
        in_daemon(lambda: api.get_workspace(WS))
        time.sleep(1)
    """, 0),
    ("blocking call, SystemExit(3)", [(f"GET /api/v1/workspace/{WS}", {"delay": 3, "json": {}})], """
        api = oz.ApiClient()
        in_daemon(lambda: api.get_workspace(WS))
        time.sleep(1)
        sys.exit(3)
    """, 3),
    # close() waits for the final sample's upload, which the control plane answers late.
    ("close", [(f"PUT {Q}", {"delay": 3, "status": 200, "sticky": True})], """
        o = oz.QueryZurudObserver(WS)
        p = o.on_query_planned(QUERY, Exporter(), msgpack.packb([]), PHYS)
        in_daemon(p.close)
        time.sleep(1)
    """, 0),
    # The tenth hook waits for room in the observer's queue (capacity 8).
    ("hook on a full queue", [(f"POST {Q}/started", {"status": 204, "delay": 3, "sticky": True})], """
        o = oz.QueryZurudObserver(WS)
        in_daemon(lambda: [o.on_query_started(QUERY) for _ in range(10)])
        time.sleep(1)
    """, 0),
    # The final sample is still in Python when the exit hook gives up waiting for it.
    ("snapshot outliving the exit hook", [], """
        o = oz.QueryZurudObserver(WS)
        ex = Exporter(final_sleep=8)
        p = o.on_query_planned(QUERY, ex, msgpack.packb([]), PHYS)
        in_daemon(p.close)
        ex.entered.wait()
    """, 0),
]


@pytest.mark.parametrize("case, answers, body, status", EXIT_CASES, ids=[c[0] for c in EXIT_CASES])
def test_a_thread_inside_the_module_at_exit_ends_with_the_interpreter(service, case, answers, body, status):
    for key, step in answers:
        service.script("rest", key, [step])
    env = {
        "OSTREL_ZURUD_API_ADDR": service.fakes["rest"]["base_url"],
        "SSL_CERT_FILE": service.ca,
        "OSTREL_ZURUD_ACCESS_TOKEN": service.mint(3600),
    }
    code = PRELUDE + SLOW_FINALIZATION + textwrap.dedent(body)
    start = time.monotonic()
    r = run_python(code, extra_env=env, timeout=90)
    assert "terminate called" not in r.stderr, r.stderr
    assert "Fatal Python error" not in r.stderr, r.stderr
    assert r.returncode == status, r.stderr
    # The late answer came while the interpreter was still finalizing.
    assert time.monotonic() - start > 9
