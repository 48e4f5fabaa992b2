"""Times velmora-png on a recording of 1080p frames, and prints the ratios.

Run with `make bench`. The recording is 64 frames of 1920x1080 float32
window depth saved as .npy files, the built-in scene a little further away
in each. A ratio is the median of the ratios of interleaved rounds, with
their range beside it.
"""

import argparse
import contextlib
import io
import os
import statistics
import sys
import tempfile
import time

import numpy as np
from PIL import Image

import velmora_png
from velmora_png import cli
from velmora_png.picturing import PNG_COMPRESS_LEVEL

NEAR, FAR = 0.1, 100.0
FRAMES, WIDTH, HEIGHT = 64, 1920, 1080
PARALLEL_JOBS = 8


def numpy_pillow(path, output):
    """The script a user would write instead: linearise in float64, clip, to
    uint8, to RGB, save."""
    window = np.load(path)
    ndc = 2 * window.astype(np.float64) - 1
    z = 2 * NEAR * FAR / (FAR + NEAR - ndc * (FAR - NEAR))
    grey = np.clip(255 * z / FAR, 0, 255).astype(np.uint8)
    Image.fromarray(np.stack([grey] * 3, axis=-1)).save(output, compress_level=PNG_COMPRESS_LEVEL)


def velmora_png_frame(path, output):
    velmora_png.write_png(path, output, near=NEAR, far=FAR)


def record(folder):
    device = velmora_png.scene(WIDTH, HEIGHT, NEAR, FAR)
    paths = []
    for k in range(FRAMES):
        window = ((device + 1) / 2 * (1 + k * 1e-5)).clip(0, 1).astype(np.float32)
        paths.append(os.path.join(folder, f"frame_{k:04}.npy"))
        np.save(paths[-1], window)
    return paths


def seconds(function, *arguments):
    start = time.perf_counter()
    function(*arguments)
    return time.perf_counter() - start


def quietly(arguments):
    with contextlib.redirect_stdout(io.StringIO()):
        status = cli.main(arguments)
    assert status == 0, status


def row(name, ratios, sense, goal):
    value = statistics.median(ratios)
    ok = value <= goal if sense == "<=" else value >= goal
    spread = f"{min(ratios):.2f}-{max(ratios):.2f}"
    print(f"{name:50} {value:6.2f}  ({spread:>9})  {sense} {goal}{'' if ok else '  MISSED'}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    cores = cli.available_cores()
    print(
        f"velmora-png, {FRAMES} frames of {WIDTH}x{HEIGHT} float32 window depth, {cores} cores, "
        f"median of {options.rounds} rounds"
    )
    print(f"{'ratio':50} {'value':>6}  {'(range)':>11}  goal")
    with tempfile.TemporaryDirectory() as folder:
        paths = record(folder)
        output = os.path.join(folder, "out.png")
        per_frame = []
        for _ in range(options.rounds):
            ours = sum(seconds(velmora_png_frame, path, output) for path in paths[:16])
            theirs = sum(seconds(numpy_pillow, path, output) for path in paths[:16])
            per_frame.append(ours / theirs)
        met = row("one frame: velmora-png / NumPy + Pillow script", per_frame, "<=", 0.8)
        if cores >= PARALLEL_JOBS:
            speedups = []
            for k in range(options.rounds):
                out = os.path.join(folder, f"out-{k}")
                serial = seconds(quietly, [*paths, "--out-dir", out, "-j", "1"])
                parallel = seconds(quietly, [*paths, "--out-dir", out, "-j", str(PARALLEL_JOBS)])
                speedups.append(serial / parallel)
            met &= row(f"{FRAMES} frames: throughput -j {PARALLEL_JOBS} / -j 1", speedups, ">=", 5)
        else:
            print(
                f"{FRAMES} frames: -j {PARALLEL_JOBS} / -j 1 is measured only with"
                f" {PARALLEL_JOBS} cores or more"
            )
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
