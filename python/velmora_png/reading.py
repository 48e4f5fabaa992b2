"""Reading depth frames from .npy and raw float32 files."""

import math
import os
import stat
from typing import BinaryIO, Literal, NamedTuple, Optional, Tuple

import numpy as np

from .errors import FrameError

NPY_MAGIC = b"\x93NUMPY"
# Converting a frame holds, per value, the input (at most 8 bytes), the grey
# byte and its PNG encoding, with room to spare: a band's own memory is small.
BYTES_PER_VALUE = 16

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


def check_memory(width: int, height: int, count: int = 1) -> None:
    """Refuses a frame that cannot fit in this machine's memory before trying."""
    needed = width * height * count * BYTES_PER_VALUE
    try:
        physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return
    if needed > physical:
        raise FrameError(
            f"a {width}x{height} frame needs about {gigabytes(needed)} to convert; "
            f"this machine has {gigabytes(physical)}"
        )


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


class NpyHeader(NamedTuple):
    shape: Tuple[int, ...]
    fortran_order: bool
    dtype: "np.dtype"

    @property
    def nbytes(self) -> int:
        return math.prod(self.shape) * self.dtype.itemsize


def read_npy_header(source: BinaryIO, path: str) -> NpyHeader:
    """The header of a .npy file whose magic has just been read."""
    version = read_exactly(source, path, 2)
    try:
        if version == b"\x01\x00":
            header = np.lib.format.read_array_header_1_0(source)
        elif version == b"\x02\x00":
            header = np.lib.format.read_array_header_2_0(source)
        else:
            raise FrameError(f"{path} is a .npy file of a version velmora-png does not read")
    except ValueError as error:
        raise FrameError(f"{path} is not a readable .npy file: {error}") from None
    shape, fortran_order, dtype = header
    return NpyHeader(tuple(shape), fortran_order, dtype)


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


def read_frames(path: str, size: Optional[Tuple[int, int]] = None) -> "np.ndarray":
    """The frame, or (N, H, W) stack of frames, in a .npy file or a raw
    little-endian float32 file of the given (width, height). Nothing is read
    beyond what the size needs; a regular .npy file is mapped, so that only
    the frames used are ever read."""
    with open_input(path) as source:
        prefix = read_exactly(source, path, len(NPY_MAGIC))
        if prefix != NPY_MAGIC:
            return read_raw(source, path, size, prefix)
        header = read_npy_header(source, path)
        count = frames_in(header, path)
        if size is not None and size != header.shape[:-3:-1]:
            raise FrameError(
                f"{path} is {header.shape[-1]}x{header.shape[-2]}, not {size[0]}x{size[1]}"
            )
        order: Literal["C", "F"] = "F" if header.fortran_order else "C"
        status = os.fstat(source.fileno())
        if stat.S_ISREG(status.st_mode):
            offset = source.tell()
            available = status.st_size - offset
            check_length(path, header.nbytes, available)
            return np.memmap(
                source, dtype=header.dtype, mode="r", offset=offset, shape=header.shape, order=order
            )
        check_memory(header.shape[-1], header.shape[-2], count)
        data = read_exactly(source, path, header.nbytes)
        check_length(path, header.nbytes, len(data))
        return np.frombuffer(data, dtype=header.dtype).reshape(header.shape, order=order)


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
    # One byte more than the frame tells a longer file (or /dev/zero) from it.
    data = prefix + read_exactly(source, path, max(0, expected + 1 - len(prefix)))
    if len(data) != expected:
        found = f"more than {expected}" if len(data) > expected else str(len(data))
        raise FrameError(f"{path} has {found} bytes; {width}x{height} float32 needs {expected}")
    return np.frombuffer(data, dtype="<f4").reshape(height, width)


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
        header = read_npy_header(source, path)
    count = frames_in(header, path)
    return count if len(header.shape) == 3 else None
