"""The process's table of process-wide state: every piece of it that product
code defines (an object of static or thread storage that is not constant, a
lock handed to a row, a row given its steps, a detached thread, a signal
handler; cpp_cells.py finds them) names the row that says what a fork and
the exit do to it, with a comment "process life: <row>" on its line or on
the lines just above it (up to a blank line). "process life: none, <why>"
says a thread or an object is not the process's to look after: a thread of
one call, a type made once under the interpreter lock. Where the code hands
something to a row (`Row::x`), the note names that row. A new cell without
either fails here.

A lock of the standard library (`std::mutex`, `std::shared_mutex`,
`std::recursive_mutex`, ...) in a cell, as the cell itself or as a member of
the class it holds, fails here whatever its note says: it has no place in the
one order that the tests' build checks at every acquisition. A
`process_life::Mutex` handed to its row has.

What runs at a fork or at the exit is the table's alone: a fork handler or an
exit hook registered with the C library (`pthread_atfork`, `atexit`,
`on_exit`, ...) outside contracts/process-life fails here whatever its note
says; a row is given steps instead. The one hook the interpreter runs, the
way in of the interpreter's exit, is registered once, with its row's note."""

import pathlib
import re

import pytest

from cpp_cells import PLAIN_LOCK, sites

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "contracts/process-life/include/process_life/process_life.hpp"
SOURCE_DIRS = [ROOT / "client", ROOT / "contracts"]
NOTE = re.compile(r"process life:\s*(.+?)\s*(?:\*/)?$")
# Test-only code beside the product's: unit tests, fuzz targets, the probe
# modules and the support the tests share.
INTERPRETER_EXIT = "the interpreter's exit"
TEST_ONLY = re.compile(r"_(test|fuzz)\.cpp$|/probe/|_probe_module\.cpp$|test_support\.hpp$")


def table_rows():
    """(member, name) of every row, in the table's order: the one list."""
    text = HEADER.read_text()
    rows = re.search(r"#define OZ_PROCESS_LIFE_ROWS\(X\)(.*?)\n\s*\n", text, re.S).group(1)
    return re.findall(r'X\((\w+),\s*"([^"]+)"\)', rows)


def note_for(lines, site, kinds):
    """The note of a site: on its line, or above it across comments, sites
    of the same kind and the lines of its own statement (up to a blank line
    or the end of another statement)."""
    for j in range(site.line, max(-1, site.line - 15), -1):
        m = NOTE.search(lines[j])
        if m:
            return m.group(1)
        stripped = lines[j].strip()
        if j == site.line or stripped.startswith("//") or site.what in kinds.get(j, ()):
            continue
        if not stripped or stripped.endswith((";", "{", "}")):
            return None
    return None


def unnamed_sites(path, text, rows):
    """What names no row of the table, or another row than its code's: one
    line for each such site."""
    by_name = {name: member for member, name in rows}
    found = sites(text)
    if path.startswith("contracts/process-life/"):
        # The table's own calls are what the others call.
        found = [s for s in found if s.what not in ("a lock handed to a row", "a row given its steps")]
    if path == "contracts/contract-utils/include/contract_utils/thread.hpp":
        # The one way to start a thread: its callers' threads are what it starts.
        found = [s for s in found if s.what != "a detached thread"]
    kinds = {}
    for s in found:
        kinds.setdefault(s.line, set()).add(s.what)
    lines = text.split("\n")
    bad = []
    for s in found:
        note = note_for(lines, s, kinds)
        where = f"{path}:{s.line + 1}: {s.what}"
        if s.what == "a fork handler or an exit hook":
            if not path.startswith("contracts/process-life/"):
                bad.append(f"{where} registered outside process-life; give its row steps instead")
            continue
        if s.what.startswith(PLAIN_LOCK):
            bad.append(f"{where}: it has no place in the lock order; make it a process_life::Mutex (or SharedMutex) "
                       "handed to its row")
            continue
        if s.what == "the interpreter's atexit module" and note != INTERPRETER_EXIT:
            bad.append(f"{where} that is not the way in of the row {INTERPRETER_EXIT!r}")
            continue
        if note is None:
            bad.append(f"{where} with no row")
        elif re.match(r"none, \S", note):
            if s.rows:
                bad.append(f"{where} says none, but its code hands it to {', '.join(s.rows)}")
        elif note not in by_name:
            bad.append(f"{where} with the unknown row {note!r}")
        elif s.rows and by_name[note] not in s.rows:
            bad.append(f"{where} names the row {note!r}, but its code hands it to {', '.join(s.rows)}")
    return bad


def project_sources():
    for d in SOURCE_DIRS:
        for p in sorted(d.rglob("*")):
            if p.suffix not in (".cpp", ".hpp", ".h", ".cc"):
                continue
            rel = p.relative_to(ROOT).as_posix()
            if not TEST_ONLY.search(rel):
                yield rel, p.read_text(errors="replace")


