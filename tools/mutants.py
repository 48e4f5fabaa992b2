"""Plants one fault at a time in the code and tells which ones the suite misses.

    python tools/mutants.py [-j N] [--budget N] [--seed S] [--changed [BASE]]
                            [--timeout SECONDS] [--list] [--check] [--save FILE]
                            [--only FILE] [FILE...]

A mutant is a copy of one file of module/ or python/velmora_png/ with a
single change: a comparison flipped, a condition that never holds, an error
raised or returned no more, a call or a reference operation dropped, a
constant off by one. Each worker has a copy of the tree and a virtual
environment of its own in a temporary folder; a C++ mutant is rebuilt and
installed there, a Python mutant is written over the installed module. The
suite runs with -x, the test files that exercise the mutated file first and
then the rest, and a mutant it fails on, or that runs past the timeout, is
killed. The survivors are printed with their file, line and change, and the
score for each language and overall; a mutant that does not compile, or
that compiles to the same code as the unchanged tree (a change to a branch
of #if that is not built, say), counts for neither side.

A line that no test can reach carries its reason at the code, in a comment
"// unreachable: ..." ("# unreachable: ..." in Python): its mutants run, and
a survivor among them is counted as unreachable, while one that is killed
shows the reason to be false. tools/mutants-equivalent.txt lists the mutants
that behave as the code does, each with its reason; they are matched by
file, line text and change, so they survive edits elsewhere in the file, and
are not run. --check makes every mutant, runs none, and reports the entries
and markers that match none (make lint runs it). --budget samples that many mutants (with --seed),
favouring the lines that guard input, ranges, references, layout, files and
signals; --changed mutates only the files changed since BASE (main by
default), committed or not. --list prints the mutants without running them;
--save writes the survivors to a file as entries of the equivalent mutants'
file, each with its reason left blank, and --only runs just the mutants a
file of entries names.
Exits 1 where any mutant survives that is neither listed nor marked, or a
marked one is killed.
"""

import argparse
import ast
import io
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tokenize
from concurrent.futures import ThreadPoolExecutor
from typing import Dict, Iterator, List, NamedTuple, Optional, Pattern, Sequence, Set, Tuple

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))
EQUIVALENT_FILE = os.path.join("tools", "mutants-equivalent.txt")
PACKAGE = os.path.join("python", "velmora_png")
# Debian's Boost.Python is built for this interpreter.
SYSTEM_PYTHON = "/usr/bin/python3"
PIP_INSTALL = ["-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", "--no-index"]

# Lines on which a fault would break a guard rather than, say, a message.
GUARD_WORDS = re.compile(
    r"\b(if|while|raise|return|except|assert|Py_X?DECREF|Py_X?INCREF|Py_SET_SIZE|PyErr_\w+|"
    r"PyBuffer_Release|PyMem_\w+|PyObject_GC_\w+|strides?|shape|ndim|itemsize|format|len|"
    r"count|size|width|height|band\w*|offset|signal|signum|SIG\w+|os\.\w+|stat|open|unlink|"
    r"replace|chmod|mode|umask|near|far|fortran\w*|order|version)\b"
)
GUARD_WEIGHT = 4


class Mutant(NamedTuple):
    path: str  # relative to the root, with forward slashes
    line: int  # 1-based, of the first line changed
    context: str  # the nearest line above that is not blank, collapsed
    original: str  # the lines changed, whitespace collapsed
    changed: str  # what replaced them, whitespace collapsed
    source: str  # the whole mutated file
    weight: int
    # Which of the mutants with the same texts in the file this is, counted
    # from the top: the same lines may stand in two places.
    occurrence: int = 1
    # The reason a marker at the code gives why no test reaches the line.
    unreachable: str = ""

    @property
    def language(self) -> str:
        return "Python" if self.path.endswith(".py") else "C++"

    @property
    def key(self) -> Tuple[str, str, str, str, int]:
        return (self.path, self.context, self.original, self.changed, self.occurrence)

    def describe(self) -> str:
        return f"{self.path}:{self.line}: {self.original}  ->  {self.changed}"

    def entry(self) -> str:
        """The mutant as an entry of the equivalent mutants' file."""
        lines = [
            f"file: {self.path}",
            f"after: {self.context}",
            f"line: {self.original}",
            f"mutant: {self.changed}",
        ]
        if self.occurrence > 1:
            lines.append(f"occurrence: {self.occurrence}")
        return "\n".join(lines + ["why: "]) + "\n"


def collapse(text: str) -> str:
    return " ".join(text.split())


# Unreachable lines ---------------------------------------------------------

# A comment line "// unreachable: why" (C++) or "# unreachable: why" (Python),
# which may go on over the comment lines right below it, says why no test
# reaches the lines that follow it to the end of their block. It also covers
# the mutant that makes the condition opening that block never hold, where
# the condition calls nothing: then it only drops the lines no test reaches.
MARKER = re.compile(r"^[ \t]*(?://|#) unreachable: (.*)$")
COMMENT = re.compile(r"^[ \t]*(?://|#)(.*)$")
NEVER_HOLDS = re.compile(r"\b(?:if|elif|while) (?:\(false\)|False)(?: \{|:)")
CALL = re.compile(r"\b(?!(?:if|elif|while|not|and|or)\b)\w+ ?\(")


