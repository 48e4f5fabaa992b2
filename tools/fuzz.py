"""Runs the property-based tests with a large budget, in parallel processes.

    python tools/fuzz.py [--processes N] [--long-runs N] [--seeds N]

Two kinds of run, each in a process of its own, at most --processes at a
time: long runs of the differential, the hostile-program and the buffer
layout tests and the fault test of velmora-png under the "fuzz" profile,
and many runs of the hostile-program tests at the suite's own budget, each
from a random seed of its own. Hypothesis slows down as one
run's examples pile up, so many runs of a fixed size go further than one long
run; and a crash that only some seeds reach is found by trying many seeds,
not by chance in an ordinary run of the suite.

Prints the cases tried, and the faults and outcomes of the fault test's
runs, and fails if any run finds a failing case; for every
failing run it prints the seed and the command that repeats it. A process
that crashes cannot report its case itself, so the case it was trying last is
printed for it.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests")
LONG_TESTS = [
    os.path.join(TESTS, name)
    for name in (
        "test_differential.py",
        "test_hostile_fuzz.py",
        "test_layouts.py",
        "test_png_faults.py",
    )
]
SEEDED_TESTS = [os.path.join(TESTS, "test_hostile_fuzz.py")]


def last_case(output):
    """The last example hypothesis reported trying, in verbose mode."""
    start = output.rfind("Trying example:")
    return output[start:].split("\n\n", 1)[0] if start >= 0 else "(no example reported)"


def pytest_command(tests, seed, profile, basetemp):
    # A temporary folder of its own: runs at once would remove each other's.
    return [
        sys.executable,
        "-m",
        "pytest",
        "-q",
        "-s",
        "-p",
        "no:cacheprovider",
        *tests,
        f"--hypothesis-profile={profile}",
        "--hypothesis-show-statistics",
        "--hypothesis-verbosity=verbose",
        f"--hypothesis-seed={seed}",
        f"--basetemp={basetemp}",
    ]


def run_all(commands, processes, folder):
    """Runs the commands, at most processes at a time, and returns their exit
    statuses and outputs in order."""
    # Each run writes to a file of its own: verbose output would fill a pipe
    # and stop a run until its turn to be read came.
    waiting = list(enumerate(commands))
    running = {}
    finished = [None] * len(commands)
    while waiting or running:
        while waiting and len(running) < processes:
            index, command = waiting.pop(0)
            log = open(os.path.join(folder, f"run-{index}.log"), "w+")
            running[index] = (subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT), log)
        for index, (run, log) in list(running.items()):
            if run.poll() is None:
                continue
            log.seek(0)
            finished[index] = (run.returncode, log.read())
            log.close()
            del running[index]
        time.sleep(0.2)
    return finished


def fault_events(output):
    """The fault test's events (faults delivered, outcomes) and how many of
    its runs had each, from hypothesis's statistics."""
    start = output.find("test_png_faults.py::")
    if start < 0:
        return {}
    end = output.find("\ntests/", start)
    block = output[start : end if end >= 0 else len(output)]
    counts = {}
    for phase in block.split("  - during ")[1:]:
        examples = sum(
            int(n) for n in re.findall(r"(\d+) (?:passing|failing|invalid) examples", phase)
        )
        for share, label in re.findall(r"\* ([\d.]+)%, (.+)", phase):
            counts[label] = counts.get(label, 0) + round(float(share) * examples / 100)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--long-runs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--seeds", type=int, default=120, help="seeded runs of the suite's size")
    options = parser.parse_args()

    seeds = random.SystemRandom().sample(range(2**32), options.seeds)
    runs = [(LONG_TESTS, seed, "fuzz") for seed in range(options.long_runs)]
    runs += [(SEEDED_TESTS, seed, "suite") for seed in seeds]
    with tempfile.TemporaryDirectory() as folder:
        commands = [
            pytest_command(*run, os.path.join(folder, f"tmp-{index}"))
            for index, run in enumerate(runs)
        ]
        outcomes = run_all(commands, options.processes, folder)
    tried = failed = 0
    faults = {}
    for _, output in outcomes:
        for label, count in fault_events(output).items():
            faults[label] = faults.get(label, 0) + count
    for label, count in sorted(faults.items()):
        print(f"fault test: {count:6} runs: {label}")
    for (tests, seed, profile), (status, output) in zip(runs, outcomes):
        tried += sum(int(count) for count in re.findall(r"(\d+) passing examples", output))
        if status == 0:
            continue
        failed += 1
        names = " ".join(os.path.relpath(test) for test in tests)
        again = f"python -m pytest {names} --hypothesis-profile={profile} --hypothesis-seed={seed}"
        if status < 0:
            print(f"seed {seed} crashed (signal {-status}) while trying:\n{last_case(output)}")
        else:
            summary = (
                output[output.find("= FAILURES =") :]
                if "= FAILURES =" in output
                else output[-5000:]
            )
            print(f"seed {seed} failed:\n{summary}")
        print(f"repeat it with: {again}\n")
    print(f"fuzz: {tried} cases passed in {len(runs)} runs, {failed} runs failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
