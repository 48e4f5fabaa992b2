"""The settings of a run: what kind of depth the frames hold and how it
becomes grey levels, checked once for every frame of the run."""

import math
from typing import NamedTuple, Optional, Tuple, Union

from .colour_maps import palette
from .depth_kinds import DEFAULT_DEPTH, FIXED_UNITS_DEPTH, DepthKind, kind_of
from .errors import FrameError

# The units of depth in fixed units (16-bit images) that --scale names, a
# metre each: a distance is its value divided by the number of units a metre.
UNITS_A_METRE = {"mm": 1000.0, "cm": 100.0, "dm": 10.0, "m": 1.0}
# The grey levels a picture of each depth has.
TOP_LEVELS = {8: 255, 16: 65535}
# What pixels without a depth (NaN, infinite) are drawn with, unless told.
DEFAULT_NO_DATA = 0

DisplayRange = Union[None, str, Tuple[float, float]]


class Settings(NamedTuple):
    """How depth values become grey levels; the same for every frame of a run."""

    near: float
    far: float
    depth: str
    flip: bool
    size: Optional[Tuple[int, int]]  # (width, height) of raw float32 input
    no_data: int
    # The eye-space distances drawn from black to white: None for convert's
    # levels (0 to far), "auto" for the frame's own, or (nearest, farthest).
    display_range: DisplayRange
    bits: int
    array: Optional[str]  # the array of a .npz archive
    # Linear depth in fixed units: how many make one unit of far (a metre, for
    # millimetres 1000); None for distances in the units of far already.
    scale: Optional[float]
    colour_map: Optional[str]  # drawn through this map, as a palette

    @property
    def top_level(self) -> int:
        return TOP_LEVELS[self.bits]

    @property
    def kind(self) -> DepthKind:
        return kind_of(self.depth)


def checked_settings(
    near: float,
    far: float,
    depth: Optional[str],
    flip: bool,
    size: Optional[Tuple[int, int]],
    no_data: int,
    display_range: DisplayRange,
    bits: int,
    array: Optional[str],
    scale: Union[None, str, float],
    colour_map: Optional[str],
) -> Settings:
    """The settings of a run, or FrameError naming what is wrong; the
    defaults are write_png's and write_pngs'. depth None is window depth, or
    linear depth when a scale is given."""
    if scale is not None:
        scale = checked_scale(scale)
        depth = FIXED_UNITS_DEPTH if depth is None else depth
        if depth != FIXED_UNITS_DEPTH:
            raise FrameError(
                f"a scale gives the units of {FIXED_UNITS_DEPTH} depth, not of {depth} depth"
            )
    depth = DEFAULT_DEPTH if depth is None else depth
    kind_of(depth).check_planes(near, far)
    if bits not in TOP_LEVELS:
        raise FrameError(f"a picture has 8 or 16 bits a pixel, not {bits}")
    if colour_map is not None:
        if bits != 8:
            raise FrameError(
                "a colour map draws the 256 levels of 8 bits as a palette; "
                "16-bit pictures are grey only"
            )
        palette(colour_map)  # a name it knows, and matplotlib to make it
    top = TOP_LEVELS[bits]
    if isinstance(no_data, bool) or not isinstance(no_data, int) or not 0 <= no_data <= top:
        raise FrameError(f"the level of pixels without depth, {no_data}, is not in 0..{top}")
    if display_range is not None and display_range != "auto":
        display_range = checked_display_range(display_range)
    return Settings(
        float(near),
        float(far),
        depth,
        flip,
        size,
        no_data,
        display_range,
        bits,
        array,
        scale,
        colour_map,
    )


def checked_scale(scale: Union[str, float]) -> float:
    """The units a metre (a unit of far) of depth in fixed units: a number, or
    the name of a unit."""
    if isinstance(scale, str):
        if scale in UNITS_A_METRE:
            return UNITS_A_METRE[scale]
        try:
            scale = float(scale)
        except ValueError:
            raise FrameError(
                f"the scale {scale!r} is neither units a metre (1000, 5000) "
                f"nor one of {', '.join(UNITS_A_METRE)}"
            ) from None
    if (
        isinstance(scale, bool)
        or not isinstance(scale, (int, float))
        or not (math.isfinite(scale) and scale > 0)
    ):
        raise FrameError(f"the scale {scale!r} is not a number of units a metre above 0")
    return float(scale)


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