class Marker(NamedTuple):
    path: str
    line: int  # 1-based, of the marker's first line
    reason: str
    comments: Tuple[int, ...]  # the lines the marker's comment takes
    covered: Tuple[int, int]  # the first and last line it covers
    opener: int  # the line that opens the block, 0 where there is none

    def covers(self, mutant: "Mutant") -> bool:
        first, last = self.covered
        if first <= mutant.line <= last:
            return True
        return (
            mutant.line == self.opener
            and NEVER_HOLDS.search(mutant.changed) is not None
            and NEVER_HOLDS.search(mutant.original) is None
            and CALL.search(mutant.original) is None
        )


def indentation(line: str) -> int:
    return len(line) - len(line.lstrip())


def markers_of(path: str, text: str) -> List[Marker]:
    lines = text.splitlines()
    found = []
    for index, line in enumerate(lines):
        marker = MARKER.match(line)
        if not marker:
            continue
        reason = [marker.group(1).strip()]
        below = index + 1
        while below < len(lines) and not MARKER.match(lines[below]):
            comment = COMMENT.match(lines[below])
            if not comment:
                break
            reason.append(comment.group(1).strip())
            below += 1
        depth = indentation(line)
        last = below
        while last < len(lines) and (not lines[last].strip() or indentation(lines[last]) >= depth):
            last += 1
        opener = next(
            (
                above + 1
                for above in range(index - 1, -1, -1)
                if lines[above].strip() and indentation(lines[above]) < depth
            ),
            0,
        )
        found.append(
            Marker(
                path,
                index + 1,
                " ".join(part for part in reason if part),
                tuple(range(index + 1, below + 1)),
                (below + 1, last),
                opener,
            )
        )
    return found


class Editor:
    """Makes mutants of one file from replacements of spans of its text."""

    def __init__(self, path: str, text: str):
        self.path = path
        self.text = text
        self.lines = text.splitlines(keepends=True)
        self.starts = [0]
        for line in self.lines:
            self.starts.append(self.starts[-1] + len(line))
        self.made: Dict[Tuple[int, int, str], Mutant] = {}
        self.markers = markers_of(path, text)
        self.marker_lines = {line for marker in self.markers for line in marker.comments}

    def offset(self, line: int, column: int) -> int:
        return self.starts[line - 1] + column

    def line_of(self, offset: int) -> int:
        low, high = 0, len(self.starts) - 1
        while low < high:
            middle = (low + high + 1) // 2
            if self.starts[middle] <= offset:
                low = middle
            else:
                high = middle - 1
        return low + 1

    def replace(self, start: int, end: int, replacement: str) -> None:
        """The mutant that puts replacement at text[start:end]. It is shown as
        the lines it changes, before and after."""
        if self.text[start:end] == replacement or (start, end, replacement) in self.made:
            return
        source = self.text[:start] + replacement + self.text[end:]
        first = self.line_of(start)
        last = self.line_of(max(start, end - 1))
        line_start = self.starts[first - 1]
        line_end = self.starts[last]
        original = collapse(self.text[line_start:line_end])
        changed = collapse(source[line_start : line_end + len(replacement) - (end - start)])
        weight = GUARD_WEIGHT if GUARD_WORDS.search(original) else 1
        # A marker's comment is not the line above: it may come and go
        # without changing the entries of the lines below it.
        above = [
            line
            for number, line in enumerate(self.lines[: first - 1], 1)
            if line.strip() and number not in self.marker_lines
        ]
        context = collapse(above[-1]) if above else ""
        self.made[(start, end, replacement)] = Mutant(
            self.path, first, context, original, changed or "(nothing)", source, weight
        )

    def mutants(self) -> List[Mutant]:
        made = sorted(self.made.values(), key=lambda mutant: (mutant.line, mutant.changed))
        seen: Dict[tuple, int] = {}
        numbered = []
        for mutant in made:
            occurrence = seen[mutant.key] = seen.get(mutant.key, 0) + 1
            reasons = [marker.reason for marker in self.markers if marker.covers(mutant)]
            numbered.append(
                mutant._replace(occurrence=occurrence, unreachable=reasons[0] if reasons else "")
            )
        return numbered


FLIPPED = {"<": ">=", ">": "<=", "<=": ">", ">=": "<", "==": "!=", "!=": "=="}
# The boundary moved: a < b becomes a <= b.
BOUNDARY = {"<": "<=", ">": ">=", "<=": "<", ">=": ">"}


