"""Depth frames turned into grey PNG pictures: the kinds of depth that
become device depth through velmora.convert, the others' distances
through the same truncated scale; grey, or through a colour map as a
palette. What differs between kinds is read from depth_kinds.

A frame is first surveyed: its finite values must fit the kind of depth it
is said to hold, and the values without a depth at all (NaN and infinite
ones, 0 of depth in fixed units, the kind's own no-data value) are counted
and drawn with a level of their own."""

import math
from types import ModuleType
from typing import NamedTuple, Optional, Tuple

import numpy as np
from PIL import Image

import velmora

from .colour_maps import palette
from .depth_kinds import DepthKind, likely_buffers
from .describing import png_text
from .errors import FrameError
from .legend import with_legend
from .metric_output import encoded as encoded_distances
from .png_encoding import encoded_png
from .ray_distance import camera_of, planar_depth
from .run_range import Ends, frame_ends
from .settings import Settings
from .shading import check_ends, shaded_levels

# Pillow loads its common formats' plugins at the first save. Loaded here,
# before a batch forks its workers, they are loaded once and not again in
# every worker: 10 ms of each worker's first frame at 1080p.
Image.preinit()

_levels: Optional[ModuleType]
try:
    from . import _levels
except ImportError:  # a build without velmora-png's native module
    _levels = None

# Values converted by one call of convert; see converted_levels.
VALUES_PER_BAND = 1 << 17


class Picture(NamedTuple):
    png: bytes
    width: int
    height: int
    clamped: int  # pixels whose level lay outside 0..255 (0..65535 in 16 bits)
    no_data: int  # pixels without a depth
    # The shares of the frame drawn within a level of the near plane's level
    # and of the far plane's; None where the picture is not drawn on the
    # planes' scale (a display range) or the kind has no near plane.
    near_share: Optional[float] = None
    far_share: Optional[float] = None
    # The distances drawn with levels 0 and top; None for a frame without any.
    display_range: Optional[Tuple[float, float]] = None


class Survey(NamedTuple):
    finite: Optional["np.ndarray"]  # where there is a depth; None: everywhere
    missing: int  # pixels without a depth
    lowest: float  # of the values with a depth; NaN when there are none
    highest: float


def empty_value(frame: "np.ndarray", kind: DepthKind) -> Optional[float]:
    """The value that stands for no depth besides NaN and the infinities: 0
    of depth in fixed units (a camera's missing reading), or the kind's own
    (1 of infinite depth, infinitely far: the cleared buffer)."""
    if frame.dtype.kind == "u":
        return 0.0
    return kind.no_data


def survey(frame: "np.ndarray", kind: DepthKind) -> Survey:
    # NaN makes min and max NaN, and infinities show in them, so that a
    # frame of finite values costs two passes and no mask.
    lowest, highest = float(frame.min()), float(frame.max())
    empty = empty_value(frame, kind)
    if (
        math.isfinite(lowest)
        and math.isfinite(highest)
        and (empty is None or not lowest <= empty <= highest)
    ):
        return Survey(None, 0, lowest, highest)
    finite = np.isfinite(frame)
    if empty is not None:
        finite &= frame != empty
    missing = frame.size - int(np.count_nonzero(finite))
    if missing == frame.size:
        return Survey(finite, missing, math.nan, math.nan)
    # Integers have no infinities to start from; a bound of their own will do.
    bounds = (math.inf, -math.inf) if frame.dtype.kind == "f" else (highest, lowest)
    lowest = float(frame.min(where=finite, initial=bounds[0]))
    highest = float(frame.max(where=finite, initial=bounds[1]))
    return Survey(finite, missing, lowest, highest)


