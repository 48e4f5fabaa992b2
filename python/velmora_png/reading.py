"""Reading depth frames from .npy and raw float32 files."""

import contextlib
import io
import math
import os
import stat
import zipfile
from typing import IO, BinaryIO, Iterator, Literal, Optional, Tuple

import numpy as np

from .depth_images import FIXED_UNITS, PNG_MAGIC, WHAT_IS_READ, read_depth_png
from .errors import FrameError
from .float_images import EXR_MAGIC, TIFF_MAGICS, read_exr, read_tiff
from .limits import MAX_DEFLATE_RATIO, check_memory
from .npy import NPY_MAGIC, MalformedHeader, NpyHeader, UnknownVersion, read_npy_header

# A .npz archive is a zip file of .npy files, one an array.
ZIP_MAGIC = b"PK\x03\x04"
# What a source of unknown length (a pipe, an archive's member) is read in.
ARRIVING_CHUNK = 16 << 20
# What zipfile raises for a member it cannot read: entries that overlap, data
# that ends early or fails its checksum, a method it lacks, a password.
UNREADABLE_MEMBER = (OSError, EOFError, zipfile.BadZipFile, RuntimeError, NotImplementedError)
DAMAGED = "the archive is damaged or encrypted"
# An (H, W, 3) or (H, W, 4) array at least this large on both sides is a
# colour picture rather than a stack of frames 3 or 4 pixels wide.
PICTURE_SIDE = 16
# The first bytes of files that users give in place of a frame (PNG, TIFF
# and OpenEXR pictures are looked into: they may be depth). None of them
# begins a raw float32 frame of finite values.
KNOWN_FORMATS = {
    b"\xff\xd8\xff": "a JPEG picture",
    b"GIF8": "a GIF picture",
    b"\x89HDF\r\n": "an HDF5 file",
}

# The form that converts the frames of a folder, for those who name the folder.
BATCH_FORM = "convert the frames in it with velmora-png {folder}/*.npy --out-dir FOLDER"
# Integers are most often whole millimetres, which --scale reads from 16-bit
# unsigned integers.
INTEGER_FIX = (
    "; whole millimetres are read from 16-bit unsigned integers with --scale mm: "
    "save them with .astype(np.uint16), if they fit 0..65535"
)
# The bytes that begin a table of numbers saved as text (CSV and the like).
TEXT_BYTES = frozenset(b"0123456789+-.,;eE \t\r\n#\"'") | frozenset(range(ord("A"), ord("z") + 1))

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


def check_not_a_folder(path: str) -> None:
    """Refuses a folder given as a frame with the form that converts its frames."""
    if os.path.isdir(path):
        folder = path.rstrip("/") or "/"
        raise FrameError(f"{path} is a folder; {BATCH_FORM.format(folder=folder)}")


def open_input(path: str) -> BinaryIO:
    try:
        return open(path, "rb")
    except OSError as error:
        if isinstance(error, IsADirectoryError):
            check_not_a_folder(path)
        raise FrameError(f"cannot read {path}: {error.strerror}") from None


def read_up_to(source: IO[bytes], path: str, count: int) -> bytes:
    """At most count bytes, fewer at the end of the source."""
    try:
        return source.read(count)
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None
    except ValueError:  # a closed stream
        raise FrameError(f"cannot read {path}: it is closed") from None


def read_header(source: IO[bytes], path: str) -> NpyHeader:
    """The header of a .npy file whose magic has just been read."""
    try:
        return read_npy_header(source)
    except UnknownVersion as error:
        raise FrameError(f"{path} is a .npy file of {error}, which velmora-png does not read")
    except MalformedHeader as error:
        raise FrameError(f"{path} is not a readable .npy file: {error}") from None
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None


