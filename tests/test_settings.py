"""velmora_png.Settings, the one record of a run's settings: made and checked
once, handed to write_png and write_pngs with keywords that replace its
fields, and built by the command from options named after its fields."""

import dataclasses
import io

import pytest

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402
from velmora_png import cli  # noqa: E402

WINDOW = np.linspace(0.0, 1.0, 48).reshape(6, 8)


def test_settings_and_keywords_draw_what_the_keywords_alone_draw(tmp_path):
    keywords = velmora_png.write_png(WINDOW, tmp_path / "keywords.png", near=0.5, far=40, bits=16)
    settings = velmora_png.Settings(near=0.5, far=10, bits=16)
    given = velmora_png.write_png(WINDOW, tmp_path / "settings.png", settings, far=40)
    assert given._replace(output=keywords.output) == keywords
    assert (tmp_path / "settings.png").read_bytes() == (tmp_path / "keywords.png").read_bytes()
    (batch,) = velmora_png.write_pngs(
        [tmp_path / "settings.png"], tmp_path / "out", settings=settings, far=40, scale="mm"
    )
    assert batch.error is None, batch.error


def test_settings_are_checked_and_settled_when_made():
    settings = velmora_png.Settings(near=1, far=40, scale="mm", display_range=[2, 20])
    assert (settings.kind.name, settings.scale, settings.display_range) == (
        "linear",
        1000.0,
        (2, 20),
    )
    assert (type(settings.near), type(settings.far)) == (float, float)
    assert velmora_png.Settings().kind.name == "window"
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.far = 5  # type: ignore[misc]
    with pytest.raises(velmora_png.FrameError, match="0 < near < far"):
        velmora_png.Settings(near=2, far=1)
    with pytest.raises(velmora_png.FrameError, match="0 < near < far"):
        dataclasses.replace(velmora_png.Settings(), far=0.5)


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, nearer=1),
            "write_png() got an unexpected keyword argument 'nearer'",
            id="unknown-keyword",
        ),
        pytest.param(
            lambda out: velmora_png.write_pngs([], out, dict(near=1)),
            "write_pngs takes a Settings, not {'near': 1}",
            id="settings-of-another-type",
        ),
    ],
)
def test_a_wrong_call_is_a_type_error(tmp_path, call, message):
    with pytest.raises(TypeError) as refusal:
        call(tmp_path / "out.png")
    assert str(refusal.value) == message
    assert list(tmp_path.iterdir()) == []


def test_every_field_is_an_option_of_the_command():
    options = vars(cli.parse_arguments(["in.npy", "out.png"]))
    fields = {field.name for field in dataclasses.fields(velmora_png.Settings)}
    assert fields <= set(options)
    assert cli.settings_of(cli.parse_arguments(["in.npy", "out.png"])) == velmora_png.Settings()
    given = cli.parse_arguments(["in.npy", "out.png", "--scale", "cm", "--far", "4", "--force"])
    assert cli.settings_of(given) == velmora_png.Settings(far=4, scale=100.0, force=True)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        pytest.param(
            ["--depth", "linear", "--window-depth"],
            "--window-depth and --depth linear name two kinds of depth; give one",
            id="window-depth-and-another-kind",
        ),
        pytest.param(
            ["--window-depth", "--depth", "infinite"],
            "--window-depth and --depth infinite name two kinds of depth; give one",
            id="another-kind-after-window-depth",
        ),
        pytest.param(
            ["--depth", "linear", "--range", "-1:2"],
            "the display range -1:2 needs 0 <= nearest < farthest",
            id="range-from-behind-the-camera",
        ),
        pytest.param(
            ["--near", "-1e-3"],
            "near -0.001 and far 20: a perspective projection needs 0 < near < far",
            id="negative-near",
        ),
    ],
)
def test_options_that_contradict_or_begin_with_a_minus(tmp_path, capsys, arguments, message):
    """Refused in the words of their own checks, not argparse's "expected
    one argument" for a value that begins with a minus sign, nor with the
    last of two kinds taken silently."""
    np.save(tmp_path / "frame.npy", WINDOW)
    command = [str(tmp_path / "frame.npy"), str(tmp_path / "out.png"), *arguments]
    assert cli.main(command) == 2
    assert capsys.readouterr().err == f"velmora-png: error: {message}\n"
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize(
    "arguments",
    [
        pytest.param(["--window-depth", "--depth", "window"], id="window-depth-twice"),
        pytest.param(["--depth", "linear", "--range=-0:2"], id="range-joined"),
        pytest.param(["--depth", "linear", "--range", "-0:2"], id="range-of-minus-zero"),
    ],
)
def test_options_that_agree_are_taken(tmp_path, arguments):
    np.save(tmp_path / "frame.npy", WINDOW)
    assert cli.main([str(tmp_path / "frame.npy"), str(tmp_path / "out.png"), *arguments]) == 0


