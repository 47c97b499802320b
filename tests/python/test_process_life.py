"""The process's table of process-wide state: every cell that a source file
defines (an atomic or a lock outside a function's frame, a static made with
a fork lock, a signal handler, a detached thread started for the process)
names the row that says what a fork and the exit do to it, with a comment
"process life: <row>" on its line or on the lines just above it (up to a
blank line). "process life: none, <why>" says a thread or a cell is not the
process's: a thread of one call, say. A new cell without either fails here."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE_SOURCE = ROOT / "contracts/process-life/src/process_life.cpp"
HEADER = ROOT / "contracts/process-life/include/process_life/process_life.hpp"
SOURCE_DIRS = [ROOT / "client", ROOT / "contracts"]

# What a cell looks like.
CELL_PATTERNS = [
    ("an atomic or a lock outside a function's frame",
     re.compile(r"^(?:(?:static|inline|constinit)\s+)*std::(?:atomic\b|mutex\b|shared_mutex\b|recursive_mutex\b"
                r"|timed_mutex\b|condition_variable(?:_any)?\b|once_flag\b)")),
    ("a static atomic or lock", re.compile(r"^\s+static\s+(?:constinit\s+)?std::(?:atomic|mutex|shared_mutex"
                                           r"|recursive_mutex|condition_variable)\b")),
    ("a cell made with the fork lock", re.compile(r"\b(?:new_with_fork_lock|lock_across_fork)\s*\(")),
    ("a signal handler", re.compile(r"\bsa_(?:handler|sigaction)\s*=\s*(?!SIG_DFL|SIG_IGN)&?\w"
                                    r"|\bsignal\s*\(\s*SIG\w+\s*,\s*(?!SIG_DFL|SIG_IGN)&?\w")),
]
THREAD_START = re.compile(r"\bstd::thread\s*\(")
NOTE = re.compile(r"process life:\s*(.+?)\s*(?:\*/)?$")


def table_rows():
    text = TABLE_SOURCE.read_text()
    rows = re.findall(r'\{Row::(\w+), "([^"]+)"\}', text)
    header = HEADER.read_text()
    enum = re.search(r"enum class Row[^{]*\{([^}]*)\}", header).group(1)
    return rows, [e.strip() for e in enum.split(",") if e.strip()]


def detached_thread_lines(text):
    """The lines where a `std::thread(...)` is detached at once."""
    out = []
    for m in THREAD_START.finditer(text):
        depth, i = 0, m.end() - 1
        while i < len(text):
            if text[i] == "(":
                depth += 1
            elif text[i] == ")":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        if re.match(r"\s*\.\s*detach\s*\(", text[i + 1:]):
            out.append(text.count("\n", 0, m.start()))
    return out


def cell_lines(text):
    """(line index, what) of every cell in a source text."""
    found = []
    for n, line in enumerate(text.split("\n")):
        code = line.split("//", 1)[0]
        for what, pattern in CELL_PATTERNS:
            if pattern.search(code):
                found.append((n, what))
                break
    found += [(n, "a detached thread") for n in detached_thread_lines(text)]
    return sorted(set(found))


def note_for(lines, index, cells):
    """The row a cell's note names: on its line, or above it across comments,
    cells of the same kind and the lines of its own statement (up to a blank
    line or the end of another statement)."""
    for j in range(index, max(-1, index - 15), -1):
        line = lines[j]
        m = NOTE.search(line)
        if m:
            return m.group(1)
        stripped = line.strip()
        if j == index or stripped.startswith("//") or cells.get(j) == cells[index]:
            continue
        if not stripped or stripped.endswith((";", "{", "}")):
            return None
    return None


def unnamed_cells(path, text, row_names):
    """What names no row of the table: one line for each such cell."""
    lines = text.split("\n")
    found = cell_lines(text)
    cells = dict(found)
    bad = []
    for n, what in found:
        note = note_for(lines, n, cells)
        if note is not None and (note in row_names or re.match(r"none, \S", note)):
            continue
        bad.append(f"{path}:{n + 1}: {what} with {'no row' if note is None else 'the unknown row ' + repr(note)}")
    return bad


def project_sources():
    for d in SOURCE_DIRS:
        for p in sorted(d.rglob("*")):
            if p.suffix not in (".cpp", ".hpp", ".h", ".cc"):
                continue
            rel = p.relative_to(ROOT).as_posix()
            if re.search(r"_(test|fuzz)\.cpp$", rel) or "/probe/" in rel or rel.startswith("contracts/process-life/"):
                continue
            yield rel, p.read_text(errors="replace")


def test_the_table_lists_every_row_once_in_its_order():
    rows, enum = table_rows()
    print("\n".join(f"{i:2} {ident:22} {name}" for i, (ident, name) in enumerate(rows)))
    assert sorted(ident for ident, _ in rows) == sorted(enum)
    assert len({name for _, name in rows}) == len(rows)
    assert rows[-1][1] == "the log output", "the log output's lock must be the last a fork takes"


def test_every_process_wide_cell_names_its_row():
    rows, _ = table_rows()
    names = {name for _, name in rows}
    bad, named = [], set()
    for rel, text in project_sources():
        bad += unnamed_cells(rel, text, names)
        named.update(m.group(1) for m in map(NOTE.search, text.split("\n")) if m)
    assert not bad, "cells that no row of the process's table names:\n" + "\n".join(bad)
    # And no row is left without a cell.
    assert names <= named, sorted(names - named)


FIXTURE = """
namespace x {
// process life: the log output
std::atomic<bool> g_named{false};
std::mutex g_named_too;  // in the same run of cells as its note

std::atomic<int> g_unnamed{0};
// process life: the lost row
std::shared_mutex g_wrong_row;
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
}
}
"""


def test_the_guard_finds_each_kind_of_unnamed_cell():
    bad = unnamed_cells("f.cpp", FIXTURE, {"the log output"})
    lines = sorted(int(b.split(":")[1]) for b in bad)
    # The unnamed atomic, the unknown row, the static, the fork-locked cell,
    # the second detached thread and the handler; not the named ones, the
    # joined thread, the statement over two lines or an ignored signal.
    assert lines == [7, 9, 11, 12, 16, 24], bad
    assert "the unknown row 'the lost row'" in next(b for b in bad if ":9:" in b)


@pytest.mark.parametrize("line", [
    "std::condition_variable g_wake;",
    "inline std::atomic<int> g_count{0};",
    "  ::signal(SIGTERM, &on_term);",
])
def test_the_guard_knows_the_other_forms(line):
    assert unnamed_cells("f.cpp", line, set())
