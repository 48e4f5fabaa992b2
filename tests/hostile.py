"""Inputs that make convert run Python code, fail part way, or change what it reads."""

import array

import numpy as np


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


def failing_iterator():
    yield 0.5
    raise RuntimeError("the renderer went away")


def meddled():
    depths = [0.25, 1.0, 0.0]
    depths.insert(1, Meddler(depths))
    return depths


FLOATS = [float(i) / 50 - 1 for i in range(101)]
LONG = [1.0 + float(i) / 1e6 for i in range(5000)]  # levels above 256 among them

# Every input kind and every way of failing, each made afresh by its
# function, so that a reference leaked to an input keeps the whole input
# alive and shows up as growth.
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

ERRORS = (TypeError, ValueError, OverflowError, RuntimeError)
