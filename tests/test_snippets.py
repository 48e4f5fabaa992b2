"""The documents' snippets run as pasted: every Python block and every
velmora-png command line of the README and of docs/, in the order of their
document, in a fresh folder of their own (the Dask example against the local
cluster its Client() starts, under its __main__ guard, as a script).

A Python block whose first line is "# needs: NAME, ..." (a recipe for an
engine) runs by itself, in a folder of its own, and is skipped when one of
its needs is missing: a NAME is a module to import, lib:NAME a shared
library (ctypes' find_library), display an X display, which Xvfb
(xvfb-run) gives where DISPLAY is not set."""

import ctypes.util
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import processes
import pytest

PROJECT = Path(__file__).resolve().parent.parent
DOCUMENTS = [PROJECT / "README.md", *sorted((PROJECT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.DOTALL | re.MULTILINE)
NEEDS = re.compile(r"\A# needs: (.+)\n")
# A slow machine, and the Dask example's cluster starting and stopping.
SECONDS_A_SNIPPET = 240


def snippets(document):
    """(kind, code) of each snippet, in order: "python" for a Python block,
    "sh" for one velmora-png command line (continuation lines joined)."""
    for language, code in BLOCK.findall(document.read_text()):
        if language == "python" and not NEEDS.match(code):
            yield "python", code
        elif language == "sh":
            for line in code.replace("\\\n", " ").splitlines():
                if line.split(None, 1)[:1] == ["velmora-png"]:
                    yield "sh", line


def runnable(document):
    return any(True for _ in snippets(document))


def recipes():
    """(id, needs, code) of every block of the documents that says what it
    needs."""
    for document in DOCUMENTS:
        text = document.read_text()
        for block in BLOCK.finditer(text):
            needs = NEEDS.match(block.group(2))
            if block.group(1) == "python" and needs:
                line = text.count("\n", 0, block.start()) + 1
                name = f"{document.relative_to(PROJECT)}:{line}"
                yield pytest.param(
                    [need.strip() for need in needs.group(1).split(",")], block.group(2), id=name
                )


def missing(need):
    """Why the need cannot be met here, or None."""
    if need == "display":
        if os.environ.get("DISPLAY") or shutil.which("xvfb-run"):
            return None
        return "no X display, and no xvfb-run to make one"
    if need.startswith("lib:"):
        found = ctypes.util.find_library(need[len("lib:") :])
        return None if found else f"no shared library {need[len('lib:'):]}"
    try:
        found = importlib.util.find_spec(need)
    except ImportError:
        found = None
    return None if found else f"no module {need}"


def environment():
    """The environment of the snippets: velmora-png and python as the
    installed environment has them."""
    variables = dict(os.environ)
    variables["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{variables['PATH']}"
    return variables


def runs_as_pasted(command, folder, code):
    """That the command, which runs code, ends well in folder, given nothing
    to read."""
    finished = processes.run(
        command,
        SECONDS_A_SNIPPET,
        cwd=folder,
        env=environment(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    assert finished.returncode == 0, f"{code}\nfailed:\n{finished.stderr}"


@pytest.mark.parametrize(
    "document",
    [document for document in DOCUMENTS if runnable(document)],
    ids=lambda document: str(document.relative_to(PROJECT)),
)
def test_snippets_run_as_pasted(tmp_path, document):
    pytest.importorskip("numpy", reason="the snippets need NumPy")
    for number, (kind, code) in enumerate(snippets(document)):
        if kind == "python":
            if "distributed" in code:
                pytest.importorskip("distributed", reason="the Dask example needs Dask")
            script = tmp_path / f"snippet_{number}.py"
            script.write_text(code)
            command = [sys.executable, script.name]
        else:
            command = ["bash", "-e", "-o", "pipefail", "-c", code]
        runs_as_pasted(command, tmp_path, code)


# A list: pytest 9 refuses to parametrize over a generator.
@pytest.mark.parametrize(("needs", "code"), list(recipes()))
def test_recipes_run_as_pasted(tmp_path, needs, code):
    for need in ["numpy", *needs]:
        reason = missing(need)
        if reason is not None:
            pytest.skip(f"the recipe needs {need}: {reason}")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the engines are not built for the sanitizers' runtime")
    (tmp_path / "recipe.py").write_text(code)
    command = [sys.executable, "recipe.py"]
    if "display" in needs and not os.environ.get("DISPLAY"):
        command = ["xvfb-run", "--auto-servernum", *command]
    runs_as_pasted(command, tmp_path, code)
