"""One display range for a whole run: --range auto and pLOW:pHIGH over every
frame of a batch of a moving scene (here, on worker processes, on an
executor), each distance one level in every frame, against the scene's
geometry; each frame's own range under --range frame; the range printed
as the option that repeats it; a frame the first pass cannot read."""

import math
from concurrent.futures import ThreadPoolExecutor

import png_geometry as scene
import pytest
from png_runs import read_grey, run

np = pytest.importorskip("numpy", reason="velmora-png needs NumPy")

import velmora_png  # noqa: E402

LINEAR = dict(depth="linear", far=scene.FAR, display_range="auto")


def recording(folder):
    """The moving scene's frames of linear depth, one file each."""
    paths = []
    for k in range(scene.FRAMES):
        paths.append(folder / f"frame_{k}.npy")
        np.save(paths[-1], scene.distances(k))
    return paths


def run_ends():
    """The nearest and farthest distance of the whole recording."""
    every = [scene.distances(k) for k in range(scene.FRAMES)]
    return float(min(z.min() for z in every)), float(max(z.max() for z in every))


def levels_at(folder, pixel):
    return [int(read_grey(folder / f"frame_{k}.png")[pixel]) for k in range(scene.FRAMES)]


def on_an_executor(sources, out):
    with ThreadPoolExecutor(2) as pool:
        return velmora_png.write_pngs(sources, out, executor=pool, **LINEAR)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(
            lambda sources, out: velmora_png.write_pngs(sources, out, **LINEAR), id="here"
        ),
        pytest.param(
            lambda sources, out: velmora_png.write_pngs(sources, out, processes=2, **LINEAR),
            id="workers",
        ),
        pytest.param(on_an_executor, id="executor"),
    ],
)
def test_a_run_draws_each_distance_with_one_level_in_every_frame(tmp_path, convert):
    frames = convert(recording(tmp_path), tmp_path / "out")
    ends = run_ends()
    assert {frame.display_range for frame in frames} == {ends}
    static_z = float(scene.distances(0)[scene.STATIC_PIXEL])
    for pixel, z in [(scene.WALL_PIXEL, scene.WALL), (scene.STATIC_PIXEL, static_z)]:
        found = levels_at(tmp_path / "out", pixel)
        assert len(set(found)) == 1, (pixel, found)
        assert abs(found[0] - scene.level(z, ends)) <= 1, (pixel, found, z)
    # The moving sphere's centre, at the level of its own distance in each frame.
    for k in range(scene.FRAMES):
        centre = scene.moving(k)[0]
        z = float(scene.distances(k)[scene.pixel_of(centre)])
        found = read_grey(tmp_path / "out" / f"frame_{k}.png")[scene.pixel_of(centre)]
        assert abs(int(found) - scene.level(z, ends)) <= 1, (k, found, z)


def test_each_frame_its_own_range_moves_the_levels_of_what_stays(tmp_path):
    """What the whole run's range is for: --range frame spreads each frame
    over its own nearest and farthest, so the sphere that stays changes
    level as the other comes closer."""
    velmora_png.write_pngs(
        recording(tmp_path), tmp_path / "out", **{**LINEAR, "display_range": "frame"}
    )
    static_z = float(scene.distances(0)[scene.STATIC_PIXEL])
    found = levels_at(tmp_path / "out", scene.STATIC_PIXEL)
    expected = [
        scene.level(static_z, (float(scene.distances(k).min()), scene.WALL))
        for k in range(scene.FRAMES)
    ]
    assert all(abs(a - b) <= 1 for a, b in zip(found, expected)), (found, expected)
    assert len(set(found)) == scene.FRAMES


def test_the_printed_range_repeats_the_run(tmp_path, capsys):
    sources = recording(tmp_path)
    arguments = ["--depth", "linear", "--far", scene.FAR]
    assert run(*sources, "--out-dir", tmp_path / "out", *arguments, "--range", "auto", "-j", 2) == 0
    line = capsys.readouterr().out
    nearest, farthest = run_ends()
    assert line.endswith(f", --range {nearest!r}:{farthest!r})\n"), line
    pasted = line.rsplit("--range ", 1)[1].rstrip(")\n")
    # --far no longer enters linear depth drawn on a range given.
    assert run(sources[-1], tmp_path / "again.png", "--depth", "linear", "--range", pasted) == 0
    assert "--range" not in capsys.readouterr().out  # a range given is not repeated
    assert (read_grey(tmp_path / "again.png") == read_grey(tmp_path / "out" / "frame_3.png")).all()


