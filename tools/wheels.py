"""Builds velmora's self-contained wheels for every CPython 3.8-3.13 here,
on an old C library, and tests each one from its install.

    python3 tools/wheels.py [--versions 3.9,3.11] [--out DIR]

The extension is compiled in a minimal Debian 11 root (glibc 2.31, gcc 10,
the rest of Boost's headers from its libboost-dev;
tools/debian_root.sh makes it) from an sdist, which carries Boost.Python's
source: Boost.Python is compiled into the extension and the C++ runtime and
libgcc are linked in statically, so that the wheel needs nothing at run time
but the interpreter and the C library. Each pyenv interpreter drives its own
build here; only the compiler and the linker run in the root, which holds a
copy of the interpreter's headers at their path here and reaches the build
folders through a link to itself at its own path here. Each wheel is
stripped, tagged manylinux_2_X where 2.X is the highest glibc symbol version
it needs (2.17 at least, the oldest floor installers still name), refused if
it needs a symbol of the C++ runtime, and installed into a fresh virtual
environment of its interpreter, where the whole suite runs. Prints one table
and fails if any wheel fails to build, to check or to pass the suite.
"""

import argparse
import concurrent.futures
import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from matrix import (  # noqa: E402
    BOOST_SOURCE,
    PROJECT,
    SOURCE_VARIABLE,
    VENDOR,
    copy_project,
    interpreters,
    require_boost_source,
    run,
    run_suite,
    test_path,
)

WHEEL_TOOL = os.path.join(VENDOR, "wheel-0.43.0-py3-none-any.whl")
CACHE = os.path.join(PROJECT, ".wheels")
ROOTS = os.environ.get("VELMORA_ROOTS") or os.path.join(PROJECT, ".roots")
BUILD_ROOT = os.path.join(ROOTS, "bullseye-build")
# The oldest glibc floor of a manylinux tag that installers still name.
FLOOR = (2, 17)
# A compiler of the root, run on the paths and in the folder given here.
COMPILER = """#!/bin/sh
exec chroot {root} /bin/sh -c 'cd "$0" && exec {program} "$@"' "$PWD" "$@"
"""


