"""Makes an sdist and builds and tests it from an empty folder, offline, as
its users would.

    python3 tools/sdist_check.py

First with Debian's python3, setuptools and Boost.Python library, as `make`
builds; then, by the install recipe for any interpreter, on two pyenv
interpreters for which no Boost.Python library exists, where the build
compiles the Boost.Python the sdist carries into the extension, against
this system's Boost headers (1.74 on Debian 12). Then the same two ways in
the Debian unstable root (tools/unstable_root.py), against its Boost 1.92:
with its python3 (3.14) and Boost.Python library, and with the sdist's
Boost.Python compiled in (VELMORA_BOOST_PYTHON=bundled). Each install runs
the sdist's own tests. Prints one table and fails if any build or test
fails.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unstable_root  # noqa: E402
from matrix import (  # noqa: E402
    BUILD_TOOLS,
    VENDOR,
    install_in_unstable,
    interpreters,
    require_boost_source,
    run,
    run_suite,
    summary,
    test_path,
)
from wheels import make_sdist  # noqa: E402

DEBIAN_PYTHON = "/usr/bin/python3"
# Interpreters without a Boost.Python library of their own on Debian 12.
BUNDLED_VERSIONS = ["3.9", "3.12"]


def with_debian(python, source, sdist, folder, log):
    """Builds the unpacked sdist with Debian's setuptools and Boost.Python,
    as `make` does. Returns the command of the interpreter it is installed
    for, the folder of the tests and that of the system they run in, or
    None."""
    venv = os.path.join(folder, "venv")
    venv_python = os.path.join(venv, "bin", "python")
    wheels = os.path.join(folder, "wheel")
    ok = (
        run(
            [python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps"]
            + ["--no-index", "-w", wheels, source],
            log,
        )
        and run([python, "-m", "venv", "--system-site-packages", venv], log)
        and run(
            [venv_python, "-m", "pip", "install", "--no-deps", "--no-index"]
            + [os.path.join(wheels, name) for name in os.listdir(wheels)],
            log,
        )
    )
    return ([venv_python], os.path.join(source, "tests"), "") if ok else None


def with_bundled(python, source, sdist, folder, log):
    """Builds by the offline recipe for any interpreter: the vendored
    setuptools and wheel in a fresh environment, then the sdist."""
    venv = os.path.join(folder, "venv")
    venv_python = os.path.join(venv, "bin", "python")
    ok = (
        run([python, "-m", "venv", venv], log)
        and run(
            [venv_python, "-m", "pip", "install", "--no-index"]
            + [os.path.join(VENDOR, name) for name in BUILD_TOOLS],
            log,
        )
        and run(
            [venv_python, "-m", "pip", "install", "--no-build-isolation", "--no-index", sdist],
            log,
            env={**os.environ, "PIP_NO_INPUT": "1"},
        )
    )
    return ([venv_python], os.path.join(source, "tests"), "") if ok else None


def in_unstable(bundled):
    """A build of the unpacked sdist, copied into the unstable root, with
    the root's python3 and Debian's setuptools, in an environment that sees
    the root's packages: with its Boost.Python library, or, bundled, with
    the one the sdist carries, against the root's Boost headers."""

    def build(python, source, sdist, folder, log):
        work = os.path.join(unstable_root.ROOT, "sdist-check", os.path.basename(folder))
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(source, os.path.join(work, os.path.basename(source)))
        # The paths inside the root.
        inside = "/" + os.path.relpath(work, unstable_root.ROOT)
        interpreter = install_in_unstable(
            python,
            os.path.join(inside, "venv"),
            os.path.join(inside, os.path.basename(source)),
            log,
            variables={"VELMORA_BOOST_PYTHON": "bundled"} if bundled else None,
        )
        if interpreter is None:
            return None
        tests = os.path.join(inside, os.path.basename(source), "tests")
        return interpreter, tests, unstable_root.ROOT

    return build


def boost_python_needed(python, root=""):
    """The Boost.Python libraries that the extension installed for python (a
    command) needs; root is the folder of the system it runs in."""
    extension = subprocess.run(
        [*python, "-c", "import velmora; print(velmora.__file__)"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    headers = subprocess.run(
        ["objdump", "-p", root + extension], capture_output=True, text=True, check=True
    ).stdout
    return [name for name in re.findall(r"NEEDED\s+(\S+)", headers) if "boost" in name]


def main():
    require_boost_source("sdist-check")
    try:
        unstable_root.make()
    except subprocess.CalledProcessError:
        sys.exit("sdist-check: the Debian unstable root could not be made (see above)")
    work = tempfile.mkdtemp(prefix="velmora-sdist-")
    sdist = make_sdist(os.path.join(work, "sdist"))
    with tarfile.open(sdist) as archive:
        members = archive.getmembers()
        archive.extractall(os.path.join(work, "empty"))
    print(f"{os.path.basename(sdist)}: {sum(member.isfile() for member in members)} files")
    source = os.path.join(work, "empty", os.path.basename(sdist)[: -len(".tar.gz")])
    builds = [("debian " + sys.version.split()[0], with_debian, DEBIAN_PYTHON, None)]
    found = dict(
        (version.rsplit(".", 1)[0], (version, python)) for version, python in interpreters()
    )
    for wanted in BUNDLED_VERSIONS:
        if wanted not in found:
            sys.exit(f"sdist-check: no pyenv Python {wanted}")
        version, python = found[wanted]
        builds.append(("pyenv " + version, with_bundled, python, test_path(work)))
    version = unstable_root.version("python3")
    for kind, bundled in (("debian", False), ("bundled", True)):
        builds.append((f"sid {version} {kind}", in_unstable(bundled), "python3", None))

    def check(name, build, python, test_packages):
        folder = os.path.join(work, name.replace(" ", "-"))
        os.makedirs(folder)
        log = os.path.join(folder, "log.txt")
        installed = build(python, source, sdist, folder, log)
        counts = {"passed": 0, "skipped": 0, "failed": 1}
        linked = "-"
        if installed:
            interpreter, tests, root = installed
            linked = " ".join(boost_python_needed(interpreter, root)) or "compiled in"
            counts = run_suite(interpreter, log, test_packages, where=source, tests=tests)
        return name, linked, counts, log

    with concurrent.futures.ThreadPoolExecutor(len(builds)) as pool:
        rows = list(pool.map(lambda item: check(*item), builds))
    print(f"{'interpreter':20} {'Boost.Python':28} {'passed':>6} {'skipped':>7} {'failed':>6}")
    bad = []
    for name, linked, counts, log in rows:
        print(
            f"{name:20} {linked:28} {counts['passed']:6} {counts['skipped']:7}"
            f" {counts['failed']:6}"
        )
        if counts["failed"] or not counts["passed"]:
            bad.append(f"sdist-check: {name}: {summary({'log': log, **counts})}")
    if bad:
        print("\n".join(bad))
        return 1
    shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
