"""convert under hostile callers: repeated failures, threads and exhausted memory."""

import array
import gc
import os
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import pytest

import reference_model
import velmora

FLOATS = [float(i) / 50 - 1 for i in range(101)]
LONG = [1.0 + float(i) / 1e6 for i in range(5000)]  # levels above 256 among them


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Raising:
    def __float__(self):
        raise ValueError("no depth here")


class Meddler:
    def __init__(self, depths):
        self.depths = depths

    def __float__(self):
        self.depths.clear()
        return 0.5


def failing_iterator():
    yield 0.5
    raise RuntimeError("gone")


def meddled():
    depths = [0.25, 1.0, 0.0]
    depths.insert(1, Meddler(depths))
    return depths


# Each case makes its input afresh, so that a reference leaked to an input
# keeps the whole input alive and shows up as growth.
CASES = {
    "list": lambda: list(FLOATS),
    "long list": lambda: list(LONG),
    "tuple": lambda: tuple(FLOATS),
    "iterator": lambda: iter(list(FLOATS)),
    "items through __float__": lambda: [Real(value) for value in FLOATS],
    "float64": lambda: np.array(FLOATS),
    "float32 strided": lambda: np.array(LONG, dtype=np.float32)[::3],
    "memoryview 2-D": lambda: memoryview(array.array("d", FLOATS[:100])).cast("B").cast("d", [10, 10]),
    "empty": list,
    "item of the wrong type": lambda: FLOATS[:50] + ["x"],
    "raising item": lambda: list(LONG) + [Raising()],
    "item that empties the list": meddled,
    "int too large": lambda: [0.5, 10**400],
    "failing iterator": failing_iterator,
    "buffer of another format": lambda: array.array("i", range(100)),
    "refused type": lambda: "0.5",
}


@pytest.mark.parametrize("case", CASES)
def test_repeated_calls_leave_memory_flat(case):
    make_input = CASES[case]

    def call():
        try:
            velmora.convert(make_input(), 1, 100)
        except (TypeError, ValueError, OverflowError, RuntimeError):
            pass

    for _ in range(3):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(300):
            call()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # One leaked int or reference a call would be about 10 kB by now.
    assert growth < 2048


def test_threads_each_get_their_own_result():
    rng = np.random.default_rng(8)
    values = []
    for thread in range(8):
        depths = rng.uniform(-1.0, 1.05, 3000 + 997 * thread).tolist()
        # Python code inside the conversion lets the other threads run.
        depths[::50] = [Real(depth) for depth in depths[::50]]
        values.append(depths)
    kinds = [list, tuple, iter, lambda depths: np.array([float(depth) for depth in depths])] * 2
    near_far = [(0.5 + thread, 100.0 - thread) for thread in range(8)]
    expected = [
        reference_model.convert([float(depth) for depth in depths], *planes)
        for depths, planes in zip(values, near_far)
    ]
    start = threading.Barrier(8)
    mismatches = []

    def work(thread):
        start.wait()
        for _ in range(20):
            depths = kinds[thread](values[thread])
            if velmora.convert(depths, *near_far[thread]) != expected[thread]:
                mismatches.append(thread)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(thread,)) for thread in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert mismatches == []


CAPPED_CHILD = textwrap.dedent(
    """
    import os, resource
    import numpy as np
    import velmora

    # The address space this process has now, and 2.5 GiB more.
    in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (in_use + 5 * 2**29, resource.RLIM_INFINITY))

    def must_run_out(depths):
        try:
            velmora.convert(depths, 1.0, 100.0)
        except MemoryError:
            return
        raise SystemExit("no MemoryError")

    # 19 GB of slots that cannot be had at all.
    must_run_out(np.broadcast_to(np.float64(0.5), (800_000_000,)))
    # Slots that fit, and int objects (levels above 256) that run out part way.
    must_run_out(np.broadcast_to(np.float64(1.02), (80_000_000,)))
    # An 800 MB list whose 2.4 GB result does not fit beside it.
    must_run_out([0.5] * 100_000_000)

    assert velmora.convert([1.0, 1.02], 1.0, 100.0) == [255] * 3 + [25500] * 3
    assert len(velmora.convert(np.zeros(1_000_000), 1.0, 100.0)) == 3_000_000
    print("usable")
    """
)


@pytest.mark.skipif(
    not sys.platform.startswith("linux") or "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs Linux, and AddressSanitizer's shadow memory does not fit a capped address space",
)
def test_memory_runs_out_with_memory_error():
    finished = subprocess.run(
        [sys.executable, "-c", CAPPED_CHILD], capture_output=True, text=True, timeout=300
    )
    assert finished.returncode == 0, finished.stderr
    assert finished.stdout.strip() == "usable"
