"""Pictures that say what they show: the text chunks of every PNG written
(the kind of depth, the planes, the units, the display range, the
shading, the colour map, the level of pixels without depth, the legend's
rows), read back by velmora-png --describe, which can also turn a
picture's levels back into distances, each within half a level of the
distances drawn with it."""

import base64
import io
import math
import re
import zlib
from typing import Dict, List, Optional, Tuple

import numpy as np
from PIL import Image, PngImagePlugin

from .errors import FrameError
from .run_range import Ends, pasteable
from .settings import TOP_LEVELS, Settings
from .shading import level_distances

# Every key of the description begins so, beside PNG's own Software.
PREFIX = "velmora:"
KEYS = (
    "kind",
    "near",
    "far",
    "units",
    "range",
    "range from",
    "shading",
    "brightness",
    "colour map",
    "bits",
    "no data",
    "legend rows",
)
# Where the pixels without depth are, kept only where some pixel with a
# depth shares their level: their bits packed, compressed, in base64.
MASK_KEY = "no data pixels"


def description(settings: Settings, ends: Ends, missing: int, legend_rows: int) -> Dict[str, str]:
    """What a picture drawn with these settings shows, key by key."""
    if settings.display_range is None:
        origin = "0 to far"
    elif isinstance(settings.display_range, tuple):
        origin = "given"
    else:
        origin = settings.display_range
    units = "the unit of far"
    if settings.units_a_metre is not None:
        units += f", from fixed units, {settings.units_a_metre:g} a unit"
    values = [
        settings.kind.name,
        repr(settings.near),
        repr(settings.far),
        units,
        pasteable(ends),
        origin,
        settings.shading,
        "near bright" if settings.near_bright else "near dark",
        settings.colour_map or "grey",
        str(settings.bits),
        f"level {settings.no_data}, {missing} pixels",
        str(legend_rows),
    ]
    return dict(zip(KEYS, values))


def png_text(
    settings: Settings,
    ends: Ends,
    missing: int,
    legend_rows: int,
    without_depth: Optional["np.ndarray"] = None,
) -> PngImagePlugin.PngInfo:
    """The description as tEXt chunks, which every PNG reader keeps, and
    where the pixels without depth are when their level does not say."""
    text = PngImagePlugin.PngInfo()
    text.add_text("Software", "velmora-png")
    for key, value in description(settings, ends, missing, legend_rows).items():
        text.add_text(PREFIX + key, value)
    if without_depth is not None:
        packed = zlib.compress(np.packbits(without_depth).tobytes())
        text.add_text(PREFIX + MASK_KEY, base64.b64encode(packed).decode("ascii"))
    return text


def mask_of(found: Dict[str, str], shape: Tuple[int, ...]) -> Optional["np.ndarray"]:
    """The pixels without depth that the description marks, if it does."""
    if MASK_KEY not in found:
        return None
    bits = np.frombuffer(zlib.decompress(base64.b64decode(found[MASK_KEY])), dtype=np.uint8)
    return np.unpackbits(bits, count=shape[0] * shape[1]).reshape(shape).astype(bool)


def read_description(path: str) -> Tuple[Dict[str, str], "np.ndarray"]:
    """The description of the picture at path and its levels."""
    try:
        with Image.open(path) as image:
            image.load()
            chunks = dict(getattr(image, "text", {}))
            levels = np.asarray(image)
    except FileNotFoundError:
        raise FrameError(f"{path} does not exist") from None
    except OSError as error:  # Pillow's UnidentifiedImageError among them
        raise FrameError(f"cannot read {path} as a picture: {error}") from None
    found = {key[len(PREFIX) :]: value for key, value in chunks.items() if key.startswith(PREFIX)}
    if set(KEYS) - set(found):
        raise FrameError(
            f"{path} has no description of velmora-png's; only pictures it wrote say what "
            "they show"
        )
    return found, levels


def described_lines(path: str) -> List[str]:
    """The lines of --describe: each key and its value, the picture's size first."""
    found, levels = read_description(path)
    height, width = levels.shape[:2]
    lines = [f"picture: {path} ({width}x{height})"]
    return lines + [f"{key}: {found[key]}" for key in KEYS]


def picture_distances(path: str) -> "np.ndarray":
    """The distances the levels of the picture at path stand for, in float64
    (NaN for its pixels without depth, where it has any), the legend's
    strip left out."""
    found, levels = read_description(path)
    try:
        legend_rows = int(found["legend rows"])
        bits, shading = int(found["bits"]), found["shading"]
        nearest, farthest = (float(end) for end in found["range"].split(":"))
        no_data_level, missing = parsed_no_data(found["no data"])
        top = TOP_LEVELS[bits]
    except (KeyError, ValueError, zlib.error):
        raise FrameError(f"{path}'s description is not one velmora-png wrote") from None
    if levels.ndim != 2 or not (math.isfinite(nearest) and math.isfinite(farthest)):
        raise FrameError(
            f"{path} was drawn from a frame without depth: its levels stand for no distances"
        )
    if legend_rows:
        levels = levels[:-legend_rows]
    near_bright = found["brightness"] == "near bright"
    z = level_distances(levels, (nearest, farthest), shading, top, near_bright)
    if missing:
        marked = mask_of(found, levels.shape)
        z[levels == no_data_level if marked is None else marked] = math.nan
    return z


def parsed_no_data(text: str) -> Tuple[int, int]:
    """The level of pixels without depth and how many there are."""
    form = re.fullmatch(r"level (\d+), (\d+) pixels", text)
    if form is None:
        raise ValueError(text)
    return int(form.group(1)), int(form.group(2))


def npy_bytes(array: "np.ndarray") -> bytes:
    data = io.BytesIO()
    np.save(data, array)
    return data.getvalue()


def shown_range(ends: Optional[Ends]) -> str:
    """The clause of a summary line that repeats the range."""
    return "" if ends is None else f", --range {pasteable(ends)}"