class Unnamed:
    """An object whose text is its address in memory."""


@pytest.mark.parametrize(
    ("call", "message"),
    [
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, near="0.1"),
            "near is a number, not '0.1'",
            id="near-text",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, far=Unnamed()),
            "far is a number, not a Unnamed",
            id="far-object",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, flip="no"),
            "flip is True or False, not 'no'",
            id="flip-text",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, flip=np.True_),
            # NumPy 2 names its boolean type bool, NumPy 1 bool_.
            f"flip is True or False, not a {type(np.True_).__name__}",
            id="flip-numpy-bool",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, force=1),
            "force is True or False, not 1",
            id="force-number",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, size="8x6"),
            "size is (width, height), two whole numbers above 0, not '8x6'",
            id="size-text",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, array=3),
            "array names an array of a .npz archive, not 3",
            id="array-number",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, scale=io.BytesIO()),
            "the scale a BytesIO is not a number of units a metre above 0",
            id="scale-stream",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, out, display_range=io.BytesIO(b"1\n2\n")),
            "the display range a BytesIO is neither two distances nor auto, frame, pLOW:pHIGH or "
            "frame-pLOW:pHIGH",
            id="range-stream",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(io.StringIO("x"), out),
            "the stream is a text stream; open it in binary mode ('rb')",
            id="text-source",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, io.StringIO()),
            "the stream is a text stream; open it in binary mode ('wb')",
            id="text-output",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(closed(), out),
            "cannot read the stream: it is closed",
            id="closed-source",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, closed()),
            "cannot write the stream: it is closed",
            id="closed-output",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(5, out),
            "the source is a path, a binary stream or a NumPy array, not 5",
            id="source-number",
        ),
        pytest.param(
            lambda out: velmora_png.write_png(WINDOW, 3),
            "the output is a path or a binary stream, not 3",
            id="output-number",
        ),
        pytest.param(
            lambda out: velmora_png.write_pngs([io.BytesIO()], out),
            "write_pngs takes the paths of files, not a BytesIO",
            id="stream-among-sources",
        ),
        pytest.param(
            lambda out: velmora_png.write_pngs([], out, processes="2"),
            "processes is a number of worker processes, not '2'",
            id="processes-text",
        ),
        pytest.param(
            lambda out: velmora_png.write_pngs([], Unnamed()),
            "out_dir is the path of a folder, not a Unnamed",
            id="folder-object",
        ),
    ],
)
def test_the_api_refuses_what_it_cannot_take_with_a_frame_error(tmp_path, call, message):
    """Every bad request is a FrameError that names the value by its text, or
    by its type where the text would be an address in memory; a flag is a
    real boolean."""
    with pytest.raises(velmora_png.FrameError) as refusal:
        call(tmp_path / "out.png")
    assert str(refusal.value) == message
    assert list(tmp_path.iterdir()) == []


def closed():
    stream = io.BytesIO()
    stream.close()
    return stream
