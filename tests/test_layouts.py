"""convert on buffers of every layout an exporter can hand out, possible or
not, from the test-only exporter (tests/layouts.py), each call in a child
process so that a crash fails its case.

The property: no crash; the reference model's levels for a layout that lies
within its memory; TypeError for one the protocol rules out or that convert
does not read; an exporter's own failure passed through or chained; and
every buffer taken released.
"""

import struct

import pytest
from hypothesis import given
from layouts import PASSED_THROUGH, REPLACED, expected_outcome, layouts, outcome_matches


def check(worker, spec):
    outcome, exports = worker.call(spec)
    assert outcome_matches(spec, outcome), f"{outcome}, not {expected_outcome(spec)}, for {spec}"
    assert exports == 0, f"{exports} buffers left unreleased for {spec}"


@given(layouts())
def test_any_buffer_layout(layout_worker, spec):
    check(layout_worker, spec)


DOUBLES = struct.pack("4d", 1.0, 0.0, -1.0, 0.5)


def layout(**fields):
    """Four float64 values in a row, with the fields given changed."""
    spec = {
        "memory": DOUBLES,
        "offset": 0,
        "ndim": 1,
        "shape": [4],
        "strides": [8],
        "suboffsets": None,
        "format": "d",
        "itemsize": 8,
        "length": 32,
        "null_buf": False,
        "error": None,
    }
    spec.update(fields)
    return spec


# Memory that holds a pointer table, as a PIL-style image's buffer does, read
# as depth values unless the suboffsets are seen.
POINTER_TABLE = struct.pack("4Q", 0, 8, 16, 24)


@pytest.mark.parametrize(
    "spec",
    [
        pytest.param(layout(), id="valid"),
        pytest.param(layout(ndim=-1), id="negative-ndim"),
        pytest.param(layout(ndim=-(2**31)), id="most-negative-ndim"),
        pytest.param(layout(ndim=0), id="0-d"),
        pytest.param(
            layout(ndim=65, shape=[1] * 64 + [4], strides=[8] * 65), id="ndim-above-the-limit"
        ),
        pytest.param(
            layout(
                memory=POINTER_TABLE,
                ndim=2,
                shape=[4, 1],
                strides=[8, 8],
                suboffsets=[0, -1],
            ),
            id="suboffsets",
        ),
        pytest.param(layout(suboffsets=[-1]), id="suboffsets-all-negative"),
        pytest.param(layout(null_buf=True), id="null-buf"),
        pytest.param(layout(null_buf=True, shape=[0], length=0), id="null-buf-empty"),
        pytest.param(layout(shape=[-4]), id="negative-length"),
        pytest.param(
            layout(shape=[2**62], length=2**62 * 8 % 2**63), id="overflowing-length"
        ),
        pytest.param(layout(length=40), id="len-not-the-shape"),
        pytest.param(layout(shape=None, strides=None, ndim=2), id="2-d-without-shape"),
        pytest.param(layout(shape=None, strides=None), id="1-d-without-shape"),
        pytest.param(layout(shape=None, strides=None, length=0), id="empty-without-shape"),
        pytest.param(layout(shape=None, strides=None, length=-8), id="negative-len-without-shape"),
        pytest.param(layout(shape=None, strides=None, length=12), id="len-not-whole-values"),
        # An empty axis empties the buffer, whatever the others: the
        # contiguous strides of these shapes would wrap around,
        pytest.param(
            layout(ndim=3, shape=[0, 2**32, 2**32], strides=None, length=0),
            id="empty-before-axes-whose-product-wraps",
        ),
        pytest.param(
            layout(ndim=3, shape=[2**62, 2**62, 0], strides=None, length=0),
            id="empty-after-axes-whose-product-wraps",
        ),
        # and this one would be walked in 2**28 bands of no values.
        pytest.param(
            layout(ndim=2, shape=[2**40, 0], strides=[8, 2**43], length=0),
            id="empty-after-a-long-axis-in-fortran-order",
        ),
        pytest.param(layout(itemsize=4), id="itemsize-not-the-format"),
        pytest.param(layout(shape=[1], length=8, itemsize=4), id="itemsize-not-the-format-of-one"),
        pytest.param(layout(shape=[0], length=0, itemsize=0), id="itemsize-0-when-empty"),
        pytest.param(layout(format=None), id="no-format"),
    ],
)
def test_buffer_fields(layout_worker, spec):
    check(layout_worker, spec)


@pytest.mark.parametrize("error", PASSED_THROUGH + REPLACED)
def test_exporter_errors(layout_worker, error):
    check(layout_worker, layout(error=error))