def off_by_one(literal: str) -> List[str]:
    """The literal one more and one less, in the same notation."""
    match = re.fullmatch(r"(0[xX][0-9a-fA-F]+|0[oO][0-7]+|\d+)([uUlL]*)", literal)
    if match:
        digits, suffix = match.groups()
        value = int(digits, 0)
        base = {"0x": 16, "0X": 16, "0o": 8, "0O": 8}.get(digits[:2], 10)
        shown = []
        for other in (value + 1, value - 1):
            if other < 0:
                continue
            if base == 16:
                text = f"{digits[:2]}{other:x}"
            elif base == 8:
                text = f"{digits[:2]}{other:o}"
            else:
                text = str(other)
            shown.append(text + suffix)
        return shown
    match = re.fullmatch(r"(\d*\.\d*(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+)([fF]?)", literal)
    if match:
        digits, suffix = match.groups()
        value = float(digits)
        return [repr(value + 1) + suffix, repr(value - 1) + suffix]
    return []


# C++ ---------------------------------------------------------------------

CXX_TOKEN = re.compile(r"""//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'""", re.DOTALL)
CXX_KEYWORDS = {
    "if",
    "while",
    "for",
    "switch",
    "return",
    "sizeof",
    "alignof",
    "static_assert",
    "else",
    "do",
    "case",
    "delete",
    "new",
    "throw",
}


def masked_cxx(text: str) -> str:
    """The text with comments, literals of text and preprocessor lines
    blanked out (newlines kept), so that offsets stay the same."""

    def blank(match: "re.Match[str]") -> str:
        return re.sub(r"[^\n]", " ", match.group())

    text = CXX_TOKEN.sub(blank, text)
    return re.sub(r"(?m)^[ \t]*#.*$", blank, text)


def matching_paren(masked: str, opening: int) -> int:
    """The offset just past the parenthesis that closes the one at opening."""
    depth = 0
    for position in range(opening, len(masked)):
        if masked[position] == "(":
            depth += 1
        elif masked[position] == ")":
            depth -= 1
            if depth == 0:
                return position + 1
    return -1


def function_depths(masked: str) -> List[int]:
    """For each offset, how many braces deep it lies inside a function body:
    the braces of namespaces, classes and extern blocks do not count."""
    depths = [0] * (len(masked) + 1)
    stack: List[bool] = []  # whether each open brace counts
    depth = 0
    for position, character in enumerate(masked):
        if character == "{":
            head = masked[max(0, position - 200) : position]
            head = head[max(head.rfind(";"), head.rfind("}"), head.rfind("{")) + 1 :]
            counts = not re.search(r"\b(namespace|class|struct|union|enum|extern)\b", head) or (
                ")" in head
            )
            stack.append(counts)
            depth += counts
        elif character == "}" and stack:
            depth -= stack.pop()
        depths[position] = depth
    return depths


def statement_starts(masked: str) -> Iterator[int]:
    """Offsets where a statement begins: after ; { or }, at a line's first
    word."""
    for match in re.finditer(r"(?m)^[ \t]*(?=[A-Za-z_~*+-])", masked):
        before = masked[: match.start()].rstrip()
        if before.endswith((";", "{", "}")) or not before:
            yield match.end()


def cxx_operators(editor: Editor, masked: str, depths: List[int]) -> None:
    # Comparisons and logical operators, as clang-format spaces them (a
    # template's angle brackets have no spaces around them).
    for match in re.finditer(r"(?<=[\w)\]]) (<=|>=|==|!=|<|>|&&|\|\|) (?=[-\w(!*&])", masked):
        operator = match.group(1)
        start, end = match.start(1), match.end(1)
        if depths[start] == 0:
            continue
        if operator in FLIPPED:
            editor.replace(start, end, FLIPPED[operator])
        if operator in BOUNDARY:
            editor.replace(start, end, BOUNDARY[operator])
        if operator in ("&&", "||"):
            editor.replace(start, end, "||" if operator == "&&" else "&&")
    # A negation dropped.
    for match in re.finditer(r"(?<![\w)\]])!(?=[\w(])", masked):
        if depths[match.start()]:
            editor.replace(match.start(), match.end(), "")


def cxx_conditions(editor: Editor, masked: str, depths: List[int]) -> None:
    # Conditions that never hold.
    for match in re.finditer(r"\b(if|while) \(", masked):
        opening = match.end() - 1
        closing = matching_paren(masked, opening)
        if closing > 0 and depths[opening]:
            editor.replace(opening, closing, "(false)")
    for match in re.finditer(r"(?<=\w) \? ", masked):
        # a ? b : c becomes c: the first operand of the expression is found
        # back to the last ( = , return or line start.
        line_start = masked.rfind("\n", 0, match.start()) + 1
        head = masked[line_start : match.start()]
        cut = max(head.rfind("("), head.rfind("="), head.rfind(","), head.rfind("return "))
        start = line_start + (
            cut + (7 if head[cut:].startswith("return ") else 1) if cut >= 0 else 0
        )
        while masked[start] == " ":
            start += 1
        colon = masked.find(" : ", match.end())
        if colon > 0 and depths[start]:
            editor.replace(start, match.end(), "false ? ")


