"""velmora_png._levels as every build makes it: loaded from its file, as
every interpreter the project is built for tries it (those without NumPy,
which the package needs, too), and giving convert's levels of an
array.array. test_png_native_levels.py holds its cases with NumPy."""

import array
import importlib.machinery
import importlib.util
import os

import pytest

import velmora


def levels_module():
    """velmora_png._levels, loaded from its file without the package, which
    needs NumPy and Pillow: every interpreter the module is built for tries
    it, those without NumPy too."""
    package = importlib.util.find_spec("velmora_png")
    assert package is not None and package.submodule_search_locations
    for folder in package.submodule_search_locations:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            path = os.path.join(folder, "_levels" + suffix)
            if os.path.exists(path):
                loader = importlib.machinery.ExtensionFileLoader("velmora_png._levels", path)
                spec = importlib.util.spec_from_loader("velmora_png._levels", loader)
                module = importlib.util.module_from_spec(spec)
                loader.exec_module(module)
                return module
    pytest.fail(f"velmora_png._levels is not built in {package.submodule_search_locations}")


def test_built_beside_velmora_and_as_its_levels():
    # near 1, far 100 (convert's own cases), and d = 2 of near 1, far 3: a
    # zero denominator.
    module = levels_module()
    picture = bytearray(6)
    depths = array.array("d", [-1.0, 0.0, 0.5, 1.0, 1.5, 1.02])
    assert module.grey(depths, 1.0, 100.0, picture) == 2
    assert list(picture) == [2, 5, 9, 255, 0, 255]
    assert list(picture) == [min(max(g, 0), 255) for g in velmora.convert(depths, 1.0, 100.0)[::3]]
    assert module.grey(array.array("f", [2.0] * 6), 1.0, 3.0, picture) == 6
    assert picture == bytes(6)
