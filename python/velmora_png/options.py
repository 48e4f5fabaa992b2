"""The options of velmora-png, its parser and its --help: what each option
is called, the values it takes and the line it is described by. Their
destinations are the names of the fields of Settings, which the command
builds from them; what they may not be given together is option_checks'."""

import argparse
import math
import re
import sys
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from .colour_maps import PERCEPTUAL_MAPS
from .depth_kinds import DEFAULT_DEPTH, KINDS, help_lines
from .errors import FrameError
from .files import PICTURE_SUFFIXES
from .run_range import RULE_FORMS, range_rule
from .settings import OUT_OF_RANGE, TOP_LEVELS, UNITS_A_METRE, Settings
from .shading import SHADINGS

DEFAULTS = Settings()
# What names standard input as an input and standard output as an output.
STANDARD_STREAM = "-"

HELP_TEXT = """\
examples:
  velmora-png frame.npy frame.png --near 0.1 --far 100 --flip
      a glReadPixels depth buffer (window depth, rows bottom-up)
  velmora-png metres.npy frame.png --depth linear --far 50 --range auto
      metric depth, the frame's nearest..farthest spread over 0..255
  velmora-png raw.f32 frame.png --size 1920x1080 --near 0.1 --far 100 --bits 16
  velmora-png open3d.npy frame.png --depth infinite --near 0.1 --far 20
      Open3D's render_to_depth_image(z_in_view_space=False)
  velmora-png rays.npy frame.png --depth ray --fov 60 --far 50
      distances along the rays of a ray tracer, drawn as planar depth
  velmora-png camera.png frame.png --scale mm --far 10 --colour-map viridis
      a depth camera's 16-bit PNG in millimetres, drawn in colour
  velmora-png frame.npy millimetres.png --near 0.1 --far 100 --output-units mm
      a 16-bit PNG in millimetres, as depth cameras write it (0: no depth)
  velmora-png run/*.npy --out-dir pictures --near 0.1 --far 100 -j 8
  render | velmora-png - - --near 0.1 --far 100 > frame.png
  velmora-png --scene scene.png      the built-in scene: spheres on a ground plane
  velmora-png --scene scene.png --save-depth scene.npy
      the same, and its window depth saved as a frame: velmora-png scene.npy again.png
  velmora-png run/*.npy --out-dir pictures --depth linear --range auto
      one range for every frame of the run, printed to repeat it
  velmora-png metres.npy near.png --depth linear --shading inverse --near-bright --range p2:p98
      inverse depth, near bright, as depth estimators draw it
  velmora-png --describe near.png --distances near.npy

brightness: near is dark, far is bright. A pixel's level is 255 * z / far
  for its eye-space distance z, truncated: 0 at the camera, about 255 on the
  far plane; --range NEAREST:FARTHEST draws those distances black and white
  instead, --bits 16 gives 0..65535. --range auto takes the nearest and
  farthest distance of the whole run (a first pass over its frames), p1:p99
  two percentiles of them, frame and frame-p1:p99 each frame's own; the
  range used is printed as --range NEAREST:FARTHEST, for a later run to
  repeat. --shading inverse (1/z) or log (log z) spreads the range's
  distances differently, --near-bright draws the negative, --legend adds a
  strip of levels and distances below the picture.

describing: every picture carries text chunks saying its kind, planes,
  range, units, shading and colour map; velmora-png --describe PICTURE
  prints them, and --distances OUT.npy writes the distances its levels
  stand for (each within half a level).

kinds of depth (--depth):
{kinds}
  A frame whose values do not fit its kind is refused, naming the kind they
  look like; values a little beyond the far plane (or behind the camera)
  are clamped to 0..255 and counted. NaN and infinite depths (no hit, no
  reading) are counted apart and drawn with --no-data LEVEL (default 0).

colour: --colour-map NAME draws the levels through one of matplotlib's maps
  (perceptual: viridis, magma, inferno, plasma, cividis) as a palette PNG
  whose every pixel's index is still its level; matplotlib is the colour
  extra (pip install 'velmora[colour]').

inputs: .npy files ((H, W) or (H, W, 1) frames, (N, H, W) or (N, H, W, 1)
  stacks, of any floating type, or uint16 in fixed units), an array of a
  .npz archive (--array NAME), raw little-endian float32 frames (--size
  WxH), 16-bit grey PNGs and TIFFs in fixed units (--scale), float32 TIFF
  and OpenEXR pictures (OpenEXR with OpenImageIO); - reads one frame from
  standard input and, as OUTPUT, writes the PNG to standard output. --
  ends the options, for names that begin with -.

exit status: 0 all written; 1 some frames of an --out-dir run failed, the
  others written; 2 a request that cannot be carried out (nothing written);
  128 + N stopped by signal N (130 for Ctrl-C).
""".replace(
    "{kinds}", help_lines()
)


