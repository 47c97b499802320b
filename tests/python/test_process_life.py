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
way in of the interpreter's exit, is registered once, with its row's note.

What a function keeps for the process is made as the program is loaded
(process_life.hpp says why): a `static` of a function that is neither
`constexpr` nor `constinit`, a table as much as a cell, fails here unless it
says why it may wait for its first use, with a comment "at first use: <why>"
on its line or just above. The function gives OZ_AT_LOAD(value) instead; a
cell made so (its value made with `new`) names its row as any cell does."""

import pathlib
import re

import pytest

from cpp_cells import PLAIN_LOCK, first_use_statics, sites

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "contracts/process-life/include/process_life/process_life.hpp"
SOURCE_DIRS = [ROOT / "client", ROOT / "contracts"]
NOTE = re.compile(r"process life:\s*(.+?)\s*(?:\*/)?$")
WAITS = re.compile(r"at first use:\s*(\S.*?)\s*(?:\*/)?$")
# Test-only code beside the product's: unit tests, fuzz targets, the probe
# modules and the support the tests share.
INTERPRETER_EXIT = "the interpreter's exit"
TEST_ONLY = re.compile(r"_(test|fuzz)\.cpp$|/probe/|_probe_module\.cpp$|test_support\.hpp$")


def table_rows():
    """(member, name) of every row, in the table's order: the one list."""
    text = HEADER.read_text()
    rows = re.search(r"#define OZ_PROCESS_LIFE_ROWS\(X\)(.*?)\n\s*\n", text, re.S).group(1)
    return re.findall(r'X\((\w+),\s*"([^"]+)"\)', rows)


def note_for(lines, site, kinds, note=NOTE):
    """The note of a site: on its line, or above it across comments, sites
    of the same kind and the lines of its own statement (up to a blank line
    or the end of another statement)."""
    for j in range(site.line, max(-1, site.line - 15), -1):
        m = note.search(lines[j])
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


def made_at_first_use(path, text):
    """A line for each static of a function that is made at its first use
    without saying why it may wait."""
    found = first_use_statics(text)
    kinds = {}
    for s in found:
        kinds.setdefault(s.line, set()).add(s.what)
    lines = text.split("\n")
    return [f"{path}:{s.line + 1}: {s.what}, which a fork may copy into its child half made: make it with "
            "OZ_AT_LOAD, write constexpr or constinit where it is constant, or say why it may wait "
            "(// at first use: <why>)" for s in found if note_for(lines, s, kinds, WAITS) is None]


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


# Statics still made at their first use without a reason, in files that take
# the one spelling with their own next change: how many each holds. The list
# only shrinks: a file with fewer than it says, or not on it, fails.
def test_every_static_of_a_function_is_made_as_the_program_is_loaded_or_says_why_it_waits():
    bad = []
    for rel, text in project_sources():
        bad += made_at_first_use(rel, text)
    assert not bad, "statics that a function makes at its first use:\n" + "\n".join(bad)


# Each shape of a static that a function makes at its first use, alone and
# without a reason: the guard must see it.
FIRST_USE = [
    'const Spec& spec() { static const Spec s{"struct W", {}}; return s; }',
    'const Spec& spec() { static const Spec s("struct W", {}); return s; }',
    "const Spec& spec() { static const Spec& s = make(); return s; }",
    "void f() { if (x) { static T* const p = new T; } }",
    "void f() { [] { static int n = 0; }(); }",
    "auto g = [] { static int n = 0; return n; };",
    "void f() { static const auto t = [] { static int inner = 0; return inner; }(); (void)t; }",
    "struct S { const Spec& spec() { static const Spec s{}; return s; } };",
    "#define DEFINE(M) const Info& M::info() { static const Info i{#M}; return i; }",
    "#define INFO(M) static const Info i{#M};",
    "// process life: the log output\nCell& cell() { static Cell* const c = new Cell; return *c; }",
]


@pytest.mark.parametrize("source", FIRST_USE)
def test_the_guard_sees_every_static_made_at_its_first_use(source):
    [bad] = made_at_first_use("client/core/src/f.cpp", source)
    assert "OZ_AT_LOAD" in bad and "at first use: <why>" in bad, bad


# What a fork never finds half made: what the compiler makes before anything
# runs, what is made as the program is loaded, a thread's own, what is no
# object of a function, and a static that says why it may wait.
NOT_FIRST_USE = [
    "int f() { static constexpr int kMax = 4; return kMax; }",
    "int* f() { static constinit int* p = nullptr; return p; }",
    "int f() { thread_local int depth = 0; return depth; }",
    'const Spec& spec() { return OZ_AT_LOAD(Spec{"struct W", {}}); }',
    'Result<W> read(Reader& r) { const Spec& s = OZ_AT_LOAD(Spec{"struct W", {}}); return read_record(r, s); }',
    "static const Spec kSpec{};",
    "struct S { static inline const Info info{}; static const Info& get(); };",
    "#define MESSAGE(M) static Result<M> decode(const Bytes& b); static const Info& info();",
    "PyObject* name() {\n  // at first use: it needs the interpreter, under whose lock it is made\n"
    '  static PyObject* const n = PyUnicode_InternFromString("n");\n  return n;\n}',
    "void f() {\n  // at first use: both need the library started\n  static A* a = new A;\n  static B* b = new B;\n}",
]


@pytest.mark.parametrize("source", NOT_FIRST_USE)
def test_the_guard_leaves_what_is_made_before_a_fork_can_find_it(source):
    assert not made_at_first_use("client/core/src/f.cpp", source), source


# A cell made as the program is loaded is a cell: its row is named.
@pytest.mark.parametrize("source, named", [
    ("Cell& cell() { return *OZ_AT_LOAD(new Cell); }", False),
    ("Cell& cell() {\n  // process life: the log output\n  return *OZ_AT_LOAD(new Cell);\n}", True),
    ("Cell& cell() {\n  // process life: the log output\n"
     "  return *OZ_AT_LOAD([] {\n    auto* c = new Cell;\n    return c;\n  }());\n}", True),
    ('const Spec& spec() { return OZ_AT_LOAD(Spec{"struct W", {}}); }', True),
])
def test_a_cell_made_as_the_program_is_loaded_names_its_row(source, named):
    bad = unnamed_sites("client/core/src/f.cpp", source, ROWS)
    assert (not bad) == named, bad
