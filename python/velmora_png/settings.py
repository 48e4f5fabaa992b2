"""The settings of a run: what kind of depth the frames hold, how it
becomes grey levels and how the pictures are written, checked once for
every frame of the run, by the API and the command alike."""

import itertools
import math
from dataclasses import dataclass, fields, replace
from typing import Any, Dict, Iterable, Optional, Tuple, Union

from .colour_maps import palette
from .depth_kinds import DEFAULT_DEPTH, FIXED_UNITS_DEPTH, DepthKind, kind_of
from .errors import FrameError
from .files import PICTURE_SUFFIXES
from .float_images import exr_module
from .ray_distance import checked_field_of_view, checked_intrinsics
from .run_range import RULE_FORMS, RangeRule, range_rule
from .shading import DEFAULT_SHADING, SHADINGS, check_ends

# The units of depth in fixed units (16-bit images) that --scale names, a
# metre each: a distance is its value divided by the number of units a metre.
UNITS_A_METRE = {"mm": 1000.0, "cm": 100.0, "dm": 10.0, "m": 1.0}
# The grey levels a picture of each depth has.
TOP_LEVELS = {8: 255, 16: 65535}
# What a distance beyond what 16 bits of units hold does to its frame.
OUT_OF_RANGE = ("refuse", "clamp")
# What pixels without a depth (NaN, infinite) are drawn with, unless told.
DEFAULT_NO_DATA = 0

DisplayRange = Union[None, str, Tuple[float, float]]


@dataclass(frozen=True)
class Settings:
    """How the frames of a run become pictures, the same for every frame:
    each field with its default, checked when the settings are made
    (FrameError names what is wrong). depth None is window depth, or linear
    depth with a scale; made, a scale is a number and a display range a
    pair of floats or the name of a range of the frames' (run_range)."""

    near: float = 1.0
    far: float = 20.0
    depth: Optional[str] = None
    flip: bool = False  # rows bottom-up, as OpenGL reads them
    size: Optional[Tuple[int, int]] = None  # (width, height) of raw float32 input
    no_data: int = DEFAULT_NO_DATA
    # The eye-space distances drawn from black to white: None for convert's
    # levels (0 to far), (nearest, farthest), or a range of the frames'
    # (run_range): "auto" or "p1:p99" of a run, "frame" or "frame-p1:p99".
    display_range: DisplayRange = None
    bits: int = 8
    array: Optional[str] = None  # the array of a .npz archive
    # Linear depth in fixed units: how many make one unit of far (a metre, for
    # millimetres 1000, or "mm"); None for distances in the units of far.
    scale: Union[None, str, float] = None
    colour_map: Optional[str] = None  # drawn through this map, as a palette
    force: bool = False  # outputs replaced though read-only or hard-linked
    shading: str = DEFAULT_SHADING  # how distances are spread over the levels
    near_bright: bool = False  # the negative: near white, far black
    legend: bool = False  # a strip of levels and their distances below the picture
    # The camera of ray depth: its vertical field of view in degrees, or its
    # intrinsics (fx, fy, cx, cy) in pixels.
    fov: Optional[float] = None
    intrinsics: Optional[Tuple[float, float, float, float]] = None
    # Pictures of distances instead of shades: 16-bit PNGs in these fixed
    # units (as scale names them, so many a unit of far), or the distances
    # in float32 TIFF or OpenEXR ("tiff", "exr"), in these units or those of
    # far; what a distance past 16 bits of units does ("refuse", "clamp").
    output_units: Union[None, str, float] = None
    output_format: str = "png"
    out_of_range: Optional[str] = None

    def __post_init__(self) -> None:
        check_types(self)
        depth = resolved_depth(self.depth, self.scale)
        if self.scale is not None:
            settle(self, "scale", checked_scale(self.scale))
            if not kind_of(depth).in_distances:
                raise FrameError(
                    f"a scale gives the units of {FIXED_UNITS_DEPTH} or ray depth, "
                    f"not of {depth} depth"
                )
        kind_of(depth).check_planes(self.near, self.far)
        check_camera(self, kind_of(depth))
        settle(self, "near", float(self.near))
        settle(self, "far", float(self.far))
        if self.bits not in TOP_LEVELS:
            raise FrameError(f"a picture has 8 or 16 bits a pixel, not {self.bits}")
        if self.colour_map is not None:
            if self.bits != 8:
                raise FrameError(
                    "a colour map draws the 256 levels of 8 bits as a palette; "
                    "16-bit pictures are grey only"
                )
            palette(self.colour_map)  # a name it knows, and matplotlib to make it
        no_data, top = self.no_data, self.top_level
        if isinstance(no_data, bool) or not isinstance(no_data, int) or not 0 <= no_data <= top:
            raise FrameError(f"the level of pixels without depth, {no_data}, is not in 0..{top}")
        if self.display_range is not None and self.range_rule is None:
            settle(self, "display_range", checked_display_range(self.display_range))
        check_shading(self)
        if self.output_units is not None:
            units = checked_scale(self.output_units, "the output unit")
            if self.output_units not in UNITS_A_METRE:  # a unit's name is kept, to be named
                settle(self, "output_units", units)
        check_output(self, self.output_units_a_metre)

    @property
    def top_level(self) -> int:
        return TOP_LEVELS[self.bits]

    @property
    def range_rule(self) -> Optional[RangeRule]:
        """How the frames give the display range; None for a range given or
        the default."""
        if not isinstance(self.display_range, str):
            return None
        return range_rule(self.display_range)

    @property
    def kind(self) -> DepthKind:
        return kind_of(resolved_depth(self.depth, self.scale))

    @property
    def output_units_a_metre(self) -> Optional[float]:
        """The units of the output's distances, None for shades."""
        if isinstance(self.output_units, str):
            return UNITS_A_METRE[self.output_units]
        return self.output_units

    @property
    def suffixes(self) -> Tuple[str, ...]:
        """What the names of the pictures written end in, the first when
        they are made."""
        return PICTURE_SUFFIXES[self.output_format]

    @property
    def writes_distances(self) -> bool:
        return self.output_units is not None or self.output_format != "png"

    @property
    def units_a_metre(self) -> Optional[float]:
        """The scale of depth in fixed units, None for distances."""
        return None if self.scale is None else float(self.scale)


