"""Times convert beside its peers and floors, and prints the ratios.

Run with `make bench`. Every figure is the best of several rounds; in each
round the figures run once each in a new random order, so that the machine's
noise and the allocator's state after large frees fall on all of them alike.
A figure is the time of the call; freeing its result is left out.
"""

import argparse
import gc
import math
import operator
import os
import platform
import random
import sys
import time
import tracemalloc
from functools import partial

import numpy as np

import velmora

NEAR, FAR = 1.0, 100.0
SIDE = 1000
COUNT = SIDE * SIDE
SHORT = 100_000


def uniform_depths():
    return np.random.default_rng(2026).uniform(-1.0, 1.0, COUNT)


def scene_depths():
    """A sphere in front of far-plane background, through a perspective
    projection with the benchmark's planes."""
    axis = (np.arange(SIDE) + 0.5) / SIDE * 2 - 1
    x, y = np.meshgrid(axis, axis)
    # Eye rays through a 90-degree field of view hit a sphere of radius 4 at
    # distance 10.
    rays = np.stack([x, y, -np.ones_like(x)], axis=-1)
    rays /= np.linalg.norm(rays, axis=-1, keepdims=True)
    centre = np.array([0.0, 0.0, -10.0])
    along = rays @ centre
    gap = along**2 - (centre @ centre - 16.0)
    hit = gap > 0
    distance = np.where(hit, along - np.sqrt(np.where(hit, gap, 0)), np.inf)
    z = -(rays[..., 2] * distance)  # eye-space distance along the view axis
    ndc = np.where(hit, (FAR + NEAR - 2 * FAR * NEAR / z) / (FAR - NEAR), 1.0)
    return ndc.ravel()


def pure_python(depths, near, far):
    numerator = (near * 2) * 255
    total, difference = near + far, far - near
    result = []
    for depth in depths:
        quotient = numerator / (total - difference * depth)
        level = int(quotient) if -2147483649.0 < quotient < 2147483648.0 else -(2**31)
        result += (level, level, level)
    return result


def numpy_round_trip(depths, near, far):
    d = np.asarray(depths, dtype=np.float64)
    quotient = ((near * 2) * 255) / ((near + far) - (far - near) * d)
    return quotient.astype(np.int32).repeat(3).tolist()


def processor():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def best_times(figures, rounds):
    """figures: name -> (callable, calls per timing). Best seconds a call.

    The callables are partial objects rather than lambdas, so that a figure
    carries no Python-level call of its own.
    """
    best = {name: math.inf for name in figures}
    names = list(figures)
    gc.collect()
    gc.disable()  # as timeit does: no collection lands inside a timing
    try:
        for _ in range(rounds):
            random.shuffle(names)
            for name in names:
                best[name] = min(best[name], time_calls(*figures[name]))
    finally:
        gc.enable()
    return best


def time_calls(function, calls):
    results = [None] * calls
    start = time.perf_counter()
    for call in range(calls):
        results[call] = function()
    seconds = (time.perf_counter() - start) / calls
    # Freeing the results is the caller's cost, not the call's.
    del results
    return seconds


