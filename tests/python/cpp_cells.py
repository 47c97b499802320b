"""Finds the process-wide state that a C++ source defines, for the guard of
the process's table (test_process_life.py).

A small reader, not a compiler. Comments, literals and preprocessor lines
are blanked first (line numbers stay; the bodies of macros are read as a
function's statements), then the tokens are walked with a stack of what each
brace opened: a namespace, a class, a function body, an initialiser. A site
is reported for
- every object of static or thread storage that is not constant: a variable
  at namespace scope, a static data member, a `static` or `thread_local`
  variable in a function (`constexpr`, or `const` on the object itself, makes
  it constant; a constant pointer to an object that is not constant is not);
- every lock handed to a row (`new_with_fork_lock`, `lock_across_fork`,
  `renew_in_child`) and every row given its steps (`process_life::attach`);
- every thread that nobody joins (`std::thread(...).detach()`,
  `contract_utils::start_detached(...)`, a `t.detach()`) and every signal
  handler put in place;
- every fork handler and exit hook registered with the C library or the
  interpreter (`pthread_atfork`, `atexit`, `on_exit`, `Py_AtExit`, ...), and
  the interpreter's `atexit` module taken to register one;
- every plain standard lock (`std::mutex`, `std::shared_mutex`, ...) of
  static storage: one the cell's own statement names, or a member of a
  class of the same source that the statement names (`static auto* c = new
  Calls;`); a lock of a thread's own (`thread_local`) is left;
- every object made as the program is loaded (`OZ_AT_LOAD(...)`) whose
  making allocates one with `new`: a cell, which the value points to (a
  table made so is constant, and is left).
References are not objects and are left out. Each Site has the line of its
statement's first token and the rows (`Row::x`) its statement names.

`first_use_statics` finds, apart from these, every object or reference that
a function makes at its first use: a `static` of its own that is neither
`constexpr` nor `constinit` (a `thread_local` is each thread's own)."""

import dataclasses
import re

TOKEN = re.compile(r"""
    (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<op>::|->|\.\.\.|&&|\|\||<<|\+\+|--|[-+*/%^&|<>!=]=|[][(){};,<>=*&.:?~!+\-/%^|])
""", re.X)

NOT_A_DEFINITION = {"using", "typedef", "friend", "static_assert", "namespace", "template", "return", "goto",
                    "break", "continue", "case", "default", "delete", "throw", "co_return", "co_await", "co_yield",
                    "operator", "asm", "concept", "requires", "extern", "if", "for", "while", "switch", "do",
                    "else", "try", "catch"}
SPECIFIERS = {"static", "thread_local", "inline", "constexpr", "constinit", "consteval", "const", "volatile",
              "mutable", "virtual", "explicit"}
TYPE_WORDS = {"typename", "struct", "class", "union", "enum", "signed", "unsigned", "long", "short"}
CLASS_KEYS = {"class", "struct", "union", "enum"}
FUNCTION_HEAD_ENDS = {")", "const", "noexcept", "override", "final", "mutable", "&", "&&"}
LOCK_SITE = re.compile(r"\b(?:new_with_fork_lock|lock_across_fork|renew_in_child|make_cell)\s*[<(]")
ATTACH_SITE = re.compile(r"\bprocess_life::attach\s*\(")
SIGNAL_HANDLER = re.compile(r"\bsa_(?:handler|sigaction)\s*=\s*(?!SIG_DFL\b|SIG_IGN\b|nullptr\b|NULL\b|0\b)&?\w"
                            r"|\bsignal\s*\(\s*SIG\w+\s*,\s*(?!SIG_DFL\b|SIG_IGN\b)&?\w")
ROW = re.compile(r"\bRow::(\w+)")
# The one way to start a thread nobody joins (contract_utils/thread.hpp).
DETACHED_START = re.compile(r"\bstart_detached\s*\(")
# Registrations that run code at a fork or at the exit, outside the table.
REGISTRATION = re.compile(r"\b(?:pthread_atfork|atexit|at_quick_exit|on_exit|Py_AtExit|register_at_fork)\s*\(")
# The standard library's locks, which know no place in the process's order.
PLAIN_LOCKS = {"mutex", "shared_mutex", "recursive_mutex", "timed_mutex", "recursive_timed_mutex",
               "shared_timed_mutex"}
PLAIN_LOCK = "a plain standard lock in a cell"
PYTHON_ATEXIT = re.compile(r'\bPyImport_\w*\s*\(\s*(?:PyUnicode_FromString\s*\(\s*)?"atexit"')
# What a function keeps for the process, made as the program is loaded
# (process_life/at_load.hpp).
AT_LOAD = re.compile(r"\bOZ_AT_LOAD\s*\(")
AT_LOAD_CELL = "a cell made as the program is loaded"
FIRST_USE = "a function's static made at its first use"


