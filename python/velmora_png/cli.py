"""velmora-png: writes depth frames as grey PNG pictures.

    velmora-png INPUT OUTPUT.png [options]
    velmora-png INPUT... --out-dir DIR [-j N] [options]
    velmora-png --scene OUTPUT.png [--size WxH] [--near N] [--far F]

Running the command: its options (declared in options.py, checked against
each other in option_checks.py) become Settings, and one picture or a batch
is written, with the lines and exit statuses --help lists.
"""

import argparse
import os
import signal
import sys
from concurrent.futures import Executor
from contextlib import ExitStack
from dataclasses import replace
from typing import Any, List, Optional, Sequence, Tuple

from . import SCENE_SIZE, Frame, FrameError, picturing, scene, write_png, write_pngs
from .describing import described_lines, npy_bytes, picture_distances, shown_range
from .files import identities, standard_output_named, write_file
from .metric_output import unit_name
from .option_checks import check_options
from .options import STANDARD_STREAM, UsageError, parsed_options
from .reading import stack_length
from .scene import window_depth_npy
from .settings import SETTINGS_FIELDS, Settings
from .stopping import Stopped, stop_signals_raised
from .streams import (
    ReportLost,
    discard,
    names_standard_output,
    open_closed_streams,
    say,
    started_without,
    tell,
)

# Exit statuses besides 0: a request that cannot be carried out, and a batch
# in which some frames failed while the others were written.
USAGE_ERROR = 2
SOME_FRAMES_FAILED = 1
# The pictures were written, but the line that reports them could not be.
REPORT_LOST = 1
# Made before it is needed, when there may be no memory to format it.
NO_MEMORY_TO_RUN = "velmora-png: error: not enough memory to run"
# Said once a run where the build lacks velmora-png's native module.
MISSING_LEVELS = (
    "velmora-png: this build lacks velmora_png._levels; grey levels are made from "
    "velmora.convert's list, and a frame takes about 1.4 times as long (reinstall velmora "
    "to build it)"
)
# Conversion is all computation: beyond a few workers a core they only take
# memory (each holds a frame, NumPy and Pillow), so more are not started.
WORKERS_PER_CORE = 4


def parse_arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    """The options of the command line, checked against each other."""
    options = parsed_options(argv)
    check_options(options)
    return options


def available_cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def settings_of(options: argparse.Namespace) -> Settings:
    """The settings the options give, whose destinations are the fields'
    names; an option not given leaves its field's default."""
    given = {name: getattr(options, name, None) for name in SETTINGS_FIELDS}
    return Settings(**{name: value for name, value in given.items() if value is not None})


def command() -> None:
    """The velmora-png command: main, except that a stop signal that comes
    once the work is done is ignored, as it can no longer change anything;
    and the standard streams it was started without are opened on /dev/null
    before it opens any file."""
    open_closed_streams()
    sys.exit(main(restore_signals=False))


def main(argv: Optional[Sequence[str]] = None, restore_signals: bool = True) -> int:
    try:
        # Before the handlers: argparse's own cleanup breaks on an exception
        # raised in the middle of it, and nothing is written before it ends.
        options = parse_arguments(argv)
        if picturing._levels is None:
            say(MISSING_LEVELS)
        with stop_signals_raised(restore=restore_signals):
            if options.describe is not None:
                status = describe(options.describe, options.distances)
            elif options.out_dir is not None:
                status = write_batch(options)
            else:
                status = write_one(options)
            sys.stdout.flush()  # here, where a closed pipe can still be answered
            return status
    except (UsageError, FrameError) as error:
        say(f"velmora-png: error: {error}")
        return USAGE_ERROR
    except Stopped as stop:
        say(f"velmora-png: stopped by {stop}")
        return 128 + stop.signum
    except MemoryError:
        # Outside a frame, whose conversion says so itself: what the run
        # imports on its way (the options' --version reads the package's
        # metadata) under a small address space (ulimit -v).
        say(NO_MEMORY_TO_RUN)
        return USAGE_ERROR
    except KeyboardInterrupt:  # Ctrl-C where the handler could not be installed
        say("velmora-png: stopped by SIGINT")
        return 128 + signal.SIGINT
    except BrokenPipeError:
        # Standard output closed early (velmora-png ... | head): quiet, as
        # the tools killed by SIGPIPE are.
        discard(sys.stdout)
        return 128 + signal.SIGPIPE
    except ReportLost as error:
        # As cp and gzip answer a failed write of standard output.
        discard(sys.stdout)
        say(f"velmora-png: error: cannot write the report to standard output: {error}")
        return REPORT_LOST


