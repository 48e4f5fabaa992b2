"""Installs velmora's wheels on the systems their tags admit, as their
users would, and runs the suite there.

    python3 tools/wheels_check.py [--dist DIR]

For each system, a fresh minimal root without Boost or a compiler, with only
its own interpreter (tools/debian_root.sh makes them; needs root and the
Debian mirror): Debian 11 and Debian 12 on x86-64, where the wheel made for
that interpreter by tools/wheels.py goes into a fresh virtual environment,
and Debian 11 on arm64, whose python3.9 runs under qemu-user, with the
aarch64 wheel installed by pip here into a folder on its path. The whole
suite runs against each install, with Debian 12's pytest and hypothesis on
PYTHONPATH (pure Python; Debian 11's pytest is older than the suite's
floor). Prints one table and fails if a wheel is missing, fails to install
or fails a test.
"""

import argparse
import concurrent.futures
import glob
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from matrix import PROJECT, copy_project, problem, run, run_suite, summary, test_path  # noqa: E402
from wheels import CACHE, ROOTS  # noqa: E402

# Each system, its architecture and its interpreter.
SYSTEMS = [
    ("bullseye", "amd64", "Debian 11", "39"),
    ("bookworm", "amd64", "Debian 12", "311"),
    ("bullseye", "arm64", "Debian 11", "39"),
]
MACHINES = {"amd64": "x86_64", "arm64": "aarch64"}
COMPILERS = ["cc", "c++", "gcc", "g++"]
# Runs the arm64 root's interpreter under qemu-user as itself, so that its
# children run there too where no binfmt_misc entry would start them.
EMULATOR = "/usr/bin/qemu-aarch64-static"
LAUNCHER = os.path.join(PROJECT, "tools", "qemu_python.c")


def lacking(root):
    """What the root must not have, as the wheel brings it: the counts of
    Boost libraries and of compilers."""
    boost = sum(name.startswith("libboost") for _, _, names in os.walk(root) for name in names)
    compilers = sum(os.path.lexists(os.path.join(root, "usr", "bin", name)) for name in COMPILERS)
    return f"{boost} Boost, {compilers} cc"


def install_native(root, work, wheel, log):
    """The wheel in a fresh virtual environment of the root's python3;
    returns the command that runs its interpreter in /check."""
    inside = ["chroot", root, "/bin/sh", "-ec"]
    installed = run(
        [
            *inside,
            "cd /check && python3 -m venv venv"
            " && venv/bin/python -m pip install -q --no-index --no-deps ./" + wheel,
        ],
        log,
    )
    return [*inside, 'cd /check && exec venv/bin/python "$@"', "python"] if installed else None


def install_emulated(root, work, wheel, log):
    """The wheel installed by pip here into /check/site, for the root's
    interpreter run under qemu-user; returns the command that runs it."""
    shutil.copy(EMULATOR, os.path.join(root, EMULATOR.lstrip("/")))
    launcher = os.path.join(root, "usr", "bin", "python3.9-qemu")
    installed = run(["gcc", "-O2", "-static", "-o", launcher, LAUNCHER], log) and run(
        [sys.executable, "-m", "pip", "install", "-q", "--no-index", "--no-deps"]
        + ["--target", os.path.join(work, "site"), "--only-binary=:all:"]
        + ["--platform", "manylinux_2_17_aarch64", "--implementation", "cp"]
        + ["--python-version", "3.9", "--abi", "cp39", os.path.join(work, wheel)],
        log,
    )
    return ["chroot", root, "/usr/bin/python3.9-qemu"] if installed else None


def check(suite, arch, name, version, dist):
    folder = os.path.join(CACHE, f"check-{suite}-{arch}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log = os.path.join(folder, "log.txt")
    row = {"system": f"{name} {arch}", "wheel": "-", "absent": "-", "log": log}
    row.update(passed=0, skipped=0, failed=1)
    pattern = f"velmora-*-cp{version}-*{MACHINES[arch]}.whl"
    wheels = sorted(glob.glob(os.path.join(dist, pattern)))
    if not wheels:
        problem(log, f"no wheel {pattern} in {dist}; make wheels builds it")
        return row
    row["wheel"] = os.path.basename(wheels[-1])
    root = os.path.join(ROOTS, f"{suite}-{arch}-check")
    native = arch == "amd64"
    packages = ["python3", "python3-venv"] if native else ["python3.9"]
    if not run(
        [os.path.join(PROJECT, "tools", "debian_root.sh"), suite, root, *packages],
        log,
        env={**os.environ, "ARCH": arch},
    ):
        return row
    row["absent"] = lacking(root)
    # The tests, and the tree that the documents' tests read.
    work = os.path.join(root, "check")
    shutil.rmtree(work, ignore_errors=True)
    os.rename(copy_project(root), work)
    shutil.copytree(test_path(folder), os.path.join(work, "test-packages"))
    shutil.copy(wheels[-1], work)
    install = install_native if native else install_emulated
    python = install(root, work, row["wheel"], log)
    if python:
        test_packages = "/check/test-packages" if native else "/check/site:/check/test-packages"
        row.update(run_suite(python, log, test_packages, tests="/check/tests"))
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", default=os.path.join(PROJECT, "dist"))
    options = parser.parse_args()
    with concurrent.futures.ThreadPoolExecutor(len(SYSTEMS)) as pool:
        rows = list(pool.map(lambda system: check(*system, options.dist), SYSTEMS))
    print(f"{'system':16} {'wheel':52} {'lacking':>14} {'passed':>6} {'skipped':>7} {'failed':>6}")
    for row in rows:
        print(
            f"{row['system']:16} {row['wheel']:52} {row['absent']:>14} {row['passed']:6}"
            f" {row['skipped']:7} {row['failed']:6}"
        )
    bad = [
        row
        for row in rows
        if row["failed"] or not row["passed"] or row["absent"] != "0 Boost, 0 cc"
    ]
    for row in bad:
        print(f"wheels-check: {row['system']}: {summary(row)}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
