"""velmora-png: writes depth frames as grey PNG pictures.

    velmora-png INPUT OUTPUT.png [--near N] [--far F] [--window-depth] [--flip] [--size WxH]
    velmora-png INPUT... --out-dir DIR [-j N] [the same options]
    velmora-png --scene OUTPUT.png [--size WxH] [--near N] [--far F]

An INPUT is a .npy file of a 2-D frame of any floating type, or of an
(N, height, width) stack of them, or a raw little-endian float32 file of
--size WxH. --scene renders the built-in scene: a few spheres in front of a
ground plane, seen through a perspective projection with the given planes.
"""

import argparse
import math
import os
import signal
import sys
from contextlib import ExitStack
from typing import List, Optional, Sequence, TextIO, Tuple

from . import SCENE_SIZE, Frame, FrameError, scene, write_png, write_pngs
from .cluster import dask_executor
from .files import standard_output_named
from .frames import check_planes
from .stopping import Stopped, stop_signals_raised

# Exit statuses besides 0: a request that cannot be carried out, and a batch
# in which some frames failed while the others were written.
USAGE_ERROR = 2
SOME_FRAMES_FAILED = 1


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


def available_cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = OneLineParser(
        prog="velmora-png", description="Write depth frames as grey PNG pictures."
    )
    parser.add_argument(
        "paths",
        nargs="*",
        metavar="INPUT [OUTPUT.png]",
        help="a .npy file or a raw little-endian float32 file, and the PNG to write; "
        "with --out-dir, any number of inputs",
    )
    parser.add_argument("--out-dir", metavar="DIR", help="write every frame of the inputs into DIR")
    parser.add_argument(
        "--scene", metavar="OUTPUT.png", help="write the built-in scene to OUTPUT.png"
    )
    parser.add_argument(
        "--near", type=finite_number, default=1.0, help="near plane distance (default 1)"
    )
    parser.add_argument(
        "--far", type=finite_number, default=20.0, help="far plane distance (default 20)"
    )
    parser.add_argument(
        "--size", type=frame_size, help="WIDTHxHEIGHT of raw input files, or of the scene"
    )
    parser.add_argument(
        "--window-depth",
        action="store_true",
        help="the inputs hold window depth in 0..1, as OpenGL read-backs give it",
    )
    parser.add_argument(
        "--flip", action="store_true", help="flip the rows (OpenGL's run bottom-up)"
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=worker_count,
        default=available_cores(),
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
    options = parser.parse_intermixed_args(None if argv is None else list(argv))
    if options.scene is not None:
        if options.paths or options.out_dir is not None:
            raise UsageError("--scene writes one picture: velmora-png --scene OUTPUT.png")
        if options.window_depth:
            raise UsageError(
                "--window-depth describes input files; the built-in scene is device depth"
            )
    elif options.out_dir is None and len(options.paths) != 2:
        raise UsageError(
            "give an input and the PNG to write (velmora-png INPUT OUTPUT.png), several "
            "inputs and --out-dir DIR, or --scene OUTPUT.png"
        )
    elif options.out_dir is not None and not options.paths:
        raise UsageError("--out-dir DIR needs one or more inputs")
    if options.dask is not None and options.out_dir is None:
        raise UsageError("--dask converts the frames of --out-dir DIR")
    return options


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
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE


def write_one(options: argparse.Namespace) -> int:
    planes = {"near": options.near, "far": options.far}
    if options.scene is not None:
        width, height = options.size or SCENE_SIZE
        check_planes(options.near, options.far)
        frame = write_png(
            scene(width, height, **planes), options.scene, force=options.force, **planes
        )
    else:
        source, output = options.paths
        frame = write_png(
            source,
            output,
            window_depth=options.window_depth,
            flip=options.flip,
            size=options.size,
            force=options.force,
            **planes,
        )
    assert frame.output is not None
    # A picture written to standard output leaves it to the picture.
    say(
        f"wrote {os.path.abspath(frame.output)} ({frame.width}x{frame.height}, "
        f"{frame.clamped} pixels clamped to 0..255)",
        sys.stderr if standard_output_named(frame.output) else sys.stdout,
    )
    return 0


def write_batch(options: argparse.Namespace) -> int:
    bar = progress_bar()
    failed: List[Frame] = []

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

    arguments = dict(
        near=options.near,
        far=options.far,
        window_depth=options.window_depth,
        flip=options.flip,
        size=options.size,
        progress=report,
    )
    try:
        with ExitStack() as cleanups:
            if options.dask is not None:
                arguments["executor"] = cleanups.enter_context(
                    dask_executor(options.dask, options.jobs)
                )
            elif options.jobs > 1:
                arguments["processes"] = options.jobs
            frames = write_pngs(options.paths, options.out_dir, force=options.force, **arguments)
    finally:
        if bar is not None:
            bar.close()
    written = len(frames) - len(failed)
    clamped = sum(frame.clamped for frame in frames)
    say(
        f"wrote {written} of {len(frames)} frames to {os.path.abspath(options.out_dir)} "
        f"({len(failed)} failed, {clamped} pixels clamped to 0..255)",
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
    sys.exit(main())
