"""The Debian unstable root, where the CPythons newer than pyenv's run:
Debian's own 3.14 and 3.15, with its Boost.Python, NumPy, Pillow and pytest
built for them.

tools/debian_root.sh makes it once in $VELMORA_ROOTS (.roots/ by default)
with the packages below; inside() runs a command in it as its root user,
through tools/in_root.sh, whose mounts are the command's own, so that
commands run in parallel in the same root neither share nor undo them.
"""

import os
import subprocess

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOTS = os.path.abspath(os.environ.get("VELMORA_ROOTS") or os.path.join(PROJECT, ".roots"))
ROOT = os.path.join(ROOTS, "sid")
IN_ROOT = os.path.join(PROJECT, "tools", "in_root.sh")
VERSIONS = ["3.14", "3.15"]
# What building with Debian's Boost.Python and running the whole suite
# need, as the Makefile's DEBIAN_PACKAGES for the host, and matplotlib, which
# the host has for make check and the documents' colour-map examples use;
# python3 is 3.14.
PACKAGES = [
    "g++",
    "python3-dev",
    "python3-venv",
    "python3-pip",
    "python3-setuptools",
    "python3-wheel",
    "libboost-python-dev",
    "python3-pytest",
    "python3-hypothesis",
    "python3-numpy",
    "python3-pil",
    "python3-tqdm",
    "python3-distributed",
    "python3-mypy",
    "python3-matplotlib",
    "python3.15-dev",
    "python3.15-venv",
]
# What a command inside keeps of the caller's environment: the test
# runner's path and what a build is told.
FORWARDED = [
    "PYTHONPATH",
    "CC",
    "CXX",
    "LDSHARED",
    "LDFLAGS",
    "CPPFLAGS",
    "VELMORA_BOOST_PYTHON",
    "PIP_NO_INPUT",
]


def make():
    """The root with its packages; debian_root.sh says on its standard
    error why it could not make it."""
    subprocess.run(
        [os.path.join(PROJECT, "tools", "debian_root.sh"), "sid", ROOT, *PACKAGES], check=True
    )


def inside(command, binds=()):
    """command (a list) as run inside the root, in folder /, with this
    machine's folders binds (without spaces) at their own paths there."""
    options = [option for folder in binds for option in ("--bind", folder)]
    options += [option for name in FORWARDED for option in ("--keep", name)]
    return [IN_ROOT, *options, ROOT, *command]


def version(python):
    """The full version of the root's interpreter python (python3.14), or
    its name where it does not run."""
    said = subprocess.run(
        inside([python, "-c", "import platform; print(platform.python_version())"]),
        capture_output=True,
        text=True,
    )
    return said.stdout.strip() or python
