"""The mutation driver, tools/mutants.py, on small sources of its own: the
faults it plants, a run that kills one, the reasons of the lines marked
unreachable, and the check of the equivalent mutants' entries that make lint
runs."""

import os
import subprocess
import sys
import textwrap

import pytest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tools")
sys.path.insert(0, TOOLS)
# An sdist carries the tests but not the tools of the checkout.
mutants = pytest.importorskip("mutants", reason="the mutation driver is a tool of the checkout")

CLAMP = """\
def clamp(value, limit):
    if value < 0:
        return 0
    if value > limit:
        # unreachable: callers never pass more than the limit,
        # which they checked before
        return limit
    return value
"""

READ = """\
int read(const char *p)
{
    if (p == NULL) {
        // unreachable: every caller passes a string
        return -1;
    }
    return p[0] == 'x' ? 1 : 0;
}
"""


def write(folder, name, text):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as source:
        source.write(text)


def made(folder, name):
    return {
        mutant.describe().split(": ", 1)[1]: mutant for mutant in mutants.mutants_of(name, folder)
    }


def runs_here(prefix):
    try:
        return subprocess.run([*prefix, "true"], timeout=60).returncode == 0
    except OSError:  # a root of another architecture, run under emulation
        return False


@pytest.mark.skipif(
    not runs_here(mutants.STOP_SIGNALS_AT_DEFAULT),
    reason="the driver runs tests through this machine's env, which cannot run here",
)
def test_a_planted_fault_is_made_and_a_failing_test_kills_it(tmp_path):
    write(tmp_path, "clamp.py", CLAMP)
    flipped = made(str(tmp_path), "clamp.py")["if value < 0:  ->  if value >= 0:"]
    assert flipped.line == 2
    command = [sys.executable, "-c", "import clamp; assert clamp.clamp(-1, 5) == 0"]
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    assert mutants.run_tests(command, str(tmp_path), environment, 60) == ("survived", "")
    write(tmp_path, "clamp.py", flipped.source)
    status, detail = mutants.run_tests(command, str(tmp_path), environment, 60)
    assert status == "killed"
    assert "AssertionError" in detail


@pytest.mark.skipif(
    not runs_here(mutants.STOP_SIGNALS_AT_DEFAULT),
    reason="the driver runs tests through this machine's env, which cannot run here",
)
@pytest.mark.parametrize(
    "said, outcome",
    [
        pytest.param("3 passed, 1 skipped in 0.52s", "survived", id="summary"),
        pytest.param("", "killed", id="ended-early-with-status-0"),
    ],
)
def test_a_run_survives_only_with_the_summary_of_passes(tmp_path, said, outcome):
    command = [sys.executable, "-c", f"import os; print({said!r}, flush=True); os._exit(0)"]
    status, _ = mutants.run_tests(
        command, str(tmp_path), dict(os.environ), 60, mutants.PYTEST_PASSED
    )
    assert status == outcome


@pytest.mark.parametrize(
    "name, text, marked, unmarked",
    [
        pytest.param(
            "clamp.py",
            CLAMP,
            ["return limit  ->  pass", "if value > limit:  ->  if False:"],
            ["if value > limit:  ->  if value <= limit:", "return 0  ->  pass"],
            id="python",
        ),
        pytest.param(
            "read.cpp",
            READ,
            [
                "return -1;  ->  (nothing)",
                "return -1;  ->  return -0;",
                "if (p == NULL) {  ->  if (false) {",
            ],
            ["if (p == NULL) {  ->  if (p != NULL) {"],
            id="c++",
        ),
    ],
)
def test_a_marker_gives_its_reason_to_the_mutants_of_its_block(
    tmp_path, name, text, marked, unmarked
):
    write(tmp_path, name, text)
    found = made(str(tmp_path), name)
    reasons = {found[change].unreachable for change in marked}
    assert len(reasons) == 1
    assert reasons.pop().startswith(
        ("callers never pass more than the limit, which they", "every caller")
    )
    assert all(not found[change].unreachable for change in unmarked)


def test_a_marker_is_not_the_line_above(tmp_path):
    # An entry names the line above the changed one: a marker put between
    # them leaves the entry as it was.
    write(tmp_path, "read.cpp", READ)
    dropped = made(str(tmp_path), "read.cpp")["return -1;  ->  (nothing)"]
    assert dropped.context == "if (p == NULL) {"


def test_a_marker_over_a_call_does_not_cover_dropping_the_call(tmp_path):
    # Making a condition that calls something never hold drops the call too,
    # which a test may see.
    write(
        tmp_path,
        "open.cpp",
        "int open_it()\n{\n    if (open() != 0) {\n        // unreachable: open never fails\n"
        "        return -1;\n    }\n    return 0;\n}\n",
    )
    never = made(str(tmp_path), "open.cpp")["if (open() != 0) {  ->  if (false) {"]
    assert not never.unreachable


def entries(folder, text):
    path = os.path.join(folder, "equivalent.txt")
    write(folder, "equivalent.txt", textwrap.dedent(text))
    return mutants.read_equivalents(path)


ENTRY = """\
file: clamp.py
after: def clamp(value, limit):
line: if value < 0:
mutant: if value <= 0:
why: clamp(0) is 0 either way
"""


def test_an_entry_goes_stale_when_its_line_is_reworded(tmp_path):
    folder = str(tmp_path)
    write(folder, "clamp.py", CLAMP)
    listed = entries(folder, ENTRY)
    assert mutants.check(["clamp.py"], listed, folder) == []
    write(folder, "clamp.py", CLAMP.replace("value < 0", "value < 0.0"))
    (problem,) = mutants.check(["clamp.py"], listed, folder)
    assert problem.startswith("clamp.py: if value < 0:  ->  if value <= 0:")
    assert problem.endswith("matches no mutant any more")


@pytest.mark.parametrize(
    "text, problem",
    [
        pytest.param(
            CLAMP.replace(
                "    return value\n", "    # unreachable: a lost marker\n    return value\n"
            ),
            "clamp.py:8: a marker that covers no mutant",
            id="marker-over-nothing",
        ),
        pytest.param(
            CLAMP.replace(
                "    if value < 0:\n", "    # unreachable: never called\n    if value < 0:\n"
            ),
            "listed, and on a line marked unreachable",
            id="entry-on-a-marked-line",
        ),
    ],
)
def test_the_check_finds_what_no_longer_holds(tmp_path, text, problem):
    folder = str(tmp_path)
    write(folder, "clamp.py", text)
    listed = entries(folder, ENTRY)
    problems = mutants.check(["clamp.py"], listed, folder)
    assert any(found.endswith(problem) for found in problems), problems


def test_an_entry_of_a_file_that_is_gone_is_stale(tmp_path):
    (problem,) = mutants.check([], entries(str(tmp_path), ENTRY), str(tmp_path))
    assert problem.endswith("its file is gone")
