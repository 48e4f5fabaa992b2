"""Times convert beside its peers and floors, and prints the ratios.

One floor is a C kernel of convert's own arithmetic and slot writes into a
list made beforehand, and nothing else (bench/convert_kernel.c), which the
bench compiles with the running interpreter's headers; its output is checked
against convert's before it is timed.

Run with `make bench`. In each round every figure runs once, in a new random
order, so that the machine's noise and the allocator's state after large
frees fall on all of them alike. A ratio is the median over the rounds of
that round's ratio, printed with the range of the rounds' ratios: a round
that a neighbour on a shared machine slows down moves the range, not the
median. A figure is the time of the call; freeing its result is left out.
"""

import argparse
import gc
import importlib.util
import operator
import os
import platform
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import timeit
import tracemalloc
from functools import partial

import numpy as np

import velmora

NEAR, FAR = 1.0, 100.0
SIDE = 1000
COUNT = SIDE * SIDE
SHORT = 100_000
REPEATS = 3


KERNEL_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "convert_kernel.c")
# The sizes convert is held to the kernel at, and the goal: at most this
# many times the kernel's time.
KERNEL_SIZES = {"1e3": (10**3,), "1e5": (10**5,), "1e6": (10**6,), "1080p": (1080, 1920)}
KERNEL_GOAL = 1.5
# The frames whose columns lie closer together in memory than their rows
# (Fortran order, a transposed view) are held to their C-ordered twin, of the
# same values and element type, at these sizes: at most this many times its
# time.
STRIDED_SIZES = {"1080p": (1080, 1920), "4K": (2160, 3840)}
STRIDED_GOAL = 1.4