class UsageError(Exception):
    """A problem with what the user asked for, reported in one line."""


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def finite_number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
    return value


def frame_size(text: str) -> Tuple[int, int]:
    width, separator, height = text.lower().partition("x")
    if separator and width.isdigit() and height.isdigit() and int(width) > 0 and int(height) > 0:
        return int(width), int(height)
    raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT, for example 640x480")


def worker_count(text: str) -> int:
    if text.isdigit() and int(text) > 0:
        return int(text)
    raise argparse.ArgumentTypeError(f"{text!r} is not a number of processes")


def level(text: str) -> int:
    if text.isdigit():
        return int(text)
    raise argparse.ArgumentTypeError(f"{text!r} is not a grey level")


def scale(text: str):
    if text in UNITS_A_METRE:
        return text
    try:
        value = finite_number(text)
    except argparse.ArgumentTypeError:
        value = 0.0
    if value > 0:
        return value
    raise argparse.ArgumentTypeError(
        f"{text!r} is neither a unit ({', '.join(UNITS_A_METRE)}) nor a number of units "
        "a unit of --far, for example 1000"
    )


def display_range(text: str):
    try:
        if range_rule(text) is not None:
            return text
    except FrameError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    nearest, separator, farthest = text.partition(":")
    try:
        if separator:
            return finite_number(nearest), finite_number(farthest)
    except argparse.ArgumentTypeError:
        pass
    raise argparse.ArgumentTypeError(
        f"{text!r} is neither NEAREST:FARTHEST (2:20) nor {RULE_FORMS} (p1:p99)"
    )


def intrinsics(text: str) -> Tuple[float, ...]:
    values = text.split(",")
    try:
        if len(values) == 4:
            return tuple(finite_number(value) for value in values)
    except argparse.ArgumentTypeError:
        pass
    raise argparse.ArgumentTypeError(
        f"{text!r} is not FX,FY,CX,CY, four numbers of pixels, for example 525,525,319.5,239.5"
    )


def version() -> str:
    # Imported here: importlib.metadata and the email parser it reads the
    # metadata with are a tenth of the command's start, for --version alone.
    from importlib import metadata

    try:
        return metadata.version("velmora")
    except metadata.PackageNotFoundError:  # run from a source tree
        return "unknown"


