"""velmora-png reads the depth of engines and cameras and draws it in colour:
infinite depth (w = 1 - near / z), 16-bit grey PNGs and uint16 arrays of
depth in fixed units, and colour maps as palette PNGs. Levels are checked
against references in plain Python floats. The requests among them that
cannot be carried out are in test_png_command.py."""

import io
import math
import sys

import processes
import pytest
from png_frames import (
    INTEGERS_FIX,
    OTHER_UNSIGNED,
    infinite_frame,
    millimetres,
    reference,
    save,
    sixteen_bit_png,
)
from png_runs import COMMAND, read_png, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402
from velmora_png.colour_maps import palette  # noqa: E402

NEAR, FAR = 0.1, 20.0


@pytest.mark.parametrize("dtype", OTHER_UNSIGNED, ids=lambda dtype: np.dtype(dtype).name)
def test_api_refuses_unsigned_integers_other_than_sixteen_bits(tmp_path, dtype):
    units = millimetres().astype(dtype)
    what = (
        f"{8 * units.itemsize}-bit unsigned integers, not floating-point depth values"
        f"{INTEGERS_FIX}"
    )
    with pytest.raises(velmora_png.FrameError) as refusal:
        velmora_png.write_png(units, tmp_path / "out.png", scale="mm")
    assert str(refusal.value) == f"the array holds {what}"
    source = save(tmp_path, units)
    (failed,) = velmora_png.write_pngs([source], tmp_path / "out", scale="mm")
    assert failed.error == f"{source} holds {what}"
    assert list((tmp_path / "out").iterdir()) == []
    assert not (tmp_path / "out.png").exists()


