import io
import math
import multiprocessing
import os
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import png_runs
import pytest

# The command-line tool is built on NumPy and Pillow.
np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora  # noqa: E402
import velmora_png  # noqa: E402
from velmora_png import cli, files  # noqa: E402
from velmora_png.depth_kinds import KINDS  # noqa: E402
from velmora_png.picturing import VALUES_PER_BAND  # noqa: E402

NEAR, FAR = 1.0, 20.0
COMMAND = Path(sys.executable).with_name("velmora-png")


def grey_of(depths):
    """The picture convert's levels make, clamped to 0..255."""
    levels = np.array(velmora.convert(np.asarray(depths, dtype=np.float64), NEAR, FAR)[::3])
    return np.clip(levels, 0, 255).reshape(np.shape(depths))


def read_png(path):
    with Image.open(path) as image:
        assert image.mode == "L"
        return np.asarray(image)


def run(*arguments):
    return cli.main([str(argument) for argument in arguments])


def window_frame(height=8, width=12, seed=0):
    """Window depth that is not symmetric top to bottom."""
    return np.random.default_rng(seed).uniform(0.0, 1.0, (height, width)).astype(np.float32)


@pytest.fixture
def frame(tmp_path):
    """A window-depth frame with one pixel beyond the far plane and one
    behind the camera."""
    depth = window_frame()
    depth[0, 0], depth[0, 1] = 1.01, 1.2
    path = tmp_path / "frame.npy"
    np.save(path, depth)
    return depth, path


def snapshot(folder):
    """Every file under folder: kind, permissions and content."""
    found = {}
    for path in sorted(Path(folder).rglob("*")):
        status = path.lstat()
        content = (
            path.read_bytes()
            if stat.S_ISREG(status.st_mode)
            else os.readlink(path)
            if stat.S_ISLNK(status.st_mode)
            else None
        )
        found[path.relative_to(folder)] = (
            stat.S_IFMT(status.st_mode),
            stat.S_IMODE(status.st_mode),
            content,
        )
    return found


def test_built_in_scene_is_converts_picture(tmp_path, capsys):
    output = tmp_path / "scene.png"
    assert run("--scene", output, "--near", NEAR, "--far", FAR, "--size", "64x48") == 0
    picture = read_png(output)
    assert (picture == grey_of(velmora_png.scene(64, 48, NEAR, FAR))).all()
    assert len(np.unique(picture)) > 10  # spheres and ground, not a blank frame
    assert str(output) in capsys.readouterr().out


@pytest.mark.parametrize(
    ("flags", "read_as"),
    [
        pytest.param([], lambda depth: 2 * depth.astype(np.float64) - 1, id="window-by-default"),
        pytest.param(["--depth", "device"], lambda depth: depth, id="device-depth"),
        pytest.param(
            ["--window-depth"], lambda depth: 2 * depth.astype(np.float64) - 1, id="window-depth"
        ),
        pytest.param(
            ["--depth", "device", "--flip"], lambda depth: depth[::-1], id="device-depth-flip"
        ),
        pytest.param(
            ["--flip"],
            lambda depth: (2 * depth.astype(np.float64) - 1)[::-1],
            id="window-depth-flip",
        ),
        pytest.param(
            ["--size", "12x8"],
            lambda depth: 2 * depth.astype(np.float64) - 1,
            id="size-that-matches",
        ),
    ],
)
def test_flags_change_the_picture_as_documented(frame, tmp_path, flags, read_as):
    depth, path = frame
    output = tmp_path / "out.png"
    assert run(path, output, *flags, "--near", NEAR, "--far", FAR) == 0
    assert (read_png(output) == grey_of(read_as(depth))).all()


@pytest.mark.parametrize(
    "shape",
    [(1, 1000), (3, 1000), (700, 1000), (2, VALUES_PER_BAND + 3)],
    ids=["one-row", "three-rows", "several-bands", "rows-wider-than-a-band"],
)
def test_frames_converted_in_bands_match_one_call(tmp_path, shape):
    # Large enough that a frame takes several calls of convert, a band each.
    depth = np.random.default_rng(shape[0]).uniform(-1.1, 1.1, shape)
    frame = velmora_png.write_png(depth, tmp_path / "out.png", near=NEAR, far=FAR, depth="device")
    assert (read_png(tmp_path / "out.png") == grey_of(depth)).all()
    levels = np.array(velmora.convert(depth, NEAR, FAR)[::3])
    assert frame.clamped == np.count_nonzero((levels < 0) | (levels > 255))


def test_raw_frame_of_one_pixel(tmp_path):
    """Four bytes: fewer than a .npy file's magic, which is read first."""
    raw = tmp_path / "pixel.raw"
    raw.write_bytes(np.float32(0.5).tobytes())
    assert run(raw, tmp_path / "out.png", "--size", "1x1") == 0
    assert (read_png(tmp_path / "out.png") == grey_of([[2 * 0.5 - 1]])).all()


def test_raw_float32_input_and_clamping(frame, tmp_path, capsys):
    depth, _ = frame
    raw = tmp_path / "frame.raw"
    raw.write_bytes(depth.astype("<f4").tobytes())
    output = tmp_path / "out.png"
    assert run(raw, output, "--size", "12x8", "--window-depth", "--near", NEAR, "--far", FAR) == 0
    assert (read_png(output) == grey_of(2 * depth.astype(np.float64) - 1)).all()
    # 2 * 1.01 - 1 lies beyond the far plane, and 2 * 1.2 - 1 behind the camera.
    assert "2 pixels clamped" in capsys.readouterr().out


