"""Builds and tests velmora on every CPython from 3.8 to 3.15.

    python3 tools/matrix.py [--jobs N]

For each pyenv interpreter of 3.8 to 3.13 here, in parallel and offline:
builds Boost.Python from the vendored source for it (cached in .matrix/,
rebuilt when the source or the flags change), installs velmora into a fresh
virtual environment with pip from the source tree, as a user of that
interpreter would (setuptools and wheel come from the vendored wheels), and
runs the whole test suite with Debian's pytest and hypothesis. Debian's 3.14
and 3.15, which pyenv lacks, build and run in a Debian unstable root
(tools/unstable_root.py; made once from the Debian mirror, which needs
root) as a user of that system would: in a virtual environment that sees
its packages, with its Boost.Python 1.92, NumPy, Pillow and pytest. Prints
one table and fails if any interpreter fails to build or fails a test.
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

import unstable_root

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
VENDOR = os.path.join(os.path.dirname(PROJECT), "shared", "vendor")
# Boost.Python's source: an unpacked copy or the release tarball (the
# Makefile names the copy beside the project unless told otherwise).
SOURCE_VARIABLE = "VELMORA_BOOST_PYTHON_SOURCE"
BOOST_SOURCE = os.environ.get(SOURCE_VARIABLE, "")
CACHE = os.path.join(PROJECT, ".matrix")
# The vendored setuptools and wheel, for building without the package index.
BUILD_TOOLS = ["setuptools-67.6.1-py3-none-any.whl", "wheel-0.43.0-py3-none-any.whl"]
VERSIONS = [(3, minor) for minor in range(8, 14)]
BOOST_FLAGS = [
    "-O2",
    "-fPIC",
    "-std=c++17",
    "-DBOOST_PYTHON_SOURCE",
    "-DBOOST_PYTHON_STATIC_LIB",
    "-fvisibility=hidden",
]
# Debian's pytest and hypothesis are pure Python and run on every one of
# these interpreters; NumPy and Pillow, built for Debian's own, stay out.
TEST_PACKAGES = [
    "_pytest",
    "pytest",
    "py",
    "py.py",
    "pluggy",
    "iniconfig",
    "packaging",
    "attr",
    "attrs",
    "hypothesis",
    "sortedcontainers",
    "exceptiongroup",
    "tomli",
    "pygments",
    "_hypothesis_pytestplugin.py",
    "_hypothesis_ftz_detector.py",
    "_hypothesis_globals.py",
]
DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
RATIO = """
import timeit, velmora
depths = [float(str(1.0)) for _ in range(1_000_000)]  # distinct floats, one level
def best(statement):
    return min(timeit.repeat(statement, globals=globals(), number=1, repeat=7))
print(best("velmora.convert(depths, 1.0, 100.0)") / best("depths * 3"))
"""


def interpreters():
    # CI's shell has not run pyenv's set-up: its usual root serves then.
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    versions = os.path.join(root, "versions")
    for name in sorted(os.listdir(versions)) if os.path.isdir(versions) else []:
        match = re.fullmatch(r"(\d+)\.(\d+)\.\d+", name)
        if match and (int(match[1]), int(match[2])) in VERSIONS:
            found.append((name, os.path.join(versions, name, "bin", "python3")))
    return sorted(found, key=lambda item: [int(part) for part in item[0].split(".")])


def require_boost_source(tool):
    """Stops with one line unless Boost.Python's source is there."""
    if not os.path.exists(BOOST_SOURCE):
        sys.exit(
            f"{tool}: no Boost.Python source at {SOURCE_VARIABLE}={BOOST_SOURCE!r}; set it to"
            " Boost.Python 1.92's unpacked source or release tarball (its include/ and src/"
            " as released in Boost 1.92.0)"
        )


def source_digest():
    """A digest of Boost.Python's source, a tarball or a folder."""
    digest = hashlib.sha256()
    if os.path.isfile(BOOST_SOURCE):
        with open(BOOST_SOURCE, "rb") as source:
            digest.update(source.read())
    for folder, _, names in sorted(os.walk(BOOST_SOURCE)):
        for name in sorted(names):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, BOOST_SOURCE).encode())
            with open(path, "rb") as source:
                digest.update(source.read())
    return digest


