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
import multiprocessing
import os
import signal
import sys
from concurrent.futures import ProcessPoolExecutor
from contextlib import contextmanager
from typing import Iterator, List, Optional, Sequence, Tuple

from . import SCENE_SIZE, Frame, FrameError, scene, write_png, write_pngs
from .settings import check_planes

# Exit statuses besides 0: a request that cannot be carried out, and a batch
# in which some frames failed while the others were written.
USAGE_ERROR = 2
SOME_FRAMES_FAILED = 1
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class UsageError(Exception):
    """A problem with what the user asked for, reported in one line."""


class Stopped(BaseException):
    """A signal asking the run to stop; like KeyboardInterrupt, it passes
    every handler of ordinary errors and lets the cleanups run."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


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
    return options


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        with stop_signals_raised():
            options = parse_arguments(argv)
            if options.out_dir is not None:
                return write_batch(options)
            write_one(options)
            return 0
    except (UsageError, FrameError) as error:
        print(f"velmora-png: error: {error}", file=sys.stderr)
        return USAGE_ERROR
    except Stopped as stop:
        print(f"velmora-png: stopped by {stop}", file=sys.stderr)
        return 128 + stop.signum
    except KeyboardInterrupt:  # Ctrl-C where the handler could not be installed
        print("velmora-png: stopped by SIGINT", file=sys.stderr)
        return 128 + signal.SIGINT


def write_one(options: argparse.Namespace) -> None:
    planes = {"near": options.near, "far": options.far}
    if options.scene is not None:
        width, height = options.size or SCENE_SIZE
        check_planes(options.near, options.far)
        frame = write_png(scene(width, height, **planes), options.scene, **planes)
    else:
        source, output = options.paths
        frame = write_png(
            source,
            output,
            window_depth=options.window_depth,
            flip=options.flip,
            size=options.size,
            **planes,
        )
    assert frame.output is not None
    print(
        f"wrote {os.path.abspath(frame.output)} ({frame.width}x{frame.height}, "
        f"{frame.clamped} pixels clamped to 0..255)"
    )


def write_batch(options: argparse.Namespace) -> int:
    bar = progress_bar()
    failed: List[Frame] = []

    def report(frame: Frame, total: int) -> None:
        if frame.error is not None:
            failed.append(frame)
            line = f"velmora-png: error: {frame.error}"
            if bar is None:
                print(line, file=sys.stderr)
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
        if options.jobs == 1:
            frames = write_pngs(options.paths, options.out_dir, **arguments)
        else:
            with ProcessPoolExecutor(
                options.jobs, initializer=leave_stopping_to_the_parent
            ) as pool:
                try:
                    frames = write_pngs(options.paths, options.out_dir, executor=pool, **arguments)
                except Stopped:
                    # A worker may wait on its input for ever (a FIFO); what
                    # it was working on is lost anyway, as it writes nothing.
                    for worker in multiprocessing.active_children():
                        worker.terminate()
                    raise
    finally:
        if bar is not None:
            bar.close()
    written = len(frames) - len(failed)
    clamped = sum(frame.clamped for frame in frames)
    print(
        f"wrote {written} of {len(frames)} frames to {os.path.abspath(options.out_dir)} "
        f"({len(failed)} failed, {clamped} pixels clamped to 0..255)"
    )
    return SOME_FRAMES_FAILED if failed else 0


def progress_bar():
    """A progress bar on a terminal, where tqdm is installed; elsewhere only
    the summary line."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(unit="frame", file=sys.stderr)


def leave_stopping_to_the_parent() -> None:
    """In a worker: a Ctrl-C reaches the whole process group, and the parent,
    which writes every file, stops the workers itself."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in STOP_SIGNALS[1:]:
        signal.signal(signum, signal.SIG_DFL)


@contextmanager
def stop_signals_raised() -> Iterator[None]:
    """SIGINT, SIGTERM and SIGHUP raise Stopped, so that whatever is half
    written is removed; a second signal during the cleanup is ignored."""

    def stop(signum: int, _frame: object) -> None:
        for each in STOP_SIGNALS:
            signal.signal(each, signal.SIG_IGN)
        raise Stopped(signum)

    try:
        previous = {signum: signal.signal(signum, stop) for signum in STOP_SIGNALS}
    except ValueError:  # not the main thread: signals stay as they are
        yield
        return
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


if __name__ == "__main__":
    sys.exit(main())
