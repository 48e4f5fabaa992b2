"""The sizes of frames velmora-png refuses, before reading or allocating
anything for them."""

import os
from typing import Optional

from .errors import FrameError

# Converting a frame holds, per value, the input (at most 8 bytes), the grey
# byte and its PNG encoding, with room to spare: a band's own memory is small.
BYTES_PER_VALUE = 16
# The largest depth buffer graphics hardware renders is 16384 pixels a side;
# beyond it a size is a mistake, refused before anything is read.
MAX_SIDE = 16384
MAX_PIXELS = MAX_SIDE * MAX_SIDE
# The most a byte of deflated data (a PNG's, a .npz archive's) can become:
# a match of 258 bytes in two bits of code.
MAX_DEFLATE_RATIO = 1032


def check_memory(
    width: int, height: int, count: int = 1, bytes_per_value: int = BYTES_PER_VALUE
) -> None:
    """Refuses a frame, or a stack of count frames, that is larger than any
    depth buffer, or that cannot fit in the memory this process may use
    (bytes_per_value a pixel of each frame), before reading or allocating
    anything for it."""
    if width * height > MAX_PIXELS:
        raise FrameError(
            f"a {width}x{height} frame has more than {MAX_PIXELS} pixels "
            f"({MAX_SIDE}x{MAX_SIDE}), the most velmora-png converts"
        )
    needed = width * height * count * bytes_per_value
    try:
        available = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return
    where = "this machine has"
    limit = address_space_limit()
    if limit is not None and limit < available:
        available, where = limit, "this process may use"
    if needed > available:
        frames = f"a {width}x{height} frame" if count == 1 else f"{count} {width}x{height} frames"
        raise FrameError(
            f"{frames} need{'s' if count == 1 else ''} about {gigabytes(needed)} to convert; "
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
