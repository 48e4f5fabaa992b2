"""velmora-png as a command: how it is started (the installed script,
python -m) and the requests it refuses. A refused request ends in status 2
and one line on stderr (a FrameError of one line from the API) and changes
no file: one table of the command line's refusals, whatever the option,
frame or source they are about, and one of the settings only a caller of the
API can give."""

import io
import math
import os
import stat
import sys
import threading

import processes
import pytest
from png_frames import (
    OTHER_UNSIGNED,
    infinite_frame,
    metres,
    millimetres,
    npz,
    picture_png,
    png_file,
    save,
    scene_window,
    sixteen_bit_png,
    window_frame,
    zipped,
)
from png_runs import COMMAND, feed, run, snapshot, wait_for

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402
from velmora_png.depth_kinds import KINDS  # noqa: E402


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
    finished = processes.run(
        [*command, "--scene", output], capture_output=True, text=True, check=True
    )
    assert finished.stdout.startswith(f"wrote {output}")
    with Image.open(output) as image:
        assert image.size == (640, 480)
    refused = processes.run(
        [*command, "missing.npy", output], capture_output=True, text=True, cwd=tmp_path
    )
    assert (refused.returncode, refused.stderr) == (
        2,
        "velmora-png: error: cannot read missing.npy: No such file or directory\n",
    )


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

    def write_in():
        try:
            wait_for(lambda: feed(fifo, content))
        except BrokenPipeError:  # the reader had what it needed
            pass

    threading.Thread(target=write_in, daemon=True).start()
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


def text_table(tmp, name, delimiter):
    """A frame saved as a table of numbers in text, as np.savetxt writes it."""
    np.savetxt(tmp / name, window_frame(), delimiter=delimiter)
    return name


def block_device(tmp):
    if os.getuid() != 0:
        pytest.skip("making a device node needs root")
    path = tmp / "disk.png"
    os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(7, 250))
    return path


def described(tmp):
    """A picture velmora-png wrote, which says what it shows."""
    velmora_png.write_png(metres(), tmp / "described.png", depth="linear", far=100)
    return tmp / "described.png"


def refused(arguments, line, id):
    return pytest.param(arguments, line, id=id)


