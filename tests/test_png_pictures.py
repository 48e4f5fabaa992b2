"""velmora-png draws the picture the user meant, or says why: the depth kinds
and their checks, pixels without depth, the shapes of frames, the display
range and 16-bit pictures, and the conventions of the command line (standard
streams, --version, --help, options that would be ignored, inputs that are
not frames). Levels are checked against references computed here in plain
Python floats, not against the tool's own arithmetic."""

import io
import math
import os
import struct
import subprocess
import zipfile
from importlib import metadata

import processes
import pytest
from png_frames import metres, npz, reference, save, scene_window
from png_runs import COMMAND, read_png, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora  # noqa: E402
import velmora_png  # noqa: E402
from velmora_png import cli  # noqa: E402

NEAR, FAR = 0.1, 100.0


def distance_of_window(w, near=NEAR, far=FAR):
    """Eye-space distance of window depth w, in Python floats."""
    d = 2 * float(w) - 1
    return 2 * near * far / ((far + near) - (far - near) * d)


def convert_levels(window, near=NEAR, far=FAR):
    """convert's levels of window depth, clamped: what the picture must hold."""
    levels = velmora.convert(2 * np.asarray(window, dtype=np.float64) - 1, near, far)[::3]
    return np.clip(np.array(levels), 0, 255).reshape(np.shape(window))


def with_no_data(depth):
    depth = depth.astype(np.float64)
    depth[0, 0], depth[0, 1], depth[1, 0] = np.nan, np.inf, -np.inf
    return depth


def picture_of(expected, *, mode="L"):
    def check(tmp, out):
        found_mode, found = read_png(tmp / "out.png")
        assert found_mode == mode
        assert found.shape == expected(tmp).shape
        assert (found == expected(tmp)).all()

    return check