def cxx_statements(editor: Editor, masked: str, depths: List[int]) -> None:
    # Statements dropped: calls (reference operations among them) and the
    # returns of an error or of an early exit.
    for start in statement_starts(masked):
        if depths[start] == 0:
            continue
        call = re.match(r"([A-Za-z_][\w:]*(?:<[\w:, *]*>)?(?:(?:->|\.)\w+)*) ?\(", masked[start:])
        if call and call.group(1).split("<")[0] not in CXX_KEYWORDS:
            closing = matching_paren(masked, start + call.end() - 1)
            after = re.match(r"\s*;", masked[closing:]) if closing > 0 else None
            if after:
                editor.replace(start, closing + after.end(), "")
                continue
        if re.match(r"return\b", masked[start:]) and depths[start] >= 2:
            end = masked.find(";", start)
            editor.replace(start, end + 1, "")
        increment = re.match(r"(\+\+|--)[\w>.-]+;|[\w>.-]+(\+\+|--);", masked[start:])
        if increment:
            editor.replace(start, start + increment.end(), "")


def cxx_constants(editor: Editor, masked: str, depths: List[int]) -> None:
    # Constants off by one.
    literal = r"(?<![\w.])(?:0[xX][0-9a-fA-F]+|\d+\.\d*(?:[eE][-+]?\d+)?|\d+(?:[eE][-+]?\d+)?)"
    for match in re.finditer(literal + r"[uUlLfF]*(?![\w.])", masked):
        if depths[match.start()] == 0 and not re.search(
            r"=\s*$", masked[max(0, match.start() - 40) : match.start()]
        ):
            # Outside functions, only the constants that are assigned.
            continue
        others = off_by_one(match.group())
        if masked[match.start() - 1] == "-" and match.group() == "1":
            # -1 is an error status that callers test for being negative.
            others = ["0"]
        for other in others:
            editor.replace(match.start(), match.end(), other)


def cxx_mutants(editor: Editor) -> None:
    masked = masked_cxx(editor.text)
    depths = function_depths(masked)
    for kind in (cxx_operators, cxx_conditions, cxx_statements, cxx_constants):
        kind(editor, masked, depths)


# Python ------------------------------------------------------------------


def python_operators(editor: Editor) -> None:
    """Comparisons, and/or, in/is, True/False and numbers, token by token."""
    tokens = list(tokenize.generate_tokens(io.StringIO(editor.text).readline))
    for index, token in enumerate(tokens):
        start = editor.offset(*token.start)
        end = editor.offset(*token.end)
        if token.type == tokenize.OP and token.string in FLIPPED:
            editor.replace(start, end, FLIPPED[token.string])
            if token.string in BOUNDARY:
                editor.replace(start, end, BOUNDARY[token.string])
        elif token.type == tokenize.NAME and token.string in ("and", "or"):
            editor.replace(start, end, "or" if token.string == "and" else "and")
        elif token.type == tokenize.NAME and token.string in ("in", "is"):
            previous = tokens[index - 1]
            following = tokens[index + 1]
            if token.string == "in" and previous.string == "not":
                editor.replace(editor.offset(*previous.start), end, "in")
            elif token.string == "is" and following.string == "not":
                editor.replace(start, editor.offset(*following.end), "is")
            elif token.string == "in":
                editor.replace(start, end, "not in")
            else:
                editor.replace(start, end, "is not")
        elif token.type == tokenize.NAME and token.string in ("True", "False"):
            editor.replace(start, end, "False" if token.string == "True" else "True")
        elif token.type == tokenize.NUMBER:
            for other in off_by_one(token.string):
                editor.replace(start, end, other)


def python_statements(editor: Editor) -> None:
    """Conditions that never hold, negations, raises, calls and early
    returns dropped, node by node."""
    text = editor.text
    tree = ast.parse(text)
    docstrings = {
        id(node.body[0].value)
        for node in ast.walk(tree)
        if isinstance(node, (ast.Module, ast.FunctionDef, ast.ClassDef))
        and node.body
        and isinstance(node.body[0], ast.Expr)
        and isinstance(node.body[0].value, ast.Constant)
    }

    def span(node: ast.AST) -> Tuple[int, int]:
        return (
            editor.offset(node.lineno, node.col_offset),
            editor.offset(node.end_lineno, node.end_col_offset),
        )

    for node in ast.walk(tree):
        if isinstance(node, (ast.If, ast.While, ast.IfExp)):
            editor.replace(*span(node.test), "False")
        elif isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
            editor.replace(*span(node), "(" + ast.get_source_segment(text, node.operand) + ")")
        elif isinstance(node, (ast.Raise, ast.Continue, ast.Break)):
            editor.replace(*span(node), "pass")
        elif isinstance(node, ast.Expr) and isinstance(node.value, ast.Call):
            if id(node.value) not in docstrings:
                editor.replace(*span(node), "pass")
        if isinstance(node, (ast.FunctionDef, ast.For, ast.With, ast.Try, ast.If)):
            # Early returns: every return but a function's last statement.
            bodies = [getattr(node, field, []) for field in ("body", "orelse", "finalbody")]
            bodies += [handler.body for handler in getattr(node, "handlers", [])]
            for body in bodies:
                for position, statement in enumerate(body):
                    last = isinstance(node, ast.FunctionDef) and position == len(body) - 1
                    if isinstance(statement, ast.Return) and not last:
                        editor.replace(*span(statement), "pass")


