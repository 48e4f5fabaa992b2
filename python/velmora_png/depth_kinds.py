"""The kinds of depth a frame may hold, one entry each: the values it takes,
which of its ends is the far plane, the value that stands for no depth, how
its values become device depth or distances, and how it is described in
refusals and in --help. Everything that differs between kinds is read from
here: the checks of the planes, the pictures, the command's --depth and its
help, and the lists of kinds in docstrings."""

import math
from typing import Callable, Dict, List, NamedTuple, Optional, Tuple

import numpy as np

from .errors import FrameError

# A frame may reach this share of its kind's span beyond either end (points
# beyond the far plane or just behind the camera, clamped and counted); a
# frame reaching further holds another kind.
DEPTH_SLACK = 0.25

Values = np.ndarray


class DepthKind(NamedTuple):
    name: str
    values: Tuple[float, float]  # the lowest and highest a frame takes
    # The value of the far plane, one end of values; None where the far
    # plane is the distance far itself (linear depth).
    far_plane: Optional[float]
    # The value that stands for no depth besides NaN and the infinities.
    no_data: Optional[float]
    # Normalised device depth of the values, for those convert draws; the
    # others give their distance from the near plane's distance.
    device: Optional[Callable[[Values], Values]]
    distance: Optional[Callable[[Values, float, float], Values]]
    uses_near: bool  # the near plane enters the decoding
    uses_far: bool  # the far plane enters the decoding, not only the scale
    description: str  # in refusals: "window depth (0..1)"
    help: str  # its lines in --help, after its name
    # What the near plane decodes, in the refusal of a kind decoded without
    # the far plane: "infinite depth w = 1 - near / z".
    stored_as: str = ""
    # The values are distances along each pixel's ray, which the camera's
    # field of view or intrinsics turn into view-axis depth (ray_distance).
    along_rays: bool = False

    @property
    def in_distances(self) -> bool:
        """Whether the values are distances, which fixed units may hold."""
        return self.far_plane is None

    def fits(self, lowest: float, highest: float) -> bool:
        low, high = self.values
        if math.isinf(high):
            return lowest >= low
        slack = DEPTH_SLACK * (high - low)
        return low - slack <= lowest and highest <= high + slack

    def short_of_far_plane(self, values: Values, far_value: float) -> Values:
        """Where the values lie on the near side of the far plane's value."""
        if self.far_plane is not None and self.far_plane == self.values[0]:
            return values > far_value
        return values < far_value

    def check_planes(self, near: float, far: float) -> None:
        """Refuses the planes this kind cannot be decoded or drawn with."""
        if self.uses_near and self.uses_far:
            check_planes(near, far)
            return
        if self.uses_near:
            check_near(near, self.stored_as)
        check_far(far)

    def distances(self, frame: Values, near: float, far: float) -> Values:
        """The eye-space distance of every value, in float64."""
        if self.distance is not None:
            return self.distance(frame, near, far)
        assert self.device is not None
        ndc = self.device(frame).astype(np.float64, copy=False)
        return 2 * near * far / ((far + near) - (far - near) * ndc)


def check_planes(near: float, far: float) -> None:
    if not (math.isfinite(near) and math.isfinite(far) and 0 < near < far):
        raise FrameError(
            f"near {near:g} and far {far:g}: a perspective projection needs 0 < near < far"
        )


def check_far(far: float) -> None:
    if not (math.isfinite(far) and far > 0):
        raise FrameError(f"far {far:g}: a distance z is drawn as 255 * z / far, with far > 0")


def check_near(near: float, stored_as: str) -> None:
    if not (math.isfinite(near) and near > 0):
        raise FrameError(f"near {near:g}: {stored_as} needs the near plane, near > 0")


def as_read_by_convert(frame: Values) -> Values:
    """The values in a type convert reads: native float32 or float64,
    whatever the file's float type and byte order."""
    if frame.dtype in (np.float32, np.float64):
        return frame
    # float16, longdouble, or the other byte order
    return frame.astype(np.float32 if frame.dtype.itemsize <= 4 else np.float64)


def window_to_device(frame: Values) -> Values:
    return 2 * frame.astype(np.float64) - 1


def linear_distance(frame: Values, near: float, far: float) -> Values:
    return frame.astype(np.float64)


def infinite_distance(frame: Values, near: float, far: float) -> Values:
    # For a float32 w, 1 - w is exact in float64 (but for w below 2**-29, a
    # hair from the near plane): the distance is rounded once, by the
    # division.
    return near / (1 - frame.astype(np.float64))


def reversed_distance(frame: Values, near: float, far: float) -> Values:
    # Reversed depth r = 1 - w is decoded from r itself: z = near * far /
    # (near + r * (far - near)). Near the far plane, where r is small, a
    # float32 r keeps every bit that 1 - r, or the window depth 1 - r
    # rounded to float32, would lose; here only the double arithmetic
    # rounds.
    return near * far / (near + frame.astype(np.float64) * (far - near))


def reversed_infinite_distance(frame: Values, near: float, far: float) -> Values:
    return near / frame.astype(np.float64)


