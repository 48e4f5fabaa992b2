"""Builds velmora's self-contained wheels for every CPython 3.8-3.15, on an
old C library, and tests each one from its install.

    python3 tools/wheels.py [--versions 3.9,3.11] [--out DIR]

The extension is compiled in a minimal Debian 11 root (glibc 2.31, gcc 10,
the rest of Boost's headers from its libboost-dev; tools/debian_root.sh
makes it) from an sdist, which carries Boost.Python's
source: Boost.Python is compiled into the extension and the C++ runtime and
libgcc are linked in statically, so that the wheel needs nothing at run time
but the interpreter and the C library. Each pyenv interpreter (3.8 to 3.13)
drives its own build here; only the compiler and the linker run in the
root, which holds a copy of the interpreter's headers at their path here and
reaches the build folders through a link to itself at its own path here.
Debian's 3.14 and 3.15, which pyenv lacks, drive theirs with Debian's
setuptools in the Debian unstable root (tools/unstable_root.py), which sees
the build root at its path here; their headers come from unstable's
libpython3.X-dev packages, downloaded once into .wheels/debs/ and unpacked
into the build root. Each wheel is stripped, tagged manylinux_2_X where 2.X
is the highest glibc symbol version it needs (2.17 at least, the oldest
floor installers still name), refused if it needs a symbol of the C++
runtime, and installed into a fresh virtual environment of its interpreter
(for 3.14 and 3.15 one without the unstable root's packages, in that root),
where the whole suite runs. The root's cross compiler also builds an
aarch64 wheel for the root's own arm64 python3.9 (tools/wheels_check.py
tries it under qemu-user). Prints one table and fails if any wheel fails to
build, to check or to pass the suite.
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
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unstable_root  # noqa: E402
from matrix import (  # noqa: E402
    BOOST_SOURCE,
    BUILD_TOOLS,
    PROJECT,
    SOURCE_VARIABLE,
    VENDOR,
    copy_project,
    failure_line,
    install_in_unstable,
    interpreters,
    problem,
    record,
    require_boost_source,
    run,
    run_suite,
    summary,
    test_path,
)

WHEEL_TOOL = os.path.join(VENDOR, BUILD_TOOLS[1])
CACHE = os.path.join(PROJECT, ".wheels")
ROOTS = unstable_root.ROOTS
BUILD_ROOT = os.path.join(ROOTS, "bullseye-build")
# Unstable's interpreter headers, as downloaded.
DEBS = os.path.join(CACHE, "debs")
# What a build from scratch writes: the build root with its compilers (1.6
# GB), the unstable root with its packages and the suites' temporary files
# (2.6 GB), then the nine builds and their test environments (0.3 GB).
ROOT_SPACE = 1.8e9
UNSTABLE_SPACE = 2.8e9
BUILDS_SPACE = 0.5e9
# The oldest glibc floor of a manylinux tag that installers still name.
FLOOR = (2, 17)
BUILD_PACKAGES = ["g++", "libboost-dev", "g++-aarch64-linux-gnu", "libpython3.9-dev:arm64"]
# The aarch64 wheel is built for the root's own arm64 python3.9, whose
# headers and build settings it has.
CROSS_PYTHON = "3.9"
CROSS_SETTINGS = "_sysconfigdata__aarch64-linux-gnu"
# Inside the root: the arm64 interpreter's headers, and the rest of Boost's
# headers without the host's C library headers beside them.
CROSS_INCLUDE = "/build/aarch64-include"
CROSS_HEADERS = {
    "boost": "/usr/include/boost",
    "python3.9": "/usr/include/python3.9",
    "aarch64-linux-gnu": "/usr/include/aarch64-linux-gnu",
}
# A compiler of the root, run on the paths and in the folder given here.
COMPILER = """#!/bin/sh
exec chroot {root} /bin/sh -c 'cd "$0" && exec {program} "$@"' "$PWD" "$@"
"""


def output_of(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def make_build_root():
    """The Debian 11 root with its compilers, and this machine's paths of it
    leading back to it. Returns the folder of the compiler wrappers."""
    subprocess.run(
        [os.path.join(PROJECT, "tools", "debian_root.sh"), "bullseye", BUILD_ROOT, *BUILD_PACKAGES],
        check=True,
    )
    itself = BUILD_ROOT + os.path.abspath(BUILD_ROOT)
    if not os.path.islink(itself):
        os.makedirs(os.path.dirname(itself), exist_ok=True)
        os.symlink("/", itself)
    wrappers = os.path.join(BUILD_ROOT, "build", "bin")
    os.makedirs(wrappers, exist_ok=True)
    for program in ("gcc", "g++", "aarch64-linux-gnu-gcc", "aarch64-linux-gnu-g++"):
        path = os.path.join(wrappers, program)
        with open(path, "w") as script:
            script.write(COMPILER.format(root=BUILD_ROOT, program=program))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    headers = BUILD_ROOT + CROSS_INCLUDE
    os.makedirs(headers, exist_ok=True)
    for name, target in CROSS_HEADERS.items():
        if not os.path.islink(os.path.join(headers, name)):
            os.symlink(target, os.path.join(headers, name))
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
        text=True,
    )
    shutil.rmtree(copy)
    return glob.glob(os.path.join(folder, "velmora-*.tar.gz"))[0]


# Each extension of a wheel, by the start of its name there, and the one
# symbol it exports: velmora itself and velmora-png's native module.
EXTENSIONS = {"velmora.": "PyInit_velmora", "velmora_png/_levels.": "PyInit__levels"}


def extension_symbols(extension):
    """objdump -T and -p of an extension, and its sections."""
    headers = output_of("objdump", "-p", extension)
    return output_of("objdump", "-T", extension), headers, output_of("readelf", "-S", extension)


def needed_glibc(dynamic_symbols):
    versions = [(int(a), int(b)) for a, b in re.findall(r"GLIBC_(\d+)\.(\d+)", dynamic_symbols)]
    return max(versions, default=FLOOR)


def extension_faults(extension, entry):
    """What is wrong with an extension, unless it needs only the C library
    and no C++ runtime symbol, exports only its entry and is stripped; and
    the highest glibc symbol version it needs."""
    dynamic, headers, sections = extension_symbols(extension)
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
    if exported != [entry]:
        faults.append(f"exports {' '.join(exported)}")
    if re.search(r"\.symtab|\.debug_", sections):
        faults.append("is not stripped")
    return faults, needed_glibc(dynamic)


def check_extension(wheel, folder):
    """Fails unless the wheel holds each of EXTENSIONS, and nothing is
    wrong with any (extension_faults). Returns the highest glibc symbol
    version they need."""
    with zipfile.ZipFile(wheel) as archive:
        names = [name for name in archive.namelist() if name.endswith(".so")]
        found = {start: [name for name in names if name.startswith(start)] for start in EXTENSIONS}
        extensions = {
            start: archive.extract(found[start][0], folder) for start in found if found[start]
        }
    faults = [f"has no {start}*.so" for start in EXTENSIONS if start not in extensions]
    glibc = FLOOR
    for start, extension in extensions.items():
        faulty, needed = extension_faults(extension, EXTENSIONS[start])
        faults += [f"{os.path.basename(extension)} {fault}" for fault in faulty]
        glibc = max(glibc, needed)
    if faults:
        raise RuntimeError(f"{os.path.basename(wheel)}: " + "; ".join(faults))
    return glibc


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


def compile_wheel(python, sdist, built, environment, log, isolated=True):
    """Builds the sdist unpacked in built with the pip of python (a
    command). Returns the path of the wheel or None."""
    shutil.rmtree(built, ignore_errors=True)
    with tarfile.open(sdist) as archive:
        archive.extractall(built)
    source = glob.glob(os.path.join(built, "velmora-*"))[0]
    wheels = os.path.join(built, "wheels")
    isolation = ["--find-links", VENDOR] if isolated else ["--no-build-isolation"]
    environment = {
        **os.environ,
        **environment,
        "LDFLAGS": "-static-libstdc++ -static-libgcc -s",
        "VELMORA_BOOST_PYTHON": "bundled",
        "PIP_NO_INPUT": "1",
    }
    command = [*python, "-m", "pip", "wheel", "--no-index", "--no-deps", *isolation]
    if not run([*command, "--wheel-dir", wheels, source], log, env=environment):
        return None
    return glob.glob(os.path.join(wheels, "*.whl"))[0]


def finish(wheel, folder, out, row):
    """Checks and tags the wheel into out and fills in row; returns the
    wheel's path there or None."""
    try:
        glibc = check_extension(wheel, folder)
    except RuntimeError as fault:
        record(row["log"], f"{fault}\n")
        problem(row["log"], str(fault))
        return None
    tagged = retag(wheel, glibc)
    target = os.path.join(out, os.path.basename(tagged))
    shutil.move(tagged, target)
    row.update(wheel=os.path.basename(target), size=os.path.getsize(target))
    row["glibc"] = "%d.%d" % glibc
    return target