def peak_growth(function):
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        result = function()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak - before, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--scaling", action="store_true", help="also time 1e3 to 1e7 items")
    options = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        # One core throughout, so that no figure pays for moving between cores.
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})

    uniform = uniform_depths()
    scene = scene_depths()
    uniform_list, scene_list = uniform.tolist(), scene.tolist()
    uniform32 = uniform.astype(np.float32)
    one = [0.5]
    # Items that are not floats: ints, and the NumPy scalars list(array) gives.
    short = uniform[:SHORT].tolist()
    short_ints = np.random.default_rng(7).integers(-1, 2, SHORT).tolist()
    short_scalars = list(uniform32[:SHORT])

    figures = {
        "convert, uniform list": (partial(velmora.convert, uniform_list, NEAR, FAR), 1),
        "convert, scene list": (partial(velmora.convert, scene_list, NEAR, FAR), 1),
        "convert, uniform float64": (partial(velmora.convert, uniform, NEAR, FAR), 1),
        "convert, uniform float32": (partial(velmora.convert, uniform32, NEAR, FAR), 1),
        "convert, scene float64": (partial(velmora.convert, scene, NEAR, FAR), 1),
        "list repeat, uniform": (partial(operator.mul, uniform_list, 3), 1),
        "list repeat, scene": (partial(operator.mul, scene_list, 3), 1),
        "floor [0] * 3n": (partial(operator.mul, [0], 3 * COUNT), 1),
        "NumPy round trip, uniform list": (partial(numpy_round_trip, uniform_list, NEAR, FAR), 1),
        "pure Python, uniform list": (partial(pure_python, uniform_list, NEAR, FAR), 1),
        "convert, 1e5 ints": (partial(velmora.convert, short_ints, NEAR, FAR), 1),
        "convert, 1e5 NumPy float32 scalars": (partial(velmora.convert, short_scalars, NEAR, FAR), 1),
        "pure Python, 1e5 floats": (partial(pure_python, short, NEAR, FAR), 1),
        "convert, one item": (partial(velmora.convert, one, NEAR, FAR), 20000),
        "greet()": (velmora.greet, 20000),
    }
    best = best_times(figures, options.rounds)

    ratios = [
        ("uniform list: convert / list repeat", best["convert, uniform list"] / best["list repeat, uniform"], "<=", 0.9),
        ("scene list: convert / list repeat", best["convert, scene list"] / best["list repeat, scene"], "<=", 0.9),
        ("NumPy round trip / convert, uniform list", best["NumPy round trip, uniform list"] / best["convert, uniform list"], ">=", 12),
        ("pure Python / convert, uniform list", best["pure Python, uniform list"] / best["convert, uniform list"], ">=", 15),
        ("uniform float64: convert / floor", best["convert, uniform float64"] / best["floor [0] * 3n"], "<=", 2.5),
        ("scene float64: convert / floor", best["convert, scene float64"] / best["floor [0] * 3n"], "<=", 2.2),
        ("1e5 ints: convert / pure Python over floats",
         best["convert, 1e5 ints"] / best["pure Python, 1e5 floats"], "<=", 0.25),
        ("1e5 float32 scalars: convert / pure Python",
         best["convert, 1e5 NumPy float32 scalars"] / best["pure Python, 1e5 floats"], "<=", 0.25),
        ("one item: convert / greet()", best["convert, one item"] / best["greet()"], "<=", 2.6),
    ]

    small_growth, _ = peak_growth(partial(velmora.convert, uniform_list, NEAR, FAR))
    large = np.linspace(1.001, 1.01, COUNT).tolist()  # every level above 256
    large_growth, large_result = peak_growth(partial(velmora.convert, large, NEAR, FAR))
    assert min(large_result) > 256
    int_size = sys.getsizeof(large_result[0])
    ratios += [
        ("peak memory, levels 0..255 / result list", small_growth / (24 * COUNT), "<=", 1.25),
        ("peak memory, levels > 256 / (list + ints)", large_growth / ((24 + int_size) * len(large)), "<=", 1.15),
    ]

    print(f"{processor()}, {platform.python_implementation()} {platform.python_version()}, "
          f"NumPy {np.__version__}, best of {options.rounds} rounds")
    print()
    print(f"{'figure':36} {'ms':>10}")
    for name, seconds in best.items():
        print(f"{name:36} {seconds * 1e3:10.4f}")
    print()
    print(f"{'ratio':44} {'value':>7}  goal")
    met = True
    for name, value, sense, goal in ratios:
        ok = value <= goal if sense == "<=" else value >= goal
        met &= ok
        print(f"{name:44} {value:7.3f}  {sense} {goal}{'' if ok else '  MISSED'}")

    if options.scaling:
        print()
        print(f"{'items':>10} {'ns an item: convert, list':>26} {'float64':>8} {'list repeat':>12}")
        for exponent in range(3, 8):
            count = 10**exponent
            values = np.random.default_rng(exponent).uniform(-1.0, 1.0, count)
            as_list = values.tolist()
            # One call a timing, so that results held for freeing later do
            # not pile up in fresh memory; short inputs get more rounds.
            times = best_times({
                "list": (partial(velmora.convert, as_list, NEAR, FAR), 1),
                "array": (partial(velmora.convert, values, NEAR, FAR), 1),
                "repeat": (partial(operator.mul, as_list, 3), 1),
            }, options.rounds * max(1, 10**5 // count))
            per_item = {name: seconds / count * 1e9 for name, seconds in times.items()}
            print(f"{count:>10} {per_item['list']:26.2f} {per_item['array']:8.2f} {per_item['repeat']:12.2f}")
            del as_list, values
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
