"""The settings of a run: how depth values become grey levels, checked once."""

import math
from typing import NamedTuple, Optional, Tuple

from .errors import FrameError


class Settings(NamedTuple):
    """How depth values become grey levels; the same for every frame of a run."""

    near: float = 1.0
    far: float = 20.0
    window_depth: bool = False
    flip: bool = False
    size: Optional[Tuple[int, int]] = None  # (width, height) of raw float32 input


def checked_settings(
    near: float, far: float, window_depth: bool, flip: bool, size: Optional[Tuple[int, int]]
) -> Settings:
    settings = Settings(float(near), float(far), window_depth, flip, size)
    check_planes(settings.near, settings.far)
    return settings


def check_planes(near: float, far: float) -> None:
    if not (math.isfinite(near) and math.isfinite(far) and 0 < near < far):
        raise FrameError(
            f"near {near:g} and far {far:g}: a perspective projection needs 0 < near < far"
        )