def blank_row(version, machine):
    log = os.path.join(CACHE, f"{version}-{machine}", "log.txt")
    row = {"version": version, "machine": machine, "wheel": "-", "size": 0, "glibc": "-"}
    row.update(log=log, passed=0, skipped=0, failed=0, tested="here")
    return row


def new_row(version, machine):
    row = blank_row(version, machine)
    folder = os.path.dirname(row["log"])
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder, row


def build(version, python, sdist, wrappers, out):
    folder, row = new_row(version, "x86_64")
    include = output_of(python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])")
    include = include.strip()
    shutil.rmtree(BUILD_ROOT + include, ignore_errors=True)
    shutil.copytree(include, BUILD_ROOT + include)
    # The build folder is in the root, which the compilers reach by this
    # machine's path of it.
    wheel = compile_wheel(
        [python],
        sdist,
        os.path.join(BUILD_ROOT, "build", version),
        compilers(wrappers),
        row["log"],
    )
    target = wheel and finish(wheel, folder, out, row)
    if not target:
        return row
    venv = os.path.join(folder, "venv")
    venv_python = os.path.join(venv, "bin", "python")
    if run([python, "-m", "venv", venv], row["log"]) and run(
        [venv_python, "-m", "pip", "install", "--no-index", "--no-deps", target], row["log"]
    ):
        row.update(run_suite([venv_python], row["log"], test_path(folder)))
    else:
        row["failed"] = 1
    return row


