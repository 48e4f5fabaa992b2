"""Distances along each pixel's ray turned into planar depth, the distance
along the view axis that every other kind decodes to: the camera's field of
view or its intrinsics say which way each pixel's ray runs. Ray tracers and
some simulators store the first; a picture of it drawn as planar depth
bends a flat wall into a bowl."""

import math
from typing import NamedTuple, Optional, Tuple

import numpy as np

from .errors import FrameError

# The field of view is the vertical one, as gluPerspective and most engines
# give it; the pixels are square.
MAX_FIELD_OF_VIEW = 180.0


class Intrinsics(NamedTuple):
    """A pinhole camera in pixels, as OpenCV gives it: the centre of pixel
    (column u, row v) lies at (u, v), rows running top-down."""

    fx: float
    fy: float
    cx: float
    cy: float


def checked_field_of_view(fov: object) -> float:
    if (
        isinstance(fov, (bool, str, bytes))
        or not isinstance(fov, (int, float))
        or not (0 < fov < MAX_FIELD_OF_VIEW)
    ):
        raise FrameError(
            f"the field of view {fov!r} is not a vertical angle in degrees between 0 and 180"
        )
    return float(fov)


def checked_intrinsics(intrinsics: object) -> Intrinsics:
    try:
        if isinstance(intrinsics, (str, bytes)) or len(intrinsics) != 4:  # type: ignore[arg-type]
            raise TypeError("four numbers")
        fx, fy, cx, cy = (float(value) for value in intrinsics)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise FrameError(
            f"the intrinsics {intrinsics!r} are not four numbers fx, fy, cx, cy"
        ) from None
    if not all(math.isfinite(value) for value in (fx, fy, cx, cy)) or fx <= 0 or fy <= 0:
        raise FrameError(
            f"the intrinsics {fx:g}, {fy:g}, {cx:g}, {cy:g} need finite values, fx and fy above 0"
        )
    return Intrinsics(fx, fy, cx, cy)


def camera_of(
    shape: Tuple[int, ...],
    fov: Optional[float],
    intrinsics: Optional[Tuple[float, float, float, float]],
) -> Intrinsics:
    """The intrinsics given, or those of a vertical field of view centred on
    a frame of this (height, width)."""
    if intrinsics is not None:
        return Intrinsics(*intrinsics)
    assert fov is not None
    height, width = shape
    focal = height / 2 / math.tan(math.radians(fov) / 2)
    return Intrinsics(focal, focal, width / 2 - 0.5, height / 2 - 0.5)


def planar_depth(distances: "np.ndarray", camera: Intrinsics) -> "np.ndarray":
    """The view-axis depth of distances along the rays, in float64: each
    divided by the length of its ray scaled to a view-axis length of 1."""
    height, width = distances.shape
    x = (np.arange(width) - camera.cx) / camera.fx
    y = (np.arange(height) - camera.cy) / camera.fy
    lengths = np.sqrt(1 + x[np.newaxis, :] ** 2 + y[:, np.newaxis] ** 2)
    return distances / lengths
