"""The Python boundary of every class: sequences whose length lies or fails,
class-typed arguments given None, integers that are not ints, and classes
whose attributes cannot be rebound."""

import base64
import json
import os
import resource
import shutil
import subprocess
import sys
import textwrap
import uuid

import numpy
import pytest

import ostrel_zurud as oz
from support import CID, WS, child_env, run_python, settings, start_args

QUERY = uuid.UUID(int=0x22)
ARM, X86 = oz.DBCPUArchitectureModel.Arm64, oz.DBCPUArchitectureModel.X86_64
MODE = oz.DBClusterModeModel.Direct
HAS_NOTES = hasattr(BaseException, "add_note")
SCHED_SUBMIT = "/ostrel_zurud.compute_plane.client.v1.ClientService/SubmitQuery"
CONTROL_SUBMIT = "/ostrel_zurud.control_plane.client.v1.ClientService/SubmitQuery"


def rest_body(service):
    (entry,) = [e for e in service.log("rest")]
    return json.loads(entry["body"]) if entry["body"] else entry["target"]


def grpc_request(service, path):
    (entry,) = [e for e in service.log("grpc") if e["path"] == path]
    return entry["request"]


def assert_noted(exc, name):
    if HAS_NOTES:
        assert exc.__notes__ == [f"while processing '{name}'"]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# --- sequences: the length is a hint, iteration decides ---------------------------------

class LenError(Exception):
    pass


class OverReported(list):
    def __len__(self):
        return sys.maxsize


class FailingLen(list):
    def __len__(self):
        raise LenError("no length")


def labels_of_start(api, service, seq):
    api.start_compute(**start_args(labels=seq))
    return rest_body(service)["labels"]


def architectures_of_defaults(api, service, seq):
    api.set_workspace_cluster_defaults(WS, None, 4, 16, None, seq, 2)
    return rest_body(service)["instance_specs"]["specs"]["cpu_architectures"]


def architectures_of_start(api, service, seq):
    api.start_compute(**start_args(instance_type=None, cpus=4, ram_gb=16, cpu_architectures=seq))
    return rest_body(service)["specs"]["cpu_architectures"]


def statuses(api, service, seq):
    api.get_compute_clusters(WS, status=seq)
    return rest_body(service).split("?")[1].split("&")[0]


def plan_of_submit(api, service, seq):
    api.submit_query(CID, seq, settings(), None, None)
    return base64.b64decode(grpc_request(service, CONTROL_SUBMIT)["plan"])


def labels_of_submit(api, service, seq):
    api.submit_query(CID, b"", settings(), seq, None)
    return [label.get("value", "") for label in grpc_request(service, CONTROL_SUBMIT)["metadata"]["labels"]]


def plan_of_do_query(sched, service, seq):
    sched.do_query(seq, settings())
    return base64.b64decode(grpc_request(service, SCHED_SUBMIT)["plan"])


def labels_of_do_query(sched, service, seq):
    sched.do_query(b"", settings(), labels=seq)
    # The metadata travels encoded: one Label message per label.
    return base64.b64decode(grpc_request(service, SCHED_SUBMIT)["metadata"])


def ca_cert_of_new(_, __, seq):
    return oz.TLSOptions(ca_cert=seq).ca_cert


def ca_cert_of_setter(_, __, seq):
    tls = oz.TLSOptions()
    tls.ca_cert = seq
    return tls.ca_cert


def architectures_of_specs(_, __, seq):
    return oz.ComputeContextSpecs(cpu_architectures=seq, cluster_size=1).cpu_architectures


def ir_plan_accepted(_, __, seq):
    poller = oz.QueryZurudObserver(WS).on_query_planned(QUERY, None, seq, seq)
    poller.close()
    return "accepted"


# (the argument, the fixture it needs (a client or signed_in), its reading, the items, what is read back)
SEQUENCES = [
    ("labels", "api", labels_of_start, ["a", "b"], ["a", "b"]),
    ("labels", "api", labels_of_submit, ["a", "b"], ["a", "b"]),
    ("labels", "client", labels_of_do_query, ["a", "b"], bytes.fromhex("0a030a01610a030a0162")),
    ("cpu_architectures", "api", architectures_of_defaults, [ARM, X86], ["Arm64", "X86_64"]),
    ("cpu_architectures", "api", architectures_of_start, [ARM], ["Arm64"]),
    ("cpu_architectures", None, architectures_of_specs, [ARM, ARM], [ARM, ARM]),
    ("status", "api", statuses, [oz.ComputeStatusModel.Running], "status=Running"),
    ("plan", "api", plan_of_submit, [1, 2, 255], b"\x01\x02\xff"),
    ("plan", "client", plan_of_do_query, [1, 2, 255], b"\x01\x02\xff"),
    ("ca_cert", None, ca_cert_of_new, [65, 66], b"AB"),
    ("ca_cert", None, ca_cert_of_setter, [65, 66], b"AB"),
    ("ir_plan", "signed_in", ir_plan_accepted, [0x90], "accepted"),
]


