"""Pictures of distances: 16-bit PNGs in fixed units (--output-units), whose
distances past 16 bits are counted and refused or clamped, never wrapped;
float32 TIFF and OpenEXR pictures (--output-format), and the same pictures
read back as inputs. The scene's distances are test_depth_geometry's; here
the units, the formats, their names and what they refuse."""

import importlib.util
import sys

import pytest
from png_frames import save
from png_runs import run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402

needs_openimageio = pytest.mark.skipif(
    importlib.util.find_spec("OpenImageIO") is None,
    reason="OpenEXR pictures need OpenImageIO (python3-openimageio)",
)

# Distances in metres: whole millimetres and halves, a reading beyond 16
# bits of millimetres, one nearer than the first, and no reading at all.
METRES = np.array([[0.5, 1.2344, 2.0, 65.535], [np.nan, 3.0, 0.0002, 70.0]])


def units_in(path):
    with Image.open(path) as image:
        assert image.mode in ("I;16", "I")
        return np.asarray(image).astype(int).tolist()


def test_distances_past_sixteen_bits_are_refused_with_their_count(tmp_path, capsys):
    assert (
        run(
            save(tmp_path, METRES), tmp_path / "mm.png", "--depth", "linear", "--output-units", "mm"
        )
        == 2
    )
    error = capsys.readouterr().err
    assert "has 2 pixels nearer than 1 mm or beyond 65535 mm" in error, error
    assert "--out-of-range clamp" in error
    assert not (tmp_path / "mm.png").exists()


def test_distances_past_sixteen_bits_are_clamped_when_asked_never_wrapped(tmp_path, capsys):
    frame = velmora_png.write_png(
        METRES, tmp_path / "mm.png", depth="linear", output_units="mm", out_of_range="clamp"
    )
    assert (frame.clamped, frame.no_data) == (2, 1)
    assert units_in(tmp_path / "mm.png") == [[500, 1234, 2000, 65535], [0, 3000, 1, 65535]]
    assert (
        run(
            save(tmp_path, METRES),
            tmp_path / "cli.png",
            "--depth",
            "linear",
            "--output-units",
            "mm",
            "--out-of-range",
            "clamp",
        )
        == 0
    )
    assert "(4x2, 2 pixels clamped to 1..65535 mm, 1 without depth drawn as 0)" in (
        capsys.readouterr().out
    )
    assert (tmp_path / "cli.png").read_bytes() == (tmp_path / "mm.png").read_bytes()


@pytest.mark.parametrize(
    ("units", "readings"),
    [
        pytest.param("cm", [[50, 123, 200, 6554], [0, 300, 1, 7000]], id="cm"),
        pytest.param(5000, [[2500, 6172, 10000, 65535], [0, 15000, 1, 65535]], id="fifths-of-mm"),
    ],
)
def test_other_units(tmp_path, units, readings):
    velmora_png.write_png(
        METRES, tmp_path / "out.png", depth="linear", output_units=units, out_of_range="clamp"
    )
    assert units_in(tmp_path / "out.png") == readings


def test_float_tiff_holds_the_float32_distances_and_reads_back_to_them(tmp_path):
    velmora_png.write_png(METRES, tmp_path / "m.tiff", depth="linear", output_format="tiff")
    with Image.open(tmp_path / "m.tiff") as image:
        assert image.mode == "F"
        written = np.asarray(image)
    assert np.array_equal(written, METRES.astype(np.float32), equal_nan=True)
    velmora_png.write_png(
        tmp_path / "m.tiff", tmp_path / "again.tif", depth="linear", output_format="tiff"
    )
    with Image.open(tmp_path / "again.tif") as image:
        assert np.array_equal(np.asarray(image), written, equal_nan=True)
    # In millimetres, read back with their scale, to a 16-bit picture of them.
    velmora_png.write_png(
        METRES, tmp_path / "mm.tif", depth="linear", output_format="tiff", output_units="mm"
    )
    velmora_png.write_png(
        tmp_path / "mm.tif",
        tmp_path / "mm.png",
        scale="mm",
        output_units="mm",
        out_of_range="clamp",
    )
    assert units_in(tmp_path / "mm.png") == [[500, 1234, 2000, 65535], [0, 3000, 1, 65535]]


def test_sixteen_bit_tiff_is_depth_in_fixed_units(tmp_path):
    millimetres = np.array([[0, 1500], [2500, 65535]], dtype=np.uint16)
    Image.fromarray(millimetres).save(tmp_path / "camera.tif")
    velmora_png.write_png(
        tmp_path / "camera.tif", tmp_path / "mm.png", scale="mm", output_units="mm"
    )
    assert units_in(tmp_path / "mm.png") == millimetres.tolist()


def test_a_batch_names_its_pictures_after_their_format(tmp_path):
    inputs = [save(tmp_path, METRES, "a.npy"), save(tmp_path, METRES[::-1], "b.npy")]
    frames = velmora_png.write_pngs(inputs, tmp_path / "out", depth="linear", output_format="tiff")
    assert [frame.error for frame in frames] == [None, None]
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == ["a.tif", "b.tif"]


@pytest.mark.parametrize(
    ("made", "line"),
    [
        pytest.param(
            lambda path: path.write_bytes(b"II*\x00" + bytes(60)),
            "is not a readable TIFF picture",
            id="damaged",
        ),
        pytest.param(
            lambda path: Image.fromarray(np.zeros((4, 4), np.int32)).save(path, format="TIFF"),
            "is a TIFF picture of mode I, not a depth frame",
            id="32-bit-integers",
        ),
        pytest.param(
            lambda path: Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(path, format="TIFF"),
            "is a TIFF picture of mode RGB, not a depth frame",
            id="colours",
        ),
        pytest.param(
            lambda path: Image.new("F", (4, 4)).save(
                path, format="TIFF", save_all=True, append_images=[Image.new("F", (4, 4))]
            ),
            "is a TIFF of 2 pictures",
            id="two-pages",
        ),
    ],
)
def test_tiff_inputs_that_are_not_depth_are_refused(tmp_path, capsys, made, line):
    made(tmp_path / "input")
    assert run(tmp_path / "input", tmp_path / "out.png", "--depth", "linear") == 2
    error = capsys.readouterr().err
    assert error.count("\n") == 1 and line in error, error


def test_openexr_without_openimageio_says_what_to_install(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "OpenImageIO", None)  # an import of it fails
    (tmp_path / "depth.exr").write_bytes(b"v/1\x01" + bytes(60))
    assert run(tmp_path / "depth.exr", tmp_path / "out.png") == 2
    assert "apt-get install python3-openimageio" in capsys.readouterr().err
    with pytest.raises(velmora_png.FrameError, match="python3-openimageio"):
        velmora_png.Settings(output_format="exr")


@needs_openimageio
def test_openexr_holds_the_float32_distances_and_reads_back_to_them(tmp_path, capsys):
    velmora_png.write_png(METRES, tmp_path / "m.exr", depth="linear", output_format="exr")
    velmora_png.write_png(
        tmp_path / "m.exr", tmp_path / "m.tif", depth="linear", output_format="tiff"
    )
    with Image.open(tmp_path / "m.tif") as image:
        assert np.array_equal(np.asarray(image), METRES.astype(np.float32), equal_nan=True)
    (tmp_path / "damaged.exr").write_bytes(b"v/1\x01" + bytes(60))
    assert run(tmp_path / "damaged.exr", tmp_path / "out.png") == 2
    assert "damaged.exr is not a readable OpenEXR picture" in capsys.readouterr().err