def test_infinite_depth_is_decoded_exactly(tmp_path):
    near, far = 0.5, 7.3
    # Distances where truncation decides (multiples of far / 255 and their
    # float32 neighbours), random ones, and beyond the far plane.
    steps = np.arange(math.ceil(255 * near / far), 300) * far / 255
    w = np.concatenate(
        [
            (1 - near / steps).astype(np.float32),
            np.nextafter((1 - near / steps).astype(np.float32), np.float32(1)),
            np.random.default_rng(2).uniform(0, 0.999, 600).astype(np.float32),
            np.float32([0.0, 0.9999999]),
        ]
    )
    w = w[: w.size // 30 * 30].reshape(-1, 30)
    frame = velmora_png.write_png(w, tmp_path / "out.png", near=near, far=far, depth="infinite")
    mode, found = read_png(tmp_path / "out.png")
    assert mode == "L"
    expected = reference(w, lambda v: 255 * (near / (1 - v)) / far)
    assert (found == expected).all()
    assert frame.clamped == sum(255 * (near / (1 - float(v))) / far >= 256 for v in w.ravel())
    assert frame.no_data == 0


def test_infinite_depth_of_one_is_infinitely_far_and_beyond_it_behind(tmp_path):
    w = np.array([[0.0, 0.5, 1.0, 1.1, np.nan]])
    frame = velmora_png.write_png(
        w, tmp_path / "out.png", near=1, far=4, depth="infinite", no_data=7
    )
    assert read_png(tmp_path / "out.png")[1].tolist() == [[63, 127, 7, 0, 7]]
    assert (frame.no_data, frame.clamped) == (2, 1)  # 1 and NaN; behind the camera


@pytest.mark.parametrize(
    ("scale", "units_a_metre", "far"),
    [
        pytest.param("mm", 1000, 30, id="mm"),
        pytest.param("cm", 100, 300, id="cm"),
        pytest.param("dm", 10, 3000, id="dm"),
        pytest.param("m", 1, 30000, id="m"),
        pytest.param("5000", 5000, 30, id="a-fifth-of-a-millimetre"),
        pytest.param("1000.0", 1000, 30, id="number"),
        pytest.param("0.5", 0.5, 60000, id="units-of-two-metres"),
    ],
)
def test_sixteen_bit_png_is_linear_depth_of_its_scale(tmp_path, capsys, scale, units_a_metre, far):
    units = millimetres()
    source = sixteen_bit_png(tmp_path, units)
    assert run(source, tmp_path / "out.png", "--scale", scale, "--far", far) == 0
    mode, found = read_png(tmp_path / "out.png")
    assert mode == "L"
    levels = reference(units, lambda v: 255 * (v / units_a_metre) / far)
    readings = units != 0
    assert (found[readings] == levels[readings]).all()
    assert (found[~readings] == 0).all()
    beyond = sum(255 * (int(v) / units_a_metre) / far >= 256 for v in units.ravel())
    # Linear depth has no near plane: the share of the frame by the far plane only.
    by_far = np.count_nonzero(readings & (levels >= 254)) / units.size
    assert capsys.readouterr().out.endswith(
        f"({units.shape[1]}x{units.shape[0]}, {beyond} pixels clamped to 0..255, "
        f"2 without depth drawn as 0; far {float(far):g}: {by_far:.1%} within a level of far)\n"
    )


def test_fixed_units_from_every_source(tmp_path):
    """A 16-bit PNG and a uint16 .npy (of either byte order), by path,
    through --out-dir, on standard input and as an array give the same
    picture; float millimetres too."""
    units = millimetres()
    expected = reference(units, lambda v: 255 * (v / 1000) / 40)
    expected[units == 0] = 0
    sixteen_bit_png(tmp_path, units, "a.png")
    save(tmp_path, units, "b.npy")
    save(tmp_path, units.astype(">u2"), "big-endian.npy")
    assert (
        run(
            tmp_path / "a.png",
            tmp_path / "b.npy",
            tmp_path / "big-endian.npy",
            "--out-dir",
            tmp_path / "out",
            "--scale",
            "mm",
            "--far",
            40,
        )
        == 0
    )
    for name in ("a.png", "b.png", "big-endian.png"):
        assert (read_png(tmp_path / "out" / name)[1] == expected).all(), name
    piped = processes.run(
        [COMMAND, "-", "-", "--scale", "mm", "--far", "40"],
        input=(tmp_path / "a.png").read_bytes(),
        capture_output=True,
        check=True,
    )
    assert (read_png(io.BytesIO(piped.stdout))[1] == expected).all()
    floats = np.where(units == 0, np.nan, units.astype(np.float32))
    for source in (units, units.astype(">u2"), floats):
        velmora_png.write_png(source, tmp_path / "c.png", far=40, scale=1000)
        assert (read_png(tmp_path / "c.png")[1] == expected).all()


@pytest.mark.parametrize(
    ("scale", "units_a_metre", "far"),
    [
        pytest.param("mm", 1000, "65.535", id="mm"),
        pytest.param("5000", 5000, "13.107", id="a-fifth-of-a-millimetre"),
    ],
)
def test_every_fixed_unit_has_its_level_in_sixteen_bits(
    tmp_path, capsys, scale, units_a_metre, far
):
    """Each of the 65,536 values of a 16-bit PNG, with --far the distance of
    the largest, so that each value's level is the value itself but for
    rounding and lies on the edge of the level below: a division by the
    scale rounded to float32 puts a third to two thirds of them one level
    low. The reference is trunc(65535 * (value / scale) / far) in Python
    floats."""
    units = np.arange(65536, dtype=np.uint16).reshape(256, 256)
    source = sixteen_bit_png(tmp_path, units)
    arguments = ["--scale", scale, "--far", far, "--bits", "16"]
    assert run(source, tmp_path / "out.png", *arguments) == 0
    mode, found = read_png(tmp_path / "out.png")
    assert mode.startswith("I")
    expected = [min(int(65535 * (v / units_a_metre) / float(far)), 65535) for v in range(65536)]
    expected[0] = 0  # no reading
    off = np.flatnonzero(found.ravel() != expected)
    assert off.size == 0, (
        f"{off.size} of 65,536 values are off their level, the first {off[0]}: "
        f"{found.ravel()[off[0]]}, not {expected[off[0]]}"
    )
    by_far = np.count_nonzero(np.array(expected[1:]) // 257 >= 254) / len(expected)
    assert capsys.readouterr().out.endswith(
        "(256x256, 0 pixels clamped to 0..65535, 1 without depth drawn as 0; "
        f"far {float(far):g}: {by_far:.1%} within a level of far)\n"
    )


@pytest.fixture
def matplotlib():
    return pytest.importorskip("matplotlib", reason="colour maps need matplotlib")


@pytest.mark.parametrize("option", ["--colour-map", "--color-map"])
def test_colour_map_keeps_every_level_as_its_index(tmp_path, matplotlib, option):
    source = save(tmp_path, infinite_frame())
    planes = ["--depth", "infinite", "--near", NEAR, "--far", FAR]
    assert run(source, tmp_path / "grey.png", *planes) == 0
    assert run(source, tmp_path / "colour.png", *planes, option, "magma") == 0
    with Image.open(tmp_path / "colour.png") as image:
        assert image.mode == "P"
        indices, colours = np.asarray(image), image.getpalette()
    grey = read_png(tmp_path / "grey.png")[1]
    assert (indices == grey).all()
    magma = matplotlib.colormaps["magma"]
    assert colours[:3] == list(magma(0.0, bytes=True)[:3])
    assert colours[765:768] == list(magma(1.0, bytes=True)[:3])
    assert len(colours) == 768
    # Level k is drawn in the map's colour at k / 255, the levels between too.
    assert colours == [part for k in range(256) for part in magma(k / 255, bytes=True)[:3]]
    # A palette costs its 768 bytes, not three channels.
    assert (tmp_path / "colour.png").stat().st_size < (tmp_path / "grey.png").stat().st_size + 1024


def test_unknown_colour_map_names_the_perceptual_ones(tmp_path, matplotlib, capsys):
    assert run("--scene", tmp_path / "out.png", "--colour-map", "rainbowish") == 2
    assert capsys.readouterr().err == (
        "velmora-png: error: matplotlib knows no colour map 'rainbowish'; perceptual ones are "
        "viridis, magma, inferno, plasma, cividis\n"
    )


def test_unknown_colour_map_refuses_a_batch_before_any_frame(tmp_path, matplotlib, capsys):
    sources = [save(tmp_path, infinite_frame(), f"f{k}.npy") for k in range(2)]
    arguments = ["--out-dir", tmp_path / "out", "--depth", "infinite", "--colour-map", "rainbowish"]
    assert run(*sources, *arguments) == 2
    assert capsys.readouterr().err == (
        "velmora-png: error: matplotlib knows no colour map 'rainbowish'; perceptual ones are "
        "viridis, magma, inferno, plasma, cividis\n"
    )
    assert not (tmp_path / "out").exists()


def test_colour_map_without_matplotlib_names_the_extra(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    palette.cache_clear()
    try:
        assert run("--scene", tmp_path / "out.png", "--colour-map", "viridis") == 2
    finally:
        palette.cache_clear()
    assert capsys.readouterr().err == (
        "velmora-png: error: the colour map viridis needs matplotlib: pip install "
        "'velmora[colour]', or apt-get install python3-matplotlib\n"
    )
    assert not (tmp_path / "out.png").exists()