@pytest.mark.parametrize(
    ("dtype", "fortran", "version"),
    [
        pytest.param("<f4", False, (1, 0), id="float32"),
        pytest.param(">f4", False, (1, 0), id="big-endian-float32"),
        pytest.param(">f8", False, (1, 0), id="big-endian-float64"),
        pytest.param("<f2", False, (1, 0), id="float16"),
        pytest.param("=g", False, (1, 0), id="longdouble"),
        pytest.param("<f8", True, (1, 0), id="fortran-order"),
        pytest.param("<f4", False, (2, 0), id="npy-version-2"),
        pytest.param("<f4", False, (3, 0), id="npy-version-3"),
    ],
)
@pytest.mark.parametrize("depth", ["window", "device"])
def test_any_floating_npy_is_read_as_its_values(tmp_path, dtype, fortran, version, depth):
    # Device depth beyond -1..1 too, where the levels leave 0..255.
    values = window_frame() if depth == "window" else 2.8 * window_frame() - 1.4
    values = values.astype(dtype)
    path = tmp_path / "frame.npy"
    with open(path, "wb") as target:
        np.lib.format.write_array(
            target, np.asfortranarray(values) if fortran else values, version=version
        )
    assert run(path, tmp_path / "out.png", "--depth", depth) == 0
    wide = values.astype(np.float64)
    expected = grey_of(2 * wide - 1 if depth == "window" else wide)
    assert (read_png(tmp_path / "out.png") == expected).all()


@pytest.mark.parametrize("dtype", ["=g", ">f8"], ids=["long-double", "big-endian-double"])
def test_wide_device_depth_keeps_double_precision(tmp_path, dtype):
    # The last double of level 44, whose nearest float32 has level 45.
    path = tmp_path / "frame.npy"
    np.save(path, np.array([[0.5087719298245613]], dtype=dtype))
    assert run(path, tmp_path / "out.png", "--depth", "device") == 0
    assert read_png(tmp_path / "out.png").tolist() == [[44]]


def save(tmp, array, name="bad.npy"):
    np.save(tmp / name, array)
    return tmp / name


def declaring(shape, payload=b""):
    """The bytes of a .npy file whose header declares shape, then payload."""
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        header, {"descr": "<f8", "fortran_order": False, "shape": shape}
    )
    return header.getvalue() + payload


def npy_declaring(tmp, shape, payload=b""):
    path = tmp / "declared.npy"
    path.write_bytes(declaring(shape, payload))
    return path


def fed_fifo(tmp, content):
    """A FIFO that a thread writes content into once the run opens it."""
    fifo = tmp / "fed.npy"
    os.mkfifo(fifo)

    def feed():
        try:
            png_runs.wait_for(lambda: png_runs.feed(fifo, content))
        except BrokenPipeError:  # the reader had what it needed
            pass

    threading.Thread(target=feed, daemon=True).start()
    return fifo


def raw_file(tmp, name, size):
    (tmp / name).write_bytes(b"\0" * size)
    return tmp / name


def symbolic_link(tmp, name, target):
    (tmp / name).symlink_to(target)
    return tmp / name


def folder(tmp, name):
    (tmp / name).mkdir()
    return tmp / name


def block_device(tmp):
    if os.getuid() != 0:
        pytest.skip("making a device node needs root")
    path = tmp / "disk.png"
    os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(7, 250))
    return path


