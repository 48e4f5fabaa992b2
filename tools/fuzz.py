"""Runs the property-based tests with a large budget, in parallel processes.

    python tools/fuzz.py [--processes N]

Each process runs the differential and the hostile-program tests under the
"fuzz" profile with its own seed; hypothesis slows down as one run's
examples pile up, so many runs of a fixed size go further than one long run.
Prints the cases tried and fails if any process finds a failing case; a
process that crashes cannot report its case itself, so the case it was
trying last is printed for it.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

TESTS = [
    os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests", name)
    for name in ("test_differential.py", "test_hostile_fuzz.py")
]


def last_case(output):
    """The last example hypothesis reported trying, in verbose mode."""
    start = output.rfind("Trying example:")
    return output[start:].split("\n\n", 1)[0] if start >= 0 else "(no example reported)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=min(8, os.cpu_count() or 1))
    options = parser.parse_args()

    # Each run writes to a file of its own: verbose output would fill a pipe
    # and stop a run until its turn to be read came.
    with tempfile.TemporaryDirectory() as folder:
        logs = [
            open(os.path.join(folder, f"seed-{seed}.log"), "w+")
            for seed in range(options.processes)
        ]
        runs = [
            subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "pytest",
                    "-q",
                    "-s",
                    "-p",
                    "no:cacheprovider",
                    *TESTS,
                    "--hypothesis-profile=fuzz",
                    "--hypothesis-show-statistics",
                    "--hypothesis-verbosity=verbose",
                    f"--hypothesis-seed={seed}",
                ],
                stdout=log,
                stderr=subprocess.STDOUT,
            )
            for seed, log in enumerate(logs)
        ]
        outputs = []
        for run, log in zip(runs, logs):
            run.wait()
            log.seek(0)
            outputs.append(log.read())
            log.close()
    tried = failed = 0
    for seed, (run, output) in enumerate(zip(runs, outputs)):
        passing = sum(int(count) for count in re.findall(r"(\d+) passing examples", output))
        tried += passing
        if run.returncode < 0:
            failed += 1
            print(
                f"seed {seed} crashed (signal {-run.returncode}) while trying:\n{last_case(output)}"
            )
        elif run.returncode != 0:
            failed += 1
            summary = (
                output[output.find("= FAILURES =") :]
                if "= FAILURES =" in output
                else output[-5000:]
            )
            print(f"seed {seed} failed:\n{summary}")
    print(f"fuzz: {tried} cases passed in {len(runs)} runs, {failed} runs failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
