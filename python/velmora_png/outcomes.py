"""What became of a frame: Frame, the record write_png and write_pngs return
for each, written or failed."""

from typing import NamedTuple, Optional, Tuple

from .picturing import Picture


class Frame(NamedTuple):
    """What became of one frame: written to output, or failed with error."""

    source: str  # the input's path, with [k] for frame k of a stack
    output: Optional[str]
    width: int = 0
    height: int = 0
    clamped: int = 0  # finite depths whose level lay outside 0..255 (0..65535)
    error: Optional[str] = None  # one line that names the source
    no_data: int = 0  # pixels without a depth: NaN, infinite, 0 in fixed units
    # The shares of the frame drawn within a level of the near plane and of
    # the far plane (None: not drawn on the planes' scale, or no near plane).
    near_share: Optional[float] = None
    far_share: Optional[float] = None
    # The distances drawn with the lowest and the top level (--range repeats them).
    display_range: Optional[Tuple[float, float]] = None


def framed(source: str, output: str, drawn: Picture) -> Frame:
    return Frame(
        source,
        output,
        drawn.width,
        drawn.height,
        drawn.clamped,
        no_data=drawn.no_data,
        near_share=drawn.near_share,
        far_share=drawn.far_share,
        display_range=drawn.display_range,
    )
