"""The checks of velmora-png's options against each other: a request that
names no work or more than one, and an option that would change nothing,
are refused in one line before anything is read."""

import argparse

from .depth_kinds import KINDS
from .options import OPTIONS, STANDARD_STREAM, UsageError
from .settings import resolved_depth


def check_options(options: argparse.Namespace) -> None:
    if options.window_depth:
        if options.depth not in (None, "window"):
            raise UsageError(
                f"--window-depth and --depth {options.depth} name two kinds of depth; give one"
            )
        options.depth = "window"
    if options.describe is not None:
        check_describing(options)
        return
    if options.distances is not None:
        raise UsageError("--distances writes the distances of --describe PICTURE")
    refuse_what_would_be_ignored(options)
    check_work(options)


def check_describing(options: argparse.Namespace) -> None:
    """--describe reads a picture, and every option that says how to write
    one would change nothing."""
    if options.paths or options.out_dir is not None or options.scene is not None:
        raise UsageError(
            "--describe reads one picture: velmora-png --describe PICTURE [--distances OUT.npy]"
        )
    # A .npy name only, so that a slip does not replace the picture or a PNG.
    if options.distances is not None and not options.distances.lower().endswith(".npy"):
        raise UsageError(
            f"--distances {options.distances} does not end in .npy; it writes a .npy file"
        )
    for names, declared in OPTIONS:
        destination = declared.get("dest", names[-1].lstrip("-").replace("-", "_"))
        if destination in ("paths", "describe", "distances"):
            continue
        if getattr(options, destination) not in (None, False, declared.get("default")):
            raise UsageError(
                f"{names[0]} says how to write pictures; --describe reads what PICTURE says "
                "it shows: leave it out"
            )


def check_work(options: argparse.Namespace) -> None:
    """One picture, of an input or of the scene, or a batch into a folder."""
    if options.save_depth is not None:
        if options.scene is None:
            raise UsageError(
                "--save-depth saves the built-in scene's depth: "
                "velmora-png --scene OUTPUT.png --save-depth DEPTH.npy"
            )
        if not options.save_depth.lower().endswith(".npy"):
            raise UsageError(f"--save-depth {options.save_depth} does not end in .npy")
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


def refuse_what_would_be_ignored(options: argparse.Namespace) -> None:
    """An option that would change nothing is a mistake about what it does."""
    if options.scene is not None:
        for given, option, why in [
            (options.depth, "--depth", "the built-in scene is device depth"),
            (options.flip, "--flip", "the built-in scene's rows run top-down"),
            (options.no_data is not None, "--no-data", "the built-in scene has a depth everywhere"),
            (options.array, "--array", "the built-in scene is no archive"),
            (options.scale, "--scale", "the built-in scene is device depth"),
            (options.fov is not None, "--fov", "the built-in scene is device depth"),
            (options.intrinsics, "--intrinsics", "the built-in scene is device depth"),
            (options.output_units, "--output-units", "the built-in scene is a picture"),
            (options.output_format, "--output-format", "the built-in scene is a picture"),
        ]:
            if given:
                raise UsageError(f"{option} describes input files; {why}")
    if options.output_units is not None and options.bits == 8:
        raise UsageError("--bits 8 does not enter a picture in --output-units: it has 16 bits")
    if options.jobs is not None and options.out_dir is None:
        raise UsageError("-j sets the worker processes of an --out-dir run; one frame has none")
    depth = resolved_depth(options.depth, options.scale)
    if not KINDS[depth].uses_near and options.near is not None:
        raise UsageError(
            f"--near does not enter {depth} depth, drawn as 255 * z / far: leave it out"
        )
    if (
        not KINDS[depth].uses_far
        and options.far is not None
        and isinstance(options.display_range, tuple)  # a range of the frames' needs it
    ):
        raise UsageError(
            f"--far does not enter {depth} depth drawn through --range NEAREST:FARTHEST: "
            "leave it out"
        )
