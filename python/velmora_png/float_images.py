"""Reading depth from TIFF and OpenEXR pictures: one grey channel of float32
distances (what velmora-png --output-format writes, and what renderers and
datasets save), or 16-bit fixed units in a TIFF. TIFF is read by Pillow;
OpenEXR by OpenImageIO, where Debian's python3-openimageio is installed."""

import io
import os
import tempfile
import warnings
from typing import BinaryIO, Optional, Tuple

import numpy as np
from PIL import Image

from .depth_images import FIXED_UNITS, MAX_PNG_BYTES
from .errors import FrameError
from .limits import check_memory

EXR_MISSING = (
    "OpenEXR pictures need OpenImageIO's Python module "
    "(Debian: apt-get install python3-openimageio)"
)

TIFF_MAGICS = (b"II*\x00", b"MM\x00*")
EXR_MAGIC = b"v/1\x01"
# A float32 picture of the largest frame, stored without compression, with
# room for its tags.
MAX_PICTURE_BYTES = 2 * MAX_PNG_BYTES
# Pillow's modes of float32 and of 16-bit grey, in either byte order.
TIFF_MODES = ("F", "I;16", "I;16B", "I;16L")
WHAT_TIFF_HOLDS = "velmora-png reads TIFF pictures of one float32 or 16-bit grey channel"


def read_all(source: BinaryIO, path: str, prefix: bytes) -> bytes:
    try:
        data = prefix + source.read(MAX_PICTURE_BYTES + 1 - len(prefix))
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None
    if len(data) > MAX_PICTURE_BYTES:
        raise FrameError(f"{path} is a picture of more than {MAX_PICTURE_BYTES} bytes")
    return data


def read_tiff(
    source: BinaryIO, path: str, prefix: bytes, size: Optional[Tuple[int, int]]
) -> "np.ndarray":
    """The depth of a TIFF picture: float32 values as they are stored, 16-bit
    grey as fixed units (uint16)."""
    data = read_all(source, path, prefix)
    try:
        with warnings.catch_warnings():
            # Pillow's warnings (of a large picture, of damaged tags) would
            # be lines the command does not own; what matters is refused.
            warnings.simplefilter("ignore")
            frame, mode = tiff_values(data, path, size)
    except Image.DecompressionBombError:
        raise FrameError(f"{path} is a TIFF picture of more pixels than Pillow decodes") from None
    except MemoryError:
        raise FrameError(f"not enough memory to read {path}") from None
    except Image.UnidentifiedImageError:
        raise FrameError(f"{path} is not a readable TIFF picture") from None
    except (OSError, SyntaxError, ValueError) as error:
        raise FrameError(f"{path} is not a readable TIFF picture: {error}") from None
    if mode == "F":
        return frame.astype(np.float32, copy=False)
    return frame.astype(FIXED_UNITS)


def tiff_values(
    data: bytes, path: str, size: Optional[Tuple[int, int]]
) -> Tuple["np.ndarray", str]:
    """The values of a TIFF's one picture and its mode, of the modes of
    depth only: a 32-bit integer picture (mode I) would wrap in uint16."""
    with Image.open(io.BytesIO(data), formats=["TIFF"]) as image:
        if getattr(image, "n_frames", 1) != 1:
            raise FrameError(f"{path} is a TIFF of {image.n_frames} pictures; {WHAT_TIFF_HOLDS}")
        if image.mode not in TIFF_MODES:
            raise FrameError(
                f"{path} is a TIFF picture of mode {image.mode}, not a depth frame; "
                f"{WHAT_TIFF_HOLDS}"
            )
        checked_size(path, image.size, size)
        return np.asarray(image), image.mode


def checked_size(path: str, found: Tuple[int, int], size: Optional[Tuple[int, int]]) -> None:
    width, height = found
    if size is not None and size != found:
        raise FrameError(f"{path} is {width}x{height}, not {size[0]}x{size[1]}")
    check_memory(width, height)


def read_exr(
    source: BinaryIO, path: str, prefix: bytes, size: Optional[Tuple[int, int]]
) -> "np.ndarray":
    """The depth of an OpenEXR picture of one channel (Z, R or Y), as float32,
    read by OpenImageIO from a file of its own: it reads no streams."""
    try:
        import OpenImageIO as oiio
    except ImportError:
        raise FrameError(
            f"{path} is an OpenEXR picture; reading it needs OpenImageIO's Python module "
            "(Debian: apt-get install python3-openimageio)"
        ) from None
    data = read_all(source, path, prefix)
    with tempfile.TemporaryDirectory(prefix="velmora-png-exr-") as folder:
        copy = os.path.join(folder, "depth.exr")
        with open(copy, "wb") as written:
            written.write(data)
        picture = oiio.ImageInput.open(copy)
        if picture is None:
            raise FrameError(f"{path} is not a readable OpenEXR picture: {oiio.geterror()}")
        try:
            spec = picture.spec()
            if spec.nchannels != 1:
                raise FrameError(
                    f"{path} is an OpenEXR picture of {spec.nchannels} channels "
                    f"({', '.join(spec.channelnames)}); velmora-png reads one, of depth"
                )
            checked_size(path, (spec.width, spec.height), size)
            pixels = picture.read_image(oiio.FLOAT)
        finally:
            picture.close()
    if pixels is None:
        raise FrameError(f"{path} is not a readable OpenEXR picture: {oiio.geterror()}")
    return np.asarray(pixels, dtype=np.float32).reshape(spec.height, spec.width)


def exr_module():
    try:
        import OpenImageIO
    except ImportError:
        raise FrameError(EXR_MISSING) from None
    return OpenImageIO
