"""The `oc` command line as users run it: the installed console script in a
subprocess against the local service (help, version, usage errors and
Ctrl-C end the process, so they cannot run inside pytest), and cli_main in
a child interpreter for what a Python caller sees."""

import json
import os
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time
import urllib.parse

import pytest

from ozpeer.site import make_site
from support import PEER_DIR, child_env, fill, page, run_python, wait_for, writing_to

OC = shutil.which("oc", path=os.path.dirname(sys.executable)) or shutil.which("oc")
# The console script's entry, started as pip's launcher starts it. Where the
# interpreter's path holds a space, pip writes that launcher as a /bin/sh
# script, and the shell fails before Python starts when few descriptors are
# left: the tests that leave few start the entry itself.
OC_ENTRY = [sys.executable, "-c", "import sys; from _ostrel_zurud_oc import main; sys.argv[0] = 'oc'; sys.exit(main())"]
BROWSER = os.path.join(PEER_DIR, "browser_standin.py")
NO_PROXY = "localhost,127.0.0.1,::1,.localhost"


@pytest.fixture
def oc(service, tmp_path):
    """oc(*args, input=None, env=None, prefix=(), command=[OC]) -> CompletedProcess, against the local
    service; `prefix` comes before the command (prlimit and its limits)."""
    # The device login polls every second, so that a sign-in takes a second or two.
    service.call("POST", "/admin/auth/config", {"interval": 1, "expires_in": 600})
    record = tmp_path / "browser.txt"

    def environment(extra=None, token=True):
        env = child_env(drop=("OSTREL_ZURUD_ACCESS_TOKEN", "OSTREL_ZURUD_CLIENT_ID", "OSTREL_ZURUD_CLIENT_SECRET",
                              "OSTREL_ZURUD_LOG", "SSL_CERT_DIR"))
        env.update(
            OSTREL_ZURUD_API_ADDR=service.fakes["rest"]["base_url"],
            OSTREL_ZURUD_DOMAIN=service.fakes["auth"]["domain"],
            OSTREL_ZURUD_CONFIG_DIR=str(tmp_path / "config"),
            SSL_CERT_FILE=service.ca,
            BROWSER=BROWSER,
            OZ_BROWSER_RECORD=str(record),
            NO_PROXY=NO_PROXY,
            no_proxy=NO_PROXY,
            NO_COLOR="1",
        )
        if token:
            env["OSTREL_ZURUD_ACCESS_TOKEN"] = service.mint(3600)
        env.update(extra or {})
        return env

    def run(*args, input=None, env=None, token=True, timeout=60, stdin=None, prefix=(), command=(OC,)):
        return subprocess.run([*prefix, *command, *args], env=environment(env, token), input=input, stdin=stdin,
                              capture_output=True, timeout=timeout, cwd=str(tmp_path))

    run.environment = environment
    run.config = tmp_path / "config"
    run.record = record
    return run


def rest_log(service):
    return service.log("rest")


# --- statuses, streams and values ---------------------------------------------


@pytest.mark.parametrize(
    "args, status, stdout, stderr_start",
    [
        ([], 2, b"", b"Command line interface for Ostrel Zurud\n\nUsage: oc [OPTIONS] [COMMAND]"),
        (["-v"], 0, b"No command provided. Use --help for usage.\n", b""),
        (["--version"], 0, b"oc 0.12.0\n", b""),
        (["-V"], 0, b"oc 0.12.0\n", b""),
        (["compute", "-V"], 2, b"", b"error: unexpected argument '-V' found"),
        (["workspace", "-w", "x", "delete"], 2, b"", b"error: unexpected argument '-w' found"),
        (["compute", "start", "-w", "a", "--wait", "--wait"], 2, b"", b"error: the argument '--wait' cannot"),
        (["organization", "delete", "-n", "a", "-n", "b"], 2, b"", b"error: the argument '--name <NAME>' cannot"),
        (["workspace"], 2, b"", b"Manage Ostrel Zurud workspaces\n\nUsage: oc workspace [OPTIONS] <COMMAND>"),
        (["compute", "start", "-w", "a", "--cpus", "0x10"], 2, b"", b"error: invalid value '0x10' for '--cpus <CPUS>'"),
        (["compute", "start", "-w", "a", "--cpus", " 4"], 2, b"", b"error: invalid value ' 4' for '--cpus <CPUS>'"),
        (["compute", "start", "-w", "a", "--cpus", "4294967296"], 2, b"", b"error: invalid value '4294967296'"),
        (["compute", "start", "-w", "a", "--cpus", ""], 2, b"", b"error: invalid value '' for '--cpus <CPUS>'"),
        (["compute", "stop", "-w", "a", "--id", "123"], 2, b"", b"error: invalid value '123' for '--id <ID>'"),
        (["compute", "start", "-w", "a", "-e", "=a"], 2, b"", b"error: invalid value '=a' for '--env-override"),
        (["compute", "start", "-w", "a", "-e", ""], 2, b"", b"error: a value is required for '--env-override"),
        ([b"organization", b"setup", b"-n", b"\xff"], 2, b"", b"error: invalid UTF-8 was detected"),
        ([b"workspace", b"list", b"-o", b"a\xc3"], 2, b"", b"error: invalid UTF-8 was detected"),
    ],
)
def test_statuses_streams_and_no_request(oc, service, args, status, stdout, stderr_start):
    r = oc(*args)
    assert r.returncode == status, r.stderr
    assert r.stdout == stdout
    assert r.stderr.startswith(stderr_start), r.stderr
    assert rest_log(service) == []


# A runtime or a watch the process cannot have: the worker count, the
# limits the process runs under, and the status and line (a pattern) of
# every command that needs them.
WHOLE_NUMBER = "OSTREL_ZURUD_WORKER_THREADS must be an unsigned whole number, found "
NO_RUNTIME = "error: the asynchronous runtime could not be started: "
with open("/proc/sys/kernel/pid_max") as f:
    PID_MAX = int(f.read())
ABOVE_PID_MAX = str(PID_MAX + 1)
CANNOT_START = [
    ("0", [], 1, re.escape(NO_RUNTIME + "OSTREL_ZURUD_WORKER_THREADS must not be 0")),
    ("abc", [], 1, re.escape(NO_RUNTIME + WHOLE_NUMBER + '"abc"')),
    ("", [], 1, re.escape(NO_RUNTIME + WHOLE_NUMBER + '""')),
    ("2\n\x1b[2J", [], 1, re.escape(NO_RUNTIME + WHOLE_NUMBER + '"2\\n\\u{1b}[2J"')),
    # Room for some of the workers only: those are stopped and joined.
    ("1000", ["--as=2147483648"], 1,
     re.escape(NO_RUNTIME) + r"only [1-9]\d* of the 1000 worker threads that OSTREL_ZURUD_WORKER_THREADS asks for "
                             r"could start: Resource temporarily unavailable \(os error 11\)"),
    # More than the system runs at once: refused before any starts.
    (ABOVE_PID_MAX, [], 1,
     re.escape(f"{NO_RUNTIME}the {ABOVE_PID_MAX} worker threads that OSTREL_ZURUD_WORKER_THREADS asks for are more "
               f"than this system can run at once (kernel.") + r"(pid_max|threads-max) is \d+\)"),
    # A whole number past what a count holds: more than any system runs.
    ("99999999999999999999", [], 1,
     re.escape(f"{NO_RUNTIME}the 99999999999999999999 worker threads that OSTREL_ZURUD_WORKER_THREADS asks for are "
               f"more than this system can run at once (kernel.pid_max is {PID_MAX})")),
    # No thread at all (each asks for a stack of 1 TiB): the Ctrl-C watch is
    # the first, and help, version and usage errors need none.
    (None, ["--stack=1099511627776", "--as=8589934592"], 130,
     re.escape("error: the Ctrl-C watch could not be set up: Resource temporarily unavailable (os error 11)")),
]
# The commands tried with each, and whether they need the runtime.
WORKER_COUNT_COMMANDS = [
    (["--help"], False),
    (["--version"], False),
    (["help", "compute"], False),
    ([], False),
    (["-v"], False),
    (["compute", "-V"], False),
    (["workspace", "list"], True),
    (["compute", "start", "-w", "a"], True),
    (["login"], True),
]


