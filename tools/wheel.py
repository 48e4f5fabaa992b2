"""Builds a self-contained wheel of velmora for one interpreter.

    python3 tools/wheel.py [--python PYTHON] [--out DIR]

Boost.Python is built from the vendored source for that interpreter and
linked in statically, as are the C++ runtime and libgcc, so that the wheel
needs nothing at run time but the interpreter and the C library. The wheel
is then tagged manylinux_2_X, where 2.X is the highest glibc symbol version
the extension needs. Prints the wheel's path.
"""

import argparse
import contextlib
import glob
import os
import re
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from matrix import CACHE, PROJECT, VENDOR, build_boost_python, copy_project  # noqa: E402

WHEEL_TOOL = os.path.join(VENDOR, "wheel-0.43.0-py3-none-any.whl")


@contextlib.contextmanager
def extension_of(wheel):
    """The path of the extension inside wheel, unpacked for a while."""
    with tempfile.TemporaryDirectory() as folder:
        with zipfile.ZipFile(wheel) as archive:
            extension = [name for name in archive.namelist() if name.endswith(".so")][0]
            archive.extract(extension, folder)
        yield os.path.join(folder, extension)


def output_of(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def glibc_tag(wheel):
    """manylinux_2_X_<machine> for the extension inside wheel."""
    with extension_of(wheel) as extension:
        symbols = output_of("objdump", "-T", extension)
    needed = max(
        (int(major), int(minor)) for major, minor in re.findall(r"GLIBC_(\d+)\.(\d+)", symbols)
    )
    return f"manylinux_{needed[0]}_{needed[1]}_{os.uname().machine}"


def check_self_contained(wheel):
    """Fails unless the extension needs only the C library and exports only
    its entry."""
    with extension_of(wheel) as extension:
        needed = re.findall(r"NEEDED\s+(\S+)", output_of("objdump", "-p", extension))
        exported = output_of("nm", "-D", "--defined-only", extension).split()[2::3]
    others = [name for name in needed if not name.startswith(("libc.so", "libm.so", "ld-linux"))]
    if others or exported != ["PyInit_velmora"]:
        sys.exit(f"wheel: the extension needs {needed} and exports {exported}")
    print(f"{os.path.basename(extension)}: needs {' '.join(needed)}; exports {' '.join(exported)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default="/usr/bin/python3")
    parser.add_argument("--out", default=os.path.join(PROJECT, "dist"))
    options = parser.parse_args()
    version = subprocess.run(
        [options.python, "-c", "import platform; print(platform.python_version())"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    folder = os.path.join(CACHE, "wheel-" + version)
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(folder, "log.txt")
    open(log, "w").close()
    boost = build_boost_python(options.python, os.path.join(folder, "boost"), log)
    if boost is None:
        sys.exit(f"wheel: building Boost.Python failed, see {log}")
    headers, libraries = boost
    environment = {
        **os.environ,
        "CPPFLAGS": f"-I{headers}",
        # The static Boost.Python comes first, before any shared one.
        "LDFLAGS": f"-L{libraries} -static-libstdc++ -static-libgcc",
    }
    with tempfile.TemporaryDirectory() as built:
        build = subprocess.run(
            [
                options.python,
                "-m",
                "pip",
                "wheel",
                "--no-index",
                "--find-links",
                VENDOR,
                "--no-deps",
                "--wheel-dir",
                built,
                copy_project(built),
            ],
            env=environment,
            stdout=open(log, "a"),
            stderr=subprocess.STDOUT,
        )
        wheels = glob.glob(os.path.join(built, "velmora-*.whl"))
        if build.returncode != 0 or not wheels:
            sys.exit(f"wheel: pip could not build the wheel, see {log}")
        os.makedirs(options.out, exist_ok=True)
        retag = subprocess.run(
            [
                options.python,
                "-m",
                "wheel",
                "tags",
                "--remove",
                "--platform-tag",
                glibc_tag(wheels[0]),
                wheels[0],
            ],
            env={**os.environ, "PYTHONPATH": WHEEL_TOOL},
            check=True,
            capture_output=True,
            text=True,
        )
        tagged = os.path.join(built, retag.stdout.strip().splitlines()[-1])
        target = os.path.join(options.out, os.path.basename(tagged))
        os.replace(tagged, target)
    check_self_contained(target)
    print(target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
