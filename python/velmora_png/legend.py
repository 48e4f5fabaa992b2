"""The legend strip of --legend, below a picture: a bar of every level from
0 at the left to the top level at the right, and the distances of five of
them written under it in Pillow's default font, in the picture's own
levels (background 0, text the top level), so that a colour map draws it
in its colours and a 16-bit picture stays 16-bit."""

from typing import List, Tuple

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from .run_range import Ends
from .settings import Settings
from .shading import distance_at

BAR_ROWS = 6
GAP_ROWS = 2
# Labels at these shares of the bar; those that would overlap are left out.
TICK_SHARES = (0.0, 0.25, 0.5, 0.75, 1.0)
LABEL_SPACING = 4  # columns between two labels


def label_of(share: float, ends: Ends, settings: Settings) -> str:
    """The distance drawn with the level at this share of the bar."""
    if settings.near_bright:
        share = 1.0 - share
    return f"{float(distance_at(np.asarray(share), ends, settings.shading)):.4g}"


def labels_image(width: int, ends: Ends, settings: Settings) -> "Image.Image":
    """The labels, white on black, as wide as the picture."""
    font = ImageFont.load_default()
    probe = ImageDraw.Draw(Image.new("L", (1, 1)))
    height = probe.textbbox((0, 0), "0123456789.e+-", font=font)[3]
    image = Image.new("L", (width, height), 0)
    draw = ImageDraw.Draw(image)
    free_from = 0  # the first column no label takes
    for share in TICK_SHARES:
        text = label_of(share, ends, settings)
        left_edge, _, right_edge, _ = draw.textbbox((0, 0), text, font=font)
        size = right_edge - left_edge
        left = min(max(round(share * (width - 1) - size / 2), 0), width - size)
        if left < free_from or size > width:
            continue
        draw.text((left - left_edge, 0), text, fill=255, font=font)
        free_from = left + size + LABEL_SPACING
    return image


def with_legend(grey: "np.ndarray", ends: Ends, settings: Settings) -> Tuple["np.ndarray", int]:
    """The levels with the strip below them, and the strip's rows."""
    width = grey.shape[1]
    top = settings.top_level
    bar = np.floor(np.arange(width) * (top / max(width - 1, 1))).astype(grey.dtype)
    text = np.asarray(labels_image(width, ends, settings)) >= 128
    parts: List["np.ndarray"] = [
        grey,
        np.zeros((GAP_ROWS, width), grey.dtype),
        np.tile(bar, (BAR_ROWS, 1)),
        np.zeros((GAP_ROWS, width), grey.dtype),
        np.where(text, top, 0).astype(grey.dtype),
        np.zeros((GAP_ROWS, width), grey.dtype),
    ]
    drawn = np.concatenate(parts)
    return drawn, len(drawn) - len(grey)
