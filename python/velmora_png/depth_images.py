"""Reading 16-bit grey PNG pictures of depth in fixed units, as depth cameras
and their datasets store it (millimetres, most often), 0 where there was no
reading."""

import io
from typing import BinaryIO, Optional, Tuple

import numpy as np
from PIL import Image

from .errors import FrameError

PNG_MAGIC = b"\x89PNG\r\n"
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
WHAT_IS_READ = (
    "velmora-png reads depth saved with numpy.save (.npy, .npz), raw float32 (--size WxH) "
    "and 16-bit grey PNGs of depth in fixed units (--scale)"
)


def read_depth_png(
    source: BinaryIO, path: str, prefix: bytes, size: Optional[Tuple[int, int]]
) -> "np.ndarray":
    """The depth of a 16-bit grey PNG whose first bytes, prefix, have been
    read, as an (H, W) uint16 frame. Refuses other pictures."""
    try:
        data = prefix + source.read()
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None
    try:
        with Image.open(io.BytesIO(data), formats=["PNG"]) as image:
            if image.mode not in SIXTEEN_BIT_GREY:
                kind = PICTURE_KINDS.get(image.mode, image.mode)
                raise FrameError(
                    f"{path} is a PNG picture of {kind}, not a depth frame; {WHAT_IS_READ}"
                )
            width, height = image.size
            if size is not None and size != image.size:
                raise FrameError(f"{path} is {width}x{height}, not {size[0]}x{size[1]}")
            frame = np.asarray(image)
    except (OSError, SyntaxError, ValueError) as error:
        raise FrameError(f"{path} is not a readable PNG picture: {error}") from None
    return frame.astype(FIXED_UNITS)
