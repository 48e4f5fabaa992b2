"""velmora-png: writes depth frames as grey PNG pictures.

    velmora-png INPUT OUTPUT.png [options]
    velmora-png INPUT... --out-dir DIR [-j N] [options]
    velmora-png --scene OUTPUT.png [--size WxH] [--near N] [--far F]

The options, the kinds of depth and the exit statuses are those --help
lists (HELP_TEXT below).
"""

import argparse
import math
import os
import signal
import sys
from contextlib import ExitStack
from importlib import metadata
from typing import Any, List, Optional, Sequence, TextIO, Tuple

from . import SCENE_SIZE, Frame, FrameError, scene, write_png, write_pngs
from .cluster import dask_executor
from .colour_maps import PERCEPTUAL_MAPS
from .depth_kinds import DEFAULT_DEPTH, FIXED_UNITS_DEPTH, KINDS, check_planes, help_lines
from .files import standard_output_named
from .reading import stack_length
from .settings import DEFAULT_NO_DATA, TOP_LEVELS, UNITS_A_METRE
from .stopping import Stopped, stop_signals_raised

# Exit statuses besides 0: a request that cannot be carried out, and a batch
# in which some frames failed while the others were written.
USAGE_ERROR = 2
SOME_FRAMES_FAILED = 1
DEFAULT_NEAR, DEFAULT_FAR = 1.0, 20.0
# Conversion is all computation: beyond a few workers a core they only take
# memory (each holds a frame, NumPy and Pillow), so more are not started.
WORKERS_PER_CORE = 4
STANDARD_STREAM = "-"