def test_the_table_lists_every_row_once_in_its_order():
    rows = table_rows()
    print("\n".join(f"{i:2} {member:22} {name}" for i, (member, name) in enumerate(rows)))
    assert len({m for m, _ in rows}) == len({n for _, n in rows}) == len(rows) > 0
    assert rows[-1][1] == "the log output", "the log output's lock must be the last a fork takes"


def test_every_process_wide_cell_names_its_row():
    rows = table_rows()
    bad, named = [], set()
    for rel, text in project_sources():
        bad += unnamed_sites(rel, text, rows)
        named.update(m.group(1) for m in map(NOTE.search, text.split("\n")) if m)
    assert not bad, "cells that no row of the process's table names:\n" + "\n".join(bad)
    # And no row is left without a cell.
    names = {name for _, name in rows}
    assert names <= named, sorted(names - named)


def test_the_interpreter_runs_one_hook_of_the_module():
    hooks = [f"{rel}:{s.line + 1}" for rel, text in project_sources() for s in sites(text)
             if s.what == "the interpreter's atexit module"]
    assert len(hooks) == 1, hooks


ROWS = [("log_output", "the log output"), ("config", "the configuration")]

FIXTURE = """
namespace x {
// process life: the log output
std::atomic<bool> g_named{false};
process_life::Mutex g_named_too;  // in the same run of cells as its note

std::atomic<int> g_unnamed{0};
// process life: the lost row
process_life::SharedMutex g_wrong_row;
void f() {
  static std::atomic<int> calls{0};
  auto* r = new_with_fork_lock(Row::config, &R::mu);
  // process life: none, a thread of one call
  std::thread([] { work(); }).detach();
  work();
  std::thread([] {
    more((1));
  }).detach();
  std::thread joined([] {});
  joined.join();
  // process life: the log output
  static Cell* const c =
      new_with_fork_lock(Row::log_output, &Cell::mu);
  action.sa_handler = &on_signal;
  action.sa_handler = SIG_IGN;
  action.sa_sigaction = nullptr;
  // process life: the log output
  static Cell* const d = new_with_fork_lock(Row::config, &Cell::mu);
  // process life: none, nothing of ours
  process_life::attach(process_life::Row::config, {});
}
}
"""


REGISTRATIONS = [
    ("  ::pthread_atfork(&before, &parent, &child);", "a fork handler or an exit hook registered outside"),
    ("  // process life: the log output\n  std::atexit(&flush);", "a fork handler or an exit hook registered outside"),
    ("  ::on_exit(&done, nullptr);", "a fork handler or an exit hook registered outside"),
    ("  Py_AtExit(&done);", "a fork handler or an exit hook registered outside"),
    ('  PyObject* m = PyImport_ImportModule("atexit");', "the interpreter's atexit module that is not the way in"),
    ('  // process life: the log output\n  PyObject* m = PyImport_ImportModule("atexit");',
     "the interpreter's atexit module that is not the way in"),
]


@pytest.mark.parametrize("source, refusal", REGISTRATIONS)
def test_the_guard_refuses_what_runs_at_a_fork_or_exit_outside_the_table(source, refusal):
    [bad] = unnamed_sites("client/cli/src/f.cpp", f"void f() {{\n{source}\n}}\n", ROWS)
    assert refusal in bad, bad


def test_the_guard_leaves_the_tables_own_registrations_and_its_one_way_in():
    assert not unnamed_sites("contracts/process-life/src/f.cpp", "void f() { ::pthread_atfork(&a, &b, &c); }", ROWS)
    source = '// process life: the interpreter\'s exit\nPyObject* m = PyImport_ImportModule("atexit");'
    assert not unnamed_sites("client/lib/py/src/f.cpp", f"void f() {{\n{source}\n}}\n", ROWS + [
        ("interpreter_exit", "the interpreter's exit")])


def test_the_guard_finds_each_kind_of_unnamed_cell():
    bad = unnamed_sites("f.cpp", FIXTURE, ROWS)
    lines = sorted({int(b.split(":")[1]) for b in bad})
    # The unnamed atomic, the unknown row, the static, the fork-locked cell,
    # the second detached thread, the handler, the cell whose note names
    # another row than its code's and the attach that says none; not the
    # named ones, the joined thread, the statement over two lines, an
    # ignored signal or a handler cleared.
    assert lines == [7, 9, 11, 12, 16, 24, 28, 30], bad
    assert "the unknown row 'the lost row'" in next(b for b in bad if ":9:" in b)
    assert "names the row 'the log output', but its code hands it to config" in next(b for b in bad if ":28:" in b)


