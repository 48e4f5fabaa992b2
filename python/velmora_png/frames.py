"""Reading depth frames from files and turning them into grey PNG pictures."""

import io
import math
import os
import stat
from typing import BinaryIO, Literal, NamedTuple, Optional, Tuple

import numpy as np
from PIL import Image

import velmora

from .npy import NPY_MAGIC, MalformedHeader, NpyHeader, UnknownVersion, read_npy_header

SCENE_SIZE = (640, 480)
# zlib's fastest level: smooth depth pictures compress well at any level, and
# a 4K frame is written in a fraction of a second.
PNG_COMPRESS_LEVEL = 1
# Values converted by one call of convert; see grey_levels.
VALUES_PER_BAND = 1 << 17
# Converting a frame holds, per value, the input (at most 8 bytes), the grey
# byte and its PNG encoding, with room to spare: a band's own memory is small.
BYTES_PER_VALUE = 16
# The largest depth buffer graphics hardware renders is 16384 pixels a side;
# beyond it a size is a mistake, refused before anything is read.
MAX_SIDE = 16384
MAX_PIXELS = MAX_SIDE * MAX_SIDE

KIND_NAMES = {
    "b": "booleans",
    "i": "{bits}-bit integers",
    "u": "{bits}-bit unsigned integers",
    "c": "complex numbers",
    "m": "time spans",
    "M": "dates",
    "O": "Python objects",
    "S": "bytes",
    "U": "text",
    "V": "records",
}


class FrameError(Exception):
    """A frame that cannot be read or written, or a request that cannot be
    carried out, explained in one line."""


class Settings(NamedTuple):
    """How depth values become grey levels; the same for every frame of a run."""

    near: float = 1.0
    far: float = 20.0
    window_depth: bool = False
    flip: bool = False
    size: Optional[Tuple[int, int]] = None  # (width, height) of raw float32 input


class Picture(NamedTuple):
    png: bytes
    width: int
    height: int
    clamped: int  # pixels whose level lay outside 0..255


def checked_settings(
    near: float, far: float, window_depth: bool, flip: bool, size: Optional[Tuple[int, int]]
) -> Settings:
    settings = Settings(float(near), float(far), window_depth, flip, size)
    check_planes(settings.near, settings.far)
    return settings


def check_planes(near: float, far: float) -> None:
    if not (math.isfinite(near) and math.isfinite(far) and 0 < near < far):
        raise FrameError(
            f"near {near:g} and far {far:g}: a perspective projection needs 0 < near < far"
        )


def check_memory(width: int, height: int, count: int = 1) -> None:
    """Refuses a frame that is larger than any depth buffer, or that cannot
    fit in the memory this process may use, before reading or allocating
    anything for it."""
    if width * height > MAX_PIXELS:
        raise FrameError(
            f"a {width}x{height} frame has more than {MAX_PIXELS} pixels "
            f"({MAX_SIDE}x{MAX_SIDE}), the most velmora-png converts"
        )
    needed = width * height * count * BYTES_PER_VALUE
    try:
        available = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return
    where = "this machine has"
    limit = address_space_limit()
    if limit is not None and limit < available:
        available, where = limit, "this process may use"
    if needed > available:
        raise FrameError(
            f"a {width}x{height} frame needs about {gigabytes(needed)} to convert; "
            f"{where} {gigabytes(available)}"
        )


def address_space_limit() -> Optional[int]:
    try:
        import resource
    except ImportError:  # not a Unix system
        return None
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    return None if limit == resource.RLIM_INFINITY else limit


def gigabytes(count: int) -> str:
    return f"{count / 2**30:.1f} GiB"


def open_input(path: str) -> BinaryIO:
    try:
        return open(path, "rb")
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None


def read_exactly(source: BinaryIO, path: str, count: int) -> bytes:
    try:
        return source.read(count)
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None


def read_header(source: BinaryIO, path: str) -> NpyHeader:
    """The header of a .npy file whose magic has just been read."""
    try:
        return read_npy_header(source)
    except UnknownVersion as error:
        raise FrameError(f"{path} is a .npy file of {error}, which velmora-png does not read")
    except MalformedHeader as error:
        raise FrameError(f"{path} is not a readable .npy file: {error}") from None
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None


def frames_in(header: NpyHeader, path: str) -> int:
    """How many frames the file holds: 1 for a 2-D frame, N for an (N, H, W)
    stack. Refuses what velmora-png cannot picture."""
    kind = header.dtype.kind
    if kind != "f":
        name = KIND_NAMES.get(kind, "values of type {dtype}")
        name = name.format(bits=8 * header.dtype.itemsize, dtype=header.dtype)
        raise FrameError(f"{path} holds {name}, not floating-point depth values")
    if len(header.shape) not in (2, 3):
        raise FrameError(
            f"{path} holds a {len(header.shape)}-D array; velmora-png reads 2-D frames "
            "and (N, height, width) stacks of them"
        )
    *count, height, width = header.shape
    if width == 0 or height == 0:
        raise FrameError(f"{path} holds an empty frame ({width}x{height})")
    if count == [0]:
        raise FrameError(f"{path} holds a stack of no frames")
    check_memory(width, height)
    return count[0] if count else 1