@dataclasses.dataclass(frozen=True)
class Site:
    line: int         # 0-based line of the statement's first token
    what: str
    rows: tuple = ()  # the Row:: members its statement names


# --- blanking ----------------------------------------------------------------

def _blank(s):
    return re.sub(r"[^\n]", " ", s)


def blank(text):
    """(the text with comments, literals and preprocessor lines blanked,
    [(line, body) of each macro definition's body, itself blanked])."""
    out, macros = [], []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and text[i:].lstrip(" \t").startswith("#"):
            k = i
            while True:
                k = text.find("\n", k)
                if k < 0:
                    k = n
                    break
                if text[k - 1] != "\\":
                    break
                k += 1
            directive = text[i:k]
            m = re.match(r"\s*#\s*define\s+\w+(?:\([^)]*\))?", directive)
            if m:
                body, _ = blank(directive[m.end():].replace("\\\n", " \n"))
                macros.append((text.count("\n", 0, i), body))
            out.append(_blank(directive))
            i = k
            continue
        at_line_start = False
        if text.startswith("//", i):
            k = text.find("\n", i)
            k = n if k < 0 else k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            k = n if k < 0 else k + 2
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            k = n if end < 0 else end + len(m.group(1)) + 2
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):  # not a digit separator
            k = i + 1
            while k < n and text[k] != c and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
            k = min(k + 1, n)
        else:
            at_line_start = c == "\n"
            out.append(c)
            i += 1
            continue
        out.append(_blank(text[i:k]))
        i = k
    return "".join(out), macros


def tokens(text, first_line=0):
    """(kind, text, line) of each token of a blanked text."""
    out = []
    line, pos = first_line, 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        out.append((m.lastgroup, m.group(), line))
    return out


# --- declarations ------------------------------------------------------------

def _closing(toks, i):
    """The index of the bracket that closes toks[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    open_ = toks[i][1]
    depth = 0
    for j in range(i, len(toks)):
        if toks[j][1] == open_:
            depth += 1
        elif toks[j][1] == pairs[open_]:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def _past_angles(toks, i):
    """The index past a template argument list that starts at toks[i] == '<'."""
    depth = 0
    j = i
    while j < len(toks):
        t = toks[j][1]
        if t in "([{":
            j = _closing(toks, j) + 1
            continue
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
        elif t in (";", "}", "="):
            return j
        j += 1
        if depth == 0:
            return j
    return j


def mutable_object(stmt, in_function):
    """What the statement (its tokens up to the ';', initialisers included)
    defines, when that is an object of static or thread storage that is not
    constant; else None."""
    words = [t for _, t, _ in stmt]
    i = 0
    while words[i:i + 2] == ["[", "["]:  # attributes
        i = _closing(stmt, i) + 1
    if i >= len(words) or words[i] in NOT_A_DEFINITION:
        return None
    specifiers = set()
    while i < len(words) and words[i] in SPECIFIERS:
        specifiers.add(words[i])
        i += 1
    if in_function and not specifiers & {"static", "thread_local"}:
        return None
    if "{}" in words:  # a class defined here: what follows its body is declared
        body = words.index("{}")
        if body == len(words) - 1:
            return None
        stmt, words, i = stmt[body + 1:], words[body + 1:], 0
    if specifiers & {"constexpr", "consteval"}:
        return None
    if i < len(words) and words[i] in CLASS_KEYS:
        rest = [w for w in words[i:] if w not in CLASS_KEYS]
        if len(rest) == 1 or (len(rest) > 1 and rest[1] == ":"):
            return None  # a declaration of the class alone
    # The declarator: the last name before the initialiser, past the type.
    const_object = "const" in specifiers
    pointer = pointer_const = reference = False
    name = None
    j = i
    while j < len(words):
        w = words[j]
        if w == "<":
            j = _past_angles(stmt, j)
            continue
        if w == "(":
            return None  # a function (or a pointer to one), not an object of ours
        if w in ("=", "{", "[", ";"):
            break
        if w == "*":
            pointer, pointer_const = True, False
        elif w in ("&", "&&"):
            reference = True
        elif w == "const":
            if pointer:
                pointer_const = True
            else:
                const_object = True
        elif stmt[j][0] == "id" and w not in TYPE_WORDS:
            name = w
        j += 1
    if name is None or reference:
        return None
    if pointer:
        if not pointer_const:
            return "a pointer of static storage"
        return None if const_object else "a constant pointer to an object that is not constant"
    if const_object:
        return None
    if "thread_local" in specifiers:
        return "a thread_local object"
    return "a static object in a function" if in_function else "an object of static storage"


def _opens_function_body(words):
    """Whether a '{' after these words (at namespace or class scope) opens a
    function's body rather than an initialiser."""
    depth = 0
    for w in words:
        if w == "(":
            depth += 1
        elif w == ")":
            depth -= 1
        elif w == "=" and depth == 0:
            return False
    if "(" not in words:
        return False
    return words[-1] in FUNCTION_HEAD_ENDS or words[-1] == "}" or "->" in words