# Help, version and usage errors start no thread: they come out as with a
# good setting. Every other command ends with one line that says why.
@pytest.mark.parametrize("value, limits, status, line", CANNOT_START,
                         ids=[f"{v!r} {' '.join(l)}".strip() for v, l, _, _ in CANNOT_START])
@pytest.mark.parametrize("args, needs_runtime", WORKER_COUNT_COMMANDS,
                         ids=[" ".join(a) or "no arguments" for a, _ in WORKER_COUNT_COMMANDS])
def test_a_runtime_that_cannot_start_fails_only_the_commands_that_need_it(oc, service, value, limits, status, line,
                                                                          args, needs_runtime):
    env = {} if value is None else {"OSTREL_ZURUD_WORKER_THREADS": value}
    r = oc(*args, env=env, prefix=["prlimit", *limits] if limits else [])
    if needs_runtime:
        assert (r.returncode, r.stdout) == (status, b""), r.stderr
        assert re.fullmatch(line + "\n", r.stderr.decode()), r.stderr
    else:
        good = oc(*args)
        assert (r.returncode, r.stdout, r.stderr) == (good.returncode, good.stdout, good.stderr)
    assert rest_log(service) == []


# The module's import reads the ostrel distribution's version: without one,
# even help says, in one line, what to install.
@pytest.mark.parametrize("args", [["--help"], ["--version"], ["workspace", "list"]], ids=" ".join)
def test_without_an_ostrel_distribution_oc_says_what_to_install(args):
    r = subprocess.run([OC, *args], env=child_env(site=None), capture_output=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"error: the ostrel distribution is not installed, and "
                                                          b"ostrel_zurud needs it (install it with: pip install ostrel)\n")


BROKEN = ("The installed {0} distribution has {1} (a broken install; reinstall it with: "
          "pip install --force-reinstall {0})")
NO_VERSION = BROKEN.replace("{1}", "no version in its metadata")
NOT_UTF8 = "1.30.0, in metadata that is not UTF-8"


# A version the module's import refuses (a development, post or local
# release; see the README), or metadata without one or that is not UTF-8 (a
# broken install), is one line too, with what cannot be shown as it is
# escaped; the import itself raises its RuntimeError as ever.
@pytest.mark.parametrize("name, version, line", [
    ("ostrel", "1.31.0.dev1", "Unsupported version of ostrel: 1.31.0.dev1"),
    ("ostrel", "1.30.0.post1", "Unsupported version of ostrel: 1.30.0.post1"),
    ("ostrel", "1.30.0+local", "Unsupported version of ostrel: 1.30.0+local"),
    ("ostrel", "1.30.0\x1b[2J", "Unsupported version of ostrel: 1.30.0\\u{1b}[2J"),
    ("ostrel_zurud", "0.13.0.dev1", "Unsupported version of ostrel_zurud: 0.13.0.dev1"),
    ("ostrel", None, NO_VERSION.format("ostrel")),
    ("ostrel_zurud", None, NO_VERSION.format("ostrel_zurud")),
    ("ostrel", NOT_UTF8, BROKEN.format("ostrel", "metadata that is not UTF-8")),
    ("ostrel_zurud", NOT_UTF8, BROKEN.format("ostrel_zurud", "metadata that is not UTF-8")),
], ids=["dev", "post", "local", "escape", "ostrel_zurud dev", "no version", "ostrel_zurud no version", "not UTF-8",
        "ostrel_zurud not UTF-8"])