# The mistakes users make that still give a picture, each with what the run
# must end in: a status, a line on stdout and the right picture in out.png.
# Those refused are in test_png_command.py.
MISTAKES = [
    pytest.param(
        lambda tmp: [save(tmp, scene_window()), "out.png", "--near", NEAR, "--far", FAR],
        0,
        "0 pixels clamped to 0..255",
        picture_of(lambda tmp: convert_levels(scene_window())),
        id="window-depth-without-a-flag-is-the-default",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, np.array([[0.5, 1.01, 1.2, -0.1]], np.float32)),
            "out.png",
            "--near",
            1,
            "--far",
            20,
        ],
        0,
        "2 pixels clamped to 0..255",
        picture_of(lambda tmp: convert_levels([[0.5, 1.01, 1.2, -0.1]], 1, 20)),
        id="just-beyond-the-far-plane-and-behind-the-camera-clamped-and-counted",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, np.array([[0.0, 1.1, 0.999]], np.float32)),
            "out.png",
            "--near",
            0.01,
            "--far",
            20,
        ],
        0,
        "1 pixels clamped to 0..255",
        picture_of(lambda tmp: convert_levels([[0.0, 1.1, 0.999]], 0.01, 20)),
        id="level-0-on-the-near-plane-is-not-clamped",
    ),
    pytest.param(
        lambda tmp: [save(tmp, scene_window()[..., None]), "out.png", "--near", NEAR, "--far", FAR],
        0,
        "(32x24, 0 pixels clamped",
        picture_of(lambda tmp: convert_levels(scene_window())),
        id="H-W-1-array-is-one-frame",
    ),
    pytest.param(
        lambda tmp: [save(tmp, scene_window()[None]), "out.png", "--near", NEAR, "--far", FAR],
        0,
        "(32x24, 0 pixels clamped",
        picture_of(lambda tmp: convert_levels(scene_window())),
        id="stack-of-one-frame-is-its-frame",
    ),
    pytest.param(
        lambda tmp: [save(tmp, scene_window()[:, :1]), "out.png", "--near", NEAR, "--far", FAR],
        0,
        "(1x24, 0 pixels clamped",
        picture_of(lambda tmp: convert_levels(scene_window()[:, :1])),
        id="frame-one-value-wide",
    ),
    pytest.param(
        lambda tmp: [save(tmp, scene_window()[5:6]), "out.png", "--near", NEAR, "--far", FAR],
        0,
        "(32x1, 0 pixels clamped",
        picture_of(lambda tmp: convert_levels(scene_window()[5:6])),
        id="frame-one-value-high",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, with_no_data(metres())),
            "out.png",
            "--depth",
            "linear",
            "--far",
            100,
        ],
        0,
        "0 pixels clamped to 0..255, 3 without depth drawn as 0",
        picture_of(
            lambda tmp: np.where(
                np.isfinite(with_no_data(metres())),
                reference(np.nan_to_num(with_no_data(metres())), lambda z: 255 * z / 100),
                0,
            )
        ),
        id="nan-and-infinite-depths-counted-apart",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, with_no_data(scene_window())),
            "out.png",
            "--no-data",
            255,
            "--near",
            NEAR,
            "--far",
            FAR,
        ],
        0,
        "3 without depth drawn as 255",
        picture_of(
            lambda tmp: np.where(
                np.isfinite(with_no_data(scene_window())), convert_levels(scene_window()), 255
            )
        ),
        id="no-data-level-chosen",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, np.array([[50.0, 100.0, 150.0, 1e9]])),
            "out.png",
            "--depth",
            "linear",
            "--far",
            100,
        ],
        0,
        "2 pixels clamped to 0..255",
        picture_of(lambda tmp: np.array([[127, 255, 255, 255]])),
        id="distances-beyond-far-clamped-and-counted",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, scene_window()),
            "out.png",
            "--near",
            NEAR,
            "--far",
            FAR,
            "--range",
            "2:20",
        ],
        0,
        # The background, on the far plane beyond the range: three rows of 32.
        "96 pixels clamped to 0..255",
        picture_of(
            lambda tmp: reference(scene_window(), lambda w: 255 * (distance_of_window(w) - 2) / 18)
        ),
        id="typical-scene-brightened-by-a-range-not-by-lowering-far",
    ),
    pytest.param(
        lambda tmp: [
            npz(tmp, depth=np.asfortranarray(scene_window())),
            "out.png",
            "--near",
            NEAR,
            "--far",
            FAR,
        ],
        0,
        "(32x24, 0 pixels clamped",
        picture_of(lambda tmp: convert_levels(scene_window())),
        id="npz-of-a-fortran-ordered-frame",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.array([[np.nan, np.nan], [np.inf, -np.inf]])), "out.png"],
        0,
        "(2x2, 0 pixels clamped to 0..255, 4 without depth drawn as 0; near 1 and far 20: "
        "0.0% of the frame within a level of near, 0.0% within a level of far)",
        picture_of(lambda tmp: np.zeros((2, 2))),
        id="no-pixel-with-a-depth",
    ),
    pytest.param(
        lambda tmp: [save(tmp, np.array([[5.0, np.inf]])), "out.png", "--depth", "linear"],
        0,
        "0 pixels clamped to 0..255, 1 without depth drawn as 0",
        picture_of(lambda tmp: np.array([[63, 0]])),
        id="infinitely-far-and-nothing-else-without-depth",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, np.array([[0.0, 0.5, 1.0]])),
            "out.png",
            *["--depth", "infinite", "--near", 1, "--far", 4],
        ],
        0,
        "0 pixels clamped to 0..255, 1 without depth drawn as 0",
        picture_of(lambda tmp: np.array([[63, 127, 0]])),
        id="infinite-depth-up-to-infinitely-far",
    ),
    pytest.param(
        lambda tmp: [
            save(tmp, np.array([[5.0, 5.0, 20.0, 30.0]])),
            "out.png",
            *["--depth", "linear", "--far", 20, "--range", "auto"],
        ],
        0,
        # 30 lies beyond the far plane, 20 on it.
        "1 pixels clamped to 0..255",
        picture_of(lambda tmp: np.array([[0, 0, 255, 255]])),
        id="auto-range-of-one-distance-short-of-the-far-plane",
    ),
    *[
        pytest.param(
            lambda tmp, values=values: [
                save(tmp, np.array([values])),
                "out.png",
                *["--depth", "linear", "--far", 20, "--range", "auto"],
            ],
            0,
            line,
            picture_of(lambda tmp, levels=levels: np.array([levels])),
            id=f"auto-range-of-a-frame-beyond-the-far-plane{suffix}",
        )
        for values, line, levels, suffix in [
            (
                [20.0, 25.0, 30.0],
                "0 pixels clamped to 0..255, --range 20.0:30.0)",
                [0, 127, 255],
                "",
            ),
            (
                [20.0, 25.0, 30.0, np.nan],
                "0 pixels clamped to 0..255, 1 without depth drawn as 0",
                [0, 127, 255, 0],
                "-and-no-depth",
            ),
        ]
    ],
    pytest.param(
        lambda tmp: [
            npz(tmp, depth=scene_window(), colour=np.zeros((4, 4))),
            "out.png",
            "--array",
            "depth",
            "--near",
            NEAR,
            "--far",
            FAR,
        ],
        0,
        "(32x24, 0 pixels clamped",
        picture_of(lambda tmp: convert_levels(scene_window())),
        id="npz-array-by-name",
    ),
]


