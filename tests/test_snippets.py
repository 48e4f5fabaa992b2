"""The documents' blocks run as pasted, with no X display: every Python block
and every velmora-png command line of the README and of docs/, in the order
of their document, in a fresh folder of their own (the Dask example against
the local cluster its Client() starts, under its __main__ guard, as a
script); every recipe of an engine by itself, where what it needs is
installed. Every other block says on its first line why the suite does not
run it (root, the Debian mirror, the package index, a long run), or is the
README's set-up, or is not a command (text): tools/doc_blocks.py runs them
all, in order, in a clone on a fresh root. doc_blocks.py says how a block
is told."""

import os
import subprocess
import sys
from pathlib import Path

import processes
import pytest
from doc_blocks import DOCUMENTS, PROJECT, every_block, headless_environment, missing

# A slow machine, and the Dask example's cluster starting and stopping.
SECONDS_A_SNIPPET = 240


def runs_as_pasted(command, folder, code):
    """That the command, which runs code, ends well in folder, given nothing
    to read and no display."""
    finished = processes.run(
        command,
        SECONDS_A_SNIPPET,
        cwd=folder,
        env=headless_environment(str(Path(sys.executable).parent)),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    assert finished.returncode == 0, f"{code}\nfailed:\n{finished.stderr}"


def snippets(document):
    """(kind, code) of each block the suite runs in the document's folder, in
    order: "python" for a Python block, "sh" for one velmora-png line."""
    for block in every_block():
        if block.document != document:
            continue
        if block.kind == "python":
            yield "python", block.code
        elif block.kind == "commands":
            yield from (("sh", line) for line in block.lines())


def test_every_block_is_run_or_says_why():
    """Each block is run by the suite, is the README's set-up, says on its
    first line why the suite leaves it to a run by hand, or is text; a
    recipe says what to install."""
    told = {"text", "set-up", "python", "recipe", "commands", "by hand"}
    blocks = every_block()
    untold = [f"{block.name} ({block.kind})" for block in blocks if block.kind not in told]
    assert untold == [], "blocks of no kind: give each a language (python, sh or text)"
    for block in blocks:
        if block.kind == "commands":
            strays = [line for line in block.lines() if line.split()[0] != "velmora-png"]
            assert strays == [], f"{block.name}: say why the suite does not run {strays}"
        elif block.kind == "by hand":
            assert block.why_by_hand.startswith("needs ") or "suite" in block.why_by_hand
        elif block.kind == "recipe":
            assert block.needs and block.install, f"{block.name}: # needs: NAMES; apt-get install"


def test_set_up_is_the_readmes_two_commands():
    """The one block the others follow, which tools/start_commands.sh reads."""
    (set_up,) = [block for block in every_block() if block.kind == "set-up"]
    assert set_up.document.name == "README.md"
    assert set_up.lines() == ["tools/bootstrap.sh", "make test"]


@pytest.mark.parametrize(
    "document",
    [document for document in DOCUMENTS if any(True for _ in snippets(document))],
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
@pytest.mark.parametrize(
    "block",
    [block for block in every_block() if block.kind == "recipe"],
    ids=lambda block: block.name,
)
def test_recipes_run_as_pasted_without_a_display(tmp_path, block):
    for need in ["numpy", *block.needs]:
        reason = missing(need)
        if reason is not None:
            pytest.skip(f"the recipe needs {need}: {reason} ({block.install})")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the engines are not built for the sanitizers' runtime")
    (tmp_path / "recipe.py").write_text(block.code)
    command = [sys.executable, "recipe.py"]
    if "display" in block.needs:
        command = ["xvfb-run", "--auto-servernum", *command]
    runs_as_pasted(command, tmp_path, block.code)
