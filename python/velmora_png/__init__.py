"""velmora-png: writes a depth buffer as a grey PNG picture.

    velmora-png [INPUT] OUTPUT.png [--near N] [--far F] [--size WxH]
                [--window-depth] [--flip]

INPUT is a 2-D float32 or float64 NumPy .npy file, or a raw little-endian
float32 file of --size WxH. Without INPUT a built-in scene is rendered: a few
spheres in front of a ground plane, seen through a perspective projection
with the given near and far planes.
"""

import argparse
import math
import os
import sys
import tempfile
from typing import BinaryIO, Optional, Sequence, Tuple, Union

try:
    import numpy as np
    from PIL import Image
except ImportError as missing:
    # The module itself needs neither; the command is installed with it.
    sys.stderr.write(f"velmora-png: needs NumPy and Pillow ({missing.name} is missing): "
                     "pip install 'velmora[png]'\n")
    raise SystemExit(2) from None

import velmora

NPY_MAGIC = b"\x93NUMPY"
SCENE_SIZE = (640, 480)


class UsageError(Exception):
    """A problem with what the user asked for, reported in one line."""


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def finite_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def frame_size(text: str) -> Tuple[int, int]:
    width, separator, height = text.lower().partition("x")
    if separator and width.isdigit() and height.isdigit() and int(width) > 0 and int(height) > 0:
        return int(width), int(height)
    raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT, for example 640x480")


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = OneLineParser(
        prog="velmora-png",
        description="Write a depth buffer as a grey PNG picture.",
    )
    parser.add_argument("input", nargs="?", help=".npy file or raw little-endian float32 file; "
                        "without it, a built-in scene")
    parser.add_argument("output", help="the PNG file to write")
    parser.add_argument("--near", type=finite_number, default=1.0, help="near plane distance (default 1)")
    parser.add_argument("--far", type=finite_number, default=20.0, help="far plane distance (default 20)")
    parser.add_argument("--size", type=frame_size, help="WIDTHxHEIGHT of a raw input file, or of the built-in scene")
    parser.add_argument("--window-depth", action="store_true",
                        help="the input file holds window depth in 0..1, as OpenGL read-backs give it")
    parser.add_argument("--flip", action="store_true", help="flip the rows (OpenGL's run bottom-up)")
    return parser.parse_intermixed_args(None if argv is None else list(argv))


def scene(width: int, height: int, near: float, far: float) -> "np.ndarray":
    """Normalised device depth (-1 near .. 1 far) of the built-in scene, row 0
    at the top: spheres standing on a ground plane, through a 60-degree
    perspective camera at the origin looking down -z."""
    tangent = math.tan(math.radians(30))
    columns = ((np.arange(width) + 0.5) / width * 2 - 1) * tangent * width / height
    rows = (1 - (np.arange(height) + 0.5) / height * 2) * tangent
    x, y = np.meshgrid(columns, rows)
    rays = np.stack([x, y, -np.ones_like(x)], axis=-1)  # view-axis length 1

    ground = -1.5
    with np.errstate(divide="ignore", invalid="ignore"):
        distance = np.where(y < 0, ground / y, np.inf)  # along the view axis
    a = np.einsum("...i,...i", rays, rays)
    for position, radius in [((-2.2, -0.5, -8.0), 1.0), ((0.6, 0.0, -11.0), 1.5), ((3.0, -0.8, -6.5), 0.7)]:
        centre = np.array(position)
        b = rays @ centre
        gap = b * b - a * (centre @ centre - radius * radius)
        with np.errstate(invalid="ignore"):
            hit = (b - np.sqrt(gap)) / a
        distance = np.minimum(distance, np.where(gap >= 0, hit, np.inf))

    visible = (distance >= near) & (distance <= far)
    with np.errstate(divide="ignore", invalid="ignore"):
        ndc = (far + near) / (far - near) - 2 * far * near / ((far - near) * distance)
    return np.where(visible, ndc, 1.0)  # the cleared depth buffer is the far plane


