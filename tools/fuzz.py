"""Runs the property-based tests with a large budget, in parallel processes.

    python tools/fuzz.py [--processes N] [--memory MB] [--long-runs N] [--seeds N]

Two kinds of run, each in a process of its own: long runs of the
differential, the hostile-program and the buffer layout tests and the fault
test of velmora-png under the "fuzz" profile, and many runs of the
hostile-program tests at the suite's own budget, each from a random seed of
its own. Hypothesis slows down as one run's examples pile up, so many runs
of a fixed size go further than one long run; and a crash that only some
seeds reach is found by trying many seeds, not by chance in an ordinary run
of the suite.

The machine may be small and shared with other work: each run, with every
process it starts, has a budget of memory (a long run more than a seeded
one), its use measured as it runs, and is stopped and reported if it goes
beyond; as many run at a time as the cores (--processes) and the memory
available at the start (--memory) hold their budgets. A run killed from
outside (SIGKILL, as the kernel's out-of-memory killer sends) is reported as
such, not blamed on the case it was trying, and run once more, alone.

Prints the cases tried, the faults and outcomes of the fault test's runs,
and the memory the runs used; fails if any run finds a failing case; for
every failing run it prints the seed and the command that repeats it. A
process that crashes cannot report its case itself, so the case it was
trying last is printed for it.
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
from typing import NamedTuple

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


# What a run may use, with every process it starts: a long run's Hypothesis
# keeps more of its examples as they pile up (about 2 GB by its end has been
# seen), and the fault test's commands and their workers come on top; a run
# of the suite's size takes about 100 MB.
LONG_RUN_MB = 4096
SEEDED_RUN_MB = 512
# The share of the memory available at the start that the runs may take
# together: the machine's other work goes on, and it may grow.
MEMORY_SHARE = 0.75
# How often the runs' memory is measured, in seconds.
MEASURE_INTERVAL = 1.0


def available_mb():
    """The memory the machine can give without swapping, from /proc/meminfo."""
    with open("/proc/meminfo") as listed:
        for line in listed:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_AVPHYS_PAGES") / 2**20


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def processes_now():
    """Each live process's parent, from /proc."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as status:
                fields = status.read().rsplit(")", 1)[1].split()
        except OSError:  # gone meanwhile
            continue
        # proc(5): the parent is field 4, counted from 1.
        found[int(entry)] = int(fields[1])
    return found


def memory_mb(pid):
    """The process's share of the memory it uses (its proportional set size,
    which counts a page shared by forked workers once among them, as
    resident sizes do not), or 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def tree(root, processes):
    """The root's live processes, itself and every descendant, parents first."""
    children = {}
    for pid, parent in processes.items():
        children.setdefault(parent, []).append(pid)
    found, waiting = [], [root]
    while waiting:
        pid = waiting.pop(0)
        if pid in processes:
            found.append(pid)
        waiting.extend(children.get(pid, ()))
    return found


def shield_the_driver():
    """Makes this process the out-of-memory killer's last choice, where it
    may (as root): it holds the outcomes of every run, and is small beside
    them. Its runs are given back the ordinary score."""
    try:
        with open("/proc/self/oom_score_adj", "w") as score:
            score.write("-900")
    except OSError:
        pass


def unshield(pid):
    try:
        with open(f"/proc/{pid}/oom_score_adj", "w") as score:
            score.write("0")
    except OSError:  # gone already, or no such file
        pass


class Run:
    """One run's process, its log, its budget and the most memory it used at
    once, with the processes it started."""

    def __init__(self, command, budget_mb, log):
        self.log = log
        self.budget_mb = budget_mb
        self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
        unshield(self.process.pid)
        self.peak_mb = 0.0
        self.over_budget = False

    def measure(self, processes):
        """Notes the memory the run uses now and stops it beyond its budget;
        the memory."""
        pids = tree(self.process.pid, processes)
        used = sum(memory_mb(pid) for pid in pids)
        self.peak_mb = max(self.peak_mb, used)
        if used > self.budget_mb and not self.over_budget:
            self.over_budget = True
            for pid in reversed(pids):  # the deepest first
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        return used

    def outcome(self):
        self.log.seek(0)
        output = self.log.read()
        self.log.close()
        return Outcome(self.process.returncode, output, self.peak_mb, self.over_budget)


class Outcome(NamedTuple):
    status: int
    output: str
    peak_mb: float
    over_budget: bool

    @property
    def killed_from_outside(self):
        return self.status == -signal.SIGKILL and not self.over_budget


