"""Import, registration and the module functions."""

import datetime
import json
import subprocess
import sys

import pytest

import ostrel_zurud
from ozpeer.site import make_site
from support import child_env, run_python

# Every class of the module, in registration order.
CLASS_ORDER = """
AwsConnectionStatusModel ClientOptions ClusterDeploymentModel ComputeClusterEndpointModel
ComputeClusterNodeInfoModel ComputeClusterPublicInfoModel ComputeContextSpecs ComputeModel
ComputeStatusModel ComputeVersionsPy DBCPUArchitectureModel DBClusterModeModel DefaultComputeSpecs
DeleteWorkspaceModel FileTypeModel FlightResult LogLevelModel ManifestModel OrganizationModel
OrganizationSubscriptionStateModel OrganizationTierModel PlanFormatPy TraceSpan PyLineageContext
PyNumWorkers PyQuerySettings PyShuffleOpts QueryZurudObserver QueryDetailPy QueryEngineModel
QueryExecuteUntilModel QueryInfoPy QueryMetricPoller QueryModel QueryPlanTimingPy QueryPlansPy
QueryStateTimingModel QueryStatusCodeModel QueryTypeModel QueryWithStateTimingAndResultModel ResultModel
SchedulerClient StageStatsPy StatusModel TLSOptions TerminationModel TerminationReasonModel UserModel
WorkspaceApiToken WorkspaceApiTokenWithNameModel WorkspaceAwsConnectionModel WorkspaceAwsStackModel
WorkspaceClusterDefaultsModel WorkspaceDeploymentModel WorkspaceModel WorkspaceSetupUrlModel
WorkspaceStateModel WorkspaceWithUrlModel ApiClient
""".split()
EXCEPTIONS = ["NotFoundError", "AuthLoadError", "EncodedOstrelError", "ComputeClusterMisspecified"]
FUNCTIONS = ["serialize_query_settings", "flush_traces", "py_is_token_expired", "ostrel_version", "python_version",
             "resolve_compute_context_specs", "cli_main"]


def test_all_lists_the_registered_names_in_order():
    assert len(CLASS_ORDER) == 59
    assert ostrel_zurud.__all__ == CLASS_ORDER + EXCEPTIONS + FUNCTIONS
    for name in ostrel_zurud.__all__:
        assert hasattr(ostrel_zurud, name)
    assert not hasattr(ostrel_zurud, "InstanceSpecsModel")
    assert ostrel_zurud.__doc__ == ""


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes(name):
    cls = getattr(ostrel_zurud, name)
    assert cls.__name__ == name
    assert cls.__module__ == "ostrel_zurud"
    assert cls.__bases__ == (Exception,)
    for other in EXCEPTIONS:
        if other != name:
            assert not issubclass(cls, getattr(ostrel_zurud, other))
    assert not issubclass(cls, (ValueError, RuntimeError))


def test_function_signatures():
    sigs = {
        "flush_traces": "()",
        "py_is_token_expired": "(token, reject_tokens_expiring_in_less_than)",
        "ostrel_version": "()",
        "python_version": "()",
        "serialize_query_settings": "(*, engine, plan_dot, shuffle_opts, n_retries, n_workers, distributed_settings, "
        'optimization_flags, flight_ttl, flight_maintain_order, priority, execute_until="execute")',
        "resolve_compute_context_specs": "(workspace_id, cpus=None, memory=None, cpu_architectures=None, "
                                         "instance_type=None, storage=None, big_instance_type=None, "
                                         "big_instance_multiplier=None, big_instance_storage=None, cluster_size=None)",
        "cli_main": "()",
    }
    for name, sig in sigs.items():
        fn = getattr(ostrel_zurud, name)
        assert fn.__text_signature__ == sig
        assert fn.__doc__ is None
        assert fn.__module__ == "ostrel_zurud"
    assert ostrel_zurud.flush_traces() is None


def test_versions_of_this_session():
    assert ostrel_zurud.ostrel_version() == "1.30.0"
    assert ostrel_zurud.python_version() == "%d.%d.%d" % sys.version_info[:3]


PROBE_CODE = """
import json, sys
import __main__
before = set(vars(__main__)) | {"before"}
try:
    import ostrel_zurud
except BaseException as e:
    print(json.dumps({"error": type(e).__name__, "text": str(e)}))
    sys.exit(0)
print(json.dumps({"version": ostrel_zurud.ostrel_version(),
                  "new_main_names": sorted(set(vars(__main__)) - before - {"ostrel_zurud"})}))
"""


