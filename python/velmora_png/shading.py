"""Shading: where a distance lies on the display range, as the share of the
way from its nearest end (level 0) to its farthest (the top level), and
back. Linear shading spreads the distances evenly, inverse shading their
inverses 1/z (fine steps near the camera, as depth estimators draw), log
shading their logarithms (large scenes); near-bright pictures are the
negatives of near-dark ones, whatever the shading."""

import math
from typing import Tuple

import numpy as np

from .errors import FrameError

SHADINGS = ("linear", "inverse", "log")
DEFAULT_SHADING = "linear"
# The shadings whose nearest end must lie beyond the camera: 1/0 and log 0
# are infinite.
NEEDS_NEAREST_ABOVE_0 = ("inverse", "log")


def check_ends(shading: str, nearest: float, what: str) -> None:
    """Refuses a range the shading cannot place a distance on."""
    if shading in NEEDS_NEAREST_ABOVE_0 and not nearest > 0:
        raise FrameError(
            f"{shading} shading needs a display range whose nearest distance is above 0, "
            f"and {what} starts at {nearest:g}; give --range NEAREST:FARTHEST above 0"
        )


def distance_at(shares: "np.ndarray", ends: Tuple[float, float], shading: str) -> "np.ndarray":
    """The distance at each share of the range: share's inverse."""
    nearest, farthest = ends
    if shading == "inverse":
        return 1 / (1 / nearest - shares * (1 / nearest - 1 / farthest))
    if shading == "log":
        return np.exp(math.log(nearest) + shares * (math.log(farthest) - math.log(nearest)))
    return nearest + shares * (farthest - nearest)


def shaded_levels(
    z: "np.ndarray", ends: Tuple[float, float], shading: str, top: int
) -> "np.ndarray":
    """trunc(top * (s(z) - s(nearest)) / (s(farthest) - s(nearest))) of
    each distance, for s the identity, -1/z or log z, unclamped, in
    float64; a range of one distance puts what lies beyond it past the top."""
    nearest, farthest = ends
    if not farthest > nearest:
        with np.errstate(invalid="ignore"):
            return np.where(z > nearest, math.inf, 0.0)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        if shading == "inverse":
            return np.trunc(top * (1 / nearest - 1 / z) / (1 / nearest - 1 / farthest))
        if shading == "log":
            low = math.log(nearest)
            logs = np.log(np.maximum(z, 0.0))
            return np.trunc(top * (logs - low) / (math.log(farthest) - low))
        return np.trunc(top * (z - nearest) / (farthest - nearest))


def level_distances(
    levels: "np.ndarray", ends: Tuple[float, float], shading: str, top: int, near_bright: bool
) -> "np.ndarray":
    """The distance at the middle of each level's share of the range (the
    top level is the farthest end, which it starts at): each within half a
    level of the distances drawn with it, the clamped ones excepted."""
    levels = levels.astype(np.float64)
    if near_bright:
        levels = top - levels
    shares = np.where(levels >= top, 1.0, (levels + 0.5) / top)
    return distance_at(shares, ends, shading)
