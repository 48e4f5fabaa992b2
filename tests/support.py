"""What the suite needs to know of the interpreter it runs on."""

import sys

import pytest

# No NumPy is built for every interpreter the suite runs on: only the tests
# that need it skip where it is missing.
try:
    import numpy as np
except ImportError:
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="needs NumPy, which this interpreter lacks")


def with_numpy(*values, id=None):
    return pytest.param(*values, marks=needs_numpy, id=id)


# From 3.12 on the interpreter's cached ints are immortal: their counts say
# nothing about who holds them.
SMALL_INTS_IMMORTAL = sys.version_info >= (3, 12)
mortal_small_ints = pytest.mark.skipif(SMALL_INTS_IMMORTAL, reason="small ints are immortal here")