# Each case: the arguments, made in a folder that holds frame.npy, and what
# the one line on stderr says. The run must end with status 2 and change no
# file in the folder.
BAD_RUNS = [
    pytest.param(
        lambda tmp: ["frame.npy"], "give an input and the PNG to write", id="output-forgotten"
    ),
    pytest.param(
        lambda tmp: ["frame.npy", save(tmp, window_frame(), "other.npy")],
        "does not end in .png",
        id="output-not-png",
    ),
    pytest.param(
        lambda tmp: [raw_file(tmp, "in.PNG", 16), "in.PNG", "--size", "2x2"],
        "is the input",
        id="output-is-input",
    ),
    pytest.param(
        lambda tmp: [
            raw_file(tmp, "in.raw", 16),
            symbolic_link(tmp, "link.png", "in.raw"),
            "--size",
            "2x2",
        ],
        "is the input",
        id="output-links-to-input",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", folder(tmp, "dir.png")],
        "is a folder",
        id="output-is-folder",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", block_device(tmp)],
        "neither a regular file",
        id="output-is-block-device",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((0, 5), np.float32)), "out.png"],
        "empty frame (5x0)",
        id="empty-frame",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((4, 0, 5), np.float32)), "out.png"],
        "empty frame",
        id="stack-of-empty-frames",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "out.png", "--near", "5", "--far", "5"],
        "0 < near < far",
        id="near-equals-far",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "out.png", "--near", "5", "--far", "2"],
        "0 < near < far",
        id="far-below-near",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "out.png", "--near", "0"], "0 < near < far", id="near-zero"
    ),
    pytest.param(
        lambda tmp: ["--scene", "out.png", "--near", "-1"],
        "0 < near < far",
        id="scene-near-negative",
    ),
    pytest.param(
        lambda tmp: ["--scene", "out.png", "--near", "5", "--far", "5"],
        "near 5 and far 5: a perspective projection needs 0 < near < far",
        id="scene-near-equals-far",
    ),
    pytest.param(
        lambda tmp: [raw_file(tmp, "raw", 16), "out.png", "--size", "100000x100000"],
        "the most velmora-png converts",
        id="size-beyond-any-depth-buffer",
    ),
    pytest.param(
        lambda tmp: ["--scene", "out.png", "--size", "100000x100000"],
        "the most velmora-png converts",
        id="scene-beyond-any-depth-buffer",
    ),
    pytest.param(
        lambda tmp: [npy_declaring(tmp, (100000, 100000)), "out.png"],
        "the most velmora-png converts",
        id="npy-header-beyond-any-depth-buffer",
    ),
    pytest.param(
        lambda tmp: [npy_declaring(tmp, (4, 4), b"\0" * 100), "out.png"],
        "is cut short",
        id="npy-cut-short",
    ),
    pytest.param(
        # No size to compare with beforehand: the values are counted as read.
        lambda tmp: [fed_fifo(tmp, declaring((4, 4), b"\0" * 100)), "out.png"],
        "fed.npy is cut short: its header declares 128 bytes of values, and 100 follow",
        id="npy-from-a-fifo-cut-short",
    ),
    pytest.param(
        lambda tmp: [npy_declaring(tmp, (100000, 1000, 2000)), "out.png"],
        "100000 2000x1000 frames need about 2980.2 GiB to convert; ",
        id="stack-beyond-memory",
    ),
    pytest.param(
        lambda tmp: ["/dev/zero", "out.png", "--size", "2x2"],
        "has more than 16 bytes",
        id="raw-never-ends",
    ),
    pytest.param(
        lambda tmp: [raw_file(tmp, "raw", 8), "out.png", "--size", "1x1"],
        "has more than 4 bytes; 1x1 float32 needs 4",
        id="raw-longer-than-the-first-bytes-read",
    ),
    pytest.param(
        lambda tmp: [raw_file(tmp, "raw", 10), "out.png", "--size", "2x2"],
        "has 10 bytes",
        id="raw-too-short",
    ),
    pytest.param(
        lambda tmp: [raw_file(tmp, "raw", 16), "out.png"], "--size", id="raw-without-size"
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((4, 4), np.int32)), "out.png"],
        "holds 32-bit integers",
        id="int32",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((4, 4), bool)), "out.png"], "holds booleans", id="bool"
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((4, 4), np.complex64)), "out.png"],
        "holds complex numbers",
        id="complex",
    ),
    pytest.param(lambda tmp: [save(tmp, np.array([["x"]])), "out.png"], "holds text", id="text"),
    pytest.param(
        lambda tmp: [save(tmp, np.array([[None]], dtype=object)), "out.png"],
        "holds Python objects",
        id="pickled-objects",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((2, 2, 2, 2))), "out.png"],
        "array of shape (2, 2, 2, 2)",
        id="4-D",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((3, 4, 4))), "out.png"],
        "stack of 3 frames",
        id="stack-without-out-dir",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((4, 4))), "out.png", "--size", "5x4"],
        "is 4x4, not 5x4",
        id="size-mismatch",
    ),
    pytest.param(
        lambda tmp: ["missing.npy", "out.png"], "cannot read missing.npy", id="missing-input"
    ),
    pytest.param(lambda tmp: [".", "out.png"], "cannot read", id="input-is-folder"),
    pytest.param(
        lambda tmp: ["frame.npy", "no-folder/out.png"], "cannot write", id="output-folder-missing"
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "out.png", "--size", "2by2"], "not WIDTHxHEIGHT", id="bad-size"
    ),
    *[
        pytest.param(
            lambda tmp, size=size: ["frame.npy", "out.png", "--size", size],
            f"'{size}' is not WIDTHxHEIGHT",
            id=f"size-{size}",
        )
        for size in ("0x2", "2x0", "x2", "2x")
    ],
    pytest.param(
        lambda tmp: ["frame.npy", "--out-dir", "frame.npy"],
        "the output folder frame.npy is there and is not a folder",
        id="out-dir-is-a-file",
    ),
    pytest.param(
        lambda tmp: [raw_file(tmp, "in.png", 16), "--size", "2x2", "--out-dir", "."],
        "is the input",
        id="batch-output-is-input",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "frame.npy/out.png"],
        "cannot write frame.npy/out.png: Not a directory",
        id="output-folder-is-a-file",
    ),
    pytest.param(
        lambda tmp: ["/proc/self/mem", "out.png"],
        "cannot read /proc/self/mem: Input/output error",
        id="input-fails-to-read",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.zeros((0, 4, 5), np.float32)), "out.png"],
        "holds a stack of no frames",
        id="stack-of-no-frames",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "out.png", "--near", "one"],
        "'one' is not a number",
        id="bad-near",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "out.png", "--far", "nan"], "not a finite number", id="nan-far"
    ),
    *[
        pytest.param(
            lambda tmp, level=level: ["frame.npy", "out.png", "--no-data", level],
            f"argument --no-data: '{level}' is not a grey level",
            id=f"no-data-{level}",
        )
        for level in ("dark", "-1", "1.5")
    ],
    pytest.param(
        lambda tmp: ["frame.npy", "-j", "0", "--out-dir", "out"],
        "not a number of processes",
        id="zero-jobs",
    ),
    pytest.param(
        lambda tmp: ["--scene", "out.png", "--window-depth"],
        "describes input files",
        id="scene-window-depth",
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "--scene", "out.png"], "writes one picture", id="scene-with-input"
    ),
    pytest.param(
        lambda tmp: ["--out-dir", "out"], "needs one or more inputs", id="out-dir-without-inputs"
    ),
    pytest.param(
        lambda tmp: ["frame.npy", "out.png", "--dask", "local"],
        "--dask converts the frames of --out-dir DIR",
        id="dask-without-out-dir",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, np.zeros((4, 4)), "frame.npy"),
            save(folder(tmp, "sub"), np.zeros((4, 4)), "frame.npy"),
            "--out-dir",
            "out",
        ],
        "would both be written to",
        id="outputs-collide",
    ),
]


@pytest.mark.parametrize(("arguments", "message"), BAD_RUNS)
def test_bad_runs_end_in_one_line_and_change_nothing(
    tmp_path, monkeypatch, capsys, arguments, message
):
    monkeypatch.chdir(tmp_path)
    np.save(tmp_path / "frame.npy", window_frame())
    made = arguments(tmp_path)
    before = snapshot(tmp_path)
    assert run(*made) == 2
    error = capsys.readouterr().err
    assert error.startswith("velmora-png: error:") and error.count("\n") == 1, error
    assert message in error
    assert snapshot(tmp_path) == before