def unpack_boost_source(folder, log):
    """Boost.Python's source in folder; returns the path of the copy that
    holds include/ and src/, or None."""
    if os.path.isdir(BOOST_SOURCE):
        copy = os.path.join(folder, "boost-python")
        shutil.copytree(BOOST_SOURCE, copy)
        return copy
    if not run(["tar", "xzf", BOOST_SOURCE, "-C", folder], log):
        return None
    tops = [name for name in os.listdir(folder) if os.path.isdir(os.path.join(folder, name, "src"))]
    return os.path.join(folder, tops[0]) if len(tops) == 1 else None


# For each log, what went wrong in the steps it records, first cause first:
# kept here as well, so that a summary can quote it where the log itself
# could not be written (a full disk loses the very message saying so).
PROBLEMS = {}
# The lines of a step's output that say why it failed, most telling first;
# pip's own lines about its subprocess say only that it failed.
CAUSES = [
    re.compile(r"No space left on device|Disk quota exceeded"),
    re.compile(r"\b(fatal error|error):(?! subprocess-exited-with-error| metadata-generation)"),
    re.compile(r"^\w+(Error|Exception)\b"),
]


def problem(log, text):
    PROBLEMS.setdefault(log, []).append(text)


def failure_line(output):
    """The line of a failed step's output that says why, or its last one."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for cause in CAUSES:
        found = [line for line in lines if cause.search(line)]
        if found:
            return found[-1][:300]
    return lines[-1][:300] if lines else "no output"


def record(log, text):
    """Appends text to log; a log that cannot be written is a problem of its own."""
    try:
        with open(log, "a") as output:
            output.write(text)
    except OSError as fault:
        if not any(line.startswith("cannot write") for line in PROBLEMS.get(log, [])):
            problem(log, f"cannot write {log}: {fault.strerror}")


def run(command, log, **options):
    """Runs command with its output recorded in log; on failure, the line
    that says why becomes the log's problem."""
    completed = subprocess.run(
        command,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        errors="replace",
        **options,
    )
    if completed.returncode != 0:
        # python -m pip: the module is what failed.
        name = command[2] if command[1:2] == ["-m"] else os.path.basename(command[0])
        problem(log, f"{name} exited with {completed.returncode}: {failure_line(completed.stdout)}")
    record(log, "$ " + " ".join(command) + "\n" + completed.stdout)
    return completed.returncode == 0


def summary(row):
    """One line on what went wrong for row, which names its log."""
    said = PROBLEMS.get(row["log"], [])
    if row.get("failed") and not said:
        said = [f"{row['failed']} tests failed"] + row.get("first_failure", [])
    return "; ".join(said[:2] or ["failed"]) + f" (log: {row['log']})"


def build_boost_python(python, folder, log):
    """The static Boost.Python library for one interpreter, built once for
    each source and set of flags. Returns its include and library folders."""
    config = subprocess.run(
        [
            python,
            "-c",
            "import sysconfig, sys; print(sysconfig.get_paths()['include']); "
            "print('%d%d' % sys.version_info[:2])",
        ],
        capture_output=True,
        text=True,
    )
    include, suffix = config.stdout.split()
    digest = source_digest()
    digest.update(" ".join(BOOST_FLAGS + [include]).encode())
    built = os.path.join(folder, "boost-" + digest.hexdigest()[:16])
    library = os.path.join(built, "lib", f"libboost_python{suffix}.a")
    headers = os.path.join(built, "source", "include")
    if os.path.exists(library):
        return headers, os.path.dirname(library)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(built, "obj"))
    os.makedirs(os.path.dirname(library))
    os.makedirs(os.path.join(built, "unpacked"))
    unpacked = unpack_boost_source(os.path.join(built, "unpacked"), log)
    if unpacked is None:
        return None
    os.rename(unpacked, os.path.join(built, "source"))
    sources = []
    for part in ("src", "src/converter", "src/object"):
        directory = os.path.join(built, "source", part)
        sources += [
            os.path.join(directory, name)
            for name in sorted(os.listdir(directory))
            if name.endswith(".cpp")
        ]
    objects = []
    for source in sources:
        target = os.path.join(
            built, "obj", os.path.relpath(source, built).replace(os.sep, "_") + ".o"
        )
        if not run(
            ["g++", *BOOST_FLAGS, "-I", headers, "-I", include, "-c", source, "-o", target], log
        ):
            return None
        objects.append(target)
    if not run(["ar", "rcs", library, *objects], log):
        return None
    return headers, os.path.dirname(library)