def compilers(wrappers):
    """The variables that make setuptools compile and link in the build root."""
    return {
        "CC": os.path.join(wrappers, "gcc"),
        "CXX": os.path.join(wrappers, "g++"),
        "LDSHARED": os.path.join(wrappers, "g++") + " -shared",
    }


def unstable_headers(version, log):
    """Unpacks unstable's headers of python{version} into the build root,
    from its libpython{version}-dev package (python{version}-dev holds only
    python{version}-config), downloaded once for each of its versions."""
    package = f"libpython{version}-dev"
    os.makedirs(DEBS, exist_ok=True)
    uris = subprocess.run(
        unstable_root.inside(["apt-get", "download", "--print-uris", package]),
        capture_output=True,
        text=True,
    )
    names = re.findall(r"^'\S+' (\S+\.deb) ", uris.stdout, re.MULTILINE)
    if not names:
        problem(
            log,
            f"apt-get download --print-uris {package}: {failure_line(uris.stdout + uris.stderr)}",
        )
        return False
    deb = os.path.join(DEBS, names[0])
    if not os.path.exists(deb) and not run(
        unstable_root.inside(["sh", "-c", f"cd {DEBS} && apt-get download {package}"], [DEBS]),
        log,
    ):
        return False
    with tempfile.TemporaryDirectory() as unpacked:
        if not run(["dpkg-deb", "-x", deb, unpacked], log):
            return False
        for include in (
            "usr/include/python" + version,
            f"usr/include/x86_64-linux-gnu/python{version}",
        ):
            shutil.rmtree(os.path.join(BUILD_ROOT, include), ignore_errors=True)
            shutil.copytree(os.path.join(unpacked, include), os.path.join(BUILD_ROOT, include))
    return True


def unstable_build(version, sdist, wrappers, out):
    """The wheel of the unstable root's python{version}, whose pip runs
    there with Debian's setuptools, the compilers still in the build root;
    tested in a virtual environment without the root's packages."""
    folder, row = new_row(version, "x86_64")
    log = row["log"]
    python = "python" + version
    if not unstable_headers(version, log):
        return row
    wheel = compile_wheel(
        unstable_root.inside([python], [BUILD_ROOT]),
        sdist,
        os.path.join(BUILD_ROOT, "build", version),
        compilers(wrappers),
        log,
        isolated=False,
    )
    target = wheel and finish(wheel, folder, out, row)
    if not target:
        return row
    work = os.path.join(unstable_root.ROOT, "wheels", version)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(target, work)
    # The paths inside the root.
    inside = "/" + os.path.relpath(work, unstable_root.ROOT)
    source = os.path.join(inside, os.path.basename(copy_project(work)))
    test_packages = os.path.join(inside, os.path.basename(test_path(work, unstable_root.ROOT)))
    interpreter = install_in_unstable(
        python,
        os.path.join(inside, "venv"),
        os.path.join(inside, os.path.basename(target)),
        log,
        system_site_packages=False,
    )
    if interpreter is None:
        row["failed"] = 1
        return row
    row.update(run_suite(interpreter, log, test_packages, tests=source + "/tests"))
    return row