# Each request: the arguments, made in a folder that holds frame.npy, and
# what the one line on stderr says. The run must end with status 2 and
# change no file in the folder.
REFUSED = [
    # What the command line names: inputs, outputs, planes, sizes, the
    # types of values, the options that go together.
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
    pytest.param(
        lambda tmp: [".", "out.png"],
        ". is a folder; convert the frames in it with velmora-png ./*.npy --out-dir FOLDER",
        id="input-is-folder",
    ),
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
    # Frames that are not the kind of depth they are read as, archives,
    # pictures, and options that would be ignored.
    refused(
        lambda tmp: [
            save(tmp, np.linspace(0.2, 1, 96).reshape(8, 12)),
            "out.png",
            "--depth",
            "linear",
            "--near",
            "1",
        ],
        "--near does not enter linear depth",
        "near-given-for-linear-depth",
    ),
    refused(
        lambda tmp: [save(tmp, metres()), "out.png"],
        "holds values from 0.5 to 100, not window depth (0..1); they look like distances "
        "(--depth linear",
        "metric-depth-read-as-window-depth",
    ),
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--depth", "device"],
        "not device depth (-1..1); they look like distances",
        "metric-depth-read-as-device-depth",
    ),
    refused(
        lambda tmp: [save(tmp, np.linspace(0, 3, 96).reshape(8, 12)), "out.png"],
        "holds values from 0 to 3, not window depth (0..1); they look like distances",
        "values-above-1-read-as-window-depth",
    ),
    refused(
        lambda tmp: [save(tmp, np.linspace(-1, 1, 96).reshape(8, 12)), "out.png"],
        "holds values from -1 to 1, not window depth (0..1); they look like device depth "
        "(--depth device)",
        "device-depth-read-as-window-depth",
    ),
    refused(
        lambda tmp: [save(tmp, -metres()), "out.png", "--depth", "linear"],
        "they look like eye-space z, negative in front of an OpenGL camera",
        "eye-space-z-read-as-distance",
    ),
    refused(
        lambda tmp: [zipped(tmp, {"depth.npy": b"not an array"}), "out.png"],
        "the array depth of frames.npz is not a .npy file",
        "npz-member-that-is-not-npy",
    ),
    refused(
        lambda tmp: [
            save(tmp, np.linspace(-3, 0, 96).reshape(8, 12)),
            "out.png",
            "--depth",
            "linear",
        ],
        "holds values from -3 to 0, not linear depth (distances of 0 or more); they look like "
        "eye-space z",
        "eye-space-z-up-to-the-eye-read-as-distance",
    ),
    refused(
        lambda tmp: [save(tmp, np.linspace(-3, 0.5, 96).reshape(8, 12)), "out.png"],
        "holds values from -3 to 0.5, not window depth (0..1); they fit no kind of depth "
        "velmora-png knows",
        "values-of-no-kind",
    ),
    refused(
        lambda tmp: [npz(tmp, depth=scene_window(), colour=np.zeros((4, 4))), "out.png"],
        "frames.npz is a .npz archive of 2 arrays (depth, colour); name the one to draw with "
        "--array NAME",
        "npz-of-several-arrays",
    ),
    refused(
        lambda tmp: [npz(tmp, depth=scene_window()), "out.png", "--array", "rgb"],
        "holds no array 'rgb', only depth",
        "npz-array-it-lacks",
    ),
    refused(
        lambda tmp: [
            npz(tmp, **dict.fromkeys("abcdefgh", scene_window())),
            "out.png",
            "--array",
            "z",
        ],
        "holds no array 'z', only a, b, c, d, e, f, g, h\n",
        "npz-of-eight-arrays-lists-them",
    ),
    refused(
        lambda tmp: [
            npz(tmp, **dict.fromkeys("abcdefghi", scene_window())),
            "out.png",
            "--array",
            "z",
        ],
        "holds no array 'z', only a, b, c, d, e, f, g, h, ...\n",
        "npz-of-nine-arrays-lists-eight",
    ),
    refused(
        lambda tmp: [save(tmp, scene_window()), "out.png", "--array", "depth"],
        "--array names an array of a .npz archive, and",
        "array-of-a-npy-file",
    ),
    refused(
        lambda tmp: [png_file(tmp), "out.png"],
        "depth.png is a PNG picture of 8-bit grey, not a depth frame; velmora-png reads depth "
        "saved with numpy.save (.npy, .npz), raw float32 (--size WxH), 16-bit grey PNGs",
        "png-picture-as-input",
    ),
    refused(
        lambda tmp: [png_file(tmp), "out.png", "--size", "4x4"],
        "is a PNG picture of 8-bit grey, not a depth frame",
        "png-picture-as-raw-input",
    ),
    refused(
        lambda tmp: [save(tmp, np.zeros((32, 48, 3))), "out.png"],
        "holds a 48x32 picture of 3 channels, not depth values",
        "colour-picture-array",
    ),
    refused(
        lambda tmp: [save(tmp, np.full((16, 16, 4), 0.5)), "out.png"],
        "holds a 16x16 picture of 4 channels, not depth values",
        "colour-picture-array-at-its-smallest",
    ),
    *[
        refused(
            lambda tmp, shape=shape: [save(tmp, np.full(shape, 0.5)), "out.png"],
            f"holds an array of shape {shape}; velmora-png reads (height, width) and "
            "(height, width, 1) frames and (N, height, width) and (N, height, width, 1) stacks",
            id,
        )
        for shape, id in [
            ((480, 640, 2), "two-channels-a-pixel"),
            ((32, 48, 5), "five-channels-a-pixel"),
            ((16, 16, 15), "fifteen-channels-at-the-smallest"),
        ]
    ],
    refused(
        lambda tmp: [save(tmp, np.full((16, 16, 16), 0.5)), "out.png"],
        "holds a stack of 16 frames; write them into a folder",
        "stack-of-frames-as-wide-as-a-picture's-side",
    ),
    refused(
        lambda tmp: [save(tmp, np.full((16, 15, 3), 0.5)), "out.png"],
        "holds a stack of 16 frames; write them into a folder",
        "stack-of-frames-3-wide-below-a-picture's-size",
    ),
    refused(
        lambda tmp: ["--scene", "out.png", "--flip"],
        "--flip describes input files; the built-in scene's rows run top-down",
        "flip-with-scene",
    ),
    refused(
        lambda tmp: ["--scene", "out.png", "--depth", "window"],
        "--depth describes input files",
        "depth-with-scene",
    ),
    refused(
        lambda tmp: [save(tmp, scene_window()), "out.png", "-j", "4"],
        "-j sets the worker processes of an --out-dir run; one frame has none",
        "jobs-without-out-dir",
    ),
    refused(
        lambda tmp: [save(tmp, scene_window()), "-", "--out-dir", "out"],
        "standard input (-) holds one frame",
        "standard-input-in-a-batch",
    ),
    refused(
        lambda tmp: [save(tmp, scene_window()), "out.png", "--range", "20:2"],
        "the display range 20:2 needs 0 <= nearest < farthest",
        "range-backwards",
    ),
    *[
        refused(
            lambda tmp, text=text: [save(tmp, scene_window()), "out.png", "--range", text],
            f"argument --range: '{text}' is neither NEAREST:FARTHEST (2:20) nor auto, frame, "
            "pLOW:pHIGH or frame-pLOW:pHIGH (p1:p99)",
            id,
        )
        for text, id in [("2-20", "range-without-colon"), ("2:far", "range-of-a-word")]
    ],
    refused(
        lambda tmp: [save(tmp, scene_window()), "out.png", "--no-data", "256"],
        "the level of pixels without depth, 256, is not in 0..255",
        "no-data-beyond-8-bits",
    ),
    # The sources of cameras and engines: fixed units, pictures, infinite
    # depth, colour maps.
    refused(
        lambda tmp: [sixteen_bit_png(tmp), "out.png"],
        "camera.png holds depth in fixed units (16-bit integers); give the units a metre "
        "with --scale (mm, or 5000 for a fifth of a millimetre)",
        "sixteen-bit-png-without-scale",
    ),
    refused(
        lambda tmp: [save(tmp, millimetres()), "out.png", "--depth", "linear"],
        "in.npy holds depth in fixed units (16-bit integers); give the units a metre",
        "uint16-npy-without-scale",
    ),
    *[
        refused(
            lambda tmp, dtype=dtype: [
                save(tmp, millimetres().astype(dtype)),
                "out.png",
                "--scale",
                "mm",
            ],
            f"in.npy holds {8 * np.dtype(dtype).itemsize}-bit unsigned integers, not "
            "floating-point depth values",
            f"{np.dtype(dtype).name}-npy-with-scale",
        )
        for dtype in OTHER_UNSIGNED
    ],
    refused(
        lambda tmp: [sixteen_bit_png(tmp), "out.png", "--scale", "mm", "--depth", "window"],
        "a scale gives the units of linear or ray depth, not of window depth",
        "scale-of-window-depth",
    ),
    refused(
        lambda tmp: [sixteen_bit_png(tmp), "out.png", "--scale", "mm", "--near", "0.1"],
        "--near does not enter linear depth",
        "near-with-scale",
    ),
    refused(
        lambda tmp: [sixteen_bit_png(tmp), "out.png", "--scale", "0"],
        "argument --scale: '0' is neither a unit (mm, cm, dm, m) nor a number",
        "scale-zero",
    ),
    refused(
        lambda tmp: [sixteen_bit_png(tmp), "out.png", "--scale", "inch"],
        "argument --scale: 'inch' is neither a unit",
        "scale-unknown-unit",
    ),
    refused(
        lambda tmp: [sixteen_bit_png(tmp), "out.png", "--scale", "mm", "--size", "4x4"],
        "camera.png is 9x6, not 4x4",
        "sixteen-bit-png-of-another-size",
    ),
    refused(
        lambda tmp: [picture_png(tmp, "RGB"), "out.png"],
        "picture.png is a PNG picture of colours, not a depth frame; velmora-png reads",
        "colour-png",
    ),
    refused(
        lambda tmp: [picture_png(tmp, "P"), "out.png", "--scale", "mm"],
        "picture.png is a PNG picture of palette colours, not a depth frame",
        "palette-png",
    ),
    refused(
        lambda tmp: [save(tmp, infinite_frame()), "out.png", "--depth", "infinite", "--near", "0"],
        "near 0: infinite depth w = 1 - near / z needs the near plane, near > 0",
        "infinite-without-near-plane",
    ),
    refused(
        lambda tmp: [
            save(tmp, infinite_frame()),
            "out.png",
            "--depth",
            "infinite",
            "--far",
            "9",
            "--range",
            "1:5",
        ],
        "--far does not enter infinite depth drawn through --range NEAREST:FARTHEST",
        "far-with-infinite-depth-on-a-range",
    ),
    refused(
        lambda tmp: [
            save(tmp, metres()),
            "out.png",
            "--depth",
            "linear",
            "--far",
            "9",
            "--range",
            "1:5",
        ],
        "--far does not enter linear depth drawn through --range NEAREST:FARTHEST",
        "far-with-linear-depth-on-a-range",
    ),
    refused(
        lambda tmp: ["--scene", "out.png", "--scale", "mm"],
        "--scale describes input files; the built-in scene is device depth",
        "scale-with-scene",
    ),
    refused(
        lambda tmp: [
            save(tmp, infinite_frame()),
            "out.png",
            "--colour-map",
            "viridis",
            "--bits",
            "16",
        ],
        "a colour map draws the 256 levels of 8 bits as a palette; 16-bit pictures are grey only",
        "colour-map-in-16-bits",
    ),
    # Ranges of the frames, shadings, descriptions.
    *[
        refused(
            lambda tmp, text=text: [save(tmp, metres()), "out.png", "--range", text],
            f"argument --range: the percentiles of the display range {text} need "
            "0 <= low < high <= 100",
            id,
        )
        for text, id in [
            ("p99:p1", "percentiles-backwards"),
            ("frame-p5:p5", "percentiles-of-no-width"),
            ("p1:p101", "percentile-above-100"),
        ]
    ],
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--range", "p1..2:p50"],
        "argument --range: 'p1..2:p50' is neither NEAREST:FARTHEST (2:20) nor auto, frame, "
        "pLOW:pHIGH or frame-pLOW:pHIGH (p1:p99)",
        "percentile-of-two-points",
    ),
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--depth", "linear", "--shading", "log"],
        "log shading needs a display range (--range NEAREST:FARTHEST, or auto, frame, "
        "pLOW:pHIGH or frame-pLOW:pHIGH): the default one starts at 0, the camera",
        "log-shading-on-the-default-range",
    ),
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--depth", "linear"]
        + ["--shading", "inverse", "--range", "0:20"],
        "inverse shading needs a display range whose nearest distance is above 0, and the "
        "range given starts at 0",
        "inverse-shading-from-the-camera",
    ),
    refused(
        lambda tmp: [save(tmp, np.array([[0.0, 2.0], [3.0, 4.0]]), "camera.npy"), "out.png"]
        + ["--depth", "linear", "--shading", "log", "--range", "frame"],
        "camera.npy starts at 0; give --range NEAREST:FARTHEST above 0",
        "log-shading-of-a-frame-at-the-camera",
    ),
    *[
        refused(
            lambda tmp, option=option: [save(tmp, metres()), "out.png", "--depth", "linear"]
            + ["--output-units", "mm", *option],
            f"{option[0]} does not enter a picture in units: it holds distances, not shades",
            f"{option[0].lstrip('-')}-with-output-units",
        )
        for option in [["--near-bright"], ["--legend"]]
    ],
    refused(
        lambda tmp: ["--describe", described(tmp), "out.png"],
        "--describe reads one picture: velmora-png --describe PICTURE [--distances OUT.npy]",
        "describe-with-an-output",
    ),
    *[
        refused(
            lambda tmp, option=option: ["--describe", described(tmp), *option],
            f"{option[0]} says how to write pictures; --describe reads what PICTURE says it "
            "shows: leave it out",
            f"describe-with-{option[0].lstrip('-')}",
        )
        for option in [["--near", "2"], ["--legend"], ["--shading", "log"], ["-j", "2"]]
    ],
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--distances", "out.npy"],
        "--distances writes the distances of --describe PICTURE",
        "distances-without-describe",
    ),
    refused(
        lambda tmp: ["--describe", described(tmp), "--distances", "out.png"],
        "--distances out.png does not end in .npy; it writes a .npy file",
        "distances-into-a-png",
    ),
    refused(
        lambda tmp: ["--describe", "frame.npy"],
        "cannot read frame.npy as a picture",
        "describe-a-frame",
    ),
    refused(
        lambda tmp: ["--describe", "missing.png"],
        "missing.png does not exist",
        "describe-what-is-not-there",
    ),
    refused(
        lambda tmp: [folder(tmp, "run").name, "--out-dir", "pictures"],
        "run is a folder; convert the frames in it with velmora-png run/*.npy --out-dir FOLDER",
        "batch-of-a-folder",
    ),
    refused(
        lambda tmp: [folder(tmp, "run").name + "/", "pictures/"],
        "run/ is a folder; convert the frames in it with velmora-png run/*.npy --out-dir FOLDER",
        "folder-to-folder",
    ),
    refused(
        lambda tmp: [folder(tmp, "run").name + "/*.npy", "--out-dir", "pictures"],
        "run/*.npy matches no file: no frame to convert; check the folder and the pattern",
        "pattern-that-matched-nothing",
    ),
    refused(
        lambda tmp: [text_table(tmp, "frame.csv", ","), "out.png"],
        "frame.csv holds text, not a .npy file; load it and save it as one with NumPy: "
        "np.save('frame.npy', np.loadtxt('frame.csv', delimiter=',', dtype=np.float32)) "
        "(raw float32 input takes --size WxH)",
        "csv",
    ),
    refused(
        lambda tmp: [text_table(tmp, "frame.txt", " "), "out.png"],
        "frame.txt holds text, not a .npy file; load it and save it as one with NumPy: "
        "np.save('frame.npy', np.loadtxt('frame.txt', dtype=np.float32)) "
        "(raw float32 input takes --size WxH)",
        "text-table",
    ),
    refused(
        lambda tmp: [save(tmp, np.full((4, 4), 1500, np.int32), "mm.npy").name, "out.png"],
        "mm.npy holds 32-bit integers, not floating-point depth values; whole millimetres are "
        "read from 16-bit unsigned integers with --scale mm: save them with "
        ".astype(np.uint16), if they fit 0..65535",
        "integer-millimetres",
    ),
    refused(
        lambda tmp: [
            save(tmp, np.full((4, 4), 1500, np.int64), "mm.npy").name,
            "out.png",
            "--scale",
            "mm",
        ],
        "mm.npy holds 64-bit integers, not floating-point depth values; whole millimetres are "
        "read from 16-bit unsigned integers with --scale mm",
        "integer-millimetres-with-scale",
    ),
    refused(
        lambda tmp: ["frame.npy", "out.png", "--save-depth", "depth.npy"],
        "--save-depth saves the built-in scene's depth: "
        "velmora-png --scene OUTPUT.png --save-depth DEPTH.npy",
        "save-depth-without-scene",
    ),
    refused(
        lambda tmp: ["--scene", "out.png", "--save-depth", "depth.npz"],
        "--save-depth depth.npz does not end in .npy",
        "save-depth-not-npy",
    ),
    refused(
        lambda tmp: [
            save(tmp, np.linspace(-0.2, 0.9, 96).reshape(8, 12)),
            "out.png",
            "--depth",
            "linear",
        ],
        "not linear depth (distances of 0 or more); they look like window or reversed depth "
        "(--depth window or --depth reversed)",
        "values-of-window-and-reversed-depth-read-as-distances",
    ),
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--depth", "reversed"],
        "holds values from 0.5 to 100, not reversed depth (1 near..0 far); they look like "
        "distances",
        "metric-depth-read-as-reversed-depth",
    ),
    refused(
        lambda tmp: [save(tmp, -metres()), "out.png", "--depth", "reversed-infinite"],
        "not reversed infinite depth (1 near..0 infinitely far); they look like eye-space z",
        "eye-space-z-read-as-reversed-infinite-depth",
    ),
    refused(
        lambda tmp: [
            save(tmp, 1 - infinite_frame()),
            "out.png",
            "--depth",
            "reversed-infinite",
            "--near",
            "0",
        ],
        "near 0: reversed infinite depth w = near / z needs the near plane, near > 0",
        "reversed-infinite-without-near-plane",
    ),
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--depth", "ray", "--far", "100"],
        "ray depth, distances along each pixel's ray, needs the camera to become planar depth: "
        "its field of view (--fov DEGREES) or intrinsics (--intrinsics FX,FY,CX,CY)",
        "ray-depth-without-camera",
    ),
    refused(
        lambda tmp: ["frame.npy", "out.png", "--fov", "60"],
        "a field of view or intrinsics turn distances along the rays (--depth ray) into planar "
        "depth; they do not enter window depth",
        "fov-of-window-depth",
    ),
    refused(
        lambda tmp: [
            save(tmp, metres()),
            "out.png",
            "--depth",
            "ray",
            "--fov",
            "60",
            "--intrinsics",
            "500,500,5.5,3.5",
        ],
        "give the camera's field of view or its intrinsics, not both",
        "fov-and-intrinsics",
    ),
    *[
        refused(
            lambda tmp, fov=fov: [save(tmp, metres()), "out.png", "--depth", "ray", "--fov", fov],
            f"the field of view {float(fov)!r} is not a vertical angle in degrees between 0 and "
            "180",
            f"fov-{fov}",
        )
        for fov in ("0", "180", "-10")
    ],
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--depth", "ray", "--intrinsics", "1,2,3"],
        "argument --intrinsics: '1,2,3' is not FX,FY,CX,CY",
        "intrinsics-of-three-numbers",
    ),
    refused(
        lambda tmp: [
            save(tmp, metres()),
            "out.png",
            "--depth",
            "ray",
            "--intrinsics",
            "0,500,5.5,3.5",
        ],
        "the intrinsics 0, 500, 5.5, 3.5 need finite values, fx and fy above 0",
        "intrinsics-focal-length-zero",
    ),
    refused(
        lambda tmp: ["--scene", "out.png", "--intrinsics", "500,500,5.5,3.5"],
        "--intrinsics describes input files; the built-in scene is device depth",
        "intrinsics-with-scene",
    ),
    refused(
        lambda tmp: [save(tmp, metres()), "out.png", "--depth", "linear", "--output-units", "mm"],
        f"in.npy has {np.count_nonzero(metres() > 65.5355)} pixels nearer than 1 mm or beyond "
        "65535 mm, which a 16-bit picture in mm cannot hold; --out-of-range clamp draws them at "
        "1 or 65535, or choose larger --output-units",
        "distances-past-sixteen-bits-of-units",
    ),
    *[
        refused(
            lambda tmp, extra=extra: [
                save(tmp, metres()),
                "out.png",
                "--depth",
                "linear",
                "--output-units",
                "m",
                *extra,
            ],
            line,
            id,
        )
        for extra, line, id in [
            (
                ["--bits", "8"],
                "--bits 8 does not enter a picture in --output-units",
                "units-8-bits",
            ),
            (
                ["--range", "auto"],
                "--range does not enter a picture in units: it holds distances, not shades",
                "units-with-range",
            ),
            (
                ["--colour-map", "viridis"],
                "--colour-map does not enter a picture in units",
                "units-with-colour-map",
            ),
            (
                ["--no-data", "7"],
                "--no-data does not enter a picture in units: pixels without depth are 0 in it",
                "units-with-no-data",
            ),
        ]
    ],
    refused(
        lambda tmp: [
            save(tmp, metres()),
            "out.png",
            "--depth",
            "linear",
            "--out-of-range",
            "clamp",
        ],
        "--out-of-range says what a distance past 65535 units does to a 16-bit picture in units; "
        "give it with --output-units",
        "out-of-range-without-units",
    ),
    refused(
        lambda tmp: [
            save(tmp, metres()),
            "out.png",
            "--depth",
            "linear",
            "--output-format",
            "tiff",
        ],
        "the output out.png does not end in .tif or .tiff; velmora-png writes only TIF files",
        "tiff-named-png",
    ),
    refused(
        lambda tmp: [
            save(tmp, metres()),
            "out.tif",
            "--depth",
            "linear",
            "--output-format",
            "tiff",
            "--bits",
            "16",
        ],
        "--bits 16 does not enter a tiff picture: it holds float32 distances",
        "tiff-of-16-bits",
    ),
    refused(
        lambda tmp: ["--scene", "out.png", "--output-units", "mm"],
        "--output-units describes input files; the built-in scene is a picture",
        "units-with-scene",
    ),
]


