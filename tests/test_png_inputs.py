"""velmora-png's inputs as they come: malformed .npy headers, PNG files
that cannot be read, files cut short while they are read, sizes beyond any
frame or beyond the memory the process may use."""

import errno
import io
import math
import os
import resource
import socket
import struct
import subprocess
import sys
import zipfile
import zlib

import processes
import pytest
from png_runs import COMMAND
from support import needs_an_address_space_limit

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

from PIL import Image  # noqa: E402

import velmora_png  # noqa: E402
from velmora_png import cli, reading  # noqa: E402


def npy(header, version=1, length=None, payload=b"\0" * 160):
    """A .npy file with the header text given, its length field saying
    length (the text's own length by default)."""
    text = header.encode("latin1")
    field = struct.pack("<H" if version == 1 else "<I", len(text) if length is None else length)
    return b"\x93NUMPY" + bytes([version, 0]) + field + text + payload


GOOD = "{'descr': '<f8', 'fortran_order': False, 'shape': (4, 5), }"

# Each: the bytes of the file, and what its one line says.
MALFORMED = [
    pytest.param(
        npy(GOOD.replace("(4, 5)", "(-1, 4, 5)")), "is not a tuple of sizes", id="negative"
    ),
    pytest.param(npy(GOOD.replace("(4, 5)", "(True, 5)")), "is not a tuple of sizes", id="boolean"),
    pytest.param(npy(GOOD.replace("(4, 5)", "(4.0, 5)")), "is not a tuple of sizes", id="float"),
    pytest.param(npy(GOOD.replace("(4, 5)", "[4, 5]")), "is not a tuple of sizes", id="list"),
    pytest.param(npy(GOOD, length=20), "not a dictionary", id="length-field-short"),
    pytest.param(npy(GOOD, length=4000, payload=b""), "ends inside its header", id="length-long"),
    pytest.param(npy(GOOD, version=2, length=2**32 - 1), "more than 10000", id="length-huge"),
    pytest.param(npy("{'descr': '<f8', 'fortran_order': Fal"), "not a dictionary", id="cut-word"),
    pytest.param(npy("{'descr': '<f8"), "not a dictionary", id="open-string"),
    pytest.param(npy("(" * 3000 + ")" * 3000), "not a dictionary", id="deep-nesting"),
    pytest.param(npy("__import__('os')"), "not a dictionary", id="code"),
    pytest.param(npy(GOOD.replace("'shape'", "'form'")), "not a dictionary", id="missing-key"),
    pytest.param(npy(GOOD.replace("False", "'no'")), "neither True nor False", id="order"),
    pytest.param(npy(GOOD.replace("<f8", "<x9")), "is not a NumPy type", id="unknown-type"),
    pytest.param(npy(GOOD.replace("'<f8'", "[('a', 7)]")), "is not a NumPy type", id="bad-record"),
    pytest.param(npy(GOOD, version=9), "of version 9", id="version"),
    pytest.param(b"\x93NUMPY\x01", "ends inside its header", id="cut-in-version"),
    pytest.param(b"\x93NUMPY\x01\x00\x10", "ends inside its header", id="cut-in-length"),
    pytest.param(npy("{'descr': '\xff<f8'}", version=3), "not a dictionary", id="not-utf8"),
]


@pytest.mark.parametrize(("content", "message"), MALFORMED)
def test_a_malformed_header_is_one_line(tmp_path, capsys, content, message):
    source = tmp_path / "bad.npy"
    source.write_bytes(content)
    assert cli.main([str(source), str(tmp_path / "out.png")]) == 2
    error = capsys.readouterr().err
    assert error.startswith(f"velmora-png: error: {source}") and error.count("\n") == 1, error
    assert message in error
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.npy"]