@pytest.mark.parametrize(("arguments", "status", "line", "picture"), MISTAKES)
def test_user_mistakes(tmp_path, monkeypatch, capsys, arguments, status, line, picture):
    monkeypatch.chdir(tmp_path)
    made = arguments(tmp_path)
    assert run(*made) == status
    captured = capsys.readouterr()
    assert captured.err == ""
    assert captured.out.count("\n") == 1 and line in captured.out, captured.out
    picture(tmp_path, tmp_path / "out.png")


@pytest.mark.parametrize(
    ("depth", "values", "fits"),
    [
        pytest.param("window", [-0.25, 1.25], True, id="window-quarter-beyond-both-ends"),
        pytest.param("window", [0.0, 1.26], False, id="window-beyond-the-quarter"),
        pytest.param("window", [-0.26, 1.0], False, id="window-below-the-quarter"),
        pytest.param("device", [-1.5, 1.5], True, id="device-quarter-beyond-both-ends"),
        pytest.param("device", [-1.51, 1.0], False, id="device-beyond-the-quarter"),
        pytest.param("infinite", [-0.25, 1.25], True, id="infinite-quarter-beyond-both-ends"),
        pytest.param("infinite", [0.0, 1.26], False, id="infinite-beyond-the-quarter"),
        pytest.param("infinite", [-0.26, 1.0], False, id="infinite-below-the-quarter"),
        pytest.param("linear", [0.0, 1e30], True, id="linear-any-distance"),
        pytest.param("linear", [-1e-9, 5.0], False, id="linear-negative"),
    ],
)
def test_the_kinds_reach_a_quarter_of_their_span_beyond(tmp_path, depth, values, fits):
    frame = np.array([values])
    planes = dict(far=FAR) if depth == "linear" else dict(near=NEAR, far=FAR)
    if fits:
        velmora_png.write_png(frame, tmp_path / "out.png", depth=depth, **planes)
    else:
        with pytest.raises(velmora_png.FrameError, match=f"not {depth} depth"):
            velmora_png.write_png(frame, tmp_path / "out.png", depth=depth, **planes)


