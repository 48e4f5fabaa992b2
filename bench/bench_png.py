"""Times velmora-png on a recording of 1080p frames beside the grey NumPy +
Pillow script a user would write instead (bench/grey_script.py), and prints
the ratios and what each stage of a frame costs.

Run with `make bench`. The recording is 100 frames of 1920x1080 float32
window depth saved as .npy files, the built-in scene a little further away
in each. Both programs run as processes from the start, as from a shell, at
-j 1 (one process) and -j 8 (velmora-png's workers, the script's pool of
processes); velmora-png's batch alone, without the interpreter's start and
imports, is timed in this process at both job counts too, for its scaling.
In each round every run goes once, in a new random order, so
that a shared machine's load falls on all of them alike; a figure is the
best of its rounds, and the load average is printed beside them.
"""

import argparse
import contextlib
import io
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy as np

import velmora_png
from velmora_png import cli, files, picturing, reading
from velmora_png.settings import Settings

NEAR, FAR = 0.1, 100.0
FRAMES, WIDTH, HEIGHT = 100, 1920, 1080
JOBS = (1, 8)
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "grey_script.py")
# velmora-png's frames a second over the script's, at each job count.
GOAL_OVER_SCRIPT = 1.5
# The batch's -j 8 over its -j 1, where 8 cores are free for it.
GOAL_SCALING = 5.0
IN_PROCESS = "batch alone"


def record(folder):
    device = velmora_png.scene(WIDTH, HEIGHT, NEAR, FAR)
    paths = []
    for k in range(FRAMES):
        window = ((device + 1) / 2 * (1 + k * 1e-5)).clip(0, 1).astype(np.float32)
        paths.append(os.path.join(folder, f"frame_{k:04}.npy"))
        np.save(paths[-1], window)
    return paths


def command_line(program, jobs, paths, out):
    planes = ["--near", str(NEAR), "--far", str(FAR)]
    if program == "velmora-png":
        return [sys.executable, "-m", "velmora_png", *paths, "--out-dir", out, "-j", str(jobs)]
    return [sys.executable, SCRIPT, "-j", str(jobs), *planes, out, *paths]


def run_seconds(program, jobs, paths, out):
    """A run's time: a process from its start, or, for the batch alone,
    cli.main in this process, whose imports are done."""
    start = time.perf_counter()
    if program == IN_PROCESS:
        with contextlib.redirect_stdout(io.StringIO()):
            status = cli.main([*paths, "--out-dir", out, "-j", str(jobs)])
        assert status == 0, status
    else:
        subprocess.run(
            command_line(program, jobs, paths, out), check=True, stdout=subprocess.DEVNULL
        )
    return time.perf_counter() - start


def best_runs(paths, folder, rounds):
    """The best time of each program at each job count over the rounds."""
    runs = [(program, jobs) for program in ("velmora-png", "script", IN_PROCESS) for jobs in JOBS]
    best = {run: float("inf") for run in runs}
    for k in range(rounds):
        random.shuffle(runs)
        for program, jobs in runs:
            out = os.path.join(folder, f"{program}-{jobs}-{k}")
            best[program, jobs] = min(best[program, jobs], run_seconds(program, jobs, paths, out))
    return best


def best_ms(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return 1000 * min(times)


def listed_levels(frame, settings):
    """converted_levels as a build without velmora_png._levels makes them."""
    native, picturing._levels = picturing._levels, None
    try:
        return picturing.converted_levels(frame, settings)
    finally:
        picturing._levels = native


def stage_costs(path, folder, repeats):
    """Milliseconds a frame of each stage of velmora-png's in one process."""
    settings = Settings(near=NEAR, far=FAR)
    frame = reading.read_frames(path)
    grey, _ = picturing.converted_levels(frame, settings)
    image = picturing.levels_image(grey, settings)
    encoded = picturing.picture(frame, settings).png
    # Each write makes a new file, as a batch does: ext4 flushes a file
    # truncated and written again when it is closed.
    names = (os.path.join(folder, f"stage-{k}.png") for k in range(2 * repeats))

    def written_plainly():
        with open(next(names), "wb") as target:
            target.write(encoded)

    stages = {
        "read (.npy)": lambda: reading.read_frames(path),
        "survey": lambda: picturing.survey(frame, settings.kind),
        "grey levels, native": lambda: picturing.converted_levels(frame, settings),
        "grey levels, from convert's list": lambda: listed_levels(frame, settings),
        "encode (Pillow)": lambda: picturing.encoded_png(image),
        "write, synced and renamed": lambda: files.write_file(next(names), encoded),
        "write, plain": written_plainly,
        "whole picture, in memory": lambda: picturing.picture(frame, settings),
    }
    return {name: best_ms(stage, repeats) for name, stage in stages.items()}


def row(name, value, sense, goal):
    ok = value <= goal if sense == "<=" else value >= goal
    print(f"{name:58} {value:6.2f}  {sense} {goal}{'' if ok else '  MISSED'}")
    return ok


def load():
    return " ".join(f"{figure:.1f}" for figure in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    options = parser.parse_args()
    cores = cli.available_cores()
    with tempfile.TemporaryDirectory() as folder:
        paths = record(folder)
        print(
            f"velmora-png, {FRAMES} frames of {WIDTH}x{HEIGHT} float32 window depth, {cores} cores"
        )
        print(f"ms a frame by stage, best of {4 * options.rounds}, load average {load()}")
        for name, ms in stage_costs(paths[0], folder, 4 * options.rounds).items():
            print(f"  {name:40} {ms:6.2f}")
        start_load = load()
        best = best_runs(paths, folder, options.rounds)
    print(
        f"frames a second, best of {options.rounds} interleaved rounds, load average "
        f"{start_load} before and {load()} after"
    )
    for (program, jobs), seconds in sorted(best.items()):
        print(f"  {program:12} -j {jobs}  {FRAMES / seconds:7.1f}")
    print(f"{'ratio':58} {'value':>6}  goal")
    met = True
    for jobs in JOBS:
        ratio = best["script", jobs] / best["velmora-png", jobs]
        met &= row(
            f"-j {jobs}: frames a second, velmora-png / script", ratio, ">=", GOAL_OVER_SCRIPT
        )
    for program in ("velmora-png", IN_PROCESS):
        scaling = best[program, 1] / best[program, JOBS[-1]]
        name = f"{program}: frames a second, -j {JOBS[-1]} / -j 1"
        if program == IN_PROCESS and cores >= JOBS[-1]:
            met &= row(name, scaling, ">=", GOAL_SCALING)
        else:
            print(f"{name:58} {scaling:6.2f}  (no goal)")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
