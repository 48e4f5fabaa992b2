"""Pictures that hold distances rather than shades: 16-bit grey PNGs in
fixed units (millimetres, most often), 0 where there is no depth, as depth
cameras and their datasets store them; float32 TIFF and OpenEXR pictures of
the distances themselves, NaN where there is none. Each reads back through
velmora-png's own readers to the distances written (the PNG with --scale).

A distance that the 16 bits cannot hold (nearer than 1 unit, the first
reading, or beyond 65,535) is counted, and the frame refused unless the run
says to clamp it: never wrapped, as a cast to uint16 would."""

import io
import math
import tempfile
from typing import TYPE_CHECKING, NamedTuple, Optional, Union

import numpy as np
from PIL import Image

from .errors import FrameError
from .files import PICTURE_SUFFIXES
from .png_encoding import encoded_png

if TYPE_CHECKING:
    from .settings import Settings

# The formats a picture may be written in, and the names their files end in.
SUFFIXES = PICTURE_SUFFIXES
FLOAT_FORMATS = ("tiff", "exr")
# What a distance beyond what 16 bits of units hold does to its frame.
OUT_OF_RANGE = ("refuse", "clamp")
# The readings a 16-bit picture in units holds; 0 is no reading.
FIRST_READING, LAST_READING = 1, 65535
EXR_MISSING = (
    "OpenEXR pictures need OpenImageIO's Python module "
    "(Debian: apt-get install python3-openimageio)"
)


class Encoded(NamedTuple):
    data: bytes
    clamped: int  # distances drawn at the first or last reading
    no_data: int  # pixels without a distance


def check_output(settings: "Settings", units_a_metre: Optional[float]) -> None:
    """Refuses the settings that make no sense with a picture of distances:
    the shades of the grey pictures (a display range, a colour map, a level
    of no depth, the bits of float pictures) and a choice about distances past 16 bits that no
    16-bit picture of units is written to need."""
    if settings.output_format not in SUFFIXES:
        raise FrameError(
            f"the output format {settings.output_format!r} is none of {', '.join(SUFFIXES)}"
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


def encoded(
    frame: "np.ndarray",
    z: "np.ndarray",
    finite: Optional["np.ndarray"],
    settings: "Settings",
    name: str,
) -> Encoded:
    """The picture of the distances z (in the units of far) of the frame's
    values, in the run's output units and format."""
    with np.errstate(invalid="ignore", over="ignore"):
        scaled = z * (settings.output_units_a_metre or 1.0)
    missing = ~np.isfinite(scaled)
    if finite is not None:
        missing |= ~finite
    kind = settings.kind
    if kind.far_plane is not None and kind.no_data is None:
        # The far plane's value of a depth buffer is where nothing was
        # drawn (the cleared buffer), not a reading of the far distance.
        missing |= frame == kind.far_plane
    no_data = int(np.count_nonzero(missing))
    if settings.output_format == "png":
        return units_png(scaled, missing, settings, name)._replace(no_data=no_data)
    values = np.where(missing, np.float32(math.nan), scaled.astype(np.float32))
    if settings.output_format == "tiff":
        return Encoded(float_tiff(values), 0, no_data)
    return Encoded(float_exr(values), 0, no_data)


def units_png(
    scaled: "np.ndarray", missing: "np.ndarray", settings: "Settings", name: str
) -> Encoded:
    """The distances rounded to whole units, a 16-bit grey PNG; those
    outside 1..65535 counted, and clamped or refused."""
    with np.errstate(invalid="ignore"):
        units = np.rint(np.where(missing, FIRST_READING, scaled))
    outside = (units < FIRST_READING) | (units > LAST_READING)
    count = int(np.count_nonzero(outside))
    if count and settings.out_of_range != "clamp":
        unit = unit_name(settings.output_units)
        raise FrameError(
            f"{name} has {count} pixels nearer than {FIRST_READING} {unit} or beyond "
            f"{LAST_READING} {unit}, which a 16-bit picture in {unit} cannot hold; "
            "--out-of-range clamp draws them at 1 or 65535, or choose larger --output-units"
        )
    readings = np.clip(units, FIRST_READING, LAST_READING).astype("<u2")
    readings[missing] = 0
    height, width = readings.shape
    image = Image.frombytes("I;16", (width, height), readings.tobytes())
    return Encoded(encoded_png(image), count, 0)


def unit_name(output_units: Union[None, str, float]) -> str:
    if isinstance(output_units, str):
        return output_units
    return f"units of 1/{output_units:g}"


def float_tiff(values: "np.ndarray") -> bytes:
    """A float32 TIFF, Pillow's mode F: one grey sample a pixel, stored as
    it is, which every Pillow reads back bit for bit."""
    height, width = values.shape
    image = Image.frombytes("F", (width, height), values.astype("<f4").tobytes())
    data = io.BytesIO()
    image.save(data, format="TIFF")
    return data.getvalue()


def exr_module():
    try:
        import OpenImageIO
    except ImportError:
        raise FrameError(EXR_MISSING) from None
    return OpenImageIO


def float_exr(values: "np.ndarray") -> bytes:
    """A float32 OpenEXR picture of one channel, Z, made in memory through a
    temporary file: OpenImageIO writes files only."""
    oiio = exr_module()
    height, width = values.shape
    with tempfile.TemporaryDirectory(prefix="velmora-png-exr-") as folder:
        path = f"{folder}/depth.exr"
        spec = oiio.ImageSpec(width, height, 1, oiio.FLOAT)
        spec.channelnames = ("Z",)
        output = oiio.ImageOutput.create(path)
        if output is None or not output.open(path, spec):
            raise FrameError(f"cannot write an OpenEXR picture: {oiio.geterror()}")
        # (height, width, channels): a 2-D array is read with the wrong strides.
        pixels = np.ascontiguousarray(values[..., np.newaxis], dtype=np.float32)
        written = output.write_image(pixels)
        output.close()
        if not written:
            raise FrameError(f"cannot write an OpenEXR picture: {oiio.geterror()}")
        with open(path, "rb") as made:
            return made.read()