def test_linear_depth_is_255_z_over_far_truncated(tmp_path):
    far = 7.3
    rng = np.random.default_rng(11)
    # Random distances, and the ones where truncation decides: multiples of
    # far / 255 and their neighbours, the far plane itself and just beyond.
    steps = np.arange(256) * far / 255
    z = np.concatenate(
        [
            rng.uniform(0, 1.2 * far, 4000),
            steps,
            np.nextafter(steps, 0),
            np.nextafter(steps, np.inf),
            [0.0, far, np.nextafter(far, np.inf), 2 * far],
        ]
    )
    z = z[: z.size // 40 * 40].reshape(-1, 40)
    frame = velmora_png.write_png(z, tmp_path / "out.png", depth="linear", far=far)
    mode, found = read_png(tmp_path / "out.png")
    assert mode == "L"
    assert (found == reference(z, lambda v: 255 * v / far)).all()
    assert frame.clamped == sum(int(255 * v / far) > 255 for v in z.ravel())


def window_at_level_edges(near, far):
    """Window depth where convert's level of it steps up, for each level the
    planes reach, and its four float64 neighbours on either side, one edge a
    row: a level one off (a value rounded to float32 on its way to device
    depth) shows at about half of them, where random values meet an edge
    once in thousands."""
    level = np.arange(math.ceil(255 * near / far), 256)
    device = ((far + near) - 2 * near * 255 / level) / (far - near)
    # Positive floats are ordered as their bits are.
    edges = ((device + 1) / 2).view(np.int64)[:, None] + np.arange(-4, 5)
    return edges.view(np.float64)


@pytest.mark.parametrize("kind", ["window", "device"])
def test_window_and_device_depth_stay_converts_levels(tmp_path, kind):
    near, far = 1.0, 20.0
    edges = window_at_level_edges(near, far).reshape(-1, 81)
    window = np.vstack([np.random.default_rng(5).uniform(-0.2, 1.2, (20, 81)), edges])
    values = window if kind == "window" else 2 * window - 1
    frame = velmora_png.write_png(values, tmp_path / "out.png", near=near, far=far, depth=kind)
    levels = np.array(velmora.convert(2 * window - 1, near, far)[::3]).reshape(window.shape)
    off = np.count_nonzero(read_png(tmp_path / "out.png")[1] != np.clip(levels, 0, 255))
    assert off == 0, f"{off} of {window.size} pixels are not convert's levels"
    assert frame.clamped == np.count_nonzero((levels < 0) | (levels > 255))


def test_sixteen_bits_keep_the_precision(tmp_path):
    window = scene_window()
    frame = velmora_png.write_png(window, tmp_path / "out.png", near=NEAR, far=FAR, bits=16)
    mode, found = read_png(tmp_path / "out.png")
    assert mode.startswith("I")  # 16-bit grey, which Pillow reads as I;16
    expected = reference(window, lambda w: 65535 * distance_of_window(w) / FAR, 65535)
    assert (found == expected).all()
    assert len(np.unique(found)) > len(np.unique(convert_levels(window))) * 10
    assert frame.clamped == 0


@pytest.mark.parametrize(
    ("settings", "bit_depth", "colour_type", "top"),
    [
        ({}, 8, 0, 255),
        ({"bits": 16}, 16, 0, 65535),
        ({"colour_map": "viridis"}, 8, 3, 255),
    ],
    ids=["grey-8-bits", "grey-16-bits", "palette"],
)
def test_each_kind_of_picture_is_written_as_its_png(
    tmp_path, settings, bit_depth, colour_type, top
):
    """The PNG's header says the kind asked for, and its pixels, in a frame
    taller than wide, are the levels of the distances in their places."""
    z = np.arange(1.0, 16.0).reshape(5, 3) * 6
    velmora_png.write_png(z, tmp_path / "out.png", depth="linear", far=FAR, **settings)
    header = (tmp_path / "out.png").read_bytes()[16:26]
    assert header == struct.pack(">IIBB", 3, 5, bit_depth, colour_type)
    assert (read_png(tmp_path / "out.png")[1] == reference(z, lambda v: top * v / FAR, top)).all()


def test_auto_range_spreads_the_frame_short_of_the_far_plane(tmp_path, capsys):
    window = with_no_data(scene_window())
    window[3, :2] = 1.001  # beyond the far plane
    source = save(tmp_path, window)
    assert (
        run(
            source,
            tmp_path / "out.png",
            "--near",
            NEAR,
            "--far",
            FAR,
            "--range",
            "auto",
            "--bits",
            "16",
        )
        == 0
    )
    _, found = read_png(tmp_path / "out.png")
    objects = np.isfinite(window) & (window < 1)
    z = np.vectorize(distance_of_window)(np.where(objects, window, 0.5))
    nearest, farthest = z[objects].min(), z[objects].max()
    expected = reference(z, lambda v: 65535 * (v - nearest) / (farthest - nearest), 65535)
    assert (found[objects] == expected[objects]).all()
    assert found[objects].min() == 0 and found[objects].max() == 65535
    # The background on the far plane is white without being clamped, a
    # distance beyond it white and clamped; the pixels without depth are
    # neither.
    background = np.isfinite(window) & (window >= 1)
    assert (found[background] == 65535).all() and (found[~np.isfinite(window)] == 0).all()
    assert (
        f"{np.count_nonzero(background & (window > 1))} pixels clamped to 0..65535, "
        "3 without depth drawn as 0" in capsys.readouterr().out
    )


def test_batch_reads_every_shape_and_archive(tmp_path, capsys):
    frames = np.stack([scene_window(), scene_window()[::-1]])
    frames[1].astype("<f4").tofile(tmp_path / "raw.f32")
    sources = [
        save(tmp_path, frames[..., None], "stack.npy"),  # (N, H, W, 1)
        save(tmp_path, frames[0][..., None], "single.npy"),  # (H, W, 1)
        # Read whole, as a Fortran-ordered stack is.
        save(tmp_path, np.asfortranarray(frames[..., None]), "fortran.npy"),
        npz(tmp_path, depth=frames),
        tmp_path / "raw.f32",
    ]
    # The archive holds one array, which is drawn without being named; the
    # size, which the raw frame needs, is that of every frame.
    planes = ["--near", NEAR, "--far", FAR]
    assert run(*sources, "--out-dir", tmp_path / "out", "--size", "32x24", *planes) == 0
    expected = {
        "raw.png": frames[1],
        "stack_0000.png": frames[0],
        "stack_0001.png": frames[1],
        "single.png": frames[0],
        "fortran_0000.png": frames[0],
        "fortran_0001.png": frames[1],
        "frames_0000.png": frames[0],
        "frames_0001.png": frames[1],
    }
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(expected)
    for name, window in expected.items():
        assert (read_png(tmp_path / "out" / name)[1] == convert_levels(window)).all(), name
    assert "wrote 8 of 8 frames" in capsys.readouterr().out


def test_workers_never_outnumber_frames(tmp_path, monkeypatch, capsys):
    started = []

    class CountingWorkers(velmora_png.batch.Workers):
        def __init__(self, count, work):
            started.append(count)
            super().__init__(count, work)

    monkeypatch.setattr(velmora_png.batch, "Workers", CountingWorkers)
    sources = [save(tmp_path, scene_window(), f"f{k}.npy") for k in range(3)]
    assert run(*sources, "--out-dir", tmp_path / "out", "-j", "100000") == 0
    assert started == [3]
    cores = cli.available_cores()
    assert capsys.readouterr().err == (
        f"velmora-png: -j 100000 is more than 4 workers for each of the {cores} cores; "
        f"starting at most {4 * cores}\n"
    )
    assert run(*sources, "--out-dir", tmp_path / "most", "-j", 4 * cores) == 0
    assert capsys.readouterr().err == ""  # as many as it may start: nothing to say
    assert run(*sources, "--out-dir", tmp_path / "two", "-j", "2") == 0
    assert started == [3, 3, 2]  # no more than asked for either
    assert run(sources[0], "--out-dir", tmp_path / "one", "-j", "8") == 0
    assert started == [3, 3, 2]  # one frame: converted here, no pool


def command(*arguments, **options):
    options.setdefault("stdout", subprocess.PIPE)
    options.setdefault("stderr", subprocess.PIPE)
    return processes.run([COMMAND, *map(str, arguments)], **options)


def test_standard_input_and_output(tmp_path):
    window = scene_window()
    buffer = io.BytesIO()
    np.save(buffer, window)
    expected = convert_levels(window)
    # .npy from a pipe, PNG into a pipe; the summary goes to stderr then.
    piped = command("-", "-", "--near", NEAR, "--far", FAR, input=buffer.getvalue())
    assert piped.returncode == 0, piped.stderr
    assert (read_png(piped.stdout)[1] == expected).all()
    assert piped.stderr.startswith(b"wrote standard output (32x24, 0 pixels clamped to 0..255; ")
    # A raw frame from standard input, into a file.
    raw = command(
        "-",
        tmp_path / "raw.png",
        "--size",
        "32x24",
        "--near",
        NEAR,
        "--far",
        FAR,
        input=window.astype("<f4").tobytes(),
    )
    assert raw.returncode == 0, raw.stderr
    assert (read_png(tmp_path / "raw.png")[1] == expected).all()
    # Standard output redirected to a file.
    with open(tmp_path / "redirected.png", "wb") as target:
        redirected = command(
            save(tmp_path, window),
            "-",
            "--near",
            NEAR,
            "--far",
            FAR,
            stdout=target,
            stderr=subprocess.PIPE,
        )
    assert redirected.returncode == 0
    assert (read_png(tmp_path / "redirected.png")[1] == expected).all()


@pytest.mark.parametrize(
    ("arguments", "stream", "line"),
    [
        pytest.param(["in.npy", "-"], "stdout", "standard output is a terminal", id="stdout"),
        pytest.param(["-", "out.png"], "stdin", "standard input is a terminal", id="stdin"),
    ],
)
def test_binary_data_never_meets_a_terminal(tmp_path, arguments, stream, line):
    import pty

    save(tmp_path, scene_window())
    parent, child = pty.openpty()
    try:
        finished = command(*arguments, cwd=tmp_path, **{stream: child})
    finally:
        os.close(child)
        os.close(parent)
    assert finished.returncode == 2
    assert finished.stderr.decode().startswith(f"velmora-png: error: {line}; ")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


def test_double_dash_ends_the_options(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    save(tmp_path, scene_window(), "-frame.npy")
    assert run("--near", NEAR, "--far", FAR, "--", "-frame.npy", "-out.png") == 0
    assert (read_png(tmp_path / "-out.png")[1] == convert_levels(scene_window())).all()


def test_version_and_help(capsys):
    with pytest.raises(SystemExit) as stop:
        run("--version")
    assert stop.value.code == 0
    assert capsys.readouterr().out == f"velmora-png {metadata.version('velmora')}\n"
    with pytest.raises(SystemExit) as stop:
        run("--help")
    assert stop.value.code == 0
    text = capsys.readouterr().out
    for part in ("examples:", "near is dark, far is bright", "kinds of depth", "exit status:"):
        assert part in text
    for kind in ("window", "device", "linear"):
        assert f"\n  {kind}  " in text


def test_version_from_a_source_tree(monkeypatch, capsys):
    def not_installed(name):
        raise metadata.PackageNotFoundError(name)

    monkeypatch.setattr(metadata, "version", not_installed)
    with pytest.raises(SystemExit) as stop:
        run("--version")
    assert (stop.value.code, capsys.readouterr().out) == (0, "velmora-png unknown\n")


@pytest.mark.parametrize(
    ("magic", "name"),
    [
        pytest.param(b"\xff\xd8\xff\xe0", "a JPEG picture", id="jpeg"),
        pytest.param(b"\x89HDF\r\n\x1a\n", "an HDF5 file", id="hdf5"),
    ],
)
def test_other_non_frame_inputs_say_what_to_do(tmp_path, capsys, magic, name):
    (tmp_path / "input").write_bytes(magic + bytes(60))
    assert run(tmp_path / "input", tmp_path / "out.png", "--size", "4x4") == 2
    assert f"input is {name}, not a depth frame; velmora-png reads" in capsys.readouterr().err


def test_zip_without_arrays_is_not_a_frame(tmp_path, capsys):
    with zipfile.ZipFile(tmp_path / "notes.zip", "w") as archive:
        archive.writestr("notes.txt", "hello")
    assert run(tmp_path / "notes.zip", tmp_path / "out.png") == 2
    assert "is a zip archive of no .npy files" in capsys.readouterr().err


@pytest.mark.parametrize(
    ("through_a_pipe", "reason"),
    [
        pytest.param(False, "File is not a zip file", id="damaged"),
        pytest.param(True, "it can be read only from a file", id="through-a-pipe"),
    ],
)
def test_a_zip_archive_that_cannot_be_read_says_why(tmp_path, through_a_pipe, reason):
    if through_a_pipe:
        content = npz(tmp_path, depth=scene_window()).read_bytes()
        command = [COMMAND, "-", tmp_path / "out.png"]
        name = "standard input"
    else:
        (tmp_path / "damaged.npz").write_bytes(b"PK\x03\x04" + bytes(60))
        content = b""
        command = [COMMAND, tmp_path / "damaged.npz", tmp_path / "out.png"]
        name = str(tmp_path / "damaged.npz")
    finished = processes.run(command, input=content, capture_output=True)
    assert (finished.returncode, finished.stderr.decode()) == (
        2,
        f"velmora-png: error: {name} is a zip archive that cannot be read: {reason}\n",
    )


@pytest.mark.parametrize("raw_values", [False, True], ids=["npy", "raw"])
def test_api_accepts_streams(tmp_path, raw_values):
    window = scene_window()
    source = io.BytesIO()
    if raw_values:
        source.write(window.astype("<f4").tobytes())
    else:
        np.save(source, window)
    source.seek(0)
    output = io.BytesIO()
    size = (32, 24) if raw_values else None
    frame = velmora_png.write_png(source, output, near=NEAR, far=FAR, size=size)
    assert (read_png(output.getvalue())[1] == convert_levels(window)).all()
    assert (frame.width, frame.height, frame.clamped, frame.no_data) == (32, 24, 0, 0)


def test_api_streams_are_flushed_and_their_failures_named(tmp_path):
    window = scene_window()
    with open(tmp_path / "out.png", "wb") as output:
        frame = velmora_png.write_png(window, output, near=NEAR, far=FAR)
        # Whole in the file as soon as write_png returns, the stream still open.
        assert (read_png((tmp_path / "out.png").read_bytes())[1] == convert_levels(window)).all()
    assert frame.output == f"the stream {tmp_path / 'out.png'}"
    with open("/dev/full", "wb", buffering=0) as full:
        with pytest.raises(velmora_png.FrameError) as refusal:
            velmora_png.write_png(window, full)
    assert str(refusal.value) == "cannot write the stream /dev/full: No space left on device"


def window_of_distance(z, near, far):
    """Window depth of eye-space distance z, in Python floats."""
    return (1 / near - 1 / z) / (1 / near - 1 / far)


def bands(*widths_and_values):
    """A frame of 2 rows of vertical bands, each (width, value)."""
    row = [value for width, value in widths_and_values for _ in range(width)]
    return np.array([row, row], dtype=np.float64)


def walls():
    """Walls at known distances, 10 pixels wide: 2 by the near plane of 0.1
    (level 1 of far 100, within one of the near plane's 0), 3 halfway (level
    127) and 5 of cleared depth, on the far plane."""
    return bands(
        (2, window_of_distance(0.5, 0.1, 100)), (3, window_of_distance(50, 0.1, 100)), (5, 1)
    )


@pytest.mark.parametrize(
    ("frame", "options", "clause"),
    [
        pytest.param(
            walls,
            ["--near", "0.1", "--far", "100"],
            "; near 0.1 and far 100: 20.0% of the frame within a level of near, "
            "50.0% within a level of far)",
            id="window-depth",
        ),
        pytest.param(
            walls,
            ["--near", "0.1", "--far", "100", "--bits", "16"],
            "; near 0.1 and far 100: 20.0% of the frame within a level of near, "
            "50.0% within a level of far)",
            id="in-16-bits-the-same-shares",
        ),
        pytest.param(
            # 19.96 m is level 254 of 20 m; 19.9 m level 253.
            lambda: bands((1, 19.96), (1, 19.9), (2, 3.0)),
            ["--depth", "linear", "--far", "20"],
            "; far 20: 25.0% within a level of far)",
            id="linear-depth-has-no-near-plane",
        ),
        pytest.param(
            walls,
            ["--near", "0.1", "--far", "100", "--range", "auto"],
            # No planes' shares: only the range it came to, which repeats it.
            "0 pixels clamped to 0..255, --range 0.5:50.00000000000284)",
            id="not-on-the-planes-scale",
        ),
    ],
)
def test_summary_says_what_the_planes_made_of_the_frame(tmp_path, capsys, frame, options, clause):
    """Planes that do not fit a frame pile it up against one of them, which
    the summary line shows."""
    assert run(save(tmp_path, frame()), tmp_path / "out.png", *options) == 0
    assert capsys.readouterr().out.endswith(clause + "\n")