def write_one(options: argparse.Namespace) -> int:
    settings = settings_of(options)
    source: Any
    output: Any
    if options.scene is not None:
        source = drawn_scene(options, settings)
        output = options.scene
        settings = replace(settings, depth="device", size=None)
    else:
        source, output = options.paths
        if source == STANDARD_STREAM:
            if started_without(0):
                raise UsageError("standard input is closed; send the frame through a pipe")
            if sys.stdin.isatty():
                raise UsageError("standard input is a terminal; send the frame through a pipe")
            source = sys.stdin.buffer
    if output == STANDARD_STREAM or names_standard_output(output):
        if started_without(1):
            raise UsageError("standard output is closed; send the PNG to a file or a pipe")
    if output == STANDARD_STREAM:
        if sys.stdout.isatty():
            raise UsageError("standard output is a terminal; send the PNG to a file or a pipe")
        output = sys.stdout.buffer
    frame = write_png(source, output, settings)
    assert frame.output is not None
    into_standard_output = output is sys.stdout.buffer or standard_output_named(frame.output)
    shown = frame.output if output is sys.stdout.buffer else os.path.abspath(frame.output)
    # A picture written to standard output leaves it to the picture.
    report = say if into_standard_output else tell
    report(
        f"wrote {shown} ({frame.width}x{frame.height}, "
        f"{pixel_counts(frame.clamped, frame.no_data, settings)}{plane_shares(frame, settings)}"
        f"{shown_range(frame.display_range if settings.range_rule else None)})"
    )
    if options.scene is not None and options.save_depth is not None:
        report(saved_scene_depth(options.save_depth, source, settings))
    return 0


def plane_shares(frame: Frame, settings: Settings) -> str:
    """The clause of what the planes made of the frame: a share piled up
    against a plane says the planes do not fit it."""
    if frame.far_share is None:
        return ""
    far = f"{frame.far_share:.1%} within a level of far"
    if frame.near_share is None:
        return f"; far {settings.far:g}: {far}"
    return (
        f"; near {settings.near:g} and far {settings.far:g}: "
        f"{frame.near_share:.1%} of the frame within a level of near, {far}"
    )


def drawn_scene(options: argparse.Namespace, settings: Settings) -> Any:
    width, height = options.size or SCENE_SIZE
    try:
        return scene(width, height, settings.near, settings.far)
    except MemoryError:
        raise FrameError(f"not enough memory to draw a {width}x{height} scene") from None


def saved_scene_depth(path: str, device_depth: Any, settings: Settings) -> str:
    """--save-depth: the scene as a frame to feed back; the line that says
    how, with its planes."""
    write_file(path, window_depth_npy(device_depth), suffixes=(".npy",))
    height, width = device_depth.shape
    return (
        f"wrote {os.path.abspath(path)} (the scene's window depth, {width}x{height}: "
        f"velmora-png {path} OUTPUT.png --near {settings.near:g} --far {settings.far:g})"
    )


def pixel_counts(clamped: int, no_data: int, settings: Settings) -> str:
    if settings.output_format != "png":
        units = settings.output_units
        counts = f"float32 distances in {'units of --far' if units is None else unit_name(units)}"
    elif settings.output_units is not None:
        counts = f"{clamped} pixels clamped to 1..65535 {unit_name(settings.output_units)}"
    else:
        counts = f"{clamped} pixels clamped to 0..{settings.top_level}"
    if no_data:
        if settings.output_format != "png":
            counts += f", {no_data} without depth written as NaN"
        else:
            counts += f", {no_data} without depth drawn as {settings.no_data}"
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
            f"the {cores} cores; starting at most {most}"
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
                say(line)
            else:
                bar.write(line, file=sys.stderr)
        if bar is not None:
            bar.total = total
            bar.update()

    jobs = worker_processes(options)
    executor: Optional[Executor] = None
    try:
        with ExitStack() as cleanups:
            if options.dask is not None:
                # Only here: its asyncio is a tenth of the command's start.
                from .cluster import dask_executor

                executor = cleanups.enter_context(dask_executor(options.dask, jobs))
            frames = write_pngs(
                options.paths,
                options.out_dir,
                settings,
                processes=jobs if executor is None and jobs > 1 else 0,
                executor=executor,
                progress=report,
            )
    finally:
        if bar is not None:
            bar.close()
    written = len(frames) - len(failed)
    clamped = sum(frame.clamped for frame in frames)
    no_data = sum(frame.no_data for frame in frames)
    tell(
        f"wrote {written} of {len(frames)} frames to {os.path.abspath(options.out_dir)} "
        f"({len(failed)} failed, {pixel_counts(clamped, no_data, settings)}"
        f"{shown_range(run_range_drawn(frames, settings))})"
    )
    return SOME_FRAMES_FAILED if failed else 0


def run_range_drawn(frames: List[Frame], settings: Settings) -> Optional[Tuple[float, float]]:
    """The range every frame of a run was drawn on, where they share one."""
    rule = settings.range_rule
    if rule is None or not rule.whole_run:
        return None
    return next((frame.display_range for frame in frames if frame.display_range), None)


def describe(picture: str, distances: Optional[str]) -> int:
    """--describe: what a picture says it shows, and its distances, written
    before any line is said, so that a refusal is the only line."""
    lines = described_lines(picture)
    if distances is not None:
        z = picture_distances(picture)
        write_file(distances, npy_bytes(z), identities([picture]), suffixes=(".npy",))
        lines.append(f"wrote {os.path.abspath(distances)} ({z.shape[1]}x{z.shape[0]} distances)")
    tell("\n".join(lines))
    return 0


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