@pytest.mark.parametrize(
    ("length", "status", "line"),
    [
        pytest.param(10_000, 0, "", id="at-the-most"),
        pytest.param(10_001, 2, "its header claims 10001 bytes, more than 10000", id="one-beyond"),
    ],
)
def test_a_header_as_long_as_numpy_reads(tmp_path, capsys, length, status, line):
    source = tmp_path / "padded.npy"
    values = np.linspace(0, 1, 20).astype("<f8").tobytes()
    source.write_bytes(npy(GOOD.ljust(length - 1) + "\n", payload=values))
    assert cli.main([str(source), str(tmp_path / "out.png")]) == status
    assert line in capsys.readouterr().err
    assert (tmp_path / "out.png").exists() == (status == 0)


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize(("content", "message"), MALFORMED[:6])
def test_a_malformed_header_fails_only_its_frame(tmp_path, capsys, content, message, jobs):
    sources = [tmp_path / name for name in ("a.npy", "bad.npy", "c.npy")]
    np.save(sources[0], np.zeros((4, 5)))
    sources[1].write_bytes(content)
    np.save(sources[2], np.zeros((2, 4, 5)))
    out = tmp_path / "out"
    assert cli.main([*map(str, sources), "--out-dir", str(out), "-j", jobs]) == 1
    captured = capsys.readouterr()
    assert captured.err.startswith(f"velmora-png: error: {sources[1]}")
    assert captured.err.count("\n") == 1 and message in captured.err
    assert sorted(p.name for p in out.iterdir()) == ["a.png", "c_0000.png", "c_0001.png"]
    assert captured.out.startswith("wrote 3 of 4 frames")


def png_chunk(kind, data=b""):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_declaring(width, height, rows=None):
    """A 16-bit grey PNG whose header declares the size, with no pixels or
    with the rows given, whatever their length."""
    header = struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0)
    data = b"" if rows is None else png_chunk(b"IDAT", zlib.compress(rows))
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + data + png_chunk(b"IEND")


def camera_png():
    levels = np.random.default_rng(1).integers(1, 65535, (64, 64)).astype(np.uint16)
    encoded = io.BytesIO()
    Image.fromarray(levels).save(encoded, format="PNG")
    return encoded.getvalue()