def test_outputs_that_are_not_regular_files(tmp_path, frame):
    _, path = frame
    # A symbolic link to a device is written through and stays a link.
    (tmp_path / "null.png").symlink_to("/dev/null")
    assert run(path, tmp_path / "null.png") == 0
    assert (tmp_path / "null.png").is_symlink() and stat.S_ISCHR(os.stat("/dev/null").st_mode)
    # So is a link to a regular file, which is replaced with the picture.
    (tmp_path / "old.png").write_bytes(b"old")
    (tmp_path / "link.png").symlink_to("old.png")
    assert run(path, tmp_path / "link.png") == 0
    assert (tmp_path / "link.png").is_symlink() and (
        read_png(tmp_path / "old.png") == read_png_of(path)
    ).all()
    # A FIFO is written into, not replaced.
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    assert run(path, fifo) == 0
    reader.join()
    assert stat.S_ISFIFO(fifo.lstat().st_mode) and received[0].startswith(b"\x89PNG")
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "frame.npy",
        "link.png",
        "null.png",
        "old.png",
        "pipe.png",
    ]


def read_png_of(path):
    """What velmora-png makes of a window-depth file."""
    return grey_of(2 * np.load(path).astype(np.float64) - 1)


@pytest.mark.parametrize(
    ("umask", "existing_mode", "expected_mode"),
    [
        pytest.param(0o022, None, 0o644, id="new-umask-022"),
        pytest.param(0o077, None, 0o600, id="new-umask-077"),
        pytest.param(0o002, None, 0o664, id="new-umask-002"),
        pytest.param(0o022, 0o640, 0o640, id="replaced-keeps-0640"),
        pytest.param(0o077, 0o664, 0o664, id="replaced-keeps-0664"),
    ],
)
def test_output_modes(tmp_path, frame, umask, existing_mode, expected_mode):
    _, path = frame
    output = tmp_path / "out.png"
    if existing_mode is not None:
        output.write_bytes(b"old")
        output.chmod(existing_mode)
    previous = os.umask(umask)
    try:
        assert run(path, output) == 0
    finally:
        os.umask(previous)
    assert stat.S_IMODE(output.stat().st_mode) == expected_mode


STOP_SIGNALS = [
    pytest.param(signum, id=signum.name)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
]


@pytest.mark.parametrize("signum", STOP_SIGNALS)
def test_a_signal_while_writing_leaves_the_old_file(tmp_path, frame, monkeypatch, capsys, signum):
    _, path = frame
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    real_replace = os.replace

    def signalled_replace(source, target):
        os.kill(os.getpid(), signum)
        real_replace(source, target)

    monkeypatch.setattr(files.os, "replace", signalled_replace)
    # Whatever the suite inherited: an ignored signal would stay ignored.
    default = signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL
    previous = signal.signal(signum, default)
    try:
        assert run(path, output) == 128 + signum
        assert signal.getsignal(signum) is default  # the handlers are put back
    finally:
        signal.signal(signum, previous)
    assert capsys.readouterr().err == f"velmora-png: stopped by {signal.Signals(signum).name}\n"
    assert output.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy", "out.png"]


@pytest.mark.parametrize(
    ("signum", "to_group"),
    [
        *[pytest.param(param.values[0], False, id=param.id) for param in STOP_SIGNALS],
        # Ctrl-C at a terminal reaches the workers too.
        pytest.param(signal.SIGINT, True, id="SIGINT-to-the-process-group"),
    ],
)
@pytest.mark.parametrize("jobs", [pytest.param("1", id="j1"), pytest.param("2", id="j2")])
def test_the_command_stops_on_a_signal(tmp_path, frame, signum, to_group, jobs):
    """A frame waits on a FIFO that nobody writes: the run must stop at the
    signal, with one line, leaving the pictures already written whole."""
    _, path = frame
    fifo = tmp_path / "waiting.npy"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    command = png_runs.start([path, fifo, "--out-dir", out, "-j", jobs], text=True)
    deadline = time.monotonic() + 30
    while not (out / "frame.png").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    if to_group:
        os.killpg(command.pid, signum)
    else:
        command.send_signal(signum)
    _, error = command.communicate(timeout=30)
    assert command.returncode == 128 + signum
    assert error == f"velmora-png: stopped by {signal.Signals(signum).name}\n"
    assert sorted(p.name for p in out.iterdir()) == ["frame.png"]


@pytest.fixture
def recording(tmp_path):
    """A run's frames, a stack, and a file that is not a frame."""
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    frames = {f"frame_{k:04}.npy": window_frame(seed=k) for k in range(3)}
    for name, depth in frames.items():
        np.save(run_dir / name, depth)
    stack = np.stack([window_frame(seed=10 + k) for k in range(3)])
    np.save(run_dir / "stack.npy", stack)
    np.save(run_dir / "labels.npy", np.zeros((8, 12), np.int64))
    expected = {name.replace(".npy", ".png"): depth for name, depth in frames.items()}
    expected.update({f"stack_{k:04}.png": depth for k, depth in enumerate(stack)})
    sources = sorted(run_dir.iterdir())
    return sources, {
        name: grey_of(2 * depth.astype(np.float64) - 1) for name, depth in expected.items()
    }


def check_pictures(out, expected):
    assert sorted(p.name for p in out.iterdir()) == sorted(expected)
    for name, picture in expected.items():
        assert (read_png(out / name) == picture).all(), name


