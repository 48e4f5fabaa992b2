"""Runs every block of the README and of docs/ as a reader pastes them, in
reading order, in this clone, after the README's two commands, with no X
display and .venv's python and velmora-png first on PATH:
    /usr/bin/python3 tools/doc_blocks.py
Python blocks run as scripts, shell blocks with bash -e, in the clone's
folder, so that each sees what those before it left. A recipe whose needs
are missing, and a block left to a run by hand that needs what this machine
cannot give (the package index; pyenv's CPython or ../shared/vendor/ where
they are absent), is skipped with the reason. Prints a line a block and
the count of blocks run, failed and skipped; exits 1 when one failed. The
blocks of "by hand" install Debian packages and build environments beside
.venv: run it on a fresh root (tools/fresh_root.sh, then tools/in_root.sh)."""

import glob
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from doc_blocks import PROJECT, every_block, headless_environment, missing  # noqa: E402

VENV_BIN = PROJECT / ".venv" / "bin"
# What a block left to a run by hand may need that a machine may lack.
UNAVAILABLE = {
    "the package index": lambda: "no package index is reachable from this workplace",
    "pyenv's CPython 3.11": lambda: None
    if glob.glob("/root/.pyenv/versions/3.11*")
    else "no pyenv CPython 3.11",
    "../shared/vendor/": lambda: None
    if (PROJECT.parent / "shared" / "vendor").is_dir()
    else "no ../shared/vendor/ beside the clone",
}


def why_skipped(block):
    if block.kind == "recipe":
        for need in ["numpy", *block.needs]:
            reason = missing(need)
            if reason is not None:
                return f"needs {need}: {reason} ({block.install})"
    if block.kind == "by hand":
        for need, unavailable in UNAVAILABLE.items():
            reason = need in block.why_by_hand and unavailable()
            if reason:
                return f"needs {need}: {reason}"
    return None


def command_of(block, folder):
    if block.language == "python":
        script = Path(folder) / f"block_{block.line}.py"
        script.write_text(block.code)
        command = [str(VENV_BIN / "python"), str(script)]
        return ["xvfb-run", "--auto-servernum", *command] if "display" in block.needs else command
    return ["bash", "-e", "-o", "pipefail", "-c", block.code]


def main():
    counts = {"run": 0, "failed": 0, "skipped": 0}
    environment = headless_environment(str(VENV_BIN))
    environment["VIRTUAL_ENV"] = str(VENV_BIN.parent)
    with tempfile.TemporaryDirectory() as folder:
        for block in every_block():
            if block.kind in ("text", "set-up"):
                continue
            reason = why_skipped(block)
            if reason is not None:
                counts["skipped"] += 1
                print(f"skipped {block.name} ({block.kind}): {reason}", flush=True)
                continue
            finished = subprocess.run(
                command_of(block, folder),
                cwd=PROJECT,
                env=environment,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
            counts["run"] += 1
            if finished.returncode == 0:
                print(f"ok {block.name} ({block.kind})", flush=True)
            else:
                counts["failed"] += 1
                print(f"FAILED {block.name} ({block.kind}), status {finished.returncode}:")
                print(finished.stdout[-4000:], flush=True)
    print(f"{counts['run']} blocks run, {counts['failed']} failed, {counts['skipped']} skipped")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
