"""Installs velmora's wheels on the systems their tags admit, as their
users would, and runs the suite there.

    python3 tools/wheels_check.py [--dist DIR]

For each system, a fresh minimal root without Boost or a compiler, with only
its own interpreter and venv (tools/debian_root.sh makes them; needs root
and the Debian mirror): the wheel made for that interpreter by
tools/wheels.py goes into a fresh virtual environment there, and the whole
suite runs against it, with Debian 12's pytest and hypothesis on PYTHONPATH
(pure Python; Debian 11's pytest is older than the suite's floor). Prints
one table and fails if a wheel is missing, fails to install or fails a test.
"""

import argparse
import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from matrix import PROJECT, run, run_suite, test_path  # noqa: E402
from wheels import CACHE, ROOTS  # noqa: E402

# Each system and its interpreter.
SYSTEMS = [("bullseye", "Debian 11", "39"), ("bookworm", "Debian 12", "311")]
# What the root must lack: the wheel brings all of it.
ABSENT = 'find / -xdev -name "libboost*" | wc -l; command -v cc c++ gcc g++ | wc -l'


def check(suite, name, version, dist):
    folder = os.path.join(CACHE, "check-" + suite)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log = os.path.join(folder, "log.txt")
    row = {"system": name, "wheel": "-", "absent": "-", "passed": 0, "skipped": 0, "failed": 0}
    row["log"] = log
    wheels = sorted(glob.glob(os.path.join(dist, f"velmora-*-cp{version}-*x86_64.whl")))
    if not wheels:
        row["failed"] = 1
        return row
    row["wheel"] = os.path.basename(wheels[-1])
    root = os.path.join(ROOTS, suite + "-check")
    tools = os.path.join(PROJECT, "tools")
    if not run(
        [os.path.join(tools, "debian_root.sh"), suite, root, "python3", "python3-venv"], log
    ):
        row["failed"] = 1
        return row
    work = os.path.join(root, "check")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copytree(os.path.join(PROJECT, "tests"), os.path.join(work, "tests"))
    shutil.copy(os.path.join(PROJECT, "pyproject.toml"), work)
    shutil.copytree(test_path(folder), os.path.join(work, "test-packages"))
    shutil.copy(wheels[-1], work)
    inside = ["chroot", root, "/bin/sh", "-ec"]
    absent = subprocess.run([*inside, ABSENT], capture_output=True, text=True, check=True)
    boost, compilers = absent.stdout.split()
    row["absent"] = f"{boost} Boost, {compilers} cc"
    if not run(
        [
            *inside,
            "cd /check && python3 -m venv venv"
            " && venv/bin/python -m pip install -q --no-index --no-deps ./velmora-*.whl",
        ],
        log,
    ):
        row["failed"] = 1
        return row
    row.update(
        run_suite(
            [*inside, 'cd /check && exec venv/bin/python "$@"', "python"],
            log,
            "/check/test-packages",
        )
    )
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dist", default=os.path.join(PROJECT, "dist"))
    options = parser.parse_args()
    with concurrent.futures.ThreadPoolExecutor(len(SYSTEMS)) as pool:
        rows = list(pool.map(lambda system: check(*system, options.dist), SYSTEMS))
    print(f"{'system':10} {'wheel':52} {'lacking':>14} {'passed':>6} {'skipped':>7} {'failed':>6}")
    for row in rows:
        print(
            f"{row['system']:10} {row['wheel']:52} {row['absent']:>14} {row['passed']:6}"
            f" {row['skipped']:7} {row['failed']:6}"
        )
    bad = [
        row
        for row in rows
        if row["failed"] or not row["passed"] or row["absent"] != "0 Boost, 0 cc"
    ]
    for row in bad:
        print(f"{row['system']}: see {row['log']}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