@pytest.mark.parametrize("jobs", [pytest.param("1", id="j1"), pytest.param("3", id="j3")])
def test_batch_writes_every_frame_and_reports_the_failure(tmp_path, recording, capsys, jobs):
    sources, expected = recording
    out = tmp_path / "pictures"
    assert run(*sources, "--out-dir", out, "--window-depth", "-j", jobs) == 1
    check_pictures(out, expected)
    captured = capsys.readouterr()
    labels = [source for source in sources if source.name == "labels.npy"][0]
    assert (
        captured.err
        == f"velmora-png: error: {labels} holds 64-bit integers, not floating-point depth values\n"
    )
    assert captured.out == f"wrote 6 of 7 frames to {out} (1 failed, 0 pixels clamped to 0..255)\n"


def open_terminal():
    """The (parent, child) ends of a pseudo-terminal of 24 rows of 80
    columns, as a terminal's window has: a new one has 0 of each, on which
    tqdm from 4.70 on draws no bar."""
    import fcntl
    import pty
    import termios

    parent, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    return parent, child


def read_to_the_end(terminal):
    """What a terminal's other end was sent, once that end is closed."""
    chunks = []
    while True:
        try:
            chunk = os.read(terminal, 65536)
        except OSError:  # EIO: closed, and all of it read
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode()


WITHOUT_TQDM = (
    "import sys; sys.modules['tqdm'] = None; from velmora_png import cli; sys.exit(cli.main())"
)


@pytest.mark.parametrize(
    ("terminal", "tqdm"),
    [(False, True), (True, True), (True, False)],
    ids=["pipe", "terminal", "terminal-without-tqdm"],
)
def test_progress_bar_only_on_a_terminal(tmp_path, recording, terminal, tqdm):
    sources, _ = recording
    labels = [source for source in sources if source.name == "labels.npy"][0]
    failure = f"velmora-png: error: {labels} holds 64-bit integers, not floating-point depth values"
    if terminal:
        parent, child = open_terminal()
    command = [COMMAND] if tqdm else [sys.executable, "-c", WITHOUT_TQDM]
    finished = subprocess.run(
        [*command, sources[0], labels, "--out-dir", tmp_path / "out"],
        stdout=subprocess.PIPE,
        stderr=child if terminal else subprocess.PIPE,
        text=True,
    )
    assert finished.returncode == 1
    if terminal:
        os.close(child)
        error = read_to_the_end(parent)
        os.close(parent)
        if tqdm:
            # The bar is cleared for the failure's line, and counts to 2/2.
            assert f"\r{failure}\r\n" in error and "Traceback" not in error
            assert "2/2" in error and "frame" in error
        else:
            assert error == f"{failure}\r\n"
    else:
        assert finished.stderr == failure + "\n"
    assert finished.stdout.startswith("wrote 1 of 2 frames")


def test_the_progress_bar_runs_no_thread_while_workers_are_forked(tmp_path, recording, monkeypatch):
    """A thread running at a fork may hold a lock the worker then waits on
    for ever."""
    pytest.importorskip("tqdm", reason="the progress bar is tqdm's")
    sources, expected = recording
    parent, child = open_terminal()
    threads = threading.active_count()
    at_fork = []
    real_fork = os.fork

    def counted_fork():
        at_fork.append(threading.active_count())
        return real_fork()

    monkeypatch.setattr(os, "fork", counted_fork)
    try:
        with open(child, "w") as terminal:
            monkeypatch.setattr(sys, "stderr", terminal)
            assert run(*sources, "--out-dir", tmp_path / "out", "--window-depth", "-j", "2") == 1
    finally:
        os.close(parent)
    assert at_fork and max(at_fork) <= threads
    check_pictures(tmp_path / "out", expected)


def test_api_writes_with_any_executor(tmp_path, recording):
    sources, expected = recording
    del expected["stack_0001.png"]  # a folder for each executor below
    # Its workers forked would copy this process while the pools' threads
    # run, and a thread that allocates then leaves the child a lock for ever.
    forkserver = multiprocessing.get_context("forkserver")
    with ThreadPoolExecutor(2) as threads, ProcessPoolExecutor(
        2, mp_context=forkserver
    ) as processes:
        for executor in (None, threads, processes):
            out = tmp_path / f"with-{type(executor).__name__}"
            seen = []
            frames = velmora_png.write_pngs(
                [s for s in sources if s.name != "labels.npy"],
                out,
                near=NEAR,
                far=FAR,
                executor=executor,
                progress=lambda frame, total: seen.append(total),
            )
            (out / "stack_0001.png").unlink()
            check_pictures(out, expected)
            assert sorted(frame.output for frame in frames) == sorted(
                str(out / name) for name in [*expected, "stack_0001.png"]
            )
            assert sorted(frame.source for frame in frames) == sorted(
                [str(source) for source in sources if source.name.startswith("frame_")]
                + [f"{sources[-1]}[{k}]" for k in range(3)]
            )
            assert {frame[2:] for frame in frames} == {(12, 8, 0, None, 0)}
            assert seen == [6] * 6


def test_defaults_of_the_api_and_the_command(tmp_path, frame):
    """Window depth between planes at 1 and 20."""
    depth, path = frame
    written = velmora_png.write_png(depth, tmp_path / "one.png")
    (batch,) = velmora_png.write_pngs([path], tmp_path / "out")
    assert run(path, tmp_path / "command.png") == 0
    for output in ("one.png", "out/frame.png", "command.png"):
        assert (read_png(tmp_path / output) == read_png_of(path)).all(), output
    assert written[2:] == batch[2:] == (12, 8, 2, None, 0)