def frame_shape(shape: Tuple[int, ...], path: str) -> Tuple[Optional[int], int, int]:
    """(N, height, width) of a stack of N frames, (None, height, width) of one
    frame: an (H, W) or (H, W, 1) array is a frame, an (N, H, W) or
    (N, H, W, 1) array a stack. Refuses the shapes of anything else."""
    if len(shape) in (3, 4) and shape[-1] == 1:
        shape = shape[:-1]
    elif len(shape) == 3 and shape[-1] in (3, 4) and min(shape[:2]) >= PICTURE_SIDE:
        raise FrameError(
            f"{path} holds a {shape[1]}x{shape[0]} picture of {shape[-1]} channels, not depth "
            "values; save the depth itself (a depth camera's or renderer's depth array)"
        )
    if len(shape) == 2:
        return None, shape[0], shape[1]
    if len(shape) == 3 and not (1 < shape[-1] < PICTURE_SIDE <= min(shape[:2])):
        return shape[0], shape[1], shape[2]
    # Also (H, W, 2) and the like: values of several channels a pixel, not a
    # stack of H frames a few pixels wide.
    raise FrameError(
        f"{path} holds an array of shape {shape}; velmora-png reads (height, width) and "
        "(height, width, 1) frames and (N, height, width) and (N, height, width, 1) stacks"
    )


def check_picturable(dtype: "np.dtype", shape: Tuple[int, ...], path: str) -> Optional[int]:
    """Refuses values of a type or shape velmora-png cannot picture; the
    number of frames of a stack, None for a frame."""
    kind = dtype.kind
    # Fixed units in either byte order, as floats are.
    if kind != "f" and dtype.newbyteorder("=") != FIXED_UNITS:
        name = KIND_NAMES.get(kind, "values of type {dtype}")
        name = name.format(bits=8 * dtype.itemsize, dtype=dtype)
        fix = INTEGER_FIX if kind in "iu" else ""
        raise FrameError(f"{path} holds {name}, not floating-point depth values{fix}")
    count, height, width = frame_shape(shape, path)
    if width == 0 or height == 0:
        raise FrameError(f"{path} holds an empty frame ({width}x{height})")
    if count == 0:
        raise FrameError(f"{path} holds a stack of no frames")
    check_memory(width, height)
    return count


def frames_held(header: NpyHeader, path: str, held: Optional[int] = None) -> int:
    """How many frames the file holds: 1 for a frame, N for a stack of N.
    Refuses what velmora-png cannot picture, and a header that claims more
    values than the held bytes after it."""
    count = check_picturable(header.dtype, header.shape, path)
    check_held(header, path, held)
    return 1 if count is None else count


def check_held(header: NpyHeader, path: str, held: Optional[int]) -> None:
    """Refuses a header that claims more values than the held bytes that
    follow it (None where they are known only once read), before any frame
    is planned or read: a header may claim any number."""
    if held is not None:
        check_length(path, math.prod(header.shape) * header.dtype.itemsize, held)


def without_channel_axis(depth: "np.ndarray") -> "np.ndarray":
    """An (H, W, 1) frame as (H, W), an (N, H, W, 1) stack as (N, H, W)."""
    if depth.ndim in (3, 4) and depth.shape[-1] == 1:
        return depth[..., 0]
    return depth


def read_frames(
    path: str,
    size: Optional[Tuple[int, int]] = None,
    array: Optional[str] = None,
    frame: Optional[int] = None,
) -> "np.ndarray":
    """The frame (H, W), or (N, H, W) stack of frames, in a .npy file, in the
    .npy file of the array of a .npz archive, or in a raw little-endian
    float32 file of the given (width, height); frame k of a stack alone, if
    frame says so."""
    with open_input(path) as source:
        return read_source(source, path, size, array, frame)


