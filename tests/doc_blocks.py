"""The fenced blocks of the README and of docs/, in reading order, as a
reader pastes them, and what each is: the test of the documents
(test_snippets.py) runs them, and so does tools/doc_blocks.py, every one of
them in order in a clone, after the README's two commands.

A block is one of:
- "text": not a command (a formula, an output, a synopsis);
- "set-up": the README's two commands, which everything else follows;
- "python": a Python block, run as a script;
- "recipe": a Python block whose first line is "# needs: NAME, ...; HOW",
  HOW the install command that brings them, run by itself where its needs are met: a NAME is a
  module to import, lib:NAME a shared library, xvfb-run the virtual X server
  (the recipe runs itself again under it without a display), display an X
  display, which xvfb-run gives where DISPLAY is not set;
- "commands": a shell block of velmora-png command lines;
- "by hand": a shell block whose first line is "# not run by the suite:
  needs ..." (root, the Debian mirror, the package index, a long run), which
  tools/doc_blocks.py runs on a fresh root."""

import ctypes.util
import importlib.util
import os
import re
import shutil
from pathlib import Path
from typing import List, NamedTuple, Optional

PROJECT = Path(__file__).resolve().parent.parent
DOCUMENTS = [PROJECT / "README.md", *sorted((PROJECT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```(\w*)\n(.*?)^```", re.DOTALL | re.MULTILINE)
NEEDS = re.compile(r"\A# needs: ([^;\n]+); ([^\n]+)\n")
BY_HAND = re.compile(r"\A# not run by the suite: (.+)\n")
SET_UP_HEADING = "## Start here"
COMMAND = "velmora-png"


class Block(NamedTuple):
    document: Path
    line: int  # of the opening fence
    language: str
    code: str
    set_up: bool  # the README's two commands

    @property
    def name(self) -> str:
        return f"{self.document.relative_to(PROJECT)}:{self.line}"

    @property
    def kind(self) -> str:
        if self.language == "python":
            return "recipe" if self.code.startswith("# needs:") else "python"
        if self.language != "sh":
            return self.language or "no language"
        if self.set_up:
            return "set-up"
        if self.code.startswith("# not run by the suite:"):
            return "by hand"
        return "commands"

    @property
    def needs(self) -> List[str]:
        found = NEEDS.match(self.code)
        return [need.strip() for need in found.group(1).split(",")] if found else []

    @property
    def install(self) -> Optional[str]:
        found = NEEDS.match(self.code)
        return found.group(2) if found else None

    @property
    def why_by_hand(self) -> Optional[str]:
        found = BY_HAND.match(self.code)
        return found.group(1) if found else None

    def lines(self) -> List[str]:
        """The block's command lines, continuation lines joined."""
        return [line for line in self.code.replace("\\\n", " ").splitlines() if line.strip()]


def blocks(document: Path) -> List[Block]:
    text = document.read_text()
    heading = text.find(f"\n{SET_UP_HEADING}\n") if document.name == "README.md" else -1
    found = list(BLOCK.finditer(text))
    set_up = next((block for block in found if heading >= 0 and block.start() > heading), None)
    return [
        Block(
            document,
            text.count("\n", 0, block.start()) + 1,
            block.group(1),
            block.group(2),
            block is set_up,
        )
        for block in found
    ]


def every_block() -> List[Block]:
    return [block for document in DOCUMENTS for block in blocks(document)]


def missing(need: str) -> Optional[str]:
    """Why a recipe's need cannot be met here, or None."""
    if need == "display":
        if os.environ.get("DISPLAY") or shutil.which("xvfb-run"):
            return None
        return "no X display, and no xvfb-run to make one"
    if need == "xvfb-run":
        return None if shutil.which("xvfb-run") else "no xvfb-run"
    if need.startswith("lib:"):
        found = ctypes.util.find_library(need[len("lib:") :])
        return None if found else f"no shared library {need[len('lib:'):]}"
    try:
        module = importlib.util.find_spec(need)
    except ImportError:
        module = None
    return None if module else f"no module {need}"


def headless_environment(bin_folder: str) -> dict:
    """The environment of the blocks: no X display, as on a server, and the
    installed environment's python and velmora-png first on PATH, as
    `. .venv/bin/activate` puts them."""
    variables = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
    variables["PATH"] = f"{bin_folder}{os.pathsep}{variables.get('PATH', os.defpath)}"
    return variables