def _member_initialiser(words):
    """A '{' after a constructor's member name in its initialiser list."""
    return ")" in words and ":" in words[words.index(")"):] and re.match(r"\w", words[-1]) is not None


def _plain_lock_in(words):
    """The plain standard lock that these words name (`std :: mutex`), or None."""
    for k in range(len(words) - 2):
        if words[k] == "std" and words[k + 1] == "::" and words[k + 2] in PLAIN_LOCKS:
            return "std::" + words[k + 2]
    return None


def _class_name(words):
    """The name of the class that a '{' after these words defines, or None."""
    keys = [k for k, w in enumerate(words) if w in CLASS_KEYS]
    if not keys or keys[-1] + 1 >= len(words):
        return None
    name = words[keys[-1] + 1]
    return name if re.match(r"[A-Za-z_]\w*$", name) else None


def _made_at_first_use(stmt, macro_top):
    """Whether a statement of a function's body defines a `static` object or
    reference that is made at the function's first use."""
    words = [t for _, t, _ in stmt]
    i = 0
    while words[i:i + 2] == ["[", "["]:  # attributes
        i = _closing(stmt, i) + 1
    specifiers = set()
    while i < len(words) and words[i] in SPECIFIERS:
        specifiers.add(words[i])
        i += 1
    if "static" not in specifiers or specifiers & {"thread_local", "constexpr", "constinit", "consteval"}:
        return False
    # At the top of a macro's body a statement may be a class's member
    # (`static R decode(const Bytes& buf);`): only one with an initialiser
    # is taken there. In a function, a static is always an object.
    return not macro_top or "=" in words or "{" in words


def _lambda_body(toks, i):
    """Whether the '{' at toks[i] opens a lambda's body: it follows the
    capture list, or the parameters after one (`mutable` between)."""
    j = i - 1
    while j >= 0 and toks[j][1] in ("mutable", "noexcept", "constexpr"):
        j -= 1
    if j < 0:
        return False
    if toks[j][1] == "]":
        return True
    if toks[j][1] != ")":
        return False
    depth = 0
    while j >= 0:
        depth += {")": 1, "(": -1}.get(toks[j][1], 0)
        if depth == 0:
            return j > 0 and toks[j - 1][1] == "]"
        j -= 1
    return False