def read_source(
    source: BinaryIO,
    path: str,
    size: Optional[Tuple[int, int]],
    array: Optional[str] = None,
    frame: Optional[int] = None,
) -> "np.ndarray":
    """read_frames of a file already open, standard input among them. Nothing
    is read beyond what is needed, and it is read, not mapped: a file cut
    short under the reader is an error of the frame, not a crash."""
    prefix = read_up_to(source, path, len(NPY_MAGIC))
    if prefix.startswith(ZIP_MAGIC):
        return chosen(without_channel_axis(read_archived(source, path, array)), path, frame)
    if array is not None:
        raise FrameError(f"--array names an array of a .npz archive, and {path} is not one")
    if prefix.startswith(PNG_MAGIC):
        return read_depth_png(source, path, prefix, size)
    if prefix.startswith(TIFF_MAGICS):
        return read_tiff(source, path, prefix, size)
    if prefix.startswith(EXR_MAGIC):
        return read_exr(source, path, prefix, size)
    if prefix != NPY_MAGIC:
        refuse_known_format(prefix, path)
        return read_raw(source, path, size, prefix)
    header = read_header(source, path)
    count = frames_held(header, path)
    stack, height, width = frame_shape(header.shape, path)
    if size is not None and size != (width, height):
        raise FrameError(f"{path} is {width}x{height}, not {size[0]}x{size[1]}")
    if frame is not None and (stack is None or frame >= count):
        raise FrameError(f"{path} no longer holds a frame {frame}")
    if frame is None or header.fortran_order:
        check_memory(width, height, count)
        check_held(header, path, bytes_after(source))
        values = read_values(source, path, header.dtype, math.prod(header.shape))
        order: Literal["C", "F"] = "F" if header.fortran_order else "C"
        depth = without_channel_axis(values.reshape(header.shape, order=order))
        return depth if frame is None else depth[frame]
    # Planned from a regular file, which can be read from anywhere.
    source.seek(frame * width * height * header.dtype.itemsize, os.SEEK_CUR)
    return read_values(source, path, header.dtype, width * height).reshape(height, width)


def chosen(depth: "np.ndarray", path: str, frame: Optional[int]) -> "np.ndarray":
    """Frame k of a stack read whole, or all that was read."""
    if frame is None:
        return depth
    if depth.ndim != 3 or frame >= len(depth):
        raise FrameError(f"{path} no longer holds a frame {frame}")
    return depth[frame]


def read_values(source: IO[bytes], path: str, dtype: "np.dtype", count: int) -> "np.ndarray":
    """count values read into an array of their own: one copy. A regular
    file is first asked whether it holds them, and the array is taken at
    the size the header declares; any other source is read as its bytes
    arrive, so that what a header claims takes no memory the source does
    not fill."""
    declared = count * dtype.itemsize
    try:
        size = regular_file_size(source)
        if size is None:
            arrived = read_arriving(source, declared)
            check_length(path, declared, len(arrived))
            return np.frombuffer(arrived, dtype=dtype)
        check_length(path, declared, size - source.tell())
        values = np.empty(count, dtype=dtype)
        received = still_held(source, read_into(source, values.data.cast("B")))
    except MemoryError:
        raise FrameError(f"not enough memory to read {path}") from None
    except (OSError, EOFError, zipfile.BadZipFile) as error:
        raise FrameError(f"cannot read {path}: {reason(error)}") from None
    check_length(path, declared, received)
    return values


def reason(error: Exception) -> str:
    """What went wrong in reading, in the words of the system where it has
    them; an archive whose data ends early or does not match its checksum
    is damaged, whatever zipfile calls it."""
    if isinstance(error, (EOFError, zipfile.BadZipFile)):
        return "the archive is damaged"
    return getattr(error, "strerror", None) or str(error)


def read_arriving(source: IO[bytes], count: int) -> bytearray:
    """At most count bytes of a source of unknown length, in a buffer that
    grows as they arrive."""
    arrived = bytearray()
    while len(arrived) < count:
        chunk = source.read(min(count - len(arrived), ARRIVING_CHUNK))
        if not chunk:
            break
        arrived += chunk
    return arrived


def bytes_after(source: IO[bytes]) -> Optional[int]:
    """How many bytes the regular file behind source holds past the point
    read to; None for a source whose length is known once it is read."""
    size = regular_file_size(source)
    return None if size is None else size - source.tell()


def still_held(source: IO[bytes], received: int) -> int:
    """How many of the bytes just received from the regular file behind
    source it still holds. Those that the reader's buffer took in before the
    file was cut short are counted out: whether a cut falls among them or
    after them depends on the buffer's size, which differs between Pythons."""
    start = source.tell() - received
    return max(0, min(received, os.fstat(source.fileno()).st_size - start))


