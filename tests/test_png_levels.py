"""velmora-png's pictures are convert's levels of the frame: the options that
say how a frame is stored (--depth, --flip, --size), frames converted in
bands, raw float32 and every floating-point .npy, and the defaults the API
and the command share."""

import pytest
from png_frames import default_picture_of, grey_of, window_frame
from png_runs import read_grey, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")

import velmora  # noqa: E402
import velmora_png  # noqa: E402
from velmora_png.picturing import VALUES_PER_BAND  # noqa: E402

NEAR, FAR = 1.0, 20.0


@pytest.fixture
def frame(tmp_path):
    """A window-depth frame with one pixel beyond the far plane and one
    behind the camera."""
    depth = window_frame()
    depth[0, 0], depth[0, 1] = 1.01, 1.2
    path = tmp_path / "frame.npy"
    np.save(path, depth)
    return depth, path


@pytest.mark.parametrize(
    ("flags", "read_as"),
    [
        pytest.param([], lambda depth: 2 * depth.astype(np.float64) - 1, id="window-by-default"),
        pytest.param(["--depth", "device"], lambda depth: depth, id="device-depth"),
        pytest.param(
            ["--window-depth"], lambda depth: 2 * depth.astype(np.float64) - 1, id="window-depth"
        ),
        pytest.param(
            ["--depth", "device", "--flip"], lambda depth: depth[::-1], id="device-depth-flip"
        ),
        pytest.param(
            ["--flip"],
            lambda depth: (2 * depth.astype(np.float64) - 1)[::-1],
            id="window-depth-flip",
        ),
        pytest.param(
            ["--size", "12x8"],
            lambda depth: 2 * depth.astype(np.float64) - 1,
            id="size-that-matches",
        ),
    ],
)
def test_flags_change_the_picture_as_documented(frame, tmp_path, flags, read_as):
    depth, path = frame
    output = tmp_path / "out.png"
    assert run(path, output, *flags, "--near", NEAR, "--far", FAR) == 0
    assert (read_grey(output) == grey_of(read_as(depth))).all()


@pytest.mark.parametrize(
    "shape",
    [(1, 1000), (3, 1000), (700, 1000), (2, VALUES_PER_BAND + 3)],
    ids=["one-row", "three-rows", "several-bands", "rows-wider-than-a-band"],
)
def test_frames_converted_in_bands_match_one_call(tmp_path, shape):
    # Large enough that a frame takes several calls of convert, a band each.
    depth = np.random.default_rng(shape[0]).uniform(-1.1, 1.1, shape)
    frame = velmora_png.write_png(depth, tmp_path / "out.png", near=NEAR, far=FAR, depth="device")
    assert (read_grey(tmp_path / "out.png") == grey_of(depth)).all()
    levels = np.array(velmora.convert(depth, NEAR, FAR)[::3])
    assert frame.clamped == np.count_nonzero((levels < 0) | (levels > 255))


def test_raw_frame_of_one_pixel(tmp_path):
    """Four bytes: fewer than a .npy file's magic, which is read first."""
    raw = tmp_path / "pixel.raw"
    raw.write_bytes(np.float32(0.5).tobytes())
    assert run(raw, tmp_path / "out.png", "--size", "1x1") == 0
    assert (read_grey(tmp_path / "out.png") == grey_of([[2 * 0.5 - 1]])).all()


def test_raw_float32_input_and_clamping(frame, tmp_path, capsys):
    depth, _ = frame
    raw = tmp_path / "frame.raw"
    raw.write_bytes(depth.astype("<f4").tobytes())
    output = tmp_path / "out.png"
    assert run(raw, output, "--size", "12x8", "--window-depth", "--near", NEAR, "--far", FAR) == 0
    assert (read_grey(output) == grey_of(2 * depth.astype(np.float64) - 1)).all()
    # 2 * 1.01 - 1 lies beyond the far plane, and 2 * 1.2 - 1 behind the camera.
    assert "2 pixels clamped" in capsys.readouterr().out


@pytest.mark.parametrize(
    ("dtype", "fortran", "version"),
    [
        pytest.param("<f4", False, (1, 0), id="float32"),
        pytest.param(">f4", False, (1, 0), id="big-endian-float32"),
        pytest.param(">f8", False, (1, 0), id="big-endian-float64"),
        pytest.param("<f2", False, (1, 0), id="float16"),
        pytest.param("=g", False, (1, 0), id="longdouble"),
        pytest.param("<f8", True, (1, 0), id="fortran-order"),
        pytest.param("<f4", False, (2, 0), id="npy-version-2"),
        pytest.param("<f4", False, (3, 0), id="npy-version-3"),
    ],
)
@pytest.mark.parametrize("depth", ["window", "device"])
def test_any_floating_npy_is_read_as_its_values(tmp_path, dtype, fortran, version, depth):
    # Device depth beyond -1..1 too, where the levels leave 0..255.
    values = window_frame() if depth == "window" else 2.8 * window_frame() - 1.4
    values = values.astype(dtype)
    path = tmp_path / "frame.npy"
    with open(path, "wb") as target:
        np.lib.format.write_array(
            target, np.asfortranarray(values) if fortran else values, version=version
        )
    assert run(path, tmp_path / "out.png", "--depth", depth) == 0
    wide = values.astype(np.float64)
    expected = grey_of(2 * wide - 1 if depth == "window" else wide)
    assert (read_grey(tmp_path / "out.png") == expected).all()


@pytest.mark.parametrize("dtype", ["=g", ">f8"], ids=["long-double", "big-endian-double"])
def test_wide_device_depth_keeps_double_precision(tmp_path, dtype):
    # The last double of level 44, whose nearest float32 has level 45.
    path = tmp_path / "frame.npy"
    np.save(path, np.array([[0.5087719298245613]], dtype=dtype))
    assert run(path, tmp_path / "out.png", "--depth", "device") == 0
    assert read_grey(tmp_path / "out.png").tolist() == [[44]]


def test_defaults_of_the_api_and_the_command(tmp_path, frame):
    """Window depth between planes at 1 and 20."""
    depth, path = frame
    written = velmora_png.write_png(depth, tmp_path / "one.png")
    (batch,) = velmora_png.write_pngs([path], tmp_path / "out")
    assert run(path, tmp_path / "command.png") == 0
    for output in ("one.png", "out/frame.png", "command.png"):
        assert (read_grey(tmp_path / output) == default_picture_of(path)).all(), output
    assert written[2:] == batch[2:]
    assert written[2:7] == (12, 8, 2, None, 0)
    assert written.display_range == (0.0, 20.0)
