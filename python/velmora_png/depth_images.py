"""Reading 16-bit grey PNG pictures of depth in fixed units, as depth cameras
and their datasets store it (millimetres, most often), 0 where there was no
reading."""

import io
import struct
import warnings
import zlib
from typing import BinaryIO, Optional, Tuple

import numpy as np
from PIL import Image

from .errors import FrameError
from .limits import MAX_DEFLATE_RATIO, MAX_PIXELS, check_memory

PNG_MAGIC = b"\x89PNG\r\n"
PNG_SIGNATURE = PNG_MAGIC + b"\x1a\n"
# What the rows of a PNG are inflated in while they are counted.
INFLATED_PIECE = 1 << 20
# The type depth in fixed units is read as, from a PNG or a .npy file.
FIXED_UNITS = np.dtype(np.uint16)
# Pillow's modes of a 16-bit grey PNG: I;16 (I;16B in some versions), or I,
# 32 bits a pixel, in older ones.
SIXTEEN_BIT_GREY = ("I;16", "I;16B", "I")
PICTURE_KINDS = {
    "1": "black and white",
    "L": "8-bit grey",
    "LA": "8-bit grey with alpha",
    "P": "palette colours",
    "RGB": "colours",
    "RGBA": "colours with alpha",
}
# A PNG of the largest frame, two bytes a pixel, even were it stored without
# compression, with room for its rows' filter bytes and chunks.
MAX_PNG_BYTES = 2 * 2 * MAX_PIXELS
WHAT_IS_READ = (
    "velmora-png reads depth saved with numpy.save (.npy, .npz), raw float32 (--size WxH), "
    "16-bit grey PNGs of depth in fixed units (--scale) and float32 TIFF and OpenEXR pictures"
)


def read_depth_png(
    source: BinaryIO, path: str, prefix: bytes, size: Optional[Tuple[int, int]]
) -> "np.ndarray":
    """The depth of a 16-bit grey PNG whose first bytes, prefix, have been
    read, as an (H, W) uint16 frame. Refuses other pictures, and sizes
    beyond any frame before decoding them."""
    try:
        data = prefix + source.read(MAX_PNG_BYTES + 1 - len(prefix))
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None
    if len(data) > MAX_PNG_BYTES:
        raise FrameError(
            f"{path} is a PNG file of more than {MAX_PNG_BYTES} bytes, beyond any frame"
        )
    try:
        with warnings.catch_warnings():
            # Pillow's warning of a large picture would be a line the command
            # does not own; the size is checked here instead.
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            image = Image.open(io.BytesIO(data), formats=["PNG"])
    except Image.DecompressionBombError:
        width, height = struct.unpack(">II", data[16:24])
        raise FrameError(
            f"{path} is a {width}x{height} PNG picture, more pixels than Pillow decodes"
        ) from None
    except (OSError, SyntaxError, ValueError) as error:
        raise FrameError(f"{path} is not a readable PNG picture: {error}") from None
    try:
        with image:
            if image.mode not in SIXTEEN_BIT_GREY:
                kind = PICTURE_KINDS.get(image.mode, image.mode)
                raise FrameError(
                    f"{path} is a PNG picture of {kind}, not a depth frame; {WHAT_IS_READ}"
                )
            width, height = image.size
            if size is not None and size != image.size:
                raise FrameError(f"{path} is {width}x{height}, not {size[0]}x{size[1]}")
            check_memory(width, height)
            check_held(path, width, height, data)
            frame = np.asarray(image)
    except MemoryError:
        raise FrameError(f"not enough memory to read {path}") from None
    except (OSError, SyntaxError, ValueError) as error:
        raise FrameError(f"{path} is not a readable PNG picture: {error}") from None
    return frame.astype(FIXED_UNITS)


def check_held(path: str, width: int, height: int, data: bytes) -> None:
    """Refuses a 16-bit grey picture whose size claims more rows than its
    bytes hold, before Pillow takes the memory of the claimed size: first
    as far as deflate can inflate them, then, for rows stored in order, as
    far as they do inflate. Pillow would draw the rows that are missing
    black."""
    needed = height * (1 + 2 * width)
    if needed > MAX_DEFLATE_RATIO * len(data):
        raise FrameError(
            f"{path} is cut short: a {width}x{height} 16-bit picture needs more than "
            f"its {len(data)} bytes can hold"
        )
    interlaced = data[28] != 0  # IHDR, which Pillow has read, holds it
    held = None if interlaced else inflated_length(data, needed)
    if held is not None and held < needed:
        raise FrameError(
            f"{path} is cut short: a {width}x{height} 16-bit picture needs {needed} bytes "
            f"of rows, and its data holds {held}"
        )


def inflated_length(data: bytes, most: int) -> Optional[int]:
    """How many bytes a PNG's image data inflates to, counted up to most
    without keeping them; None where its chunks or data cannot be read,
    which Pillow then reports."""
    inflating = zlib.decompressobj()
    held = 0
    position = len(PNG_SIGNATURE)
    try:
        while position + 8 <= len(data) and held <= most:
            length, kind = struct.unpack(">I4s", data[position : position + 8])
            if kind == b"IEND":
                break
            if kind == b"IDAT":
                pending = data[position + 8 : position + 8 + length]
                while pending and held <= most:
                    held += len(inflating.decompress(pending, INFLATED_PIECE))
                    pending = inflating.unconsumed_tail
            position += 12 + length
    except zlib.error:
        return None
    return held
