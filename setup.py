"""Builds the velmora extension on Boost.Python.

The project's metadata is in pyproject.toml; this file describes what is
built and installed, because choosing the Boost.Python to build on needs
code: the system's library built for the building interpreter when there is
one, else Boost.Python's own source, compiled into the extension. An sdist
carries that source in boost-python/ (with its licence); a git tree takes it
from VELMORA_BOOST_PYTHON_SOURCE, an unpacked copy or the release tarball.
VELMORA_BOOST_PYTHON=bundled uses the source even where a library exists.
"""

import glob
import os
import re
import shutil
import sys
import sysconfig
import tarfile

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = "module"
# velmora-png's own native module, velmora_png._levels, which shares the
# depth arithmetic of module/ but not Boost.Python.
LEVELS = os.path.join(MODULE, "levels")
BOOST_PYTHON = "boost_python{}{}".format(*sys.version_info[:2])
BUNDLED = "boost-python"
SOURCE_VARIABLE = "VELMORA_BOOST_PYTHON_SOURCE"
# The library's sources; src/numpy/ is a library of its own.
LIBRARY_SOURCES = ["src/*.cpp", "src/converter/*.cpp", "src/object/*.cpp"]
FLAGS = [
    "-std=c++17",
    "-O2",
    "-fvisibility=hidden",
    # Every operation of the depth formula must round on its own.
    "-ffp-contract=off",
]


class BuildWithBoostPython(build_ext):
    def build_extensions(self):
        for extension in self.extensions:
            extension.extra_compile_args.extend(FLAGS)
            if sys.platform.startswith("linux"):
                version_script = os.path.join(HERE, *extension.depends[-1:])
                extension.extra_link_args.append("-Wl,--version-script=" + version_script)
        wanted = os.environ.get("VELMORA_BOOST_PYTHON", "")
        if wanted not in ("", "bundled"):
            sys.exit("error: VELMORA_BOOST_PYTHON is {!r}; it is 'bundled' or unset".format(wanted))
        library = None if wanted else self.boost_python_library()
        source = None if library else boost_python_source(self.build_temp)
        if not (library or source):
            sys.exit(missing_boost_python())
        velmora = self.extensions[0]
        if library:
            velmora.libraries.append(BOOST_PYTHON)
        else:
            include = os.path.join(source, "include")
            velmora.include_dirs.insert(0, include)
            velmora.define_macros.append(("BOOST_PYTHON_STATIC_LIB", None))
            velmora.extra_objects.extend(self.compile_boost_python(source, include))
        super().build_extensions()

    def boost_python_library(self):
        multiarch = sysconfig.get_config_var("MULTIARCH") or ""
        search = (
            self.compiler.library_dirs
            + self.library_dirs
            + user_library_dirs()
            + [
                sysconfig.get_config_var("LIBDIR") or "",
                os.path.join("/usr/lib", multiarch),
                "/usr/local/lib",
                "/usr/lib",
            ]
        )
        return self.compiler.find_library_file([d for d in search if d], BOOST_PYTHON)

    def compile_boost_python(self, source, include):
        """Boost.Python's library compiled for this interpreter, as objects
        to link into the extension."""
        sources = sorted(
            path for pattern in LIBRARY_SOURCES for path in glob.glob(os.path.join(source, pattern))
        )
        return self.compiler.compile(
            sources,
            output_dir=os.path.join(self.build_temp, BUNDLED),
            macros=[("BOOST_PYTHON_SOURCE", None), ("BOOST_PYTHON_STATIC_LIB", None)],
            include_dirs=[include],
            extra_postargs=FLAGS,
            depends=glob.glob(os.path.join(include, "boost", "python", "**"), recursive=True),
        )


