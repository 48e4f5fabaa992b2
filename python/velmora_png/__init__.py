"""Depth frames written as grey PNG pictures through velmora.convert.

    write_png(source, "frame.png", near=0.1, far=100)
    write_png(distances, "frame.png", depth="linear", far=100, display_range="auto")
    write_pngs(["run/frame_0000.npy", "run/stack.npy"], "pictures", executor=pool)
    write_pngs(paths, "pictures", Settings(near=0.1, far=100, bits=16), processes=4)

A source is a NumPy array, a binary stream or the path of a file: a .npy
file of a frame of any floating type ((H, W) or (H, W, 1)) or of a stack of
them ((N, H, W) or (N, H, W, 1)), an array of a .npz archive, a raw
little-endian float32 frame of the given size, or a 16-bit grey PNG of
depth in fixed units (with scale). Its values are window depth in 0..1
unless depth names another of the kinds of velmora_png.depth_kinds.
The velmora-png command (velmora_png.cli) does the same from a shell.
"""

import io
import os
import sys
from concurrent.futures import Executor
from typing import Any, BinaryIO, Iterable, List, Optional, Tuple, Union

try:
    import numpy as np
    import PIL  # noqa: F401
except ImportError as missing:
    # The module itself needs neither; this package is installed with it.
    raise ImportError(
        f"velmora_png needs NumPy and Pillow ({missing.name} is missing): on Debian or "
        "Ubuntu apt-get install python3-numpy python3-pil (in a virtual environment made "
        "with --system-site-packages), or pip install 'velmora[png]'",
        name=missing.name,
    ) from missing

from .batch import Progress, source_paths, write_batch
from .depth_kinds import described
from .errors import FrameError
from .files import (
    Identities,
    Path,
    check_link_target,
    check_not_an_input,
    check_output_name,
    check_stream_not_an_input,
    identities,
    stream_identity,
    write_file,
)
from .outcomes import Frame, framed
from .picturing import Picture, picture
from .reading import (
    check_not_a_folder,
    check_picturable,
    read_frames,
    read_source,
    without_channel_axis,
)
from .scene import SCENE_SIZE, scene
from .settings import Settings, shown, with_overrides

__all__ = ["Frame", "FrameError", "SCENE_SIZE", "Settings", "scene", "write_png", "write_pngs"]

Source = Union[Path, "np.ndarray", BinaryIO]
# Where a picture goes: a file's path, or a binary stream.
Destination = Union[Path, BinaryIO]


def write_png(
    source: Source, output: Destination, settings: Optional[Settings] = None, **overrides: Any
) -> Frame:
    """Writes one frame as a grey PNG, as settings (a Settings) and the
    keywords that override its fields say: near=1, far=20, depth, flip,
    size, no_data=0, display_range, bits=8, array, scale, colour_map,
    force, fov, intrinsics, output_units, output_format, out_of_range,
    shading="linear", near_bright and legend, which Settings describes;
    every picture carries text chunks that say what it shows. depth names
    the kind of its values: {kinds} (velmora_png.depth_kinds says what each
    holds), window depth by default; a frame whose values do not fit the
    kind is refused. A scale gives linear depth in fixed units, so many a
    unit of far: "mm" or 1000 for millimetres and metres, as 16-bit PNGs
    and uint16 arrays hold it, which need one. Ray depth (distances along
    each pixel's ray) needs the camera: fov, its vertical field of view in
    degrees, or intrinsics (fx, fy, cx, cy) in pixels. output_units ("mm",
    or units a unit of far) writes the distances instead, a 16-bit PNG of
    whole units, 0 for no depth (a distance past 16 bits refused, or
    clamped with out_of_range="clamp"); output_format "tiff" or "exr" the
    float32 distances, NaN for no depth, to a .tif or .exr output. The
    kinds convert draws get the levels convert gives for near and far, the
    others trunc(255 * z / far) of their distance z, all clamped to 0..255;
    display_range (the distances drawn black and white, or "auto" or
    "p1:p99": those of the run, found by a first pass in write_pngs, or
    "frame" or "frame-p1:p99": each frame's) spreads another range over
    them, shading ("linear", "inverse": by 1/z, "log": by log z) spreads
    them by another measure, near_bright draws the negative, legend adds a
    strip of levels and distances below the picture, bits=16 gives 0..65535,
    colour_map names a matplotlib map to draw the levels through (a palette
    PNG whose indices are the levels). Pixels without depth (NaN, infinite,
    0 in fixed units, the no-data value of the kind: 1 of infinite depth,
    0 of reversed infinite depth)
    get the level no_data. flip turns OpenGL's bottom-up rows upright; size
    is the (width, height) of a raw file; array names the array of a .npz
    archive. A 16-bit grey PNG or TIFF is read as depth in fixed units, a
    float32 TIFF or OpenEXR picture as a frame of floats. A binary
    stream may be the source (a .npy, raw or PNG frame read from it) or the
    output (the PNG written into it); a path may be str or bytes. force
    replaces an output that is read-only or has other hard links.
    Raises FrameError, with a one-line message, for anything it cannot do."""
    settings = with_overrides(settings, overrides, "write_png")
    if isinstance(source, (str, bytes, os.PathLike)):
        check_not_a_folder(os.fsdecode(source))
    path = None if hasattr(output, "write") else output_path(output)
    if path is not None:
        check_output_name(path, settings.suffixes)
    name, inputs = named_source(source)
    # Before anything is read: whatever name or stream leads to the input.
    if path is None:
        written = stream_name(output, sys.stdout, "standard output")
        if isinstance(output, io.TextIOBase):
            raise FrameError(f"{written} is a text stream; open it in binary mode ('wb')")
        check_stream_not_an_input(output, written, inputs)
    else:
        check_not_an_input(path, inputs)
        check_link_target(path, settings.suffixes)
    depth = read_depth(source, name, settings)
    drawn = picture(depth, settings, name)
    if path is None:
        return sent(drawn, output, name)  # type: ignore[arg-type]
    write_file(path, drawn.png, inputs, settings.force)
    return framed(name, path, drawn)