@pytest.mark.parametrize("args", [["--help"], ["workspace", "list"]], ids=" ".join)
def test_a_version_the_module_refuses_is_one_line(tmp_path, name, version, line, args):
    damaged = version == NOT_UTF8
    site = make_site(str(tmp_path / "site"), "1.30.0" if damaged else version, name, utf8=not damaged)
    if name != "ostrel":
        make_site(site, "1.30.0")
    r = subprocess.run([OC, *args], env=child_env(site=site), capture_output=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", f"error: {line}\n".encode())


def test_help_command_and_option_print_on_stdout(oc):
    for args in (["help", "workspace"], ["workspace", "--help"], ["workspace", "help"]):
        r = oc(*args)
        assert r.returncode == 0
        assert r.stderr == b""
        assert r.stdout.startswith(b"Manage Ostrel Zurud workspaces\n")
        assert b"  verify   (deprecated) Report the AWS connection, use `aws verify` instead\n" in r.stdout


@pytest.mark.parametrize(
    "addr, first_line, last_line",
    [
        # The control plane's gRPC client takes TLS only: no client is built.
        ("http://localhost:1",
         "The control-plane gRPC client cannot be built: Error setting up gRPC connection, invalid URI",
         "Hint: you may need to restart the query if this error persists"),
        # Nothing listens there: the listing's request names its address and the cause.
        ("https://127.0.0.1:1",
         "Error calling REST endpoint: error sending request for url (https://127.0.0.1:1/api/v1/",
         "Failed to connect to 127.0.0.1 port 1 after"),
    ],
)
def test_a_bad_api_address_is_a_failed_command(oc, addr, first_line, last_line):
    r = oc("workspace", "list", env={"OSTREL_ZURUD_API_ADDR": addr})
    assert r.returncode == 1
    assert r.stdout == b""
    lines = r.stderr.decode().splitlines()
    assert lines[0].startswith(first_line), r.stderr
    assert lines[-1].startswith(last_line), r.stderr


def test_a_user_who_is_not_signed_in_reads_the_hint_as_written(oc, service):
    # Tabs and line feeds of the module's own texts print as they are.
    oc.config.mkdir()
    r = oc("workspace", "list", token=False)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == (
        b"Authentication token was not found.\n"
        b"\tLog in with `oc login` or set the environment variables.\n"
        b"\tSee https://docs.ostrel.cloud/ostrel-zurud/explain/authentication/ for more details.\n")
    assert rest_log(service) == []


@pytest.mark.parametrize("refused, held", [
    ("GET /api/v1/organization", "GET /api/v1/workspace"),
    ("GET /api/v1/workspace", "GET /api/v1/organization"),
])
def test_workspace_list_ends_at_the_first_failure_of_either_listing(oc, service, refused, held):
    service.script("rest", refused, [{"status": 403, "json": {"detail": "not yours"}}])
    service.script("rest", held, [{"delay": 8, "status": 200, "json": {"data": [], "pagination": {}}}])
    started = time.monotonic()
    r = oc("workspace", "list")
    took = time.monotonic() - started
    assert r.returncode == 1
    assert b"403 Forbidden" in r.stderr and b"not yours" in r.stderr, r.stderr
    assert took < 5, took  # the held listing is abandoned, not awaited


# --- sign-in ------------------------------------------------------------------


def auth_paths(service):
    return [e["path"] for e in service.log("auth")]


# A config.toml kept in a dotfiles folder behind a relative symbolic link: the
# sign-in's save writes the file the link names, 0600, and the link stays a
# link; the next command reads the sign-in back through it.
def test_a_sign_in_is_saved_through_a_config_link_that_stays(oc, service, tmp_path):
    dotfiles = tmp_path / "dot files"
    dotfiles.mkdir()
    target = dotfiles / "oz.toml"
    target.write_text('username = "me"\n')
    oc.config.mkdir()
    link = oc.config / "config.toml"
    link.symlink_to(os.path.join("..", "dot files", "oz.toml"))
    r = oc("login", token=False)
    assert r.returncode == 0, r.stderr
    assert os.readlink(link) == os.path.join("..", "dot files", "oz.toml")
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert re.fullmatch(r'username = "me"\n\n\[auth\]\naccess_token = "[^"]+"\nrefresh_token = "[^"]+"\n',
                        target.read_text())
    assert os.listdir(dotfiles) == ["oz.toml"]
    assert sorted(os.listdir(oc.config)) == [".config.toml.lock", "config.toml"]
    service.reset()
    r = oc("authenticate", token=False)
    assert r.returncode == 0, r.stderr
    assert [e["path"] for e in rest_log(service)] == ["/api/v1/user/me"]
    assert not any(p.endswith("/auth/device") for p in auth_paths(service))


def test_login_then_authenticate_with_the_stored_tokens(oc, service):
    r = oc("login", token=False)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert out.startswith("Please complete the login process in your browser.\n"
                          "If your browser did not open automatically, please go to the following URL:\n")
    assert "Your login code is: " in out
    assert out.endswith("Successfully logged in.\n")
    config = oc.config / "config.toml"
    assert stat.S_IMODE(os.stat(config).st_mode) == 0o600
    assert len(oc.record.read_text().splitlines()) == 1

    service.reset()
    r = oc("authenticate", token=False)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Successfully logged in.\n"
    assert [e["path"] for e in rest_log(service)] == ["/api/v1/user/me"]
    assert not any(p.endswith("/auth/device") for p in auth_paths(service))


# A long-lived process (a notebook) that read config.toml before `oc`
# refreshed the stored tokens saves a setting afterwards: the save makes its
# change on the file as it is, so the refreshed tokens stay and the spent
# refresh token (the provider rotates them) is not written back.
NOTEBOOK = r"""
import sys
import ostrel_zurud as oz
api = oz.ApiClient()
print(api.get_username(), flush=True)  # its read of the file
sys.stdin.readline()
api.set_username("me")
print("saved", flush=True)
"""


def test_a_notebooks_save_keeps_the_tokens_that_oc_refreshed_meanwhile(oc, service):
    r = oc("login", token=False)
    assert r.returncode == 0, r.stderr
    config = oc.config / "config.toml"
    # An access token about to expire: the next command refreshes both.
    config.write_text(re.sub(r'access_token = "[^"]*"', f'access_token = "{service.mint(5)}"', config.read_text()))
    env = oc.environment(token=False)
    env.pop("OSTREL_ZURUD_USER_NAME", None)
    notebook = subprocess.Popen([sys.executable, "-c", NOTEBOOK], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert notebook.stdout.readline() == "None\n"
        r = oc("workspace", "list", token=False)
        assert r.returncode == 0, r.stderr
        refreshed = config.read_text()
        out, err = notebook.communicate("\n", timeout=60)
    finally:
        notebook.kill()
        notebook.wait()
    assert out == "saved\n", err
    assert config.read_text() == 'username = "me"\n\n' + refreshed
    r = oc("workspace", "list", token=False)
    assert r.returncode == 0, r.stderr


# A long-lived process (a notebook) that holds stored tokens, and `oc` in a
# terminal renewing the same sign-in meanwhile. Every access token lasts 5 s
# here, less than the margin, so every token step renews; the provider rotates
# refresh tokens, so the one the notebook holds is refused once `oc` has used
# it. The notebook then reads config.toml once and takes what `oc` saved.
HOLDER = r"""
import json, sys
import ostrel_zurud as oz
api = oz.ApiClient()
for _ in sys.stdin:
    try:
        print(json.dumps(["ok", api.get_auth_header()]), flush=True)
    except oz.AuthLoadError as e:
        print(json.dumps(["AuthLoadError", str(e)]), flush=True)
"""


def stored_tokens(config):
    text = config.read_text()
    return tuple(re.search(rf'^{key} = "([^"]*)"$', text, re.M).group(1) for key in ("access_token", "refresh_token"))


def test_a_sign_in_renewed_by_oc_is_taken_up_by_a_process_that_holds_it(oc, service, tmp_path):
    before = service.call("POST", "/admin/auth/config", {})["access_ttl"]
    service.call("POST", "/admin/auth/config", {"access_ttl": 5})
    config = oc.config / "config.toml"
    holder = None
    try:
        r = oc("login", token=False)
        assert r.returncode == 0, r.stderr
        holder = subprocess.Popen([sys.executable, "-c", HOLDER], env=oc.environment(token=False),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def step():
            """The holder's next token step: its outcome, and the refresh tokens it sent."""
            service.reset()
            holder.stdin.write("\n")
            holder.stdin.flush()
            # A bound for a hang: the line comes whole, in one write.
            assert select.select([holder.stdout], [], [], 60)[0], "the holder's token step never ended"
            outcome = json.loads(holder.stdout.readline() or '["ended", ""]')
            sent = [e["form"]["refresh_token"] for e in service.log("auth") if e["path"].endswith("/token")]
            return outcome, sent

        assert step()[0] == ["ok", "Bearer " + stored_tokens(config)[0]]
        held = stored_tokens(config)

        # `oc` renews the sign-in: the holder's refresh token is refused, and
        # it renews with the tokens `oc` saved instead, once.
        r = oc("workspace", "list", token=False)
        assert r.returncode == 0, r.stderr
        saved_by_oc = stored_tokens(config)
        assert saved_by_oc != held
        outcome, sent = step()
        assert outcome == ["ok", "Bearer " + stored_tokens(config)[0]], outcome
        assert sent == [held[1], saved_by_oc[1]]
        held = stored_tokens(config)

        # The sign-in renewed elsewhere (another configuration folder): the
        # file holds the refused tokens, and the error and its hints are as
        # they always were, after one request.
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        shutil.copy(config, elsewhere / "config.toml")
        r = oc("workspace", "list", token=False, env={"OSTREL_ZURUD_CONFIG_DIR": str(elsewhere)})
        assert r.returncode == 0, r.stderr
        refusal = json.dumps({"error": "invalid_grant", "error_description": "Token is not active"})
        token_url = f"{service.fakes['auth']['origin']}/realms/Ostrel/protocol/openid-connect/token"
        outcome, sent = step()
        assert outcome == ["AuthLoadError",
                           f'Error parsing refresh token JSON with: HttpClientError {{ kind: Decode, url: "{token_url}", '
                           f'source: "missing field `access_token` at line 1 column {len(refusal)}" }}\n'
                           "\tLog in with `oc login` or set the environment variables.\n"
                           "\tSee https://docs.ostrel.cloud/ostrel-zurud/explain/authentication/ for more details."]
        assert sent == [held[1]]
        assert stored_tokens(config) == held

        # A new sign-in in the terminal: the holder's next step takes it up.
        r = oc("login", token=False)
        assert r.returncode == 0, r.stderr
        logged_in = stored_tokens(config)
        outcome, sent = step()
        assert outcome == ["ok", "Bearer " + stored_tokens(config)[0]], outcome
        assert sent == [held[1], logged_in[1]]
    finally:
        service.call("POST", "/admin/auth/config", {"access_ttl": before})
        if holder is not None:
            holder.kill()
            _, err = holder.communicate(timeout=60)
            assert "Traceback" not in err, err


def test_authenticate_falls_back_to_the_browser_on_401(oc, service):
    service.script("rest", "GET /api/v1/user/me", [{"status": 401, "json": {"detail": "no"}}])
    r = oc("authenticate", "--token", service.mint(3600), token=False)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(b"Successfully logged in.\n")
    assert any(p.endswith("/auth/device") for p in auth_paths(service))


# --- commands against the canned service ------------------------------------


def test_workspace_and_compute_listings(oc, service):
    r = oc("workspace", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        b" NAME     ID                                    ORGANIZATION \n"
        b" default  8d2b7c1e-4f3a-4b6c-9d8e-1a2b3c4d5e6f  analytics    \n")
    r = oc("compute", "list", "-w", "DEFAULT")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b" ID                                    INSTANCE TYPE  WORKSPACE  STATUS ")


def organizations(*names):
    from ozpeer.fake_control_plane import organization
    return page([organization(f"00000000-0000-4000-8000-{i + 1:012x}", n) for i, n in enumerate(names)])


def test_bidirectional_controls_in_a_name_are_shown_escaped(oc, service):
    service.script("rest", "GET /api/v1/organization", [organizations("\u202enoitcudorp", "a\u2066b\u2069c\u200f")])
    r = oc("organization", "list")
    assert r.returncode == 0, r.stderr
    assert [line.split() for line in r.stdout.decode().splitlines()] == [
        ["NAME", "ID"],
        ["\\u{202e}noitcudorp", "00000000-0000-4000-8000-000000000001"],
        ["a\\u{2066}b\\u{2069}c\\u{200f}", "00000000-0000-4000-8000-000000000002"],
    ]


@pytest.mark.parametrize("typed, stored", [
    ("\u24b6\u03a3", "\u24d0\u03c2"),                      # a cased letter that is no Lu, Ll or Lt before
    ("\u0391\u2018\u03a3", "\u03b1\u2018\u03c2"),          # a case-ignorable quote before
    ("\u0391\u03a3\uff0e\u0392", "\u03b1\u03c3\uff0e\u03b2"),  # one between the sigma and a letter
])
def test_a_capital_sigma_folds_as_python_lowers_it(oc, service, typed, stored):
    assert typed.lower() == stored
    service.script("rest", "GET /api/v1/organization", [organizations(stored)])
    r = oc("organization", "details", "-n", typed)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[0].split() == ["Name", stored]
    (listing,) = rest_log(service)
    assert urllib.parse.parse_qs(urllib.parse.urlsplit(listing["target"]).query)["name"] == [stored]


def test_organization_setup_reads_the_name_from_stdin(oc, service, tmp_path):
    def posted():
        return [json.loads(e["body"]) for e in rest_log(service) if e["method"] == "POST"]

    r = oc("organization", "setup", input=b"  Acme  \nrest")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Enter organization name: Created organization Acme.\n"
    assert posted() == [{"name": "Acme"}]

    service.reset()
    with open(os.devnull, "rb") as devnull:
        r = oc("organization", "setup", stdin=devnull)
    assert r.returncode == 0, r.stderr
    assert posted() == [{"name": ""}]

    service.reset()
    answer = tmp_path / "answer.txt"
    answer.write_bytes("Ωmega\n".encode())
    with open(answer, "rb") as f:
        r = oc("organization", "setup", stdin=f)
    assert posted() == [{"name": "Ωmega"}]

    service.reset()
    r = oc("organization", "setup", input=b"\xff\xfe\n")
    assert r.returncode == 1
    assert b"stream did not contain valid UTF-8" in r.stderr
    assert posted() == []


def test_compute_start_body(oc, service):
    r = oc("compute", "start", "-w", "default", "-c", "2", "-m", "4", "-e", "B=2", "-e", "A==b", "--cluster-size", "3")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Starting cluster 0b7c2d9e-3f41-4a5b-8c6d-7e8f9a0b1c2d. Run `oc compute list` to check when it is ready.\n"
    starts = [e for e in rest_log(service) if e["path"].endswith("/compute/start")]
    assert len(starts) == 1
    python = '{"major":%d,"minor":%d,"patch":%d}' % sys.version_info[:3]
    assert starts[0]["body"] == (
        '{"specs":{"cpus":2,"ram_gb":4,"cpu_architectures":["X86_64"],"multiplier":null},"storage":null,'
        '"big_instance_storage":null,"cluster_size":3,"mode":"Proxy","python_version":' + python + ','
        '"ostrel_version":"1.30.0","labels":null,"log_level":null,"idle_timeout_mins":null,"requirements_txt":null,'
        '"env_vars":{"A":"=b","B":"2"}}')
    defaults = [e for e in rest_log(service) if e["path"].endswith("/cluster-defaults")]
    assert len(defaults) == 1


def test_compute_start_from_the_workspace_defaults(oc, service):
    r = oc("compute", "start", "-w", "default", "-s", "20")
    assert r.returncode == 0, r.stderr
    starts = [e for e in rest_log(service) if e["path"].endswith("/compute/start")]
    assert starts[0]["body"].startswith(
        '{"instance_type":{"standard":"m5.xlarge","big":null},"storage":20,"big_instance_storage":null,'
        '"cluster_size":1,"mode":"Proxy",')
    assert len([e for e in rest_log(service) if e["path"].endswith("/cluster-defaults")]) == 1


def test_service_account_secret_shows_once_and_the_bearer_never(oc, service):
    env = oc.environment()
    bearer = env["OSTREL_ZURUD_ACCESS_TOKEN"]
    r = subprocess.run([OC, "-v", "service-account", "create", "-w", "default", "-n", "ci"], env=env,
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert out.count("fake-service-account-secret") == 1
    assert bearer not in out and bearer not in r.stderr.decode()
    assert "API secret:    fake-service-account-secret\n" in out
    assert out.endswith("\nStore the API secret securely \u2014 it will not be shown again.\n")


def test_a_closed_stdout_fails_the_command(oc, service):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        p = subprocess.run([OC, "workspace", "list"], env=oc.environment(), stdout=write_end,
                           stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(write_end)
    assert p.returncode == 1
    assert b"Broken pipe" in p.stderr


# A command's own output is the reference the others follow.
@pytest.mark.parametrize("args", [["organization", "list"], ["--help"], ["help", "workspace"], ["--version"]],
                         ids=" ".join)
@pytest.mark.parametrize("stdout, error", [
    ("full", b"No space left on device (os error 28)\n"),
    ("closed", b"Bad file descriptor (os error 9)\n"),
], ids=["full", "closed"])
def test_output_that_cannot_be_written_fails(oc, service, args, stdout, error):
    if stdout == "full":
        with open("/dev/full", "wb") as full:
            p = subprocess.run([OC, *args], env=oc.environment(), stdout=full, stderr=subprocess.PIPE, timeout=60)
    else:
        p = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', OC, *args], env=oc.environment(),
                           stderr=subprocess.PIPE, timeout=60)
    assert (p.returncode, p.stderr) == (1, error)


# --- Ctrl-C --------------------------------------------------------------------


def test_ctrl_c_during_a_request_ends_with_130(oc, service):
    service.script("rest", "GET /api/v1/organization", [{"delay": 30, "status": 200}])
    p = subprocess.Popen([OC, "organization", "list"], env=oc.environment(), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    wait_for(lambda: any(e["path"] == "/api/v1/organization" for e in rest_log(service)), "the request", timeout=20)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=20)
    assert p.returncode == 130
    assert b"Traceback" not in err and b"KeyboardInterrupt" not in err
    assert len(rest_log(service)) == 1


def test_ctrl_c_at_the_prompt_ends_with_130_and_sends_nothing(oc, service):
    p = subprocess.Popen([OC, "organization", "setup"], env=oc.environment(), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    prompt = p.stdout.read(len(b"Enter organization name: "))
    assert prompt == b"Enter organization name: "
    p.send_signal(signal.SIGINT)
    # Standard input stays open until oc has ended: its end at the prompt
    # would be an empty name, whose request could go out before the Ctrl-C
    # is seen.
    try:
        p.wait(timeout=20)
    finally:
        p.kill()
        out, err = p.communicate()
    assert p.returncode == 130
    assert b"Traceback" not in err
    assert not [e for e in rest_log(service) if e["method"] == "POST"]


# Ctrl-C while what the parse prints waits on a full pipe (help, version, a
# usage error on standard error) ends oc with 130, as everywhere else: the
# interpreter's handler runs where the write was interrupted. So does a
# Ctrl-C during oc's own start-up, before the run's watch: the import's
# notice about OTLP_ENDPOINT on a full standard error holds it there.
NOTICE_ENV = {"OTLP_ENDPOINT": "http://collector:4317"}


@pytest.mark.parametrize("args, fd, extra", [
    (["--help"], 1, {}), (["--version"], 1, {}), (["help", "workspace"], 1, {}),
    (["workspace", "--no-such-option"], 2, {}), (["workspace", "list"], 2, NOTICE_ENV),
], ids=lambda v: "the import's notice" if v is NOTICE_ENV else str(v))
def test_ctrl_c_ends_a_blocked_write_of_the_parse_with_130(oc, args, fd, extra):
    import fcntl

    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: a page holds it
    fill(write_end)
    streams = {"stdout": write_end, "stderr": subprocess.PIPE} if fd == 1 else \
        {"stdout": subprocess.PIPE, "stderr": write_end}
    try:
        p = subprocess.Popen([OC, *args], env={**oc.environment(), **extra}, stdin=subprocess.DEVNULL, **streams)
        try:
            wait_for(lambda: writing_to(fd, p.pid), "the blocked write")
            # The one thread the parse runs on is the one the signal interrupts.
            assert len(os.listdir(f"/proc/{p.pid}/task")) == 1
            p.send_signal(signal.SIGINT)
            p.wait(timeout=20)
        finally:
            p.kill()
            p.wait()
        other = (p.stderr if fd == 1 else p.stdout).read()
        os.set_blocking(read_end, False)
        in_the_pipe = b""
        try:
            while chunk := os.read(read_end, 1 << 16):
                in_the_pipe += chunk
        except BlockingIOError:
            pass
    finally:
        os.close(read_end)
        os.close(write_end)
    assert p.returncode == 130, other
    assert b"Traceback" not in other and b"Traceback" not in in_the_pipe


# oc started with SIGINT ignored (a shell's background job) or at its default,
# the Ctrl-C meant for the foreground sent while its request waits.
WITH_SIGINT = "import os, signal, sys; signal.signal(signal.SIGINT, getattr(signal, sys.argv[1])); " \
              "os.execv(sys.argv[2], sys.argv[2:])"


@pytest.mark.parametrize("disposition, status", [("SIG_IGN", 0), ("SIG_DFL", 130)])
def test_an_inherited_ignored_sigint_stays_ignored(oc, service, disposition, status):
    service.script("rest", "GET /api/v1/organization", [dict(page([]), delay=3, status=200)])
    p = subprocess.Popen([sys.executable, "-c", WITH_SIGINT, disposition, OC, "organization", "list"],
                         env=oc.environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(lambda: any(e["path"] == "/api/v1/organization" for e in rest_log(service)), "the request", timeout=20)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=30)
    assert p.returncode == status, err
    assert b"Traceback" not in err
    if status == 0:
        assert out != b"" and err == b""


# --- cli_main inside a Python program -----------------------------------------


def test_in_process_runs_logging_notice_system_exit_and_keyboard_interrupt(oc, service):
    code = textwrap.dedent("""
        import json, os, signal, sys
        import ostrel_zurud
        sys.argv = ["oc", "-v", "workspace", "list"]
        ostrel_zurud.cli_main()
        ostrel_zurud.cli_main()
        sys.argv = ["oc", "organization", "details", "-n", "nope"]
        try:
            ostrel_zurud.cli_main()
        except SystemExit as e:
            print("EXIT", json.dumps(e.args))
        try:
            os.kill(os.getpid(), signal.SIGINT)
            for _ in range(100):
                pass
        except KeyboardInterrupt:
            print("INTERRUPTED")
        for bad in ("oc", ["oc", 1], 5):
            sys.argv = bad
            try:
                ostrel_zurud.cli_main()
            except TypeError as e:
                print("TYPE", e)
    """)
    env = oc.environment()
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "Logging level set to DEBUG"
    assert "Logging already initialized; set OSTREL_ZURUD_LOG=debug to raise the level" in lines
    assert lines.index("Logging already initialized; set OSTREL_ZURUD_LOG=debug to raise the level") > 1
    exits = [json.loads(l[5:]) for l in lines if l.startswith("EXIT ")]
    assert exits == [["No organization with the name nope was found.\n\nHint: Run `oc organization list` to see the "
                      "ones you have, or `oc organization setup --name nope` to create this one."]]
    assert "INTERRUPTED" in lines
    types = [l for l in lines if l.startswith("TYPE ")]
    assert types[0] == "TYPE Can't extract `str` to `Vec`"
    assert len(types) == 3


# Two runs on two threads: the first (organization list) and the second
# (authenticate, whose user probe is held) each wait for their own request.
OVERLAP = textwrap.dedent("""
    import ctypes, os, signal, sys, threading, time
    import ostrel_zurud
    signal.signal(signal.SIGINT, signal.default_int_handler)
    mode = sys.argv[-1]
    libc = ctypes.CDLL(None)
    def action():
        # The handler is the first field of the C library's struct sigaction.
        buf = ctypes.create_string_buffer(512)
        assert libc.sigaction(signal.SIGINT, None, buf) == 0
        return ctypes.c_void_p.from_buffer(buf).value
    def run(argv):
        sys.argv = argv
        try:
            ostrel_zurud.cli_main()
        except SystemExit:
            pass
    before = action()
    first = threading.Thread(target=run, args=(["oc", "organization", "list"],))
    second = threading.Thread(target=run, args=(["oc", "authenticate"],))
    first.start()
    time.sleep(0.3)  # the first run has read its arguments
    second.start()
    first.join()
    print("first ended; the run still going has SIGINT:", action() != before, flush=True)
    if mode == "interrupt":
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(10)
        print("the interrupt reached no run")
        sys.exit(0)
    second.join()
    print("both ended; the action before them is back:", action() == before, flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(10)
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


@pytest.mark.parametrize("first_takes, second_takes", [(0.5, 2.0), (2.0, 0.5)])
def test_overlapping_runs_give_sigint_back_as_it_was(oc, service, first_takes, second_takes):
    service.script("rest", "GET /api/v1/organization", [{"delay": first_takes, "status": 200, "json": []}])
    service.script("rest", "GET /api/v1/user/me", [{"delay": second_takes, "status": 401}])
    r = subprocess.run([sys.executable, "-c", OVERLAP], env=oc.environment(), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "both ended; the action before them is back: True" in lines
    assert lines[-1] == "KeyboardInterrupt"


def test_ctrl_c_reaches_a_run_still_going_after_another_ended(oc, service):
    service.script("rest", "GET /api/v1/organization", [{"delay": 0.5, "status": 200, "json": []}])
    service.script("rest", "GET /api/v1/user/me", [{"delay": 20, "status": 401}])
    r = subprocess.run([sys.executable, "-c", OVERLAP, "interrupt"], env=oc.environment(), capture_output=True,
                       text=True, timeout=60)
    assert r.stdout.splitlines()[0] == "first ended; the run still going has SIGINT: True"
    assert r.returncode == 130, r.stdout + r.stderr


# More runs at once on threads of one program than a fixed table of them would
# hold: each waits for its own request and returns; none ends the program.
MANY_RUNS = textwrap.dedent("""
    import sys, threading
    import ostrel_zurud
    count = int(sys.argv[-1])
    sys.argv = ["oc", "organization", "list"]
    returned = []
    def run():
        ostrel_zurud.cli_main()
        returned.append(True)
    runners = [threading.Thread(target=run) for _ in range(count)]
    for t in runners:
        t.start()
    for t in runners:
        t.join()
    print("returned:", len(returned))
""")


def test_many_runs_at_once_in_one_program(oc, service):
    runs = 80
    service.script("rest", "GET /api/v1/organization", [dict(page([]), delay=2, status=200)] * runs)
    r = subprocess.run([sys.executable, "-c", MANY_RUNS, str(runs)], env=oc.environment(), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == f"returned: {runs}"
    assert len([e for e in rest_log(service) if e["path"] == "/api/v1/organization"]) == runs


# The second of two runs finds what its Ctrl-C watch needs used up: every
# descriptor (its pipe), or the address space a thread's stack would take.
# It ends as on a Ctrl-C before its command does anything, and standard
# error says that none was pressed.
WATCH_CANNOT_BE_SET_UP = textwrap.dedent("""
    import os, resource, sys
    import ostrel_zurud
    used_up = sys.argv[-1]
    sys.argv = ["oc", "organization", "list"]
    ostrel_zurud.cli_main()
    print("the first run returned", flush=True)
    if used_up == "descriptors":
        taken = []
        try:
            while True:
                taken.append(os.dup(2))
        except OSError:
            pass
    else:
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 20), resource.RLIM_INFINITY))  # less than a stack
    sys.argv = ["oc", "organization", "list"]
    ostrel_zurud.cli_main()
    print("the second run returned")
""")


@pytest.mark.parametrize("used_up, cause", [
    ("descriptors", "Too many open files (os error 24; the process's limit is "
                    f"{resource.getrlimit(resource.RLIMIT_NOFILE)[0]} open files, RLIMIT_NOFILE)"),
    ("address space", "Resource temporarily unavailable (os error 11)"),
])
def test_a_ctrl_c_watch_that_cannot_be_set_up_says_why(oc, service, used_up, cause):
    # The C library keeps the stacks of ended threads for new ones: the first
    # run's watch would leave one behind for the second.
    env = oc.environment({"GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"})
    r = subprocess.run([sys.executable, "-c", WATCH_CANNOT_BE_SET_UP, used_up], env=env, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 130, r.stdout + r.stderr
    assert r.stdout.endswith("the first run returned\n")
    assert r.stderr == f"error: the Ctrl-C watch could not be set up: {cause}\n"
    assert len([e for e in rest_log(service) if e["path"] == "/api/v1/organization"]) == 1


# A child forked while a run is in progress on another thread: it starts with
# no run of its own, so a Ctrl-C sent to it alone is its own KeyboardInterrupt
# and the parent's run goes on to its end.
FORK_DURING_A_RUN = textwrap.dedent("""
    import ctypes, os, signal, sys, threading, time
    import ostrel_zurud
    signal.signal(signal.SIGINT, signal.default_int_handler)
    libc = ctypes.CDLL(None)
    def action():
        buf = ctypes.create_string_buffer(512)
        assert libc.sigaction(signal.SIGINT, None, buf) == 0
        return ctypes.c_void_p.from_buffer(buf).value
    before = action()
    def run():
        sys.argv = ["oc", "organization", "list"]
        try:
            ostrel_zurud.cli_main()
            print("the parent's run ended", flush=True)
        except SystemExit as e:
            print("the parent's run failed:", e, flush=True)
    runner = threading.Thread(target=run)
    runner.start()
    deadline = time.monotonic() + 20
    while action() == before and time.monotonic() < deadline:
        time.sleep(0.01)
    print("the run has SIGINT:", action() != before, flush=True)
    ready, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ready)
        try:
            os.write(ready_w, b"x")
            # Short sleeps: a SIGINT that lands before one starts is raised
            # as it ends, never held up for the whole wait.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                time.sleep(0.05)
            os._exit(1)
        except KeyboardInterrupt:
            os._exit(7)
    os.close(ready_w)
    os.read(ready, 1)
    os.kill(pid, signal.SIGINT)
    _, status = os.waitpid(pid, 0)
    print("the child ended with", os.waitstatus_to_exitcode(status), flush=True)
    runner.join()
""")


def test_a_child_forked_during_a_run_has_a_ctrl_c_of_its_own(oc, service):
    service.script("rest", "GET /api/v1/organization", [dict(page([]), delay=3, status=200)])
    r = subprocess.run([sys.executable, "-c", FORK_DURING_A_RUN], env=oc.environment(), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "the run has SIGINT: True"
    assert lines[1] == "the child ended with 7"
    assert lines[-1] == "the parent's run ended"


def test_prompt_reads_no_further_than_its_line(oc, service, tmp_path):
    answer = tmp_path / "answers.txt"
    answer.write_bytes(b"Acme\nleft for the next reader\n")
    with open(answer, "rb") as f:
        r = subprocess.run(["sh", "-c", f'"{OC}" organization setup && cat'], stdin=f, env=oc.environment(),
                           capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Enter organization name: Created organization Acme.\nleft for the next reader\n"


# Runs argv[1:] in a session of its own whose controlling terminal is its
# standard input, as a shell runs a foreground job: the terminal's ^C is then
# a SIGINT to it. Started through exec alone (this process has threads, and a
# fork that ran Python before its exec could meet another thread's lock).
TAKES_THE_TERMINAL = """
import fcntl, os, sys, termios
os.setsid()
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
os.execv(sys.argv[1], sys.argv[1:])
"""


def test_ctrl_c_typed_on_a_terminal_at_the_prompt(oc, service):
    import pty

    fd, terminal = pty.openpty()
    try:
        proc = subprocess.Popen([sys.executable, "-c", TAKES_THE_TERMINAL, OC, "organization", "setup"],
                                stdin=terminal, stdout=terminal, stderr=terminal, env=oc.environment())
    finally:
        os.close(terminal)
    try:
        seen = b""
        end = time.monotonic() + 60
        while b"Enter organization name: " not in seen and time.monotonic() < end:
            seen += os.read(fd, 1024)
        assert b"Enter organization name: " in seen
        os.write(fd, b"\x03")
        assert proc.wait(timeout=60) == 130
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(fd)
    assert not [e for e in rest_log(service) if e["method"] == "POST"]


WS_PATH = "/api/v1/workspace/8d2b7c1e-4f3a-4b6c-9d8e-1a2b3c4d5e6f"


def test_workspace_delete_refuses_a_pending_connection_and_explains_a_400(oc, service):
    pending = {"workspace_id": WS_PATH.rsplit("/", 1)[1], "status": "Pending", "latest_cfn_template_version": "7"}
    service.script("rest", f"GET {WS_PATH}/aws", [{"status": 200, "json": pending}])
    r = oc("workspace", "delete", "-w", "default")
    assert r.returncode == 1
    assert b"This workspace is still setting up its AWS connection." in r.stderr
    assert not [e for e in rest_log(service) if e["method"] == "DELETE"]

    service.reset()
    service.script("rest", f"DELETE {WS_PATH}", [{"status": 400, "json": {"detail": "stack still there"}}])
    r = oc("workspace", "delete", "-w", "default")
    assert r.returncode == 1
    err = r.stderr.decode()
    # The service's own answer comes first, as every refused operation shows it.
    assert err.startswith('{\n  "message": "Status 400 Bad Request with body: {\\"detail\\": \\"stack still there\\"}"')
    assert err.rstrip("\n").endswith(
        "\n\nRun `oc workspace aws disconnect` and delete the returned ZurudFormation stack in AWS first, then "
        "delete the workspace.")


def test_create_with_connect_aws_and_no_verify_reads_no_connection(oc, service):
    r = oc("workspace", "create", "-w", "fresh", "--connect-aws", "--no-verify")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().startswith("Using organization analytics.\nCreated workspace fresh.\n"
                                        "Please complete the AWS connection setup process in your browser.\n")
    assert not [e for e in rest_log(service) if e["method"] == "GET" and e["path"].endswith("/aws")]
    assert oc.record.read_text() == "https://setup.example/full\n"


def test_start_wait_with_a_cluster_idle_at_once(oc, service):
    cid = "0b7c2d9e-3f41-4a5b-8c6d-7e8f9a0b1c2d"
    idle = {"id": cid, "user_id": "5f0c3e52-8a39-4f0e-b2d1-0c9b8a7d6e01", "workspace_id": WS_PATH.rsplit("/", 1)[1],
            "cluster_size": 2, "gc_inactive_hours": 24, "request_time": "2024-05-01T10:00:00Z", "mode": "Proxy",
            "deployment_type": "Aws", "ostrel_version": "1.30.0", "status": "Idle", "connection_status": "Connected",
            "log_level": "Info"}
    service.script("rest", f"GET {WS_PATH}/compute/{cid}", [{"status": 200, "json": idle}])
    started = time.monotonic()
    r = oc("compute", "start", "-w", "default", "-n", "m5.large", "--wait")
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - started < 20
    assert r.stdout == (f"Starting cluster {cid}. This can take a few minutes...\nCluster {cid} is ready.\n").encode()
    assert len([e for e in rest_log(service) if e["path"] == f"{WS_PATH}/compute/{cid}"]) == 1
    assert not [e for e in rest_log(service) if e["path"].endswith("/cluster-defaults")]


def test_start_wait_ends_once_the_started_cluster_is_idle(oc, service):
    # The service's cluster is Starting at the wait's first read and Idle by
    # its second, after the wait's fixed 30 s pause; a cluster that never
    # became Idle would hold the command for the wait's 300 s.
    cid = "0b7c2d9e-3f41-4a5b-8c6d-7e8f9a0b1c2d"
    r = oc("compute", "start", "-w", "default", "-n", "m5.large", "--wait", timeout=90)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"Starting cluster {cid}. This can take a few minutes...\nCluster {cid} is ready.\n").encode()
    assert len([e for e in rest_log(service) if e["path"] == f"{WS_PATH}/compute/{cid}"]) == 2
    r = oc("compute", "details", "-w", "default", "--id", cid)
    assert r.returncode == 0, r.stderr
    assert b"\n Status          Idle " in r.stdout


# --- faults, special files and closed streams ----------------------------------

# Runs `oc ARGS` (or, with the single argument "ApiClient", a first read of
# the configuration through ApiClient) with the process's address space held
# to what it uses after the import plus OZ_HEADROOM bytes: a read that grows
# without end then fails inside the module instead of taking the machine's
# memory.
LIMITED = textwrap.dedent("""
    import os, resource, sys
    import ostrel_zurud
    with open("/proc/self/statm") as f:
        in_use = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + int(os.environ["OZ_HEADROOM"]), resource.RLIM_INFINITY))
    if sys.argv[1:] == ["ApiClient"]:
        print("user name:", ostrel_zurud.ApiClient().get_username(), flush=True)
    elif sys.argv[1] == "the console script":
        import _ostrel_zurud_oc
        sys.argv = ["oc", *sys.argv[2:]]
        sys.exit(_ostrel_zurud_oc.main())
    else:
        sys.argv = ["oc", *sys.argv[1:]]
        sys.exit(ostrel_zurud.cli_main())