@pytest.mark.parametrize("percentiles", [(5.0, 95.0), (0.0, 50.0), (1.0, 99.0)])
def test_percentiles_of_a_run_are_the_run_s(tmp_path, percentiles):
    """Within the sketch's 1/1024 of each frame's pixels of the percentiles
    of every distance of the run together."""
    low, high = percentiles
    frames = velmora_png.write_pngs(
        recording(tmp_path), tmp_path / "out", **{**LINEAR, "display_range": f"p{low:g}:p{high:g}"}
    )
    every = np.concatenate([scene.distances(k).ravel() for k in range(scene.FRAMES)])
    (ends,) = {frame.display_range for frame in frames}
    for end, p in zip(ends, percentiles):
        around = np.percentile(every, [max(p - 0.1, 0), min(p + 0.1, 100)])
        assert around[0] <= end <= around[1], (p, end, around)
    found = levels_at(tmp_path / "out", scene.WALL_PIXEL)
    assert len(set(found)) == 1


@pytest.mark.parametrize("percentiles", [(25.0, 75.0), (50.0, 100.0), (0.5, 99.5)])
def test_percentiles_of_frames_of_unlike_spreads(tmp_path, percentiles):
    """Frames of different sizes whose distances spread differently: the
    run's percentiles weigh each frame by its pixels."""
    rng = np.random.default_rng(5)
    sources, every = [], []
    for k, shape in enumerate([(30, 40), (60, 80), (10, 20)]):
        z = rng.uniform(2 + 4 * k, 8 + 5 * k, shape)
        sources.append(tmp_path / f"spread_{k}.npy")
        np.save(sources[-1], z)
        every.append(z.ravel())
    display_range = "p{:g}:p{:g}".format(*percentiles)
    frames = velmora_png.write_pngs(
        sources, tmp_path / "out", **{**LINEAR, "display_range": display_range}
    )
    (ends,) = {frame.display_range for frame in frames}
    for end, p in zip(ends, percentiles):
        around = np.percentile(np.concatenate(every), [max(p - 0.1, 0), min(p + 0.1, 100)])
        assert around[0] <= end <= around[1], (p, end, around)


def test_a_frame_without_depth_leaves_the_run_s_range_to_the_others(tmp_path):
    sources = recording(tmp_path)
    np.save(tmp_path / "empty.npy", np.full((4, 5), math.nan))
    frames = velmora_png.write_pngs([*sources, tmp_path / "empty.npy"], tmp_path / "out", **LINEAR)
    assert {frame.display_range for frame in frames} == {run_ends()}


def test_one_picture_s_run_is_its_frame(tmp_path):
    """write_png has no run: auto and frame are the frame's, exact percentiles too."""
    z = scene.distances(2)
    for display_range in ("auto", "frame"):
        frame = velmora_png.write_png(
            z, tmp_path / "one.png", **{**LINEAR, "display_range": display_range}
        )
        assert frame.display_range == (float(z.min()), scene.WALL)
    frame = velmora_png.write_png(z, tmp_path / "one.png", **{**LINEAR, "display_range": "p10:p90"})
    assert frame.display_range == tuple(np.percentile(z, [10, 90]))


def test_a_frame_the_first_pass_cannot_read_fails_once_and_is_not_drawn(tmp_path, capsys):
    sources = recording(tmp_path)
    broken = tmp_path / "broken.npy"
    broken.write_bytes(b"not a frame")
    assert (
        run(*sources, broken, "--out-dir", tmp_path / "out", "--depth", "linear", "--range", "auto")
        == 1
    )
    captured = capsys.readouterr()
    assert captured.err.count("\n") == 1 and "broken.npy" in captured.err, captured.err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [
        f"frame_{k}.png" for k in range(scene.FRAMES)
    ]
    assert "wrote 4 of 5 frames" in captured.out


def test_a_run_without_any_depth_has_no_range_to_print(tmp_path, capsys):
    for k in range(2):
        np.save(tmp_path / f"empty_{k}.npy", np.full((4, 5), math.nan))
    sources = [tmp_path / f"empty_{k}.npy" for k in range(2)]
    assert run(*sources, "--out-dir", tmp_path / "out", "--depth", "linear", "--range", "auto") == 0
    line = capsys.readouterr().out
    assert "--range" not in line and "40 without depth" in line, line