def client_for(request, kind):
    return request.getfixturevalue(kind) if kind else None


@pytest.mark.parametrize("name, kind, read, items, expected", SEQUENCES,
                         ids=[f"{c[0]}-{c[2].__name__}" for c in SEQUENCES])
def test_an_over_reported_length_reads_what_iteration_yields(request, name, kind, read, items, expected):
    service = request.getfixturevalue("service") if kind else None
    assert read(client_for(request, kind), service, OverReported(items)) == expected


@pytest.mark.parametrize("name, kind, read, items, expected", SEQUENCES,
                         ids=[f"{c[0]}-{c[2].__name__}" for c in SEQUENCES])
def test_a_failing_length_raises_its_own_error(request, name, kind, read, items, expected):
    service = request.getfixturevalue("service") if kind else None
    with pytest.raises(LenError) as info:
        read(client_for(request, kind), service, FailingLen(items))
    assert_noted(info.value, name)
    if service:
        assert [e for e in service.log("rest") if "/compute" in e["target"] or "cluster-defaults" in e["target"]] == []
        assert [e for e in service.log("grpc") if e["path"].endswith("SubmitQuery")] == []


# --- class-typed arguments given None ------------------------------------------------

OPTIONS = oz.ClientOptions("http://127.0.0.1:9")

# (the argument, the fixture of the client it needs, the call, the class named)
NONE_CASES = [
    ("scheduler", None, lambda _: oz.SchedulerClient(None, OPTIONS), "ClientOptions"),
    ("observatory", None, lambda _: oz.SchedulerClient(OPTIONS, None), "ClientOptions"),
    ("scheduler", None, lambda _: oz.SchedulerClient.without_default_auth(None, OPTIONS), "ClientOptions"),
    ("observatory", None, lambda _: oz.SchedulerClient.without_default_auth(OPTIONS, None), "ClientOptions"),
    ("settings", "client", lambda c: c.do_query(b"", None), "PyQuerySettings"),
    ("settings", "api", lambda c: c.submit_query(CID, b"", None, None, None), "PyQuerySettings"),
    ("shuffle_opts", None, lambda _: settings(shuffle_opts=None), "PyShuffleOpts"),
    ("mode", "api", lambda c: c.start_compute(**start_args(mode=None)), "DBClusterModeModel"),
    ("log_level", "api", lambda c: c.register_compute_cluster_manifest(
        WS, "n", 2, MODE, None, None, None, "m5", None, None, None, None, None, {}, None, None, None), "LogLevelModel"),
    ("status", "api", lambda c: c.get_compute_clusters(WS, status=[None]), "ComputeStatusModel"),
    ("cpu_architectures", None, lambda _: oz.ComputeContextSpecs(cpu_architectures=[None], cluster_size=1),
     "DBCPUArchitectureModel"),
    ("insecure", None, lambda _: setattr(oz.TLSOptions(), "insecure", None), "bool"),
    ("plan_dot", None, lambda _: settings(plan_dot=None), "bool"),
]


@pytest.mark.parametrize("name, kind, call, cls", NONE_CASES, ids=[f"{c[0]}-{c[3]}" for c in NONE_CASES])
def test_none_for_a_class_names_none(request, name, kind, call, cls):
    with pytest.raises(TypeError) as info:
        call(client_for(request, kind))
    assert str(info.value) == f"'None' is not an instance of '{cls}'"
    assert_noted(info.value, name)


# --- signed 32-bit integers through the index protocol ----------------------------------

@pytest.mark.parametrize("value", [numpy.int32(10), numpy.int64(10), numpy.uint8(10), Index(10)],
                         ids=["int32", "int64", "uint8", "__index__"])
def test_signed_arguments_take_any_integer(api, service, value):
    api.set_workspace_cluster_defaults(WS, "m5", None, None, value, None, value)
    body = rest_body(service)
    assert (body["storage"], body["cluster_size"]) == (10, 10)
    settings(priority=value)
    oz.PyShuffleOpts.new("zstd", "ipc", value)