def python_mutants(editor: Editor) -> None:
    python_operators(editor)
    python_statements(editor)
    # What does not compile is no mutant.
    for key, mutant in list(editor.made.items()):
        try:
            compile(mutant.source, mutant.path, "exec")
        except SyntaxError:
            del editor.made[key]


def editor_of(path: str, root: str = ROOT) -> Editor:
    """The mutants of path, relative to root, made."""
    with open(os.path.join(root, path), encoding="utf-8") as source:
        editor = Editor(path, source.read())
    if path.endswith(".py"):
        python_mutants(editor)
    else:
        cxx_mutants(editor)
    return editor


def mutants_of(path: str, root: str = ROOT) -> List[Mutant]:
    return editor_of(path, root).mutants()


def git(*arguments: str) -> str:
    return subprocess.run(
        ["git", *arguments], cwd=ROOT, check=True, capture_output=True, text=True
    ).stdout


def mutable_files(changed_since: Optional[str]) -> List[str]:
    tracked = git("ls-files", "module/*.cpp", "module/*.hpp", f"{PACKAGE}/*.py").split()
    if changed_since is None:
        return tracked
    changed = set(git("diff", "--name-only", f"{changed_since}...HEAD").split())
    changed |= set(git("diff", "--name-only", "HEAD").split())
    return [path for path in tracked if path in changed]


def sample(mutants: List[Mutant], budget: int, seed: int) -> List[Mutant]:
    """budget mutants drawn without replacement, each with a chance that
    grows with its weight."""
    if budget >= len(mutants):
        return mutants
    generator = random.Random(seed)
    keyed = sorted(mutants, key=lambda mutant: -math.log(generator.random()) / mutant.weight)
    return sorted(keyed[:budget], key=lambda mutant: (mutant.path, mutant.line))


# Equivalent mutants -------------------------------------------------------


class Equivalent(NamedTuple):
    path: str
    context: str
    original: str
    changed: str
    reason: str
    occurrence: int

    @property
    def key(self) -> Tuple[str, str, str, str, int]:
        return (self.path, self.context, self.original, self.changed, self.occurrence)

    def describe(self) -> str:
        return f"{self.path}: {self.original}  ->  {self.changed}  (after {self.context})"


FIELDS = ("file", "after", "line", "mutant", "why")


def read_equivalents(path: str) -> List[Equivalent]:
    """Blocks of five lines, "file:", "after:" (the line above), "line:",
    "mutant:" and "why:" (which may go on over indented lines), and
    "occurrence: N" where the same texts stand in N places, between blank
    lines; # starts a comment."""
    found = []
    fields: Dict[str, str] = {}
    last = ""

    def close() -> None:
        if fields:
            missing = [name for name in FIELDS if name not in fields]
            if missing:
                raise SystemExit(f"{path}: an entry lacks {', '.join(missing)}: {fields}")
            found.append(
                Equivalent(
                    *(collapse(fields[name]) for name in FIELDS),
                    int(fields.get("occurrence", 1)),
                )
            )
            fields.clear()

    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as entries:
        for text in entries:
            if text.startswith("#"):
                continue
            if not text.strip():
                close()
            elif text[:1].isspace() and last:
                fields[last] += " " + text.strip()
            else:
                name, _, value = text.partition(":")
                last = name.strip()
                fields[last] = value.strip()
    close()
    return found


def check(files: Sequence[str], equivalents: List[Equivalent], root: str = ROOT) -> List[str]:
    """What no longer matches the mutants of files: entries that name no
    mutant (a line reworded, a file gone) or one on a line marked
    unreachable, and markers that cover no mutant."""
    problems = []
    made: Dict[str, Set[tuple]] = {}
    for path in files:
        editor = editor_of(path, root)
        mutants = editor.mutants()
        made[path] = {mutant.key for mutant in mutants}
        marked = {mutant.key for mutant in mutants if mutant.unreachable}
        for marker in editor.markers:
            if not any(marker.covers(mutant) for mutant in mutants):
                problems.append(f"{path}:{marker.line}: a marker that covers no mutant")
        for entry in equivalents:
            if entry.path == path and entry.key in marked:
                problems.append(f"{entry.describe()}: listed, and on a line marked unreachable")
    for entry in equivalents:
        if entry.path in made and entry.key not in made[entry.path]:
            problems.append(f"{entry.describe()}: matches no mutant any more")
        elif not os.path.isfile(os.path.join(root, entry.path)):
            problems.append(f"{entry.describe()}: its file is gone")
    return problems


# Running -----------------------------------------------------------------


def relevant_tests(path: str, tests: Sequence[str], tree: str) -> List[str]:
    """The test files of tree that name what path builds: the package, or the
    extension."""
    if path.startswith(PACKAGE):
        words = re.compile(r"velmora_png|velmora-png")
    else:
        words = re.compile(r"\bimport velmora\b|\bvelmora\.convert\b")
    chosen = []
    for test in tests:
        with open(os.path.join(tree, test), encoding="utf-8") as source:
            if words.search(source.read()):
                chosen.append(test)
    return chosen


