"""PNG pictures encoded in memory, grey or palette, 8 or 16 bits, with the
compression every picture of velmora-png is written with."""

import io
import zlib
from typing import Optional

from PIL import Image, PngImagePlugin

# zlib's fastest level: smooth depth pictures compress well at any level, and
# a 4K frame is written in a fraction of a second.
PNG_COMPRESS_LEVEL = 1
# And its run-length strategy: after PNG's row filters a depth picture is
# mostly runs, which it finds as fast as the default strategy finds matches,
# in half the bytes at 1080p (11 KB rather than 22 KB), and faster with
# sensor noise (18 ms rather than 22 ms, 560 KB rather than 650 KB).
PNG_COMPRESS_TYPE = zlib.Z_RLE


def encoded_png(image: "Image.Image", text: Optional[PngImagePlugin.PngInfo] = None) -> bytes:
    """The picture's PNG file, with its text chunks. Raises MemoryError where zlib cannot get the
    memory it starts with: Pillow reports that as an OSError, a "codec
    configuration error", the only one an encoder writing to memory with
    these settings gives."""
    encoded = io.BytesIO()
    try:
        image.save(
            encoded,
            format="PNG",
            compress_level=PNG_COMPRESS_LEVEL,
            compress_type=PNG_COMPRESS_TYPE,
            pnginfo=text,
        )
    except OSError:
        raise MemoryError from None
    return encoded.getvalue()
