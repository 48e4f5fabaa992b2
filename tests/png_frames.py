"""Frames of depth for the tests of velmora-png, as engines and cameras store
them, the files that hold them, and the pictures convert's levels make of
them."""

import zipfile
from pathlib import Path

import pytest

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora  # noqa: E402

# The command's planes where it is given none.
DEFAULT_NEAR, DEFAULT_FAR = 1.0, 20.0


def grey_of(depths, near=DEFAULT_NEAR, far=DEFAULT_FAR):
    """The picture convert's levels of device depth make, clamped to 0..255."""
    levels = np.array(velmora.convert(np.asarray(depths, dtype=np.float64), near, far)[::3])
    return np.clip(levels, 0, 255).reshape(np.shape(depths))


def default_picture_of(path):
    """What velmora-png makes by default of a .npy file of window depth."""
    return grey_of(2 * np.load(path).astype(np.float64) - 1)


def reference(values, level_of, top=255):
    """level_of applied to each value in Python floats, truncated by int()
    (toward zero) and clamped to 0..top."""
    flat = [int(min(max(level_of(float(v)), 0), top)) for v in np.ravel(values)]
    return np.array(flat).reshape(np.shape(values))


def window_frame(height=8, width=12, seed=0):
    """Window depth that is not symmetric top to bottom."""
    return np.random.default_rng(seed).uniform(0.0, 1.0, (height, width)).astype(np.float32)


def scene_window(height=24, width=32, near=0.1, far=100.0):
    """Window depth of objects between 2 and 20 away, with the far plane's
    background (w = 1) along the top rows."""
    z = np.random.default_rng(7).uniform(2, 20, (height, width))
    window = (((far + near) - 2 * near * far / z) / (far - near) + 1) / 2
    window[:3] = 1.0
    return window.astype(np.float32)


def metres(height=8, width=12):
    z = np.random.default_rng(3).uniform(0.5, 100, (height, width))
    z[0, 0], z[-1, -1] = 0.5, 100
    return z


def millimetres(height=6, width=9):
    """A camera frame: distances 0.3 to 30 m in millimetres, no reading (0)
    in a corner, the largest value 65535 (65.535 m)."""
    units = np.random.default_rng(4).integers(300, 30000, (height, width)).astype(np.uint16)
    units[0, :2] = 0
    units[-1, -1] = 65535
    return units


# Fixed units are 16-bit: a mask, a label image or a 32-bit count is no depth,
# whatever the scale.
OTHER_UNSIGNED = [np.uint8, np.uint32, np.uint64]
# What a refusal of integers adds: how whole millimetres are read.
INTEGERS_FIX = (
    "; whole millimetres are read from 16-bit unsigned integers with --scale mm: "
    "save them with .astype(np.uint16), if they fit 0..65535"
)


def infinite_frame(near=0.1, far=20.0):
    z = np.random.default_rng(9).uniform(near, 3 * far, (12, 16))
    return (1 - near / z).astype(np.float32)


def frame_file(folder, name, seed=0, shape=(8, 12)):
    """A .npy file of window depth in float64."""
    path = Path(folder) / name
    np.save(path, np.random.default_rng(seed).uniform(0, 1, shape))
    return path


def save(tmp, array, name="in.npy"):
    np.save(tmp / name, array)
    return tmp / name


def png_file(tmp):
    """An 8-bit grey picture, which is no depth."""
    Image.fromarray(np.zeros((4, 4), np.uint8)).save(tmp / "depth.png")
    return tmp / "depth.png"


def sixteen_bit_png(tmp, units=None, name="camera.png"):
    Image.fromarray(millimetres() if units is None else units).save(tmp / name)
    return tmp / name


def picture_png(tmp, mode):
    Image.new(mode, (4, 4)).save(tmp / "picture.png")
    return tmp / "picture.png"


def npz(tmp, **arrays):
    np.savez(tmp / "frames.npz", **arrays)
    return tmp / "frames.npz"


def zipped(tmp, members):
    with zipfile.ZipFile(tmp / "frames.npz", "w") as archive:
        for name, content in members.items():
            archive.writestr(name, content)
    return Path("frames.npz")


def recording_in(folder):
    """A run's frames, a stack, and a file that is not a frame, in folder/run:
    the sources, and the picture of each frame by the name a batch gives it."""
    run_dir = Path(folder) / "run"
    run_dir.mkdir()
    frames = {f"frame_{k:04}.npy": window_frame(seed=k) for k in range(3)}
    for name, depth in frames.items():
        np.save(run_dir / name, depth)
    stack = np.stack([window_frame(seed=10 + k) for k in range(3)])
    np.save(run_dir / "stack.npy", stack)
    np.save(run_dir / "labels.npy", np.zeros((8, 12), np.int64))
    expected = {name.replace(".npy", ".png"): depth for name, depth in frames.items()}
    expected.update({f"stack_{k:04}.png": depth for k, depth in enumerate(stack)})
    sources = sorted(run_dir.iterdir())
    return sources, {
        name: grey_of(2 * depth.astype(np.float64) - 1) for name, depth in expected.items()
    }
