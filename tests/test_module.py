import importlib
import shutil
import subprocess
import sys

import pytest

import velmora


def test_greet():
    assert velmora.greet() == "hello, world"


@pytest.mark.parametrize(
    "call",
    [
        lambda: velmora.greet(1),
        lambda: velmora.convert([]),
        lambda: velmora.convert([], 1.0, 2.0, 3.0),
        lambda: velmora.convert([], near=1.0, far=2.0),
        lambda: velmora.convert([], "1", 2.0),
        lambda: velmora.convert([], 1.0, None),
    ],
)
def test_binding_library_refuses_mismatched_calls(call):
    with pytest.raises(TypeError) as caught:
        call()
    assert type(caught.value).__name__ == "ArgumentError"
    assert "did not match C++ signature" in str(caught.value)


def test_module_holds_just_its_two_functions():
    own = [name for name in dir(velmora) if not name.startswith("__")]
    assert own == ["convert", "greet"]
    assert velmora.__doc__ is None


@pytest.mark.parametrize(
    ("function", "signature"),
    [
        (velmora.greet, "greet() -> str"),
        (velmora.convert, "convert( (object)arg1, (float)arg2, (float)arg3) -> object"),
    ],
)
def test_docstring_is_the_generated_signature(function, signature):
    assert function.__doc__.strip().startswith(signature)


def test_second_import_returns_the_cached_module():
    assert importlib.import_module("velmora") is velmora
    assert sys.modules["velmora"] is velmora


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or shutil.which("nm") is None,
    reason="needs an ELF build and binutils",
)
def test_only_the_entry_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", velmora.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_velmora"]


def test_png_command_names_what_to_install_without_numpy():
    hide_numpy = "import sys; sys.modules['numpy'] = None; import velmora_png"
    finished = subprocess.run([sys.executable, "-c", hide_numpy], capture_output=True, text=True)
    assert finished.returncode == 2
    assert (
        finished.stderr
        == "velmora-png: needs NumPy and Pillow (numpy is missing): pip install 'velmora[png]'\n"
    )
