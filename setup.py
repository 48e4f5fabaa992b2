"""Builds the velmora extension against the system's Boost.Python.

The project's metadata is in pyproject.toml; this file only describes the
extension, because finding the Boost.Python library that matches the
building interpreter needs code.
"""

import os
import sys
import sysconfig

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
        search = self.compiler.library_dirs + self.library_dirs + [
            sysconfig.get_config_var("LIBDIR") or "",
            os.path.join("/usr/lib", multiarch),
            "/usr/local/lib",
            "/usr/lib",
        ]
        if self.compiler.find_library_file([d for d in search if d], BOOST_PYTHON):
            return
        sys.exit(
            "error: velmora needs Boost.Python built for Python {}.{} (library "
            "lib{}), which was not found.\n"
            "On Debian or Ubuntu install it with: "
            "apt-get install libboost-python-dev".format(
                sys.version_info[0], sys.version_info[1], BOOST_PYTHON
            )
        )


setup(
    ext_modules=[
        Extension(
            "velmora",
            sources=[
                os.path.join(MODULE, "velmora.cpp"),
                os.path.join(MODULE, "convert.cpp"),
                os.path.join(MODULE, "result.cpp"),
            ],
            depends=[
                os.path.join(MODULE, "convert.hpp"),
                os.path.join(MODULE, "depth.hpp"),
                os.path.join(MODULE, "result.hpp"),
                os.path.join(MODULE, "velmora.map"),
            ],
            language="c++",
        )
    ],
    cmdclass={"build_ext": BuildWithBoostPython},
)
