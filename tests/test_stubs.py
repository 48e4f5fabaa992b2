"""The installed stubs tell type checkers what convert and greet accept."""

import re
import sys

import processes
import pytest

pytest.importorskip("mypy", reason="needs mypy")
from mypy.defaults import PYTHON3_VERSION_MIN  # noqa: E402

# The oldest Python the calls are checked for: they annotate with list[int],
# from 3.9 on, and each mypy checks only for the versions it supports.
PYTHON_VERSION = ".".join(map(str, max((3, 9), PYTHON3_VERSION_MIN)))

# What the checker reads: the stubs (velmora's, and the standard library's
# and NumPy's that velmora_png's annotations name) and velmora_png's own
# code, but not the code of the libraries it only calls, Dask's above all,
# whose analysis took most of the run and shows nothing of velmora's.
CONFIGURATION = """
[mypy]
follow_imports = skip
[mypy-velmora_png.*]
follow_imports = normal
"""

# Each line that a type checker must refuse ends in "# refused".
CALLS = """
import array
import decimal
import fractions
import numpy
import velmora
import velmora_png
import velmora_png.cli

levels: list[int] = velmora.convert([0.5, 1.0], 0.1, 100.0)
velmora.convert((0.5, 1), 1, 100)
velmora.convert(array.array("d", [0.5]), 1.0, 100.0)
velmora.convert(iter([0.5]), 1.0, 100.0)
velmora.convert([0.5], fractions.Fraction(1, 10), decimal.Decimal(100))
velmora.convert([0.5], numpy.float32(0.1), numpy.int64(100))
text: str = velmora.greet()
velmora.convert([0.5], near=0.1, far=100)  # refused
velmora.convert([0.5], 0.1)  # refused
velmora.convert(["0.5"], 0.1, 100.0)  # refused
velmora.convert([0.5], "0.1", 100.0)  # refused
velmora.convert([0.5], 0.1, 100j)  # refused
velmora.greet(1)  # refused
wrong: str = velmora.convert([0.5], 0.1, 100.0)  # refused
status: int = velmora_png.cli.main(["frame.npy", "frame.png", "--window-depth"])
velmora_png.cli.main(5)  # refused
frame: velmora_png.Frame = velmora_png.write_png("frame.npy", "frame.png", near=0.1, far=100)
velmora_png.write_png("frame.npy", "frame.png", 0.1, 100)  # refused
done: list[velmora_png.Frame] = velmora_png.write_pngs(["a.npy"], "out", depth="linear")
velmora_png.write_png("f.npy", "f.png", display_range=(2.0, 20.0), bits=16, no_data=255)
velmora_png.write_png("c.png", "f.png", far=5, scale="mm", colour_map="viridis")
velmora_png.write_png("o.npy", "f.png", near=0.1, depth="infinite", scale=5000.0)
settings: velmora_png.Settings = velmora_png.Settings(far=5, scale="mm", colour_map="viridis")
velmora_png.write_png("c.png", "f.png", settings, flip=True)
velmora_png.write_pngs(["c.png"], "out", settings=settings, processes=2)
velmora_png.Settings(scale=["mm"])  # refused
velmora_png.Settings(0.1, 100, "linear", 1, (4, 3), 0.5)  # refused
velmora_png.write_png("c.png", "f.png", far=5).no_such_field  # refused
"""


def test_type_checkers_refuse_exactly_the_wrong_calls(tmp_path):
    calls = tmp_path / "calls.py"
    calls.write_text(CALLS)
    (tmp_path / "mypy.ini").write_text(CONFIGURATION)
    # In a process of its own: mypy raises the recursion limit and the
    # collector's threshold of the process it runs in, for good.
    checked = processes.run(
        [
            sys.executable,
            "-m",
            "mypy",
            calls.name,
            "--config-file",
            "mypy.ini",
            "--cache-dir",
            "cache",
            "--python-version",
            PYTHON_VERSION,
            "--no-error-summary",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert checked.stderr == ""
    refused = {int(line) for line in re.findall(r"calls\.py:(\d+): error", checked.stdout)}
    expected = {
        number for number, line in enumerate(CALLS.splitlines(), 1) if line.endswith("# refused")
    }
    assert refused == expected, checked.stdout