def cross_build(version, python, sdist, wrappers, out):
    """The aarch64 wheel, built with the root's cross compiler for its arm64
    python3.9: this machine's interpreter of that version runs setuptools
    with the arm64 interpreter's build settings and headers. It runs in a
    virtual environment with the vendored setuptools and wheel, because
    pip's isolated build would drop the settings' folder from its path."""
    folder, row = new_row(version, "aarch64")
    row["tested"] = "wheels-check"
    settings = os.path.join(folder, "settings")
    os.makedirs(settings)
    shutil.copy(
        os.path.join(BUILD_ROOT, "usr", "lib", "python" + CROSS_PYTHON, CROSS_SETTINGS + ".py"),
        settings,
    )
    venv = os.path.join(folder, "build-venv")
    venv_python = os.path.join(venv, "bin", "python")
    if not (
        run([python, "-m", "venv", venv], row["log"])
        and run(
            [venv_python, "-m", "pip", "install", "--no-index"]
            + [os.path.join(VENDOR, name) for name in BUILD_TOOLS],
            row["log"],
        )
    ):
        return row
    compiler = os.path.join(wrappers, "aarch64-linux-gnu-")
    wheel = compile_wheel(
        [venv_python],
        sdist,
        os.path.join(BUILD_ROOT, "build", version + "-aarch64"),
        {
            "_PYTHON_HOST_PLATFORM": "linux-aarch64",
            "_PYTHON_SYSCONFIGDATA_NAME": CROSS_SETTINGS,
            "PYTHONPATH": settings,
            "CC": compiler + "gcc",
            "CXX": compiler + "g++",
            "LDSHARED": compiler + "g++ -shared",
            # Ahead of this machine's headers of the interpreter, which
            # setuptools names; the rest of Boost after the compiler's own.
            "CFLAGS": f"-I{CROSS_INCLUDE}/python{CROSS_PYTHON} -idirafter {CROSS_INCLUDE}",
        },
        row["log"],
        isolated=False,
    )
    if wheel:
        finish(wheel, folder, out, row)
    return row


def require_space(unstable):
    """Stops with one line unless the disk holds what the build writes: on
    a full one, the compilers fail and the logs lose the reason."""
    os.makedirs(ROOTS, exist_ok=True)
    needed = BUILDS_SPACE + (0 if os.path.isdir(os.path.join(BUILD_ROOT, "build")) else ROOT_SPACE)
    if unstable and not os.path.isdir(os.path.join(unstable_root.ROOT, "usr", "include")):
        needed += UNSTABLE_SPACE
    free = min(shutil.disk_usage(folder).free for folder in (ROOTS, CACHE))
    if free < needed:
        sys.exit(
            f"wheels: {free / 1e9:.1f} GB free where the build writes ({ROOTS}, {CACHE});"
            f" it needs {needed / 1e9:.1f} GB"
        )


def guarded(job, version, *arguments):
    """job's row, or a failed one saying why where it broke off."""
    try:
        return job(version, *arguments)
    except (OSError, subprocess.SubprocessError, IndexError) as fault:
        row = blank_row(version, "aarch64" if job is cross_build else "x86_64")
        problem(row["log"], f"{type(fault).__name__}: {fault}")
        return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--versions", help="comma-separated, such as 3.9,3.11 (default: all)")
    parser.add_argument("--out", default=os.path.join(PROJECT, "dist"))
    options = parser.parse_args()
    require_boost_source("wheels")
    found = interpreters()
    unstable = unstable_root.VERSIONS
    if options.versions:
        wanted = options.versions.split(",")
        found = [item for item in found if item[0].rsplit(".", 1)[0] in wanted]
        unstable = [version for version in unstable if version in wanted]
        if len(found) + len(unstable) != len(wanted):
            sys.exit(
                f"wheels: not every one of {options.versions} is among the pyenv interpreters"
                f" or unstable's {', '.join(unstable_root.VERSIONS)}"
            )
    os.makedirs(options.out, exist_ok=True)
    os.makedirs(CACHE, exist_ok=True)
    require_space(unstable)
    try:
        wrappers = make_build_root()
        if unstable:
            unstable_root.make()
        sdist = make_sdist(os.path.join(CACHE, "sdist"))
    except subprocess.CalledProcessError as fault:
        # debian_root.sh has said why on its standard error already.
        said = (
            failure_line(fault.stdout + fault.stderr) if fault.stdout is not None else "see above"
        )
        sys.exit(f"wheels: {os.path.basename(fault.cmd[0])} failed: {said}")
    jobs = [(build, *item) for item in found]
    jobs += [(unstable_build, version) for version in unstable]
    jobs += [(cross_build, *item) for item in found if item[0].startswith(CROSS_PYTHON + ".")]
    with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
        rows = list(pool.map(lambda job: guarded(*job, sdist, wrappers, options.out), jobs))
    print(
        f"{'wheel':54} {'size':>8} {'glibc':>5} {'passed':>6} {'skipped':>7} {'failed':>6}"
        "  tested"
    )
    for row in rows:
        print(
            f"{row['wheel']:54} {row['size']:8} {row['glibc']:>5} {row['passed']:6}"
            f" {row['skipped']:7} {row['failed']:6}  {row['tested']}"
        )
    bad = [
        row
        for row in rows
        if row["wheel"] == "-" or (row["tested"] == "here" and (row["failed"] or not row["passed"]))
    ]
    for row in bad:
        print(f"wheels: {row['version']} {row['machine']}: {summary(row)}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