def copy_project(folder):
    """A clean copy of the source tree for pip to build in: parallel builds
    then share no build folder, and none reuses objects built with other
    flags."""
    copy = os.path.join(folder, "velmora")
    shutil.copytree(
        PROJECT,
        copy,
        ignore=shutil.ignore_patterns(
            ".git",
            ".venv*",
            ".matrix",
            ".roots",
            ".wheels",
            "build",
            "dist",
            "*.egg-info",
            "__pycache__",
            ".hypothesis",
        ),
    )
    return copy


def test_path(folder, system=""):
    """A folder with only the test runner's packages of Debian's, for
    PYTHONPATH: those of this machine, or of the root system (a folder)
    whose commands are to see them. Only the packages that system has are
    linked: each release of Debian's pytest and hypothesis needs its own few
    of the list (pytest 9 needs pygments and no py package)."""
    path = os.path.join(folder, "test-packages")
    os.makedirs(path, exist_ok=True)
    for name in TEST_PACKAGES:
        link = os.path.join(path, name)
        target = os.path.join(DEBIAN_PACKAGES, name)
        if os.path.lexists(system + target) and not os.path.lexists(link):
            os.symlink(target, link)
    return path


def run_suite(python, log, test_packages=None, where=PROJECT, tests="tests"):
    """Runs the whole suite, tests in where, with python (a command),
    whose environment has velmora installed; Debian's test runner comes from
    the folder test_packages, or from the environment when that is None.
    Returns the counts of passed, skipped and failed tests."""
    environment = dict(os.environ)
    plugins = ["-p", "no:cacheprovider"]
    if test_packages:
        # Found on PYTHONPATH, hypothesis's plugin has no entry point.
        environment["PYTHONPATH"] = test_packages
        plugins += ["-p", "_hypothesis_pytestplugin"]
    tests = subprocess.run(
        [*python, "-m", "pytest", *plugins, "-q", "-rfEs", tests],
        cwd=where,
        capture_output=True,
        text=True,
        env=environment,
    )
    record(log, tests.stdout + tests.stderr)
    counts = {"passed": 0, "skipped": 0, "failed": 0}
    summary = tests.stdout.strip().splitlines()[-1] if tests.stdout.strip() else ""
    for count, outcome in re.findall(r"(\d+) (passed|skipped|failed|errors?)", summary):
        counts["failed" if outcome.startswith("error") else outcome] += int(count)
    if tests.returncode != 0 and counts["failed"] == 0:
        counts["failed"] = 1  # the run broke before its summary
        problem(
            log,
            f"pytest exited with {tests.returncode}: {failure_line(tests.stdout + tests.stderr)}",
        )
    failures = re.findall(r"^(?:FAILED|ERROR) (.+?)(?: - |$)", tests.stdout, re.MULTILINE)
    counts["first_failure"] = [f"first {failures[0]}"] if failures else []
    return counts


def new_row(version, name=None):
    """The row of a version not yet built, and the folder (name, by default
    the version) of its log."""
    folder = os.path.join(CACHE, name or version)
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "log.txt")
    open(log, "w").close()
    row = {
        "version": version,
        "build": "failed",
        "passed": 0,
        "skipped": 0,
        "failed": 0,
        "ratio": None,
        "log": log,
    }
    return folder, row


def measure(row, python, folder):
    """The row's ratio, from python (a command) with velmora installed."""
    ratio = subprocess.run([*python, "-c", RATIO], capture_output=True, text=True, cwd=folder)
    if ratio.returncode == 0:
        row["ratio"] = float(ratio.stdout)