def read_frames(
    path: str, size: Optional[Tuple[int, int]] = None, frame: Optional[int] = None
) -> "np.ndarray":
    """The frame, or (N, H, W) stack of frames, in a .npy file or a raw
    little-endian float32 file of the given (width, height); frame k of a
    stack alone, if frame says so. Nothing is read beyond what is needed, and
    it is read, not mapped: a file cut short under the reader is an error of
    the frame, not a crash."""
    with open_input(path) as source:
        prefix = read_exactly(source, path, len(NPY_MAGIC))
        if prefix != NPY_MAGIC:
            return read_raw(source, path, size, prefix)
        header = read_header(source, path)
        count = frames_in(header, path)
        if size is not None and size != header.shape[:-3:-1]:
            raise FrameError(
                f"{path} is {header.shape[-1]}x{header.shape[-2]}, not {size[0]}x{size[1]}"
            )
        order: Literal["C", "F"] = "F" if header.fortran_order else "C"
        *_, height, width = header.shape
        if frame is not None and (len(header.shape) != 3 or frame >= count):
            raise FrameError(f"{path} no longer holds a frame {frame}")
        if frame is None or header.fortran_order:
            check_memory(width, height, count)
            values = read_values(source, path, header.dtype, math.prod(header.shape))
            frames = values.reshape(header.shape, order=order)
            return frames if frame is None else frames[frame]
        # Planned from a regular file, which can be read from anywhere.
        source.seek(frame * width * height * header.dtype.itemsize, os.SEEK_CUR)
        return read_values(source, path, header.dtype, width * height).reshape(height, width)


def read_values(source: BinaryIO, path: str, dtype: "np.dtype", count: int) -> "np.ndarray":
    """count values read into an array of their own: one copy, of the size
    the header declares; a regular file is first asked whether it holds them."""
    declared = count * dtype.itemsize
    try:
        status = os.fstat(source.fileno())
        if stat.S_ISREG(status.st_mode):
            check_length(path, declared, status.st_size - source.tell())
        values = np.empty(count, dtype=dtype)
        received = read_into(source, values.data.cast("B"))
    except MemoryError:
        raise FrameError(f"not enough memory to read {path}") from None
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None
    check_length(path, declared, received)
    return values


def read_into(source: BinaryIO, buffer: memoryview) -> int:
    """Fills buffer from source, as far as the source goes; how far it went."""
    filled = 0
    while filled < len(buffer):
        count = source.readinto(buffer[filled:])  # type: ignore[attr-defined]
        if not count:
            break
        filled += count
    return filled


def check_length(path: str, declared: int, available: int) -> None:
    if available < declared:
        raise FrameError(
            f"{path} is cut short: its header declares {declared} bytes of values, "
            f"and {available} follow"
        )


def read_raw(
    source: BinaryIO, path: str, size: Optional[Tuple[int, int]], prefix: bytes
) -> "np.ndarray":
    if size is None:
        raise FrameError(
            f"{path} is not a .npy file; give the size of raw float32 input with --size WxH"
        )
    width, height = size
    check_memory(width, height)
    expected = width * height * 4
    try:
        status = os.fstat(source.fileno())
        if len(prefix) > expected:
            found = expected + 1
        elif stat.S_ISREG(status.st_mode) and status.st_size != expected:
            found = status.st_size
        else:
            values = np.empty(width * height, dtype="<f4")
            buffer = values.data.cast("B")
            buffer[: len(prefix)] = prefix[:expected]
            found = len(prefix) + read_into(source, buffer[len(prefix) :])
            if found == expected and source.read(1):
                found = expected + 1  # a longer file, or /dev/zero
    except MemoryError:
        raise FrameError(f"not enough memory to read {path}") from None
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None
    if found != expected:
        described = f"more than {expected}" if found > expected else str(found)
        raise FrameError(f"{path} has {described} bytes; {width}x{height} float32 needs {expected}")
    return values.reshape(height, width)


def depth_values(frame: "np.ndarray", window_depth: bool) -> "np.ndarray":
    """The values as normalised device depth in a type convert reads: native
    float32 or float64, whatever the file's float type and byte order.
    NaN, infinite and out-of-range values are convert's to level; NumPy's
    warnings about them would be lines the command does not own."""
    with np.errstate(all="ignore"):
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


def scene(width: int, height: int, near: float, far: float) -> "np.ndarray":
    """Normalised device depth (-1 near .. 1 far) of the built-in scene, row 0
    at the top: spheres standing on a ground plane, through a 60-degree
    perspective camera at the origin looking down -z."""
    check_memory(width, height, count=8)  # its rays and distances in float64
    tangent = math.tan(math.radians(30))
    columns = ((np.arange(width) + 0.5) / width * 2 - 1) * tangent * width / height
    rows = (1 - (np.arange(height) + 0.5) / height * 2) * tangent
    x, y = np.meshgrid(columns, rows)
    rays = np.stack([x, y, -np.ones_like(x)], axis=-1)  # view-axis length 1

    ground = -1.5
    with np.errstate(divide="ignore", invalid="ignore"):
        distance = np.where(y < 0, ground / y, np.inf)  # along the view axis
    a = np.einsum("...i,...i", rays, rays)
    for position, radius in [
        ((-2.2, -0.5, -8.0), 1.0),
        ((0.6, 0.0, -11.0), 1.5),
        ((3.0, -0.8, -6.5), 0.7),
    ]:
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


def stack_length(path: str) -> Optional[int]:
    """How many frames a regular .npy file of an (N, H, W) stack holds; None
    for a 2-D frame and for any input that can be read only once (a FIFO),
    which is looked into only when it is converted."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None
    with open_input(path) as source:
        if read_exactly(source, path, len(NPY_MAGIC)) != NPY_MAGIC:
            return None
        header = read_header(source, path)
    count = frames_in(header, path)
    return count if len(header.shape) == 3 else None