@pytest.mark.parametrize("value, exc", [(2**31, OverflowError), (-2**31 - 1, OverflowError), (1.0, TypeError),
                                        ("1", TypeError), (None, TypeError)])
def test_signed_arguments_refuse_what_is_no_integer_in_range(api, service, value, exc):
    with pytest.raises(exc) as info:
        api.set_workspace_cluster_defaults(WS, "m5", None, None, None, None, value)
    assert_noted(info.value, "cluster_size")
    assert service.log("rest") == []


# --- unsigned 32-bit integers above the range ------------------------------------------

def storage_of_start(api, value):
    api.start_compute(**start_args(storage=value))


def n_retries_of_settings(_, value):
    settings(n_retries=value)


# (the argument, the fixture of the client it needs, the call)
UNSIGNED = [("storage", "api", storage_of_start), ("n_retries", None, n_retries_of_settings)]


@pytest.mark.parametrize("name, kind, call", UNSIGNED, ids=[c[0] for c in UNSIGNED])
@pytest.mark.parametrize("value", [2**32, 2**63, 2**64, 2**100, Index(2**32), Index(2**64), Index(2**100)],
                         ids=lambda v: f"index-{v.value:#x}" if isinstance(v, Index) else f"{v:#x}")
def test_every_unsigned_value_above_the_range_reads_one_text(request, name, kind, call, value):
    with pytest.raises(OverflowError) as info:
        call(client_for(request, kind), value)
    assert str(info.value) == "number too large to fit in target type"
    assert_noted(info.value, name)
    if kind:
        assert request.getfixturevalue("service").log("rest") == []


@pytest.mark.parametrize("name, kind, call", UNSIGNED, ids=[c[0] for c in UNSIGNED])
@pytest.mark.parametrize("value", [-1, -2**64, -2**100, Index(-1)], ids=["-1", "-2**64", "-2**100", "index--1"])
def test_negative_unsigned_values_keep_the_interpreters_refusal(request, name, kind, call, value):
    with pytest.raises(OverflowError) as info:
        call(client_for(request, kind), value)
    assert str(info.value) == "can't convert negative int to unsigned"
    assert_noted(info.value, name)


# --- callbacks that call back in ------------------------------------------------------

# A callback that calls the module again with an argument whose callback does the same:
# each level nests one entry of the module on the C stack.
REENTRANT = {
    "__index__": """
class Again:
    def __index__(self):
        oz.PyNumWorkers(Again(), None)
        return 1

def start():
    oz.PyNumWorkers(Again(), None)
""",
    "__iter__": """
class Again(list):
    def __iter__(self):
        oz.ComputeContextSpecs(cpu_architectures=Again(), cluster_size=1)
        return iter(())

def start():
    oz.ComputeContextSpecs(cpu_architectures=Again(), cluster_size=1)
""",
    "__len__": """
class Again(list):
    def __len__(self):
        oz.ComputeContextSpecs(cpu_architectures=Again(), cluster_size=1)
        return 0

def start():
    oz.ComputeContextSpecs(cpu_architectures=Again(), cluster_size=1)
""",
    # An attribute the module reads, computed by Python code.
    "callback": """
import datetime

class Again(datetime.timedelta):
    @property
    def days(self):
        oz.py_is_token_expired("x", Again())
        return 0

def start():
    oz.py_is_token_expired("x", Again())
""",
}


