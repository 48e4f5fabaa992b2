"""Every kind of depth of velmora_png.depth_kinds, one case each: planes at
known distances stored as the kind stores them give the known levels, in
the default picture and on --range auto, and --help, the reference and
write_png's docstring describe the kind; the far plane may be either end of
a kind's values. A kind added to the table without its case here, or
without its lines in the docs, fails these tests."""

import subprocess
from pathlib import Path
from typing import Callable, Dict, NamedTuple

import png_runs
import pytest

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402
from velmora_png.depth_kinds import KINDS  # noqa: E402

REFERENCE = Path(__file__).resolve().parent.parent / "docs" / "velmora-png.md"
NEAR, FAR = 0.5, 20.0
# Three planes, each a quarter of the frame, and the far plane (or what the
# kind stores where nothing was hit) on the last quarter. Their levels
# trunc(255 * z / far) lie a quarter of a level or more from a whole one,
# so that float32's rounding of the stored values cannot move them.
NEAREST, MIDDLE, FARTHEST = 3.0, 7.0, 11.0
DEFAULT_LEVELS = [38, 89, 140]  # 38.25, 89.25, 140.25
AUTO_LEVELS = [0, 127, 255]  # 0, 127.5 and 255 of 3..11


class Geometry(NamedTuple):
    stored: Callable[[float], float]  # the value the kind stores for distance z
    far_value: float  # what it stores on the far plane, or where nothing was hit
    far_level: int  # how that is drawn: white, or the level of no depth
    planes: Dict[str, float]


def device_depth(z):
    return (FAR + NEAR) / (FAR - NEAR) - 2 * FAR * NEAR / ((FAR - NEAR) * z)


GEOMETRY = {
    "window": Geometry(lambda z: (device_depth(z) + 1) / 2, 1.0, 255, dict(near=NEAR, far=FAR)),
    "device": Geometry(device_depth, 1.0, 255, dict(near=NEAR, far=FAR)),
    "linear": Geometry(lambda z: z, FAR, 255, dict(far=FAR)),
    # Through a telephoto lens every ray runs along the view axis; the rays
    # of a wider camera are test_depth_geometry's.
    "ray": Geometry(lambda z: z, FAR, 255, dict(far=FAR, intrinsics=(1e9, 1e9, 7.5, 2.5))),
    "infinite": Geometry(lambda z: 1 - NEAR / z, 1.0, 0, dict(near=NEAR, far=FAR)),
    "reversed": Geometry(
        lambda z: NEAR * (FAR - z) / (z * (FAR - NEAR)), 0.0, 255, dict(near=NEAR, far=FAR)
    ),
    "reversed-infinite": Geometry(lambda z: NEAR / z, 0.0, 0, dict(near=NEAR, far=FAR)),
}


def planes_frame(geometry):
    values = [geometry.stored(z) for z in (NEAREST, MIDDLE, FARTHEST)] + [geometry.far_value]
    return np.repeat(np.array(values, dtype=np.float32), 4)[np.newaxis].repeat(6, axis=0)


def drawn(path, frame, depth, **settings):
    result = velmora_png.write_png(frame, path, depth=depth, **settings)
    with Image.open(path) as image:
        return np.asarray(image)[0, ::4].tolist(), result


@pytest.mark.parametrize("depth", list(KINDS))
def test_each_kind_draws_planes_at_their_distances(tmp_path, depth):
    geometry = GEOMETRY[depth]
    frame = planes_frame(geometry)
    no_data = int(geometry.far_level == 0) * frame.shape[0] * 4
    default, result = drawn(tmp_path / "default.png", frame, depth, **geometry.planes)
    assert default == DEFAULT_LEVELS + [geometry.far_level]
    assert (result.clamped, result.no_data) == (0, no_data)
    # The far plane is left out of the frame's own range, and drawn white.
    auto, result = drawn(
        tmp_path / "auto.png", frame, depth, display_range="auto", **geometry.planes
    )
    assert auto == AUTO_LEVELS + [geometry.far_level]
    assert (result.clamped, result.no_data) == (0, no_data)


@pytest.fixture(scope="module")
def help_text():
    shown = subprocess.run(
        [png_runs.COMMAND, "--help"], capture_output=True, text=True, timeout=60, check=True
    )
    return shown.stdout


@pytest.mark.parametrize("depth", list(KINDS))
def test_help_reference_and_docstring_describe_each_kind(help_text, depth):
    kinds = help_text.partition("kinds of depth (--depth):\n")[2]
    listed = kinds.partition("\n\n")[0]
    assert f"  {depth}  " in listed
    for line in KINDS[depth].help.split("\n")[1:]:
        assert f"          {line}\n" in listed  # under its name
    assert f"{{{','.join(KINDS)}}}" in help_text  # --depth's choices
    reference = REFERENCE.read_text()
    assert f"\n| `{depth}`" in reference, "the table of kinds lacks it"
    (option,) = [line for line in reference.splitlines() if line.startswith("| `--depth KIND`")]
    assert f"`{depth}`" in option
    assert f'"{depth}"' in velmora_png.write_png.__doc__, "write_png's list of kinds lacks it"


@pytest.mark.parametrize(
    ("depth", "short"),
    [
        pytest.param("window", [True, True, False], id="far-plane-highest"),
        pytest.param("reversed", [False, True, True], id="far-plane-lowest-reversed-depth"),
    ],
)
def test_the_near_side_of_the_far_plane_at_either_end_of_the_values(depth, short):
    kind = KINDS[depth]
    far_plane = kind.far_plane
    values = np.array([0.0, 0.5, 1.0])
    assert kind.short_of_far_plane(values, far_plane).tolist() == short


def test_auto_range_of_infinite_depth_leaves_out_what_lies_beyond_its_far_end(tmp_path):
    # w = 0 is the near plane, drawn black; a w beyond 1, which the kind's
    # slack lets through, lies past infinity: clamped, not in the range.
    frame = np.repeat(np.array([0.0, 0.5, 1.1], dtype=np.float32), 4)[np.newaxis]
    levels, result = drawn(
        tmp_path / "auto.png", frame, "infinite", display_range="auto", near=1.0, far=10.0
    )
    assert levels == [0, 255, 0]
    assert (result.clamped, result.no_data) == (4, 0)