def check_camera(settings: Settings, kind: DepthKind) -> None:
    """The camera of ray depth: its field of view or its intrinsics, one of
    them, and neither for another kind."""
    if settings.fov is not None and settings.intrinsics is not None:
        raise FrameError("give the camera's field of view or its intrinsics, not both")
    if settings.fov is not None:
        settle(settings, "fov", checked_field_of_view(settings.fov))
    if settings.intrinsics is not None:
        settle(settings, "intrinsics", checked_intrinsics(settings.intrinsics))
    given = settings.fov is not None or settings.intrinsics is not None
    if kind.along_rays and not given:
        raise FrameError(
            f"{kind.name} depth, distances along each pixel's ray, needs the camera to become "
            "planar depth: its field of view (--fov DEGREES) or intrinsics "
            "(--intrinsics FX,FY,CX,CY)"
        )
    if given and not kind.along_rays:
        raise FrameError(
            "a field of view or intrinsics turn distances along the rays (--depth ray) into "
            f"planar depth; they do not enter {kind.name} depth"
        )


def check_types(settings: Settings) -> None:
    """Refuses values of a kind no field takes, before any is used: a flag
    is True or False (the string "no" is no False), a plane a number (not
    its text), a size two whole numbers, an array's name a string."""
    for flag in ("flip", "force", "near_bright", "legend"):
        if not isinstance(getattr(settings, flag), bool):
            raise FrameError(f"{flag} is True or False, not {shown(getattr(settings, flag))}")
    for plane in ("near", "far"):
        value = getattr(settings, plane)
        if isinstance(value, (str, bytes, bool)) or not hasattr(value, "__float__"):
            raise FrameError(f"{plane} is a number, not {shown(value)}")
    size = settings.size
    if size is not None and not (
        isinstance(size, tuple)
        and len(size) == 2
        and all(type(side) is int and side > 0 for side in size)
    ):
        raise FrameError(f"size is (width, height), two whole numbers above 0, not {shown(size)}")
    if settings.array is not None and not isinstance(settings.array, str):
        raise FrameError(f"array names an array of a .npz archive, not {shown(settings.array)}")


def shown(value: object) -> str:
    """A value as a message shows it: a number, a string and a tuple or list
    of them by their text, anything else by its type, whose text would be
    an address in memory."""
    plain = (int, float, str, bytes, type(None))
    items: Iterable[object] = ()
    if isinstance(value, dict):
        items = itertools.chain.from_iterable(value.items())
    elif isinstance(value, (tuple, list)):
        items = value
    if isinstance(value, (*plain, tuple, list, dict)) and all(
        isinstance(item, plain) for item in items
    ):
        return repr(value)
    return f"a {type(value).__name__}"


def settle(settings: Settings, field: str, value: object) -> None:
    """Replaces a field by its checked value while the settings are made."""
    object.__setattr__(settings, field, value)


def resolved_depth(depth: Optional[str], scale: object) -> str:
    """The kind of depth the frames hold: the one named, or linear depth for
    a scale (of fixed units), window depth otherwise."""
    if depth is not None:
        return depth
    return FIXED_UNITS_DEPTH if scale is not None else DEFAULT_DEPTH