def read_into(source: IO[bytes], buffer: memoryview) -> int:
    """Fills buffer from source, as far as the source goes; how far it went."""
    filled = 0
    while filled < len(buffer):
        count = source.readinto(buffer[filled:])  # type: ignore[attr-defined]
        if not count:
            break
        filled += count
    return filled


def refuse_known_format(prefix: bytes, path: str) -> None:
    for magic, name in KNOWN_FORMATS.items():
        if prefix.startswith(magic):
            raise FrameError(f"{path} is {name}, not a depth frame; {WHAT_IS_READ}")


def archived_array(
    source: BinaryIO, path: str, array: Optional[str]
) -> Tuple[zipfile.ZipFile, str]:
    """The archive of a .npz file and the member of the array to read: the one
    named, or the only one it holds."""
    try:
        archive = zipfile.ZipFile(source)
    except (zipfile.BadZipFile, OSError, ValueError) as error:
        reason = "it can be read only from a file" if not source.seekable() else str(error)
        raise FrameError(f"{path} is a zip archive that cannot be read: {reason}") from None
    names = [name[: -len(".npy")] for name in archive.namelist() if name.endswith(".npy")]
    listed = ", ".join(names[:8]) + (", ..." if len(names) > 8 else "")
    if not names:
        raise FrameError(f"{path} is a zip archive of no .npy files, not depth frames")
    if array is None:
        if len(names) > 1:
            raise FrameError(
                f"{path} is a .npz archive of {len(names)} arrays ({listed}); "
                "name the one to draw with --array NAME"
            )
        array = names[0]
    elif array not in names:
        raise FrameError(f"{path} holds no array {array!r}, only {listed}")
    return archive, array


def member_header(member: IO[bytes], name: str) -> NpyHeader:
    if read_up_to(member, name, len(NPY_MAGIC)) != NPY_MAGIC:
        raise FrameError(f"{name} is not a .npy file")
    return read_header(member, name)


@contextlib.contextmanager
def archived_member(
    source: BinaryIO, path: str, array: Optional[str], counted: bool = False
) -> Iterator[Tuple[IO[bytes], str, NpyHeader, int]]:
    """The member of an array of a .npz archive, open past its header: the
    stream, the name messages give it, its header and the most bytes that
    can follow the header; counted, the bytes that do, as far as the header
    declares, which costs a pass through them."""
    archive, array = archived_array(source, path, array)
    name = f"the array {array} of {path}"
    with archive:
        info = archive.getinfo(f"{array}.npy")
        try:
            member = archive.open(info)
        except UNREADABLE_MEMBER:
            raise FrameError(f"cannot read {name}: {DAMAGED}") from None
        with member:
            header = member_header(member, name)
            start = member.tell()
            most = member_bytes(info, regular_file_size(source))
            declared = math.prod(header.shape) * header.dtype.itemsize
            if counted and info.compress_type != zipfile.ZIP_STORED and most >= start + declared:
                most = counted_through(archive, info, start + declared, name)
            yield member, name, header, most - start


def member_bytes(info: zipfile.ZipInfo, archive_size: Optional[int]) -> int:
    """The most bytes a member of an archive can hold: what its entry
    claims, and for a stored or deflated member no more than its compressed
    bytes, within the archive's own size, can become (bzip2 and LZMA have
    no such bound)."""
    compressed = (
        info.compress_size if archive_size is None else min(info.compress_size, archive_size)
    )
    ratio = {zipfile.ZIP_STORED: 1, zipfile.ZIP_DEFLATED: MAX_DEFLATE_RATIO}.get(info.compress_type)
    return info.file_size if ratio is None else min(info.file_size, ratio * compressed)


def counted_through(archive: zipfile.ZipFile, info: zipfile.ZipInfo, most: int, name: str) -> int:
    """How many bytes a compressed member inflates to, up to most, counted
    as they come out without keeping them: an entry may claim any size."""
    counted = 0
    try:
        with archive.open(info) as member:
            while counted < most:
                chunk = member.read(min(ARRIVING_CHUNK, most - counted))
                if not chunk:
                    break
                counted += len(chunk)
    except UNREADABLE_MEMBER:
        raise FrameError(f"cannot read {name}: {DAMAGED}") from None
    return counted