# Up to 3.11 the recursion limit bounds the C calls too, and a level of the module costs more C
# stack than one of the interpreter's: at the higher limits only the stack that is left stops it.
@pytest.mark.parametrize("limit", [4000, 8000, 20000, 100000])
@pytest.mark.parametrize("callback", sorted(REENTRANT))
def test_a_callback_that_calls_back_in_ends_in_recursion_error(callback, limit):
    code = "import sys\nimport ostrel_zurud as oz\n" + REENTRANT[callback] + textwrap.dedent(f"""
        sys.setrecursionlimit({limit})
        try:
            start()
        except RecursionError as e:
            print("RecursionError:", e)
        """)
    done = run_python(code, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.startswith("RecursionError: maximum recursion depth exceeded"), done.stdout


# --- threads with a small stack ------------------------------------------------------

CONFIG_TOML = f"""default_workspace_id = "{WS}"
username = "someone@example.com"
api_addr = "https://127.0.0.1:9"

[auth]
access_token = "a.b.c"
refresh_token = "a-refresh-token"
"""

# Each reads the configuration file on the thread, the first time there. ApiClient() reads it
# for the address; with the address in the environment, the first method that needs it does.
# A file nested deeper than the parser goes is moved aside, as any invalid file is.
NESTED_TOML = "nested = " + "[" * 255 + "]" * 255 + "\n" + CONFIG_TOML
SMALL_STACK_CALLS = {
    "ApiClient()": (None, "oz.ApiClient()", CONFIG_TOML),
    "get_username()": ("https://127.0.0.1:9", "client.get_username()", CONFIG_TOML),
    "reload_config()": ("https://127.0.0.1:9", "client.reload_config()", CONFIG_TOML),
    "reload_config() of a nested file": ("https://127.0.0.1:9", "client.reload_config()", NESTED_TOML),
}
REFUSED = "RecursionError: maximum recursion depth exceeded while calling a Python object"


# 32 KiB, the least the interpreter takes, leaves less than an entry may need: a call there
# may be refused.
@pytest.mark.parametrize("kib", [32, 64, 256])
@pytest.mark.parametrize("call", sorted(SMALL_STACK_CALLS))
def test_calls_on_a_thread_with_a_small_stack_end_without_a_signal(tmp_path, call, kib):
    config = tmp_path / "config"
    config.mkdir(mode=0o700)
    addr, expr, text = SMALL_STACK_CALLS[call]
    extra = {"OSTREL_ZURUD_CONFIG_DIR": str(config)}
    if addr:
        extra["OSTREL_ZURUD_API_ADDR"] = addr
    env = child_env(extra=extra, drop=("OSTREL_ZURUD_API_ADDR", "OSTREL_ZURUD_DOMAIN", "OSTREL_ZURUD_USER_NAME"))
    code = textwrap.dedent(f"""
        import json
        import threading
        import ostrel_zurud as oz
        client = oz.ApiClient() if {expr.startswith("client.")!r} else None
        outcomes = []
        def work():
            try:
                {expr}
                outcomes.append("ok")
            except BaseException as e:
                outcomes.append(f"{{type(e).__name__}}: {{e}}")
        threading.stack_size({kib} * 1024)
        for _ in range(3):
            t = threading.Thread(target=work)
            t.start()
            t.join()
        print(json.dumps(outcomes))
        """)
    for _ in range(3):
        (config / "config.toml").write_text(text)
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
        outcomes = json.loads(done.stdout)
        assert len(outcomes) == 3 and set(outcomes) <= ({"ok"} if kib >= 64 else {"ok", REFUSED}), outcomes
        if "ok" in outcomes:
            assert ("is not valid TOML" in done.stderr) == (text is NESTED_TOML), done.stderr


# The main thread's stack grows up to the limit the process started with; another thread has
# the size it was started with. 0: on the main thread, under a limit of 1 MiB. On the small
# threads, far below the recursion limit, the stack that is left refuses the entry, in the words
# of the interpreter's count for a call; elsewhere the interpreter may refuse first, and from 3.12
# on in words of its own.
@pytest.mark.parametrize("kib", [0, 64, 256, 8192])
def test_re_entry_on_any_stack_ends_in_recursion_error(kib):
    code = "import sys\nimport ostrel_zurud as oz\n" + REENTRANT["__index__"] + textwrap.dedent(f"""
        import threading
        sys.setrecursionlimit(100000)
        def work():
            try:
                start()
            except RecursionError as e:
                print("RecursionError:", e)
        if {kib}:
            threading.stack_size({kib} * 1024)
            t = threading.Thread(target=work)
            t.start()
            t.join()
        else:
            work()
        """)

    def limit_the_stack():
        if not kib:
            resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))

    done = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True,
                          timeout=120, preexec_fn=limit_the_stack)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    words = REFUSED + "\n" if kib in (64, 256) else "RecursionError: maximum recursion depth exceeded"
    assert done.stdout.startswith(words), done.stdout



# Raising the hard limit of the stack needs the privilege to; without it a test that lifts it is
# skipped.
def lift_the_stack_limit(soft):
    """preexec_fn of a child whose stack limit is `soft` (bytes or resource.RLIM_INFINITY)."""
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and os.geteuid() != 0:
        pytest.skip("the stack's hard limit cannot be lifted without privilege")
    return lambda: resource.setrlimit(resource.RLIMIT_STACK, (soft, resource.RLIM_INFINITY))