SETTINGS_FIELDS = frozenset(field.name for field in fields(Settings))


def with_overrides(
    settings: Optional[Settings], overrides: Dict[str, Any], caller: str
) -> Settings:
    """The settings a caller of the API gives: settings (the defaults if
    None) with the fields named in overrides replaced."""
    if settings is not None and not isinstance(settings, Settings):
        raise TypeError(f"{caller} takes a Settings, not {shown(settings)}")
    unknown = sorted(set(overrides) - SETTINGS_FIELDS)
    if unknown:
        raise TypeError(f"{caller}() got an unexpected keyword argument {unknown[0]!r}")
    return Settings(**overrides) if settings is None else replace(settings, **overrides)


def checked_scale(scale: Union[str, float], what: str = "the scale") -> float:
    """The units a metre (a unit of far) of depth in fixed units: a number, or
    the name of a unit."""
    if isinstance(scale, str):
        if scale in UNITS_A_METRE:
            return UNITS_A_METRE[scale]
        try:
            scale = float(scale)
        except ValueError:
            raise FrameError(
                f"{what} {scale!r} is neither units a metre (1000, 5000) "
                f"nor one of {', '.join(UNITS_A_METRE)}"
            ) from None
    if (
        isinstance(scale, bool)
        or not isinstance(scale, (int, float))
        or not (math.isfinite(scale) and scale > 0)
    ):
        raise FrameError(f"{what} {shown(scale)} is not a number of units a metre above 0")
    return float(scale)


def check_shading(settings: Settings) -> None:
    shading = settings.shading
    if shading not in SHADINGS:
        raise FrameError(f"shading {shown(shading)} is none of {', '.join(SHADINGS)}")
    if shading == DEFAULT_SHADING:
        return
    if settings.display_range is None:
        raise FrameError(
            f"{shading} shading needs a display range (--range NEAREST:FARTHEST, or "
            f"{RULE_FORMS}): the default one starts at 0, the camera"
        )
    if isinstance(settings.display_range, tuple):
        check_ends(shading, settings.display_range[0], "the range given")


def checked_display_range(display_range: object) -> Tuple[float, float]:
    try:
        if not isinstance(display_range, (tuple, list)):
            raise TypeError("two distances are a pair")  # a stream is iterable too
        nearest, farthest = (float(end) for end in display_range)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise FrameError(
            f"the display range {shown(display_range)} is neither two distances nor "
            f"{RULE_FORMS}"
        ) from None
    if not (math.isfinite(nearest) and math.isfinite(farthest) and 0 <= nearest < farthest):
        raise FrameError(
            f"the display range {nearest:g}:{farthest:g} needs 0 <= nearest < farthest"
        )
    return nearest, farthest


def check_output(settings: Settings, units_a_metre: Optional[float]) -> None:
    """Refuses the settings that make no sense with a picture of distances:
    the shades of the grey pictures (a display range, a colour map, a level
    of no depth, the bits of float pictures) and a choice about distances past 16 bits that no
    16-bit picture of units is written to need."""
    if settings.output_format not in PICTURE_SUFFIXES:
        raise FrameError(
            f"the output format {settings.output_format!r} is none of {', '.join(PICTURE_SUFFIXES)}"
        )
    if settings.out_of_range not in (None, *OUT_OF_RANGE):
        raise FrameError(
            f"out_of_range {settings.out_of_range!r} is neither {' nor '.join(OUT_OF_RANGE)}"
        )
    in_units = units_a_metre is not None and settings.output_format == "png"
    if settings.out_of_range is not None and not in_units:
        raise FrameError(
            "--out-of-range says what a distance past 65535 units does to a 16-bit picture "
            "in units; give it with --output-units"
        )
    if units_a_metre is None and settings.output_format == "png":
        return
    what = "a picture in units" if in_units else f"a {settings.output_format} picture"
    for given, option, why in [
        (settings.display_range is not None, "--range", "it holds distances, not shades"),
        (settings.colour_map is not None, "--colour-map", "it holds distances, not shades"),
        (settings.shading != "linear", "--shading", "it holds distances, not shades"),
        (settings.near_bright, "--near-bright", "it holds distances, not shades"),
        (settings.legend, "--legend", "it holds distances, not shades"),
        (settings.no_data != 0, "--no-data", "pixels without depth are 0 in it (NaN in floats)"),
        (settings.bits != 8 and not in_units, "--bits 16", "it holds float32 distances"),
    ]:
        if given:
            raise FrameError(f"{option} does not enter {what}: {why}")
    if settings.output_format == "exr":
        exr_module()