def read_archived(source: BinaryIO, path: str, array: Optional[str]) -> "np.ndarray":
    """The frame or stack of frames of an array of a .npz archive."""
    with archived_member(source, path, array) as (member, name, header, held):
        count = frames_held(header, name)
        _, height, width = frame_shape(header.shape, name)
        check_memory(width, height, count)
        check_held(header, name, held)
        values = read_values(member, name, header.dtype, math.prod(header.shape))
    order: Literal["C", "F"] = "F" if header.fortran_order else "C"
    return values.reshape(header.shape, order=order)


def regular_file_size(source: IO[bytes]) -> Optional[int]:
    """The size of the regular file behind source; None for a stream in
    memory and for any other file, whose length is known once it is read."""
    try:
        descriptor = source.fileno()
    except (AttributeError, io.UnsupportedOperation):
        return None
    status = os.fstat(descriptor)
    return status.st_size if stat.S_ISREG(status.st_mode) else None


def check_length(path: str, declared: int, available: int) -> None:
    """Refuses values the file does not hold in full; available is negative
    for a frame of a stack that would begin past the file's end."""
    if available < declared:
        raise FrameError(
            f"{path} is cut short: its header declares {declared} bytes of values, "
            f"and {max(0, available)} follow"
        )


def read_raw(
    source: BinaryIO, path: str, size: Optional[Tuple[int, int]], prefix: bytes
) -> "np.ndarray":
    if size is None:
        if prefix and set(prefix) <= TEXT_BYTES:
            raise FrameError(
                f"{path} holds text, not a .npy file; {text_fix(path, prefix)} "
                "(raw float32 input takes --size WxH)"
            )
        raise FrameError(
            f"{path} is not a .npy file; give the size of raw float32 input with --size WxH"
        )
    width, height = size
    check_memory(width, height)
    expected = width * height * 4
    try:
        file_size = regular_file_size(source)
        if len(prefix) > expected:
            found = expected + 1
        elif file_size is not None and file_size != expected:
            found = file_size
        else:
            values = np.empty(width * height, dtype="<f4")
            buffer = values.data.cast("B")
            buffer[: len(prefix)] = prefix
            found = len(prefix) + read_into(source, buffer[len(prefix) :])
            if file_size is not None:
                found = still_held(source, found)
            if found == expected and source.read(1):
                found = expected + 1  # a longer file, or /dev/zero
    except MemoryError:
        raise FrameError(f"not enough memory to read {path}") from None
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror or error}") from None
    if found != expected:
        described = f"more than {expected}" if found > expected else str(found)
        raise FrameError(f"{path} has {described} bytes; {width}x{height} float32 needs {expected}")
    return values.reshape(height, width)


def text_fix(path: str, prefix: bytes) -> str:
    """How to load a table of numbers saved as text and save it as a frame."""
    stem, extension = os.path.splitext(os.path.basename(path))
    delimiter = ", delimiter=','" if extension.lower() == ".csv" or b"," in prefix else ""
    return (
        f"load it and save it as one with NumPy: np.save('{stem or 'frame'}.npy', "
        f"np.loadtxt('{path}'{delimiter}, dtype=np.float32))"
    )


def stack_length(path: str, array: Optional[str] = None) -> Optional[int]:
    """How many frames a regular .npy file (or a .npz archive's array) of a
    stack holds; None for a frame and for any input that can be read only
    once (a FIFO), which is looked into only when it is converted."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
    except OSError as error:
        raise FrameError(f"cannot read {path}: {error.strerror}") from None
    with open_input(path) as source:
        prefix = read_up_to(source, path, len(NPY_MAGIC))
        if prefix.startswith(ZIP_MAGIC):
            with archived_member(source, path, array, counted=True) as (_, name, header, held):
                count = frames_held(header, name, held)
        elif prefix != NPY_MAGIC:
            return None
        else:
            header = read_header(source, path)
            count = frames_held(header, path, bytes_after(source))
    return None if frame_shape(header.shape, path)[0] is None else count
