"""The module as Python sees it: greet, the two functions and nothing else
exported, their signatures and refusals of the binding library, a second
import, and velmora-png's library and command where NumPy or Pillow is
missing."""

import importlib
import os
import shutil
import sys
from pathlib import Path

import processes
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
    listing = processes.run(
        ["nm", "-D", "--defined-only", velmora.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_velmora"]


@pytest.mark.parametrize("missing", ["numpy", "PIL"])
def test_png_library_and_command_without_numpy_or_pillow(tmp_path, missing):
    """Importing the library raises ImportError naming the install command
    (never SystemExit, which would end the importing program); the command
    says the same in its one line."""
    if missing == "PIL":  # NumPy, imported first, must be there to get as far
        pytest.importorskip("numpy", reason="needs NumPy, which this interpreter lacks")
    hint = (
        f"velmora_png needs NumPy and Pillow ({missing} is missing): on Debian or Ubuntu "
        "apt-get install python3-numpy python3-pil (in a virtual environment made with "
        "--system-site-packages), or pip install 'velmora[png]'"
    )
    hide = f"import sys; sys.modules[{missing!r}] = None\n"
    probe = hide + (
        "try:\n    import velmora_png\n"
        "except ImportError as error:\n    print(type(error).__name__, error.name, error)\n"
    )
    found = processes.run([sys.executable, "-c", probe], capture_output=True, text=True)
    assert (found.returncode, found.stdout, found.stderr) == (
        0,
        f"ImportError {missing} {hint}\n",
        "",
    )

    # A module of that name that cannot be imported, first on the path.
    (tmp_path / f"{missing}.py").write_text(
        f"raise ModuleNotFoundError('No module named {missing}', name={missing!r})\n"
    )
    command = shutil.which("velmora-png", path=str(Path(sys.executable).parent))
    if command is None:  # an install by pip --target puts no command there
        pytest.skip("no velmora-png beside this interpreter")
    finished = processes.run(
        [command, "--scene", tmp_path / "scene.png"],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": str(tmp_path)},
    )
    assert (finished.returncode, finished.stdout) == (2, ""), finished.stderr
    assert finished.stderr == f"velmora-png: error: {hint}\n"
    assert not (tmp_path / "scene.png").exists()
