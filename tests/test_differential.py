"""convert against the plain-Python model, over inputs hypothesis draws."""

import array
import math
import struct

import reference_model
from hypothesis import given
from hypothesis import strategies as st
from support import np
from thresholds import BLOCK, SHORT_INPUT

import velmora

SPECIAL = [
    0.0,
    -0.0,
    math.inf,
    -math.inf,
    math.nan,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1.7976931348623157e308,
    -1.7976931348623157e308,
    -1.0,
    1.0,
    1 - 2**-53,
    1 + 2**-52,
    -1 + 2**-53,
    0.1,
    100.0,
]


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


doubles = st.one_of(
    st.floats(),
    st.floats(-1, 1),
    st.sampled_from(SPECIAL),
    st.integers(0, 2**64 - 1).map(from_bits),
)


def as_float32(values):
    rounded = array.array("f", values)  # beyond float32's range: infinities
    return rounded, rounded.tolist()


def strided(values):
    doubled = memoryview(array.array("d", [value for value in values for _ in (0, 1)]))[::2]
    return doubled, values


def rows(values):
    padded = values + [0.0] * (len(values) % 2) or [0.0, 0.0]  # a cast needs no zeros in its shape
    return memoryview(array.array("d", padded)).cast("B").cast("d", [len(padded) // 2, 2]), padded


def grid(values):
    rows = np.array(values + [0.0] * (len(values) % 2), dtype=np.float64).reshape(-1, 2)
    columns_first = np.asfortranarray(rows).T
    return columns_first, columns_first.ravel().tolist()


def cube(values):
    """A 3-D view with a negative stride on its middle axis."""
    padded = np.array(values + [0.0] * (-len(values) % 4), dtype=np.float64)
    view = padded.reshape(-1, 2, 2)[:, ::-1, :]
    return view, view.ravel().tolist()


KINDS = {
    "list": lambda values: (list(values), values),
    "tuple": lambda values: (tuple(values), values),
    "iterator": lambda values: (iter(values), values),
    "float64": lambda values: (array.array("d", values), values),
    "float32": as_float32,
    "strided": strided,
    "rows": rows,
}
if np is not None:  # orders and strides that only NumPy makes
    KINDS.update(grid=grid, cube=cube)


@st.composite
def conversions(draw):
    near = draw(doubles)
    far = draw(st.one_of(doubles, st.just(near)))
    # Lists of floats on both sides of the short path's end, and a block and
    # a part of one past it.
    values = draw(st.lists(doubles, max_size=BLOCK + SHORT_INPUT))
    depths, read_as = KINDS[draw(st.sampled_from(sorted(KINDS)))](values)
    return depths, read_as, near, far


@given(conversions())
def test_matches_the_reference_model(conversion):
    depths, read_as, near, far = conversion
    assert velmora.convert(depths, near, far) == reference_model.convert(read_as, near, far)
