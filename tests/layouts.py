"""Buffers of any layout, possible or not, from the test-only exporter in
tests/layout_exporter.c, and what convert must make of each.

`build_exporter` compiles the exporter with the running interpreter's
headers; `layouts` draws the description of a buffer: a layout that lies
within its memory, sometimes with one field made impossible, or an exporter
that fails with an exception of any kind. `expected_outcome` says what
convert must return or raise. `Worker` runs the calls in a child process, so
that a crash fails the case that caused it instead of ending the run.
"""

import ast
import math
import os
import shlex
import shutil
import struct
import subprocess
import sys
import sysconfig

import processes
import reference_model
from hypothesis import strategies as st

NEAR, FAR = 1.0, 100.0
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout_exporter.c")
MAX_NDIM = 64  # PyBUF_MAX_NDIM
ELEMENT_SIZES = {"d": 8, "f": 4}
NATIVE_ORDER = "<" if sys.byteorder == "little" else ">"

# What an exporter may raise: exceptions that are not errors and RecursionError
# reach the caller unchanged, and so does MemoryError; convert reports every
# other failure as a TypeError of its own whose cause is the exporter's.
PASSED_THROUGH = [
    "KeyboardInterrupt",
    "SystemExit",
    "GeneratorExit",
    "RecursionError",
    "MemoryError",
]
REPLACED = ["ValueError", "BufferError", "TypeError", "OverflowError", "RuntimeError"]


def compiler():
    """The command that compiles C for the running interpreter, or None."""
    command = shlex.split(sysconfig.get_config_var("CC") or "cc")
    return command if command and shutil.which(command[0]) else None


def build_exporter(folder):
    """Compiles the exporter into folder, which then holds an importable
    layout_exporter module; returns a reason where it cannot be built."""
    command = compiler()
    if command is None:
        return "no C compiler for this interpreter"
    headers = sysconfig.get_paths()["include"]
    if not os.path.exists(os.path.join(headers, "Python.h")):
        return f"no Python.h in {headers}"
    target = os.path.join(folder, "layout_exporter" + sysconfig.get_config_var("EXT_SUFFIX"))
    # Not under the sanitizers' runtime that the suite may be run with.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    built = processes.run(
        [*command, "-shared", "-fPIC", "-O1", "-I", headers, SOURCE, "-o", target],
        capture_output=True,
        text=True,
        env=environment,
    )
    if built.returncode != 0:
        raise AssertionError(f"the exporter does not build:\n{built.stderr}")
    return None


def element_of(format):
    """'d' or 'f' where the format names a native float64 or float32."""
    if format is None:
        return None
    if format[:1] in ("@", "=", NATIVE_ORDER):
        format = format[1:]
    return format if format in ELEMENT_SIZES else None


def c_order_offsets(shape, strides):
    if 0 in shape:
        # Not walked: an axis of 2**40 before the empty one would be.
        return []
    offsets = [0]
    for length, stride in zip(shape, strides):
        offsets = [offset + index * stride for offset in offsets for index in range(length)]
    return offsets


def contiguous_strides(shape, size):
    strides, stride = [], size
    for length in reversed(shape):
        strides.insert(0, stride)
        stride *= length
    return strides


def layout_error(spec):
    """Why convert must refuse the buffer, or None where it is one it reads."""
    element = element_of(spec["format"])
    if element is None:
        return "not a float format"
    size = ELEMENT_SIZES[element]
    ndim, shape = spec["ndim"], spec["shape"]
    if not 1 <= ndim <= MAX_NDIM:
        return "ndim out of range"
    if shape is None:
        if ndim != 1 or spec["length"] < 0 or spec["length"] % size:
            return "no shape"
        count = spec["length"] // size
    else:
        if any(length < 0 for length in shape):
            return "negative length"
        count = math.prod(shape)
        if spec["length"] != count * size:
            return "length is not the shape's"
    if spec["itemsize"] != size and not (spec["length"] == 0 and count == 0):
        return "itemsize is not the format's"
    if spec["suboffsets"] is not None and any(offset >= 0 for offset in spec["suboffsets"]):
        return "suboffsets"
    if spec["null_buf"] and count > 0:
        return "no memory"
    return None


