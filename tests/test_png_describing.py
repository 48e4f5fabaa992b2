"""Pictures that say what they show: the text chunks of every picture, read
back by --describe; the distances its levels stand for against the
scene's geometry (each within the width of a level); the legend strip in
Pillow's default font, whatever Pillow draws it with."""

import math

import png_geometry as scene
import pytest
from png_runs import read_png, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")
Image = pytest.importorskip("PIL.Image", reason="velmora-png needs Pillow")
PngImagePlugin = pytest.importorskip("PIL.PngImagePlugin", reason="velmora-png needs Pillow")

import velmora_png  # noqa: E402

Z = scene.distances(1)
PIXELS = [scene.WALL_PIXEL, scene.STATIC_PIXEL, scene.pixel_of(scene.moving(1)[0])]


def chunks(path):
    with Image.open(path) as image:
        return {k: v for k, v in image.text.items() if k.startswith("velmora:")}


def test_every_picture_says_what_it_shows(tmp_path):
    window = scene.window_depth(Z, 0.5, scene.FAR).astype(np.float32)
    velmora_png.write_png(window, tmp_path / "window.png", near=0.5, far=scene.FAR)
    assert chunks(tmp_path / "window.png") == {
        "velmora:kind": "window",
        "velmora:near": "0.5",
        "velmora:far": "20.0",
        "velmora:units": "the unit of far",
        "velmora:range": "0.0:20.0",
        "velmora:range from": "0 to far",
        "velmora:shading": "linear",
        "velmora:brightness": "near dark",
        "velmora:colour map": "grey",
        "velmora:bits": "8",
        "velmora:no data": "level 0, 0 pixels",
        "velmora:legend rows": "0",
    }
    millimetres = np.round(Z * 1000).astype(np.uint16)
    millimetres[0, 0] = 0
    velmora_png.write_png(
        millimetres,
        tmp_path / "mm.png",
        scale="mm",
        far=scene.FAR,
        display_range="p1:p99",
        shading="inverse",
        near_bright=True,
        bits=16,
        no_data=9,
    )
    described = chunks(tmp_path / "mm.png")
    assert {k: described[k] for k in ("velmora:kind", "velmora:units", "velmora:range from")} == {
        "velmora:kind": "linear",
        "velmora:units": "the unit of far, from fixed units, 1000 a unit",
        "velmora:range from": "p1:p99",
    }
    assert (described["velmora:shading"], described["velmora:brightness"]) == (
        "inverse",
        "near bright",
    )
    assert (described["velmora:bits"], described["velmora:no data"]) == ("16", "level 9, 1 pixels")


def test_describe_prints_the_chunks(tmp_path, capsys):
    velmora_png.write_png(
        Z, tmp_path / "z.png", depth="linear", far=scene.FAR, display_range=(2, 16)
    )
    assert run("--describe", tmp_path / "z.png") == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"picture: {tmp_path / 'z.png'} ({scene.WIDTH}x{scene.HEIGHT})"
    assert "range: 2.0:16.0" in lines and "range from: given" in lines and "kind: linear" in lines


@pytest.mark.parametrize("legend", [False, True], ids=["bare", "with-legend"])
@pytest.mark.parametrize(
    "settings",
    [
        pytest.param(dict(display_range="auto"), id="linear-auto"),
        pytest.param(dict(display_range=(3.0, 16.0), bits=16), id="linear-16-bit"),
        pytest.param(dict(display_range="auto", shading="inverse", near_bright=True), id="inverse"),
        pytest.param(dict(display_range=(3.0, 16.0), shading="log"), id="log"),
    ],
)
def test_distances_come_back_within_a_level(tmp_path, capsys, settings, legend):
    z = Z.copy()
    z[0, :3] = np.nan
    frame = velmora_png.write_png(
        z, tmp_path / "z.png", depth="linear", far=scene.FAR, legend=legend, **settings
    )
    assert run("--describe", tmp_path / "z.png", "--distances", tmp_path / "z.npy") == 0
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"wrote {tmp_path / 'z.npy'} ({scene.WIDTH}x{scene.HEIGHT} distances)"
    )
    back = np.load(tmp_path / "z.npy")
    assert back.shape == z.shape and np.isnan(back[0, :3]).all()
    shading = settings.get("shading", "linear")
    top = (1 << settings.get("bits", 8)) - 1
    for pixel in PIXELS:
        drawn = scene.level(float(z[pixel]), frame.display_range, shading, top)
        again = scene.level(float(back[pixel]), frame.display_range, shading, top)
        assert abs(drawn - again) <= 1, (pixel, float(z[pixel]), float(back[pixel]))


