"""convert against the plain-Python model, over inputs hypothesis draws."""

import math
import struct

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

import reference_model
import velmora

SPECIAL = [
    0.0, -0.0, math.inf, -math.inf, math.nan,
    5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
    -1.0, 1.0, math.nextafter(1.0, 0), math.nextafter(1.0, 2), math.nextafter(-1.0, 0), 0.1, 100.0,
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
    with np.errstate(over="ignore"):
        return np.array(values, dtype=np.float64).astype(np.float32)


def strided(values):
    doubled = np.repeat(np.array(values, dtype=np.float64), 2)[::2]
    return doubled, values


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
    "float64": lambda values: (np.array(values, dtype=np.float64), values),
    "float32": lambda values: (as_float32(values), as_float32(values).tolist()),
    "strided": strided,
    "grid": grid,
    "cube": cube,
}


@st.composite
def conversions(draw):
    near = draw(doubles)
    far = draw(st.one_of(doubles, st.just(near)))
    values = draw(st.lists(doubles, max_size=40))
    depths, read_as = KINDS[draw(st.sampled_from(sorted(KINDS)))](values)
    return depths, read_as, near, far


@given(conversions())
def test_matches_the_reference_model(conversion):
    depths, read_as, near, far = conversion
    assert velmora.convert(depths, near, far) == reference_model.convert(read_as, near, far)
