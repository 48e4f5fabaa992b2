"""Depth frames turned into grey PNG pictures through velmora.convert."""

import io
from typing import NamedTuple, Tuple

import numpy as np
from PIL import Image

import velmora

from .errors import FrameError
from .settings import Settings

# zlib's fastest level: smooth depth pictures compress well at any level, and
# a 4K frame is written in a fraction of a second.
PNG_COMPRESS_LEVEL = 1
# Values converted by one call of convert; see grey_levels.
VALUES_PER_BAND = 1 << 17


class Picture(NamedTuple):
    png: bytes
    width: int
    height: int
    clamped: int  # pixels whose level lay outside 0..255


def depth_values(frame: "np.ndarray", window_depth: bool) -> "np.ndarray":
    """The values as normalised device depth in a type convert reads: native
    float32 or float64, whatever the file's float type and byte order."""
    if window_depth:
        return 2 * frame.astype(np.float64) - 1
    if frame.dtype in (np.float32, np.float64):
        return frame
    # float16, longdouble, or the other byte order
    return frame.astype(np.float32 if frame.dtype.itemsize <= 4 else np.float64)


def grey_levels(frame: "np.ndarray", settings: Settings) -> Tuple["np.ndarray", int]:
    """The frame's grey levels, clamped to 0..255, and how many were clamped.

    A band of rows at a time: convert's result (three list slots a value) then
    stays in the processor's cache and in memory the allocator reuses,
    instead of fresh pages for a whole frame's list, which was a third of
    the time of a 1080p frame."""
    height, width = frame.shape
    rows = max(1, VALUES_PER_BAND // width)
    grey = np.empty((height, width), dtype=np.uint8)
    clamped = 0
    if settings.flip:
        frame = frame[::-1]
    for top in range(0, height, rows):
        band = depth_values(frame[top : top + rows], settings.window_depth)
        levels = velmora.convert(band, settings.near, settings.far)[::3]
        try:
            # bytearray reads a list of ints several times faster than NumPy.
            grey[top : top + rows] = np.frombuffer(bytearray(levels), dtype=np.uint8).reshape(
                band.shape
            )
        except ValueError:  # some levels lie outside 0..255
            wide = np.array(levels, dtype=np.int64).reshape(band.shape)
            clamped += int(np.count_nonzero((wide < 0) | (wide > 255)))
            grey[top : top + rows] = np.clip(wide, 0, 255)
    return grey, clamped


def picture(frame: "np.ndarray", settings: Settings) -> Picture:
    """The frame's grey picture, encoded as an 8-bit greyscale PNG."""
    height, width = frame.shape
    try:
        grey, clamped = grey_levels(frame, settings)
        encoded = io.BytesIO()
        Image.fromarray(grey, mode="L").save(
            encoded, format="PNG", compress_level=PNG_COMPRESS_LEVEL
        )
    except MemoryError:
        raise FrameError(f"not enough memory to convert a {width}x{height} frame") from None
    return Picture(encoded.getvalue(), width, height, clamped)