def output_path(output: object) -> str:
    if not isinstance(output, (str, bytes, os.PathLike)):
        raise FrameError(f"the output is a path or a binary stream, not {shown(output)}")
    return os.fsdecode(output)


def named_source(source: Source) -> Tuple[str, Identities]:
    """The name of the source, and the identity of its file: a path's, or a
    stream's where one is behind it (standard input from a file); none for
    an array."""
    if isinstance(source, np.ndarray):
        return "the array", {}
    if hasattr(source, "read"):
        name = stream_name(source, sys.stdin, "standard input")
        if isinstance(source, io.TextIOBase):
            raise FrameError(f"{name} is a text stream; open it in binary mode ('rb')")
        return name, stream_identity(source, f"read from {name}")
    if not isinstance(source, (str, bytes, os.PathLike)):
        raise FrameError(
            f"the source is a path, a binary stream or a NumPy array, not {shown(source)}"
        )
    name = os.fsdecode(source)
    return name, identities([name])


def read_depth(source: Source, name: str, settings: Settings) -> "np.ndarray":
    """The frame of the source."""
    if isinstance(source, np.ndarray):
        check_picturable(source.dtype, source.shape, name)
        depth = without_channel_axis(source)
    elif hasattr(source, "read"):
        depth = read_source(source, name, settings.size, settings.array)  # type: ignore[arg-type]
    else:
        depth = read_frames(name, settings.size, settings.array)
    if depth.ndim == 3 and len(depth) == 1:
        depth = depth[0]
    if depth.ndim != 2:
        raise FrameError(
            f"{name} holds a stack of {len(depth)} frames; write them into a folder "
            "(velmora-png --out-dir DIR, or write_pngs)"
        )
    return depth


def sent(drawn: Picture, output: BinaryIO, source: str) -> Frame:
    """The picture written into a binary stream."""
    written = stream_name(output, sys.stdout, "standard output")
    try:
        output.write(drawn.png)
        output.flush()
    except ValueError:  # closed
        raise FrameError(f"cannot write {written}: it is closed") from None
    except OSError as error:
        if isinstance(error, BrokenPipeError) and written == "standard output":
            raise  # its reader has gone, as print finds it: no fault of the frame
        raise FrameError(f"cannot write {written}: {error.strerror or error}") from None
    return framed(source, written, drawn)


write_png.__doc__ = described(write_png.__doc__ or "")


def stream_name(stream: object, standard: object, name: str) -> str:
    if stream is standard or stream is getattr(standard, "buffer", None):
        return name
    named = getattr(stream, "name", "")
    # A file opened from a descriptor is named by its number; some streams'
    # names are objects, whose text would be an address in memory.
    shown_name = named if isinstance(named, (str, int)) and not isinstance(named, bool) else ""
    return f"the stream {shown_name}".rstrip()


def write_pngs(
    sources: Iterable[Path],
    out_dir: Path,
    settings: Optional[Settings] = None,
    *,
    processes: int = 0,
    executor: Optional[Executor] = None,
    progress: Optional[Progress] = None,
    **overrides: Any,
) -> List[Frame]:
    """Writes every frame of the source files into out_dir (made if missing):
    run/frame_0007.npy becomes out_dir/frame_0007.png, and frame k of a stack
    run.npy out_dir/run_000k.png, each drawn as write_png draws it with the
    same settings and keywords. The frames are converted here, or by as
    many worker processes of this package's own as processes says (a worker
    that dies fails only its frame), or by an executor's workers (any
    concurrent.futures.Executor: a process pool, or Dask's
    Client.get_executor()), which are given absolute paths; the pictures are
    written by this process as they arrive. A frame
    that fails is recorded in its Frame and the others are still written;
    progress is called with each Frame and the number of frames in all.
    Returns the Frames in the order of the sources.
    Raises FrameError before converting anything when the request itself is
    wrong: planes, two sources with one output name, an output that is an
    input; and TypeError for a single path in place of the sources."""
    settings = with_overrides(settings, overrides, "write_pngs")
    if processes and executor is not None:
        raise TypeError("write_pngs takes processes or an executor, not both")
    if isinstance(processes, bool) or not isinstance(processes, int) or processes < 0:
        raise FrameError(f"processes is a number of worker processes, not {shown(processes)}")
    if not isinstance(out_dir, (str, bytes, os.PathLike)):
        raise FrameError(f"out_dir is the path of a folder, not {shown(out_dir)}")
    folder = os.fsdecode(out_dir)
    return write_batch(source_paths(sources), folder, settings, processes, executor, progress)