def test_api_refuses_what_the_command_refuses(tmp_path):
    with pytest.raises(velmora_png.FrameError, match="0 < near < far"):
        velmora_png.write_png(window_frame(), tmp_path / "out.png", near=2, far=1)
    with pytest.raises(velmora_png.FrameError, match="far inf: .* 0 < near < far"):
        velmora_png.write_pngs([], tmp_path / "out", far=float("inf"))
    with pytest.raises(velmora_png.FrameError, match="the array holds 32-bit integers"):
        velmora_png.write_png(np.zeros((2, 2), np.int32), tmp_path / "out.png")
    assert list(tmp_path.iterdir()) == []


def refusal(settings, message, id):
    return pytest.param(settings, message, id=id)


# Settings only a caller of the API can give (the command's parser refuses
# them first, or cannot express them), and the one line each is refused with.
API_REFUSALS = [
    refusal(
        dict(depth="metric"),
        f"depth 'metric' is none of the kinds {', '.join(KINDS)}",
        "unknown-kind",
    ),
    refusal(dict(bits=12), "a picture has 8 or 16 bits a pixel, not 12", "twelve-bits"),
    *[
        refusal(
            dict(no_data=level),
            f"the level of pixels without depth, {level}, is not in 0..255",
            f"no-data-{id}",
        )
        for level, id in [(True, "boolean"), (1.0, "float"), (-1, "negative"), (256, "above")]
    ],
    refusal(
        dict(no_data=65536, bits=16),
        "the level of pixels without depth, 65536, is not in 0..65535",
        "no-data-above-16-bits",
    ),
    refusal(
        dict(scale="inch"),
        "the scale 'inch' is neither units a metre (1000, 5000) nor one of mm, cm, dm, m",
        "scale-unknown-unit",
    ),
    *[
        refusal(
            dict(scale=scale), f"the scale {scale!r} is not a number of units a metre above 0", id
        )
        for scale, id in [
            (True, "scale-boolean"),
            ([1000], "scale-list"),
            (0, "scale-zero"),
            (math.inf, "scale-infinite"),
            (math.nan, "scale-nan"),
        ]
    ],
    refusal(
        dict(scale="-5"),
        "the scale -5.0 is not a number of units a metre above 0",
        "scale-negative-text",
    ),
    *[
        refusal(
            dict(display_range=given),
            f"the display range {given!r} is neither 'auto' nor two distances",
            id,
        )
        for given, id in [
            (("near", "far"), "range-of-words"),
            ((1, 2, 3), "range-of-three"),
            (5, "range-of-a-number"),
        ]
    ],
    *[
        refusal(
            dict(display_range=given),
            f"the display range {shown} needs 0 <= nearest < farthest",
            id,
        )
        for given, shown, id in [
            ((-1, 5), "-1:5", "range-behind-the-camera"),
            ((5, 5), "5:5", "range-of-no-width"),
            ((0, math.inf), "0:inf", "range-to-infinity"),
            ((math.nan, 5), "nan:5", "range-from-nan"),
        ]
    ],
    refusal(
        dict(near=math.nan),
        "near nan and far 20: a perspective projection needs 0 < near < far",
        "near-nan",
    ),
    *[
        refusal(
            dict(depth=depth, far=far),
            f"far {far:g}: a distance z is drawn as 255 * z / far, with far > 0",
            f"{depth}-far-{far:g}",
        )
        for depth in ("linear", "infinite")
        for far in (0, -1, math.inf)
    ],
    refusal(
        dict(depth="infinite", near=math.inf),
        "near inf: infinite depth w = 1 - near / z needs the near plane, near > 0",
        "infinite-near-inf",
    ),
]


@pytest.mark.parametrize(("settings", "message"), API_REFUSALS)
def test_api_refuses_settings_in_one_line(tmp_path, settings, message):
    with pytest.raises(velmora_png.FrameError) as refused:
        velmora_png.write_png(window_frame(), tmp_path / "out.png", **settings)
    assert str(refused.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "settings",
    [
        pytest.param(dict(display_range=(0, 20)), id="range-from-the-camera"),
        pytest.param(dict(no_data=255), id="no-data-white"),
        pytest.param(dict(no_data=65535, bits=16), id="no-data-white-in-16-bits"),
        pytest.param(dict(depth="linear", far=0.5), id="linear-far-below-1"),
        pytest.param(dict(depth="infinite", near=0.5, far=0.25), id="infinite-far-below-near"),
        pytest.param(dict(scale=0.5), id="scale-below-1"),
    ],
)
def test_api_takes_the_edges_of_each_setting(tmp_path, settings):
    frame = velmora_png.write_png(window_frame(), tmp_path / "out.png", **settings)
    assert (frame.width, frame.height) == (12, 8)


def test_api_refuses_an_output_that_is_an_input_before_reading_it(tmp_path):
    labels = save(tmp_path, np.zeros((2, 2), np.int32), "labels.npy")  # no frame
    output = symbolic_link(tmp_path, "link.png", "labels.npy")
    before = snapshot(tmp_path)
    with pytest.raises(velmora_png.FrameError) as refusal:
        velmora_png.write_png(labels, output)
    assert str(refusal.value) == f"the output {output} is the input {labels}"
    assert snapshot(tmp_path) == before


# A process that has run a Dask client keeps Dask's threads to its end: the
# suite's own would then fork every later test's workers while they run.
DASK_CHILD = """
import sys
from pathlib import Path

import distributed
import velmora_png

folder, near, far, *sources = sys.argv[1:]
cluster = distributed.LocalCluster(
    n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
)
with cluster, distributed.Client(cluster) as client:
    frames = velmora_png.write_pngs(
        sources, folder, near=float(near), far=float(far), executor=client.get_executor()
    )
print(*(Path(frame.source).name for frame in frames if frame.error))
"""