@pytest.mark.parametrize(
    ("content", "message"),
    [
        pytest.param(
            lambda: camera_png()[: len(camera_png()) // 2],
            "is cut short: a 64x64 16-bit picture needs 8256 bytes of rows, and its data holds",
            id="cut-in-its-pixels",
        ),
        pytest.param(
            lambda: png_declaring(2, 16384, rows=bytes(3330)),
            "is cut short: a 2x16384 16-bit picture needs 81920 bytes of rows, and its data "
            "holds 3330",
            id="fewer-rows-than-it-claims",  # which Pillow drew black
        ),
        pytest.param(
            lambda: b"\x89PNG\r\n\0\0" + bytes(100),
            "is not a readable PNG picture: cannot identify image file",
            id="signature-cut-short",
        ),
        pytest.param(
            lambda: png_declaring(16384, 16384),
            "is a 16384x16384 PNG picture, more pixels than Pillow decodes",
            id="beyond-what-pillow-decodes",
        ),
        pytest.param(
            lambda: png_declaring(8000, 8000),
            "is cut short: a 8000x8000 16-bit picture needs more than its 45 bytes can hold",
            id="claiming-more-than-it-holds",
        ),
    ],
)
def test_a_png_that_cannot_be_read_is_one_line(tmp_path, capsys, content, message):
    source = tmp_path / "depth.png"
    source.write_bytes(content())
    assert cli.main([str(source), str(tmp_path / "out.png"), "--scale", "mm"]) == 2
    error = capsys.readouterr().err
    assert error.startswith(f"velmora-png: error: {source} ") and error.count("\n") == 1, error
    assert message in error
    assert sorted(p.name for p in tmp_path.iterdir()) == ["depth.png"]


class PngStream:
    """A stream that begins as a PNG does and goes on with zeros, to length
    bytes in all (for ever if None), or fails to read after its start."""

    name = "depth.png"

    def __init__(self, length=None, failure=None):
        self.length, self.failure, self.given = length, failure, 0

    def read(self, count):
        if self.given == 0:
            self.given = count
            return b"\x89PNG\r\n\x1a\n"[:count]
        if self.failure is not None:
            raise self.failure
        if self.length is not None:
            count = min(count, self.length - self.given)
        self.given += count
        return bytes(count)


# The most bytes a PNG file of a frame may have: twice those of the largest
# frame's 16-bit values.
LARGEST_PNG = 2**30


@pytest.mark.parametrize(
    ("stream", "message"),
    [
        pytest.param(
            lambda: PngStream(),
            f"the stream depth.png is a PNG file of more than {LARGEST_PNG} bytes, beyond any "
            "frame",
            id="endless",
        ),
        pytest.param(
            lambda: PngStream(length=LARGEST_PNG),
            "the stream depth.png is not a readable PNG picture",
            id="as-long-as-the-largest",
        ),
        pytest.param(
            lambda: PngStream(failure=OSError(errno.EIO, "Input/output error")),
            "cannot read the stream depth.png: Input/output error",
            id="read-fails",
        ),
    ],
)
def test_a_png_stream_is_read_up_to_the_largest_frame(tmp_path, stream, message):
    with pytest.raises(velmora_png.FrameError) as refusal:
        velmora_png.write_png(stream(), tmp_path / "out.png", scale="mm")
    assert str(refusal.value).startswith(message)
    assert list(tmp_path.iterdir()) == []


def test_a_png_too_large_for_memory_is_one_line(tmp_path, monkeypatch, capsys):
    def no_memory(image):
        raise MemoryError()

    source = tmp_path / "depth.png"
    source.write_bytes(camera_png())
    monkeypatch.setattr(Image.Image, "load", no_memory)
    assert cli.main([str(source), str(tmp_path / "out.png"), "--scale", "mm"]) == 2
    assert capsys.readouterr().err == f"velmora-png: error: not enough memory to read {source}\n"


# The reader's buffer a file is opened with: one that holds a small part of
# the file, and one that holds it whole (CPython 3.14 opens files with 128
# KiB, earlier ones with the file system's block, often 4 KiB).
BUFFER_SIZES = [pytest.param(512, id="small-buffer"), pytest.param(1 << 20, id="large-buffer")]


def cut_short(declared, following):
    return f"is cut short: its header declares {declared} bytes of values, and {following} follow"


@pytest.mark.parametrize("buffer_size", BUFFER_SIZES)
@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize(
    ("content", "options", "cut", "lines"),
    [
        pytest.param(
            lambda: np.zeros((40, 50), np.float32), [], 200, [cut_short(8000, 72)], id="frame"
        ),
        # Cut inside the header, read before the cut: none of the values is left.
        pytest.param(
            lambda: np.zeros((40, 50), np.float32),
            [],
            100,
            [cut_short(8000, 0)],
            id="frame-cut-in-its-header",
        ),
        # The first frame's values begin in the 200 bytes left, the others' past them.
        pytest.param(
            lambda: np.zeros((3, 40, 50), np.float32),
            [],
            200,
            [cut_short(8000, 72), cut_short(8000, 0), cut_short(8000, 0)],
            id="stack",
        ),
        # Read whole for any of its frames.
        pytest.param(
            lambda: np.asfortranarray(np.zeros((3, 40, 50))),
            [],
            200,
            [cut_short(48000, 72)] * 3,
            id="fortran-stack",
        ),
        pytest.param(
            lambda: np.zeros((40, 50), "<f4").tobytes(),
            ["--size", "50x40"],
            200,
            ["has 200 bytes; 50x40 float32 needs 8000"],
            id="raw-frame",
        ),
    ],
)
def test_a_file_cut_short_while_it_is_read(
    tmp_path, monkeypatch, capsys, content, options, cut, lines, jobs, buffer_size
):
    """The file loses its values between the header and the read: once a
    mapped file, a SIGBUS that killed the process. One line a frame, the
    same whether the reader's buffer took in the values before the cut or
    not, and no picture."""
    values = content()
    if isinstance(values, bytes):
        source = tmp_path / "cut.raw"
        source.write_bytes(values)
    else:
        source = tmp_path / "cut.npy"
        np.save(source, values)
    real_read_into = reading.read_into

    def cut_then_read(stream, buffer):
        with open(source, "r+b") as cutting:
            cutting.truncate(cut)
        return real_read_into(stream, buffer)

    monkeypatch.setattr(reading, "open_input", lambda path: open(path, "rb", buffering=buffer_size))
    monkeypatch.setattr(reading, "read_into", cut_then_read)
    stack = len(lines) > 1
    if stack:
        arguments = [str(source), "--out-dir", str(tmp_path / "out"), "-j", jobs]
    else:
        arguments = [str(source), str(tmp_path / "out.png"), *options]
    assert cli.main(arguments) == (1 if stack else 2)
    error = capsys.readouterr().err
    assert sorted(error.splitlines()) == sorted(
        f"velmora-png: error: {source} {line}" for line in lines
    )
    assert list(tmp_path.rglob("*.png")) == []


def npy_bytes(array):
    saved = io.BytesIO()
    np.save(saved, array)
    return saved.getvalue()


@pytest.mark.parametrize(
    ("sent", "options"),
    [
        pytest.param(b"\x93NUMPY", [], id="in-the-npy-header"),
        pytest.param(npy_bytes(np.zeros((4, 5)))[:-8], [], id="in-the-npy-values"),
        pytest.param(b"\0" * 8, ["--size", "2x2"], id="in-a-raw-frame"),
    ],
)
def test_an_input_that_fails_part_way_is_one_line(tmp_path, sent, options):
    """Standard input is a socket whose peer went away with data of ours
    unread: what was sent reads, then the next read fails."""
    ours, theirs = socket.socketpair()
    with ours, theirs:
        theirs.sendall(sent)
        ours.sendall(b"unread")
        theirs.close()
        finished = processes.run(
            [COMMAND, "-", tmp_path / "out.png", *options], stdin=ours, capture_output=True
        )
    assert finished.returncode == 2
    assert (
        finished.stderr
        == b"velmora-png: error: cannot read standard input: Connection reset by peer\n"
    )
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize(
    "size", [6, 8, 100], ids=["as-long-as-the-first-read", "longer", "far-longer"]
)
def test_raw_standard_input_longer_than_its_frame_is_refused(tmp_path, size):
    """A 1x1 frame is 4 bytes, fewer than velmora-png reads to tell the
    kinds of input apart."""
    finished = processes.run(
        [COMMAND, "-", tmp_path / "out.png", "--size", "1x1"],
        input=b"\0" * size,
        capture_output=True,
    )
    assert (finished.returncode, finished.stderr) == (
        2,
        b"velmora-png: error: standard input has more than 4 bytes; 1x1 float32 needs 4\n",
    )


def limited_run(arguments, address_space):
    """The command with its address space limited, as ulimit -v does. A
    command that hangs there fails the test, not the run."""
    return subprocess.run(
        ["prlimit", f"--as={address_space}", "--", COMMAND, *map(str, arguments)],
        capture_output=True,
        text=True,
        timeout=120,
    )


GIB = 2**30


@pytest.mark.parametrize(
    ("size", "address_space", "message"),
    [
        pytest.param(
            "30000x30000",
            3 * GIB,
            "a 30000x30000 frame has more than 268435456 pixels (16384x16384), the most "
            "velmora-png converts",
            id="beyond-any-depth-buffer",
        ),
        pytest.param(
            "16385x16384",
            3 * GIB,
            "a 16385x16384 frame has more than 268435456 pixels",
            id="a-column-beyond-any-depth-buffer",
        ),
        pytest.param(
            "16384x16384",
            3 * GIB,
            "a 16384x16384 frame needs about 4.0 GiB to convert; this process may use 3.0 GiB",
            id="the-largest-depth-buffer-beyond-the-limit",
        ),
        pytest.param(
            "15000x15000",
            3 * GIB,
            "a 15000x15000 frame needs about 3.4 GiB to convert; this process may use 3.0 GiB",
            id="beyond-the-limit",
        ),
        # Just what the frame needs: it is read, and /dev/zero is too long.
        pytest.param(
            "15000x15000",
            15000 * 15000 * 16,
            "/dev/zero has more than 900000000 bytes",
            id="at-the-limit",
        ),
    ],
)
@needs_an_address_space_limit
def test_a_size_is_weighed_before_it_is_read(tmp_path, size, address_space, message):
    """/dev/zero never ends: reading it for a size would take the memory
    the size needs and then some, which the limit would turn into a
    MemoryError."""
    finished = limited_run(["/dev/zero", tmp_path / "out.png", "--size", size], address_space)
    assert finished.returncode == 2
    assert finished.stderr.count("\n") == 1 and message in finished.stderr, finished.stderr


def png_file(tmp, content):
    (tmp / "depth.png").write_bytes(content)
    return tmp / "depth.png"


@pytest.mark.parametrize(
    ("arguments", "address_space", "message"),
    [
        pytest.param(
            # Beyond the size Pillow warns about as well, which is no line.
            lambda tmp: [png_file(tmp, png_declaring(12000, 10000)), "--scale", "mm"],
            3 * 2**29,
            "a 12000x10000 frame needs about 1.8 GiB to convert; this process may use 1.5 GiB",
            id="png-beyond-the-limit",
        ),
        pytest.param(
            # Its rays and distances take 128 bytes a pixel; a byte less would fit.
            lambda tmp: ["--scene", "--size", "6000x6000"],
            6000 * 6000 * 127,
            "a 6000x6000 frame needs about 4.3 GiB to convert; this process may use 4.3 GiB",
            id="scene-beyond-the-limit",
        ),
    ],
)
@needs_an_address_space_limit
def test_a_picture_is_weighed_before_it_is_drawn(tmp_path, arguments, address_space, message):
    """A PNG's pixels, or the scene's, would take the memory the size needs
    and then some, which the limit would turn into a MemoryError."""
    command = arguments(tmp_path)
    command[1:1] = [tmp_path / "out.png"]
    finished = limited_run(command, address_space)
    assert finished.returncode == 2
    assert finished.stderr.count("\n") == 1 and message in finished.stderr, finished.stderr


def machine_memory():
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


@pytest.mark.parametrize(
    "address_space",
    [
        pytest.param(lambda: resource.RLIM_INFINITY, id="unlimited"),
        pytest.param(machine_memory, id="limited-to-the-machine-memory"),
    ],
)
@needs_an_address_space_limit
def test_a_stack_beyond_the_machine_memory_is_refused(tmp_path, address_space):
    """A Fortran-ordered stack is read whole for each of its frames; 16 of
    the largest depth buffers need 64 GiB."""
    if machine_memory() >= 64 * GIB:
        pytest.skip("the machine holds the stack")
    if resource.getrlimit(resource.RLIMIT_AS)[1] != resource.RLIM_INFINITY:
        pytest.skip("the address space has a hard limit")
    source = tmp_path / "stack.npy"
    source.write_bytes(
        npy("{'descr': '<f4', 'fortran_order': True, 'shape': (16, 16384, 16384), }", payload=b"")
    )
    holding_its_values(source, 16 * 16384 * 16384 * 4)
    finished = limited_run([source, "--out-dir", tmp_path / "out", "-j", "1"], address_space())
    assert finished.returncode == 1
    lines = finished.stderr.splitlines()
    assert lines == [
        f"velmora-png: error: {source}[{k}]: 16 16384x16384 frames need about 64.0 GiB to "
        f"convert; this machine has {machine_memory() / GIB:.1f} GiB"
        for k in range(16)
    ]


def no_sysconf(monkeypatch):
    def unknown(name):
        raise ValueError(f"unrecognized configuration name {name}")

    monkeypatch.setattr(os, "sysconf", unknown)


@pytest.mark.parametrize(
    "lacking",
    [
        pytest.param(no_sysconf, id="memory-size"),
        pytest.param(
            lambda monkeypatch: monkeypatch.setitem(sys.modules, "resource", None),
            id="resource-limits",
        ),
    ],
)
def test_a_system_that_does_not_tell_its_memory(tmp_path, monkeypatch, capsys, lacking):
    lacking(monkeypatch)
    np.save(tmp_path / "frame.npy", np.zeros((4, 5)))
    assert cli.main([str(tmp_path / "frame.npy"), str(tmp_path / "out.png")]) == 0
    assert capsys.readouterr().err == ""
    assert (tmp_path / "out.png").exists()


def holding_its_values(source, count):
    """The file made as long as its header says, without taking the disk
    its zeros would: a stack that a batch plans, frame by frame."""
    os.truncate(source, source.stat().st_size + count)


def header_only(shape, fortran_order=False):
    header = f"{{'descr': '<f4', 'fortran_order': {fortran_order}, 'shape': {shape}, }}"
    return npy(header, payload=b"")


@pytest.mark.parametrize(
    ("shape", "fortran_order", "batch", "message", "lines"),
    [
        pytest.param(
            (2, 16385, 16384),
            False,
            True,
            "a 16384x16385 frame has more than 268435456 pixels",
            1,
            id="stack-of-frames-beyond-any-depth-buffer",
        ),
        pytest.param(
            (2, 15000, 15000),
            False,
            True,
            "a 15000x15000 frame needs about 3.4 GiB to convert; this process may use 3.0 GiB",
            1,
            id="stack-of-frames-beyond-the-limit",
        ),
        pytest.param(
            (3, 12000, 12000),
            True,
            True,
            "3 12000x12000 frames need about 6.4 GiB to convert; this process may use 3.0 GiB",
            3,  # each of its frames reads the whole
            id="fortran-ordered-stack-beyond-the-limit",
        ),
        pytest.param(
            (12000, 12000),
            False,
            False,
            "its header declares 576000000 bytes of values, and 0 follow",
            1,
            id="frame-within-the-limit-read",
        ),
        pytest.param(
            (3, 12000, 12000),
            False,
            "archived",
            "3 12000x12000 frames need about 6.4 GiB to convert; this process may use 3.0 GiB",
            1,  # an archive's array is read whole
            id="archived-stack-beyond-the-limit",
        ),
    ],
)
@needs_an_address_space_limit
def test_a_header_is_refused_for_its_size_alone(
    tmp_path, shape, fortran_order, batch, message, lines
):
    """The sizes its header declares are checked before anything is read or
    allocated, a stack's frames each on its own, and a stack read whole as
    a whole: a file of no values says that, and nothing more."""
    if batch == "archived":
        # Read whole, by one picture as by a batch, which would refuse it as
        # cut short before it weighed the frames.
        source = tmp_path / "header.npz"
        with zipfile.ZipFile(source, "w") as archive:
            archive.writestr("depth.npy", header_only(shape, fortran_order))
        batch = False
    else:
        source = tmp_path / "header.npy"
        source.write_bytes(header_only(shape, fortran_order))
    if batch:
        holding_its_values(source, math.prod(shape) * 4)
    target = ["--out-dir", tmp_path / "out"] if batch else [tmp_path / "out.png"]
    finished = limited_run([source, *target], 3 * 2**30)
    assert finished.returncode == (1 if batch else 2)
    assert finished.stderr.count("\n") == lines, finished.stderr
    assert all(message in line for line in finished.stderr.splitlines()), finished.stderr


@pytest.mark.parametrize(
    ("name", "content", "options"),
    [
        pytest.param("frame.raw", b"\0" * 16, ["--size", "2x2"], id="raw"),
        pytest.param("frame.npy", npy(GOOD), [], id="npy"),
    ],
)
def test_an_allocation_that_fails_is_one_line(
    tmp_path, monkeypatch, capsys, name, content, options
):
    def no_memory(stream, buffer):
        raise MemoryError()

    monkeypatch.setattr(reading, "read_into", no_memory)
    source = tmp_path / name
    source.write_bytes(content)
    assert cli.main([str(source), str(tmp_path / "out.png"), *options]) == 2
    assert capsys.readouterr().err == f"velmora-png: error: not enough memory to read {source}\n"


def signalling_nan_frame():
    bits = np.array([[0x7FA00000, 0x3F000000]], dtype="<u4")
    return bits.view("<f4")


@pytest.mark.parametrize(
    ("values", "flags"),
    [
        pytest.param(signalling_nan_frame, ["--window-depth"], id="signalling-nan"),
        pytest.param(
            lambda: np.array([[np.longdouble("1e4000"), 0.5]]),
            ["--depth", "linear"],
            id="longdouble-beyond-float64",
        ),
    ],
)
def test_values_numpy_warns_about_add_no_line(tmp_path, capsys, values, flags):
    """Such values come from corrupt files too; convert gives them a level."""
    source = tmp_path / "frame.npy"
    np.save(source, values())
    assert cli.main([str(source), str(tmp_path / "out.png"), *flags]) == 0
    assert capsys.readouterr().err == ""


@needs_an_address_space_limit
def test_too_small_an_address_space_to_start_is_one_line(tmp_path):
    """From what the interpreter itself needs to what the imports need, the
    command either runs or says in one line that it cannot start: never a
    traceback (a MemoryError, a library that cannot be mapped, the
    interpreter's stranger errors short of memory)."""
    np.save(tmp_path / "frame.npy", np.zeros((4, 5)))
    statuses = set()
    for megabytes in range(16, 129, 8):
        finished = limited_run([tmp_path / "frame.npy", tmp_path / "out.png"], megabytes << 20)
        if "Fatal Python error: " in finished.stderr:
            # The interpreter's own start, before any line of the command;
            # 3.15 first prints the path configuration it could not finish.
            continue
        statuses.add(finished.returncode)
        lines = finished.stderr.splitlines()
        if finished.returncode == 0:
            assert lines == [], finished.stderr
        else:
            assert finished.returncode == 2 and len(lines) == 1, (megabytes, finished.stderr)
            assert lines[0].startswith("velmora-png: error: "), (megabytes, finished.stderr)
    assert statuses == {0, 2}


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2])
def test_an_archive_in_memory_is_weighed_as_a_file_is(tmp_path, method):
    """A .npz archive read from a stream of no file, whose size is its
    entries' alone: an honest array is drawn, one that claims more than it
    holds is cut short."""
    honest, lying = io.BytesIO(), io.BytesIO()
    with zipfile.ZipFile(honest, "w", method) as archive:
        archive.writestr("depth.npy", npy_bytes(np.full((6, 8), 0.5)))
    with zipfile.ZipFile(lying, "w", method) as archive:
        archive.writestr("depth.npy", header_only((10**8, 2, 2)) + bytes(4000))
    honest.seek(0)
    lying.seek(0)
    frame = velmora_png.write_png(honest, tmp_path / "honest.png")
    assert (frame.width, frame.height) == (8, 6)
    with pytest.raises(velmora_png.FrameError) as refusal:
        velmora_png.write_png(lying, tmp_path / "lying.png")
    assert str(refusal.value) == (
        "the array depth of the stream is cut short: its header declares 1600000000 bytes of "
        "values, and 4000 follow"
    )
