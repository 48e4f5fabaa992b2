"""The contract of convert: its levels for every kind of input (lists,
tuples, iterables, buffers of every layout, planes as items), the
references its result holds and when, the inputs it refuses and the errors
of items and exporters it passes on, an item that changes the list being
read, and interrupts."""

import array
import builtins
import ctypes
import decimal
import fractions
import gc
import math
import random
import re
import struct
import subprocess
import sys
import textwrap
import weakref

import pytest
import reference_model
from hostile import Index, Meddler, Raising, Real, failing_iterator
from layouts import PASSED_THROUGH, REPLACED
from support import LARGEST_CACHED_INT, mortal_small_ints, needs_numpy, np, type_name, with_numpy
from thresholds import (
    BAND_ROWS,
    BAND_VALUES,
    BLOCK,
    PREFETCH_DISTANCE,
    PREFETCH_THRESHOLD,
    SHORT_INPUT,
    STREAM_THRESHOLD,
    TALLY_THRESHOLD,
)

import velmora

INT32_MIN = reference_model.INT32_MIN
NAN, INF = math.nan, math.inf
# Depth 2 - 255 * 2**-31 between planes at 1 and 3 gives a quotient of exactly
# 2**31, one past the int32 range; the next depth down falls inside it.
EDGE_OF_RANGE = 2 - 255 * 2**-31
NEXT_BELOW_EDGE = struct.unpack(
    "<d", struct.pack("<q", struct.unpack("<q", struct.pack("<d", EDGE_OF_RANGE))[0] - 1)
)[0]


@pytest.mark.parametrize(
    ("near", "far", "depths", "expected"),
    [
        (1, 100, [], []),
        (1, 100, [1.0, 0.0, -1.0, 0.5], [255, 5, 2, 9]),
        # Rounding leaves the quotient just below 255, and truncation drops it.
        (0.1, 1.0, [1.0], [254]),
        (0.1, 100, [1.0], [255]),
        (0.1, 0.1, [-1e300, -1.0, 0.0, 1.0, 7.5], [255] * 5),
        # Depths outside -1..1 are not clamped.
        (1, 100, [1.5, 1.02], [-10, 25500]),
        # A zero denominator, and zero over zero.
        (1, 3, [2.0], [INT32_MIN]),
        (0, 0, [0.5], [INT32_MIN]),
        (0, 100, [0.5, 5.0, -3.0], [0, 0, 0]),
        (1, 3, [EDGE_OF_RANGE, NEXT_BELOW_EDGE], [INT32_MIN, 2147483643]),
        # A quotient just below 2**31 truncates to the largest level.
        (1.0, -1 + 2**-22, [-4.656613151717384e-10], [2147483647]),
        (1, 100, [NAN, INF, -INF, -0.0, 5e-324], [INT32_MIN, 0, 0, 5, 5]),
        (INF, 100, [0.5], [INT32_MIN]),
        # A fused multiply-subtract would give 119 here.
        (1.2172956381894218, 20.08071667470058, [0.8570694611039509], [120]),
    ],
)
def test_levels(near, far, depths, expected):
    assert reference_model.levels_of(velmora.convert(depths, near, far)) == expected


# Depths of the kinds test_levels meets, the zero denominator's included.
MIXED_DEPTHS = [1.0, 2.0, NAN, -INF, EDGE_OF_RANGE, NEXT_BELOW_EDGE, 1.5, -0.0, 0.5]


@pytest.mark.parametrize("make_input", [list, tuple])
@pytest.mark.parametrize(
    "count",
    [SHORT_INPUT - 1, SHORT_INPUT, SHORT_INPUT + 1],
    ids=["short", "longest-short", "past-the-short-path"],
)
def test_short_path_gives_the_levels_of_the_block_path(make_input, count):
    depths = MIXED_DEPTHS[:count]
    assert velmora.convert(make_input(depths), 1, 3) == reference_model.convert(depths, 1, 3)


DEPTHS = [-1.0, -0.5, 0.0, 0.25, 0.5, 1.0]  # exact in float32 too
# DEPTHS as a 2 x 3 grid, read by columns, and its every other column.
COLUMNS = [DEPTHS[0], DEPTHS[3], DEPTHS[1], DEPTHS[4], DEPTHS[2], DEPTHS[5]]
EVEN_COLUMNS = [DEPTHS[0], DEPTHS[2], DEPTHS[3], DEPTHS[5]]


def grid():
    return np.array(DEPTHS).reshape(2, 3)


def doubles(values):
    return memoryview(array.array("d", values))


def misaligned(values):
    raw = bytearray(8 * len(values) + 1)
    raw[1:] = array.array("d", values).tobytes()
    return memoryview(raw)[1:].cast("d")