# What a test run inherits: the signals that stop it at their default. env
# sets them and execs the run, because the driver's threads start runs side
# by side, and a child of a threaded process may run no Python code before
# its exec (a lock another thread held at the fork is never released there).
STOP_SIGNALS_AT_DEFAULT = ["env", "--default-signal=INT,TERM,HUP,QUIT", "--"]


class Outcome(NamedTuple):
    mutant: Mutant
    # "killed", "timeout", "survived", "stillborn", or "unchanged" where the
    # build is the same, byte for byte, as the unchanged tree's
    status: str
    detail: str
    seconds: float


class Stopping:
    """The process groups of the test runs under way, ended when the driver
    is stopped so that no run outlives it."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.groups: Set[int] = set()
        self.stopped = False

    def started(self, group: int) -> None:
        with self.lock:
            self.groups.add(group)
            if self.stopped:
                os.killpg(group, signal.SIGKILL)

    def ended(self, group: int) -> None:
        with self.lock:
            self.groups.discard(group)

    def stop(self) -> None:
        with self.lock:
            self.stopped = True
            for group in self.groups:
                try:
                    os.killpg(group, signal.SIGKILL)
                except ProcessLookupError:
                    pass


RUNS = Stopping()


def stop_on_signal(signum: int, _frame: object) -> None:
    raise KeyboardInterrupt


# The last line of a pytest run whose every test passed. A mutant that ends
# the suite's own process early with status 0 (a worker's os._exit run by
# the parent) leaves none.
PYTEST_PASSED = re.compile(r"^(=+ )?\d+ passed\b.* in [0-9.]+s\b", re.MULTILINE)


def run_tests(
    command: Sequence[str],
    folder: str,
    environment: Dict[str, str],
    timeout: float,
    passed: Optional[Pattern[str]] = None,
) -> Tuple[str, str]:
    """Runs a test command in folder: "survived" where it passes (with status
    0 and, given passed, a line of its output that matches it), "killed"
    with the failed test or the end of its output where it fails, "timeout"
    where it runs past timeout."""
    process = subprocess.Popen(
        [*STOP_SIGNALS_AT_DEFAULT, *command],
        cwd=folder,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        # A process group of its own, so that a timeout ends it all.
        start_new_session=True,
    )
    RUNS.started(process.pid)
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        return "timeout", f"ran past {timeout:.0f} s"
    finally:
        RUNS.ended(process.pid)
    if RUNS.stopped:
        raise KeyboardInterrupt
    if process.returncode == 0:
        if passed is None or passed.search(output):
            return "survived", ""
        return "killed", "ended with status 0 before its summary"
    failed = re.findall(r"^(?:FAILED|ERROR) (\S+)", output, re.MULTILINE)
    if failed:
        return "killed", failed[0]
    if process.returncode < 0:
        return "killed", f"crashed ({signal.Signals(-process.returncode).name})"
    lines = output.strip().splitlines()
    return "killed", lines[-1] if lines else f"exit status {process.returncode}"


class Workspace:
    """A copy of the tree and a virtual environment with the build installed."""

    def __init__(self, folder: str, files: Sequence[str]):
        self.tree = os.path.join(folder, "tree")
        self.venv = os.path.join(folder, "venv")
        for path in files:
            target = os.path.join(self.tree, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, path), target)
        subprocess.run(
            [SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", self.venv],
            check=True,
            capture_output=True,
        )
        self.python = os.path.join(self.venv, "bin", "python")
        built = self.install()
        if built.returncode != 0:
            raise SystemExit(f"the unchanged tree does not build:\n{built.stderr}")
        # module/ builds both extensions: a mutant of the C++ they share, or
        # of either one's own, changes the code of one or both.
        self.extensions = subprocess.run(
            [
                self.python,
                "-c",
                "import velmora, velmora_png._levels as levels\n"
                "print(velmora.__file__, levels.__file__, sep='\\n')",
            ],
            check=True,
            capture_output=True,
            text=True,
            cwd=folder,
        ).stdout.split()
        self.site = os.path.dirname(self.extensions[0])
        self.pristine_extensions = [
            os.path.join(folder, f"pristine-{number}.so") for number in range(len(self.extensions))
        ]
        for extension, pristine in zip(self.extensions, self.pristine_extensions):
            shutil.copy2(extension, pristine)
        self.stripped = os.path.join(folder, "stripped.so")
        self.pristine_code = self.code()
        self.environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.environment["PATH"] = os.path.join(self.venv, "bin") + os.pathsep + os.environ["PATH"]
        self.environment.pop("PYTHONPATH", None)

    def install(self) -> "subprocess.CompletedProcess[str]":
        for leftover in ["build"] + [
            os.path.join("python", name)
            for name in os.listdir(os.path.join(self.tree, "python"))
            if name.endswith(".egg-info")
        ]:
            shutil.rmtree(os.path.join(self.tree, leftover), ignore_errors=True)
        return subprocess.run(
            [self.python, *PIP_INSTALL, "--no-compile", "."],
            cwd=self.tree,
            capture_output=True,
            text=True,
        )

    def code(self) -> List[bytes]:
        """The installed extensions without their debugging information, which
        holds the lines and columns of the source."""
        codes = []
        for extension in self.extensions:
            subprocess.run(
                ["strip", "--strip-debug", "-o", self.stripped, extension],
                check=True,
                capture_output=True,
            )
            with open(self.stripped, "rb") as stripped:
                codes.append(stripped.read())
        return codes

    def same_code(self) -> bool:
        return self.code() == self.pristine_code

    def installed_copy(self, path: str) -> Optional[str]:
        """Where the installed build holds path, for a Python file."""
        if path.startswith(PACKAGE):
            return os.path.join(self.site, "velmora_png", os.path.relpath(path, PACKAGE))
        return None

    def pytest(self, tests: Sequence[str], timeout: float) -> Tuple[str, str]:
        command = [
            self.python,
            "-m",
            "pytest",
            "-x",
            "-q",
            "-p",
            "no:cacheprovider",
            "--hypothesis-seed=0",
            *tests,
        ]
        return run_tests(command, self.tree, self.environment, timeout, PYTEST_PASSED)

    def run(self, mutant: Mutant, tests: Sequence[str], timeout: float) -> Outcome:
        began = time.monotonic()
        source = os.path.join(self.tree, mutant.path)
        with open(source, encoding="utf-8") as original_file:
            original = original_file.read()
        installed = self.installed_copy(mutant.path)
        try:
            with open(installed or source, "w", encoding="utf-8") as target:
                target.write(mutant.source)
            if installed is None:
                built = self.install()
                if built.returncode != 0:
                    error = re.findall(r"error: .*", built.stdout + built.stderr)
                    return Outcome(
                        mutant,
                        "stillborn",
                        error[0] if error else "does not build",
                        time.monotonic() - began,
                    )
                if self.same_code():
                    return Outcome(mutant, "unchanged", "", time.monotonic() - began)
            first = relevant_tests(mutant.path, tests, self.tree)
            rest = [test for test in tests if test not in first]
            status, detail = "survived", ""
            for chosen in (first, rest):
                if chosen:
                    status, detail = self.pytest(chosen, timeout)
                    if status != "survived":
                        break
        finally:
            with open(installed or source, "w", encoding="utf-8") as target:
                target.write(original)
            if installed is None:
                # The pip install also wrote the package: it is the unchanged one.
                for extension, pristine in zip(self.extensions, self.pristine_extensions):
                    shutil.copy2(pristine, extension)
        return Outcome(mutant, status, detail, time.monotonic() - began)


def tracked_files() -> List[str]:
    """The tree as it is in the worktree, uncommitted changes included."""
    files = git("ls-files", "--cached", "--others", "--exclude-standard").split("\n")
    return [path for path in files if path and os.path.isfile(os.path.join(ROOT, path))]


def report(outcomes: List[Outcome], known: Set[Tuple[str, str, str, str, int]]) -> List[Mutant]:
    """Prints the survivors, the marked mutants killed and the scores;
    returns both."""
    names = ("killed", "equivalent", "unreachable", "survived", "stillborn", "unchanged")
    counts: Dict[str, Dict[str, int]] = {}
    survivors = []
    # Mutants of lines marked unreachable run too: one a test kills shows
    # that the marker's reason is false.
    reached = []
    for outcome in sorted(outcomes, key=lambda item: (item.mutant.path, item.mutant.line)):
        language = outcome.mutant.language
        tally = counts.setdefault(language, dict.fromkeys(names, 0))
        if outcome.status in ("killed", "timeout"):
            tally["killed"] += 1
            if outcome.mutant.unreachable:
                reached.append(outcome)
        elif outcome.status in ("stillborn", "unchanged"):
            tally[outcome.status] += 1
        elif outcome.mutant.key in known:
            tally["equivalent"] += 1
        elif outcome.mutant.unreachable:
            tally["unreachable"] += 1
        else:
            tally["survived"] += 1
            survivors.append(outcome)
    if survivors:
        print("\nsurvivors:")
        for outcome in survivors:
            print(f"  {outcome.mutant.describe()}")
    if reached:
        print("\nkilled on a line marked unreachable (the marker's reason is false):")
        for outcome in reached:
            print(f"  {outcome.mutant.describe()}  [{outcome.detail}]")
    print()
    total = dict.fromkeys(names, 0)
    for language in sorted(counts) + ["all"]:
        tally = total if language == "all" else counts[language]
        if language != "all":
            for name in total:
                total[name] += tally[name]
        judged = tally["killed"] + tally["survived"]
        score = 100.0 * tally["killed"] / judged if judged else 100.0
        print(
            f"{language:>6}: {score:5.1f} % killed ({tally['killed']} of {judged}; "
            f"{tally['equivalent']} equivalent, {tally['unreachable']} unreachable, "
            f"{tally['unchanged']} build the same binary, "
            f"{tally['stillborn']} do not build)"
        )
    return [outcome.mutant for outcome in survivors + reached]


def parse_options(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="*", help="files to mutate (default: all of them)")
    parser.add_argument("-j", "--jobs", type=int, default=4, help="workers (default 4)")
    parser.add_argument("--budget", type=int, default=0, help="mutants to sample (0: all)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sample (default 1)")
    parser.add_argument(
        "--changed",
        nargs="?",
        const="main",
        metavar="BASE",
        help="mutate only the files changed since BASE (default main)",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=0,
        help="seconds a test run may take (default: 4 times the unchanged suite's, at least 120)",
    )
    parser.add_argument("--list", action="store_true", help="print the mutants and stop")
    parser.add_argument(
        "--check",
        action="store_true",
        help="check that every equivalent entry and unreachable marker matches a mutant, and stop",
    )
    parser.add_argument(
        "--save",
        metavar="FILE",
        help="write the survivors to FILE, as entries of the equivalent mutants' file",
    )
    parser.add_argument(
        "--only", metavar="FILE", help="run only the mutants that FILE has entries for"
    )
    return parser.parse_args(argv)


MARKS = {"killed": ".", "timeout": "t", "survived": "S", "stillborn": "x", "unchanged": "="}


def run_mutants(to_run: List[Mutant], jobs: int, timeout_option: float) -> List[Outcome]:
    """Runs the suite against each mutant, jobs at a time, each in a
    workspace of its own, printing each outcome as it comes."""
    tree_files = tracked_files()
    tests = sorted(path for path in tree_files if re.fullmatch(r"tests/test_\w+\.py", path))
    with tempfile.TemporaryDirectory(prefix="velmora-mutants-") as folder:
        with ThreadPoolExecutor(jobs) as pool:
            spaces = list(
                pool.map(
                    lambda k: Workspace(os.path.join(folder, f"worker{k}"), tree_files),
                    range(jobs),
                )
            )
        began = time.monotonic()
        status, detail = spaces[0].pytest(tests, 3600)
        baseline = time.monotonic() - began
        if status != "survived":
            raise SystemExit(f"the unchanged tree fails its tests: {detail}")
        timeout = timeout_option or max(120.0, 4 * baseline)
        print(f"unchanged suite: {baseline:.0f} s; timeout {timeout:.0f} s", flush=True)

        lock = threading.Lock()
        outcomes: List[Outcome] = []

        def run(mutant: Mutant) -> None:
            with lock:
                space = spaces.pop()
            try:
                outcome = space.run(mutant, tests, timeout)
            finally:
                with lock:
                    spaces.append(space)
            with lock:
                outcomes.append(outcome)
                print(
                    f"[{len(outcomes)}/{len(to_run)}] {MARKS[outcome.status]} "
                    f"{outcome.status:9} {outcome.seconds:5.1f} s  {mutant.describe()}"
                    + (f"  [{outcome.detail}]" if outcome.detail else ""),
                    flush=True,
                )

        # C++ first: their rebuilds take longest.
        order = sorted(to_run, key=lambda mutant: mutant.language != "C++")
        for signum in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) is not signal.SIG_IGN:  # nohup's stays
                signal.signal(signum, stop_on_signal)
        pool = ThreadPoolExecutor(jobs)
        try:
            for _ in pool.map(run, order):
                pass
        except KeyboardInterrupt:
            RUNS.stop()
            pool.shutdown(cancel_futures=True)
            raise
        pool.shutdown()
    return outcomes


def main(argv: Optional[Sequence[str]] = None) -> int:
    options = parse_options(argv)
    files = options.files or mutable_files(options.changed)
    every = [mutant for path in files for mutant in mutants_of(path)]
    chosen = sample(every, options.budget, options.seed) if options.budget else every
    if options.only:
        wanted = {entry.key for entry in read_equivalents(options.only)}
        chosen = [mutant for mutant in chosen if mutant.key in wanted]
    equivalents = read_equivalents(os.path.join(ROOT, EQUIVALENT_FILE))
    known = {entry.key for entry in equivalents}
    if options.check:
        problems = check(files, equivalents)
        for problem in problems:
            print(f"{EQUIVALENT_FILE}: {problem}" if "->" in problem else problem)
        return 1 if problems else 0
    if options.list:
        for mutant in chosen:
            mark = "  (equivalent)" if mutant.key in known else ""
            if mutant.unreachable:
                mark = f"  (unreachable: {mutant.unreachable})"
            print(mutant.describe() + mark)
        print(f"{len(chosen)} of {len(every)} mutants")
        return 0
    if not chosen:
        print("no mutants: no file to mutate")
        return 0
    # A mutant listed as equivalent needs no run.
    to_run = [mutant for mutant in chosen if mutant.key not in known]
    skipped = [Outcome(mutant, "survived", "", 0.0) for mutant in chosen if mutant.key in known]
    jobs = max(1, min(options.jobs, len(to_run) or 1))
    print(
        f"{len(chosen)} of {len(every)} mutants in {len(files)} files "
        f"({len(skipped)} listed as equivalent), {jobs} workers",
        flush=True,
    )
    try:
        outcomes = run_mutants(to_run, jobs, options.timeout)
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)
        return 130
    failing = report(outcomes + skipped, known)
    if options.save:
        with open(options.save, "w", encoding="utf-8") as saved:
            saved.write("\n".join(mutant.entry() for mutant in failing))
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