@pytest.mark.parametrize(("arguments", "line"), REFUSED)
def test_a_refused_request_is_one_line_and_changes_nothing(
    tmp_path, monkeypatch, capsys, arguments, line
):
    monkeypatch.chdir(tmp_path)
    np.save(tmp_path / "frame.npy", window_frame())
    made = arguments(tmp_path)
    before = snapshot(tmp_path)
    assert run(*made) == 2
    error = capsys.readouterr().err
    assert error.startswith("velmora-png: error: ") and error.count("\n") == 1, error
    assert line in error, error
    assert snapshot(tmp_path) == before


def test_api_refuses_what_the_command_refuses(tmp_path):
    with pytest.raises(velmora_png.FrameError, match="0 < near < far"):
        velmora_png.write_png(window_frame(), tmp_path / "out.png", near=2, far=1)
    with pytest.raises(velmora_png.FrameError, match="far inf: .* 0 < near < far"):
        velmora_png.write_pngs([], tmp_path / "out", far=float("inf"))
    with pytest.raises(velmora_png.FrameError, match="the array holds 32-bit integers"):
        velmora_png.write_png(np.zeros((2, 2), np.int32), tmp_path / "out.png")
    assert list(tmp_path.iterdir()) == []


# Settings only a caller of the API can give (the command's parser refuses
# them first, or cannot express them), and the one line each is refused with.
API_REFUSALS = [
    refused(
        dict(depth="metric"),
        f"depth 'metric' is none of the kinds {', '.join(KINDS)}",
        "unknown-kind",
    ),
    refused(dict(bits=12), "a picture has 8 or 16 bits a pixel, not 12", "twelve-bits"),
    *[
        refused(
            dict(no_data=level),
            f"the level of pixels without depth, {level}, is not in 0..255",
            f"no-data-{id}",
        )
        for level, id in [(True, "boolean"), (1.0, "float"), (-1, "negative"), (256, "above")]
    ],
    refused(
        dict(no_data=65536, bits=16),
        "the level of pixels without depth, 65536, is not in 0..65535",
        "no-data-above-16-bits",
    ),
    refused(
        dict(scale="inch"),
        "the scale 'inch' is neither units a metre (1000, 5000) nor one of mm, cm, dm, m",
        "scale-unknown-unit",
    ),
    *[
        refused(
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
    refused(
        dict(scale="-5"),
        "the scale -5.0 is not a number of units a metre above 0",
        "scale-negative-text",
    ),
    *[
        refused(
            dict(display_range=given),
            f"the display range {given!r} is neither two distances nor auto, frame, pLOW:pHIGH "
            "or frame-pLOW:pHIGH",
            id,
        )
        for given, id in [
            (("near", "far"), "range-of-words"),
            ((1, 2, 3), "range-of-three"),
            (5, "range-of-a-number"),
        ]
    ],
    *[
        refused(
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
    refused(
        dict(near=math.nan),
        "near nan and far 20: a perspective projection needs 0 < near < far",
        "near-nan",
    ),
    *[
        refused(
            dict(depth=depth, near=5, far=2),
            "near 5 and far 2: a perspective projection needs 0 < near < far",
            f"{depth}-far-below-near",
        )
        for depth in ("window", "device")
    ],
    *[
        refused(
            dict(depth=depth, far=far),
            f"far {far:g}: a distance z is drawn as 255 * z / far, with far > 0",
            f"{depth}-far-{far:g}",
        )
        for depth in ("linear", "infinite")
        for far in (0, -1, math.inf)
    ],
    refused(
        dict(shading="cubic"), "shading 'cubic' is none of linear, inverse, log", "shading-unknown"
    ),
    *[
        refused(dict({flag: "yes"}), f"{flag} is True or False, not 'yes'", f"{flag}-text")
        for flag in ("near_bright", "legend")
    ],
    refused(
        dict(display_range="frame-p50:p10"),
        "the percentiles of the display range frame-p50:p10 need 0 <= low < high <= 100",
        "percentiles-backwards",
    ),
    refused(
        dict(shading="inverse", display_range=(0, 20)),
        "inverse shading needs a display range whose nearest distance is above 0, and the "
        "range given starts at 0; give --range NEAREST:FARTHEST above 0",
        "inverse-from-the-camera",
    ),
    refused(
        dict(depth="infinite", near=math.inf),
        "near inf: infinite depth w = 1 - near / z needs the near plane, near > 0",
        "infinite-near-inf",
    ),
    refused(
        dict(depth="ray", fov="60"),
        "the field of view '60' is not a vertical angle in degrees between 0 and 180",
        "fov-text",
    ),
    refused(
        dict(depth="ray", fov=True),
        "the field of view True is not a vertical angle in degrees between 0 and 180",
        "fov-boolean",
    ),
    *[
        refused(
            dict(depth="ray", intrinsics=given),
            f"the intrinsics {given!r} are not four numbers fx, fy, cx, cy",
            id,
        )
        for given, id in [
            ("500,500,5,3", "intrinsics-text"),
            ((500, 500, 5), "intrinsics-of-three"),
            ((500, "f", 5, 3), "intrinsics-with-a-word"),
            (500, "intrinsics-of-a-number"),
        ]
    ],
    refused(
        dict(depth="ray", intrinsics=(500, 500, math.nan, 3)),
        "the intrinsics 500, 500, nan, 3 need finite values, fx and fy above 0",
        "intrinsics-nan-centre",
    ),
    refused(
        dict(depth="ray"),
        "ray depth, distances along each pixel's ray, needs the camera to become planar depth: "
        "its field of view (--fov DEGREES) or intrinsics (--intrinsics FX,FY,CX,CY)",
        "ray-without-camera",
    ),
    refused(
        dict(output_units="inch"),
        "the output unit 'inch' is neither units a metre (1000, 5000) nor one of mm, cm, dm, m",
        "output-units-unknown",
    ),
    refused(
        dict(output_units=0),
        "the output unit 0 is not a number of units a metre above 0",
        "output-units-zero",
    ),
    refused(
        dict(output_format="jpeg"),
        "the output format 'jpeg' is none of png, tiff, exr",
        "output-format-unknown",
    ),
    refused(
        dict(output_units="mm", out_of_range="wrap"),
        "out_of_range 'wrap' is neither refuse nor clamp",
        "out-of-range-wrap",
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