# In a child forked from a thread, that thread is the child's only one and its id is the
# process's, but it still runs on the stack it was started with: the main stack's rule is not
# its own. Each child calls plainly, then re-enters deeply; its thread forks once before its own
# first entry and once after (its bounds then come from the parent). 0: the main thread forks.
@pytest.mark.parametrize("kib", [0, 512, 1056])
@pytest.mark.parametrize("callback", sorted(REENTRANT))
def test_a_child_forked_from_a_thread_guards_that_threads_own_stack(callback, kib):
    code = "import sys\nimport ostrel_zurud as oz\n" + REENTRANT[callback] + textwrap.dedent(f"""
        import json, os, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # a fork beside another thread
        sys.setrecursionlimit(100000)

        def outcome(call):
            try:
                call()
                return "ok"
            except RecursionError as e:
                return "RecursionError" if str(e).startswith("maximum recursion depth exceeded") else str(e)

        def fork(entered):
            if entered:
                oz.ostrel_version()
            sys.stdout.flush()
            pid = os.fork()
            if pid == 0:
                print(json.dumps([entered, outcome(oz.ostrel_version), outcome(start)]), flush=True)
                os._exit(0)
            print(json.dumps([entered, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])]), flush=True)

        for entered in (False, True):
            if {kib}:
                threading.stack_size({kib} * 1024)
                t = threading.Thread(target=fork, args=(entered,))
                t.start()
                t.join()
            else:
                fork(entered)
        """)
    done = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True,
                          timeout=120, preexec_fn=lift_the_stack_limit(resource.RLIM_INFINITY))
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    outcomes = [json.loads(line) for line in done.stdout.splitlines()]
    assert outcomes == [[entered, *rest] for entered in (False, True) for rest in (["ok", "RecursionError"], [0])], \
        (outcomes, done.stderr[-2000:])


# Appended to a REENTRANT script: depth(out) re-enters until RecursionError
# and appends how many frames its traceback has (or that none came).
MEASURE_DEPTH = """
def depth(out):
    try:
        start()
        out.append("no RecursionError")
    except RecursionError as e:
        tb, n = e.__traceback__, 0
        while tb:
            tb, n = tb.tb_next, n + 1
        out.append(n)
"""


# The main thread's stack grows up to the limit in force when it grows, so a limit raised inside
# the process gives re-entry the room it adds. Depths are the levels of re-entry reached before
# RecursionError: on the main thread under the limit the process started with (512 KiB), then after
# the raise, which should reach what a thread with a 64 MiB stack reaches. Without a limit, or with
# one beyond the mapping below the stack, the stack grows down to the kernel's gap above that
# mapping, 128 MiB under the top with the layout unrandomised (setarch -R): up to 3.11 the
# interpreter's count then lets re-entry reach that gap.
RAISED_LIMITS = {
    "to 64 MiB": (64 << 20, 20000),
    "to 1 GiB": (1 << 30, 1000000),
    "to unlimited": (resource.RLIM_INFINITY, 1000000),
}


@pytest.mark.parametrize("raised", sorted(RAISED_LIMITS))
def test_a_raised_stack_limit_gives_re_entry_its_room(raised):
    soft, limit = RAISED_LIMITS[raised]
    code = "import sys\nimport ostrel_zurud as oz\n" + REENTRANT["__index__"] + MEASURE_DEPTH + textwrap.dedent(f"""
        import json, resource, threading
        sys.setrecursionlimit({limit})

        depths = []
        depth(depths)
        resource.setrlimit(resource.RLIMIT_STACK, ({soft}, resource.RLIM_INFINITY))
        depth(depths)
        threading.stack_size(64 << 20)
        t = threading.Thread(target=depth, args=(depths,))
        t.start()
        t.join()
        print(json.dumps(depths))
        """)
    argv = [sys.executable, "-c", code]
    if shutil.which("setarch") and \
            subprocess.run(["setarch", "-R", "true"], capture_output=True).returncode == 0:
        argv = ["setarch", "-R", *argv]
    done = subprocess.run(argv, env=child_env(), capture_output=True, text=True, timeout=240,
                          preexec_fn=lift_the_stack_limit(512 << 10))
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    before, after, on_a_thread = json.loads(done.stdout)
    # The small limit did stop re-entry before anything else did: else this test shows nothing.
    assert before < on_a_thread - 10, (before, after, on_a_thread)
    assert after >= on_a_thread - 5, (before, after, on_a_thread)