def test_dask_cluster_writes_the_recording(tmp_path, recording):
    pytest.importorskip("distributed", reason="needs Dask's distributed")
    sources, expected = recording
    finished = subprocess.run(
        [sys.executable, "-c", DASK_CHILD, tmp_path / "out", str(NEAR), str(FAR), *sources],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert finished.returncode == 0, finished.stderr
    check_pictures(tmp_path / "out", expected)
    assert finished.stdout.split() == ["labels.npy"]


def test_dask_without_distributed_names_the_package(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "distributed", None)
    np.save(tmp_path / "frame.npy", window_frame())
    assert run(tmp_path / "frame.npy", "--out-dir", tmp_path / "out", "--dask", "local") == 2
    assert capsys.readouterr().err == (
        "velmora-png: error: --dask needs Dask's distributed package (pip install distributed, "
        "or apt-get install python3-distributed)\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy"]


@pytest.mark.parametrize(
    "command",
    [
        [COMMAND],
        [sys.executable, "-m", "velmora_png"],
        [sys.executable, "-m", "velmora_png.cli"],
    ],
    ids=["installed-command", "python-m-package", "python-m-module"],
)
def test_installed_command(tmp_path, command):
    output = tmp_path / "scene.png"
    finished = subprocess.run(
        [*command, "--scene", output], capture_output=True, text=True, check=True
    )
    assert finished.stdout.startswith(f"wrote {output}")
    with Image.open(output) as image:
        assert image.size == (640, 480)
    refused = subprocess.run(
        [*command, "missing.npy", output], capture_output=True, text=True, cwd=tmp_path
    )
    assert (refused.returncode, refused.stderr) == (
        2,
        "velmora-png: error: cannot read missing.npy: No such file or directory\n",
    )


# The spheres of the built-in scene: centre and radius.
SCENE_SPHERES = [((-2.2, -0.5, -8.0), 1.0), ((0.6, 0.0, -11.0), 1.5), ((3.0, -0.8, -6.5), 0.7)]


def test_built_in_scene_matches_its_geometry(tmp_path):
    """The scene through a 60-degree camera at the origin looking down -z:
    sky at the top, the ground plane 1.5 below the eye at the bottom, and
    three spheres standing on it, the small one at (3, -0.8, -6.5) right of
    the centre."""
    width, height = 64, 48
    output = tmp_path / "scene.png"
    assert run("--scene", output, "--size", f"{width}x{height}", "--near", NEAR, "--far", FAR) == 0
    picture = read_png(output).astype(int)
    tangent = math.tan(math.radians(30))

    def level(distance):  # along the view axis
        return 255 * distance / FAR

    # Nothing in the top row: the cleared depth buffer is the far plane.
    assert (picture[0] == 255).all()
    # The bottom row's rays meet the ground.
    slope = (1 - 1 / height) * tangent
    assert abs(picture[-1, width // 2] - level(1.5 / slope)) <= 1

    def pixel(x, y, z):
        """Where a point projects: its row and column."""
        column = int((x / -z / (tangent * width / height) + 1) / 2 * width)
        return int((1 - y / -z / tangent) / 2 * height), column

    # Each sphere's nearest point, on the ray through its centre.
    small = SCENE_SPHERES[2][0]
    for centre, radius in SCENE_SPHERES:
        distance = math.dist((0, 0, 0), centre)
        nearest = (distance - radius) * -centre[2] / distance
        assert abs(picture[pixel(*centre)] - level(nearest)) <= 2, centre
    # Mirrored left to right, the ray through the small sphere's pixel meets
    # the ground much further away.
    row, column = pixel(*small)
    slope = ((row + 0.5) / height * 2 - 1) * tangent
    assert abs(picture[row, width - 1 - column] - level(1.5 / slope)) <= 1
    # The depth of the pixel through each centre, where the ray through the
    # pixel's own centre meets the sphere.
    depth = velmora_png.scene(width, height, NEAR, FAR)
    for centre, radius in SCENE_SPHERES:
        row, column = pixel(*centre)
        ray = (
            ((column + 0.5) / width * 2 - 1) * tangent * width / height,
            (1 - (row + 0.5) / height * 2) * tangent,
            -1.0,
        )
        # |t ray - centre| = radius, nearest t: t is the distance along the view axis.
        a = sum(part * part for part in ray)
        b = sum(part * other for part, other in zip(ray, centre))
        t = (b - math.sqrt(b * b - a * (sum(part * part for part in centre) - radius**2))) / a
        ndc = (FAR + NEAR) / (FAR - NEAR) - 2 * FAR * NEAR / ((FAR - NEAR) * t)
        assert depth[row, column] == pytest.approx(ndc, rel=1e-12), centre


@pytest.mark.parametrize(
    ("size", "shape"),
    [
        pytest.param([], (480, 640), id="default-size"),
        # The middle row's rays run level with the eye, above the ground.
        pytest.param(["--size", "641x481"], (481, 641), id="odd-size"),
    ],
)
def test_built_in_scene_is_its_spheres_and_ground_at_every_pixel(tmp_path, size, shape):
    """The scene, each pixel against the geometry alone: a pixel whose ray
    lies inside a sphere's cone of sight shows that sphere, at a distance
    within the sphere's depth; any other shows the ground 1.5 below the
    eye, or the far plane where its ray meets no ground short of it. Rays
    through the pixels' centres, as a renderer samples them."""
    output = tmp_path / "scene.png"
    assert run("--scene", output, *size, "--near", NEAR, "--far", FAR) == 0
    picture = read_png(output).astype(int)
    assert picture.shape == shape
    height, width = picture.shape
    tangent = math.tan(math.radians(30))
    across = ((np.arange(width) + 0.5) / width * 2 - 1) * tangent * width / height
    up = (1 - (np.arange(height) + 0.5) / height * 2) * tangent
    rays = np.stack(np.broadcast_arrays(across[None, :], up[:, None], -1.0), axis=-1)

    def level(distance):  # along the view axis, as convert draws it
        return np.minimum(255, np.trunc(255 * np.asarray(distance) / FAR))

    with np.errstate(divide="ignore"):
        ground = np.broadcast_to(np.where(up < 0, 1.5 / -up, np.inf)[:, None], picture.shape)
    low = high = level(ground)
    checked = np.ones(picture.shape, dtype=bool)
    for centre, radius in SCENE_SPHERES:
        distance = math.dist((0, 0, 0), centre)
        cosine = rays @ centre / (np.linalg.norm(rays, axis=-1) * distance)
        off_axis = np.arccos(np.clip(cosine, -1, 1)) - math.asin(radius / distance)
        checked &= abs(off_axis) > 1e-9  # a ray that grazes the sphere may go either way
        seen = off_axis < 0
        assert seen.sum() > 1000, centre
        depth = -centre[2]
        low = np.where(seen, level(depth - radius), low)
        high = np.where(seen, level(depth + radius), high)
    assert checked.mean() > 0.999
    wrong = checked & ((picture < low - 1) | (picture > high + 1))
    assert not wrong.any(), np.argwhere(wrong)[:10]


def test_built_in_scene_draws_what_lies_on_the_near_plane():
    """The ground under the bottom row lies exactly on a near plane put at
    its distance: drawn at depth -1, not cleared to the far plane."""
    width, height = 64, 48
    slope = (1 - (height - 0.5) / height * 2) * math.tan(math.radians(30))  # the bottom row's
    depth = velmora_png.scene(width, height, -1.5 / slope, FAR)
    assert depth[-1] == pytest.approx(np.full(width, -1.0), abs=1e-12)


def test_a_second_signal_during_the_cleanup_is_ignored(tmp_path, frame, monkeypatch, capsys):
    _, path = frame
    output = tmp_path / "out.png"
    output.write_bytes(b"old")
    real_unlink = os.unlink

    def interrupted_replace(source, target):
        os.kill(os.getpid(), signal.SIGINT)

    def twice_interrupted_unlink(name):
        os.kill(os.getpid(), signal.SIGTERM)
        real_unlink(name)

    monkeypatch.setattr(files.os, "replace", interrupted_replace)
    monkeypatch.setattr(files.os, "unlink", twice_interrupted_unlink)
    assert run(path, output) == 128 + signal.SIGINT
    assert capsys.readouterr().err == "velmora-png: stopped by SIGINT\n"
    assert output.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy", "out.png"]


def test_batch_into_a_folder_that_exists(tmp_path, recording):
    sources, expected = recording
    out = tmp_path / "pictures"
    out.mkdir()
    (out / "notes.txt").write_text("kept")
    assert run(*sources, "--out-dir", out, "--window-depth", "-j", "1") == 1
    assert (out / "notes.txt").read_text() == "kept"
    (out / "notes.txt").unlink()
    check_pictures(out, expected)


@pytest.mark.parametrize(
    ("count", "first", "last"),
    [(10_000, "stack_0000.png", "stack_9999.png"), (10_001, "stack_00000.png", "stack_10000.png")],
    ids=["10000-frames", "10001-frames"],
)
def test_batch_names_are_as_wide_as_the_last_frame_number(tmp_path, count, first, last):
    path = tmp_path / "stack.npy"
    np.save(path, np.zeros((count, 2, 2), np.float32))
    planned = velmora_png.batch.plan([str(path)], str(tmp_path / "out"))
    assert all(isinstance(job, velmora_png.batch.Job) for job in planned)
    names = [os.path.basename(job.output) for job in planned]
    assert (names[0], names[-1], len(set(names))) == (first, last, count)


class FirstOnlyExecutor(Executor):
    """Runs the first frame submitted; the others wait for ever."""

    def __init__(self):
        self.futures = []

    def submit(self, function, *arguments, **keywords):
        future = Future()
        if not self.futures:
            future.set_result(function(*arguments, **keywords))
        self.futures.append(future)
        return future


def test_frames_not_started_are_cancelled_when_the_batch_stops(tmp_path, recording):
    sources, _ = recording

    def stop(frame, total):
        raise KeyboardInterrupt

    executor = FirstOnlyExecutor()
    with pytest.raises(KeyboardInterrupt):
        velmora_png.write_pngs(
            [source for source in sources if source.name != "labels.npy"],
            tmp_path / "out",
            executor=executor,
            progress=stop,
        )
    assert len(executor.futures) == 6
    assert all(future.cancelled() for future in executor.futures[1:])


def test_an_interrupt_outside_the_main_thread(tmp_path, frame, monkeypatch, capsys):
    """Where no handler could be installed, Ctrl-C arrives as
    KeyboardInterrupt, and ends the run as the handler would."""
    _, path = frame

    def interrupted_write(descriptor, data):
        raise KeyboardInterrupt

    monkeypatch.setattr(files, "write_all", interrupted_write)
    statuses = []
    worker = threading.Thread(target=lambda: statuses.append(run(path, tmp_path / "out.png")))
    worker.start()
    worker.join()
    assert statuses == [128 + signal.SIGINT]
    assert capsys.readouterr().err == "velmora-png: stopped by SIGINT\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["frame.npy"]


def test_the_command_runs_outside_the_main_thread(tmp_path, frame):
    """Where no signal handler can be installed, the signals stay as they
    are and the run goes on."""
    _, path = frame
    statuses = []
    worker = threading.Thread(target=lambda: statuses.append(run(path, tmp_path / "out.png")))
    worker.start()
    worker.join()
    assert statuses == [0]
    assert (read_png(tmp_path / "out.png") == read_png_of(path)).all()
