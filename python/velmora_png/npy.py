"""The header of a .npy file, read without trusting anything in it.

NumPy's own reader turns many malformed headers into errors of several
kinds (and a few into values that make no sense, such as negative sizes);
here each is one MalformedHeader that says what is wrong.
"""

import ast
import struct
from typing import IO, NamedTuple, Tuple

import numpy as np

NPY_MAGIC = b"\x93NUMPY"
# version: (the header length's format, the header's encoding)
VERSIONS = {1: ("<H", "latin1"), 2: ("<I", "latin1"), 3: ("<I", "utf8")}
# A frame's header is about a hundred bytes; NumPy itself refuses more than
# ten thousand unless told otherwise.
MAX_HEADER_BYTES = 10_000
HEADER_KEYS = {"descr", "fortran_order", "shape"}


class MalformedHeader(Exception):
    """A header that cannot be read, and why, in a few words."""


class UnknownVersion(MalformedHeader):
    pass


class NpyHeader(NamedTuple):
    shape: Tuple[int, ...]
    fortran_order: bool
    dtype: "np.dtype"


def read_npy_header(source: IO[bytes]) -> NpyHeader:
    """The header of a .npy file whose magic has just been read."""
    version = read_exactly(source, 2)
    if version[0] not in VERSIONS:
        raise UnknownVersion(f"version {version[0]}")
    length_format, encoding = VERSIONS[version[0]]
    (length,) = struct.unpack(length_format, read_exactly(source, struct.calcsize(length_format)))
    if length > MAX_HEADER_BYTES:
        raise MalformedHeader(f"its header claims {length} bytes, more than {MAX_HEADER_BYTES}")
    text = read_exactly(source, length)
    try:
        fields = ast.literal_eval(text.decode(encoding))
    except (SyntaxError, ValueError, TypeError, MemoryError, RecursionError, UnicodeDecodeError):
        fields = None
    if not isinstance(fields, dict) or set(fields) != HEADER_KEYS:
        raise MalformedHeader("its header is not a dictionary of the array's type, order and shape")
    shape, fortran_order = fields["shape"], fields["fortran_order"]
    if not isinstance(shape, tuple) or not all(
        type(length) is int and length >= 0 for length in shape
    ):
        raise MalformedHeader(f"its shape {shape!r} is not a tuple of sizes")
    if not isinstance(fortran_order, bool):
        raise MalformedHeader(f"its order {fortran_order!r} is neither True nor False")
    try:
        dtype = np.lib.format.descr_to_dtype(fields["descr"])
    except Exception:  # NumPy raises several kinds for descriptions it cannot read
        raise MalformedHeader(f"its type {fields['descr']!r} is not a NumPy type") from None
    return NpyHeader(shape, fortran_order, dtype)


def read_exactly(source: IO[bytes], count: int) -> bytes:
    data = source.read(count)
    if len(data) < count:
        raise MalformedHeader("it ends inside its header")
    return data