""")


def run_limited(oc, args, headroom=1 << 30, timeout=30, token=False):
    env = oc.environment({"OZ_HEADROOM": str(headroom), "OSTREL_ZURUD_WORKER_THREADS": "2",
                          "MALLOC_ARENA_MAX": "2"}, token=token)
    started = time.monotonic()
    r = subprocess.run([sys.executable, "-c", LIMITED, *args], env=env, capture_output=True, text=True,
                       timeout=timeout, cwd=str(oc.config.parent))
    return r, time.monotonic() - started


# An allocation that fails while config.toml is read (a file larger than the
# memory left) is the interpreter's MemoryError, which `except Exception`
# catches, not the panic exception of a broken invariant: cli_main raises it
# as ApiClient does, at once, instead of waiting for a Ctrl-C, and the `oc`
# console script says it in one line.
@pytest.mark.parametrize("caller, last_line", [
    (["organization", "list"], "MemoryError"),
    (["ApiClient"], "MemoryError"),
    (["the console script", "organization", "list"], "error: the process ran out of memory"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else "")
def test_an_allocation_that_fails_ends_the_run_with_memory_error(oc, caller, last_line):
    oc.config.mkdir()
    with open(oc.config / "config.toml", "wb") as f:
        f.truncate(4 << 30)  # sparse: reads as zeros, takes no disk
    r, took = run_limited(oc, caller, headroom=512 << 20)
    assert r.returncode == 1, r.stderr
    lines = r.stderr.rstrip("\n").splitlines()
    assert lines[-1] == last_line, r.stderr
    if caller[0] == "the console script":
        assert "Traceback" not in r.stderr, r.stderr
    assert took < 20, took


# `oc workspace list` with the process held to LIMIT open descriptors (what
# the interpreter and the import leave ranges from none to enough): each run
# ends with its error, or the listing, never a traceback or a signal. Where
# the runtime's event loop finds none, one line says so and names the limit;
# a REST request that finds none fails as a request does, and says so too.
@pytest.mark.parametrize("limit", range(5, 15))
def test_oc_out_of_descriptors_ends_with_its_error(oc, service, limit):
    r = oc("workspace", "list", prefix=["prlimit", f"--nofile={limit}"], command=OC_ENTRY, stdin=subprocess.DEVNULL)
    err = r.stderr.decode()
    assert "Traceback" not in err and r.returncode in (0, 1), (r.returncode, err)
    emfile = f"Too many open files (os error 24; the process's limit is {limit} open files, RLIMIT_NOFILE)"
    if limit <= 6:
        assert err == f"error: the asynchronous runtime could not be started: its event loop could not be made: {emfile}\n"
    elif r.returncode == 1:
        assert err.startswith(("Error calling REST endpoint: ", "The control-plane gRPC client cannot be built: ")), err
        assert f": {emfile}" in err, err
    else:
        assert b" default " in r.stdout


# One process meets a moment where the runtime cannot start, then that moment
# passes: each call meanwhile fails with its own error line, and the first
# call after it starts the runtime, for cli_main and ApiClient alike.
AFTER_A_FAILED_START = textwrap.dedent("""
    import json, os, resource, sys
    import ostrel_zurud

    def soft(which, value):
        resource.setrlimit(which, (value, resource.getrlimit(which)[1]))

    def no_descriptor_for_the_runtime():
        lowest = os.open("/dev/null", os.O_RDONLY)
        os.close(lowest)
        # The Ctrl-C watch's pipe fits, the event loop's descriptors do not.
        soft(resource.RLIMIT_NOFILE, lowest + 2)
        return lowest + 2

    def room_for_some_workers():
        with open("/proc/self/statm") as f:
            in_use = int(f.read().split()[0]) * resource.getpagesize()
        soft(resource.RLIMIT_AS, in_use + (512 << 20))

    def setting(value):
        os.environ["OSTREL_ZURUD_WORKER_THREADS"] = value

    BLOCKS = {
        "descriptors": (no_descriptor_for_the_runtime,
                        lambda: soft(resource.RLIMIT_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE)[1])),
        "address space": (room_for_some_workers, lambda: soft(resource.RLIMIT_AS, resource.RLIM_INFINITY)),
        "setting": (lambda: setting("0"), lambda: setting("2")),
    }

    def oc():
        sys.argv = ["oc", "workspace", "list"]
        try:
            return ["returned", str(ostrel_zurud.cli_main())]
        except BaseException as e:
            return [type(e).__name__, str(e)]

    def api():
        try:
            ostrel_zurud.ApiClient()
            return ["returned", "None"]
        except BaseException as e:
            return [type(e).__name__, str(e)]

    CALLS = {"oc": oc, "ApiClient()": api}
    block, lift = BLOCKS[sys.argv[1]]
    limit = block()
    refused = [CALLS[name]() for name in sys.argv[2].split(",")]
    lift()
    then = [CALLS[name]() for name in ("oc", "ApiClient()")]
    print(json.dumps({"limit": limit, "refused": refused, "then": then}))