def build_kernel(folder):
    """The kernel's module, compiled into folder as the module is compiled
    (-O2, no fused multiply-add), or the reason it cannot be."""
    command = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if not command or shutil.which(command[0]) is None:
        return None, "no C compiler"
    target = os.path.join(folder, "convert_kernel" + sysconfig.get_config_var("EXT_SUFFIX"))
    built = subprocess.run(
        [*command, "-shared", "-fPIC", "-O2", "-ffp-contract=off"]
        + ["-I", sysconfig.get_paths()["include"], KERNEL_SOURCE, "-o", target],
        capture_output=True,
        text=True,
    )
    if built.returncode != 0:
        return None, f"the kernel does not build: {built.stderr.strip()}"
    spec = importlib.util.spec_from_file_location("convert_kernel", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, None


def kernel_figures(kernel):
    """Figures and ratio rows of convert against the kernel, for a list and
    a float64 array of each size, after checking that both give the same
    result."""
    figures, rows = {}, []
    for size, shape in KERNEL_SIZES.items():
        array = np.random.default_rng(len(shape) * 10 + shape[0]).uniform(-1.0, 1.0, shape)
        values = int(np.prod(shape))
        calls = max(1, 10**5 // values)  # short calls timed a hundred at a time
        for kind, depths in (("list", array.ravel().tolist()), ("float64", array)):
            out = [0] * (3 * values)  # cached ints, as the kernel needs
            kernel.kernel(depths, NEAR, FAR, out)
            assert out == velmora.convert(depths, NEAR, FAR), (size, kind)
            name = f"{size} {kind}"
            figures[f"convert, {name}"] = (partial(velmora.convert, depths, NEAR, FAR), calls)
            figures[f"kernel, {name}"] = (partial(kernel.kernel, depths, NEAR, FAR, out), calls)
            rows.append(
                (
                    f"{name}: convert / kernel",
                    f"convert, {name}",
                    f"kernel, {name}",
                    "<=",
                    KERNEL_GOAL,
                )
            )
    return figures, rows


def strided_figures():
    """Figures and ratio rows of every strided frame against its C-ordered
    twin: Fortran order in float64 and float32, and float64 transposed (the
    view .T of a C-ordered array of the transposed shape), each checked to
    give its twin's result."""
    figures, rows = {}, []
    for size, shape in STRIDED_SIZES.items():
        frame = np.random.default_rng(shape[0]).uniform(-1.0, 1.0, shape)
        for dtype in ("float64", "float32"):
            twin = frame.astype(dtype)
            layouts = {"Fortran order": np.asfortranarray(twin)}
            if dtype == "float64":
                layouts["transposed"] = np.ascontiguousarray(twin.T).T
            twin_name = f"convert, {size} {dtype} C order"
            figures[twin_name] = (partial(velmora.convert, twin, NEAR, FAR), 1)
            expected = velmora.convert(twin, NEAR, FAR)
            for layout, array in layouts.items():
                assert velmora.convert(array, NEAR, FAR) == expected, (size, dtype, layout)
                name = f"convert, {size} {dtype} {layout}"
                figures[name] = (partial(velmora.convert, array, NEAR, FAR), 1)
                rows.append(
                    (f"{size} {dtype} {layout} / C order", name, twin_name, "<=", STRIDED_GOAL)
                )
            del expected
    return figures, rows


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


def round_times(figures, rounds):
    """figures: name -> (callable, calls per timing). Seconds a call, one
    figure a round for each name.

    The callables are partial objects rather than lambdas, so that a figure
    carries no Python-level call of its own.
    """
    times = {name: [] for name in figures}
    names = list(figures)
    gc.collect()
    gc.disable()  # as timeit does: no collection lands inside a timing
    try:
        for _ in range(rounds):
            random.shuffle(names)
            for name in names:
                times[name].append(time_calls(*figures[name]))
    finally:
        gc.enable()
    return times


def paired_ratios(figures, pairs, rounds):
    """pairs: (numerator, denominator) names of figures. In each round the
    pairs run in a new random order, the two figures of a pair back to back
    in a random order, so that a round's ratio compares calls made
    milliseconds apart; each figure is the best of REPEATS calls. Returns the
    ratios, a list for each pair, and every figure's seconds a call."""
    ratios = {pair: [] for pair in pairs}
    times = {name: [] for name in figures}
    gc.collect()
    gc.disable()  # as timeit does: no collection lands inside a timing
    try:
        for _ in range(rounds):
            for pair in random.sample(pairs, len(pairs)):
                seconds = {}
                for name in random.sample(pair, 2):
                    seconds[name] = min(time_calls(*figures[name]) for _ in range(REPEATS))
                    times[name].append(seconds[name])
                ratios[pair].append(seconds[pair[0]] / seconds[pair[1]])
    finally:
        gc.enable()
    return ratios, times


def statement_times(statements, namespace, rounds, number=20000):
    """Seconds a statement, timed by timeit in one compiled loop as the
    interpreter runs it; one figure a round for each statement."""
    times = {statement: [] for statement in statements}
    for _ in range(rounds):
        for statement in random.sample(statements, len(statements)):
            best = min(timeit.repeat(statement, globals=namespace, number=number, repeat=3))
            times[statement].append(best / number)
    return times


def summary(ratios):
    """The median of the rounds' ratios, and their range."""
    return statistics.median(ratios), min(ratios), max(ratios)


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


# The ratios of convert to its peers and floors: a name, the figures of its
# numerator and denominator, and the goal.
PEER_ROWS = [
    (
        "uniform list: convert / list repeat",
        "convert, uniform list",
        "list repeat, uniform",
        "<=",
        0.9,
    ),
    (
        "scene list: convert / list repeat",
        "convert, scene list",
        "list repeat, scene",
        "<=",
        0.9,
    ),
    (
        "NumPy round trip / convert, uniform list",
        "NumPy round trip, uniform list",
        "convert, uniform list",
        ">=",
        12,
    ),
    (
        "pure Python / convert, uniform list",
        "pure Python, uniform list",
        "convert, uniform list",
        ">=",
        15,
    ),
    ("uniform float64: convert / floor", "convert, float64 1-D", "floor [0] * 3n", "<=", 2.5),
    ("scene float64: convert / floor", "convert, scene float64", "floor [0] * 3n", "<=", 2.2),
    (
        "1e5 ints: convert / pure Python over floats",
        "convert, 1e5 ints",
        "pure Python, 1e5 floats",
        "<=",
        0.25,
    ),
    (
        "1e5 float32 scalars: convert / pure Python",
        "convert, 1e5 NumPy float32 scalars",
        "pure Python, 1e5 floats",
        "<=",
        0.25,
    ),
]


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--scaling", action="store_true", help="also time 1e3 to 1e7 items")
    return parser.parse_args()


def array_shapes(uniform):
    """Array shapes, each of which is read in C order, as fast as one row."""
    frame = uniform.reshape(SIDE, SIDE)
    return {
        "1-D": uniform,
        "1000x1000 C order": frame,
        "998x1002 (rows end in a short block)": np.random.default_rng(3).uniform(
            -1.0, 1.0, (998, 1002)
        ),
        "Fortran order": np.asfortranarray(frame),
        "(1000, 1000, 1)": uniform.reshape(SIDE, SIDE, 1),
        "(1000, 500, 2)": uniform.reshape(SIDE, SIDE // 2, 2),
    }


def peer_figures():
    """Figures and ratio rows of convert against its peers and floors, and of
    every array shape against one row."""
    uniform = uniform_depths()
    scene = scene_depths()
    uniform_list, scene_list = uniform.tolist(), scene.tolist()
    # Items that are not floats: ints, and the NumPy scalars list(array) gives.
    short = uniform[:SHORT].tolist()
    short_ints = np.random.default_rng(7).integers(-1, 2, SHORT).tolist()
    short_scalars = list(uniform.astype(np.float32)[:SHORT])
    shapes = array_shapes(uniform)

    figures = {
        "convert, uniform list": (partial(velmora.convert, uniform_list, NEAR, FAR), 1),
        "convert, scene list": (partial(velmora.convert, scene_list, NEAR, FAR), 1),
        "convert, scene float64": (partial(velmora.convert, scene, NEAR, FAR), 1),
        "list repeat, uniform": (partial(operator.mul, uniform_list, 3), 1),
        "list repeat, scene": (partial(operator.mul, scene_list, 3), 1),
        "floor [0] * 3n": (partial(operator.mul, [0], 3 * COUNT), 1),
        "NumPy round trip, uniform list": (partial(numpy_round_trip, uniform_list, NEAR, FAR), 1),
        "pure Python, uniform list": (partial(pure_python, uniform_list, NEAR, FAR), 1),
        "convert, 1e5 ints": (partial(velmora.convert, short_ints, NEAR, FAR), 1),
        "convert, 1e5 NumPy float32 scalars": (
            partial(velmora.convert, short_scalars, NEAR, FAR),
            1,
        ),
        "pure Python, 1e5 floats": (partial(pure_python, short, NEAR, FAR), 1),
    }
    figures.update(
        {
            f"convert, float64 {shape}": (partial(velmora.convert, array, NEAR, FAR), 1)
            for shape, array in shapes.items()
        }
    )
    rows = PEER_ROWS + [
        (
            f"float64 {shape} / 1-D",
            f"convert, float64 {shape}",
            "convert, float64 1-D",
            "<=",
            1.4 if shape == "Fortran order" else 1.2,
        )
        for shape in list(shapes)[1:]
    ]
    return figures, rows


def one_item_ratio(rounds):
    """The single call as the interpreter makes it, beside a call of greet():
    both statements' times and the ratio's row."""
    namespace = {
        "convert": velmora.convert,
        "greet": velmora.greet,
        "small": [0.5],
        "near": NEAR,
        "far": FAR,
    }
    calls = statement_times(["convert(small, near, far)", "greet()"], namespace, rounds)
    ratio = (
        "one item: convert / greet()",
        summary([a / b for a, b in zip(calls["convert(small, near, far)"], calls["greet()"])]),
        "<=",
        2.2,
    )
    return calls, ratio


def memory_ratios():
    """Peak memory of a call against its result's own size, for levels the
    interpreter caches and for levels it makes."""
    small_growth, _ = peak_growth(partial(velmora.convert, uniform_depths().tolist(), NEAR, FAR))
    large = np.linspace(1.001, 1.01, COUNT).tolist()  # every level above 256
    large_growth, large_result = peak_growth(partial(velmora.convert, large, NEAR, FAR))
    assert min(large_result) > 256
    int_size = sys.getsizeof(large_result[0])
    return [
        ("peak memory, levels 0..255 / result list", small_growth / (24 * COUNT), "<=", 1.25),
        (
            "peak memory, levels > 256 / (list + ints)",
            large_growth / ((24 + int_size) * len(large)),
            "<=",
            1.15,
        ),
    ]


def print_figures(times, rounds):
    print(
        f"{processor()}, {platform.python_implementation()} {platform.python_version()}, "
        f"NumPy {np.__version__}, median of {rounds} rounds"
    )
    print()
    print(f"{'figure':44} {'us':>10}")
    for name, seconds in times.items():
        print(f"{name:44} {statistics.median(seconds) * 1e6:10.2f}")
    print()


def print_ratios(ratios):
    """Prints each ratio beside its goal; whether every goal is met."""
    print(f"{'ratio':44} {'value':>7}  {'(range)':>13}  goal")
    met = True
    for name, value, sense, goal in ratios:
        if isinstance(value, tuple):
            value, low, high = value
            spread = f"({low:.3f}-{high:.3f})"
        else:
            spread = ""
        ok = value <= goal if sense == "<=" else value >= goal
        met &= ok
        print(f"{name:44} {value:7.3f}  {spread:>13}  {sense} {goal}{'' if ok else '  MISSED'}")
    return met


def print_scaling(rounds):
    print()
    print(f"{'items':>10} {'ns an item: convert, list':>26} {'float64':>8} {'list repeat':>12}")
    # 1.3 and 1.5 million values stand either side of the size from which
    # a result's slots come from fresh memory (see docs/performance.md).
    for count in (10**3, 10**4, 10**5, 10**6, 1_300_000, 1_500_000, 10**7):
        values = np.random.default_rng(count).uniform(-1.0, 1.0, count)
        as_list = values.tolist()
        # One call a timing, so that results held for freeing later do
        # not pile up in fresh memory; short inputs get more rounds.
        scaling = round_times(
            {
                "list": (partial(velmora.convert, as_list, NEAR, FAR), 1),
                "array": (partial(velmora.convert, values, NEAR, FAR), 1),
                "repeat": (partial(operator.mul, as_list, 3), 1),
            },
            rounds * max(1, 10**5 // count),
        )
        per_item = {
            name: statistics.median(seconds) / count * 1e9 for name, seconds in scaling.items()
        }
        print(
            f"{count:>10} {per_item['list']:26.2f} {per_item['array']:8.2f}"
            f" {per_item['repeat']:12.2f}"
        )
        del as_list, values


def main():
    options = parse_options()
    if hasattr(os, "sched_setaffinity"):
        # One core throughout, so that no figure pays for moving between cores.
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    figures, rows = peer_figures()
    strided, strided_rows = strided_figures()
    figures.update(strided)
    rows += strided_rows
    with tempfile.TemporaryDirectory() as folder:
        kernel, no_kernel = build_kernel(folder)
    if kernel is not None:
        more_figures, more_rows = kernel_figures(kernel)
        figures.update(more_figures)
        rows += more_rows
    round_ratios, times = paired_ratios(figures, [(row[1], row[2]) for row in rows], options.rounds)
    ratios = [
        (name, summary(round_ratios[numerator, denominator]), sense, goal)
        for name, numerator, denominator, sense, goal in rows
    ]
    calls, one_item = one_item_ratio(options.rounds)
    times.update(calls)
    ratios.append(one_item)
    ratios += memory_ratios()

    print_figures(times, options.rounds)
    if no_kernel is not None:
        print(f"no kernel rows: {no_kernel}")
    met = print_ratios(ratios)
    if options.scaling:
        print_scaling(options.rounds)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