class SdistWithBoostPython(sdist):
    """Puts Boost.Python's source and licence into the sdist, so that it
    builds where no Boost.Python library exists."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        if os.path.isdir(os.path.join(HERE, BUNDLED)):
            return  # an sdist's own copy, which MANIFEST.in takes along
        source = boost_python_source(os.path.join(HERE, "build"))
        if source is None:
            sys.exit(
                "error: an sdist carries Boost.Python's source; set {} to Boost.Python 1.92's "
                "unpacked source or release tarball".format(SOURCE_VARIABLE)
            )
        target = os.path.join(base_dir, BUNDLED)
        shutil.copytree(os.path.join(source, "include"), os.path.join(target, "include"))
        shutil.copy2(os.path.join(source, "LICENSE_1_0.txt"), target)
        for pattern in LIBRARY_SOURCES:
            for path in glob.glob(os.path.join(source, pattern)):
                destination = os.path.join(target, os.path.relpath(path, source))
                os.makedirs(os.path.dirname(destination), exist_ok=True)
                shutil.copy2(path, destination)


def boost_python_source(scratch):
    """The folder of Boost.Python's source (include/ and src/): the sdist's
    copy, or the one VELMORA_BOOST_PYTHON_SOURCE names, a tarball of which is
    unpacked into scratch. None when there is neither."""
    bundled = os.path.join(HERE, BUNDLED)
    if os.path.isdir(os.path.join(bundled, "src")):
        return bundled
    named = os.environ.get(SOURCE_VARIABLE)
    if not named:
        return None
    if os.path.isfile(named):
        unpacked = os.path.join(scratch, "boost-python-source")
        shutil.rmtree(unpacked, ignore_errors=True)
        with tarfile.open(named) as archive:
            # Only plain files and folders inside unpacked, where tarfile can say so.
            safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            archive.extractall(unpacked, **safe)
        tops = os.listdir(unpacked)
        named = os.path.join(unpacked, tops[0]) if len(tops) == 1 else unpacked
    if not os.path.isdir(os.path.join(named, "src")):
        sys.exit(
            "error: {} names {}, which holds no Boost.Python source (include/ and src/)".format(
                SOURCE_VARIABLE, os.environ[SOURCE_VARIABLE]
            )
        )
    return named


def missing_boost_python():
    if os.path.realpath(sys.executable).startswith("/usr/bin/"):
        fix = "On Debian or Ubuntu install it with: apt-get install libboost-python-dev"
    else:
        fix = (
            "Build from velmora's sdist, which carries Boost.Python's source, or set {} to "
            "Boost.Python 1.92's unpacked source or release tarball".format(SOURCE_VARIABLE)
        )
    return (
        "error: velmora needs Boost.Python built for Python {}.{} ({}), library lib{}, "
        "which was not found, nor Boost.Python's source.\n{}".format(
            sys.version_info[0], sys.version_info[1], sys.executable, BOOST_PYTHON, fix
        )
    )


def module_files(pattern, folder=MODULE):
    """The files of folder (module/) that pattern matches, in a fixed order:
    every C++ source there is part of the extension, so that adding one
    needs no list kept by hand (the Makefile depends on the same folder)."""
    return sorted(
        os.path.relpath(path, HERE) for path in glob.glob(os.path.join(HERE, folder, pattern))
    )


def user_library_dirs():
    """The folders the user names in LDFLAGS (-L) and LIBRARY_PATH."""
    flags = os.environ.get("LDFLAGS", "").split()
    named = [flag[2:] for flag in flags if flag.startswith("-L") and len(flag) > 2]
    named += [flags[k + 1] for k, flag in enumerate(flags[:-1]) if flag == "-L"]
    named += [d for d in os.environ.get("LIBRARY_PATH", "").split(os.pathsep) if d]
    return named


# An older setuptools ignores the project's metadata in pyproject.toml and
# would build a package named UNKNOWN.
if tuple(int(part) for part in re.findall(r"\d+", setuptools.__version__)[:1]) < (61,):
    sys.exit(
        "error: velmora needs setuptools 61 or later to build, not {}; let pip build it in an "
        "isolated environment, or upgrade setuptools".format(setuptools.__version__)
    )


setup(
    # velmora_png is typed inline; the extension module's types are a
    # stub-only package beside it (whose name pyproject.toml's package list
    # would refuse).
    packages=["velmora_png", "velmora-stubs"],
    package_dir={"": "python"},
    package_data={"velmora_png": ["py.typed", "_levels.pyi"], "velmora-stubs": ["*.pyi"]},
    # A script rather than an entry point: it sets SIGINT's disposition
    # before velmora_png's imports take their time, and turns the ImportError
    # of a missing NumPy or Pillow into the command's one line.
    scripts=["python/scripts/velmora-png"],
    # Each extension's last dependency is its linker's version script.
    ext_modules=[
        Extension(
            "velmora",
            sources=module_files("*.cpp"),
            depends=module_files("*.hpp") + module_files("*.map"),
            language="c++",
        ),
        # The depth arithmetic's one source, compiled into both.
        Extension(
            "velmora_png._levels",
            sources=module_files("*.cpp", LEVELS) + [os.path.join(MODULE, "depth.cpp")],
            depends=[os.path.join(MODULE, header) for header in ("depth.hpp", "buffer_format.hpp")]
            + module_files("*.map", LEVELS),
            include_dirs=[MODULE],
            language="c++",
        ),
    ],
    cmdclass={"build_ext": BuildWithBoostPython, "sdist": SdistWithBoostPython},
)