class _Reader:
    def __init__(self):
        self.found = []
        self.cells = []  # (site, words) of each object of static storage
        self.plain_lock_members = {}  # class name -> the plain lock one of its members is
        self.first_use = []  # a Site of each function's static made at its first use

    def add(self, stmt, what):
        site = Site(stmt[0][2], what, tuple(ROW.findall(" ".join(t for _, t, _ in stmt))))
        self.found.append(site)
        if what != "a thread_local object":
            self.cells.append((site, [t for _, t, _ in stmt]))

    def plain_locks(self):
        """A site for each cell that holds a plain standard lock."""
        out = []
        for site, words in self.cells:
            lock = _plain_lock_in(words)
            if lock is None:
                held = next((w for w in words if w in self.plain_lock_members), None)
                if held is not None:
                    lock = f"{held}'s member, a {self.plain_lock_members[held]}"
            if lock is not None:
                out.append(Site(site.line, f"{PLAIN_LOCK} ({lock})"))
        return out

    def lambdas_in(self, toks, first, last):
        """Reads, for the statics they make at their first use, the bodies of
        the lambdas within toks[first..last] (an initialiser read whole)."""
        j = first
        while j <= last:
            if toks[j][1] == "{" and _lambda_body(toks, j):
                end = _closing(toks, j)
                body = _Reader()
                body.scope(toks[j + 1:end], "fn")
                self.first_use += body.first_use
                j = end + 1
                continue
            j += 1

    def scope(self, toks, kind, name=None, macro_top=False):
        """Reads the statements of a namespace ('ns'), a class ('class', with
        its name) or a function body ('fn'; the top of a macro's body is read
        as one, `macro_top`)."""
        stmt = []
        i = 0
        while i < len(toks):
            _, t, _ = toks[i]
            if t == "{":
                words = [w for _, w, _ in stmt]
                end = _closing(toks, i)
                inner = toks[i + 1:end]
                if kind == "fn":
                    if stmt and words[0] in ("static", "thread_local", "[") and (
                            "=" in words or words[-1] not in FUNCTION_HEAD_ENDS):
                        self.lambdas_in(toks, i, end)
                        stmt.extend(toks[i:end + 1])  # a static's initialiser
                    else:
                        self.scope(inner, "fn")  # a block, a lambda's body
                        stmt = []
                elif words[:1] == ["namespace"] or words == ["extern"]:
                    self.scope(inner, "ns")
                    stmt = []
                elif any(w in CLASS_KEYS for w in words) and "=" not in words and "(" not in words:
                    if "enum" not in words:
                        self.scope(inner, "class", _class_name(words))
                    stmt.append(("op", "{}", toks[i][2]))  # `struct X {...} x;` still declares x
                elif _member_initialiser(words) or not _opens_function_body(words):
                    self.lambdas_in(toks, i, end)
                    stmt.extend(toks[i:end + 1])
                else:
                    self.scope(inner, "fn")
                    stmt = []
                i = end + 1
                continue
            if t == ";":
                if stmt and kind == "fn" and _made_at_first_use(stmt, macro_top):
                    self.first_use.append(Site(stmt[0][2], FIRST_USE))
                if stmt and stmt[0][1] != "{}":
                    static_member = kind == "class" and any(w in ("static", "thread_local") for _, w, _ in stmt[:4])
                    what = mutable_object(stmt, in_function=kind == "fn")
                    if what and (kind != "class" or static_member):
                        self.add(stmt, what)
                    elif what and kind == "class" and name:  # a data member
                        lock = _plain_lock_in([w for _, w, _ in stmt])
                        if lock:
                            self.plain_lock_members[name] = lock
                stmt = []
            elif t == ":" and kind == "class" and [w for _, w, _ in stmt] in (["public"], ["private"], ["protected"]):
                stmt = []
            elif t == "}":
                stmt = []
            else:
                stmt.append(toks[i])
            i += 1


def _call_sites(blanked, pattern, what):
    """A site for each call that `pattern` finds, with the rows its
    arguments name."""
    out = []
    for m in pattern.finditer(blanked):
        start = blanked.find("(", m.start())
        depth = 0
        for end in range(start, len(blanked)):
            depth += {"(": 1, ")": -1}.get(blanked[end], 0)
            if depth == 0:
                break
        out.append((m.start(), end, Site(blanked.count("\n", 0, m.start()), what,
                                         tuple(ROW.findall(blanked[m.start():end])))))
    return out


def _read(text):
    """(the blanked text, its _Reader once it has read the text and the
    bodies of its macros)."""
    blanked, macros = blank(text)
    reader = _Reader()
    reader.scope(tokens(blanked), "ns")
    for line, body in macros:
        reader.scope(tokens(body, line), "fn", macro_top=True)
    return blanked, reader


def first_use_statics(text):
    """A Site of each object or reference that a function of the text makes
    at its first use, in line order."""
    return sorted(set(_read(text)[1].first_use), key=lambda s: s.line)


def sites(text):
    """Every Site of a source text, in line order."""
    blanked, reader = _read(text)
    found = list(reader.found) + reader.plain_locks()
    found += [s for _, _, s in _call_sites(blanked, LOCK_SITE, "a lock handed to a row")]
    found += [s for _, _, s in _call_sites(blanked, ATTACH_SITE, "a row given its steps")]
    for start, end, s in _call_sites(blanked, re.compile(r"\bstd::thread\s*\("), "a detached thread"):
        if re.match(r"\s*\.\s*detach\s*\(", blanked[end + 1:]):
            found.append(s)
    found += [s for _, _, s in _call_sites(blanked, DETACHED_START, "a detached thread")]
    for start, end, s in _call_sites(blanked, AT_LOAD, AT_LOAD_CELL):
        if re.search(r"\bnew\b", blanked[start:end]):
            found.append(s)
    for n, line in enumerate(blanked.split("\n")):
        if re.search(r"\b\w+\s*(?:\.|->)\s*detach\s*\(\s*\)", line) and not re.search(r"\bstd::thread\s*\(", line):
            found.append(Site(n, "a detached thread"))
    for n, line in enumerate(blanked.split("\n")):
        if SIGNAL_HANDLER.search(line):
            found.append(Site(n, "a signal handler"))
        if REGISTRATION.search(line):
            found.append(Site(n, "a fork handler or an exit hook"))
    for m in PYTHON_ATEXIT.finditer(text):
        found.append(Site(text.count("\n", 0, m.start()), "the interpreter's atexit module"))
    return sorted(set(found), key=lambda s: (s.line, s.what))