def ctypes_grid(element, values):
    """A 2-D ctypes array, which exports its buffer without strides."""
    grid = ((element * 3) * 2)()
    for index, value in enumerate(values):
        grid[index // 3][index % 3] = value
    return grid


def ctypes_from_buffer(values):
    raw = bytearray(8 * len(values))
    depths = (ctypes.c_double * len(values)).from_buffer(raw)
    depths[:] = values
    return depths


class ReversedList(list):
    def __iter__(self):
        return reversed(self)


def read_only(values):
    return memoryview(array.array("d", values).tobytes()).cast("d")


@pytest.mark.parametrize(
    ("make_input", "read_as"),
    [
        (list, DEPTHS),
        (tuple, DEPTHS),
        (lambda values: (value for value in values), DEPTHS),
        (lambda values: array.array("d", values), DEPTHS),
        (lambda values: array.array("f", values), DEPTHS),
        (doubles, DEPTHS),
        (lambda values: [Real(value) for value in values], DEPTHS),
        (
            lambda values: [float(value) for value in values[:2]] + [Real(0.5), 1],
            [-1.0, -0.5, 0.5, 1.0],
        ),
        (lambda values: (0, 1, True, Index(-1)), [0, 1, 1, -1]),
        (lambda values: [decimal.Decimal(value) for value in values], DEPTHS),
        (lambda values: [fractions.Fraction(value) for value in values], DEPTHS),
        (read_only, DEPTHS),
        (misaligned, DEPTHS),
        (lambda values: doubles(values)[::-1], DEPTHS[::-1]),
        (lambda values: doubles([value for value in values for _ in (0, 1)])[::2], DEPTHS),
        (lambda values: doubles(values).cast("B").cast("d", [2, 3]), DEPTHS),
        (lambda values: doubles(values).cast("B").cast("d", [2, 1, 3, 1]), DEPTHS),
        # Native order named outright.
        (lambda values: doubles(values).cast("B").cast("@d"), DEPTHS),
        # As many axes as a buffer may have.
        (lambda values: exported_buffer(values, shape=[1] * 62 + [2, 3], format="d"), DEPTHS),
        with_numpy(lambda values: [np.float32(value) for value in values], DEPTHS),
        with_numpy(lambda values: (0, 1, True, Index(-1), np.int64(1)), [0, 1, 1, -1, 1]),
        with_numpy(lambda values: np.array(values), DEPTHS),
        with_numpy(lambda values: np.array(values, dtype=np.float32), DEPTHS),
        with_numpy(lambda values: np.array(values, dtype="=f8"), DEPTHS),
        with_numpy(lambda values: np.broadcast_to(np.float64(0.5), (2, 3, 4)), [0.5] * 24),
        with_numpy(lambda values: np.asfortranarray(grid()), DEPTHS),
        with_numpy(
            lambda values: np.asfortranarray(np.array(values * 2).reshape(2, 3, 2)), DEPTHS * 2
        ),
        with_numpy(lambda values: grid().T, COLUMNS),
        with_numpy(lambda values: grid().astype(np.float32)[:, ::2], EVEN_COLUMNS),
        with_numpy(lambda values: np.zeros((3, 0, 2)), []),
        (lambda values: (ctypes.c_double * len(values))(*values), DEPTHS),
        (lambda values: (ctypes.c_float * len(values))(*values), DEPTHS),
        (lambda values: ctypes_grid(ctypes.c_double, values), DEPTHS),
        (lambda values: ctypes_grid(ctypes.c_float, values), DEPTHS),
        (ctypes_from_buffer, DEPTHS),
        (lambda values: (ctypes.c_double * 0)(), []),
        (lambda values: memoryview(ctypes_grid(ctypes.c_double, values)), DEPTHS),
        # 0-d float arrays are real numbers as items.
        with_numpy(lambda values: [np.array(value) for value in values], DEPTHS),
        # ... each judged on its own, among NumPy scalars of other types.
        with_numpy(
            lambda values: [
                np.array(values[0], dtype=np.float32),
                np.float32(values[1]),
                np.array(values[2]),
                np.float64(values[3]),
                np.array(values[4], dtype=np.float16),
                np.array(1, dtype=np.int8),
            ],
            DEPTHS,
        ),
        # A subclass is read as it iterates, as list() reads it.
        (ReversedList, DEPTHS[::-1]),
    ],
)
def test_input_kinds(make_input, read_as):
    result = velmora.convert(make_input(DEPTHS), 1, 100)
    assert result == reference_model.convert(read_as, 1, 100)


def misaligned_fortran_order(frame):
    """frame in Fortran order, one byte past an element's alignment."""
    memory = np.zeros(frame.size * 8 + 1, np.uint8)
    shifted = memory[1:].view(np.float64).reshape(frame.shape[::-1]).T
    shifted[...] = frame
    return shifted


# Frames whose walks take each of the buffer paths: read in place, copied
# value by value across row ends, and read in bands of rows (several bands
# and a short last one, the widest row a band takes, and a row one value
# wider), each read against the same values as a list. The band's frames
# have their columns side by side or a few values apart, their rows a cache
# line or more apart (asked for an element at a time), either axis reversed,
# or their elements off their alignment.
FRAME_LAYOUTS = (
    [
        pytest.param(lambda frame: frame, id="C-order"),
        pytest.param(np.asfortranarray, id="Fortran-order"),
        pytest.param(lambda frame: np.ascontiguousarray(frame.T).T, id="transposed"),
        pytest.param(
            lambda frame: np.asfortranarray(frame.astype(np.float32)), id="float32-Fortran-order"
        ),
        pytest.param(
            lambda frame: np.asfortranarray(frame)[::-1], id="Fortran-order-rows-reversed"
        ),
        pytest.param(
            lambda frame: np.asfortranarray(frame)[:, ::-1], id="Fortran-order-columns-reversed"
        ),
        pytest.param(
            lambda frame: np.asfortranarray(frame.astype(np.float32))[::-1, ::-1],
            id="float32-Fortran-order-both-reversed",
        ),
        pytest.param(
            lambda frame: np.asfortranarray(frame)[::3], id="Fortran-order-every-third-row"
        ),
        pytest.param(
            lambda frame: np.asfortranarray(frame)[::8], id="Fortran-order-rows-a-line-apart"
        ),
        pytest.param(
            lambda frame: np.asfortranarray(frame)[::-9, ::2],
            id="Fortran-order-rows-lines-apart-reversed",
        ),
        pytest.param(misaligned_fortran_order, id="Fortran-order-misaligned"),
        pytest.param(lambda frame: frame[:, ::3], id="every-third-column"),
        pytest.param(lambda frame: np.broadcast_to(frame[0], frame.shape), id="one-row-repeated"),
        pytest.param(
            lambda frame: np.broadcast_to(frame[:, :1], frame.shape), id="one-column-repeated"
        ),
    ]
    if np is not None
    else []
)


@needs_numpy
@pytest.mark.parametrize("layout", FRAME_LAYOUTS)
@pytest.mark.parametrize(
    "shape",
    [
        pytest.param((2, 2), id="tiny"),
        pytest.param((1, 50), id="one-row"),
        pytest.param((50, 1), id="one-column"),
        pytest.param((13, 11), id="tiles-cut-short"),
        pytest.param((2 * (BAND_VALUES // 33) + 9, 33), id="bands"),
        # 4K's rows, longer than a band of its least height holds, in bands of
        # that height and a short last one that is not a whole number of tiles.
        pytest.param((2 * BAND_ROWS + 5, 3840), id="4K-rows"),
        pytest.param((20000, 3), id="tall"),
        pytest.param((3, BAND_VALUES // 2), id="widest-band-row"),
        pytest.param((3, BAND_VALUES // 2 + 1), id="wide"),
        pytest.param((2, BAND_VALUES + 1), id="wider-than-a-band"),
        # Rows 4 KB long, which the band spaces apart, in several bands.
        pytest.param((2 * (BAND_VALUES // 512) + 5, 512), id="rows-of-4-KB"),
    ],
)
def test_every_frame_layout_is_read_in_c_order(layout, shape):
    frame = layout(np.random.default_rng(shape[0]).uniform(-1.1, 1.1, shape))
    assert velmora.convert(frame, 1, 100) == velmora.convert(frame.ravel().tolist(), 1, 100)


def with_strides(volume, strides):
    return np.lib.stride_tricks.as_strided(volume, strides=strides, writeable=False)


# Volumes whose axes the walk merges, keeps apart, or drops (axes of length
# 1, whatever their strides say).
VOLUME_LAYOUTS = (
    [
        pytest.param(lambda volume: volume, id="C-order"),
        pytest.param(np.asfortranarray, id="Fortran-order"),
        pytest.param(lambda volume: volume.transpose(1, 0, 2), id="first-two-axes-swapped"),
        pytest.param(lambda volume: volume.transpose(2, 0, 1), id="axes-rotated"),
        pytest.param(lambda volume: volume[:, ::-1], id="middle-axis-reversed"),
        pytest.param(lambda volume: volume[::2, :, 1::2], id="every-other-plane-and-column"),
        pytest.param(lambda volume: volume[:, :1], id="middle-axis-of-length-1"),
        pytest.param(
            lambda volume: with_strides(volume[:, :1], (240, 0, 8)), id="length-1-axis-stride-0"
        ),
        pytest.param(
            lambda volume: with_strides(volume[:, :1], (240, -999, 8)),
            id="length-1-axis-stride-odd",
        ),
        pytest.param(lambda volume: volume[:1, :1, :1], id="single-value"),
        pytest.param(lambda volume: volume[1:2, 2:3, ::-6], id="single-value-reversed"),
    ]
    if np is not None
    else []
)


@needs_numpy
@pytest.mark.parametrize("layout", VOLUME_LAYOUTS)
def test_every_volume_layout_is_read_in_c_order(layout):
    volume = layout(np.random.default_rng(3).uniform(-1.1, 1.1, (4, 5, 6)))
    assert velmora.convert(volume, 1, 100) == velmora.convert(volume.ravel().tolist(), 1, 100)


def slot_counts(items):
    return [sys.getrefcount(items[position]) for position in range(len(items))]


def test_each_level_is_one_integer_owned_by_its_three_slots():
    # Levels above the interpreter's cached ints are fresh int objects.
    depths = [1.02, 1.019, 1.0185]
    result = velmora.convert(depths, 1, 100)
    assert result == reference_model.convert(depths, 1, 100)
    assert min(reference_model.levels_of(result)) > LARGEST_CACHED_INT
    # Against what getrefcount says, asked the same way, of a fresh int that
    # three slots hold: from 3.14 on the interpreter may load an item for a
    # call without a reference of its own, which getrefcount then misses.
    held_thrice = slot_counts([int("25500")] * 3)[0]
    assert slot_counts(result) == [held_thrice] * len(result)


LEVEL_0, LEVEL_256 = -10.0, 1.000079  # between planes at 1 and 100


@mortal_small_ints
@pytest.mark.parametrize(
    "make_input", [list, lambda values: array.array("d", values)], ids=["list", "array"]
)
@pytest.mark.parametrize(
    "count",
    [TALLY_THRESHOLD - 1, TALLY_THRESHOLD, STREAM_THRESHOLD - 1, STREAM_THRESHOLD],
    ids=["untallied", "tallied", "not-streamed", "streamed"],
)
def test_long_inputs_take_one_reference_per_slot(make_input, count, no_collections):
    generator = random.Random(count)
    values = [generator.uniform(-1.0, 1.02) for _ in range(count)]
    values[: count // 3] = [1.0] * (count // 3)  # a long run of one level
    # 0 and 256, the first and the last of the interpreter's cached ints.
    values[count // 3 : count // 3 + 5] = [LEVEL_0] * 5
    values[count // 3 + 5 : count // 3 + 10] = [LEVEL_256] * 5
    expected = reference_model.convert(values, 1, 100)

    def counts():
        # Held as machine integers, not as ints that are levels themselves.
        return array.array("q", (sys.getrefcount(level) for level in range(257)))

    before = counts()
    result = velmora.convert(make_input(values), 1, 100)
    assert result == expected
    assert reference_model.levels_of(result)[:2] == [255, 255]
    added = array.array("q", (after - then for after, then in zip(counts(), before)))
    assert added == array.array("q", (expected.count(level) for level in range(257)))
    del result
    assert counts() == before


@mortal_small_ints
@pytest.mark.parametrize(
    "count",
    [TALLY_THRESHOLD - 1, TALLY_THRESHOLD, STREAM_THRESHOLD],
    ids=["untallied", "tallied", "streamed"],
)
def test_references_are_in_place_before_python_code_runs(count, no_collections):
    before = sys.getrefcount(255)
    seen = []

    class Watcher:
        def __float__(self):
            seen.append(sys.getrefcount(255))
            return 1.0

    floats_before = count - 11
    depths = [1.0] * floats_before + [Watcher()] + [1.0] * 10
    result = velmora.convert(depths, 1, 100)
    after = sys.getrefcount(255)
    assert seen == [before + 3 * floats_before]
    assert after == before + len(result)


@pytest.mark.parametrize("count", [SHORT_INPUT + 1, TALLY_THRESHOLD], ids=["untallied", "tallied"])
def test_python_code_run_by_an_item_cannot_find_the_result(count):
    """The half-written result is out of the collector's sight, so that no
    finalizer or gc.get_objects() reaches it before it is whole."""
    found = []

    class Searcher:
        def __float__(self):
            found.extend(
                candidate
                for candidate in gc.get_objects()
                if type(candidate) is list and candidate[:3] == [25500] * 3
            )
            return 1.02

    depths = [1.02] * (count - 1) + [Searcher()]
    result = velmora.convert(depths, 1, 100)
    assert result == [25500] * (3 * count)
    assert found == []


def depths_of(count):
    """count fresh float objects, whose levels are cached ints and fresh ones."""
    generator = random.Random(count)
    return [generator.uniform(-1.0, 1.02) for _ in range(count)]


def exact_list(items):
    """A list of items whose item array holds exactly their number, so that
    a read past its end is one AddressSanitizer sees."""
    return items[:]


def not_floats_near_the_end():
    """An int within the last prefetch distance of the end, where no item is
    left to ask for, and a real number that is not a float as the last item."""
    depths = depths_of(PREFETCH_THRESHOLD)
    depths[-PREFETCH_DISTANCE // 2] = 1
    depths[-1] = Real(0.75)
    return depths


# Inputs long enough that convert asks for the floats ahead of the one it
# reads, one just too short, and items that end the prefetched floats: an int
# and a real number that is not a float after them, or near the list's end.
@pytest.mark.parametrize(
    ("items", "make_input"),
    [
        pytest.param(
            lambda: depths_of(PREFETCH_THRESHOLD - 1), exact_list, id="one-short-of-prefetching"
        ),
        pytest.param(lambda: depths_of(PREFETCH_THRESHOLD), exact_list, id="prefetched"),
        pytest.param(lambda: depths_of(PREFETCH_THRESHOLD), tuple, id="prefetched-tuple"),
        pytest.param(
            lambda: depths_of(PREFETCH_THRESHOLD) + [1, Real(0.75)] + depths_of(BLOCK),
            exact_list,
            id="not-floats-after-the-prefetched-floats",
        ),
        pytest.param(
            lambda: depths_of(PREFETCH_THRESHOLD) + [Real(0.75)] + depths_of(BLOCK),
            iter,
            id="iterator-not-float-after-the-prefetched-floats",
        ),
        pytest.param(not_floats_near_the_end, exact_list, id="not-floats-near-the-end"),
    ],
)
def test_prefetched_inputs_give_the_levels_of_every_item(items, make_input):
    depths = items()
    expected = reference_model.convert(depths, 1, 100)
    assert velmora.convert(make_input(depths), 1, 100) == expected


def test_input_is_left_unchanged():
    depths = [float(i) / 7 for i in range(10)]
    before = list(depths)
    counts = [sys.getrefcount(item) for item in depths]
    velmora.convert(depths, 1, 100)
    assert len(depths) == len(before)
    assert all(now is then for now, then in zip(depths, before))
    assert [sys.getrefcount(item) for item in depths] == counts


class ComplexWithFloat(complex):
    """A complex number is no real number, whatever its __float__ says."""

    def __float__(self):
        return self.real


class UnreadableIterable:
    def __iter__(self):
        raise RuntimeError("no frames yet")


def exported_buffer(items, refusing=False, **layout):
    """A buffer of the interpreter's test exporter, which makes any layout
    its arguments describe, or refuses every export."""
    testbuffer = pytest.importorskip("_testbuffer", reason="needs the interpreter's test modules")
    if refusing:
        layout["flags"] = testbuffer.ND_GETBUF_FAIL
    return testbuffer.ndarray(items, **layout)


def test_a_refused_export_keeps_the_counts_of_its_error():
    """The exporter's error is read for the refusal's message and released."""
    depths = exported_buffer([0.5], shape=[1], format="d", refusing=True)
    for _ in range(2):  # the first refusal may cache the error's message
        with pytest.raises(TypeError):
            velmora.convert(depths, 1, 100)
    before = sys.getrefcount(BufferError)
    for _ in range(10):
        with pytest.raises(TypeError):
            velmora.convert(depths, 1, 100)
    assert sys.getrefcount(BufferError) == before


def test_the_types_of_the_items_keep_their_counts():
    class Other(Real):
        pass

    # Items of one type and then of another, and back: the last type found
    # to be a real number is held only while the call runs.
    depths = [Real(0.5), Real(0.5), Other(0.5), Index(1), Real(0.5), Other(0.5)] * 3
    before = [sys.getrefcount(kind) for kind in (Real, Other, Index)]
    velmora.convert(depths, 1, 100)
    assert [sys.getrefcount(kind) for kind in (Real, Other, Index)] == before


@pytest.mark.parametrize(
    ("depths", "message"),
    [
        ("0.5", "not str"),
        (b"\x00" * 8, "not bytes"),
        (bytearray(8), "not bytearray"),
        (None, "not NoneType"),
        (3, "not int"),
        (0.5, "not float"),
        with_numpy(lambda: np.float64(0.5), r"single number \(a 0-d numpy.float64\)"),
        with_numpy(lambda: np.array(0.5), r"single number \(a 0-d numpy.ndarray\)"),
        ([0.5, "1.0"], "item 1 must be a real number, not str"),
        ((0.5, 0.5, None), "item 2 must be a real number, not NoneType"),
        ([1j], "item 0 must be a real number, not complex"),
        ([ComplexWithFloat(1)], "item 0 must be a real number, not ComplexWithFloat"),
        with_numpy(
            lambda: [0.5, np.complex128(1)], "item 1 must be a real number, not numpy.complex128"
        ),
        with_numpy(
            lambda: [0.5, 0.5, np.complex64(1)], "item 2 must be a real number, not numpy.complex64"
        ),
        # NumPy 1 names this type by its size (complex256), NumPy 2 clongdouble.
        with_numpy(
            lambda: (np.clongdouble(1),),
            lambda: f"item 0 must be a real number, not {re.escape(type_name(np.clongdouble))}$",
        ),
        # A complex 0-d array in the other byte order: its format is '>Zd'.
        with_numpy(
            lambda: [0.5, np.array(1j, dtype=">c16")],
            "item 1 must be a real number, not numpy.ndarray",
        ),
        ({0.5, 1.0}, "not set"),
        (frozenset([0.5]), "not frozenset"),
        # The exporter's own reason follows.
        with_numpy(
            lambda: np.array(["2026-12-22"], dtype="datetime64[D]"),
            "cannot read the buffer of numpy.ndarray: .+",
        ),
        (
            lambda: exported_buffer([0.5], shape=[1], format="d", refusing=True),
            "cannot read the buffer of ndarray: .+",
        ),
        with_numpy(lambda: np.array([1j]), "not format 'Zd'"),
        ([0.5, [0.5]], "item 1 must be a real number, not list"),
        (iter(["x"]), "item 0 must be a real number, not str"),
        (array.array("q", [3]), "not format 'q'"),
        (array.array("i", [1]), "not format 'i'"),
        (memoryview(b"\x00" * 8), "not format 'B'"),
        with_numpy(lambda: np.array([0.5], dtype=">f8"), "not format '>d'"),
        # Items that are not real numbers, whatever their __float__ makes of
        # them: the text a 0-d array holds is refused as the text is.
        with_numpy(
            lambda: [0.5, np.void(b"\0" * 8)], "item 1 must be a real number, not numpy.void"
        ),
        with_numpy(lambda: [np.array("0.5")], "item 0 must be a real number, not numpy.ndarray"),
        with_numpy(
            lambda: [0.5, 0.5, np.array(np.datetime64("2026-12-22"))],
            "item 2 must be a real number, not numpy.ndarray",
        ),
        with_numpy(
            lambda: [np.datetime64("2026-12-22")],
            "item 0 must be a real number, not numpy.datetime64",
        ),
        (lambda: exported_buffer([0.5], shape=[1], format="d "), "not format 'd '"),
        (
            lambda: exported_buffer([0.5], shape=[1] * 65, format="d"),
            "at most 64 dimensions, not 65",
        ),
    ],
)
def test_refused_inputs(depths, message):
    if callable(depths):
        depths = depths()  # made at run time: NumPy may be missing
    if callable(message):
        message = message()  # named by the NumPy found
    with pytest.raises(TypeError, match=message):
        velmora.convert(depths, 1, 100)


def forgetting_items():
    """Two objects of a class of their own whose first reading takes
    __float__ away from the class: the second is no real number any more."""

    class Forgetting:
        def __float__(self):
            del type(self).__float__
            return 0.5

    return [Forgetting(), Forgetting()]


# Each item is judged on its own, whatever the type of the items before it:
# a 0-d array after a numeric one, or an object of a type that was a real
# number a moment ago, is refused as it is where it comes first, by its
# position.
@pytest.mark.parametrize(
    "make_input", [list, tuple, lambda items: iter(items)], ids=["list", "tuple", "iterator"]
)
@pytest.mark.parametrize(
    ("make_items", "kind"),
    [
        with_numpy(lambda: [np.array(0.5), np.array("0.75")], "numpy.ndarray", id="text-array"),
        with_numpy(
            lambda: [np.array(0.5), np.array(0.25), np.array("abc")],
            "numpy.ndarray",
            id="text-array-not-a-number",
        ),
        with_numpy(
            lambda: [np.array(0.5), np.array(0.5, dtype=object)],
            "numpy.ndarray",
            id="object-array",
        ),
        with_numpy(
            lambda: [np.array(0.5), np.array(np.datetime64("2026-12-22"))],
            "numpy.ndarray",
            id="datetime-array",
        ),
        with_numpy(lambda: [np.array(0.5), np.array(1j)], "numpy.ndarray", id="complex-array"),
        with_numpy(
            lambda: [np.array(0.5), np.array([0.5, 1.0])], "numpy.ndarray", id="two-floats-array"
        ),
        with_numpy(
            lambda: [np.float32(0.5), np.array(0.5), np.array("0.75")],
            "numpy.ndarray",
            id="text-array-after-scalars",
        ),
        pytest.param(forgetting_items, "Forgetting", id="type-no-longer-real"),
    ],
)
def test_items_are_judged_one_by_one(make_items, kind, make_input):
    items = make_items()
    position = len(items) - 1
    with pytest.raises(TypeError) as caught:
        velmora.convert(make_input(items), 1, 100)
    assert str(caught.value) == f"convert() item {position} must be a real number, not {kind}"
    with pytest.raises(TypeError) as first:
        velmora.convert(make_input(items[-1:]), 1, 100)
    assert str(first.value) == f"convert() item 0 must be a real number, not {kind}"
    assert repr(caught.value.__cause__) == repr(first.value.__cause__)


def interpreters_message(call):
    """The interpreter's own words for call's TypeError, as a pattern: they
    differ by version, and convert passes them on."""
    with pytest.raises(TypeError) as caught:
        call()
    return re.escape(str(caught.value))


class RefusingIterable:
    def __iter__(self):
        raise TypeError("the renderer is closed")


class NonIterable:
    def __iter__(self):
        return 5


# What convert makes of a buffer of impossible or huge size: a refusal, the
# MemoryError of a result no list can hold, or an empty result.
REFUSED = (TypeError, "cannot read the buffer of ndarray: its ")
TOO_LARGE = (MemoryError, None)  # no message to match
EMPTY = None


@pytest.mark.skipif(sys.maxsize != 2**63 - 1, reason="the sizes wrap around 64-bit counts")
@pytest.mark.parametrize(
    ("shape", "format", "outcome"),
    [
        pytest.param([(2**64 + 2) // 3], "d", REFUSED, id="three-slots-a-value-wrap-to-2"),
        pytest.param([2**32, 2**32], "d", REFUSED, id="element-count-wraps-to-0"),
        pytest.param(
            [2**31, 2**31, 4], "d", REFUSED, id="element-count-wraps-at-the-last-axis"
        ),
        pytest.param([3, 2**62], "d", REFUSED, id="element-count-overflows-after-a-short-axis"),
        pytest.param([2**60], "d", REFUSED, id="bytes-one-past-a-length"),
        pytest.param([2**60 - 1], "d", TOO_LARGE, id="bytes-as-long-as-a-length-can-be"),
        pytest.param([2**20, 2**40 - 1], "d", TOO_LARGE, id="bytes-near-the-limit-in-two-axes"),
        pytest.param([2**61 - 1], "f", TOO_LARGE, id="float32-bytes-as-long-as-a-length-can-be"),
        pytest.param([2**32, 2**32, 0], "d", EMPTY, id="empty-after-axes-whose-product-wraps"),
        pytest.param([0, 2**32, 2**32], "d", EMPTY, id="empty-before-axes-whose-product-wraps"),
        pytest.param([2**62, 0, 2**62], "f", EMPTY, id="empty-between-overflowing-axes"),
    ],
)
def test_buffers_of_impossible_sizes(shape, format, outcome):
    """One value repeated by zero strides, in counts whose products wrap
    around, and so does the exporter's len, or that no list of levels can
    hold; an empty axis holds no value, whatever the others' lengths."""
    depths = exported_buffer([0.5], shape=shape, strides=[0] * len(shape), format=format)
    if outcome is EMPTY:
        assert velmora.convert(depths, 1, 100) == []
    else:
        error, message = outcome
        with pytest.raises(error, match=message):
            velmora.convert(depths, 1, 100)


@pytest.mark.parametrize(
    "make_input",
    [
        list,
        lambda values: [],
        lambda values: values * 100,
        tuple,
        iter,
        lambda values: [Real(value) for value in values] * 100,
        lambda values: array.array("d", values * 100),
        lambda values: array.array("d"),
    ],
    ids=["short", "empty", "long", "tuple", "iterator", "real-numbers", "buffer", "empty-buffer"],
)
def test_the_result_is_an_ordinary_list(make_input):
    result = velmora.convert(make_input(DEPTHS), 1, 100)
    assert gc.is_tracked(result)
    # Its item array holds exactly its items, as one made at its length.
    assert sys.getsizeof(result) == sys.getsizeof([]) + len(result) * struct.calcsize("P")
    copy = list(result)
    result.append(-1)
    result.extend(range(10))
    assert result == copy + [-1, *range(10)]


@pytest.mark.parametrize(
    ("depths", "error", "message"),
    [
        ([0.5, Raising()], ValueError, "no depth here"),
        ([Real("0.5")], TypeError, interpreters_message(lambda: float(Real("0.5")))),
        ([10**400], OverflowError, "too large"),
        (failing_iterator(), RuntimeError, "the renderer went away"),
        (RefusingIterable(), TypeError, "the renderer is closed"),
        (NonIterable(), TypeError, interpreters_message(lambda: iter(NonIterable()))),
        (UnreadableIterable(), RuntimeError, "no frames yet"),
        # An item whose buffer, read to tell a real number, cannot be had.
        with_numpy(
            lambda: [0.5, np.array(np.datetime64("2026-12-22"))],
            TypeError,
            "item 1 must be a real number, not numpy.ndarray",
        ),
    ],
)
def test_errors_of_the_items_reach_the_caller(depths, error, message):
    if callable(depths):
        depths = depths()  # made at run time: NumPy may be missing
    with pytest.raises(error, match=message):
        velmora.convert(depths, 1, 100)


def reaching_for_the_result(change):
    """change, and then a look at every list the collector knows of: Python
    code run by an item must not reach the half-filled result."""

    def change_and_look(depths):
        change(depths)
        for candidate in gc.get_objects():
            if type(candidate) is list:
                repr(candidate)

    return change_and_look


def empty_every_list_holding(item):
    """Empties every list the collector knows of that holds item: the input,
    and any copy of it that convert made as a list."""

    def change(depths):
        objects = gc.get_objects()
        for candidate in objects:
            if (
                candidate is not objects
                and issubclass(type(candidate), list)
                and any(x is item for x in candidate)
            ):
                candidate.clear()

    return change


@pytest.mark.parametrize(
    "make_input", [list, lambda items: (item for item in items)], ids=["list", "generator"]
)
def test_copies_of_the_input_are_out_of_reach(make_input):
    items = [float(str(value)) for value in (0.25, 1.0, -1.0)]
    meddler = Meddler(None)
    meddler.change = empty_every_list_holding(meddler)
    items[1:1] = [meddler, Real(0.75)]
    read_as = [0.25, 0.5, 0.75, 1.0, -1.0]
    assert velmora.convert(make_input(items), 1, 100) == reference_model.convert(read_as, 1, 100)


@pytest.mark.parametrize(
    "change",
    [
        list.clear,
        list.pop,
        lambda depths: depths.extend([0.0] * 100_000),
        lambda depths: depths.__setitem__(slice(None), ["not a depth"] * len(depths)),
    ],
    ids=["empty", "remove-one", "grow", "replace"],
)
@pytest.mark.parametrize("first_non_float", [0, 2])
def test_item_that_changes_the_list_being_read(change, first_non_float):
    # Floats made at run time, so that the list holds their only references.
    depths = [float(str(value)) for value in (0.25, 1.0, -1.0, 0.0)]
    depths[first_non_float] = Real(0.75)
    depths.insert(first_non_float + 1, Meddler(depths, reaching_for_the_result(change)))
    read_as = [
        0.75 if isinstance(item, Real) else 0.5 if isinstance(item, Meddler) else item
        for item in depths
    ]
    assert velmora.convert(depths, 1, 100) == reference_model.convert(read_as, 1, 100)


class IntReturningFloat(float):
    __float__ = lambda self: int(self)  # noqa: E731


# Real numbers of the planes' every kind, and what convert must make of
# them: a float by its stored value, whatever its __float__ does, as depth
# items are read; anything else as float() converts it, refused where
# float() refuses it. Each call runs in a child: the binding library's own
# conversion reads what __float__ returned as a float without looking, and
# aborts on an interpreter built with assertions.
PLANE_CHILD = textwrap.dedent(
    """
    import velmora

    class IntReturningFloat(float):
        __float__ = lambda self: int(self)

    class ObjectReturningFloat(float):
        def __float__(self):
            return object()

    class RaisingFloat(float):
        def __float__(self):
            raise ValueError("no plane here")

    class IntReturningInt(int):
        def __float__(self):
            return int(self)

    class ObjectReturningInt(int):
        def __float__(self):
            return object()

    class RaisingInt(int):
        def __float__(self):
            raise ValueError("no plane here")

    class NegatingInt(int):
        def __float__(self):
            return -float(int(self))

    def outcome(call):
        try:
            return repr(call())
        except Exception as error:
            return f"{type(error).__name__} {error}"

    near = %s
    print(outcome(lambda: velmora.convert([0.5, 1.0], near, 100.0)))
    print(outcome(lambda: float(near)))
    """
)
# convert's outcome is float()'s own error, in the interpreter's words.
AS_FLOAT_REFUSES = "refused as float() refuses it"


@pytest.mark.parametrize(
    ("near", "expected"),
    [
        ("IntReturningFloat(1.0)", [9, 9, 9, 255, 255, 255]),
        ("ObjectReturningFloat(1.0)", [9, 9, 9, 255, 255, 255]),
        ("RaisingFloat(1.0)", [9, 9, 9, 255, 255, 255]),
        ("NegatingInt(1)", reference_model.convert([0.5, 1.0], -1.0, 100.0)),
        ("IntReturningInt(1)", AS_FLOAT_REFUSES),
        ("ObjectReturningInt(1)", AS_FLOAT_REFUSES),
        ("RaisingInt(1)", "ValueError no plane here"),
    ],
)
def test_planes_convert_as_depth_items_do(near, expected):
    finished = subprocess.run(
        [sys.executable, "-c", PLANE_CHILD % near], capture_output=True, text=True, timeout=60
    )
    assert finished.returncode == 0, finished.stderr
    converted, floated = finished.stdout.splitlines()
    if expected is AS_FLOAT_REFUSES:
        assert floated.startswith("TypeError ")
        assert converted == floated
    elif isinstance(expected, list):
        assert converted == repr(expected)
    else:
        assert converted == expected


# Planes of every real number type: each is read as float() reads it, and
# convert gives what it gives for that float, in the same double arithmetic.
PLANE_DEPTHS = [-1.0, -0.5, 0.0, 0.25, 0.5, 0.999, 1.0, 1.5]
NUMPY_INTEGERS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
NUMPY_FLOATS = ["float16", "float32", "float64", "longdouble"]


REAL_PLANES = [
    *(
        with_numpy(lambda kind=kind: getattr(np, kind)(3), id=f"np.{kind}")
        for kind in NUMPY_INTEGERS
    ),
    *(
        with_numpy(lambda kind=kind: getattr(np, kind)(0.3), id=f"np.{kind}")
        for kind in NUMPY_FLOATS
    ),
    with_numpy(lambda: np.bool_(True), id="np.bool_"),
    with_numpy(lambda: np.array(0.3, dtype=np.float32), id="np.0-d-float32-array"),
    with_numpy(lambda: np.array(3, dtype=np.int64), id="np.0-d-int64-array"),
    pytest.param(lambda: fractions.Fraction(1, 3), id="Fraction"),
    pytest.param(lambda: decimal.Decimal("0.1"), id="Decimal"),
    pytest.param(lambda: True, id="bool"),
    pytest.param(lambda: 3, id="int"),
    pytest.param(lambda: 2**53 + 1, id="int-rounded-by-float"),
    pytest.param(lambda: Index(3), id="__index__"),
    pytest.param(lambda: Real(0.3), id="__float__"),
]


@pytest.mark.parametrize("argument", ["near", "far"])
@pytest.mark.parametrize("make_plane", REAL_PLANES)
def test_planes_of_every_real_type(make_plane, argument):
    plane = make_plane()
    planes = {"near": 0.1, "far": 100.0}
    planes[argument] = plane
    as_floats = {name: float(value) for name, value in planes.items()}
    result = velmora.convert(PLANE_DEPTHS, planes["near"], planes["far"])
    assert result == velmora.convert(PLANE_DEPTHS, as_floats["near"], as_floats["far"])
    assert result == reference_model.convert(PLANE_DEPTHS, as_floats["near"], as_floats["far"])


class FloatRecorder:
    """A plane that notes when it is read."""

    def __init__(self, name, reads):
        self.name, self.reads = name, reads

    def __float__(self):
        self.reads.append(self.name)
        return 2.0


# What is not a real number, whatever float() makes of it (text, a 0-d array
# of text or objects), is refused in one line naming the argument.
@pytest.mark.parametrize("argument", ["near", "far"])
@pytest.mark.parametrize(
    ("make_plane", "kind"),
    [
        pytest.param(lambda: "0.5", "str", id="str"),
        pytest.param(lambda: b"0.5", "bytes", id="bytes"),
        pytest.param(lambda: None, "NoneType", id="None"),
        pytest.param(lambda: 1j, "complex", id="complex"),
        pytest.param(lambda: ComplexWithFloat(1), "ComplexWithFloat", id="complex-with-float"),
        pytest.param(lambda: [0.5], "list", id="list"),
        pytest.param(lambda: memoryview(struct.pack("d", 0.5)), "memoryview", id="memoryview"),
        with_numpy(lambda: np.complex64(1), "numpy.complex64", id="np.complex64"),
        with_numpy(lambda: np.array("0.5"), "numpy.ndarray", id="np.0-d-text-array"),
        with_numpy(lambda: np.array(0.5, dtype=object), "numpy.ndarray", id="np.0-d-object-array"),
        with_numpy(lambda: np.array(1j), "numpy.ndarray", id="np.0-d-complex-array"),
        with_numpy(
            lambda: np.array(np.datetime64("2026-12-22")),
            "numpy.ndarray",
            id="np.0-d-datetime-array",
        ),
        with_numpy(lambda: np.datetime64("2026-12-22"), "numpy.datetime64", id="np.datetime64"),
        with_numpy(lambda: np.array([0.5, 1.0]), "numpy.ndarray", id="np.two-floats"),
    ],
)
def test_planes_that_are_not_real_numbers(make_plane, kind, argument):
    planes = {"near": 0.1, "far": 100.0}
    planes[argument] = make_plane()
    with pytest.raises(TypeError) as caught:
        velmora.convert([0.5], planes["near"], planes["far"])
    assert type(caught.value) is TypeError
    assert str(caught.value) == f"convert() argument '{argument}' must be a real number, not {kind}"


def float_error(plane):
    with pytest.raises(Exception) as caught:
        float(plane)
    return caught.value


# What reading a real plane raises reaches the caller as float() raises it.
@pytest.mark.parametrize("argument", ["near", "far"])
@pytest.mark.parametrize(
    "make_plane",
    [
        pytest.param(lambda: 10**400, id="huge-int"),
        pytest.param(lambda: fractions.Fraction(10**400), id="huge-Fraction"),
        pytest.param(lambda: decimal.Decimal("sNaN"), id="signalling-Decimal"),
        pytest.param(lambda: Raising(), id="raising-__float__"),
        pytest.param(lambda: Index(10**400), id="huge-__index__"),
    ],
)
def test_errors_of_reading_planes_reach_the_caller(make_plane, argument):
    plane = make_plane()
    expected = float_error(plane)
    planes = {"near": 0.1, "far": 100.0}
    planes[argument] = plane
    with pytest.raises(type(expected), match=f"^{re.escape(str(expected))}$"):
        velmora.convert([0.5], planes["near"], planes["far"])


def test_near_is_read_before_far():
    reads = []
    velmora.convert([0.5], FloatRecorder("near", reads), FloatRecorder("far", reads))
    assert reads == ["near", "far"]
    with pytest.raises(TypeError, match="argument 'near'"):
        velmora.convert([0.5], "1", None)
    # far is not read where near is refused.
    reads.clear()
    with pytest.raises(TypeError, match="argument 'near'"):
        velmora.convert([0.5], "1", FloatRecorder("far", reads))
    assert reads == []


# A float is read by its stored value, as a depth item is, whatever buffer a
# subclass exports.
@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ is called from 3.12 on")
@pytest.mark.parametrize("argument", ["near", "far"])
def test_a_float_plane_is_read_whatever_it_exports(argument):
    class ExportingFloat(float):
        def __buffer__(self, flags):
            return memoryview(b"not a number")

    planes = {"near": 0.5, "far": 50.0}
    expected = velmora.convert(PLANE_DEPTHS, planes["near"], planes["far"])
    planes[argument] = ExportingFloat(planes[argument])
    assert velmora.convert(PLANE_DEPTHS, planes["near"], planes["far"]) == expected


class RaisingExporter:
    def __init__(self, error):
        self.error = error

    def __buffer__(self, flags):
        raise self.error


# What an exporter raises: what is not an error, and RecursionError and
# MemoryError, reaches the caller unchanged; other errors become convert's
# TypeError, with the exporter's as its cause.
@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ is called from 3.12 on")
@pytest.mark.parametrize(
    "error",
    [
        KeyboardInterrupt(),
        SystemExit(3),
        GeneratorExit(),
        RecursionError("deep"),
        MemoryError(),
        ValueError("no frame yet"),
        BufferError("locked"),
    ],
    ids=lambda error: type(error).__name__,
)
def test_errors_of_python_exporters(error):
    with pytest.raises(BaseException) as caught:
        velmora.convert(RaisingExporter(error), 1, 100)
    if isinstance(error, Exception) and not isinstance(error, (RecursionError, MemoryError)):
        assert type(caught.value) is TypeError
        assert caught.value.__cause__ is error
    else:
        assert caught.value is error


@pytest.fixture
def c_exporter(layout_exporter):
    """Makes a buffer of the test-only exporter, one float64 of 0.5 in the
    given format, whose export fails with error where one is given; as a
    real number, it is also an item whose __float__ gives 0.25."""

    class RealExporter(layout_exporter.Exporter):
        def __float__(self):
            return 0.25

    def make(error=None, format="d", real=False):
        kind = RealExporter if real else layout_exporter.Exporter
        memory = struct.pack("d", 0.5)
        return kind(memory, 0, 1, (1,), (8,), None, format, 8, 8, False, error)

    return make


EXPORTED_AS = ["buffer", "item"]
REFUSAL_OF = {
    "buffer": "convert() cannot read the buffer of layout_exporter.Exporter: "
    "the renderer is closed",
    "item": "convert() item 1 must be a real number, not RealExporter",
}


def exported(c_exporter, exported_as, error):
    if exported_as == "buffer":
        return c_exporter(error)
    return [0.5, c_exporter(error, real=True)]


# The same, for an exporter written in C, as a buffer and as an item: the
# refusal holds the exporter's error as its cause and context, and lets it go
# with its own end.
@pytest.mark.parametrize("exported_as", EXPORTED_AS)
@pytest.mark.parametrize("name", PASSED_THROUGH + REPLACED)
def test_errors_of_c_exporters(c_exporter, exported_as, name, no_collections):
    error = getattr(builtins, name)("the renderer is closed")
    depths = exported(c_exporter, exported_as, error)
    before = sys.getrefcount(error)
    with pytest.raises(BaseException) as caught:
        velmora.convert(depths, 1, 100)
    raised = caught.value
    if name in PASSED_THROUGH:
        assert raised is error
    else:
        assert type(raised) is TypeError
        assert str(raised) == REFUSAL_OF[exported_as]
        assert raised.__cause__ is error
        assert raised.__context__ is error
        assert raised.__suppress_context__
    del raised, caught
    assert sys.getrefcount(error) == before


# An exporter that runs Python code fails with a traceback, which the cause
# keeps and which is let go with it.
@pytest.mark.parametrize("exported_as", EXPORTED_AS)
def test_the_cause_keeps_the_exporters_traceback(c_exporter, exported_as):
    frames_locals = []

    def refuse():
        local = Real(0.5)
        frames_locals.append(weakref.ref(local))
        raise ValueError("the renderer is closed")

    depths = exported(c_exporter, exported_as, refuse)
    with pytest.raises(TypeError) as caught:
        velmora.convert(depths, 1, 100)
    cause = caught.value.__cause__
    assert isinstance(cause, ValueError)
    innermost = cause.__traceback__
    while innermost.tb_next is not None:
        innermost = innermost.tb_next
    assert innermost.tb_frame.f_code is refuse.__code__
    del caught, cause, innermost
    gc.collect()
    assert frames_locals[0]() is None


# Whatever byte order an item's buffer names, its number is read by __float__.
@pytest.mark.parametrize(
    ("format", "expected"),
    [
        ("d", [0.25]),
        ("@d", [0.25]),
        ("=d", [0.25]),
        ("<d", [0.25]),
        (">d", [0.25]),
        ("!d", [0.25]),
        ("@", None),
        ("", None),
        ("dd", None),
    ],
)
def test_exporting_items_of_each_format(c_exporter, format, expected):
    depths = [c_exporter(format=format, real=True)]
    if expected is None:
        with pytest.raises(TypeError, match="item 0 must be a real number, not RealExporter"):
            velmora.convert(depths, 1, 100)
    else:
        assert velmora.convert(depths, 1, 100) == reference_model.convert(expected, 1, 100)


def interrupted_iterator():
    yield 0.5
    raise KeyboardInterrupt


class Interrupting:
    def __float__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "depths",
    [
        pytest.param(lambda: [0.5, Interrupting()], id="item"),
        pytest.param(lambda: iter([0.5, Interrupting()]), id="iterator-item"),
        pytest.param(interrupted_iterator, id="iterator"),
    ],
)
def test_interrupts_reach_the_caller_unchanged(depths):
    with pytest.raises(KeyboardInterrupt):
        velmora.convert(depths(), 1, 100)