""")


@pytest.mark.parametrize("block, workers, calls, cause", [
    # ApiClient() would start the runtime there without the timer's
    # descriptor, which the event loop can do without: only oc, whose watch
    # takes two, leaves it none.
    ("descriptors", "2", ["oc", "oc"],
     re.escape("its event loop could not be made: Too many open files (os error 24; the process's limit is ")
     + r"{limit}" + re.escape(" open files, RLIMIT_NOFILE)")),
    ("address space", "200", ["ApiClient()", "oc", "ApiClient()"],
     r"only [1-9]\d* of the 200 worker threads that OSTREL_ZURUD_WORKER_THREADS asks for could start: "
     r"Resource temporarily unavailable \(os error 11\)"),
    ("setting", "0", ["ApiClient()", "oc", "ApiClient()"], re.escape("OSTREL_ZURUD_WORKER_THREADS must not be 0")),
], ids=["no descriptor free", "room for some workers", "a setting of 0"])
def test_a_runtime_that_could_not_start_starts_at_the_next_call(oc, service, block, workers, calls, cause):
    env = oc.environment({"OSTREL_ZURUD_WORKER_THREADS": workers})
    r = subprocess.run([sys.executable, "-c", AFTER_A_FAILED_START, block, ",".join(calls)], env=env,
                       capture_output=True, text=True, timeout=120, cwd=str(oc.config.parent),
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    cause = cause.replace("{limit}", str(out["limit"]))
    expected = {"oc": ("SystemExit", re.escape("error: the asynchronous runtime could not be started: ") + cause),
                "ApiClient()": ("RuntimeError", re.escape("the process runtime failed to initialize: ") + cause)}
    for name, (kind, text) in zip(calls, out["refused"]):
        assert kind == expected[name][0] and re.fullmatch(expected[name][1], text), (name, kind, text)
    assert out["then"] == [["returned", "None"], ["returned", "None"]], r.stderr
    assert " default " in r.stdout, r.stdout


SPECIAL_FILES = {
    "a directory": (lambda p: p.mkdir(), "Is a directory (os error 21)"),
    "a FIFO": (lambda p: os.mkfifo(p), "not a regular file"),
    "a symlink to /dev/zero": (lambda p: p.symlink_to("/dev/zero"), "not a regular file"),
}


# Something that is no regular file in place of config.toml is a file that
# cannot be read: one warning, then the defaults, and the thing left as it is.
@pytest.mark.parametrize("caller", [["organization", "list"], ["ApiClient"]], ids=" ".join)
@pytest.mark.parametrize("kind", sorted(SPECIAL_FILES))
def test_config_toml_that_is_no_regular_file_is_read_as_unreadable(oc, service, kind, caller):
    make, reason = SPECIAL_FILES[kind]
    oc.config.mkdir()
    path = oc.config / "config.toml"
    make(path)
    r, took = run_limited(oc, caller)
    warning = f"ostrel_zurud: warning: config file {path} could not be read ({reason}), starting from defaults\n"
    assert r.stderr.count("could not be read") == 1, r.stderr
    assert r.stderr.startswith(warning), r.stderr
    if caller == ["ApiClient"]:
        assert (r.returncode, r.stdout) == (0, "user name: None\n"), r.stderr
    else:
        assert r.returncode == 1, r.stderr
        assert r.stderr[len(warning):].startswith("Authentication token was not found.\n"), r.stderr
    assert os.path.lexists(path) and not path.is_file()
    assert took < 20, took


# Without a configuration directory (no HOME, neither OSTREL_ZURUD_CONFIG_DIR
# nor XDG_CONFIG_HOME), a config.toml in the working directory is a file of
# someone else's project: oc takes no token from it, and neither moves nor
# writes anything there.
@pytest.mark.parametrize("text", [
    '[auth]\naccess_token = "project-access"\nrefresh_token = "project-refresh"\n',
    "username = = 1\n",
], ids=["holding tokens", "invalid"])
def test_without_a_config_directory_the_working_directorys_config_toml_is_left_alone(oc, service, tmp_path, text):
    project = tmp_path / "project"
    project.mkdir()
    (project / "config.toml").write_text(text)
    env = oc.environment(token=False)
    for name in ("OSTREL_ZURUD_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"):
        env.pop(name, None)
    r = subprocess.run([OC, "workspace", "list"], env=env, capture_output=True, text=True, timeout=60, cwd=project,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith("ostrel_zurud: warning: Unable to determine user's config directory\n"
                               "Authentication token was not found.\n\tLog in with `oc login`"), r.stderr
    assert os.listdir(project) == ["config.toml"]
    assert (project / "config.toml").read_text() == text
    assert rest_log(service) == []


def has_open(pid, path):
    """Whether process `pid` has a descriptor open on `path`."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                return True
        except OSError:
            pass
    return False


