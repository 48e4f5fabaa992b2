"""The documents' snippets run as pasted: every Python block and every
velmora-png command line of the README and of docs/, in the order of their
document, in a fresh folder of their own (the Dask example against the local
cluster its Client() starts, under its __main__ guard, as a script)."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parent.parent
DOCUMENTS = [PROJECT / "README.md", *sorted((PROJECT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.DOTALL | re.MULTILINE)
# A slow machine, and the Dask example's cluster starting and stopping.
SECONDS_A_SNIPPET = 240


def snippets(document):
    """(kind, code) of each snippet, in order: "python" for a Python block,
    "sh" for one velmora-png command line (continuation lines joined)."""
    for language, code in BLOCK.findall(document.read_text()):
        if language == "python":
            yield "python", code
        elif language == "sh":
            for line in code.replace("\\\n", " ").splitlines():
                if line.split(None, 1)[:1] == ["velmora-png"]:
                    yield "sh", line


def runnable(document):
    return any(True for _ in snippets(document))


@pytest.mark.parametrize(
    "document",
    [document for document in DOCUMENTS if runnable(document)],
    ids=lambda document: str(document.relative_to(PROJECT)),
)
def test_snippets_run_as_pasted(tmp_path, document):
    pytest.importorskip("numpy", reason="the snippets need NumPy")
    environment = dict(os.environ)
    # velmora-png and python as the installed environment has them.
    environment["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{environment['PATH']}"
    for number, (kind, code) in enumerate(snippets(document)):
        if kind == "python":
            if "distributed" in code:
                pytest.importorskip("distributed", reason="the Dask example needs Dask")
            script = tmp_path / f"snippet_{number}.py"
            script.write_text(code)
            command = [sys.executable, script.name]
        else:
            command = ["bash", "-e", "-o", "pipefail", "-c", code]
        finished = subprocess.run(
            command,
            cwd=tmp_path,
            env=environment,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=SECONDS_A_SNIPPET,
        )
        assert finished.returncode == 0, f"{code}\nfailed:\n{finished.stderr}"
