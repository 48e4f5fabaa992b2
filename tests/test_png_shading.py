"""Shading against geometry: linear, inverse (1/z) and log depth, near dark
and near bright, in 8 and 16 bits and through a colour map, of a scene
stored as a depth buffer holds it (window depth in float32) and as
distances, at named pixels whose distance the scene gives: the level
computed here in plain Python floats, within one level (the float32
storage moves a distance by a fraction of a level at most)."""

import png_geometry as scene
import pytest
from png_runs import read_png, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")

import velmora_png  # noqa: E402

NEAR = 0.5
RANGE = (4.0, 16.0)
Z = scene.distances(2)
PIXELS = {
    "wall": scene.WALL_PIXEL,
    "static-sphere": scene.STATIC_PIXEL,
    "moving-sphere": scene.pixel_of(scene.moving(2)[0]),
}
STORED = {
    "window": (scene.window_depth(Z, NEAR, scene.FAR).astype(np.float32), dict(near=NEAR)),
    "linear": (Z, dict(depth="linear")),
}


@pytest.mark.parametrize("stored", sorted(STORED))
@pytest.mark.parametrize("bits", [8, 16])
@pytest.mark.parametrize("near_bright", [False, True], ids=["near-dark", "near-bright"])
@pytest.mark.parametrize("shading", ["linear", "inverse", "log"])
def test_named_pixels_have_the_level_of_their_distance(
    tmp_path, shading, near_bright, bits, stored
):
    frame, kind = STORED[stored]
    velmora_png.write_png(
        frame,
        tmp_path / "out.png",
        far=scene.FAR,
        display_range=RANGE,
        shading=shading,
        near_bright=near_bright,
        bits=bits,
        **kind,
    )
    _, levels = read_png(tmp_path / "out.png")
    top = (1 << bits) - 1
    for name, pixel in PIXELS.items():
        expected = scene.level(float(Z[pixel]), RANGE, shading, top, near_bright)
        assert abs(int(levels[pixel]) - expected) <= 1, (name, int(levels[pixel]), expected)


def test_near_bright_is_the_negative_and_leaves_pixels_without_depth(tmp_path):
    z = Z.copy()
    z[0, :5] = np.nan
    for near_bright in (False, True):
        velmora_png.write_png(
            z,
            tmp_path / f"{near_bright}.png",
            depth="linear",
            far=scene.FAR,
            near_bright=near_bright,
            no_data=7,
        )
    _, dark = read_png(tmp_path / "False.png")
    _, bright = read_png(tmp_path / "True.png")
    assert (bright[0, :5] == 7).all() and (dark[0, :5] == 7).all()
    assert (bright[1:] == 255 - dark[1:].astype(int)).all()


def test_the_range_of_the_frames_is_spread_by_the_shading(tmp_path, capsys):
    """--range auto with inverse shading: the nearest distance of the frame
    white (near bright), the wall black, in the command as pasted."""
    np.save(tmp_path / "z.npy", Z)
    arguments = ["--depth", "linear", "--far", scene.FAR, "--range", "auto"]
    assert (
        run(
            tmp_path / "z.npy",
            tmp_path / "out.png",
            *arguments,
            "--shading",
            "inverse",
            "--near-bright",
        )
        == 0
    )
    ends = (float(Z.min()), scene.WALL)
    assert capsys.readouterr().out.endswith(f"--range {ends[0]!r}:{ends[1]!r})\n")
    _, levels = read_png(tmp_path / "out.png")
    assert levels[np.unravel_index(np.argmin(Z), Z.shape)] == 255
    assert levels[scene.WALL_PIXEL] == 0
    static = scene.level(float(Z[scene.STATIC_PIXEL]), ends, "inverse", near_bright=True)
    assert abs(int(levels[scene.STATIC_PIXEL]) - static) <= 1


def test_a_colour_map_draws_the_shaded_levels(tmp_path):
    pytest.importorskip("matplotlib", reason="colour maps need matplotlib")
    for colour_map in (None, "viridis"):
        velmora_png.write_png(
            Z,
            tmp_path / f"{colour_map}.png",
            depth="linear",
            far=scene.FAR,
            display_range=RANGE,
            shading="log",
            near_bright=True,
            colour_map=colour_map,
        )
    grey_mode, grey = read_png(tmp_path / "None.png")
    mode, indices = read_png(tmp_path / "viridis.png")
    assert (grey_mode, mode) == ("L", "P")
    assert (indices == grey).all()


def test_a_frame_at_the_camera_cannot_be_shaded_by_its_inverse(tmp_path):
    z = Z.copy()
    z[0, 0] = 0.0
    with pytest.raises(velmora_png.FrameError) as refusal:
        velmora_png.write_png(
            z, tmp_path / "out.png", depth="linear", display_range="auto", shading="inverse"
        )
    assert str(refusal.value) == (
        "inverse shading needs a display range whose nearest distance is above 0, and the "
        "range of the array starts at 0; give --range NEAREST:FARTHEST above 0"
    )
    assert list(tmp_path.iterdir()) == []
