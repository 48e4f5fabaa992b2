"""Inputs that make convert run Python code, fail part way, or change what it reads."""

import array
import ctypes
import gc
import tracemalloc

from support import np


class Real:
    """A real number that is not a float: it converts through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    def __float__(self):
        raise ValueError("no depth here")


class Meddler:
    """An item whose conversion changes the list that is being read."""

    def __init__(self, depths, change=list.clear):
        self.depths = depths
        self.change = change

    def __float__(self):
        self.change(self.depths)
        return 0.5


class Nested:
    """An item whose conversion converts the list it is in once more."""

    def __init__(self):
        self.depths = None

    def __float__(self):
        depths, self.depths = self.depths, None
        if depths is not None:
            import velmora

            velmora.convert(depths, 1.0, 100.0)
        return 0.5


def nested():
    item = Nested()
    item.depths = [0.25, item, 1.0]
    return item.depths


class DepthList(list):
    """A list subclass, which convert reads as it reads any other iterable."""


def failing_iterator():
    yield 0.5
    raise RuntimeError("the renderer went away")


def meddled():
    depths = [0.25, 1.0, 0.0]
    depths.insert(1, Meddler(depths))
    return depths


FLOATS = [float(i) / 50 - 1 for i in range(101)]
# Far longer than the threshold from which references are tallied
# (thresholds.TALLY_THRESHOLD), and levels above 256 among them.
LONG_DEPTHS = [1.0 + float(i) / 1e6 for i in range(5000)]

# Every input kind and every way of failing, each made afresh by its
# function, so that a reference leaked to an input keeps the whole input
# alive and shows up as growth.
CASES = {
    "list": lambda: list(FLOATS),
    "long list": lambda: list(LONG_DEPTHS),
    "tuple": lambda: tuple(FLOATS),
    "iterator": lambda: iter(list(FLOATS)),
    "items through __float__": lambda: [Real(value) for value in FLOATS],
    "float64": lambda: array.array("d", FLOATS),
    "float32 strided": lambda: memoryview(array.array("f", LONG_DEPTHS))[::3],
    "memoryview 2-D": lambda: memoryview(array.array("d", FLOATS[:100]))
    .cast("B")
    .cast("d", [10, 10]),
    "ctypes 2-D": lambda: ((ctypes.c_float * 10) * 10)(
        *[(ctypes.c_float * 10)(*FLOATS[i : i + 10]) for i in range(0, 100, 10)]
    ),
    "list subclass": lambda: DepthList(LONG_DEPTHS),
    "ints and bools": lambda: [1, 0.5, True] * 300,
    "item that converts the list again": nested,
    "empty": list,
    "item of the wrong type": lambda: FLOATS[:50] + ["x"],
    "raising item": lambda: list(LONG_DEPTHS) + [Raising()],
    "item that empties the list": meddled,
    "int too large": lambda: [0.5, 10**400],
    "failing iterator": failing_iterator,
    "buffer of another format": lambda: array.array("i", range(100)),
    "refused type": lambda: "0.5",
    "set": lambda: set(FLOATS),
}

if np is not None:
    CASES.update(
        {
            "NumPy float64 array": lambda: np.array(FLOATS),
            "NumPy scalars": lambda: [1, np.float32(0.5), True] * 300,
            "buffer that cannot be exported": lambda: np.array(
                ["2026-12-22"], dtype="datetime64[D]"
            ),
            "complex NumPy scalar": lambda: list(LONG_DEPTHS) + [np.complex64(1)],
        }
    )

ERRORS = (TypeError, ValueError, OverflowError, RuntimeError)


def memory_growth(call, repeats):
    """Bytes still allocated after call ran repeats times, once warmed up by
    as many calls: what the interpreter sets up on the first calls of a kind
    (caches of types and attribute names, grown free lists) varies between
    versions and would count as growth after a few calls only."""
    for _ in range(repeats):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(repeats):
            call()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
