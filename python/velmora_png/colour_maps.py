"""Colour maps: the 256 grey levels of a picture drawn through one of
matplotlib's named maps, as the palette of a palette PNG, so that every
pixel's index is still its level."""

import functools

from .errors import FrameError

# The perceptually uniform maps, named first in errors and in --help; any
# other map matplotlib knows is taken too.
PERCEPTUAL_MAPS = ("viridis", "magma", "inferno", "plasma", "cividis")
INSTALL_HINT = "pip install 'velmora[colour]', or apt-get install python3-matplotlib"


@functools.lru_cache(maxsize=None)
def palette(name: str) -> bytes:
    """The 256 RGB colours of the map name, level 0 first, as a PNG palette."""
    try:
        import matplotlib
        import numpy as np
    except ImportError:
        raise FrameError(f"the colour map {name} needs matplotlib: {INSTALL_HINT}") from None
    try:
        colour_map = matplotlib.colormaps[name]
    except KeyError:
        raise FrameError(
            f"matplotlib knows no colour map {name!r}; perceptual ones are "
            f"{', '.join(PERCEPTUAL_MAPS)}"
        ) from None
    colours = colour_map(np.linspace(0.0, 1.0, 256), bytes=True)
    return bytes(colours[:, :3].tobytes())