# Some sandboxes and chroots give a process an empty /proc: run there, a child has no maps of its
# own to read. None where such a namespace cannot be made (no unshare, or no right to it).
def in_a_namespace_without_proc(argv):
    if not shutil.which("unshare"):
        return None
    mount = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs none /proc && exec "$0" "$@"']
    probe = subprocess.run([*mount, "sh", "-c", "test ! -e /proc/self/maps"], capture_output=True)
    return [*mount, *argv] if probe.returncode == 0 else None


# Without the maps the main thread's stack is still measured: from where the process's stack
# starts and the limit in force, or, without a limit, as the room the kernel leaves any stack.
# Re-entry ends in RecursionError as it does elsewhere, after about as many levels as on a thread
# with a stack of the limit's size (8 MiB without one): the measure refuses no more than it must.
WITHOUT_PROC_LIMITS = {
    "1 MiB": (1 << 20, 1 << 20),
    "8 MiB": (8 << 20, 8 << 20),
    "unlimited": (resource.RLIM_INFINITY, 8 << 20),
}


@pytest.mark.parametrize("limit", sorted(WITHOUT_PROC_LIMITS))
def test_re_entry_on_the_main_thread_without_proc_ends_in_recursion_error(limit):
    soft, thread_stack = WITHOUT_PROC_LIMITS[limit]
    code = "import sys\nimport ostrel_zurud as oz\n" + REENTRANT["__index__"] + MEASURE_DEPTH + textwrap.dedent(f"""
        import json, os, threading
        assert not os.path.exists("/proc/self/maps")
        sys.setrecursionlimit(1000000)

        depths = []
        depth(depths)
        threading.stack_size({thread_stack})
        t = threading.Thread(target=depth, args=(depths,))
        t.start()
        t.join()
        print(json.dumps(depths))
        """)
    argv = in_a_namespace_without_proc([sys.executable, "-c", code])
    if argv is None:
        pytest.skip("no mount namespace with an empty /proc can be made here")
    done = subprocess.run(argv, env=child_env(), capture_output=True, text=True, timeout=240,
                          preexec_fn=lift_the_stack_limit(soft))
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    on_main, on_a_thread = json.loads(done.stdout)
    assert on_main >= on_a_thread * 9 // 10, (on_main, on_a_thread)


# --- the classes cannot be changed ----------------------------------------------------

def refuses_rebinding(cls):
    for assign in (lambda: setattr(cls, "extra", 1),
                   lambda: setattr(cls, "__new__", staticmethod(lambda c, *a, **k: object.__new__(c))),
                   lambda: setattr(cls, "__repr__", lambda self: "x"),
                   lambda: delattr(cls, "__doc__")):
        with pytest.raises(TypeError):
            assign()
    assert "extra" not in dir(cls)


@pytest.mark.parametrize("cls", [getattr(oz, n) for n in oz.__all__ if isinstance(getattr(oz, n), type)
                                 and not issubclass(getattr(oz, n), BaseException)],
                         ids=lambda c: c.__name__)
def test_class_attributes_cannot_be_rebound(cls):
    refuses_rebinding(cls)


def test_enum_members_and_instances_stay_what_they_are():
    with pytest.raises(TypeError):
        oz.LogLevelModel.Info = 5
    with pytest.raises(TypeError):
        del oz.LogLevelModel.Info
    assert oz.LogLevelModel.Info is oz.LogLevelModel.from_str("info")
    with pytest.raises(TypeError):
        oz.LogLevelModel.Info.__class__ = oz.DBClusterModeModel
    assert type(oz.LogLevelModel.Info) is oz.LogLevelModel
    with pytest.raises(TypeError):
        object.__new__(oz.SchedulerClient)
    with pytest.raises(TypeError):
        oz.SchedulerClient.__new__ = lambda c, *a, **k: object.__new__(c)
    with pytest.raises(TypeError):
        oz.SchedulerClient()  # its own constructor, which needs its arguments


def test_the_instance_specification_classes_cannot_be_rebound(api):
    # The base class and its two variant classes are reached only through records.
    specs = type(api.get_workspace_cluster_defaults(WS).instance_specs)
    base = specs.__bases__[0]
    for cls in (base, base.InstanceType, base.Specs):
        refuses_rebinding(cls)
    with pytest.raises(TypeError):
        base.Specs = base.InstanceType
    assert base.Specs is not base.InstanceType