def check_kind(kind: DepthKind, lowest: float, highest: float, name: str) -> None:
    """Refuses a frame whose finite values are not of the kind it is said to
    hold, saying which kind they look like."""
    if kind.fits(lowest, highest):
        return
    likely = likely_buffers(lowest, highest, kind.name)
    if likely:
        guess = (
            f"they look like {' or '.join(likely)} depth "
            f"({' or '.join(f'--depth {name}' for name in likely)})"
        )
    elif lowest >= 0:
        guess = "they look like distances (--depth linear, with --far the distance drawn white)"
    elif highest <= 0:
        guess = (
            "they look like eye-space z, negative in front of an OpenGL camera: "
            "give the distance -z with --depth linear"
        )
    else:
        guess = "they fit no kind of depth velmora-png knows"
    raise FrameError(
        f"{name} holds values from {lowest:g} to {highest:g}, " f"not {kind.description}; {guess}"
    )


def device_depth(frame: "np.ndarray", kind: DepthKind) -> "np.ndarray":
    """The values as normalised device depth in a type convert reads.
    Values beyond a float64 are convert's to level; NumPy's warnings about
    them would be lines the command does not own."""
    assert kind.device is not None
    with np.errstate(all="ignore"):
        return kind.device(frame)


def converted_levels(frame: "np.ndarray", settings: Settings) -> Tuple["np.ndarray", int]:
    """convert's grey levels of window or device depth, clamped to 0..255,
    and how many were clamped: written into the picture by velmora-png's
    native module, with convert's own arithmetic, or made from convert's
    list where the module is missing.

    A band of rows at a time, so that the band's device depth stays in the
    processor's cache (and convert's list in memory the allocator reuses)."""
    height, width = frame.shape
    rows = max(1, VALUES_PER_BAND // width)
    grey = np.empty((height, width), dtype=np.uint8)
    band_levels = listed_levels if _levels is None else native_levels
    clamped = 0
    for top in range(0, height, rows):
        band = device_depth(frame[top : top + rows], settings.kind)
        clamped += band_levels(band, settings, grey[top : top + rows])
    return grey, clamped


def native_levels(band: "np.ndarray", settings: Settings, grey: "np.ndarray") -> int:
    """Writes the band's levels into grey, its rows of the picture; returns
    how many were clamped."""
    assert _levels is not None
    return _levels.grey(np.ascontiguousarray(band), settings.near, settings.far, grey)


def listed_levels(band: "np.ndarray", settings: Settings, grey: "np.ndarray") -> int:
    """native_levels made from convert's list, three slots a value."""
    levels = velmora.convert(band, settings.near, settings.far)[::3]
    try:
        # bytearray reads a list of ints several times faster than NumPy.
        grey[...] = np.frombuffer(bytearray(levels), dtype=np.uint8).reshape(band.shape)
        return 0
    except ValueError:  # some levels lie outside 0..255
        wide = np.array(levels, dtype=np.int64).reshape(band.shape)
        grey[...] = np.clip(wide, 0, 255)
        return int(np.count_nonzero((wide < 0) | (wide > 255)))


def distances(frame: "np.ndarray", settings: Settings) -> "np.ndarray":
    """The eye-space distance of every value, in float64: the depth's own for
    linear depth, decoded through the planes as convert does otherwise."""
    with np.errstate(all="ignore"):  # infinite distances are clamped later
        return decoded_distances(frame, settings)


def decoded_distances(frame: "np.ndarray", settings: Settings) -> "np.ndarray":
    z = settings.kind.distances(frame, settings.near, settings.far)
    if settings.kind.along_rays:
        z = planar_depth(z, camera_of(frame.shape, settings.fov, settings.intrinsics))
    units = settings.units_a_metre
    return z if units is None else z / units


def far_plane(
    frame: "np.ndarray", z: "np.ndarray", settings: Settings
) -> Tuple["np.ndarray", float]:
    """The values of the frame to compare with the far plane, and its value:
    distances where the far plane is a distance (linear depth, in fixed
    units or not), the frame's own values otherwise (infinite depth's far
    end, 1, is infinitely far)."""
    if settings.kind.far_plane is None:
        return z, settings.far
    return frame, settings.kind.far_plane


def entering_range(
    frame: "np.ndarray", z: "np.ndarray", finite: Optional["np.ndarray"], settings: Settings
) -> "np.ndarray":
    """The distances a range of the frames is found from: those of the
    frame's finite values short of the far plane, where a cleared depth
    buffer, or the sky, lies (or beyond), which would otherwise take the
    whole scale; all finite ones when nothing is short of it."""
    values, far = far_plane(frame, z, settings)
    inside = settings.kind.short_of_far_plane(values, far)
    if finite is not None:
        inside &= finite
    if not inside.any():
        inside = finite if finite is not None else np.ones(frame.shape, dtype=bool)
    return z[inside]


def display_ends(
    frame: "np.ndarray",
    z: "np.ndarray",
    finite: Optional["np.ndarray"],
    settings: Settings,
    run: Optional[Ends],
) -> Ends:
    """The distances drawn black and white: the run's, the range given, 0 to
    far by default, or the frame's own."""
    rule = settings.range_rule
    if run is not None:
        return run
    if settings.display_range is None:
        return 0.0, settings.far
    if rule is None:
        assert isinstance(settings.display_range, tuple)
        return settings.display_range
    return frame_ends(entering_range(frame, z, finite, settings), rule)


def scaled_levels(
    frame: "np.ndarray",
    finite: Optional["np.ndarray"],
    settings: Settings,
    run: Optional[Ends],
    name: str,
) -> Tuple["np.ndarray", int, Ends]:
    """trunc(top * s) for the share s of the display range at which each
    eye-space distance z lies (shading), clamped to 0..top, how many finite
    values were clamped, and the range: 255 * z / far without one."""
    top = settings.top_level
    z = distances(frame, settings)
    ends = display_ends(frame, z, finite, settings, run)
    check_ends(settings.shading, ends[0], f"the range of {name}")
    levels = shaded_levels(z, ends, settings.shading, top)
    outside = (levels < 0) | (levels > top)
    if settings.range_rule is not None:
        # The far plane is the white end of the scale, not beyond it.
        values, far = far_plane(frame, z, settings)
        outside &= values != far
    if finite is not None:
        outside &= finite
    grey = np.clip(levels, 0, top).astype(np.uint8 if top == 255 else np.uint16)
    return grey, int(np.count_nonzero(outside)), ends


def levels_image(grey: "np.ndarray", settings: Settings) -> "Image.Image":
    """The levels as a palette, 8-bit grey or 16-bit grey image. Made from
    raw bytes and a mode, which every Pillow reads alike: fromarray's mode
    argument is deprecated, and Pillow 13 refuses the 16-bit one."""
    height, width = grey.shape
    if settings.colour_map is not None:
        image = Image.frombytes("P", (width, height), grey.tobytes())
        image.putpalette(palette(settings.colour_map))
        return image
    if settings.bits == 8:
        return Image.frombytes("L", (width, height), grey.tobytes())
    return Image.frombytes("I;16", (width, height), grey.astype("<u2").tobytes())


def plane_shares(
    grey: "np.ndarray", finite: Optional["np.ndarray"], settings: Settings
) -> Tuple[Optional[float], Optional[float]]:
    """The shares of the frame's pixels with a depth whose 8-bit level lies
    within one of the near plane's level, trunc(255 * near / far), or of
    the far plane's, 255: planes that do not fit the frame pile it
    up against one of them. Levels beyond either plane were clamped onto
    it and are counted with it."""
    if settings.display_range is not None:
        return None, None
    # 16-bit levels as the 8-bit levels they fall in: 65535 is 257 * 255.
    levels = grey if settings.top_level == 255 else grey // (settings.top_level // 255)
    with_depth = np.ones(grey.shape, dtype=bool) if finite is None else finite
    far_share = np.count_nonzero((levels >= 254) & with_depth) / grey.size
    if not settings.kind.uses_near:
        return None, far_share
    near_level = math.floor(255 * settings.near / settings.far)
    near_share = np.count_nonzero((levels <= near_level + 1) & with_depth) / grey.size
    return near_share, far_share


def prepared(frame: "np.ndarray", settings: Settings, name: str) -> Tuple["np.ndarray", Survey]:
    """The frame upright, checked against its kind, with a value of the kind
    where there is no depth, and its survey."""
    if frame.dtype.kind == "u" and settings.scale is None:
        raise FrameError(
            f"{name} holds depth in fixed units ({8 * frame.dtype.itemsize}-bit integers); "
            "give the units a metre with --scale (mm, or 5000 for a fifth of a millimetre)"
        )
    if settings.flip:
        frame = frame[::-1]
    found = survey(frame, settings.kind)
    if found.missing < frame.size:
        check_kind(settings.kind, found.lowest, found.highest, name)
    if found.finite is not None:
        # Any value of the kind will do: these pixels are drawn apart.
        frame = np.where(found.finite, frame, settings.kind.values[0])
    return frame, found


def range_distances(frame: "np.ndarray", settings: Settings, name: str) -> "np.ndarray":
    """The distances of a frame that a range of the frames is found from."""
    try:
        frame, found = prepared(frame, settings, name)
        return entering_range(frame, distances(frame, settings), found.finite, settings)
    except MemoryError:
        raise FrameError(
            f"not enough memory to survey a {frame.shape[1]}x{frame.shape[0]} frame"
        ) from None


def frame_levels(
    frame: "np.ndarray", found: Survey, settings: Settings, run: Optional[Ends], name: str
) -> Tuple["np.ndarray", int, Ends]:
    """The levels of a prepared frame, the pixels clamped and the range."""
    if settings.bits == 8 and settings.display_range is None and settings.kind.device is not None:
        grey, clamped = converted_levels(frame, settings)
        ends = (0.0, settings.far)
    else:
        grey, clamped, ends = scaled_levels(frame, found.finite, settings, run, name)
    return grey, clamped, ends


def ambiguous_no_data(
    grey: "np.ndarray", found: Survey, settings: Settings
) -> Optional["np.ndarray"]:
    """Where the pixels without depth are, when some with a depth share
    their level (the description then marks them); None otherwise."""
    # Every pixel without depth has that level already: any more share it.
    if found.finite is None or np.count_nonzero(grey == settings.no_data) == found.missing:
        return None
    return ~found.finite


def picture(
    frame: "np.ndarray", settings: Settings, name: str = "the frame", run: Optional[Ends] = None
) -> Picture:
    """The frame's picture, encoded as a greyscale PNG of 8 or 16 bits, or as a
    palette PNG whose indices are the levels; or of its distances, as the
    run's output units and format say (metric_output). run is the range of
    a run's frames, found beforehand."""
    height, width = frame.shape
    try:
        frame, found = prepared(frame, settings, name)
        if settings.writes_distances:
            z = distances(frame, settings)
            made = encoded_distances(frame, z, found.finite, settings, name)
            return Picture(made.data, width, height, made.clamped, made.no_data)
        grey, clamped, ends = frame_levels(frame, found, settings, run, name)
        near_share, far_share = plane_shares(grey, found.finite, settings)
        if settings.near_bright:
            grey = settings.top_level - grey
        if found.finite is not None:
            grey[~found.finite] = settings.no_data
        without_depth = ambiguous_no_data(grey, found, settings)
        legend_rows = 0
        if settings.legend:
            grey, legend_rows = with_legend(grey, ends, settings)
        text = png_text(settings, ends, found.missing, legend_rows, without_depth)
        encoded = encoded_png(levels_image(grey, settings), text)
    except MemoryError:
        raise FrameError(f"not enough memory to convert a {width}x{height} frame") from None
    drawn = ends if all(math.isfinite(end) for end in ends) else None
    return Picture(encoded, width, height, clamped, found.missing, near_share, far_share, drawn)