# Ctrl-C ends `oc` whatever call the run is held in: the lock of a save that
# another process holds, a write to a pipe that nobody reads.
@pytest.mark.parametrize("held_in", ["the config lock", "a full pipe"])
def test_ctrl_c_ends_a_run_held_in_a_system_call(oc, service, held_in):
    import fcntl
    import termios

    oc.config.mkdir()
    env = oc.environment(token=held_in != "the config lock")
    closers = []
    try:
        if held_in == "the config lock":
            # The legacy token file is migrated, and the migration saves.
            (oc.config / "zurud_access_token").write_text(service.mint(3600))
            lock = open(oc.config / ".config.toml.lock", "w")
            closers.append(lock.close)
            fcntl.flock(lock, fcntl.LOCK_EX)
            stdout = subprocess.PIPE
        else:
            service.script("rest", "GET /api/v1/organization",
                           [organizations(*(f"organization-{i:04d}" for i in range(400)))])
            read_end, stdout = os.pipe()
            closers += [lambda: os.close(read_end), lambda: os.close(stdout)]
            fcntl.fcntl(stdout, 1031, 4096)  # F_SETPIPE_SZ: a page holds it
        p = subprocess.Popen([OC, "organization", "list"], env=env, stdout=stdout, stderr=subprocess.PIPE)
        closers.insert(0, lambda: (p.kill(), p.wait()))
        if held_in == "the config lock":
            # The save has opened the lock file: it waits for ours.
            wait_for(lambda: has_open(p.pid, oc.config / ".config.toml.lock"), "wait for the lock")
        else:
            def queued():
                n = bytearray(4)
                fcntl.ioctl(read_end, termios.FIONREAD, n)
                return int.from_bytes(n, sys.byteorder)
            wait_for(lambda: queued() == 4096, "full pipe")
        assert p.poll() is None
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail(f"oc held in {held_in} did not end on Ctrl-C")
        assert p.returncode == 130, p.stderr.read()
    finally:
        for close in closers:
            close()


