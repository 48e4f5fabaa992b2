"""Builds the velmora extension against the system's Boost.Python.

The project's metadata is in pyproject.toml; this file describes what is
built and installed, because finding the Boost.Python library that matches
the building interpreter needs code.
"""

import glob
import os
import re
import sys
import sysconfig

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = "module"
BOOST_PYTHON = "boost_python{}{}".format(*sys.version_info[:2])


class BuildWithBoostPython(build_ext):
    def build_extensions(self):
        if self.compiler.compiler_type == "msvc":
            # Boost's headers select and link the matching library themselves.
            flags, link_flags = ["/std:c++17", "/fp:precise", "/EHsc"], []
        else:
            self.require_boost_python()
            flags = [
                "-std=c++17",
                "-O2",
                "-fvisibility=hidden",
                # Every operation of the depth formula must round on its own.
                "-ffp-contract=off",
            ]
            link_flags = []
            if sys.platform.startswith("linux"):
                version_script = os.path.join(HERE, MODULE, "velmora.map")
                link_flags.append("-Wl,--version-script=" + version_script)
            for extension in self.extensions:
                extension.libraries.append(BOOST_PYTHON)
        for extension in self.extensions:
            extension.extra_compile_args.extend(flags)
            extension.extra_link_args.extend(link_flags)
        super().build_extensions()

    def require_boost_python(self):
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
        if self.compiler.find_library_file([d for d in search if d], BOOST_PYTHON):
            return
        if os.path.realpath(sys.executable).startswith("/usr/bin/"):
            fix = "On Debian or Ubuntu install it with: apt-get install libboost-python-dev"
        else:
            fix = (
                "Build Boost.Python for this interpreter and name its folders, for example\n"
                "    CPPFLAGS=-I/path/to/boost-python/include LDFLAGS=-L/path/to/lib \\\n"
                "        pip install .\n"
                "(the project's `make matrix` builds it from source for every pyenv interpreter)"
            )
        sys.exit(
            "error: velmora needs Boost.Python built for Python {}.{} ({}), library lib{}, "
            "which was not found.\n{}".format(
                sys.version_info[0], sys.version_info[1], sys.executable, BOOST_PYTHON, fix
            )
        )


def module_files(pattern):
    """The files of module/ that pattern matches, in a fixed order: every
    C++ source there is part of the extension, so that adding one needs no
    list kept by hand (the Makefile depends on the same folder)."""
    return sorted(
        os.path.relpath(path, HERE) for path in glob.glob(os.path.join(HERE, MODULE, pattern))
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
    package_data={"velmora_png": ["py.typed"], "velmora-stubs": ["*.pyi"]},
    ext_modules=[
        Extension(
            "velmora",
            sources=module_files("*.cpp"),
            depends=module_files("*.hpp") + module_files("*.map"),
            language="c++",
        )
    ],
    cmdclass={"build_ext": BuildWithBoostPython},
)
