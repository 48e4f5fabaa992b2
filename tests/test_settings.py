"""velmora_png.Settings, the one record of a run's settings: made and checked
once, handed to write_png and write_pngs with keywords that replace its
fields, and built by the command from options named after its fields."""

import dataclasses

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