KINDS: Dict[str, DepthKind] = {
    kind.name: kind
    for kind in [
        DepthKind(
            name="window",
            values=(0.0, 1.0),
            far_plane=1.0,
            no_data=None,
            device=window_to_device,
            distance=None,
            uses_near=True,
            uses_far=True,
            description="window depth (0..1)",
            help="0..1, near plane 0, far plane 1: what glReadPixels, moderngl and\n"
            "physics engines' depth cameras give (the default)",
        ),
        DepthKind(
            name="device",
            values=(-1.0, 1.0),
            far_plane=1.0,
            no_data=None,
            device=as_read_by_convert,
            distance=None,
            uses_near=True,
            uses_far=True,
            description="device depth (-1..1)",
            help="-1..1, near plane -1, far plane 1: normalised device depth z/w,\n"
            "what velmora.convert takes",
        ),
        # The eye-space distance itself, in the units of near and far, with
        # no far end: beyond the far plane it is drawn white.
        DepthKind(
            name="linear",
            values=(0.0, math.inf),
            far_plane=None,
            no_data=None,
            device=None,
            distance=linear_distance,
            uses_near=False,
            uses_far=False,
            description="linear depth (distances of 0 or more)",
            help="the eye-space distance itself, in the units of --far (metres of a\n"
            "simulator or depth camera); --near does not enter it. --scale\n"
            "UNITS: in fixed units, so many a unit of --far (mm, or 5000), as\n"
            "16-bit PNGs and uint16 .npy files hold it (0: no reading)",
        ),
        # The window depth of a projection whose far plane is at infinity,
        # w = 1 - near / z: 0 on the near plane, 1 infinitely far away (the
        # cleared buffer, without depth), whatever far is.
        DepthKind(
            name="infinite",
            values=(0.0, 1.0),
            far_plane=1.0,
            no_data=1.0,
            device=None,
            distance=infinite_distance,
            uses_near=True,
            uses_far=False,
            description="infinite depth (0..1)",
            help="0..1, w = 1 - near / z: window depth of a projection whose far\n"
            "plane is at infinity (Open3D's render_to_depth_image with\n"
            "z_in_view_space=False); w = 1 is infinitely far, without depth.\n"
            "Decoded to z = near / (1 - w); --far only scales the picture",
            stored_as="infinite depth w = 1 - near / z",
        ),
        # The distance from the camera along each pixel's ray, as ray tracers
        # give it: longer than the view-axis depth off the picture's centre.
        DepthKind(
            name="ray",
            values=(0.0, math.inf),
            far_plane=None,
            no_data=None,
            device=None,
            distance=linear_distance,
            uses_near=False,
            uses_far=False,
            description="ray depth (distances of 0 or more)",
            help="the distance along each pixel's ray, in the units of --far (ray\n"
            "tracers, some simulators), turned into the view-axis distance by\n"
            "the camera: --fov DEGREES (vertical) or --intrinsics FX,FY,CX,CY\n"
            "(pixels, OpenCV's); --scale UNITS as for linear depth",
            along_rays=True,
        ),
        # Reversed-Z: the window depth of a projection that maps the near
        # plane to 1 and the far plane to 0 (the cleared buffer), for the
        # precision float32 has near 0.
        DepthKind(
            name="reversed",
            values=(0.0, 1.0),
            far_plane=0.0,
            no_data=None,
            device=None,
            distance=reversed_distance,
            uses_near=True,
            uses_far=True,
            description="reversed depth (1 near..0 far)",
            help="1..0, near plane 1, far plane 0: reversed-Z window depth, 1 - w,\n"
            "of a zero-to-one projection (Vulkan, Direct3D, WebGPU, Metal set up\n"
            "for precision); decoded from its own value, z = near * far /\n"
            "(near + r * (far - near))",
        ),
        # Reversed-Z with the far plane at infinity, w = near / z: 0 (the
        # cleared buffer) is infinitely far, without depth, whatever far is.
        DepthKind(
            name="reversed-infinite",
            values=(0.0, 1.0),
            far_plane=0.0,
            no_data=0.0,
            device=None,
            distance=reversed_infinite_distance,
            uses_near=True,
            uses_far=False,
            description="reversed infinite depth (1 near..0 infinitely far)",
            help="1..0, w = near / z: reversed-Z depth of a projection whose far\n"
            "plane is at infinity; w = 0 is infinitely far, without depth.\n"
            "Decoded to z = near / w; --far only scales the picture",
            stored_as="reversed infinite depth w = near / z",
        ),
    ]
}
DEFAULT_DEPTH = "window"
# The kind of depth in fixed units, which a scale turns into distances.
FIXED_UNITS_DEPTH = "linear"
# The kinds a refused frame's values are first compared with: the depth
# buffers of a perspective projection between two planes.
BUFFERS = tuple(name for name, kind in KINDS.items() if kind.uses_near and kind.uses_far)


def likely_buffers(lowest: float, highest: float, given: str) -> List[str]:
    """The depth buffers other than the kind given that values from lowest
    to highest fit, those of the narrowest values alone: window and
    reversed depth hold the same values and cannot be told apart, while
    device depth's wider values fit either's frame too."""
    fitting = [name for name in BUFFERS if name != given and KINDS[name].fits(lowest, highest)]
    if not fitting:
        return []
    narrowest = min(span(KINDS[name]) for name in fitting)
    return [name for name in fitting if span(KINDS[name]) == narrowest]


def span(kind: DepthKind) -> float:
    return kind.values[1] - kind.values[0]


def kind_of(name: str) -> DepthKind:
    try:
        return KINDS[name]
    except (KeyError, TypeError):
        raise FrameError(f"depth {name!r} is none of the kinds {', '.join(KINDS)}") from None


def help_lines() -> str:
    """The kinds as --help lists them: the name, then its lines indented."""
    entries = []
    for kind in KINDS.values():
        first, *rest = kind.help.split("\n")
        entries.append(f"  {kind.name:<6}  {first}")
        entries.extend(f"          {line}" for line in rest)
    return "\n".join(entries)


def described(text: str) -> str:
    """text with {kinds} replaced by the names of the kinds, for docstrings."""
    *others, last = (f'"{name}"' for name in KINDS)
    return text.replace("{kinds}", f"{', '.join(others)} or {last}")