# A lock of the standard library in a cell knows no place in the one order,
# so the tests' build cannot check it: refused whatever its note says, as
# the cell's own type or as a member of the class the cell holds.
PLAIN_LOCKS = [
    "// process life: the log output\nstd::mutex g_mu;",
    "// process life: the log output\nstd::shared_mutex g_mu;",
    "namespace {\n// process life: the log output\nstd::recursive_mutex g_mu;\n}",
    "struct S {\n  // process life: the log output\n  static inline std::mutex mu;\n};",
    "void f() {\n  // process life: the log output\n  static std::mutex mu;\n}",
    "// process life: the log output\nstd::unique_ptr<std::timed_mutex> g_mu;",
    "struct Calls {\n  std::mutex mu;\n  int running = 0;\n};\nCalls& calls() {\n"
    "  // process life: the log output\n  static auto* c = new Calls;\n  return *c;\n}",
    "class W {\n public:\n  static W* get() {\n    // process life: the log output\n"
    "    static W* w = new W();\n    return w;\n  }\n\n private:\n  mutable std::shared_mutex mu_;\n};",
]


@pytest.mark.parametrize("source", PLAIN_LOCKS)
def test_the_guard_refuses_a_plain_lock_in_a_cell(source):
    [bad] = unnamed_sites("client/core/src/f.cpp", source, ROWS)
    assert "plain standard lock" in bad and "process_life::Mutex" in bad, bad


# Locks that are not the process's: a thread's own, one of an object made
# per call, a function that takes one; and the process's own kind of lock.
NOT_PLAIN_LOCKS = [
    "// process life: none, a thread's own\nthread_local std::mutex t_mu;",
    "struct State {\n  std::mutex mu;\n};\nvoid f() {\n  auto s = std::make_shared<State>();\n}",
    "struct Waiter {\n  void wait(std::mutex& mu);\n};\n// process life: the log output\nWaiter* g_waiter = nullptr;",
    "struct Cell {\n  process_life::Mutex mu;\n};\nCell& cell() {\n  // process life: the log output\n"
    "  static Cell* const c = process_life::new_with_fork_lock(process_life::Row::log_output, &Cell::mu);\n"
    "  return *c;\n}",
    "// process life: the log output\nprocess_life::Mutex g_mu;",
]


@pytest.mark.parametrize("source", NOT_PLAIN_LOCKS)
def test_the_guard_leaves_locks_that_are_not_plain_cells(source):
    assert not unnamed_sites("client/core/src/f.cpp", source, ROWS), source


# Each shape of a mutable object of static or thread storage, alone and
# without a note: the guard must see it.
MUTABLE = [
    "std::condition_variable g_wake;",
    "inline std::atomic<int> g_count{0};",
    "  ::signal(SIGTERM, &on_term);",
    "std::vector<int> g_list;",
    "int g_plain = 0;",
    "std::atomic_flag g_flag = ATOMIC_FLAG_INIT;",
    "pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;",
    "thread_local int t_depth = 0;",
    "const char* g_text = \"a\";",
    "void f() { static std::once_flag once; }",
    "void f() { static T* const p = new T; }",
    "void f() { thread_local auto* io = new Io; }",
    "void f() { if (x) { static int calls = 0; } }",
    "struct S { static inline std::mutex mu; };",
    "struct S { static int& count() { static int n = 0; return n; } };",
    "struct S { int a = 0; } g_s;",
    "namespace { std::map<int, int> g_map; }",
    "#define CELL(T) static auto* cls = new T;",
    "S::S() : a_{1} { static int made = 0; }",
    "auto f() -> int { static int n = 0; return n; }",
    "void f() { (void)contract_utils::start_detached([] { work(); }); }",
    "void f() { for (std::thread& t : workers) t.detach(); }",
]


@pytest.mark.parametrize("source", MUTABLE)
def test_the_guard_sees_every_shape(source):
    assert unnamed_sites("f.cpp", source, ROWS), source


# What is not the process's state: constants, references, declarations,
# the members of objects, and a thread that is joined.
NOT_CELLS = [
    "constexpr int kLimit = 4;",
    "const std::string kName = \"a\";",
    "static const char* const kNames[] = {\"a\", \"b\"};",
    "inline constexpr const char* kFile = \"config.toml\";",
    "[[maybe_unused]] const bool g_row = [] { return attach_nothing(); }();",
    "Output& g_at_load = output();",
    "void f(int a);",
    "std::string name(Row row);",
    "extern thread_local long t_count;",
    "struct S { std::mutex mu; int count = 0; static constexpr int kMax = 3; };",
    "class Fwd;",
    "enum class E { a, b };",
    "using Alias = std::vector<int>;",
    "void f() { int local = 0; std::mutex mu; static const int kOnce = 1; }",
    "void f() { std::thread t([] {}); t.join(); }",
    "void f() { auto t = start_thread([] {}); t->join(); }",
    "template <class T> T* make() { return new T; }",
    "S& S::operator=(const S&) = default;",
    "// std::atomic<int> g_commented;",
    "const char* text() { return \"std::atomic<int> g_in_a_string;\"; }",
]


@pytest.mark.parametrize("source", NOT_CELLS)
def test_the_guard_leaves_what_is_not_state(source):
    assert not unnamed_sites("f.cpp", source, ROWS), source