def run_all(commands, processes, memory_mb, folder):
    """Runs the (command, budget) pairs, as many at a time as processes and
    memory_mb (the budgets of those running added up) allow, one at least;
    their Outcomes in order, and the most memory they used at once."""
    # Each run writes to a file of its own: verbose output would fill a pipe
    # and stop a run until its turn to be read came.
    waiting = list(enumerate(commands))
    running = {}
    finished = [None] * len(commands)
    together = measured = 0.0
    while waiting or running:
        while waiting and len(running) < processes:
            index, (command, budget) = waiting[0]
            if running and sum(r.budget_mb for r in running.values()) + budget > memory_mb:
                break
            waiting.pop(0)
            log = open(os.path.join(folder, f"run-{index}-{time.monotonic_ns()}.log"), "w+")
            running[index] = Run(command, budget, log)
        if time.monotonic() - measured >= MEASURE_INTERVAL:
            now = processes_now()
            together = max(together, sum(run.measure(now) for run in running.values()))
            measured = time.monotonic()
        for index, run in list(running.items()):
            if run.process.poll() is not None:
                finished[index] = run.outcome()
                del running[index]
        time.sleep(0.2)
    return finished, together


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


def report(runs, outcomes):
    """Prints the fault test's events and each failing run; how many cases
    passed and how many runs failed."""
    tried = failed = 0
    faults = {}
    for outcome in outcomes:
        for label, count in fault_events(outcome.output).items():
            faults[label] = faults.get(label, 0) + count
    for label, count in sorted(faults.items()):
        print(f"fault test: {count:6} runs: {label}")
    for (tests, seed, profile, budget), outcome in zip(runs, outcomes):
        output = outcome.output
        tried += sum(int(count) for count in re.findall(r"(\d+) passing examples", output))
        if outcome.status == 0:
            continue
        failed += 1
        names = " ".join(os.path.relpath(test) for test in tests)
        again = f"python -m pytest {names} --hypothesis-profile={profile} --hypothesis-seed={seed}"
        if outcome.over_budget:
            print(
                f"seed {seed} went beyond its {budget} MB ({outcome.peak_mb:.0f} MB) and was "
                f"stopped while trying:\n{last_case(output)}"
            )
        elif outcome.killed_from_outside:
            print(
                f"seed {seed} was killed by SIGKILL from outside the run, twice (the kernel's "
                f"out-of-memory killer, or another process), at {outcome.peak_mb:.0f} MB; no "
                "case of it failed"
            )
        elif outcome.status < 0:
            print(f"seed {seed} crashed (signal {-outcome.status}) while trying:")
            print(last_case(output))
        else:
            summary = (
                output[output.find("= FAILURES =") :]
                if "= FAILURES =" in output
                else output[-5000:]
            )
            print(f"seed {seed} failed:\n{summary}")
        print(f"repeat it with: {again}\n")
    return tried, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=cores(), help="the most runs at a time")
    parser.add_argument(
        "--memory",
        type=int,
        metavar="MB",
        help=f"what the runs may use together ({MEMORY_SHARE * 100:.0f}%% of what is available)",
    )
    parser.add_argument("--long-runs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--seeds", type=int, default=120, help="seeded runs of the suite's size")
    options = parser.parse_args()
    shield_the_driver()
    memory = options.memory or int(available_mb() * MEMORY_SHARE)
    print(
        f"fuzz: at most {options.processes} runs at a time, within {memory} MB together "
        f"({LONG_RUN_MB} MB a long run, {SEEDED_RUN_MB} MB a seeded one), "
        f"{available_mb() / 1024:.1f} GB available",
        flush=True,
    )

    seeds = random.SystemRandom().sample(range(2**32), options.seeds)
    runs = [(LONG_TESTS, seed, "fuzz", LONG_RUN_MB) for seed in range(options.long_runs)]
    runs += [(SEEDED_TESTS, seed, "suite", SEEDED_RUN_MB) for seed in seeds]
    with tempfile.TemporaryDirectory() as folder:
        commands = [
            (pytest_command(tests, seed, profile, os.path.join(folder, f"tmp-{index}")), budget)
            for index, (tests, seed, profile, budget) in enumerate(runs)
        ]
        outcomes, together = run_all(commands, options.processes, memory, folder)
        # Once more, each alone, for the runs killed from outside: the
        # machine may have needed the memory for its other work.
        killed = [index for index, outcome in enumerate(outcomes) if outcome.killed_from_outside]
        rerun, alone = run_all([commands[i] for i in killed], 1, memory, folder)
    for index, outcome in zip(killed, rerun):
        print(
            f"seed {runs[index][1]} was killed by SIGKILL from outside the run at "
            f"{outcomes[index].peak_mb:.0f} MB (the kernel's out-of-memory killer, or another "
            "process), and was run again"
        )
        outcomes[index] = outcome
    tried, failed = report(runs, outcomes)
    most = {
        profile: max((o.peak_mb for r, o in zip(runs, outcomes) if r[2] == profile), default=0)
        for profile in ("fuzz", "suite")
    }
    print(
        f"fuzz: memory: {most['fuzz']:.0f} MB at most a long run, {most['suite']:.0f} MB a "
        f"seeded one, {max(together, alone):.0f} MB at most at once; {len(killed)} runs "
        "killed from outside and run again"
    )
    print(f"fuzz: {tried} cases passed in {len(runs)} runs, {failed} runs failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
