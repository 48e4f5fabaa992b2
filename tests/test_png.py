import subprocess
import sys
from pathlib import Path

import pytest

# The command-line tool is built on NumPy and Pillow.
np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora  # noqa: E402
import velmora_png  # noqa: E402

NEAR, FAR = 1.0, 20.0


def grey_of(depths):
    """The picture convert's levels make, clamped to 0..255."""
    levels = np.array(velmora.convert(depths, NEAR, FAR)[::3]).reshape(depths.shape)
    return np.clip(levels, 0, 255)


def read_png(path):
    with Image.open(path) as image:
        assert image.mode == "RGB"
        pixels = np.asarray(image)
    assert (pixels[..., 0] == pixels[..., 1]).all() and (pixels[..., 1] == pixels[..., 2]).all()
    return pixels[..., 0]


def run(*arguments):
    return velmora_png.main([str(argument) for argument in arguments])


@pytest.fixture
def frame(tmp_path):
    """A window-depth frame that is not symmetric top to bottom, with one
    pixel beyond the far plane and one behind the camera."""
    depth = np.linspace(0.0, 1.0, 12 * 8, dtype=np.float32).reshape(8, 12)
    depth[0, 0], depth[0, 1] = 1.01, 1.2
    path = tmp_path / "frame.npy"
    np.save(path, depth)
    return depth, path


def test_built_in_scene_is_converts_picture(tmp_path, capsys):
    output = tmp_path / "scene.png"
    assert run(output, "--near", NEAR, "--far", FAR, "--size", "64x48") == 0
    expected = grey_of(velmora_png.scene(64, 48, NEAR, FAR))
    picture = read_png(output)
    assert (picture == expected).all()
    assert len(np.unique(picture)) > 10  # spheres and ground, not a blank frame
    assert str(output) in capsys.readouterr().out


@pytest.mark.parametrize(
    ("flags", "read_as"),
    [
        ([], lambda depth: depth),
        (["--window-depth"], lambda depth: 2 * depth.astype(np.float64) - 1),
        (["--flip"], lambda depth: depth[::-1]),
        (["--window-depth", "--flip"], lambda depth: (2 * depth.astype(np.float64) - 1)[::-1]),
    ],
)
def test_flags_change_the_picture_as_documented(frame, tmp_path, flags, read_as):
    depth, path = frame
    output = tmp_path / "out.png"
    assert run(path, output, *flags, "--near", NEAR, "--far", FAR) == 0
    assert (read_png(output) == grey_of(read_as(depth))).all()


def test_raw_float32_input_and_clamping(frame, tmp_path, capsys):
    depth, _ = frame
    raw = tmp_path / "frame.raw"
    raw.write_bytes(depth.astype("<f4").tobytes())
    output = tmp_path / "out.png"
    assert run(raw, output, "--size", "12x8", "--window-depth", "--near", NEAR, "--far", FAR) == 0
    assert (read_png(output) == grey_of(2 * depth.astype(np.float64) - 1)).all()
    # 2 * 1.01 - 1 lies beyond the far plane, and 2 * 1.2 - 1 behind the camera.
    assert "2 pixels clamped" in capsys.readouterr().out


def save(tmp_path, array):
    path = tmp_path / "bad.npy"
    np.save(path, array)
    return path


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (lambda tmp: [tmp / "missing.npy"], "cannot read"),
        (lambda tmp: [tmp], "cannot read"),
        (lambda tmp: [save(tmp, np.zeros((4, 4), dtype=np.int32))], "holds int32"),
        (lambda tmp: [save(tmp, np.zeros((2, 4, 4)))], "holds a 3-D array"),
        (lambda tmp: [save(tmp, np.zeros((4, 4))), "--size", "5x4"], "is 4x4, not 5x4"),
        (lambda tmp: [save(tmp, np.array(["x"], dtype=object))], "is not a readable .npy file"),
        (lambda tmp: [(tmp / "raw").write_bytes(b"\0" * 10) and tmp / "raw", "--size", "2x2"], "has 10 bytes"),
        (lambda tmp: [(tmp / "raw").write_bytes(b"\0" * 16) and tmp / "raw"], "--size"),
        (lambda tmp: ["--size", "2by2"], "not WIDTHxHEIGHT"),
        (lambda tmp: ["--near", "one"], "'one' is not a number"),
        (lambda tmp: ["--far", "nan"], "not a finite number"),
        (lambda tmp: [tmp / "no-folder" / "x.npy"], "cannot read"),
        (lambda tmp: ["--window-depth"], "describes an input file"),
    ],
)
def test_bad_input_is_one_line_and_writes_nothing(tmp_path, capsys, arguments, message):
    output = tmp_path / "out.png"
    assert run(*arguments(tmp_path), output) != 0
    error = capsys.readouterr().err
    assert error.startswith("velmora-png: error:") and error.count("\n") == 1
    assert message in error
    assert not output.exists()
    assert not list(tmp_path.glob(".velmora-*"))


def test_unwritable_output_leaves_nothing(tmp_path, capsys):
    output = tmp_path / "missing-folder" / "out.png"
    assert run(output, "--size", "8x8") != 0
    assert "cannot write" in capsys.readouterr().err
    assert not output.exists()


def test_installed_command(tmp_path):
    command = Path(sys.executable).with_name("velmora-png")
    output = tmp_path / "scene.png"
    finished = subprocess.run([command, output], capture_output=True, text=True, check=True)
    assert finished.stdout.startswith(f"wrote {output}")
    with Image.open(output) as image:
        assert image.size == velmora_png.SCENE_SIZE