def output_of(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def make_build_root():
    """The Debian 11 root with its compiler, and this machine's paths of it
    leading back to it. Returns the folder of the compiler wrappers."""
    subprocess.run(
        [
            os.path.join(PROJECT, "tools", "debian_root.sh"),
            "bullseye",
            BUILD_ROOT,
            "g++",
            "libboost-dev",
        ],
        check=True,
    )
    itself = BUILD_ROOT + os.path.abspath(BUILD_ROOT)
    if not os.path.islink(itself):
        os.makedirs(os.path.dirname(itself), exist_ok=True)
        os.symlink("/", itself)
    wrappers = os.path.join(BUILD_ROOT, "build", "bin")
    os.makedirs(wrappers, exist_ok=True)
    for program in ("gcc", "g++"):
        path = os.path.join(wrappers, program)
        with open(path, "w") as script:
            script.write(COMPILER.format(root=BUILD_ROOT, program=program))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return wrappers


def make_sdist(folder):
    """An sdist of the project, with Boost.Python's source in it."""
    copy = copy_project(folder)
    subprocess.run(
        [sys.executable, "setup.py", "-q", "sdist", "-d", folder],
        cwd=copy,
        env={**os.environ, SOURCE_VARIABLE: os.path.abspath(BOOST_SOURCE)},
        check=True,
        capture_output=True,
    )
    shutil.rmtree(copy)
    return glob.glob(os.path.join(folder, "velmora-*.tar.gz"))[0]


def extension_symbols(wheel, folder):
    """objdump -T and -p of the extension inside wheel, and its size."""
    with zipfile.ZipFile(wheel) as archive:
        name = [name for name in archive.namelist() if name.endswith(".so")][0]
        extension = archive.extract(name, folder)
    headers = output_of("objdump", "-p", extension)
    return output_of("objdump", "-T", extension), headers, output_of("readelf", "-S", extension)


def needed_glibc(dynamic_symbols):
    versions = [(int(a), int(b)) for a, b in re.findall(r"GLIBC_(\d+)\.(\d+)", dynamic_symbols)]
    return max(versions, default=FLOOR)


def check_extension(wheel, folder):
    """Fails unless the extension needs only the C library and no C++
    runtime symbol, exports only its entry and is stripped. Returns the
    highest glibc symbol version it needs."""
    dynamic, headers, sections = extension_symbols(wheel, folder)
    needed = re.findall(r"NEEDED\s+(\S+)", headers)
    exported = sorted(
        line.split()[-1]
        for line in dynamic.splitlines()
        if re.match(r"[0-9a-f]+ g ", line) and "*UND*" not in line
    )
    runtime = sorted(set(re.findall(r"\b(GLIBCXX_[\d.]+|CXXABI_[\d.]+)", dynamic)))
    others = [name for name in needed if not name.startswith(("libc.so", "libm.so", "ld-linux"))]
    faults = []
    if others:
        faults.append(f"needs {' '.join(others)}")
    if runtime:
        faults.append(f"needs C++ runtime symbols {' '.join(runtime)}")
    if exported != ["PyInit_velmora"]:
        faults.append(f"exports {' '.join(exported)}")
    if re.search(r"\.symtab|\.debug_", sections):
        faults.append("is not stripped")
    if faults:
        raise RuntimeError(f"{os.path.basename(wheel)}: the extension " + "; ".join(faults))
    return needed_glibc(dynamic)


def retag(wheel, glibc):
    major, minor = max(glibc, FLOOR)
    machine = re.search(r"linux_(\w+)\.whl$", wheel)[1]
    retagged = subprocess.run(
        [
            sys.executable,
            "-m",
            "wheel",
            "tags",
            "--remove",
            "--platform-tag",
            f"manylinux_{major}_{minor}_{machine}",
            wheel,
        ],
        env={**os.environ, "PYTHONPATH": WHEEL_TOOL},
        check=True,
        capture_output=True,
        text=True,
    )
    return os.path.join(os.path.dirname(wheel), retagged.stdout.strip().splitlines()[-1])


def build(version, python, sdist, wrappers, out):
    folder = os.path.join(CACHE, version)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    log = os.path.join(folder, "log.txt")
    row = {"version": version, "wheel": "-", "size": 0, "glibc": "-", "log": log}
    row.update(passed=0, skipped=0, failed=0)
    include = output_of(python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])")
    include = include.strip()
    shutil.rmtree(BUILD_ROOT + include, ignore_errors=True)
    shutil.copytree(include, BUILD_ROOT + include)
    # The build folder is in the root, which the compilers reach by this
    # machine's path of it.
    built = os.path.join(BUILD_ROOT, "build", version)
    shutil.rmtree(built, ignore_errors=True)
    with tarfile.open(sdist) as archive:
        archive.extractall(built)
    source = glob.glob(os.path.join(built, "velmora-*"))[0]
    environment = {
        **os.environ,
        "CC": os.path.join(wrappers, "gcc"),
        "CXX": os.path.join(wrappers, "g++"),
        "LDSHARED": os.path.join(wrappers, "g++") + " -shared",
        "LDFLAGS": "-static-libstdc++ -static-libgcc -s",
        "VELMORA_BOOST_PYTHON": "bundled",
        "PIP_NO_INPUT": "1",
    }
    wheels = os.path.join(built, "wheels")
    if not run(
        [
            python,
            "-m",
            "pip",
            "wheel",
            "--no-index",
            "--find-links",
            VENDOR,
            "--no-deps",
            "--wheel-dir",
            wheels,
            source,
        ],
        log,
        env=environment,
    ):
        return row
    try:
        glibc = check_extension(glob.glob(os.path.join(wheels, "*.whl"))[0], folder)
    except RuntimeError as fault:
        with open(log, "a") as output:
            output.write(f"{fault}\n")
        return row
    tagged = retag(glob.glob(os.path.join(wheels, "*.whl"))[0], glibc)
    target = os.path.join(out, os.path.basename(tagged))
    shutil.move(tagged, target)
    row.update(wheel=os.path.basename(target), size=os.path.getsize(target))
    row["glibc"] = "%d.%d" % glibc
    venv = os.path.join(folder, "venv")
    venv_python = os.path.join(venv, "bin", "python")
    if run([python, "-m", "venv", venv], log) and run(
        [venv_python, "-m", "pip", "install", "--no-index", "--no-deps", target], log
    ):
        row.update(run_suite([venv_python], log, test_path(folder)))
    else:
        row["failed"] = 1
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--versions", help="comma-separated, such as 3.9,3.11 (default: all)")
    parser.add_argument("--out", default=os.path.join(PROJECT, "dist"))
    options = parser.parse_args()
    require_boost_source("wheels")
    found = interpreters()
    if options.versions:
        wanted = options.versions.split(",")
        found = [item for item in found if item[0].rsplit(".", 1)[0] in wanted]
        if len(found) != len(wanted):
            sys.exit(f"wheels: not every one of {options.versions} is among the pyenv interpreters")
    os.makedirs(options.out, exist_ok=True)
    os.makedirs(CACHE, exist_ok=True)
    wrappers = make_build_root()
    sdist = make_sdist(os.path.join(CACHE, "sdist"))
    with concurrent.futures.ThreadPoolExecutor(len(found)) as pool:
        rows = list(pool.map(lambda item: build(*item, sdist, wrappers, options.out), found))
    print(f"{'wheel':52} {'size':>8} {'glibc':>5} {'passed':>6} {'skipped':>7} {'failed':>6}")
    for row in rows:
        print(
            f"{row['wheel']:52} {row['size']:8} {row['glibc']:>5} {row['passed']:6}"
            f" {row['skipped']:7} {row['failed']:6}"
        )
    bad = [row for row in rows if row["wheel"] == "-" or row["failed"] or not row["passed"]]
    for row in bad:
        print(f"{row['version']}: see {row['log']}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
