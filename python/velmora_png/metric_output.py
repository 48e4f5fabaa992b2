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
from .float_images import exr_module
from .png_encoding import encoded_png

if TYPE_CHECKING:
    from .settings import Settings

# The readings a 16-bit picture in units holds; 0 is no reading.
FIRST_READING, LAST_READING = 1, 65535


class Encoded(NamedTuple):
    data: bytes
    clamped: int  # distances drawn at the first or last reading
    no_data: int  # pixels without a distance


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