HELP_TEXT = """\
examples:
  velmora-png frame.npy frame.png --near 0.1 --far 100 --flip
      a glReadPixels depth buffer (window depth, rows bottom-up)
  velmora-png metres.npy frame.png --depth linear --far 50 --range auto
      metric depth, each frame's nearest..farthest spread over 0..255
  velmora-png raw.f32 frame.png --size 1920x1080 --near 0.1 --far 100 --bits 16
  velmora-png open3d.npy frame.png --depth infinite --near 0.1 --far 20
      Open3D's render_to_depth_image(z_in_view_space=False)
  velmora-png camera.png frame.png --scale mm --far 10 --colour-map viridis
      a depth camera's 16-bit PNG in millimetres, drawn in colour
  velmora-png run/*.npy --out-dir pictures --near 0.1 --far 100 -j 8
  render | velmora-png - - --near 0.1 --far 100 > frame.png
  velmora-png --scene scene.png      the built-in scene: spheres on a ground plane

brightness: near is dark, far is bright. A pixel's level is 255 * z / far
  for its eye-space distance z, truncated: 0 at the camera, about 255 on the
  far plane; --range NEAREST:FARTHEST draws those distances black and white
  instead, --bits 16 gives 0..65535.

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
  WxH), 16-bit grey PNGs in fixed units (--scale); - reads one frame from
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
    if text == "auto":
        return text
    nearest, separator, farthest = text.partition(":")
    try:
        if separator:
            return finite_number(nearest), finite_number(farthest)
    except argparse.ArgumentTypeError:
        pass
    raise argparse.ArgumentTypeError(
        f"{text!r} is neither auto nor NEAREST:FARTHEST, for example 2:20"
    )


def available_cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def version() -> str:
    try:
        return metadata.version("velmora")
    except metadata.PackageNotFoundError:  # run from a source tree
        return "unknown"


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = OneLineParser(
        prog="velmora-png",
        description="Write depth frames as grey PNG pictures: near dark, far bright.",
        epilog=HELP_TEXT,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "paths",
        nargs="*",
        metavar="INPUT [OUTPUT.png]",
        help="a .npy, .npz or raw float32 file (- for standard input), and the PNG to "
        "write (- for standard output); with --out-dir, any number of inputs",
    )
    parser.add_argument("--out-dir", metavar="DIR", help="write every frame of the inputs into DIR")
    parser.add_argument(
        "--scene", metavar="OUTPUT.png", help="write the built-in scene to OUTPUT.png"
    )
    parser.add_argument(
        "--depth",
        choices=tuple(KINDS),
        help=f"the kind of depth the inputs hold (default {DEFAULT_DEPTH}; see below)",
    )
    parser.add_argument(
        "--window-depth",
        dest="depth",
        action="store_const",
        const="window",
        help="the same as --depth window",
    )
    parser.add_argument(
        "--near",
        type=finite_number,
        metavar="N",
        help=f"near plane distance (default {DEFAULT_NEAR:g})",
    )
    parser.add_argument(
        "--far",
        type=finite_number,
        metavar="F",
        help=f"far plane distance, drawn white (default {DEFAULT_FAR:g})",
    )
    parser.add_argument(
        "--range",
        type=display_range,
        dest="display_range",
        metavar="NEAREST:FARTHEST|auto",
        help="draw these eye-space distances black and white (auto: the nearest and "
        "farthest of each frame, short of the far plane); the planes still decode the depth",
    )
    parser.add_argument(
        "--bits",
        type=int,
        choices=sorted(TOP_LEVELS),
        default=8,
        help="grey levels of 8 bits (0..255, the default) or 16 bits (0..65535)",
    )
    parser.add_argument(
        "--colour-map",
        "--color-map",
        dest="colour_map",
        metavar="NAME",
        help=f"draw the levels through this colour map of matplotlib "
        f"({', '.join(PERCEPTUAL_MAPS)}, ...), as a palette PNG",
    )
    parser.add_argument(
        "--scale",
        type=scale,
        metavar="UNITS",
        help="linear depth in fixed units, so many a unit of --far: mm, cm, m or a number "
        "(5000); what 16-bit inputs need",
    )
    parser.add_argument(
        "--no-data",
        type=level,
        metavar="LEVEL",
        help=f"the level of pixels whose depth is NaN or infinite (default {DEFAULT_NO_DATA})",
    )
    parser.add_argument(
        "--flip", action="store_true", help="flip the rows (OpenGL's run bottom-up)"
    )
    parser.add_argument(
        "--size",
        type=frame_size,
        metavar="WIDTHxHEIGHT",
        help="the size of raw input files, or of the scene (640x480 unless given)",
    )
    parser.add_argument("--array", metavar="NAME", help="the array to draw of .npz inputs")
    parser.add_argument(
        "-j",
        "--jobs",
        type=worker_count,
        metavar="N",
        help="worker processes for --out-dir (default: the number of cores)",
    )
    parser.add_argument(
        "--force",
        action="store_true",
        help="replace outputs that are read-only or have other hard links",
    )
    parser.add_argument(
        "--dask",
        metavar="SCHEDULER",
        help="with --out-dir, convert the frames on the Dask cluster whose scheduler is at "
        "SCHEDULER (tcp://host:8786), or on a local one of -j workers for 'local'",
    )
    parser.add_argument("--version", action="version", version=f"velmora-png {version()}")
    arguments = sys.argv[1:] if argv is None else list(argv)
    # What follows -- is inputs and outputs, whatever it looks like; argparse's
    # intermixed parsing does not see that when nothing comes before it.
    ended = arguments.index("--") if "--" in arguments else len(arguments)
    options = parser.parse_intermixed_args(arguments[:ended])
    options.paths += arguments[ended + 1 :]
    refuse_what_would_be_ignored(options)
    if options.scene is not None:
        if options.paths or options.out_dir is not None:
            raise UsageError("--scene writes one picture: velmora-png --scene OUTPUT.png")
    elif options.out_dir is None and len(options.paths) != 2:
        raise UsageError(
            "give an input and the PNG to write (velmora-png INPUT OUTPUT.png), several "
            "inputs and --out-dir DIR, or --scene OUTPUT.png"
        )
    elif options.out_dir is not None and not options.paths:
        raise UsageError("--out-dir DIR needs one or more inputs")
    elif options.out_dir is not None and STANDARD_STREAM in options.paths:
        raise UsageError(
            "standard input (-) holds one frame: velmora-png - OUTPUT.png, without --out-dir"
        )
    if options.dask is not None and options.out_dir is None:
        raise UsageError("--dask converts the frames of --out-dir DIR")
    return options


def refuse_what_would_be_ignored(options: argparse.Namespace) -> None:
    """An option that would change nothing is a mistake about what it does."""
    if options.scene is not None:
        for given, option, why in [
            (options.depth, "--depth", "the built-in scene is device depth"),
            (options.flip, "--flip", "the built-in scene's rows run top-down"),
            (options.no_data is not None, "--no-data", "the built-in scene has a depth everywhere"),
            (options.array, "--array", "the built-in scene is no archive"),
            (options.scale, "--scale", "the built-in scene is device depth"),
        ]:
            if given:
                raise UsageError(f"{option} describes input files; {why}")
    if options.jobs is not None and options.out_dir is None:
        raise UsageError("-j sets the worker processes of an --out-dir run; one frame has none")
    depth = depth_of(options)
    if not KINDS[depth].uses_near and options.near is not None:
        raise UsageError(
            f"--near does not enter {depth} depth, drawn as 255 * z / far: leave it out"
        )
    if (
        not KINDS[depth].uses_far
        and options.far is not None
        and options.display_range not in (None, "auto")
    ):
        raise UsageError(
            f"--far does not enter {depth} depth drawn through --range NEAREST:FARTHEST: "
            "leave it out"
        )


def depth_of(options: argparse.Namespace) -> str:
    """The kind of depth of the inputs: --depth, or linear for --scale."""
    if options.depth is not None:
        return options.depth
    return FIXED_UNITS_DEPTH if options.scale is not None else DEFAULT_DEPTH


def settings_of(options: argparse.Namespace) -> dict:
    """The keyword arguments of write_png and write_pngs that the options give."""
    return dict(
        near=DEFAULT_NEAR if options.near is None else options.near,
        far=DEFAULT_FAR if options.far is None else options.far,
        depth=depth_of(options),
        flip=options.flip,
        size=options.size,
        no_data=DEFAULT_NO_DATA if options.no_data is None else options.no_data,
        display_range=options.display_range,
        bits=options.bits,
        array=options.array,
        scale=options.scale,
        colour_map=options.colour_map,
        force=options.force,
    )


def command() -> None:
    """The velmora-png command: main, except that a stop signal that comes
    once the work is done is ignored, as it can no longer change anything."""
    sys.exit(main(restore_signals=False))


def main(argv: Optional[Sequence[str]] = None, restore_signals: bool = True) -> int:
    try:
        # Before the handlers: argparse's own cleanup breaks on an exception
        # raised in the middle of it, and nothing is written before it ends.
        options = parse_arguments(argv)
        with stop_signals_raised(restore=restore_signals):
            status = write_batch(options) if options.out_dir is not None else write_one(options)
            sys.stdout.flush()  # here, where a closed pipe can still be answered
            return status
    except (UsageError, FrameError) as error:
        say(f"velmora-png: error: {error}", sys.stderr)
        return USAGE_ERROR
    except Stopped as stop:
        say(f"velmora-png: stopped by {stop}", sys.stderr)
        return 128 + stop.signum
    except KeyboardInterrupt:  # Ctrl-C where the handler could not be installed
        say("velmora-png: stopped by SIGINT", sys.stderr)
        return 128 + signal.SIGINT
    except BrokenPipeError:
        # Standard output closed early (velmora-png ... | head): quiet, as
        # the tools killed by SIGPIPE are.
        # What is still buffered goes nowhere at exit, instead of failing
        # once more there.
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, sys.stdout.fileno())
        finally:
            os.close(null)
        return 128 + signal.SIGPIPE


def write_one(options: argparse.Namespace) -> int:
    settings = settings_of(options)
    source: Any
    output: Any
    if options.scene is not None:
        width, height = options.size or SCENE_SIZE
        check_planes(settings["near"], settings["far"])
        source = scene(width, height, settings["near"], settings["far"])
        output = options.scene
        settings.update(depth="device", size=None)
    else:
        source, output = options.paths
        if source == STANDARD_STREAM:
            if sys.stdin.isatty():
                raise UsageError("standard input is a terminal; send the frame through a pipe")
            source = sys.stdin.buffer
    if output == STANDARD_STREAM:
        if sys.stdout.isatty():
            raise UsageError("standard output is a terminal; send the PNG to a file or a pipe")
        output = sys.stdout.buffer
    frame = write_png(source, output, **settings)
    assert frame.output is not None
    into_standard_output = output is sys.stdout.buffer or standard_output_named(frame.output)
    shown = frame.output if output is sys.stdout.buffer else os.path.abspath(frame.output)
    # A picture written to standard output leaves it to the picture.
    say(
        f"wrote {shown} ({frame.width}x{frame.height}, "
        f"{pixel_counts(frame.clamped, frame.no_data, settings)})",
        sys.stderr if into_standard_output else sys.stdout,
    )
    return 0


def pixel_counts(clamped: int, no_data: int, settings: dict) -> str:
    counts = f"{clamped} pixels clamped to 0..{TOP_LEVELS[settings['bits']]}"
    if no_data:
        counts += f", {no_data} without depth drawn as {settings['no_data']}"
    return counts


def worker_processes(options: argparse.Namespace) -> int:
    """-j, or one a core; never more than the frames to convert, nor than
    the machine can use (said in a line)."""
    cores = available_cores()
    wanted = cores if options.jobs is None else options.jobs
    most = WORKERS_PER_CORE * cores
    if wanted > most:
        say(
            f"velmora-png: -j {wanted} is more than {WORKERS_PER_CORE} workers for each of "
            f"the {cores} cores; starting at most {most}",
            sys.stderr,
        )
        wanted = most
    frames = 0
    for path in options.paths:
        try:
            frames += stack_length(path, options.array) or 1
        except FrameError:  # reported when the batch plans its frames
            pass
        if frames >= wanted:
            return wanted
    return max(1, frames)


def write_batch(options: argparse.Namespace) -> int:
    bar = progress_bar()
    failed: List[Frame] = []
    settings = settings_of(options)

    def report(frame: Frame, total: int) -> None:
        if frame.error is not None:
            failed.append(frame)
            line = f"velmora-png: error: {frame.error}"
            if bar is None:
                say(line, sys.stderr)
            else:
                bar.write(line, file=sys.stderr)
        if bar is not None:
            bar.total = total
            bar.update()

    arguments = dict(settings, progress=report)
    jobs = worker_processes(options)
    try:
        with ExitStack() as cleanups:
            if options.dask is not None:
                arguments["executor"] = cleanups.enter_context(dask_executor(options.dask, jobs))
            elif jobs > 1:
                arguments["processes"] = jobs
            frames = write_pngs(options.paths, options.out_dir, **arguments)
    finally:
        if bar is not None:
            bar.close()
    written = len(frames) - len(failed)
    clamped = sum(frame.clamped for frame in frames)
    no_data = sum(frame.no_data for frame in frames)
    say(
        f"wrote {written} of {len(frames)} frames to {os.path.abspath(options.out_dir)} "
        f"({len(failed)} failed, {pixel_counts(clamped, no_data, settings)})",
        sys.stdout,
    )
    return SOME_FRAMES_FAILED if failed else 0


def say(line: str, stream: TextIO) -> None:
    """One line in one write: an interrupt cannot come between the line and
    its end, where the line of the stop would join it."""
    stream.write(line + "\n")


def progress_bar():
    """A progress bar on a terminal, where tqdm is installed; elsewhere only
    the summary line."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    # No monitor thread: workers are forked while the bar runs.
    tqdm.monitor_interval = 0
    return tqdm(unit="frame", file=sys.stderr)


if __name__ == "__main__":
    command()
