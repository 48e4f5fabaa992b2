"""The settings of a run: what kind of depth the frames hold and how it
becomes grey levels, checked once for every frame of the run."""

import math
from typing import NamedTuple, Optional, Tuple, Union

from .errors import FrameError

# The kinds of depth a frame may hold, and the values each takes between the
# near and the far plane. Linear depth is the eye-space distance itself, in
# the units of near and far, and has no far end: beyond the far plane it is
# drawn white.
DEPTH_RANGES = {
    "window": (0.0, 1.0),
    "device": (-1.0, 1.0),
    "linear": (0.0, math.inf),
}
DEPTH_KINDS = tuple(DEPTH_RANGES)
DEFAULT_DEPTH = "window"
# A frame of window or device depth may reach this share of its kind's span
# beyond either end (points beyond the far plane or just behind the camera,
# clamped and counted); a frame reaching further holds another kind.
DEPTH_SLACK = 0.25
# The grey levels a picture of each depth has.
TOP_LEVELS = {8: 255, 16: 65535}
# What pixels without a depth (NaN, infinite) are drawn with, unless told.
DEFAULT_NO_DATA = 0

DisplayRange = Union[None, str, Tuple[float, float]]


class Settings(NamedTuple):
    """How depth values become grey levels; the same for every frame of a run."""

    near: float = 1.0
    far: float = 20.0
    depth: str = DEFAULT_DEPTH
    flip: bool = False
    size: Optional[Tuple[int, int]] = None  # (width, height) of raw float32 input
    no_data: int = DEFAULT_NO_DATA
    # The eye-space distances drawn from black to white: None for convert's
    # levels (0 to far), "auto" for the frame's own, or (nearest, farthest).
    display_range: DisplayRange = None
    bits: int = 8
    array: Optional[str] = None  # the array of a .npz archive

    @property
    def top_level(self) -> int:
        return TOP_LEVELS[self.bits]


def checked_settings(
    near: float = 1.0,
    far: float = 20.0,
    depth: str = DEFAULT_DEPTH,
    flip: bool = False,
    size: Optional[Tuple[int, int]] = None,
    no_data: int = DEFAULT_NO_DATA,
    display_range: DisplayRange = None,
    bits: int = 8,
    array: Optional[str] = None,
) -> Settings:
    if depth not in DEPTH_RANGES:
        raise FrameError(f"depth {depth!r} is none of the kinds {', '.join(DEPTH_KINDS)}")
    if depth == "linear":
        check_far(far)
    else:
        check_planes(near, far)
    if bits not in TOP_LEVELS:
        raise FrameError(f"a picture has 8 or 16 bits a pixel, not {bits}")
    top = TOP_LEVELS[bits]
    if isinstance(no_data, bool) or not isinstance(no_data, int) or not 0 <= no_data <= top:
        raise FrameError(f"the level of pixels without depth, {no_data}, is not in 0..{top}")
    if display_range is not None and display_range != "auto":
        display_range = checked_display_range(display_range)
    return Settings(float(near), float(far), depth, flip, size, no_data, display_range, bits, array)


def check_planes(near: float, far: float) -> None:
    if not (math.isfinite(near) and math.isfinite(far) and 0 < near < far):
        raise FrameError(
            f"near {near:g} and far {far:g}: a perspective projection needs 0 < near < far"
        )


def check_far(far: float) -> None:
    if not (math.isfinite(far) and far > 0):
        raise FrameError(f"far {far:g}: linear depth is drawn as 255 * z / far, with far > 0")


def checked_display_range(display_range: object) -> Tuple[float, float]:
    try:
        nearest, farthest = (float(end) for end in display_range)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise FrameError(
            f"the display range {display_range!r} is neither 'auto' nor two distances"
        ) from None
    if not (math.isfinite(nearest) and math.isfinite(farthest) and 0 <= nearest < farthest):
        raise FrameError(
            f"the display range {nearest:g}:{farthest:g} needs 0 <= nearest < farthest"
        )
    return nearest, farthest