# With standard output and standard error both closed, a run ends with the
# status it has with both on /dev/null: a write to either is never taken for
# Ctrl-C.
@pytest.mark.parametrize("args, status", [
    (["compute", "-V"], 2),
    (["workspace"], 2),
    (["organization", "list"], 1),  # an invalid config.toml, and no token
], ids=["compute -V", "workspace", "organization list"])
def test_closed_stdout_and_stderr_keep_the_runs_status(oc, service, args, status):
    oc.config.mkdir()
    (oc.config / "config.toml").write_text("username = 5\n")
    env = oc.environment(token=False)
    with open(os.devnull, "wb") as null:
        on_null = subprocess.run([OC, *args], env=env, stdout=null, stderr=null, timeout=60)
    (oc.config / "config.toml").write_text("username = 5\n")
    closed = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&- 2>&-', OC, *args], env=env, timeout=60)
    assert (closed.returncode, on_null.returncode) == (status, status)


# The account exists once the service has answered: when its details cannot
# be written, the error names it, so that it can be deleted or replaced, and
# the secret appears nowhere.
@pytest.mark.parametrize("stdout", ["/dev/full", "a pipe whose reader has gone"])
def test_service_account_created_but_not_shown_is_named(oc, service, stdout):
    args = [OC, "service-account", "create", "-w", "default", "-n", "ci"]
    if stdout == "/dev/full":
        with open("/dev/full", "wb") as full:
            r = subprocess.run(args, env=oc.environment(), stdout=full, stderr=subprocess.PIPE, timeout=60)
        cause = "No space left on device (os error 28)"
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = subprocess.run(args, env=oc.environment(), stdout=write_end, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(write_end)
        cause = "Broken pipe (os error 32)"
    assert r.returncode == 1
    assert r.stderr.decode() == (
        "The service account ci (ID 3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f) was created, but writing its details "
        f"failed: {cause}.\nIts API secret will not be shown again: delete the account and create a new one if you "
        "do not have the secret.\n")
    assert b"fake-service-account-secret" not in r.stderr
    assert len([e for e in rest_log(service) if e["method"] == "POST"]) == 1


@pytest.mark.parametrize("stderr", ["/dev/full", "closed"])
def test_workspace_verify_runs_when_its_warning_cannot_be_written(oc, service, stderr):
    args = [OC, "workspace", "verify", "-w", "default"]
    if stderr == "/dev/full":
        with open("/dev/full", "wb") as full:
            r = subprocess.run(args, env=oc.environment(), stdout=subprocess.PIPE, stderr=full, timeout=60)
    else:
        r = subprocess.run(["sh", "-c", 'exec "$0" "$@" 2>&-', *args], env=oc.environment(), stdout=subprocess.PIPE,
                           timeout=60)
    assert (r.returncode, r.stdout) == (0, b"Workspace 'default' is connected to AWS.\n")
    assert [e["path"] for e in rest_log(service) if e["path"].endswith("/aws")] == [WS_PATH + "/aws"]