@pytest.mark.parametrize(
    "installed,expected",
    [
        ("1.2.3rc1", {"version": "1.2.3rc1"}),
        ("01.2.3", {"version": "1.2.3"}),
        ("0.4.0b2", {"version": "0.4.0b2"}),
        ("1.2", {"error": "RuntimeError", "text": "Unsupported version of ostrel: 1.2"}),
        ("1.2.3.dev0", {"error": "RuntimeError", "text": "Unsupported version of ostrel: 1.2.3.dev0"}),
        # Metadata without a Version field, as a broken install leaves it.
        (None, {"error": "RuntimeError", "text": "The installed ostrel distribution has no version in its metadata "
                                                 "(a broken install; reinstall it with: pip install --force-reinstall "
                                                 "ostrel)"}),
        # Metadata that is not UTF-8, as a damaged install leaves it.
        ("1.30.0, not UTF-8", {"error": "RuntimeError", "text": "The installed ostrel distribution has metadata that "
                                                                "is not UTF-8 (a broken install; reinstall it with: "
                                                                "pip install --force-reinstall ostrel)"}),
    ],
)
def test_version_probe(tmp_path, installed, expected):
    damaged = installed is not None and installed.endswith(", not UTF-8")
    site = make_site(str(tmp_path / "site"), installed.split(",")[0] if damaged else installed, utf8=not damaged)
    out = run_python(PROBE_CODE, site=site)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    if "version" in expected:
        assert result["version"] == expected["version"]
        assert result["new_main_names"] == []
    else:
        assert result == expected


def test_missing_ostrel_fails_the_import_and_a_later_import_probes_again(tmp_site):
    site = tmp_site("2.0.0")
    code = f"""
import sys
try:
    import ostrel_zurud
except Exception as e:
    print(type(e).__name__, e)
sys.path.insert(0, {site!r})
import importlib, ostrel_zurud
print(ostrel_zurud.ostrel_version())
"""
    out = run_python(code, site=None)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    assert first == "PackageNotFoundError No package metadata was found for ostrel"
    assert second == "2.0.0"


@pytest.mark.parametrize("value,warned", [(None, False), ("", False), ("http://collector:4317", True)])
def test_otlp_endpoint_warning(value, warned):
    extra = {} if value is None else {"OTLP_ENDPOINT": value}
    out = run_python("import ostrel_zurud", extra_env=extra)
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    if warned:
        assert len(lines) == 1
        assert lines[0].startswith("ostrel_zurud: OTLP_ENDPOINT is set but this build has tracing compiled out")
    else:
        assert lines == []


# A process imports the module with standard descriptors closed, then starts
# the runtime (its event loops, a socket): none of those takes 1 or 2, each
# of which writes as a closed descriptor still does, so a write meant for
# standard output or error never lands in one of the runtime's. (With 0
# closed, gRPC's set-up as the library loads, before any code of ours, may
# leave a descriptor of its own there.) The warning of OTLP_ENDPOINT, which
# cannot be written, fails nothing.
CLOSED_AT_IMPORT = """
import errno, json, os, sys
for fd in map(int, sys.argv[1:]):
    os.close(fd)
import ostrel_zurud as oz
try:
    oz.ApiClient().get_organizations(None)  # refused: nothing listens there
except Exception:
    pass
seen = {}
for fd in (0, 1, 2):
    try:
        os.write(fd, b"x")
        seen[fd] = "written"
    except OSError as e:
        seen[fd] = errno.errorcode[e.errno]
low = [os.readlink(f"/proc/self/fd/{fd}") for fd in (0, 1, 2)]
with open(os.environ["OZ_RESULT"], "w") as f:
    json.dump({"writes": seen, "targets": low}, f)
"""


@pytest.mark.parametrize("closed", [[2], [0, 1, 2]], ids=["stderr", "all three"])
def test_descriptors_closed_at_import_keep_their_numbers_from_the_runtime(tmp_path, closed):
    result = tmp_path / "result.json"
    env = {"OZ_RESULT": str(result), "OTLP_ENDPOINT": "http://collector:4317",
           "OSTREL_ZURUD_API_ADDR": "https://127.0.0.1:9", "OSTREL_ZURUD_ACCESS_TOKEN": "a.b.c",
           "OSTREL_ZURUD_CONFIG_DIR": str(tmp_path)}
    out = subprocess.run([sys.executable, "-c", CLOSED_AT_IMPORT, *map(str, closed)], env=child_env(extra=env),
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    got = json.loads(result.read_text())
    for fd in set(closed) - {0}:
        assert got["writes"][str(fd)] == "EBADF", got
        assert got["targets"][fd] == "/dev/null", got


def test_import_is_refused_in_a_sub_interpreter():
    # Since 3.12 the interpreter refuses the module itself, before the
    # module's own refusal can run: either wording is a refusal.
    code = """
try:
    import _interpreters as interpreters  # 3.13
except ImportError:
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        print("skip"); raise SystemExit
interp = interpreters.create()
try:
    failed = interpreters.run_string(interp, "import ostrel_zurud")
except Exception as e:  # before 3.13: raised as RunFailedError
    print("refused", e)
else:
    # 3.13 hands the failure back
    print("refused", failed.formatted if failed else "imported")
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    if out.stdout.strip() == "skip":
        pytest.skip("no sub-interpreter support in this interpreter")
    assert out.stdout.strip() in (
        "refused <class 'ImportError'>: ostrel_zurud can only be imported in the main interpreter",
        "refused <class 'ImportError'>: module ostrel_zurud does not support loading in subinterpreters",
        "refused ImportError: module ostrel_zurud does not support loading in subinterpreters",
    ), out.stdout