def check(version, python):
    folder, row = new_row(version)
    log = row["log"]
    boost = build_boost_python(python, os.path.join(folder, "boost"), log)
    if boost is None:
        return row
    headers, libraries = boost
    venv = os.path.join(folder, "venv")
    shutil.rmtree(venv, ignore_errors=True)
    venv_python = os.path.join(venv, "bin", "python")
    environment = {
        **os.environ,
        "CPPFLAGS": f"-I{headers}",
        "LDFLAGS": f"-L{libraries}",
        "PIP_NO_INPUT": "1",
    }
    with tempfile.TemporaryDirectory() as source:
        if not (
            run([python, "-m", "venv", venv], log)
            and run(
                [
                    venv_python,
                    "-m",
                    "pip",
                    "install",
                    "--no-index",
                    "--find-links",
                    VENDOR,
                    "--no-deps",
                    copy_project(source),
                ],
                log,
                env=environment,
            )
        ):
            return row
    row["build"] = "ok"
    row.update(run_suite([venv_python], log, test_path(folder)))
    measure(row, [venv_python], folder)
    return row


def install_in_unstable(python, venv, package, log, system_site_packages=True, variables=None):
    """Makes venv, a virtual environment of the unstable root's python (paths
    inside the root), that sees the root's packages unless told not to, and
    installs package into it there, offline, building with the root's
    setuptools and the variables given. The command of its interpreter as
    run from here, or None."""
    seeing = ["--system-site-packages"] if system_site_packages else []
    venv_python = os.path.join(venv, "bin", "python")
    pip = [venv_python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps"]
    made = run(unstable_root.inside([python, "-m", "venv", *seeing, venv]), log)
    if not made or not run(
        unstable_root.inside([*pip, package]),
        log,
        env={**os.environ, "PIP_NO_INPUT": "1", **(variables or {})},
    ):
        return None
    return unstable_root.inside([venv_python])


def check_unstable(version):
    """Builds and tests with the unstable root's python{version}, its
    Boost.Python library and its packages, in a copy of the tree there."""
    python = "python" + version
    folder, row = new_row(f"{unstable_root.version(python)} sid", f"{version}-sid")
    work = os.path.join(unstable_root.ROOT, "matrix", version)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The paths inside the root.
    source = "/" + os.path.relpath(copy_project(work), unstable_root.ROOT)
    venv = os.path.join(os.path.dirname(source), "venv")
    python_inside = install_in_unstable(python, venv, source, row["log"])
    if python_inside is None:
        return row
    row["build"] = "ok"
    row.update(run_suite(python_inside, row["log"], tests=source + "/tests"))
    measure(row, python_inside, folder)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=len(VERSIONS) + len(unstable_root.VERSIONS))
    options = parser.parse_args()
    require_boost_source("matrix")
    found = interpreters()
    missing = sorted(
        set(VERSIONS)
        - {tuple(int(part) for part in version.split(".")[:2]) for version, _ in found}
    )
    try:
        unstable_root.make()
    except subprocess.CalledProcessError:
        sys.exit("matrix: the Debian unstable root could not be made (see above)")
    jobs = [(check, *item) for item in found]
    jobs += [(check_unstable, version) for version in unstable_root.VERSIONS]
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        rows = list(pool.map(lambda job: job[0](*job[1:]), jobs))
    print(
        f"{'interpreter':12} {'build':6} {'passed':>6} {'skipped':>7} {'failed':>6}"
        "  list / depths * 3 (one level)"
    )
    for row in rows:
        ratio = f"{row['ratio']:.2f}" if row["ratio"] is not None else "-"
        print(
            f"{row['version']:12} {row['build']:6} {row['passed']:6} {row['skipped']:7}"
            f" {row['failed']:6}  {ratio}"
        )
    for major, minor in missing:
        print(f"{major}.{minor:<10} not found")
    bad = [row for row in rows if row["build"] != "ok" or row["failed"] or not row["passed"]]
    for row in bad:
        print(f"matrix: {row['version']}: {summary(row)}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
