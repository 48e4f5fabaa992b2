"""velmora_png._levels, velmora-png's native writer of grey levels: bit for
bit convert's levels clamped to 0..255, written into the picture, for every
form of values the command gives it (each kind's device depth from every
float type, byte order and layout of a frame, values beyond the planes and
those that cannot be drawn); what it refuses; and the command's one line
and its pictures where a build lacks it."""

import subprocess
import sys

import pytest

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")

from png_runs import COMMAND, read_grey  # noqa: E402

import velmora  # noqa: E402
from velmora_png import _levels, cli, picturing  # noqa: E402
from velmora_png.depth_kinds import KINDS  # noqa: E402
from velmora_png.settings import Settings  # noqa: E402

# The kinds whose levels are convert's: those made device depth.
CONVERTED = [name for name, kind in KINDS.items() if kind.device is not None]

# Zero denominators (near 1, far 3, d = 2), NaN and the infinities give
# INT32_MIN; the others lie beyond 0..255 on both sides, at the edges of the
# int32 range, or just below a whole number.
HARD_VALUES = [2.0, np.nan, np.inf, -np.inf, 1.5, 1.02, -1.0, 1.0, 0.0, 0.5, 1 - 2**-52]
HARD_VALUES += [2.0 - 1e-9, 2.0 + 1e-9, 1e300, -1e300, 5e-324, -0.0, 1.9999999, 3.0]
PLANES = [
    pytest.param(1.0, 3.0, id="zero-denominator"),
    pytest.param(1.0, 100.0, id="near-1-far-100"),
    pytest.param(0.1, 1.0, id="truncated-below-255"),
    pytest.param(0.1, 0.1, id="near-is-far"),
    pytest.param(0.0, 0.0, id="zero-over-zero"),
    pytest.param(0.0, 10.0, id="near-0"),
    pytest.param(1e-300, 1e300, id="extreme-planes"),
    pytest.param(-2.0, 5.0, id="negative-near"),
]


def convert_grey(values, near, far):
    """convert's levels clamped to 0..255, and how many were clamped."""
    levels = np.array(velmora.convert(values, near, far)[::3], dtype=np.int64)
    return np.clip(levels, 0, 255).astype(np.uint8), int(
        np.count_nonzero(levels != levels.clip(0, 255))
    )


def native_grey(values, near, far):
    grey = np.empty(len(values), dtype=np.uint8)
    clamped = _levels.grey(values, near, far, grey)
    return grey, clamped


NOT_EXPORTED = (BufferError, ValueError)


def uniform(count, seed=1):
    return np.random.default_rng(seed).uniform(-1.3, 1.3, count)


@pytest.mark.parametrize(("near", "far"), PLANES)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_levels_are_converts_bit_for_bit(near, far, dtype):
    # 70 values and more: full blocks and a short last one.
    with np.errstate(over="ignore"):  # 1e300 is infinite in float32
        values = np.concatenate([HARD_VALUES, uniform(1000)]).astype(dtype)
    grey, clamped = native_grey(values, near, far)
    expected, expected_clamped = convert_grey(values, near, far)
    assert grey.tobytes() == expected.tobytes()
    assert clamped == expected_clamped


@pytest.mark.parametrize("count", [0, 1, 31, 32, 33, 64, 65])
def test_every_length_of_the_last_block(count):
    values = uniform(count, seed=count)
    grey, clamped = native_grey(values, 1.0, 20.0)
    expected, expected_clamped = convert_grey(values, 1.0, 20.0)
    assert (grey.tobytes(), clamped) == (expected.tobytes(), expected_clamped)


def test_unaligned_values_and_a_bytearray_picture():
    memory = bytearray(8 * 100 + 1)
    values = np.frombuffer(memory, dtype=np.float64, offset=1, count=100)
    assert not values.flags.aligned
    values[:] = uniform(100)
    picture = bytearray(100)
    clamped = _levels.grey(values, 1.0, 20.0, picture)
    expected, expected_clamped = convert_grey(values.copy(), 1.0, 20.0)
    assert (bytes(picture), clamped) == (expected.tobytes(), expected_clamped)