class ShowVersion(argparse.Action):
    """--version, whose text is looked up only when it is asked for."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: Optional[str] = None,
    ) -> None:
        sys.stdout.write(f"velmora-png {version()}\n")
        parser.exit()


class Option(NamedTuple):
    names: Tuple[str, ...]
    declared: Dict[str, Any]  # add_argument's keywords


def option(*names: str, **declared: Any) -> Option:
    return Option(names, declared)


OPTIONS: List[Option] = [
    option(
        "paths",
        nargs="*",
        metavar="INPUT [OUTPUT.png]",
        help="a .npy, .npz, raw float32, 16-bit PNG, TIFF or OpenEXR file (- for standard "
        "input), and the picture to write (- for standard output); with --out-dir, any "
        "number of inputs",
    ),
    option("--out-dir", metavar="DIR", help="write every frame of the inputs into DIR"),
    option("--scene", metavar="OUTPUT.png", help="write the built-in scene to OUTPUT.png"),
    option(
        "--save-depth",
        metavar="DEPTH.npy",
        help="with --scene, save the scene's window depth (0..1, float64, rows top-down) "
        "as DEPTH.npy too, a frame to feed back with the same --near and --far",
    ),
    option(
        "--depth",
        choices=tuple(KINDS),
        help=f"the kind of depth the inputs hold (default {DEFAULT_DEPTH}; see below)",
    ),
    option(
        "--window-depth",
        action="store_true",
        help="the same as --depth window",
    ),
    option(
        "--near",
        type=finite_number,
        metavar="N",
        help=f"near plane distance (default {DEFAULTS.near:g})",
    ),
    option(
        "--far",
        type=finite_number,
        metavar="F",
        help=f"far plane distance, drawn white (default {DEFAULTS.far:g})",
    ),
    option(
        "--range",
        type=display_range,
        dest="display_range",
        metavar="NEAREST:FARTHEST|auto|pLOW:pHIGH|frame|frame-pLOW:pHIGH",
        help="draw these eye-space distances black and white; auto: the nearest and farthest "
        "of the whole run short of the far plane, pLOW:pHIGH two percentiles of them, frame "
        "and frame-pLOW:pHIGH the same of each frame; the planes still decode the depth",
    ),
    option(
        "--shading",
        choices=SHADINGS,
        help="spread the distances z of the range over the levels evenly (linear, the "
        "default), by 1/z (inverse) or by log z (log); inverse and log need a --range",
    ),
    option(
        "--near-bright",
        action="store_true",
        help="draw near bright and far dark: the negative of the picture",
    ),
    option(
        "--legend",
        action="store_true",
        help="add a strip below the picture: its levels and the distances of five of them",
    ),
    option(
        "--bits",
        type=int,
        choices=sorted(TOP_LEVELS),
        help="grey levels of 8 bits (0..255, the default) or 16 bits (0..65535)",
    ),
    option(
        "--output-units",
        type=scale,
        metavar="UNITS",
        help="write distances instead of shades, in fixed units so many a unit of --far: "
        "mm, cm, dm, m or a number; a 16-bit PNG, 0 where there is no depth",
    ),
    option(
        "--out-of-range",
        choices=OUT_OF_RANGE,
        help="what a distance that 16 bits of --output-units cannot hold (nearer than 1, "
        "beyond 65535) does: refuse its frame (the default) or clamp it, counted",
    ),
    option(
        "--output-format",
        choices=tuple(PICTURE_SUFFIXES),
        help="png (the default), or the distances as float32 tiff or OpenEXR exr pictures, "
        "in --output-units or the units of --far, NaN where there is no depth",
    ),
    option(
        "--colour-map",
        "--color-map",
        dest="colour_map",
        metavar="NAME",
        help=f"draw the levels through this colour map of matplotlib "
        f"({', '.join(PERCEPTUAL_MAPS)}, ...), as a palette PNG",
    ),
    option(
        "--scale",
        type=scale,
        metavar="UNITS",
        help="linear depth in fixed units, so many a unit of --far: mm, cm, m or a number "
        "(5000); what 16-bit inputs need",
    ),
    option(
        "--fov",
        type=finite_number,
        metavar="DEGREES",
        help="the camera's vertical field of view, which turns --depth ray into planar depth",
    ),
    option(
        "--intrinsics",
        type=intrinsics,
        metavar="FX,FY,CX,CY",
        help="the camera's focal lengths and centre in pixels (OpenCV's, pixel centres at "
        "whole numbers), which turn --depth ray into planar depth",
    ),
    option(
        "--no-data",
        type=level,
        metavar="LEVEL",
        help=f"the level of pixels whose depth is NaN or infinite (default {DEFAULTS.no_data})",
    ),
    option("--flip", action="store_true", help="flip the rows (OpenGL's run bottom-up)"),
    option(
        "--size",
        type=frame_size,
        metavar="WIDTHxHEIGHT",
        help="the size of raw input files, or of the scene (640x480 unless given)",
    ),
    option("--array", metavar="NAME", help="the array to draw of .npz inputs"),
    option(
        "-j",
        "--jobs",
        type=worker_count,
        metavar="N",
        help="worker processes for --out-dir (default: the number of cores)",
    ),
    option(
        "--force",
        action="store_true",
        help="replace outputs that are read-only or have other hard links",
    ),
    option(
        "--describe",
        metavar="PICTURE",
        help="print what a picture velmora-png wrote shows: its kind, planes, range, shading",
    ),
    option(
        "--distances",
        metavar="OUT.npy",
        help="with --describe, write the distances its levels stand for (float64, NaN "
        "without depth)",
    ),
    option(
        "--dask",
        metavar="SCHEDULER",
        help="with --out-dir, convert the frames on the Dask cluster whose scheduler is at "
        "SCHEDULER (tcp://host:8786), or on a local one of -j workers for 'local'",
    ),
]


def parser() -> OneLineParser:
    made = OneLineParser(
        prog="velmora-png",
        description="Write depth frames as grey PNG pictures: near dark, far bright.",
        epilog=HELP_TEXT,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    for names, declared in OPTIONS:
        made.add_argument(*names, **declared)
    made.add_argument(
        "--version", action=ShowVersion, nargs=0, help="show program's version number and exit"
    )
    return made


def negative_values_joined(arguments: List[str]) -> List[str]:
    """A value that begins with a minus sign (--range -1:2, --near -1e-3)
    joined to its option (--range=-1:2): argparse takes it for an option of
    its own and says that its option has no value."""
    taking = {
        name
        for names, declared in OPTIONS
        if names[0].startswith("-") and "action" not in declared
        for name in names
    }
    joined: List[str] = []
    for argument in arguments:
        if joined and joined[-1] in taking and re.match(r"-[0-9.]", argument):
            joined[-1] += "=" + argument
        else:
            joined.append(argument)
    return joined


def parsed_options(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    """The options of the command line (sys.argv's without argv), unchecked."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    # What follows -- is inputs and outputs, whatever it looks like; argparse's
    # intermixed parsing does not see that when nothing comes before it.
    ended = arguments.index("--") if "--" in arguments else len(arguments)
    options = parser().parse_intermixed_args(negative_values_joined(arguments[:ended]))
    options.paths += arguments[ended + 1 :]
    return options
