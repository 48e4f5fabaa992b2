"""The display ranges a picture's distances are spread over that come from
the frames themselves: the nearest and farthest distance, or two
percentiles of them, of each frame (--range frame, frame-pA:pB) or of a
whole run (--range auto, pA:pB), so that a batch or a sequence of frames
draws one distance with one level in every frame. A run's range is found
by a first pass over its frames, each giving its extent; the line that
repeats it is --range NEAREST:FARTHEST, with every digit needed."""

import math
import re
from typing import Iterable, NamedTuple, Optional, Tuple

import numpy as np

from .errors import FrameError

# The ranges a run or a frame gives, as display_range names them.
WHOLE_RUN, EACH_FRAME = "auto", "frame"
PER_FRAME_PREFIX = "frame-"
PERCENTILES = re.compile(r"p([0-9.]+):p([0-9.]+)\Z")
# The quantiles of its distances a frame's extent keeps for the percentiles
# of a run: each frame's share of the run's ranks is then known to within
# 1 / SKETCH_STEPS of its pixels.
SKETCH_STEPS = 1024
RULE_FORMS = "auto, frame, pLOW:pHIGH or frame-pLOW:pHIGH"

Ends = Tuple[float, float]


class RangeRule(NamedTuple):
    whole_run: bool  # one range for every frame of a run; else each frame's own
    percentiles: Optional[Tuple[float, float]]  # None: the nearest and farthest


class Extent(NamedTuple):
    """What a frame gives towards a run's range."""

    pixels: int  # distances that enter the range
    lowest: float
    highest: float
    quantiles: Optional["np.ndarray"]  # at SKETCH_STEPS + 1 even steps, for percentiles


def range_rule(display_range: str) -> Optional[RangeRule]:
    """The rule of a range computed from the frames, None for a text that
    names none."""
    whole_run = not display_range.startswith(PER_FRAME_PREFIX)
    if display_range in (WHOLE_RUN, EACH_FRAME):
        return RangeRule(display_range == WHOLE_RUN, None)
    form = PERCENTILES.match(display_range[0 if whole_run else len(PER_FRAME_PREFIX) :])
    if form is None:
        return None
    try:
        low, high = float(form.group(1)), float(form.group(2))
    except ValueError:
        return None
    if not 0 <= low < high <= 100:
        raise FrameError(
            f"the percentiles of the display range {display_range} need 0 <= low < high <= 100"
        )
    return RangeRule(whole_run, (low, high))


def frame_ends(z: "np.ndarray", rule: RangeRule) -> Ends:
    """A frame's own range, of the distances z that enter it."""
    if not z.size:
        return math.inf, -math.inf
    if rule.percentiles is None:
        return float(z.min()), float(z.max())
    low, high = np.percentile(z, rule.percentiles)
    return float(low), float(high)


def extent_of(z: "np.ndarray", rule: RangeRule) -> Extent:
    if not z.size:
        return Extent(0, math.nan, math.nan, None)
    quantiles = None
    if rule.percentiles is not None:
        quantiles = np.quantile(z, np.linspace(0.0, 1.0, SKETCH_STEPS + 1))
    return Extent(int(z.size), float(z.min()), float(z.max()), quantiles)


def run_ends(extents: Iterable[Extent], rule: RangeRule) -> Optional[Ends]:
    """The range of a run from its frames' extents; None when no frame has
    a distance to give."""
    counted = [extent for extent in extents if extent.pixels]
    if not counted:
        return None
    if rule.percentiles is None:
        return min(e.lowest for e in counted), max(e.highest for e in counted)
    # The run's share of its distances at or below each value a frame's
    # quantiles hold, each frame's own share read from them (a step of
    # 1 / SKETCH_STEPS); a percentile is the first value that reaches it,
    # short of it by no more than the sum's rounding. The share at the last
    # value is a sum of whole numbers over their total, exactly 1.
    sketches = [(e.pixels, e.quantiles) for e in counted if e.quantiles is not None]
    values = np.unique(np.concatenate([quantiles for _, quantiles in sketches]))
    below = np.zeros(len(values))
    for pixels, quantiles in sketches:
        steps = np.searchsorted(quantiles, values, side="right") - 1
        below += pixels * np.clip(steps / SKETCH_STEPS, 0.0, 1.0)
    below /= sum(pixels for pixels, _ in sketches)
    low, high = (
        float(values[int(np.searchsorted(below, p / 100 - 1e-12))]) for p in rule.percentiles
    )
    return low, high


def pasteable(ends: Ends) -> str:
    """The range as --range takes it back, every digit kept."""
    return ":".join(repr(float(end)) for end in ends)