def test_the_legend_strip_is_below_the_picture(tmp_path):
    velmora_png.write_png(Z, tmp_path / "bare.png", depth="linear", far=scene.FAR)
    velmora_png.write_png(Z, tmp_path / "legend.png", depth="linear", far=scene.FAR, legend=True)
    rows = int(chunks(tmp_path / "legend.png")["velmora:legend rows"])
    _, bare = read_png(tmp_path / "bare.png")
    _, drawn = read_png(tmp_path / "legend.png")
    assert drawn.shape == (scene.HEIGHT + rows, scene.WIDTH)
    assert (drawn[: scene.HEIGHT] == bare).all()
    strip = drawn[scene.HEIGHT :]
    bar = next(row for row in strip if row[-1] == 255)
    assert bar[0] == 0 and (np.diff(bar.astype(int)) >= 0).all()
    # The labels, in the top level: Pillow's default font, whichever it is.
    assert (strip[-rows // 2 :] == 255).any()


@pytest.mark.parametrize(
    ("settings", "labels"),
    [
        pytest.param(dict(), ["2", "5.5", "9", "12.5", "16"], id="near-dark"),
        pytest.param(dict(near_bright=True), ["16", "12.5", "9", "5.5", "2"], id="near-bright"),
        pytest.param(dict(shading="inverse"), ["2", "2.56", "3.556", "5.818", "16"], id="inverse"),
    ],
)
def test_the_legend_labels_the_distances_of_its_levels(tmp_path, monkeypatch, settings, labels):
    """Left to right, the distances drawn with levels 0, top / 4, ... top."""
    from PIL import ImageDraw

    drawn = []
    original = ImageDraw.ImageDraw.text

    def recorded(self, xy, text, *arguments, **keywords):
        left, _, right, _ = self.textbbox(xy, text, font=keywords.get("font"))
        drawn.append((text, left, right))
        return original(self, xy, text, *arguments, **keywords)

    monkeypatch.setattr(ImageDraw.ImageDraw, "text", recorded)
    wide = np.tile(np.linspace(2, 16, 400), (10, 1))
    velmora_png.write_png(
        wide,
        tmp_path / "legend.png",
        depth="linear",
        display_range=(2, 16),
        legend=True,
        **settings,
    )
    assert [text for text, _, _ in drawn] == labels
    # Each under its level: the ends at the picture's edges, the others centred.
    assert drawn[0][1] == 0 and drawn[-1][2] == 400
    for (_, left, right), share in zip(drawn[1:-1], (0.25, 0.5, 0.75)):
        assert abs((left + right) / 2 - share * 399) <= 1
    # A narrow picture keeps the labels that fit apart, the first among them.
    drawn.clear()
    velmora_png.write_png(
        wide[:, ::8],
        tmp_path / "narrow.png",
        depth="linear",
        legend=True,
        display_range=(2, 16),
        **settings,
    )
    assert 1 <= len(drawn) < len(labels) and drawn[0][0] == labels[0]
    assert all(left >= right for (_, _, right), (_, left, _) in zip(drawn, drawn[1:]))


def test_a_picture_of_no_description_is_refused_in_one_line(tmp_path, capsys):
    Image.new("L", (4, 3)).save(tmp_path / "plain.png")
    assert run("--describe", tmp_path / "plain.png") == 2
    assert capsys.readouterr().err == (
        f"velmora-png: error: {tmp_path / 'plain.png'} has no description of velmora-png's; "
        "only pictures it wrote say what they show\n"
    )


def test_a_description_velmora_png_did_not_write_gives_no_distances(tmp_path, capsys):
    velmora_png.write_png(Z, tmp_path / "z.png", depth="linear", far=scene.FAR)
    with Image.open(tmp_path / "z.png") as image:
        text = PngImagePlugin.PngInfo()
        for key, value in image.text.items():
            text.add_text(key, "nine" if key == "velmora:no data" else value)
        image.save(tmp_path / "edited.png", pnginfo=text)
    assert run("--describe", tmp_path / "edited.png", "--distances", tmp_path / "z.npy") == 2
    assert capsys.readouterr().err == (
        f"velmora-png: error: {tmp_path / 'edited.png'}'s description is not one velmora-png "
        "wrote\n"
    )


def test_a_picture_without_depth_has_no_distances(tmp_path, capsys):
    velmora_png.write_png(
        np.full((3, 4), math.nan), tmp_path / "none.png", depth="linear", display_range="auto"
    )
    assert chunks(tmp_path / "none.png")["velmora:range"] == "inf:-inf"
    assert run("--describe", tmp_path / "none.png", "--distances", tmp_path / "none.npy") == 2
    assert capsys.readouterr() == (
        "",
        f"velmora-png: error: {tmp_path / 'none.png'} was drawn from a frame without depth: its "
        "levels stand for no distances\n",
    )
    assert not (tmp_path / "none.npy").exists()