# Made in the test, not at collection: a list of arrays alive all along
# would be compared elementwise by tests that search the collector's objects.
@pytest.mark.parametrize(
    ("values", "picture", "error", "words"),
    [
        pytest.param(
            lambda: np.zeros(4, np.float16), bytearray(4), TypeError, "format 'e'", id="float16"
        ),
        pytest.param(
            lambda: np.zeros(4, ">f8"), bytearray(4), TypeError, "format '>d'", id="other-order"
        ),
        pytest.param(
            lambda: np.zeros(4, np.int32), bytearray(4), TypeError, "format 'i'", id="ints"
        ),
        # NumPy's error for an export it cannot make is BufferError in later
        # releases, ValueError in earlier ones.
        pytest.param(
            lambda: np.zeros((4, 4))[:, ::2], bytearray(8), NOT_EXPORTED, "contiguous", id="strided"
        ),
        pytest.param(
            lambda: np.zeros((4, 4)).T, bytearray(16), NOT_EXPORTED, "contiguous", id="fortran"
        ),
        pytest.param(
            lambda: np.zeros(4), bytearray(3), ValueError, "4 values, 3 bytes", id="too-short"
        ),
        pytest.param(
            lambda: np.zeros(4), bytes(4), BufferError, "writable", id="read-only-picture"
        ),
        pytest.param(lambda: [0.0] * 4, bytearray(4), TypeError, "list", id="a-list"),
    ],
)
def test_what_it_refuses(values, picture, error, words):
    with pytest.raises(error, match=words):
        _levels.grey(values(), 1.0, 20.0, picture)


def test_the_picture_is_left_alone_when_refused():
    picture = bytearray(b"\x07" * 3)
    with pytest.raises(ValueError):
        _levels.grey(np.zeros(4), 1.0, 20.0, picture)
    assert picture == b"\x07" * 3


def frame_forms(depth):
    """The frame in every float type, byte order and layout a frame read
    from a file can have, by name."""
    yield "float64", depth
    yield "float32", depth.astype(np.float32)
    yield "float16", depth.astype(np.float16)
    yield "longdouble", depth.astype(np.longdouble)
    yield "big-endian", depth.astype(">f8")
    yield "fortran", np.asfortranarray(depth)
    yield "flipped", depth[::-1]
    yield "transposed", np.ascontiguousarray(depth.T).T
    yield "every-other-column", np.repeat(depth, 2, axis=1)[:, ::2]


@pytest.mark.parametrize("kind", CONVERTED)
def test_the_commands_levels_of_every_form_are_those_from_convert(kind, monkeypatch):
    # Rows of a width that splits the frame into several bands and a short one.
    low, high = KINDS[kind].values
    rng = np.random.default_rng(7)
    width = picturing.VALUES_PER_BAND // 3 + 5
    depth = rng.uniform(low - 0.3 * (high - low), high + 0.3 * (high - low), (8, width))
    depth.flat[: len(HARD_VALUES)] = HARD_VALUES
    settings = Settings(depth=kind, near=1.0, far=3.0)
    with np.errstate(over="ignore"):  # 1e300 is infinite in float16
        forms = list(frame_forms(depth))
    for name, form in forms:
        native = picturing.converted_levels(form, settings)
        with monkeypatch.context() as patched:
            patched.setattr(picturing, "_levels", None)
            listed = picturing.converted_levels(form, settings)
        assert native[0].tobytes() == listed[0].tobytes(), name
        assert native[1] == listed[1], name


def test_a_build_without_it_says_so_once_and_draws_the_same(tmp_path):
    depth = np.random.default_rng(3).uniform(0.0, 1.2, (6, 9)).astype(np.float32)
    paths = []
    for k in range(3):
        paths.append(tmp_path / f"frame_{k}.npy")
        np.save(paths[-1], depth)
    program = (
        "import runpy, sys\n"
        "sys.modules['velmora_png._levels'] = None\n"
        "del sys.argv[0]\n"
        "runpy.run_path(sys.argv[0], run_name='__main__')\n"
    )
    runs = {}
    for name, start in {"without": [sys.executable, "-c", program], "with": []}.items():
        out = tmp_path / name
        done = subprocess.run(
            [*start, str(COMMAND), *map(str, paths), "--out-dir", str(out), "-j", "2"],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert done.returncode == 0, done.stderr
        runs[name] = done.stderr.splitlines(), [read_grey(out / f"{p.stem}.png") for p in paths]
    assert runs["without"][0] == [cli.MISSING_LEVELS]
    assert runs["with"][0] == []
    for without, with_it in zip(runs["without"][1], runs["with"][1]):
        assert (without == with_it).all()