def expected_outcome(spec):
    """("levels", levels) or ("raised", name of the type, how the exporter's
    own error is kept: "same", "cause" or None)."""
    if spec["error"] is not None:
        if spec["error"] in PASSED_THROUGH:
            return ("raised", spec["error"], "same")
        return ("raised", "TypeError", "cause")
    if layout_error(spec) is not None:
        return ("raised", "TypeError", None)
    element = element_of(spec["format"])
    size = ELEMENT_SIZES[element]
    shape = spec["shape"] if spec["shape"] is not None else [spec["length"] // size]
    strides = spec["strides"] if spec["strides"] is not None else contiguous_strides(shape, size)
    memory = spec["memory"]
    values = [
        struct.unpack_from(element, memory, spec["offset"] + offset)[0]
        for offset in c_order_offsets(shape, strides)
    ]
    return ("levels", reference_model.convert(values, NEAR, FAR)[::3])


def outcome_matches(spec, outcome):
    expected = expected_outcome(spec)
    if outcome[0] != expected[0]:
        return False
    if expected[0] == "levels":
        return outcome[1] == expected[1]
    _, name, kept = outcome
    _, expected_name, expected_kept = expected
    if spec["error"] == "TypeError":
        return name == "TypeError" and kept in ("same", "cause")
    return name == expected_name and (expected_kept is None or kept == expected_kept)


# The grammar.

depth_values = st.one_of(
    st.floats(-1.0, 1.0),
    st.sampled_from([1.0, -1.0, 1.02, 2.0, float("nan"), float("inf")]),
    st.floats(allow_nan=True, allow_infinity=True),
)


def as_float32(value):
    """value rounded to a float32, infinite beyond its range, as a C cast
    makes it: struct packs a native float so before Python 3.14, and
    refuses to from 3.14 on, as it always did in the other modes."""
    try:
        return struct.unpack("<f", struct.pack("<f", value))[0]
    except OverflowError:
        return math.copysign(math.inf, value)


@st.composite
def valid_layouts(draw):
    """A layout of floats that lies within its memory, walked by any strides."""
    element = draw(st.sampled_from(["d", "f"]))
    size = ELEMENT_SIZES[element]
    if draw(st.integers(0, 9)) == 0:
        # As many dimensions as the protocol allows, most of them of length 1.
        shape = [1] * MAX_NDIM
        shape[draw(st.integers(0, MAX_NDIM - 1))] = draw(st.integers(0, 5))
    else:
        shape = draw(st.lists(st.integers(0, 4), min_size=1, max_size=4))
    contiguous = draw(st.booleans())
    if contiguous:
        strides = contiguous_strides(shape, size)
    else:
        # Any order, reversed, repeated (0) and misaligned steps.
        strides = [
            draw(st.integers(-3, 3)) * size + draw(st.sampled_from([0, 0, 0, 1])) for _ in shape
        ]
    offsets = c_order_offsets(shape, strides) or [0]
    start = -min(min(offsets), 0)
    size_in_bytes = start + max(max(offsets), 0) + size
    count = size_in_bytes // size + 1
    values = draw(st.lists(depth_values, min_size=count, max_size=count))
    if element == "f":
        values = [as_float32(value) for value in values]
    memory = struct.pack(f"{count}{element}", *values)[:size_in_bytes]
    prefix = draw(st.sampled_from(["", "", "@", "=", NATIVE_ORDER]))
    return {
        "memory": memory,
        "offset": start,
        "ndim": len(shape),
        "shape": shape,
        "strides": None if contiguous and draw(st.booleans()) else strides,
        "suboffsets": None if draw(st.integers(0, 3)) else [-1] * len(shape),
        "format": prefix + element,
        "itemsize": size,
        "length": math.prod(shape) * size,
        "null_buf": math.prod(shape) == 0 and draw(st.booleans()),
        "error": None,
    }


def impossible(draw, spec):
    """The layout with one field changed to one the protocol rules out, or
    that names what convert does not read."""
    field = draw(
        st.sampled_from(
            ["ndim", "shape", "suboffsets", "format", "itemsize", "length", "null_buf", "no shape"]
        )
    )
    spec = dict(spec)
    if field == "ndim":
        ndim = draw(st.sampled_from([-1, -2, -(2**31), 0, MAX_NDIM + 1, 1000, 2**31 - 1]))
        spec["ndim"] = ndim
        if MAX_NDIM < ndim <= 1000:
            # Arrays as long as the count, so that only the count is wrong.
            spec["shape"] = [1] * ndim
            spec["strides"] = [ELEMENT_SIZES[spec["format"][-1]]] * ndim
            spec["suboffsets"] = None
    elif field == "shape":
        position = draw(st.integers(0, spec["ndim"] - 1))
        spec["shape"] = list(spec["shape"])
        spec["shape"][position] = draw(st.sampled_from([-1, -(2**40), 2**40, 2**62]))
    elif field == "suboffsets":
        spec["suboffsets"] = [
            draw(st.sampled_from([-1, 0, 8, 2**40])) for _ in range(spec["ndim"])
        ]
        spec["suboffsets"][draw(st.integers(0, spec["ndim"] - 1))] = draw(st.sampled_from([0, 8]))
    elif field == "format":
        spec["format"] = draw(
            st.sampled_from(
                [None, "", "B", "i", "q", "Zd", "dd", "d:x:", "T{d}", "<>d", "e", "g"]
                + [("<" if NATIVE_ORDER == ">" else ">") + spec["format"][-1]]
            )
        )
    elif field == "itemsize":
        spec["itemsize"] = draw(
            st.sampled_from([0, 1, 2, 16, -8, 2**40]).filter(
                lambda size: size != spec["itemsize"]
            )
        )
    elif field == "length":
        spec["length"] = draw(
            st.sampled_from([-1, -8, 1, 2**40]).map(lambda change: spec["length"] + change)
        )
    elif field == "null_buf":
        spec["null_buf"] = True
    else:
        spec["shape"] = None
        spec["ndim"] = draw(st.sampled_from([2, 3, 0]))
    return spec


@st.composite
def layouts(draw):
    spec = draw(valid_layouts())
    choice = draw(st.integers(0, 9))
    if choice < 2:
        spec["error"] = draw(st.sampled_from(PASSED_THROUGH + REPLACED))
    elif choice < 7:
        spec = impossible(draw, spec)
    return spec


# Calls in a child process.

WORKER = """
import ast, builtins, sys
sys.path[:0] = sys.argv[1:]
import layout_exporter, velmora

for line in sys.stdin:
    spec = ast.literal_eval(line)
    error = None if spec["error"] is None else getattr(builtins, spec["error"])()
    exporter = layout_exporter.Exporter(
        spec["memory"], spec["offset"], spec["ndim"],
        *(None if spec[field] is None else tuple(spec[field])
          for field in ("shape", "strides", "suboffsets")),
        spec["format"], spec["itemsize"], spec["length"], spec["null_buf"], error,
    )
    try:
        result = velmora.convert(exporter, %r, %r)
    except BaseException as raised:
        kept = "same" if raised is error else "cause" if (
            error is not None and raised.__cause__ is error) else None
        outcome = ("raised", type(raised).__name__, kept)
    else:
        levels = result[::3]
        triples = all(result[i] is result[i + 1] is result[i + 2] for i in range(0, len(result), 3))
        outcome = ("levels", levels if triples and len(result) %% 3 == 0 else None)
    del error
    print(repr(outcome + (exporter.exports,)), flush=True)
""" % (
    NEAR,
    FAR,
)


class Worker:
    """A child process that calls convert on the buffers it is sent."""

    def __init__(self, folder):
        self.folder = folder
        self.process = None

    def start(self):
        tests = os.path.dirname(os.path.abspath(__file__))
        self.process = subprocess.Popen(
            [sys.executable, "-c", WORKER, self.folder, tests],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def call(self, spec):
        """The outcome and the count of buffers left unreleased; the outcome
        is ("crashed", status, what the child wrote) where the child died."""
        if self.process is None or self.process.poll() is not None:
            self.start()
        try:
            self.process.stdin.write(repr(spec) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            line = ""
        else:
            # One request at a time, one line each: nothing of the answer
            # waits in the stream's buffer while the pipe is polled.
            if not processes.readable(self.process.stdout):
                self.process.kill()
                self.stop()
                processes.fail(f"the worker did not answer {spec!r}")
            line = self.process.stdout.readline()
        if not line:
            status = self.stop()
            return ("crashed", status, self.stderr[-3000:]), None
        answer = ast.literal_eval(line)
        return answer[:-1], answer[-1]

    def stop(self):
        """Ends the child; returns its exit status."""
        if self.process is None:
            return None
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        status = processes.wait(self.process)
        self.stderr = self.process.stderr.read()
        self.process.stderr.close()
        self.process.stdout.close()
        self.process = None
        return status