def read_depths(path: str, size: Optional[Tuple[int, int]]) -> "np.ndarray":
    try:
        with open(path, "rb") as source:
            if source.read(len(NPY_MAGIC)) == NPY_MAGIC:
                source.seek(0)
                return read_npy(source, path, size)
            source.seek(0)
            data = source.read()
    except OSError as error:
        raise UsageError(f"cannot read {path}: {error.strerror}") from None
    if size is None:
        raise UsageError(f"{path} is not a .npy file; give the size of raw float32 input with --size WxH")
    width, height = size
    if len(data) != width * height * 4:
        raise UsageError(f"{path} has {len(data)} bytes; {width}x{height} float32 needs {width * height * 4}")
    return np.frombuffer(data, dtype="<f4").reshape(height, width)


def read_npy(source: BinaryIO, path: str, size: Optional[Tuple[int, int]]) -> "np.ndarray":
    try:
        depths = np.load(source, allow_pickle=False)
    except ValueError as error:
        raise UsageError(f"{path} is not a readable .npy file: {error}") from None
    if depths.dtype not in (np.float32, np.float64):
        raise UsageError(f"{path} holds {depths.dtype}; velmora-png reads float32 or float64")
    if depths.ndim != 2:
        raise UsageError(f"{path} holds a {depths.ndim}-D array; velmora-png reads 2-D frames")
    if size is not None and size != (depths.shape[1], depths.shape[0]):
        raise UsageError(f"{path} is {depths.shape[1]}x{depths.shape[0]}, not {size[0]}x{size[1]}")
    return depths


def picture(depths: "np.ndarray", near: float, far: float) -> Tuple["Image.Image", int]:
    """The frame's grey picture as an RGB PIL image, and how many pixels were
    clamped to 0..255."""
    height, width = depths.shape
    levels = velmora.convert(depths, near, far)
    try:
        # convert's flat R, G, B list is already the picture's byte layout;
        # bytearray reads a list of ints several times faster than bytes.
        pixels: Union[bytes, bytearray] = bytearray(levels)
        clamped = 0
    except ValueError:  # some levels lie outside 0..255
        grey = np.array(levels[::3], dtype=np.int64)
        clamped = int(np.count_nonzero((grey < 0) | (grey > 255)))
        pixels = np.clip(grey, 0, 255).astype(np.uint8).repeat(3).tobytes()
    return Image.frombytes("RGB", (width, height), bytes(pixels)), clamped


def write_png(image: "Image.Image", output: str) -> None:
    """Writes through a temporary file beside the output, so that no partial
    file is ever left under the output's name."""
    folder = os.path.dirname(os.path.abspath(output))
    handle, temporary = tempfile.mkstemp(prefix=".velmora-", suffix=".png", dir=folder)
    try:
        with os.fdopen(handle, "wb") as target:
            # zlib's fastest level: a 4K frame is written in a fraction of a
            # second, and smooth depth pictures compress well at any level.
            image.save(target, format="PNG", compress_level=1)
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        options = parse_arguments(argv)
        if options.input is None:
            if options.window_depth:
                raise UsageError("--window-depth describes an input file; the built-in scene is device depth")
            width, height = options.size or SCENE_SIZE
            depths = scene(width, height, options.near, options.far)
        else:
            depths = read_depths(options.input, options.size)
            if options.window_depth:
                depths = 2 * depths.astype(np.float64) - 1
        if options.flip:
            depths = depths[::-1]
        image, clamped = picture(depths, options.near, options.far)
        try:
            write_png(image, options.output)
        except OSError as error:
            raise UsageError(f"cannot write {options.output}: {error.strerror}") from None
    except UsageError as error:
        print(f"velmora-png: error: {error}", file=sys.stderr)
        return 2
    height, width = depths.shape
    print(f"wrote {os.path.abspath(options.output)} ({width}x{height}, {clamped} pixels clamped to 0..255)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
